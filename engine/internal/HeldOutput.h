#pragma once

#include "engine/convert/Transcoder.h"

#include <sys/stat.h>

#include <atomic>
#include <string>

namespace kvr::engine::internal {

// The file at a conversion's output as the conversion holds it, from the pass that takes it to the end of the last
// pass. It is written under its write lock (an OFD lock, which every process of the player asks for), so one
// conversion at a time writes a name. A file that may be whole (the user's, another conversion's result, this one's
// earlier result) is never cut short: the new file is written beside it, while the old one is held under the lock,
// and takes the name at the end. The same goes for every file where the file system refuses locks (ENOLCK on some
// network file systems): the file of its own takes the name only when no other conversion's result has landed there
// meanwhile. So a file at the output is always one conversion's whole result, or the partial file of the one writing.
class HeldOutput {
public:
    enum class Take { Taken, Busy, Exists, Cancelled, Failed };

    HeldOutput() = default;
    // Closes the files; a temporary file that never took the name goes.
    ~HeldOutput();
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    // Takes `path` for writing. With keepOthers an existing file is taken only when `own` matches it. Unless Taken,
    // `error` is the conversion's failure text; `notice` says when the file could not be locked and is written
    // under a temporary name.
    Take take(const std::string& path, bool keepOthers, const OutputFileId& own, const std::atomic<bool>& cancel,
        std::string& error, std::string& notice);
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool regular() const { return regular_; }
    bool writesTemporary() const { return !temporary_.empty(); }
    // What this conversion left at the output is its own: it made the file, or truncated its own partial one.
    bool opened() const { return opened_; }
    // The file at the output is this conversion's from the take on (it is written there): what it is now, partial.
    OutputFileId madeInPlace() const;
    // The end of a conversion that succeeded: the file closed (a failed write may show only there) and, written
    // under a temporary name, moved to the output. False with `error` set; `exists` then tells that another
    // conversion's file took the name meanwhile.
    bool finish(std::string& error, bool& exists);
    // The end of a conversion that failed: the file closed; a temporary file takes the name only when keepPartial
    // is set and nothing is there, else it goes. A file held beside it is left as it was.
    void abandon(bool keepPartial);
    // The file written at the output, as it was left (known once it is closed).
    OutputFileId written() const { return written_; }

private:
    enum class Placed { Done, Occupied, Failed };
    // The rest of a take that writes a file of its own beside the output (fd: the file there, opened and made or
    // locked as `created` and `locked` say), to be moved in place at the end.
    Take takeBeside(const std::string& path, int fd, const struct stat& info, bool created, bool locked, int lockError,
        std::string& error, std::string& notice);
    void close();
    // Lets go of the file that was at the output (and of its lock).
    void releaseOld();
    // Moves the temporary file to the output, onto nothing or onto the file that was there at the take only.
    // Failed leaves errno set.
    Placed place(bool mayReplace);

    int fd_ = -1;
    // The file that was at the output while the new one is written beside it, held open for its lock.
    int oldFd_ = -1;
    bool regular_ = false;
    bool opened_ = false;
    std::string path_;
    std::string temporary_; // empty unless written under a temporary name
    OutputFileId replaceable_; // with a temporary name: what was at the output when it was taken
    bool placeholder_ = false; // that was an empty file made here that would not go
    OutputFileId written_;
};

OutputFileId fileIdOf(const struct stat& info);
// Removes a file this process has just closed. A FUSE file system hears of the close a moment after it returns, and
// until then hides a file it is told to remove by renaming it, which one without rename refuses: the removal is tried
// again for a moment. With `expected` known, only while the name leads to that file.
bool removeClosedFile(const std::string& path, const OutputFileId& expected = {});
// Why a conversion that may replace only `own` leaves the file at path alone.
std::string otherFileMessage(const std::string& path, const OutputFileId& own);

} // namespace kvr::engine::internal

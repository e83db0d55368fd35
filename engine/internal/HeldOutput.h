#pragma once

#include "engine/convert/Transcoder.h"

#include <sys/stat.h>

#include <atomic>
#include <string>

namespace kvr::engine::internal {

// The file at a conversion's output as the conversion holds it, from the pass that takes it to the end of the last
// pass. It is written under its write lock (an OFD lock, which every process of the player asks for), so one
// conversion at a time writes a name. Where the file system refuses locks (ENOLCK on some network file systems),
// the conversion writes a file of its own made beside the output instead, which takes the name at the end, and only
// when no other conversion's result has landed there meanwhile: a file at the output is always one conversion's
// whole result.
class HeldOutput {
public:
    enum class Take { Taken, Busy, Exists, Cancelled, Failed };

    HeldOutput() = default;
    // Closes the file; a temporary file that never took the name goes.
    ~HeldOutput();
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    // Opens `path` for writing, created when missing; an existing file is truncated once it is locked. With
    // keepOthers an existing file is taken only when it is `own`. Unless Taken, `error` is the conversion's failure
    // text; `notice` says when the file could not be locked and is written under a temporary name.
    Take take(const std::string& path, bool keepOthers, const OutputFileId& own, const std::atomic<bool>& cancel,
        std::string& error, std::string& notice);
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool regular() const { return regular_; }
    bool writesTemporary() const { return !temporary_.empty(); }
    // What this conversion left at the output is its own: it made the file, or truncated one it might replace.
    bool opened() const { return opened_; }
    // The end of a conversion that succeeded: the file closed (a failed write may show only there) and, written
    // under a temporary name, moved to the output. False with `error` set; `exists` then tells that another
    // conversion's file took the name meanwhile.
    bool finish(std::string& error, bool& exists);
    // The end of a conversion that failed: the file closed; a temporary file takes the name only when keepPartial
    // is set and nothing is there, else it goes.
    void abandon(bool keepPartial);
    // The file written at the output, as it was left (known once it is closed).
    OutputFileId written() const { return written_; }

private:
    void close();
    // Moves the temporary file to the output, onto nothing or onto the file that was there at the take only.
    bool place(bool mayReplace);

    int fd_ = -1;
    bool regular_ = false;
    bool opened_ = false;
    std::string path_;
    std::string temporary_; // empty unless written under a temporary name
    OutputFileId replaceable_; // with a temporary name: what was at the output when it was taken
    OutputFileId written_;
};

OutputFileId fileIdOf(const struct stat& info);

} // namespace kvr::engine::internal

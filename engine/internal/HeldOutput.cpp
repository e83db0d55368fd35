#include "engine/internal/HeldOutput.h"

#include "engine/Logging.h"

extern "C" {
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace kvr::engine::internal {

namespace {

std::string systemError(int code)
{
    return errorString(AVERROR(code));
}

// A cancel wakes an open that waits (a pipe nobody reads): -1 with errno EINTR then.
int openWaking(const std::string& path, int flags, const std::atomic<bool>& cancel)
{
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR || cancel.load())
            return fd;
    }
}

enum class Lock { Held, Busy, Unsupported };

Lock lockFile(int fd)
{
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EACCES ? Lock::Busy : Lock::Unsupported;
    }
    return Lock::Held;
}

// Whether the name still names the file the descriptor holds.
bool namesFile(const std::string& path, int fd)
{
    struct stat held { };
    struct stat named { };
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino;
}

// A file of this conversion's own beside `path`, "<name>.<six letters>.part", made exclusively; -1 on failure.
int makeTemporary(const std::string& path, std::string& made)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::minstd_rand next(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = path + '.';
        for (int i = 0; i < 6; ++i)
            name += letters[next() % (sizeof letters - 1)];
        name += ".part";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            made = std::move(name);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Moves `from` to `to` unless something is at `to`: atomically where the file system can (a network file system
// may know neither the flag nor hard links; it is then looked at just before). False with errno set; EEXIST when
// something is there.
bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST)
        return false;
    struct stat there { };
    if (::lstat(to.c_str(), &there) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

OutputFileId fileIdOf(const struct stat& info)
{
    return { static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
}

bool removeClosedFile(const std::string& path, const OutputFileId& expected)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        struct stat there { };
        if (expected.known() && (::lstat(path.c_str(), &there) != 0 || !expected.matches(fileIdOf(there))))
            return false;
        if (::unlink(path.c_str()) == 0)
            return true;
        if ((errno != EPERM && errno != EBUSY) || std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string otherFileMessage(const std::string& path, const OutputFileId& own)
{
    if (own.known())
        return "output: " + path + " changed since this conversion started; it was left as it is";
    return "output: " + path + " exists";
}

HeldOutput::~HeldOutput()
{
    close();
    releaseOld();
    if (!temporary_.empty())
        removeClosedFile(temporary_);
}

HeldOutput::Take HeldOutput::take(const std::string& path, bool keepOthers, const OutputFileId& own,
    const std::atomic<bool>& cancel, std::string& error, std::string& notice)
{
    path_ = path;
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool created = true;
        int fd = openWaking(path, O_WRONLY | O_CREAT | O_EXCL, cancel);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = openWaking(path, O_WRONLY, cancel);
            if (fd < 0 && errno == ENOENT) {
                // The name went meanwhile, or it is a link to nowhere, followed only where other files may go.
                struct stat link { };
                if (::lstat(path.c_str(), &link) != 0)
                    continue;
                if (keepOthers) {
                    error = otherFileMessage(path, own);
                    return Take::Exists;
                }
                created = true;
                fd = openWaking(path, O_WRONLY | O_CREAT, cancel);
            }
        }
        if (fd < 0 && errno == EINTR)
            return Take::Cancelled;
        if (fd < 0) {
            error = "output: cannot create file (" + systemError(errno) + ")";
            return Take::Failed;
        }
        struct stat info { };
        ::fstat(fd, &info);
        regular_ = S_ISREG(info.st_mode);
        const Lock lock = lockFile(fd);
        const int lockError = errno;
        if (lock == Lock::Busy) {
            ::close(fd);
            error = Transcoder::outputBeingWrittenMessage(path);
            return Take::Busy;
        }
        // A conversion that failed removes its file under its lock: a name opened just before that removal and
        // locked after it is a file nobody will find. The name is opened again then.
        if (lock == Lock::Held && !namesFile(path, fd)) {
            ::close(fd);
            continue;
        }
        if (!created && keepOthers && regular_ && !own.matches(fileIdOf(info))) {
            ::close(fd);
            error = otherFileMessage(path, own);
            return Take::Exists;
        }
        // Written in place: a device or pipe as it is, a file this conversion made, or its own partial file.
        const bool ownPartial = !created && own.partial && own.matches(fileIdOf(info));
        if (!regular_ || (lock == Lock::Held && (created || ownPartial))) {
            if (lock == Lock::Unsupported)
                logWarning("Transcoder: cannot lock {} ({}); writing it unlocked", path, systemError(lockError));
            if (regular_ && !created && ::ftruncate(fd, 0) != 0) {
                error = "output: cannot create file (" + systemError(errno) + ")";
                ::close(fd);
                return Take::Failed;
            }
            fd_ = fd;
            opened_ = true;
            return Take::Taken;
        }
        // A whole file there stays until the new one is whole; where nothing keeps two writers of one unlocked file
        // apart, their muxers' writes would interleave. Either way this one writes a file of its own beside it.
        return takeBeside(path, fd, info, created, lock == Lock::Held, lockError, error, notice);
    }
    error = "output: cannot create file (it was removed or replaced at each try)";
    return Take::Failed;
}

HeldOutput::Take HeldOutput::takeBeside(const std::string& path, int fd, const struct stat& info, bool created,
    bool locked, int lockError, std::string& error, std::string& notice)
{
    // Through a link the file it names is replaced, and the link stays.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real)
        path_ = real;
    std::free(real);
    mode_t mode = 0;
    if (created) {
        // Closed first: a FUSE file system hides an open file it is told to remove by renaming it, which one
        // without rename refuses. An empty file of its own that will not go is what the result may replace.
        ::close(fd);
        if (!removeClosedFile(path_, fileIdOf(info))) {
            replaceable_ = fileIdOf(info);
            placeholder_ = true;
        }
    } else {
        replaceable_ = fileIdOf(info);
        mode = info.st_mode & 07777;
        if (locked)
            oldFd_ = fd; // held, and so locked, until the new file has taken its name
        else
            ::close(fd);
    }
    fd_ = makeTemporary(path_, temporary_);
    if (fd_ < 0) {
        error = "output: cannot create file (" + systemError(errno) + ")";
        releaseOld();
        return Take::Failed;
    }
    if (mode != 0)
        ::fchmod(fd_, mode); // the result takes the place of the old file, and its permissions too
    if (!locked)
        notice = "cannot lock " + path + " (" + systemError(lockError) + "); writing " + temporary_
            + " and moving it in place at the end";
    opened_ = true;
    return Take::Taken;
}

OutputFileId HeldOutput::madeInPlace() const
{
    struct stat info { };
    if (fd_ < 0 || !temporary_.empty() || !regular_ || ::fstat(fd_, &info) != 0)
        return {};
    OutputFileId made = fileIdOf(info);
    made.partial = true;
    return made;
}

void HeldOutput::close()
{
    if (fd_ < 0)
        return;
    struct stat info { };
    if (::fstat(fd_, &info) == 0)
        written_ = fileIdOf(info);
    ::close(fd_);
    fd_ = -1;
}

void HeldOutput::releaseOld()
{
    if (oldFd_ >= 0)
        ::close(oldFd_);
    oldFd_ = -1;
}

bool HeldOutput::finish(std::string& error, bool& exists)
{
    exists = false;
    if (fd_ < 0) {
        releaseOld();
        return true;
    }
    struct stat info { };
    if (::fstat(fd_, &info) == 0)
        written_ = fileIdOf(info);
    // A network file system may report a failed write only at the close. The lock goes with the descriptor.
    const int closed = ::close(fd_);
    const int closeError = errno;
    fd_ = -1;
    if (closed != 0 && closeError != EINTR) {
        error = "muxer: " + systemError(closeError);
        return false;
    }
    if (temporary_.empty())
        return true;
    const std::string from = temporary_;
    const Placed placed = place(true);
    const int moveError = errno;
    switch (placed) {
    case Placed::Done:
        releaseOld();
        return true;
    case Placed::Occupied:
        exists = true;
        error = "output: another conversion wrote " + path_ + " meanwhile; this result was not kept";
        break;
    case Placed::Failed:
        error = "output: cannot move " + from + " to " + path_ + " (" + systemError(moveError) + ")";
        break;
    }
    abandon(false);
    return false;
}

void HeldOutput::abandon(bool keepPartial)
{
    close();
    if (!temporary_.empty()) {
        if (!(keepPartial && place(false) == Placed::Done)) {
            removeClosedFile(temporary_);
            temporary_.clear();
            written_ = {};
            opened_ = false;
        }
    }
    releaseOld();
    // The empty file made to try the lock, where it would not go at once.
    if (placeholder_)
        removeClosedFile(path_, replaceable_);
    placeholder_ = false;
}

HeldOutput::Placed HeldOutput::place(bool mayReplace)
{
    struct stat there { };
    bool placed = false;
    if (::lstat(path_.c_str(), &there) != 0) {
        placed = renameWithoutReplacing(temporary_, path_);
        if (!placed && errno == EEXIST)
            return Placed::Occupied;
    } else if (mayReplace && replaceable_.matches(fileIdOf(there))) {
        placed = ::rename(temporary_.c_str(), path_.c_str()) == 0;
    } else {
        return Placed::Occupied;
    }
    if (!placed)
        return Placed::Failed;
    temporary_.clear();
    return Placed::Done;
}

} // namespace kvr::engine::internal

// Preloaded into a process (LD_PRELOAD), answers every request for a file lock with ENOLCK, as a network file
// system without a lock service does; every other fcntl goes to the kernel as it is.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace {

int lockRefusingFcntl(int fd, int command, va_list arguments)
{
    // Every command's argument is an int or a pointer, passed in the same register.
    void* argument = va_arg(arguments, void*);
    switch (command) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        errno = ENOLCK;
        return -1;
    default:
        return static_cast<int>(::syscall(SYS_fcntl, fd, command, argument));
    }
}

} // namespace

extern "C" int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    const int result = lockRefusingFcntl(fd, command, arguments);
    va_end(arguments);
    return result;
}

extern "C" int fcntl64(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    const int result = lockRefusingFcntl(fd, command, arguments);
    va_end(arguments);
    return result;
}

// A folder seen through a FUSE file system of our own (scripts/stall-fs.py) whose reads stop answering while the test
// says so, as a hard network mount or a sleeping disk does: a read then waits in the kernel, through any signal,
// until the test lets it go (or the file system ends, which fails it). Where FUSE cannot be mounted, unavailable()
// says why and the test skips. Made writable without rename, files can be made, written and removed through it but
// never renamed or linked, as on some network and object-store file systems; made writable, renamed and linked too.
#pragma once

#include "tests/support/TestSupport.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kvr::test {

class StallingMount {
public:
    enum class Kind { ReadOnly, WritableWithoutRename, Writable };
    // Mounts a view of `source` (a folder) at a scratch folder of its own.
    explicit StallingMount(const std::filesystem::path& source, Kind kind = Kind::ReadOnly)
    {
        namespace fs = std::filesystem;
        // Mounted once an entry of the source shows through it.
        if (kind != Kind::ReadOnly)
            std::ofstream(source / ".mounted");
        const fs::path base
            = scratchDirectory() / ("stalling-" + std::to_string(::getpid()) + "-" + std::to_string(++count()));
        fs::create_directories(base / "mnt");
        mountPoint_ = base / "mnt";
        flag_ = base / "stall";
        const std::string script = std::string(KVR_SOURCE_DIR) + "/scripts/stall-fs.py";
        const std::string log = (base / "fs.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string src = source.string();
            const std::string mnt = mountPoint_.string();
            const std::string flag = flag_.string();
            std::freopen(log.c_str(), "w", stderr);
            const char* writable = kind == Kind::WritableWithoutRename ? "--writable-without-rename"
                : kind == Kind::Writable                               ? "--writable"
                                                                       : nullptr;
            ::execl("/usr/bin/python3", "python3", script.c_str(), src.c_str(), mnt.c_str(), flag.c_str(), writable,
                nullptr);
            ::_exit(127);
        }
        if (pid_ < 0) {
            why_ = "cannot start the file system";
            return;
        }
        // Mounted once the source's first entry shows through it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code ec;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = readFile(log);
                if (why_.empty())
                    why_ = "the file system ended at once";
                return;
            }
            if (!fs::is_empty(mountPoint_, ec) && !ec)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why_ = "the file system did not come up: " + readFile(log);
    }
    ~StallingMount()
    {
        unstall();
        if (pid_ > 0) {
            // Unmounted lazily: a process still reading from it lets go when the file system ends.
            const std::string unmount = "umount -l '" + mountPoint_.string() + "' 2>/dev/null";
            [[maybe_unused]] const int r = std::system(unmount.c_str());
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    StallingMount(const StallingMount&) = delete;
    StallingMount& operator=(const StallingMount&) = delete;

    // Empty when mounted; else why not (the test then skips).
    const std::string& unavailable() const { return why_; }
    std::filesystem::path path(const std::string& name) const { return mountPoint_ / name; }
    const std::filesystem::path& mountPoint() const { return mountPoint_; }
    // From now on every read waits (with `from`, every read that reaches past that byte), until unstall.
    void stall(long long from = -1) const
    {
        std::ofstream flag(flag_.string(), std::ios::trunc);
        if (from >= 0)
            flag << from;
    }
    // From now on every call waits, a stat, a look-up, a folder's listing and an open as well, until unstall: the
    // whole mount stopped answering.
    void stallAll() const { std::ofstream(flag_.string(), std::ios::trunc) << "all"; }
    // From now on every call on the file `name` waits (a look at it in its folder's listing too), until unstall.
    void stallFile(const std::string& name) const { std::ofstream(flag_.string(), std::ios::trunc) << "path:" << name; }
    void unstall() const
    {
        std::error_code ec;
        std::filesystem::remove(flag_, ec);
    }
    // A read waits now.
    bool held() const { return std::filesystem::exists(flag_.string() + ".held"); }

private:
    static int& count()
    {
        static int n = 0;
        return n;
    }
    std::filesystem::path mountPoint_;
    std::filesystem::path flag_;
    pid_t pid_ = -1;
    std::string why_;
};

} // namespace kvr::test

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kvr::engine {

// Threads left to end on their own because the outside world holds them in a call that nothing wakes (a read on a
// mount that stopped answering, a name look-up whose servers never answer). The end of the process looks here:
// while any runs, it must not run the exit-time destructors, which such a thread may reach (logging, a library's
// own state) when its call returns. Any thread.
// Every subsystem that leaves a thread counts it here, in this one count: a left open, a read, a library pass, a
// conversion, a look at a path the user named.
void noteThreadLeft();
void noteLeftThreadEnded();
int leftThreadsRunning();

// Runs work on a thread of its own, named name (at most 15 characters), and waits until it has returned, until
// `until` or until *abort (when given) is raised: true when it returned, and the caller may read what it wrote. Else
// the thread is left, counted until it returns, with what work captured (which must be all it touches); false.
bool runLeavable(const char* name, std::function<void()> work, std::chrono::steady_clock::time_point until,
    const std::atomic<bool>* abort = nullptr);

// A thread that may be left: started with `work`, ended by `finish` (which raises whatever `work` watches), waited
// for at most a bound. Left, it goes on alone and frees what `work` captured when its call returns. The thread's
// work must touch nothing of its owner once left: it is told so by whatever `finish` raised.
class LeavableThread {
public:
    LeavableThread() = default;
    // Waits for the thread as long as it runs: its work may use its owner. Owners that may not wait leave it first
    // (endBy).
    ~LeavableThread();
    LeavableThread(const LeavableThread&) = delete;
    LeavableThread& operator=(const LeavableThread&) = delete;

    // False when the thread could not be started (the work did not run). A thread still running from before is
    // waited for first.
    bool start(std::function<void()> work);
    bool running() const;
    // Whether the caller is that thread (which must not wait for itself).
    bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
    // Waits until the thread has ended or `until` has come, and leaves it running then; true when it has ended.
    bool waitUntil(std::chrono::steady_clock::time_point until) const;
    // Waits until the thread has ended or `until` has come: joined, true; still running, it is left to end on its
    // own (counted in leftThreadsRunning until it does), false, and `keep` (what its work uses) goes with it, freed
    // on that thread once its work has returned. The next start is free either way.
    bool endBy(std::chrono::steady_clock::time_point until, std::shared_ptr<void> keep = {});

    // How long an owner waits for a thread it asked to end before it leaves it.
    static constexpr std::chrono::milliseconds leaveAfter { 300 };

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        bool left = false;
        std::shared_ptr<void> kept;
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace kvr::engine

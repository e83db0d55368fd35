#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr::engine {

// A raised cancel flag alone does not end a read or an open that blocks (a FIFO whose writer stalled or never
// came): FFmpeg looks at the flag only when the call returns. While a watched thread's flag is up, this sends the
// thread a no-op signal, installed without SA_RESTART, every 50 ms: the blocked call fails with EINTR and the
// input's interrupt callback sees the flag. It repeats because one wake can come just before the call blocks.
// Every engine thread that opens or reads the user's input is watched so: the session's opening thread, the
// demuxer's reader, the subtitle pre-scan and the loudness measurement, and the conversions' workers.
//
// Its thread runs only while something is watched. The signal (SIGURG, ignored by default and raised by nothing else
// here) is installed once per process and stays:
// a wake arriving late, after its thread moved on, only ends one call early in a thread whose flag is up anyway.
class BlockedCallWaker {
public:
    BlockedCallWaker();
    // Stops waking and joins its thread.
    ~BlockedCallWaker();
    BlockedCallWaker(const BlockedCallWaker&) = delete;
    BlockedCallWaker& operator=(const BlockedCallWaker&) = delete;

    // From now on and until unwatch(thread), the thread is woken every 50 ms while *flag is up; raising the flag
    // later is told with nudge(). The thread must not be joined or detached before unwatch has returned.
    // False when the waking cannot work here (no signal, no thread): the flag still counts at the next packet.
    bool watch(pthread_t thread, std::shared_ptr<const std::atomic<bool>> flag);
    // After this returns, no wake reaches the thread (it may be joined).
    void unwatch(pthread_t thread);
    // A watched flag went up: start waking without waiting. Async-signal-safe.
    void nudge();
    // The owner of `flag` goes: every watch of it ends (the threads may still be watched for their other flags).
    void forgetFlag(const std::atomic<bool>* flag);

    // The process's own waker, never destroyed: a thread left to end on its own may still be watched, and unwatch
    // itself, as late as the process's end.
    static BlockedCallWaker& shared();

private:
    struct Target {
        pthread_t thread;
        std::shared_ptr<const std::atomic<bool>> flag;
    };

    void run();

    // The signal's only receiver is the no-op handler, installed by the first waker of the process.
    static bool installWakeSignal();

    sem_t posted_;
    std::mutex mutex_; // guards targets_, and every wake (no wake after unwatch)
    std::vector<Target> targets_;
    std::atomic<bool> ending_ { false };
    // The thread ended for want of anything to watch; guarded by mutex_.
    bool idle_ = false;
    std::thread thread_; // started by the first watch after it had none
};

// Watches the calling thread for the scope's life: it is woken while any of `flags` is up. Nothing with a null
// waker. The flags must outlive the scope; one scope at a time per thread (the end unwatches the thread).
class WakeWhileBlocked {
public:
    WakeWhileBlocked(BlockedCallWaker* waker, std::initializer_list<const std::atomic<bool>*> flags);
    ~WakeWhileBlocked();
    WakeWhileBlocked(const WakeWhileBlocked&) = delete;
    WakeWhileBlocked& operator=(const WakeWhileBlocked&) = delete;

private:
    BlockedCallWaker* waker_;
};

} // namespace kvr::engine

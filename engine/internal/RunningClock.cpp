#include "engine/internal/RunningClock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace kvr::engine::internal {
namespace {

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The watcher's last look and what was counted as not run, read together; the watches and the watcher. Made once
// and never destroyed: a process that ends by exit() (Qt does so when the display goes) runs the destructors of
// statics while a session, and so the watcher, may still run, and a joinable thread destroyed then aborts.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    int64_t lastLookNs = 0;
    int64_t stopped = 0;
    int watches = 0;
    bool watching = false;
    // Which start of the watcher runs now: one told to end may still be on its way out as the next starts.
    uint64_t run = 0;
    std::thread watcher;
};

Shared& shared()
{
    static Shared* const state = new Shared;
    return *state;
}

void watch(uint64_t mine)
{
    pthread_setname_np(pthread_self(), "kvr-clock");
    Shared& s = shared();
    std::unique_lock lock(s.mutex);
    while (s.watching && s.run == mine) {
        s.wake.wait_for(lock, std::chrono::nanoseconds(RunningClock::tickNs));
        const int64_t now = steadyNs();
        s.stopped += std::max<int64_t>(0, now - s.lastLookNs - RunningClock::stopAfterNs);
        s.lastLookNs = now;
    }
}

} // namespace

int64_t RunningClock::nowNs()
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    const int64_t now = steadyNs();
    return (s.watching ? std::min(now, s.lastLookNs + stopAfterNs) : now) - s.stopped;
}

RunningClock::Watch::Watch()
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    if (++s.watches > 1 || s.watching)
        return;
    s.lastLookNs = steadyNs();
    try {
        s.watcher = std::thread(watch, ++s.run);
        s.watching = true;
    } catch (...) {
        // Without the watcher a stop counts as time played, as the steady clock alone would.
    }
}

RunningClock::Watch::~Watch()
{
    Shared& s = shared();
    std::thread ending;
    {
        std::lock_guard lock(s.mutex);
        if (--s.watches > 0 || !s.watching)
            return;
        s.watching = false;
        ending = std::move(s.watcher);
    }
    s.wake.notify_all();
    if (ending.joinable())
        ending.join();
}

} // namespace kvr::engine::internal

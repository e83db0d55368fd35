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

// The watcher's last look and what was counted as not run, read together; the watches and the watcher.
std::mutex mutex;
std::condition_variable wake;
int64_t lastLookNs = 0;
int64_t stopped = 0;
int watches = 0;
bool watching = false;
// Which start of the watcher runs now: one told to end may still be on its way out as the next starts.
uint64_t run = 0;
std::thread watcher;

void watch(uint64_t mine)
{
    pthread_setname_np(pthread_self(), "kvr-clock");
    std::unique_lock lock(mutex);
    while (watching && run == mine) {
        wake.wait_for(lock, std::chrono::nanoseconds(RunningClock::tickNs));
        const int64_t now = steadyNs();
        stopped += std::max<int64_t>(0, now - lastLookNs - RunningClock::stopAfterNs);
        lastLookNs = now;
    }
}

} // namespace

int64_t RunningClock::nowNs()
{
    std::lock_guard lock(mutex);
    const int64_t now = steadyNs();
    return (watching ? std::min(now, lastLookNs + stopAfterNs) : now) - stopped;
}

RunningClock::Watch::Watch()
{
    std::lock_guard lock(mutex);
    if (++watches > 1 || watching)
        return;
    lastLookNs = steadyNs();
    try {
        watcher = std::thread(watch, ++run);
        watching = true;
    } catch (...) {
        // Without the watcher a stop counts as time played, as the steady clock alone would.
    }
}

RunningClock::Watch::~Watch()
{
    std::thread ending;
    {
        std::lock_guard lock(mutex);
        if (--watches > 0 || !watching)
            return;
        watching = false;
        ending = std::move(watcher);
    }
    wake.notify_all();
    if (ending.joinable())
        ending.join();
}

} // namespace kvr::engine::internal

#include "engine/internal/RunningClock.h"

#include <algorithm>
#include <chrono>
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

// The watcher's last look and what was counted as not run, read together.
std::mutex mutex;
int64_t lastLookNs = 0;
int64_t stopped = 0;
bool watching = false;
std::once_flag watcherStarted;

void watch()
{
    pthread_setname_np(pthread_self(), "kvr-clock");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(RunningClock::tickNs));
        std::lock_guard lock(mutex);
        const int64_t now = steadyNs();
        stopped += std::max<int64_t>(0, now - lastLookNs - RunningClock::stopAfterNs);
        lastLookNs = now;
    }
}

void startWatcher()
{
    std::lock_guard lock(mutex);
    lastLookNs = steadyNs();
    // Detached: it holds nothing, and the process may end at any moment without waiting for it.
    try {
        std::thread(watch).detach();
        watching = true;
    } catch (...) {
        // Without the watcher a stop counts as time played, as the steady clock alone would.
    }
}

} // namespace

int64_t RunningClock::nowNs()
{
    std::call_once(watcherStarted, startWatcher);
    std::lock_guard lock(mutex);
    const int64_t now = steadyNs();
    return (watching ? std::min(now, lastLookNs + stopAfterNs) : now) - stopped;
}

} // namespace kvr::engine::internal

#include "engine/internal/RunningClock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace kvr::engine::internal {
namespace {

std::atomic<int64_t> stopped { 0 };
std::once_flag watcherStarted;

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void watch()
{
    pthread_setname_np(pthread_self(), "kvr-clock");
    int64_t last = steadyNs();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(RunningClock::tickNs));
        const int64_t now = steadyNs();
        if (now - last > RunningClock::stopAfterNs)
            stopped.fetch_add(now - last - RunningClock::tickNs);
        last = now;
    }
}

void startWatcher()
{
    // Detached: it holds nothing, and the process may end at any moment without waiting for it.
    try {
        std::thread(watch).detach();
    } catch (...) {
        // Without the watcher a stop counts as time played, as the steady clock alone would.
    }
}

} // namespace

int64_t RunningClock::nowNs()
{
    std::call_once(watcherStarted, startWatcher);
    return steadyNs() - stopped.load();
}

int64_t RunningClock::stoppedNs()
{
    return stopped.load();
}

} // namespace kvr::engine::internal

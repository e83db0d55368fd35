#pragma once

// What a piece of work costs the window's thread, seen from that thread: a 1 ms timer on it notes the longest gap
// between two turns of its event loop, and the thread's CPU time is read (the timer's own included).

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <time.h>

#include <algorithm>

namespace kvr::test {

inline double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct WindowProbe {
    QTimer timer;
    QElapsedTimer sinceTick;
    double longestGapMs = 0;
    double cpuFromMs = 0;

    WindowProbe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
    }
    // Starts (again) from now.
    void start()
    {
        longestGapMs = 0;
        cpuFromMs = threadCpuMs();
        sinceTick.start();
        timer.start();
    }
    void tick()
    {
        longestGapMs = std::max(longestGapMs, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    }
    double cpuMs() const { return threadCpuMs() - cpuFromMs; }
};

} // namespace kvr::test

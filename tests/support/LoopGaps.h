// The longest time the calling thread's event loop went without turning, watched from a 10 ms timer: what a test
// of the window's thread measures while something outside holds a call.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace kvr::test {

struct LoopGaps {
    QTimer timer;
    QElapsedTimer since;
    qint64 longest = 0;
    LoopGaps()
    {
        since.start();
        QObject::connect(&timer, &QTimer::timeout, [this] { longest = std::max(longest, since.restart()); });
        timer.start(10);
    }
    // The longest so far, the gap under way included.
    qint64 now() const { return std::max(longest, since.elapsed()); }
};

} // namespace kvr::test

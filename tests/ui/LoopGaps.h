#pragma once

// The longest time the test's event loop (the window's thread, to the player) went without turning, watched from
// a 10 ms timer for as long as the object lives.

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
};

} // namespace kvr::test

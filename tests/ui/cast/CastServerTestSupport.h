// What the media server's tests share: the bytes they serve and the wait that runs the server meanwhile.
#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace kvr::test {

// Bytes that never spell a status line, so a second response would show.
inline QByteArray servedPattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// Runs the event loop, and so the server, until the condition holds or the time is up. Not QTest::qWaitFor,
// which sleeps between its rounds and would throttle every transfer and delay every accept.
template <typename Condition> bool runServerUntil(Condition condition, int ms)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

} // namespace kvr::test

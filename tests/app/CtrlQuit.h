// Ctrl+Q typed into the real window while the program's loop runs, as a user quits, for the tests of quits that
// meet something the outside world holds.
#pragma once

#include "app/Application.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <memory>

namespace kvr::test {

// The window must be active. Runs the loop until the quit ends it, the application deleted after it as the
// program does, and returns the time from the key to the player's end; -1 when the quit never ended the loop by
// itself and a rescue after boundMs had to.
inline qint64 quitWithCtrlQ(std::unique_ptr<kvr::app::Application>& app, QQuickWindow* window, int boundMs)
{
    kvr::app::Application* running = app.get();
    const QMetaObject::Connection saving = QObject::connect(
        qApp, &QCoreApplication::aboutToQuit, qApp, [running] { running->saveSessionOnQuit(); }, Qt::DirectConnection);
    QElapsedTimer sinceQuit;
    QTimer::singleShot(0, window, [&sinceQuit, window] {
        sinceQuit.start();
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    });
    bool held = false;
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&held] {
        held = true;
        QCoreApplication::exit(1);
    });
    rescue.start(boundMs);
    QCoreApplication::exec();
    QObject::disconnect(saving);
    rescue.stop();
    app.reset();
    return held ? -1 : sinceQuit.elapsed();
}

} // namespace kvr::test

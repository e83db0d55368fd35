#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QQuickWindow;

namespace kvr::app {

// Tests only: times the window's thread through a start with a timer that asks to run every 10 ms, and writes
// what it saw to a file once the start is over. Each gap is the time between two runs of the timer, the first
// counted from the process's start (as the system dates it, to its clock tick): whatever held the thread
// meanwhile (loading, the services, the window's making, a frame it waited for) shows as a long gap. The lines:
//   gap <ms> at <ms>        every gap over 30 ms, ending that many ms after the process's start
//   first-frame <ms> longest <ms>   the window's first frame on screen, and the longest gap before it
//   whole <ms> longest <ms>         the window showing all its parts (its partsShown at 4), the same
// Made by runPlayer when KESTRUNE_TEST_PROBE_WINDOW_THREAD names the file.
class WindowThreadProbe : public QObject {
    Q_OBJECT

public:
    explicit WindowThreadProbe(const QString& file, QObject* parent = nullptr);

    // The main window whose frames end the start; null leaves the probe to end at its first tick.
    void watch(QQuickWindow* window);

    // Milliseconds since the process started, by the system's record of its start.
    static double sinceProcessStartMs();

private:
    void onTick();
    void onFrameSwapped();
    void note(const QString& line);
    void finish();

    QString file_;
    QTimer timer_;
    QPointer<QQuickWindow> window_;
    double lastTickMs_ = 0;
    double longestMs_ = 0;
    bool watched_ = false;
    bool framed_ = false;
    bool done_ = false;
    QString lines_;
};

} // namespace kvr::app

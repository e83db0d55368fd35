#pragma once

#include <QObject>

class QSocketNotifier;

namespace kvr::app {

// Turns SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C in a terminal) into an orderly QCoreApplication::quit, so
// the settings, playlist and resume positions are saved as at any other quit. The handler only writes one byte
// to a pipe; the quit happens on the GUI thread, in the event loop that ends the program. A signal that comes
// before that loop runs (while the start turns a loop of its own) is kept for it: ended there, only the start's
// loop would end, and the program would go on.
class QuitOnSignal : public QObject {
    Q_OBJECT

public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

    // The program's event loop runs next: a signal kept, or any later one, ends it.
    void loopRunsNext();

private:
    QSocketNotifier* notifier = nullptr;
    bool loopRuns_ = false;
    bool received_ = false;
};

// A write to a pipe or socket whose reader is gone fails with EPIPE instead of ending the process by SIGPIPE. Called
// once at the start, for every mode: xcb writes to a display that went away without MSG_NOSIGNAL (from whichever
// thread draws, before Qt sees the break and ends the player its own way), and a conversion's terminal may close
// while the file is still being written. A handler that does nothing is used rather than ignoring the signal, so the
// programs we start get the default again; a disposition the process was started with is kept.
void takeBrokenPipesAsErrors();

} // namespace kvr::app

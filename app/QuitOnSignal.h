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

} // namespace kvr::app

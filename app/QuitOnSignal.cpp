/*
 * Turns SIGTERM, SIGINT and SIGHUP into an exit of the event loop through a socket pair. The
 * handler writes one byte to one end, and a QSocketNotifier on the other end drains it on the GUI
 * thread. The pair is process-wide, so while one object holds it, another object made meanwhile
 * does nothing. A separate function installs a do-nothing SIGPIPE handler.
 */
#include "app/QuitOnSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvr::app {
namespace {

// Index 0 is written by the handler and index 1 is read by the notifier; both are -1 while no
// object holds the pair.
int signalFds[2] = { -1, -1 };
const int handledSignals[] = { SIGTERM, SIGINT, SIGHUP };

void onSignal(int)
{
    const char byte = 1;
    // Both ends are non-blocking: with the buffer full the byte is dropped, and the bytes already
    // queued still wake the notifier.
    [[maybe_unused]] const ssize_t n = ::write(signalFds[0], &byte, 1);
}

void onBrokenPipe(int) { }

} // namespace

void takeBrokenPipesAsErrors()
{
    struct sigaction current { };
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
        return;
    struct sigaction action { };
    action.sa_handler = &onBrokenPipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

QuitOnSignal::QuitOnSignal(QObject* parent)
    : QObject(parent)
{
    if (signalFds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalFds) != 0)
        return;
    notifier = new QSocketNotifier(signalFds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Drains every queued byte, so several signals end in one exit and the notifier does not
        // fire again for them.
        while (::read(signalFds[1], buffer, sizeof buffer) > 0) { }
        received_ = true;
        // exit, not quit: quit asks every window to close first, and a window that holds on (the prompt about
        // running conversions) would keep a terminated process alive. The queue keeps those jobs for later.
        if (loopRuns_)
            QCoreApplication::exit(0);
    });
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : handledSignals)
        ::sigaction(sig, &action, nullptr);
}

void QuitOnSignal::loopRunsNext()
{
    loopRuns_ = true;
    // Queued, the exit reaches the loop once it runs rather than the caller's present state.
    if (received_)
        QTimer::singleShot(0, this, [] { QCoreApplication::exit(0); });
}

QuitOnSignal::~QuitOnSignal()
{
    if (!notifier)
        return;
    // Default dispositions come back before the descriptors close, so a late signal never writes
    // to a closed one.
    for (const int sig : handledSignals)
        ::signal(sig, SIG_DFL);
    delete notifier;
    ::close(signalFds[0]);
    ::close(signalFds[1]);
    signalFds[0] = signalFds[1] = -1;
}

} // namespace kvr::app

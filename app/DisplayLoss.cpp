#include "app/DisplayLoss.h"

#include "app/Application.h"

#include <QGuiApplication>
#include <QString>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace kvr::app {
namespace {

QtMessageHandler routing = nullptr;

void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (routing)
        routing(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    // Qt's two texts, each said right before its exit(1): "The X11 connection broke: ..." (Xlib's handler) and
    // "The X11 connection broke (error N). Did the X11 server die?" (the window's thread).
    // Nothing is flushed first: the other threads still draw and read through the broken connection, and each
    // moment more lets one of them end the process its own way (an abort). Every descriptor goes with it.
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) {
        letDescriptorsGo();
        ::_exit(1);
    }
}

void onBrokenPipe(int) { }

// xcb writes to the display's socket without MSG_NOSIGNAL: once the X server is gone, the first write, from whichever
// thread draws, raises SIGPIPE, whose default ends the process by the signal before Qt sees the break and says so (and
// before the descriptors go, which a thread held on a silent mount would then keep). A handler that does nothing turns
// it into the EPIPE xcb takes for the broken connection; unlike ignoring the signal, it is not handed to the programs
// we start. A disposition someone else chose is kept.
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

} // namespace

void endOnceWhenTheDisplayBreaks()
{
    static bool installed = false;
    if (QGuiApplication::platformName() != QLatin1String("xcb") || installed)
        return;
    installed = true;
    takeBrokenPipesAsErrors();
    routing = qInstallMessageHandler(&onMessage);
}

} // namespace kvr::app

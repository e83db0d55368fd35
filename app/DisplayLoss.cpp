#include "app/DisplayLoss.h"

#include "app/Application.h"

#include <QGuiApplication>
#include <QString>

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

} // namespace

void endOnceWhenTheDisplayBreaks()
{
    static bool installed = false;
    if (QGuiApplication::platformName() != QLatin1String("xcb") || installed)
        return;
    installed = true;
    routing = qInstallMessageHandler(&onMessage);
}

} // namespace kvr::app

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
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke")))
        endProcess(1);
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

#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/DisplayLoss.h"
#include "app/QuitOnSignal.h"
#include "app/SingleInstance.h"
#include "app/Trace.h"
#include "app/UrlOpener.h"
#include "engine/LeftThreads.h"
#include "engine/Logging.h"
#include "platform/TaskbarProgress.h"
#include "qml/QmlModule.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickStyle>

#include <clocale>
#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    // Before any thread starts: engine objects set logging up from whichever thread makes one first, and
    // spdlog's default logger must not be swapped while another thread logs through it.
    kvr::engine::init_logging();
    kvr::app::installMessageRouting();
    kvr::app::takeBrokenPipesAsErrors();

    // A wrong option is refused before anything needs a display, as QCommandLineParser::process would.
    {
        QCommandLineParser early;
        kvr::app::setUpParser(early);
        if (!early.parse(kvr::app::argumentsForParser(argc, argv))) {
            std::fputs(qPrintable(early.errorText() + QLatin1Char('\n')), stderr);
            return 1;
        }
    }

    kvr::platform::setAppUserModelId(u"Kestrune.MediaPlayer");

    // A small texture atlas for every window of the player, before any of them exists.
    const QStringList ownVariables = kvr::app::setSmallTextureAtlas();

    // Help, version and conversion must work without a display, where a QGuiApplication would abort.
    std::unique_ptr<QCoreApplication> app;
    if (kvr::app::needsOnlyCoreApplication(argc, argv))
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QGuiApplication>(argc, argv);
    // Qt took the user's locale for everything; printf-style numbers (progress lines, FFmpeg's option and filter
    // texts) need the C decimal point.
    std::setlocale(LC_NUMERIC, "C");
    QCoreApplication::setApplicationName(QStringLiteral("Kestrune Media Player"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrune"));
    if (qobject_cast<QGuiApplication*>(app.get())) {
        kvr::app::endOnceWhenTheDisplayBreaks();
        // What the player set for itself stays out of the programs it starts.
        if (!ownVariables.isEmpty())
            new kvr::app::UrlOpener(ownVariables, app.get());
    }
    QCoreApplication::setOrganizationDomain(QStringLiteral("kestrune.example"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kvr::app::kApplicationVersion));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    QCommandLineParser parser;
    kvr::app::setUpParser(parser);
    parser.process(*app);

    if (parser.isSet(QStringLiteral("convert")))
        return kvr::app::runConversion(parser);

    QStringList refused;
    const QStringList files = kvr::app::startEntries(parser.positionalArguments(), argc, argv, &refused);

    auto single = std::make_unique<kvr::app::SingleInstance>();
    if (!single->tryBecomePrimary()) {
        if (single->sendToPrimary(files, 500, refused))
            return 0;
        // The files went nowhere: a launch that silently does nothing is worse than a second window. A primary
        // that was quitting has let the channel go by now, and this start takes it over.
        if (!single->tryBecomePrimary())
            qWarning("SingleInstance: the running instance does not answer; running without the single-instance "
                     "channel");
    }
    const int result = kvr::app::runPlayer(std::move(single), files, kvr::qml::mainComponentUrl(), refused);
    if (kvr::engine::leftThreadsRunning() > 0) {
        // A thread left to end on its own may log, or reach a library's state, when its call returns: the exit-time
        // destructors must not run under it. The application object still goes first (it hands the clipboard we
        // own to the desktop).
        app.reset();
        kvr::app::endProcess(result);
    }
    return result;
}

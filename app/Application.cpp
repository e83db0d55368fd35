#include "app/Application.h"

#include "app/GraphicsWarmUp.h"
#include "app/QuitOnSignal.h"
#include "app/SharedStores.h"
#include "app/SingleInstance.h"
#include "app/Trace.h"
#include "app/UiWatchdog.h"
#include "app/WindowThreadProbe.h"
#include "engine/LeftThreads.h"
#include "engine/MediaSession.h"
#include "platform/TaskbarProgress.h"
#include "qml/QmlModule.h"
#include "ui/Actions.h"
#include "ui/CoverImageProvider.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/PerformanceHud.h"
#include "ui/bridge/PlaylistFiles.h"
#include "ui/convert/TranscodeQueue.h"
#include "ui/UpdateChecker.h"
#include "ui/cast/CastSession.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryImageProvider.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QQmlComponent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSet>
#include <QSettings>
#include <QThread>
#include <QWindow>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvr::app {

namespace {

using State = ui::MediaSessionBridge::State;

// How long a start that became the primary waits for a quitting one to let the shared stores go.
constexpr int kStoreWaitMs = 10000;
// How long the end of the process waits for the engine to close what it plays.
constexpr std::chrono::milliseconds kEngineEndBound { 1000 };

const QString kVolumeKey = QStringLiteral("audio/volume");
const QString kPlaylistKey = QStringLiteral("session/playlist");
const QString kIndexKey = QStringLiteral("session/index");

// Tests only: while the file that KESTRUNE_TEST_HOLD_WINDOW_THREAD names exists (a minute at most), the window's
// thread is held right after the start, as a start on a busy machine holds it.
void holdWindowThreadForTest()
{
    const QString gate = qEnvironmentVariable("KESTRUNE_TEST_HOLD_WINDOW_THREAD");
    if (gate.isEmpty())
        return;
    qWarning("Application: holding the window's thread while %s exists", qPrintable(gate));
    const QDeadlineTimer bound(60000);
    while (QFileInfo::exists(gate) && !bound.hasExpired())
        QThread::msleep(20);
}

// For tests of what comes in while the window's types load: the loop that waits for them goes on turning while
// the file KESTRUNE_TEST_HOLD_TYPES names exists (a minute at most).
void holdTypesForTest()
{
    const QString gate = qEnvironmentVariable("KESTRUNE_TEST_HOLD_TYPES");
    if (gate.isEmpty())
        return;
    qWarning("Application: holding the window's types while %s exists", qPrintable(gate));
    QEventLoop turning;
    QTimer poll;
    const QDeadlineTimer bound(60000);
    QObject::connect(&poll, &QTimer::timeout, &turning, [&] {
        if (!QFileInfo::exists(gate) || bound.hasExpired())
            turning.quit();
    });
    poll.start(20);
    turning.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

Application::Application(SingleInstance* singleInstance)
    : singleInstance_(singleInstance)
{
}

Application::~Application()
{
    // Whatever runs from here on (the receivers' wait below) must not open a handed file into a player whose
    // windows are going.
    leaveSingleInstanceChannel();
    delete statisticsTimer_;
    delete taskbar_;
    taskbar_ = nullptr;
    delete smtc_;
    smtc_ = nullptr;
    QObject* leftEngine = nullptr;
    if (engine_ && processEndsNext_) {
        // The windows go as the engine would delete them: their settings are written and the render thread ends.
        // The rest of the engine is a script heap that takes longer to unmap than the whole exit otherwise needs.
        const QList<QObject*> roots = engine_->rootObjects();
        qDeleteAll(roots);
        leftEngine = engine_;
    } else {
        delete engine_;
    }
    engine_ = nullptr;
    delete updates_;
    // The receivers get their Stop before the session goes with its controllers and their connections. The wait
    // serves the network and timers; the services hear nothing queued for them meanwhile, and the library's
    // start-up work, if still to come, does not start now.
    if (library_)
        library_->holdStartup();
    if (cast_) {
        cast_->endForQuit(
            { singleInstance_, actions_, hud_, watchdog_, transcodeQueue_, library_, bridge_, settings_, leftEngine });
    }
    delete cast_;
    // The library's scan, backup and folder look are cut where they stand rather than waited for, whichever way
    // the process ends: a file on a mount that stopped answering holds them for good. What still runs is left to
    // the process's end, counted, and the library with it (their threads report to it). When the process ends
    // next, the conversion queue, already shut down and saved at the quit, is not deleted either: its destructor
    // would wait for a capability probe's test encodes.
    if (!library_->cancelWorkForExit())
        delete library_;
    if (!processEndsNext_)
        delete transcodeQueue_;
    delete watchdog_;
    delete hud_;
    delete actions_;
    delete settings_;
    // An input that holds the engine in a call nothing ends (a name look-up, a hard network mount) does not hold
    // the end, whichever way the process ends: the engine is left to that end, undeleted, as the thread in it still
    // uses it, and the process ends without its exit-time destructors (see runPlayer).
    if (bridge_->endForExit(kEngineEndBound)) {
        delete bridge_;
        delete session_;
    }
    // What the process leaves running at its end keeps the stores until then.
    if (stores_ && processEndsNext_)
        stores_->leaveToProcessEnd();
    stores_.reset();
}

bool Application::start(const QStringList& files, const QUrl& mainUrl)
{
    // The driver loads beside the services and the window's making, which would otherwise wait for it.
    graphicsWarmUp_ = std::make_unique<GraphicsWarmUp>();
    // Before any settings object exists: without the stores, they all read and write a private copy.
    stores_ = std::make_unique<SharedStores>();
    playsOnly_ = !stores_->take(storeWaitMs_);
    engine_ = new QQmlApplicationEngine();
    createServices(*engine_);
    // The library's scan and backup and the receivers' discovery wait for the window's first frame: before it
    // they would only compete with the start. Their delays count from that frame.
    library_->holdStartup();
    cast_->holdStartupDiscovery();

    // The start's files open while the window's types load, so that their first picture is ready when the window
    // first draws. Their sound waits for that window as it would for one already shown, and what the player
    // announced before any window could show it is said again once one can.
    bridge_->setPicturesWindowToCome(true);
    auto unheard = std::make_shared<QString>();
    const QMetaObject::Connection announced = QObject::connect(
        bridge_, &ui::MediaSessionBridge::osd, bridge_, [unheard](const QString& text) { *unheard = text; });
    scheduleStartEntries(files);
    // Started from a file manager nobody sees standard error: the window says it, as a failed open.
    if (!refusedStartNames_.isEmpty())
        sayNamesRefused(refusedStartNames_);
    // The loop that waits for the types hears later launches too: what they hand over joins the playlist now.
    if (singleInstance_) {
        QObject::connect(singleInstance_, &SingleInstance::filesReceived, actions_,
            [this](const QStringList& received) { openReceivedFiles(received); });
        QObject::connect(singleInstance_, &SingleInstance::namesRefused, actions_,
            [this](const QStringList& names) { sayNamesRefused(names); });
    }
    {
        // The window's types load on the engine's loader thread while this one keeps turning; the load below finds
        // them ready and only makes the window.
        QQmlComponent types(engine_, mainUrl, QQmlComponent::Asynchronous);
        waitForTypes(types, *graphicsWarmUp_);
        engine_->load(mainUrl);
    }
    // The window's video sink says from here on whether it shows the pictures.
    bridge_->setPicturesWindowToCome(false);
    QObject::disconnect(announced);
    if (engine_->rootObjects().isEmpty())
        return false;
    if (!unheard->isEmpty())
        emit bridge_->osd(*unheard);
    if (playsOnly_)
        announcePlaysOnly();

    smtc_ = new platform::Smtc();
    taskbar_ = new platform::TaskbarProgress();
    if (QQuickWindow* main = window()) {
        hookWindow(main);
        // frameSwapped may come from the render thread; with the window as context the work starts on the GUI
        // thread.
        QObject::connect(
            main, &QQuickWindow::frameSwapped, main, [this] { afterFirstFrame(); }, Qt::SingleShotConnection);
    } else {
        afterFirstFrame();
    }

    statisticsTimer_ = new QTimer();
    engine::MediaSession* session = session_;
    QObject::connect(
        statisticsTimer_, &QTimer::timeout, statisticsTimer_, [session] { session->logStats(); }, Qt::DirectConnection);
    statisticsTimer_->start(1000);
    return true;
}

void Application::createServices(QQmlEngine& qmlEngine)
{
    session_ = new engine::MediaSession();
    bridge_ = new ui::MediaSessionBridge();
    bridge_->setSession(session_);

    settings_ = new QSettings();
    bridge_->setVolume(settings_->value(kVolumeKey, 0.8).toDouble());

    actions_ = new ui::Actions();
    hud_ = new ui::PerformanceHud();
    watchdog_ = new UiWatchdog();
    hud_->setBridge(bridge_);
    registerPlayerActions();

    if (playsOnly_) {
        transcodeQueue_ = new ui::TranscodeQueue(ui::TranscodeQueue::WithoutStore {});
        library_ = new ui::library::Library(ui::library::Library::WithoutStore {});
    } else {
        transcodeQueue_ = new ui::TranscodeQueue();
        library_ = new ui::library::Library();
    }
    QObject::connect(bridge_, &ui::MediaSessionBridge::played, library_, &ui::library::Library::recordPlay);

    cast_ = new ui::cast::CastSession(bridge_);
    updates_ = new ui::UpdateChecker();
    registerCastActions();

    qml::prepareEngine(qmlEngine);
    // The QML module's library does not link casting, so the cast type joins the module here.
    qmlRegisterAnonymousType<ui::cast::CastSession>("Kestrune.MediaPlayer", 1);
    QQmlContext* context = qmlEngine.rootContext();
    qmlEngine.addImageProvider(QStringLiteral("kvr"), new ui::CoverImageProvider(bridge_));
    context->setContextProperty(QStringLiteral("Player"), bridge_);
    context->setContextProperty(QStringLiteral("Actions"), actions_);
    context->setContextProperty(QStringLiteral("Hud"), hud_);
    context->setContextProperty(QStringLiteral("Converter"), transcodeQueue_);
    qmlEngine.addImageProvider(
        QStringLiteral("library"), new ui::library::LibraryImageProvider(library_->coversDirectory()));
    context->setContextProperty(QStringLiteral("Library"), library_);
    context->setContextProperty(QStringLiteral("Cast"), cast_);
    context->setContextProperty(QStringLiteral("Updates"), updates_);
    context->setContextProperty(
        QStringLiteral("AppDirUrl"), QUrl::fromLocalFile(QCoreApplication::applicationDirPath()).toString());
}

void Application::waitForTypes(QQmlComponent& types, const GraphicsWarmUp& warmUp)
{
    holdTypesForTest();
    // Making the window asks the graphics driver first: while the warm-up still loads it, that ask would hold this
    // thread. The wait goes on in the loop instead.
    auto ready = [&] { return !types.isLoading() && warmUp.driverLoaded(); };
    if (ready())
        return;
    // The display's input waits for the window. Sockets do not: Qt's GLib event loop does not hold their notifiers
    // back, so a later launch's hand-over and a quit signal are taken here as they come.
    QEventLoop waiting;
    auto check = [&] {
        if (ready())
            waiting.quit();
    };
    QObject::connect(&types, &QQmlComponent::statusChanged, &waiting, check);
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, &waiting, check);
    if (!warmUp.driverLoaded())
        driver.start(5);
    waiting.exec(QEventLoop::ExcludeUserInputEvents);
}

void Application::afterFirstFrame()
{
    // The image reader loads every image plug-in it has before it reads a file, even one named with its format:
    // not while the window's first frame is to come.
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app.png")));
    startBackgroundWork();
}

void Application::startBackgroundWork()
{
    library_->startupAfter();
    cast_->startDiscoveryAfter();
}

QQuickWindow* Application::window() const
{
    if (!engine_ || engine_->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
}

void Application::registerPlayerActions()
{
    ui::Actions* actions = actions_;
    ui::MediaSessionBridge* bridge = bridge_;
    actions->add(QStringLiteral("playback.open"), [bridge](const QVariant& arg) { bridge->open(arg.toString()); });
    actions->add(QStringLiteral("playback.openDialog"), [](const QVariant&) {});
    actions->add(QStringLiteral("playback.play"), [bridge](const QVariant&) { bridge->play(); });
    actions->add(QStringLiteral("playback.pause"), [bridge](const QVariant&) { bridge->pause(); });
    actions->add(QStringLiteral("playback.toggle"), [bridge](const QVariant&) { bridge->togglePlayPause(); });
    actions->add(QStringLiteral("playback.stop"), [bridge](const QVariant&) { bridge->stop(); });
    actions->add(
        QStringLiteral("playlist.add"), [bridge](const QVariant& arg) { bridge->addToPlaylist(arg.toString()); });
    actions->add(QStringLiteral("playlist.clear"), [bridge](const QVariant&) { bridge->clearPlaylist(); });
    actions->add(QStringLiteral("playlist.next"), [bridge](const QVariant&) { bridge->playNext(); });
    actions->add(QStringLiteral("playlist.previous"), [bridge](const QVariant&) { bridge->playPrevious(); });
    actions->add(QStringLiteral("app.quit"), [](const QVariant&) { QCoreApplication::quit(); });
    actions->add(QStringLiteral("window.toggleFullscreen"), [](const QVariant&) {
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            // A closed dialog stays closed: only what is on screen changes mode.
            if (!window->isVisible())
                continue;
            window->setVisibility(
                window->visibility() == QWindow::FullScreen ? QWindow::Windowed : QWindow::FullScreen);
        }
    });
}

void Application::registerCastActions()
{
    // The main window starts the update check itself when it sees this action triggered.
    actions_->add(QStringLiteral("app.check_for_updates"), [](const QVariant&) {});
    ui::cast::CastSession* cast = cast_;
    actions_->add(QStringLiteral("cast.start"), [cast](const QVariant& arg) { cast->start(arg.toString()); });
    actions_->add(QStringLiteral("cast.switch_receiver"), [cast](const QVariant& arg) { cast->start(arg.toString()); });
    actions_->add(QStringLiteral("cast.stop"), [cast](const QVariant&) { cast->stop(); });
    actions_->add(QStringLiteral("cast.refresh_discovery"), [cast](const QVariant&) { cast->refresh(); });
    actions_->add(QStringLiteral("cast.list_receivers"), [cast](const QVariant&) { cast->refresh(); });
    actions_->add(QStringLiteral("cast.force_transcode"), [cast](const QVariant&) { cast->forceTranscode(); });
    actions_->add(QStringLiteral("cast.set_subtitle_mode"),
        [cast](const QVariant& arg) { cast->setSubtitleMode(arg.toString()); });
}

void Application::hookWindow(QQuickWindow* window)
{
    hud_->setWindow(window);

    // The scene graph may announce itself on the render thread; with the window as context the attach runs
    // on the GUI thread.
    platform::Smtc* smtc = smtc_;
    ui::Actions* actions = actions_;
    QObject::connect(
        window, &QQuickWindow::sceneGraphInitialized, window,
        [this, window, smtc, actions] {
            smtc->attach(reinterpret_cast<void*>(window->winId()));
            smtc->setButtonHandler([actions](platform::Smtc::Button button) {
                QMetaObject::invokeMethod(
                    actions, [actions, button] { forwardSmtcButton(*actions, button); }, Qt::QueuedConnection);
            });
            // Playback may have started before the window first rendered; the controls start out closed.
            refreshSmtc();
        },
        Qt::SingleShotConnection);
    QObject::connect(bridge_, &ui::MediaSessionBridge::stateChanged, window, [this] { refreshSmtc(); });
    QObject::connect(bridge_, &ui::MediaSessionBridge::sessionChanged, window, [this] { refreshSmtc(); });
    QObject::connect(bridge_, &ui::MediaSessionBridge::mediaInfoChanged, window, [this] { refreshSmtc(); });

    platform::TaskbarProgress* taskbar = taskbar_;
    QObject::connect(
        window, &QQuickWindow::sceneGraphInitialized, window,
        [this, window, taskbar] {
            taskbar->attach(reinterpret_cast<void*>(window->winId()));
            // State and position sent before the attach went nowhere.
            taskbar->setState(taskbarState(bridge_->desktopState()));
            lastPermille_ = -1;
            updateTaskbarProgress();
        },
        Qt::SingleShotConnection);
    QObject::connect(bridge_, &ui::MediaSessionBridge::stateChanged, window, [this] {
        if (taskbar_)
            taskbar_->setState(taskbarState(bridge_->desktopState()));
    });
    // The launcher keeps the last value it was sent across a new medium or a state change (a shown state carries
    // the value again), so only a changed thousandth goes out.
    QObject::connect(bridge_, &ui::MediaSessionBridge::clockUsChanged, window, [this] { updateTaskbarProgress(); });
}

void Application::forwardSmtcButton(ui::Actions& actions, platform::Smtc::Button button)
{
    using Button = platform::Smtc::Button;
    // Play and Pause keep their meaning; only the desktop's own toggle request toggles.
    switch (button) {
    case Button::Play:
        actions.trigger(QStringLiteral("playback.play"), QVariant());
        break;
    case Button::Pause:
        actions.trigger(QStringLiteral("playback.pause"), QVariant());
        break;
    case Button::PlayPause:
        actions.trigger(QStringLiteral("playback.toggle"), QVariant());
        break;
    case Button::Next:
        actions.trigger(QStringLiteral("playlist.next"), QVariant());
        break;
    case Button::Previous:
        actions.trigger(QStringLiteral("playlist.previous"), QVariant());
        break;
    case Button::Stop:
        actions.trigger(QStringLiteral("playback.stop"), QVariant());
        break;
    }
}

int Application::smtcStatus(int playerState)
{
    switch (playerState) {
    case State::Playing:
        return 2;
    case State::Paused:
        return 3;
    case State::Opening:
    case State::Prepared:
    case State::Ending:
    case State::Error:
        return 1;
    default:
        return 0;
    }
}

int Application::taskbarState(int playerState)
{
    switch (playerState) {
    case State::Opening:
        return 1;
    case State::Prepared:
    case State::Playing:
    case State::Ending:
        return 2;
    case State::Paused:
        return 3;
    case State::Error:
        return 4;
    default:
        return 0;
    }
}

int Application::progressPermille(qint64 clockUs, qint64 durationUs)
{
    if (durationUs <= 0)
        return -1;
    return static_cast<int>(clockUs * 1000 / durationUs);
}

void Application::refreshSmtc()
{
    if (!smtc_)
        return;
    // A seek's reopen closes and opens the medium: the desktop keeps what it showed before.
    smtc_->setStatus(smtcStatus(bridge_->desktopState()));
    const QString file = bridge_->currentFile();
    if (file.isEmpty())
        return;
    QString title = bridge_->mediaTitle();
    if (title.isEmpty())
        title = QFileInfo(file).completeBaseName();
    QString artist = bridge_->mediaArtist();
    if (artist.isEmpty())
        artist = QStringLiteral("Kestrune Media Player");
    smtc_->setMetadata(title.toStdString(), artist.toStdString());
}

void Application::updateTaskbarProgress()
{
    if (!taskbar_)
        return;
    const int permille = progressPermille(bridge_->desktopClockUs(), bridge_->durationUs());
    if (permille < 0 || permille == lastPermille_)
        return;
    lastPermille_ = permille;
    taskbar_->setProgress(static_cast<std::uint64_t>(std::max(permille, 0)), 1000);
}

void Application::scheduleStartEntries(const QStringList& files)
{
    if (!files.isEmpty()) {
        ui::Actions* actions = actions_;
        ui::MediaSessionBridge* bridge = bridge_;
        QTimer::singleShot(0, actions, [actions, bridge, files] {
            // Whoever started the player from a terminal learns there why a file of theirs did not open: the
            // window may not show it yet. Folders and playlists count with the entries they brought.
            auto started = std::make_shared<QSet<QString>>();
            for (const QString& entry : files)
                started->insert(ui::normalizeEntryPath(entry));
            QObject::connect(bridge, &ui::MediaSessionBridge::openFailed, actions,
                [started](const QString& entry, const QString& line) {
                    if (started->contains(entry))
                        traceLine(line.toUtf8().constData());
                });
            for (const QString& entry : files)
                actions->trigger(QStringLiteral("playlist.add"), entry);
            for (const QString& entry : bridge->playlist())
                started->insert(entry);
        });
        return;
    }
    // Files on the command line replace the remembered session; it is never restored on top of them.
    if (!bridge_->rememberPlaylist())
        return;
    const QStringList playlist = settings_->value(kPlaylistKey).toStringList();
    const int index = settings_->value(kIndexKey, -1).toInt();
    if (playlist.isEmpty())
        return;
    ui::MediaSessionBridge* bridge = bridge_;
    QTimer::singleShot(0, bridge, [bridge, playlist, index] { bridge->restorePlaylist(playlist, index); });
}

void Application::openReceivedFiles(const QStringList& files)
{
    for (const QString& entry : files)
        actions_->trigger(QStringLiteral("playlist.add"), entry);
    if (QQuickWindow* main = window()) {
        // Hidden while conversions finish in the background: the files would play unseen and the process would
        // quit under them once the queue is idle. Shown again, the window stops waiting for that.
        if (!main->isVisible())
            main->show();
        if (main->visibility() == QWindow::Minimized)
            main->setVisibility(QWindow::Windowed);
        main->raise();
        main->requestActivate();
    }
}

void Application::sayNamesRefused(const QStringList& names)
{
    // Whole, whatever the names: the message box cuts a long text in its middle, so each name is shortened here.
    QStringList shown;
    for (const QString& name : names.mid(0, 2))
        shown << (name.size() > 32 ? name.left(12) + QStringLiteral("\u2026") + name.right(16) : name);
    QString list = shown.join(QStringLiteral(", "));
    if (names.size() > 2)
        list += QCoreApplication::translate("Application", " and %n more", nullptr, int(names.size() - 2));
    emit bridge_->osd(
        QCoreApplication::translate("Application", "Not opened: %1: the name is not valid UTF-8").arg(list));
}

void Application::leaveSingleInstanceChannel()
{
    if (!singleInstance_)
        return;
    QObject::disconnect(singleInstance_, &SingleInstance::filesReceived, actions_, nullptr);
    QObject::disconnect(singleInstance_, &SingleInstance::namesRefused, actions_, nullptr);
    singleInstance_->stopListening();
}

void Application::announcePlaysOnly()
{
    qWarning("Application: another instance of the player runs the library, the conversion queue and the settings; "
             "this one only plays, and keeps no setting changed here");
    if (QQuickWindow* main = window()) {
        main->setProperty("storesNotice",
            QCoreApplication::translate(
                "Application", "Plays only: another window of the player has the library, conversions and settings"));
    }
}

void Application::saveSessionOnQuit()
{
    leaveSingleInstanceChannel();
    bridge_->saveResumePosition();
    if (!bridge_->muted()) {
        // While casting the bridge reports the receiver's volume; what is remembered is this machine's.
        const double volume = bridge_->casting() ? double(session_->volume()) : bridge_->volume();
        settings_->setValue(kVolumeKey, volume);
    }
    if (bridge_->rememberPlaylist()) {
        settings_->setValue(kPlaylistKey, bridge_->playlist());
        settings_->setValue(kIndexKey, bridge_->playlistIndex());
    } else {
        settings_->remove(kPlaylistKey);
        settings_->remove(kIndexKey);
    }
    settings_->sync();
    // The process ends after this quit: a worker that cannot be brought back is left to that end.
    transcodeQueue_->shutdown(true, true);
    // An open may still be running on the bridge's open thread: the bridge's stop abandons it and has the medium
    // closed there after it, without waiting for either (the bridge's end waits for that thread). While casting,
    // the local medium was closed there when the cast began, and a stop would stop the receiver.
    if (!bridge_->casting())
        bridge_->stop();
}

int runPlayer(std::unique_ptr<SingleInstance> singleInstance, const QStringList& files, const QUrl& mainUrl,
    const QStringList& refused)
{
    int result = 0;
    bool endNow = false;
    {
        Application player(singleInstance.get());
        // Holding the channel, any other process of the player is on its way out: its stores come free shortly.
        player.setStoreWaitMs(singleInstance && singleInstance->isListening() ? kStoreWaitMs : 0);
        player.setRefusedStartNames(refused);
        const QString probeFile = qEnvironmentVariable("KESTRUNE_TEST_PROBE_WINDOW_THREAD");
        std::unique_ptr<WindowThreadProbe> probe
            = probeFile.isEmpty() ? nullptr : std::make_unique<WindowThreadProbe>(probeFile);
        // Before the start: work that the start lets run while the window's types load (a conversion the queue
        // resumes) must end as a quit does. A signal meanwhile waits for the event loop below.
        std::optional<QuitOnSignal> quitOnSignal;
        quitOnSignal.emplace();
        if (!player.start(files, mainUrl))
            return -1;
        if (probe)
            probe->watch(player.window());
        holdWindowThreadForTest();
        // Tests only: the player owns the X selection, as after text selected with the mouse in one of its fields.
        if (const QString owned = qEnvironmentVariable("KESTRUNE_TEST_OWN_SELECTION"); !owned.isEmpty())
            QGuiApplication::clipboard()->setText(owned, QClipboard::Selection);
        quitOnSignal->loopRunsNext();
        const QMetaObject::Connection saving = QObject::connect(
            qApp, &QCoreApplication::aboutToQuit, qApp, [&player] { player.saveSessionOnQuit(); },
            Qt::DirectConnection);
        result = QCoreApplication::exec();
        quitOnSignal.reset();
        QObject::disconnect(saving);
        endNow = onlyMemoryLeftAtExit();
        player.setProcessEndsNext(endNow);
    }
    singleInstance.reset();
    if (endNow)
        endProcess(result);
    return result;
}

bool onlyMemoryLeftAtExit()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers report (leaks, races found) and set the exit status at exit, and must see the full teardown.
    return false;
#else
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    return !clipboard->ownsClipboard() && !clipboard->ownsSelection();
#endif
}

void letDescriptorsGo()
{
    // A thread the kernel holds in a call (a read on a mount that stopped answering, left or still at work when the
    // display went) outlives the exit, and with it the process's descriptors: the stores' locks, the channel, the
    // pipes of whoever started us. They go now, so that a new start gets the stores and our parent sees the end of
    // our output. Each is replaced by /dev/null rather than closed: a thread still at work that polls one (the sound
    // server's) would take a closed one for a broken invariant and abort the process on its way out.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    DIR* fds = ::opendir("/proc/self/fd");
    if (null < 0 || !fds) {
        ::close_range(0, ~0U, 0);
        return;
    }
    const int own = ::dirfd(fds);
    struct stat nothing { };
    ::fstat(null, &nothing);
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The other threads still run until the exit, and one may open more meanwhile (the sound server's client makes a
    // new connection once its socket reads as /dev/null). So every number up to the highest in use is filled and the
    // process may hold no more than that: nothing new can be opened, until a look finds nothing above the fence.
    for (int pass = 0; pass < 16; ++pass) {
        int highest = -1;
        ::rewinddir(fds);
        while (const dirent* entry = ::readdir(fds))
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
                highest = std::max(highest, std::atoi(entry->d_name));
        rlimit fence = limit;
        fence.rlim_cur = std::min<rlim_t>(rlim_t(highest) + 1, limit.rlim_max);
        const bool fenced = ::setrlimit(RLIMIT_NOFILE, &fence) == 0;
        bool replaced = false;
        for (int fd = 0; fd <= highest; ++fd) {
            struct stat now { };
            if (fd == own || fd == null
                || (::fstat(fd, &now) == 0 && now.st_dev == nothing.st_dev && now.st_ino == nothing.st_ino))
                continue;
            ::dup2(null, fd); // fills a free number too
            replaced = true;
        }
        if (!fenced || !replaced)
            break;
    }
    // The listing's own number last: its DIR is never closed, so the number is never free.
    ::dup2(null, own);
}

void endProcess(int code, int signal)
{
    if (auto logger = spdlog::default_logger())
        logger->flush();
    std::fflush(nullptr);
    letDescriptorsGo();
    if (signal != 0) {
        // Ended the way the signal ends a process, so that whoever started us sees that.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    ::_exit(code);
}

} // namespace kvr::app

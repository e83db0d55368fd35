#include "app/Application.h"
#include "app/SharedStores.h"
#include "app/SingleInstance.h"
#include "engine/MediaSession.h"
#include "qml/QmlModule.h"
#include "tests/app/PlayerProcessFixture.h"
#include "tests/app/WindowPart.h"
#include "tests/platform/BusHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/support/qt/ServiceDoubles.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/LoopbackHttpServer.h"
#include "ui/Actions.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/bridge/RemotePlayback.h"
#include "ui/cast/CastSession.h"
#include "ui/convert/TranscodeQueue.h"
#include "ui/library/Library.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using kvr::app::Application;
using kvr::platform::Smtc;
using kvr::test::waitUntil;
using State = kvr::ui::MediaSessionBridge::State;

namespace {

const QString kMpris = QStringLiteral("org.mpris.MediaPlayer2.kestrune");
const QString kMprisPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kMprisPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");

QString fixturePath(const char* name)
{
    return QString::fromStdString(kvr::test::fixture(name).string());
}

// What the tests that play wait for (the scene graph, the bus, a second process) can take many seconds on a
// busy machine; the medium they play lasts longer than any of it.
constexpr const char* kLongClip = "thirty-seconds.mp4";
constexpr int kGenerousMs = 30000;

// Plays entry 0 of list the way a restored session followed by a click would.
void playEntries(Application& app, const QStringList& list)
{
    app.bridge()->restorePlaylist(list, 0);
    app.bridge()->openEntry(0);
}

bool reaches(Application& app, State state, int timeoutMs = kGenerousMs)
{
    return waitUntil([&] { return app.bridge()->state() == state; }, timeoutMs);
}

// Runs the event loop until "app.quit" ends it, as the program does; returns the milliseconds from the quit
// request to the end of the loop.
qint64 quitThroughTheAction(Application& app)
{
    const QMetaObject::Connection saving = QObject::connect(
        qApp, &QCoreApplication::aboutToQuit, qApp, [&app] { app.saveSessionOnQuit(); }, Qt::DirectConnection);
    QElapsedTimer sinceQuit;
    QTimer::singleShot(0, [&] {
        sinceQuit.start();
        app.actions()->trigger(QStringLiteral("app.quit"));
    });
    QCoreApplication::exec();
    QObject::disconnect(saving);
    return sinceQuit.elapsed();
}

} // namespace

TEST(Application, MapsPlayerStatesForTheDesktop)
{
    struct Case {
        State state;
        int smtc;
        int taskbar;
    };
    const Case table[] = {
        { State::Idle, 0, 0 },
        { State::Opening, 1, 1 },
        { State::Prepared, 1, 2 },
        { State::Playing, 2, 2 },
        { State::Paused, 3, 3 },
        { State::Ending, 1, 2 },
        { State::Closed, 0, 0 },
        { State::Error, 1, 4 },
    };
    for (const Case& c : table) {
        EXPECT_EQ(Application::smtcStatus(c.state), c.smtc) << c.state;
        EXPECT_EQ(Application::taskbarState(c.state), c.taskbar) << c.state;
    }
}

TEST(Application, ProgressIsTruncatedThousandthsOfAKnownDuration)
{
    struct Case {
        qint64 clockUs;
        qint64 durationUs;
        int permille;
    };
    const Case table[] = {
        { 5'000'000, 0, -1 },
        { 5'000'000, -1, -1 },
        { 0, 10'000'000, 0 },
        { 9'999, 10'000'000, 0 },
        { 1'999'999, 10'000'000, 199 },
        { 10'000'000, 10'000'000, 1000 },
        // Ten hours: the product needs 64 bits.
        { 35'999'000'000, 36'000'000'000, 999 },
    };
    for (const Case& c : table)
        EXPECT_EQ(Application::progressPermille(c.clockUs, c.durationUs), c.permille) << c.clockUs;
}

TEST(Application, MediaButtonsBecomeNamedActions)
{
    kvr::ui::Actions actions;
    QStringList ran;
    for (const char* id : { "playback.play", "playback.pause", "playback.toggle", "playback.stop", "playlist.next",
             "playlist.previous" }) {
        const QString name = QString::fromLatin1(id);
        actions.add(name, [&ran, name](const QVariant&) { ran.append(name); });
    }
    const std::pair<Smtc::Button, const char*> table[] = {
        { Smtc::Button::Play, "playback.play" },
        { Smtc::Button::Pause, "playback.pause" },
        { Smtc::Button::PlayPause, "playback.toggle" },
        { Smtc::Button::Next, "playlist.next" },
        { Smtc::Button::Previous, "playlist.previous" },
        { Smtc::Button::Stop, "playback.stop" },
    };
    for (const auto& [button, id] : table) {
        ran.clear();
        Application::forwardSmtcButton(actions, button);
        EXPECT_EQ(ran, QStringList { QString::fromLatin1(id) });
    }
}

TEST(Application, StartsWithEveryActionAndContextObject)
{
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    ASSERT_NE(app.window(), nullptr);
    QObject* sink = app.window()->findChild<QObject*>(QStringLiteral("videoSink"));
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->property("bridge").value<QObject*>(), app.bridge());
    for (const char* id :
        { "playback.open", "playback.openDialog", "playback.play", "playback.pause", "playback.toggle", "playback.stop",
            "playlist.add", "playlist.clear", "playlist.next", "playlist.previous", "app.quit",
            "window.toggleFullscreen", "app.check_for_updates", "cast.start", "cast.switch_receiver", "cast.stop",
            "cast.refresh_discovery", "cast.list_receivers", "cast.force_transcode", "cast.set_subtitle_mode" })
        EXPECT_TRUE(app.actions()->isRegistered(QString::fromLatin1(id))) << id;
    QQmlContext* context = app.qmlEngine()->rootContext();
    for (const char* name : { "Player", "Actions", "Hud", "Converter", "Library", "Cast", "Updates" })
        EXPECT_NE(context->contextProperty(QString::fromLatin1(name)).value<QObject*>(), nullptr) << name;
    EXPECT_TRUE(context->contextProperty(QStringLiteral("AppDirUrl")).toString().startsWith("file:///"));
    for (const char* id : { "kvr", "library" })
        EXPECT_NE(app.qmlEngine()->imageProvider(QString::fromLatin1(id)), nullptr) << id;
    ASSERT_NE(app.statisticsTimer(), nullptr);
    EXPECT_TRUE(app.statisticsTimer()->isActive());
    EXPECT_EQ(app.statisticsTimer()->interval(), 1000);
}

// The window follows the context objects it is given, also after it has loaded: doubles swapped in for the
// conversion queue, the library and casting reach the on-screen message.
TEST(Application, WindowTakesServicesSwappedInAfterStart)
{
    kvr::test::ConverterDouble converter;
    kvr::test::LibraryDouble library;
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    kvr::test::CastDouble cast(app.bridge());
    QQmlContext* context = app.qmlEngine()->rootContext();
    context->setContextProperty(QStringLiteral("Converter"), &converter);
    context->setContextProperty(QStringLiteral("Library"), &library);
    context->setContextProperty(QStringLiteral("Cast"), &cast);
    QObject* text = app.window()->findChild<QObject*>(QStringLiteral("osdText"));
    ASSERT_NE(text, nullptr);

    const std::vector<std::pair<std::function<void()>, QString>> cases = {
        { [&] { cast.sendNotice(QStringLiteral("Connected to Kitchen")); }, QStringLiteral("Connected to Kitchen") },
        { [&] { library.sendNotice(QStringLiteral("Scanned 3 files")); }, QStringLiteral("Scanned 3 files") },
        { [&] { converter.finish(3, true, QStringLiteral("clip_converted.mp4")); },
            QStringLiteral("Converted: clip_converted.mp4") },
        { [&] { converter.finish(4, false, QStringLiteral("Cancelled")); },
            QStringLiteral("Conversion failed: Cancelled") },
    };
    for (const auto& [send, shown] : cases) {
        send();
        EXPECT_EQ(text->property("text").toString(), shown);
    }

    // The casting window asks the new Cast for discovery.
    QObject* castWindow = kvr::test::windowPart(app.window(), QStringLiteral("castWindow"));
    ASSERT_NE(castWindow, nullptr);
    QMetaObject::invokeMethod(castWindow, "openWindow");
    EXPECT_EQ(cast.property("calls").toStringList(), QStringList { QStringLiteral("setMenuOpen(true)") });
    QMetaObject::invokeMethod(castWindow, "close");
}

// A file the start is given opens while the window's types load. What the player says of it before the window
// can show anything (here: why it does not open) is shown once the window is there.
TEST(Application, WhatTheStartSaysBeforeItsWindowIsShownInIt)
{
    // The types' load is held until the player has spoken.
    const QString gate = QString::fromStdString((kvr::test::scratchDirectory() / "hold-types").string());
    QFile(gate).open(QIODevice::WriteOnly);
    qputenv("KESTRUNE_TEST_HOLD_TYPES", gate.toLocal8Bit());
    Application app(nullptr);
    bool heard = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        if (heard || !app.bridge())
            return;
        heard = true;
        QObject::connect(app.bridge(), &kvr::ui::MediaSessionBridge::osd, &watch, [&] { QFile::remove(gate); });
    });
    watch.start(5);
    const QString missing = QString::fromStdString((kvr::test::scratchDirectory() / "nothing-here.mp4").string());
    const bool started = app.start({ missing }, kvr::qml::mainComponentUrl());
    qunsetenv("KESTRUNE_TEST_HOLD_TYPES");
    ASSERT_TRUE(started);
    EXPECT_FALSE(QFile::exists(gate)) << "held for a minute: nothing was said";
    QObject* text = app.window()->findChild<QObject*>(QStringLiteral("osdText"));
    ASSERT_NE(text, nullptr);
    const QString shown = text->property("text").toString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("nothing-here.mp4: "))) << shown.toStdString();
}

// A name of the command line that is not valid UTF-8 (main hands it over as startEntries refused it) is said in
// the window, as a failed open is: started from a file manager, nobody reads standard error.
// A long name is shortened so that the message is said whole: the box cuts what does not fit in its middle.
TEST(Application, ANameThatIsNotUtf8IsSaidInTheWindow)
{
    const QString longName
        = QStringLiteral("/home/someone/Videos/Holidays/") + QString(120, u'x') + QStringLiteral(" bad\uFFFD.mkv");
    Application app(nullptr);
    app.setRefusedStartNames({ longName });
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    QObject* text = app.window()->findChild<QObject*>(QStringLiteral("osdText"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return text->property("text").toString().contains(u"bad\uFFFD.mkv"); }, 10000))
        << text->property("text").toString().toStdString();
    EXPECT_TRUE(text->property("text").toString().contains(QStringLiteral("the name is not valid UTF-8")));
    EXPECT_FALSE(text->property("truncated").toBool()) << text->property("text").toString().toStdString();
}

// Each object may still use the ones deleted after it: the QML engine goes before everything it shows, the
// cast session before the bridge it drives.
TEST(Application, TearsDownInOrder)
{
    auto app = std::make_unique<Application>(nullptr);
    ASSERT_TRUE(app->start({}, kvr::qml::mainComponentUrl()));
    QStringList deleted;
    auto watch = [&deleted](QObject* object, const QString& name) {
        ASSERT_NE(object, nullptr) << name.toStdString();
        QObject::connect(object, &QObject::destroyed, [&deleted, name] { deleted.append(name); });
    };
    QQmlContext* context = app->qmlEngine()->rootContext();
    watch(app->qmlEngine(), QStringLiteral("engine"));
    for (const char* name : { "Updates", "Cast", "Library", "Converter", "Hud", "Actions", "Player" })
        watch(context->contextProperty(QString::fromLatin1(name)).value<QObject*>(), QString::fromLatin1(name));
    app.reset();
    EXPECT_EQ(
        deleted, (QStringList { "engine", "Updates", "Cast", "Library", "Converter", "Hud", "Actions", "Player" }));
}

TEST(Application, MainThatDoesNotLoadEndsWithMinusOne)
{
    const int result
        = kvr::app::runPlayer(nullptr, {}, QUrl(QStringLiteral("qrc:/qt/qml/Kestrune/MediaPlayer/Missing.qml")));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(QGuiApplication::topLevelWindows().isEmpty());
}

// The program itself, its QML imports hidden by a qt.conf beside a copy of it: the window cannot load, and the
// exit status says so.
TEST(Application, ProgramWhoseWindowDoesNotLoadExitsWith255)
{
    namespace fs = std::filesystem;
    const fs::path dir = kvr::test::scratchDirectory() / "without-qml";
    const fs::path imports = dir / "no-imports";
    fs::create_directories(imports);
    const fs::path program = dir / "kestrune";
    fs::copy_file(KVR_PLAYER_EXE, program, fs::copy_options::overwrite_existing);
    {
        std::ofstream conf(dir / "qt.conf");
        conf << "[Paths]\nPrefix=" << QLibraryInfo::path(QLibraryInfo::PrefixPath).toStdString()
             << "\nPlugins=" << QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()
             << "\nQmlImports=" << imports.string() << "\n";
    }
    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedChannels);
    player.start(QString::fromStdString(program.string()), {});
    ASSERT_TRUE(player.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, kGenerousMs));
    EXPECT_EQ(player.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(player.exitCode(), 255);
}

// A closed dialog is a hidden top-level window: toggling full screen must not bring it back.
TEST(Application, FullscreenTogglesOnlyWindowsOnScreen)
{
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    QQuickWindow* main = app.window();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitUntil([&] { return main->isVisible(); }, kGenerousMs));
    QQuickWindow dialog;
    dialog.show();
    dialog.hide();
    QQuickWindow second;
    second.setVisibility(QWindow::FullScreen);

    app.actions()->trigger(QStringLiteral("window.toggleFullscreen"));
    EXPECT_EQ(main->visibility(), QWindow::FullScreen);
    EXPECT_EQ(second.visibility(), QWindow::Windowed);
    EXPECT_EQ(dialog.visibility(), QWindow::Hidden);
    EXPECT_FALSE(dialog.isVisible());

    app.actions()->trigger(QStringLiteral("window.toggleFullscreen"));
    EXPECT_EQ(main->visibility(), QWindow::Windowed);
    EXPECT_EQ(second.visibility(), QWindow::FullScreen);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(Application, QuitRemembersVolumeAndPlaylist)
{
    const QStringList saved { fixturePath("clip.mp4"), fixturePath("tone6.mkv") };
    {
        QSettings settings;
        settings.setValue("session/playlist", saved);
        settings.setValue("session/index", 1);
        settings.remove("audio/volume");
    }
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    // Restored on the first turn of the event loop.
    ASSERT_TRUE(waitUntil([&] { return app.bridge()->playlistCount() == 2; }, kGenerousMs));
    EXPECT_EQ(app.bridge()->playlist(), saved);
    EXPECT_EQ(app.bridge()->playlistIndex(), 1);

    quitThroughTheAction(app);
    QSettings settings;
    EXPECT_EQ(settings.value("session/playlist").toStringList(), saved);
    EXPECT_EQ(settings.value("session/index").toInt(), 1);
    ASSERT_TRUE(settings.contains("audio/volume"));
    EXPECT_DOUBLE_EQ(settings.value("audio/volume").toDouble(), app.bridge()->volume());
}

// Muting is no volume: quitting while muted leaves the one stored before.
TEST(Application, QuitWhileMutedKeepsTheStoredVolume)
{
    QSettings().setValue("audio/volume", 0.4);
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    ASSERT_NEAR(app.bridge()->volume(), 0.4, 1e-6);
    app.bridge()->setVolume(0.7);
    app.bridge()->setMuted(true);
    ASSERT_TRUE(app.bridge()->muted());

    quitThroughTheAction(app);
    EXPECT_NEAR(QSettings().value("audio/volume").toDouble(), 0.4, 1e-6);
}

// While casting the player shows the receiver's volume; what quitting remembers is this machine's, and the
// receiver is left playing.
TEST(Application, QuitWhileCastingRemembersTheLocalVolume)
{
    struct Receiver : kvr::ui::RemotePlayback {
        QObject owner;
        QStringList calls;
        void load(const QString& url, int64_t) override { calls << "load " + url; }
        void play() override { calls << "play"; }
        void pause() override { calls << "pause"; }
        void stopPlayback() override { calls << "stop"; }
        void seek(int64_t) override { calls << "seek"; }
        void setVolume(double) override { calls << "volume"; }
        int64_t position() override { return 0; }
        int64_t duration() override { return 0; }
        double volume() override { return 0.3; }
        int state() override { return State::Playing; }
    } receiver;
    QSettings().remove("audio/volume");
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    app.bridge()->setVolume(0.6);
    app.bridge()->attachRemote(&receiver.owner, &receiver);
    ASSERT_TRUE(app.bridge()->casting());
    ASSERT_DOUBLE_EQ(app.bridge()->volume(), 0.3);

    quitThroughTheAction(app);
    // The engine keeps its volume as a float.
    EXPECT_NEAR(QSettings().value("audio/volume").toDouble(), 0.6, 1e-6);
    EXPECT_TRUE(receiver.calls.isEmpty());
}

TEST(Application, FilesOnTheCommandLineReplaceTheSavedSession)
{
    QSettings().setValue("session/playlist", QStringList { fixturePath("tone6.mkv") });
    Application app(nullptr);
    ASSERT_TRUE(app.start({ fixturePath("clip.mp4") }, kvr::qml::mainComponentUrl()));
    // Added while the window's types load, or just after.
    ASSERT_TRUE(waitUntil([&] { return app.bridge()->playlist().contains(fixturePath("clip.mp4")); }, kGenerousMs));
    QTest::qWait(100);
    EXPECT_FALSE(app.bridge()->playlist().contains(fixturePath("tone6.mkv")));
}

TEST(Application, ForgottenPlaylistIsNeitherRestoredNorKept)
{
    {
        QSettings settings;
        settings.setValue("prefs/rememberPlaylist", false);
        settings.setValue("session/playlist", QStringList { fixturePath("clip.mp4") });
        settings.setValue("session/index", 0);
    }
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    ASSERT_FALSE(app.bridge()->rememberPlaylist());
    QTest::qWait(100);
    EXPECT_EQ(app.bridge()->playlistCount(), 0);

    quitThroughTheAction(app);
    QSettings settings;
    EXPECT_FALSE(settings.contains("session/playlist"));
    EXPECT_FALSE(settings.contains("session/index"));
}

// The medium blocks: the open waits on a server that never answers, or in a named pipe nobody writes to, or
// the reader waits in a pipe whose writer stalled after half a film. The quit action must abandon it, not
// wait for it; the medium is still closed, after the open and not beside it.
TEST(Application, QuitWithAMediumThatBlocksEndsPromptly)
{
    enum class Input { Server, NoWriter, StalledWriter };
    const struct {
        const char* name;
        Input input;
    } table[] = {
        { "stalled-server", Input::Server },
        { "pipe-without-writer", Input::NoWriter },
        { "pipe-whose-writer-stalled", Input::StalledWriter },
    };
    const std::string film = kvr::test::readFile(kvr::test::fixture("seek-gop2.ts"));
    ASSERT_FALSE(film.empty());
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const kvr::test::Watchdog watchdog(std::string("Application quit, ") + row.name, std::chrono::seconds(60));
        kvr::test::LoopbackHttpServer server;
        ASSERT_TRUE(server.isListening());
        server.hang("/stall.mp4");
        const kvr::test::StalledPipe pipe(kvr::test::scratchDirectory() / (std::string(row.name) + ".ts"),
            row.input == Input::StalledWriter ? film.substr(0, film.size() / 2) : std::string());
        auto app = std::make_unique<Application>(nullptr);
        ASSERT_TRUE(app->start({}, kvr::qml::mainComponentUrl()));
        // A time-out far beyond any stall of a busy machine, so that only abandoning the open can end it early.
        constexpr int64_t stallTimeoutUs = 120'000'000;
        app->session()->setNetworkTimeoutUs(stallTimeoutUs);
        playEntries(*app,
            { row.input == Input::Server ? server.url(QStringLiteral("/stall.mp4")).toString()
                                         : QString::fromStdString(pipe.path.string()) });
        const bool blocked = waitUntil(
            [&] {
                switch (row.input) {
                case Input::Server:
                    return !server.requests().isEmpty() && app->bridge()->state() == State::Opening;
                case Input::NoWriter:
                    return kvr::test::threadSleepsIn(0, "kvr-connect", "wait_for_partner");
                case Input::StalledWriter:
                    return pipe.unread() == 0 && kvr::test::threadSleepsIn(0, "kvr-demux", "pipe_read");
                }
                return false;
            },
            kGenerousMs);
        ASSERT_TRUE(blocked);
        QElapsedTimer sinceBlocked;
        sinceBlocked.start();

        quitThroughTheAction(*app);
        // Nothing of the quit waited for the thread that blocks: it lets the input go by itself, and closes the
        // medium after its open, on the same thread.
        EXPECT_TRUE(waitUntil(
            [&] {
                return kvr::test::countThreadsNamed("kvr-open") == 0 && kvr::test::countThreadsNamed("kvr-demux") == 0
                    && app->session()->state() == kvr::engine::PlayerState::Idle;
            },
            kGenerousMs));
        app.reset();
        // Waiting for the open would have lasted until its network time-out gave up on the server.
        EXPECT_LT(sinceBlocked.elapsed(), stallTimeoutUs / 1000);
    }
}

TEST(Application, MediaKeysReachThePlayer)
{
    ASSERT_TRUE(kvr::test::privateBusRunning());
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    kvr::test::BusClient client;
    // The controls appear once the window's scene graph is up.
    ASSERT_TRUE(waitUntil([&] { return client.isRegistered(kMpris); }, kGenerousMs));
    playEntries(app, { fixturePath(kLongClip) });
    ASSERT_TRUE(reaches(app, State::Playing));
    ASSERT_TRUE(waitUntil(
        [&] { return client.property(kMpris, kMprisPath, kMprisPlayer, "PlaybackStatus").toString() == "Playing"; },
        kGenerousMs));

    // Play while playing is no toggle.
    client.call(kMpris, kMprisPath, kMprisPlayer, "Play");
    QTest::qWait(300);
    EXPECT_EQ(app.bridge()->state(), State::Playing);

    client.call(kMpris, kMprisPath, kMprisPlayer, "PlayPause");
    EXPECT_TRUE(reaches(app, State::Paused));
    client.call(kMpris, kMprisPath, kMprisPlayer, "Play");
    EXPECT_TRUE(reaches(app, State::Playing));
    EXPECT_EQ(client.property(kMpris, kMprisPath, kMprisPlayer, "PlaybackStatus").toString(), "Playing");
}

TEST(Application, DesktopFollowsPlaybackStartedBeforeTheFirstFrame)
{
    ASSERT_TRUE(kvr::test::privateBusRunning());
    kvr::test::BusClient client;
    client.listen(QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    bool rendered = false; // outlives the window that sets it
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    // Playing before the window has rendered once: hidden before its first expose, the window has no scene graph
    // until it is shown again, and the launcher and the media controls learn of the playback only then.
    QQuickWindow* window = app.window();
    ASSERT_NE(window, nullptr);
    window->hide();
    QObject::connect(window, &QQuickWindow::sceneGraphInitialized, window, [&] { rendered = true; });
    playEntries(app, { fixturePath(kLongClip) });
    // The engine's own state: the bridge shows the open asked for until its posted report is handled, and with
    // it whatever the window's render thread has posted meanwhile.
    ASSERT_TRUE(waitUntil([&] { return app.session()->state() == kvr::engine::PlayerState::Playing; }, kGenerousMs));
    // Under load the display may still expose the window it had mapped after the hide; the desktop must follow
    // playback all the same, so the case goes on and only says so.
    if (rendered)
        std::printf("the display drew the window after it was hidden: the case ran with a scene graph\n");
    window->show();

    // The media controls too show what plays, not the closed state they were published with.
    ASSERT_TRUE(waitUntil([&] { return client.isRegistered(kMpris); }, kGenerousMs));
    EXPECT_TRUE(waitUntil(
        [&] { return client.property(kMpris, kMprisPath, kMprisPlayer, "PlaybackStatus").toString() == "Playing"; },
        kGenerousMs));

    std::vector<double> progress;
    bool shown = false;
    double lastValue = -1;
    auto readLauncher = [&] {
        progress.clear();
        shown = false;
        for (const QDBusMessage& message : client.received) {
            const QVariantMap properties = kvr::test::busMap(message.arguments().value(1));
            // A state update repeats the last value with the visibility; a position update carries only the value.
            if (properties.contains("progress-visible"))
                shown = properties.value("progress-visible").toBool();
            else if (properties.contains("progress"))
                progress.push_back(properties.value("progress").toDouble());
            if (properties.contains("progress"))
                lastValue = properties.value("progress").toDouble();
        }
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            readLauncher();
            return shown && progress.size() >= 2;
        },
        kGenerousMs));
    EXPECT_TRUE(shown);
    ASSERT_GE(progress.size(), 2u);
    // Sent only when the thousandth changes, so every value is a new one; the clock only moves forward.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i], progress[i - 1]) << i;

    // Once the clock stands still, the launcher shows where it stands.
    app.bridge()->pause();
    ASSERT_TRUE(reaches(app, State::Paused));
    int last = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            readLauncher();
            last = Application::progressPermille(app.bridge()->clockUs(), app.bridge()->durationUs());
            return std::abs(lastValue - last / 1000.0) < 1e-6;
        },
        kGenerousMs))
        << lastValue << " " << last;
}

// The library's start-up work and the receivers' discovery count their delays from the window's first frame: before
// it they would only compete with the start.
TEST(Application, BackgroundWorkWaitsForTheFirstFrame)
{
    // Set from the render thread, which may swap a frame while the application is torn down: it outlives the app.
    std::atomic<bool> swapped { false };
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    // Hidden before its first expose, the window renders nothing until it is shown again.
    QQuickWindow* window = app.window();
    ASSERT_NE(window, nullptr);
    window->hide();
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [&swapped] { swapped = true; }, Qt::DirectConnection);
    QQmlContext* context = app.qmlEngine()->rootContext();
    auto* library = qobject_cast<kvr::ui::library::Library*>(
        context->contextProperty(QStringLiteral("Library")).value<QObject*>());
    auto* cast
        = qobject_cast<kvr::ui::cast::CastSession*>(context->contextProperty(QStringLiteral("Cast")).value<QObject*>());
    ASSERT_NE(library, nullptr);
    ASSERT_NE(cast, nullptr);
    QCoreApplication::processEvents();
    EXPECT_FALSE(library->startupPending());
    EXPECT_FALSE(cast->startupDiscoveryPending());

    window->show();
    // Both are armed together, the library's 3 s before the receivers' 4 s.
    bool castArmed = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            castArmed = cast->startupDiscoveryPending();
            return library->startupPending() || !library->backups().isEmpty();
        },
        kGenerousMs));
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(castArmed);
    // The library's start-up maintenance takes its first daily backup.
    EXPECT_TRUE(waitUntil([&] { return !library->backups().isEmpty(); }, kGenerousMs));
}

// A seek reopens the medium, which passes through its closed states: the desktop keeps showing it playing.
TEST(Application, DesktopKeepsPlayingThroughASeek)
{
    ASSERT_TRUE(kvr::test::privateBusRunning());
    kvr::test::BusClient client;
    client.listen(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    client.listen(QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    Application app(nullptr);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    ASSERT_TRUE(waitUntil([&] { return client.isRegistered(kMpris); }, kGenerousMs));
    playEntries(app, { fixturePath(kLongClip) });
    ASSERT_TRUE(reaches(app, State::Playing));
    const auto status = [&] { return client.property(kMpris, kMprisPath, kMprisPlayer, "PlaybackStatus").toString(); };
    ASSERT_TRUE(waitUntil([&] { return status() == "Playing"; }, kGenerousMs));

    kvr::ui::MediaSessionBridge& bridge = *app.bridge();
    client.received.clear();
    // Asked again while the open thread still holds the engine just after Playing.
    ASSERT_TRUE(waitUntil(
        [&] {
            bridge.seekUs(20'000'000);
            return bridge.reopening();
        },
        kGenerousMs));
    QStringList read;
    QElapsedTimer sinceSeek;
    sinceSeek.start();
    while (bridge.reopening() && sinceSeek.elapsed() < kGenerousMs)
        read << status();
    ASSERT_TRUE(waitUntil([&] { return !bridge.reopening() && bridge.state() == State::Playing; }, kGenerousMs));
    EXPECT_GE(app.session()->clockUs(), 20'000'000);
    read << status();
    EXPECT_EQ(read.count(QStringLiteral("Playing")), read.size()) << read.join(' ').toStdString();

    // Nothing announced a stop, and the launcher kept its bar.
    for (const QDBusMessage& message : client.received) {
        const QVariantMap properties = kvr::test::busMap(message.arguments().value(1));
        if (properties.contains("PlaybackStatus")) {
            EXPECT_EQ(properties.value("PlaybackStatus").toString(), "Playing");
        }
        if (properties.contains("progress-visible")) {
            EXPECT_TRUE(properties.value("progress-visible").toBool());
        }
    }
}

// The second launch is the real program; this process is the running player it hands its file to, and whose
// window it brings to the front.
TEST(Application, SecondLaunchQueuesItsFile)
{
    kvr::app::SingleInstance single;
    ASSERT_TRUE(single.tryBecomePrimary());
    ASSERT_TRUE(single.isListening());
    bool activated = false; // outlives the window that sets it
    Application app(&single);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    QQuickWindow* main = app.window();
    ASSERT_NE(main, nullptr);
    playEntries(app, { fixturePath(kLongClip) });
    ASSERT_TRUE(reaches(app, State::Playing));
    // Another window has the focus, as the file manager would when the user opens a file from it. Tests in other
    // processes share the display and may take the focus too; only this player activates its own window.
    QWindow other;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return other.isActive(); }, kGenerousMs));
    QObject::connect(main, &QWindow::activeChanged, main, [&] { activated = activated || main->isActive(); });
    QSignalSpy triggered(app.actions(), &kvr::ui::Actions::triggered);

    QProcess second;
    second.start(QStringLiteral(KVR_PLAYER_EXE), { fixturePath("tone6.mkv") });
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, kGenerousMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !triggered.isEmpty(); }, kGenerousMs));
    EXPECT_EQ(triggered.at(0).at(0).toString(), "playlist.add");
    EXPECT_EQ(triggered.at(0).at(1).toString(), fixturePath("tone6.mkv"));

    // Queued behind what plays, which plays on.
    EXPECT_TRUE(waitUntil([&] { return app.bridge()->playlistCount() == 2; }, kGenerousMs));
    EXPECT_EQ(app.bridge()->playlistIndex(), 0);
    EXPECT_EQ(app.bridge()->state(), State::Playing);
    // Without a window manager the activation request goes to the X server directly, and the window learns of it.
    EXPECT_TRUE(waitUntil([&] { return activated; }, kGenerousMs));
}

// A name holding a line break, followed by what would read as a second entry, is handed over whole: the running
// player queues and plays that file, and nothing else.
TEST(Application, SecondLaunchOpensANameWithALineBreakAndNothingElse)
{
    kvr::app::SingleInstance single;
    ASSERT_TRUE(single.tryBecomePrimary());
    ASSERT_TRUE(single.isListening());
    Application app(&single);
    ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
    const QString dir = QString::fromStdString((kvr::test::scratchDirectory() / "line-break").string());
    QDir().mkpath(dir);
    const QString name = dir + QStringLiteral("/clip.mp4\nOPEN\tother.mp4");
    QFile::remove(name);
    ASSERT_TRUE(QFile::copy(fixturePath(kLongClip), name));
    QFile::copy(fixturePath("tone6.mkv"), dir + QStringLiteral("/other.mp4"));

    QProcess second;
    second.setWorkingDirectory(dir);
    second.start(QStringLiteral(KVR_PLAYER_EXE), { name });
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, kGenerousMs));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return app.bridge()->playlistCount() > 0; }, kGenerousMs));
    app.bridge()->openEntry(0);
    EXPECT_TRUE(reaches(app, State::Playing));
    EXPECT_EQ(app.bridge()->playlist(), QStringList { name });
    EXPECT_EQ(app.bridge()->currentFile(), name);
    app.bridge()->stop();
}

// The program as a user starts it: a window, sound on the test run's PulseAudio server, the clock running and
// the statistics line once a second.
TEST(Application, PlaysAFileGivenOnTheCommandLine)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    const QString log = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + "/kestrune/kvr.log";
    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(QStringLiteral(KVR_PLAYER_EXE), { fixturePath(kLongClip) });
    ASSERT_TRUE(player.waitForStarted());
    auto lines = [&] { return QString::fromStdString(kvr::test::readFile(log.toStdString())).split('\n'); };
    // The sound, and the clock with it, waits for the first picture on screen, which a busy machine may take
    // seconds to draw: the clock counts from when it left the start.
    auto statsClocks = [&] {
        std::vector<qint64> clocks;
        for (const QString& line : lines()) {
            const int at = line.indexOf("stats: ");
            const qint64 clock = line.section("clock_us=", 1).section(' ', 0, 0).toLongLong();
            if (at >= 0 && line.contains("state=Playing") && clock > 0)
                clocks.push_back(clock);
        }
        return clocks;
    };
    const bool playing = waitUntil([&] { return statsClocks().size() >= 3; }, 2 * kGenerousMs);
    player.kill();
    player.waitForFinished();
    ASSERT_TRUE(playing) << kvr::test::readFile(log.toStdString());

    // The open, then playback, by the log's own clock.
    QTime opening, started;
    for (const QString& line : lines()) {
        const QTime at = QTime::fromString(line.mid(1, 12), "HH:mm:ss.zzz");
        if (!opening.isValid() && line.contains("-> Opening"))
            opening = at;
        if (!started.isValid() && line.contains("-> Playing"))
            started = at;
    }
    ASSERT_TRUE(opening.isValid() && started.isValid());
    EXPECT_LE(opening, started);
    const std::vector<qint64> clocks = statsClocks();
    for (size_t i = 1; i < clocks.size(); ++i)
        EXPECT_GT(clocks[i], clocks[i - 1]);
}

// A logout or Ctrl+C ends the player like "app.quit": the volume and the session are saved. The process ends
// without the application's own teardown, so everything that leaves a trace must be done by then: the medium
// closed, the library's database closed with its write-ahead log folded in, the single-instance socket and lock
// removed, and the launcher told that the progress is gone.
TEST(Application, TerminationSignalSavesTheSession)
{
    ASSERT_TRUE(kvr::test::privateBusRunning());
    kvr::test::BusClient client;
    client.listen(QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + "/kestrune";
    const QString log = runtime + "/kvr.log";
    const QString settings
        = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + "/Kestrune/Kestrune Media Player.conf";
    const QString database
        = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/Kestrune/Kestrune Media Player/library.db";
    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(QStringLiteral(KVR_PLAYER_EXE), { fixturePath(kLongClip) });
    ASSERT_TRUE(player.waitForStarted());
    auto launcherShown = [&] {
        std::optional<bool> shown;
        for (const QDBusMessage& message : client.received) {
            const QVariantMap properties = kvr::test::busMap(message.arguments().value(1));
            if (properties.contains("progress-visible"))
                shown = properties.value("progress-visible").toBool();
        }
        return shown;
    };
    const bool playing = waitUntil(
        [&] {
            return QString::fromStdString(kvr::test::readFile(log.toStdString())).contains("-> Playing")
                && launcherShown() == true && QFile::exists(database + "-wal");
        },
        2 * kGenerousMs);
    player.terminate();
    ASSERT_TRUE(player.waitForFinished(kGenerousMs));
    ASSERT_TRUE(playing) << kvr::test::readFile(log.toStdString());
    EXPECT_EQ(player.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(player.exitCode(), 0);
    const QString saved = QString::fromStdString(kvr::test::readFile(settings.toStdString()));
    EXPECT_TRUE(saved.contains("volume=0.8")) << saved.toStdString();
    EXPECT_TRUE(saved.contains(kLongClip)) << saved.toStdString();

    const QStringList lines
        = QString::fromStdString(kvr::test::readFile(log.toStdString())).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains("-> Idle")) << lines.last().toStdString();
    EXPECT_TRUE(QFile::exists(database));
    EXPECT_FALSE(QFile::exists(database + "-wal"));
    const QStringList left = QDir(runtime).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    EXPECT_EQ(left.filter("KestruneMediaPlayer-"), QStringList()) << left.join(' ').toStdString();
    // The player is gone; its last signal is already on the bus.
    EXPECT_TRUE(waitUntil([&] { return launcherShown() == false; }, kGenerousMs));
}

namespace {

std::mutex warningsMutex;
QStringList warnings;

void collectWarning(QtMsgType, const QMessageLogContext&, const QString& text)
{
    const std::lock_guard<std::mutex> lock(warningsMutex);
    warnings.append(text);
}

} // namespace

// Another process of the player has the shared stores: this one plays and says so once, in the log and in its
// window, and leaves the stores alone (the queue's job, the library's file, the settings file).
TEST(Application, WithoutTheSharedStoresItOnlyPlays)
{
    auto other = std::make_unique<kvr::app::SharedStores>();
    ASSERT_TRUE(other->take(0));
    const std::filesystem::path input = kvr::test::scratchDirectory() / "in.mkv";
    kvr::test::storeJob(input, kvr::test::scratchDirectory() / "out.mkv");
    const std::string queueBefore = kvr::test::readFile(kvr::test::queueFile().toStdString());
    const QString settingsFile = QSettings().fileName();
    QSettings().setValue(QStringLiteral("prefs/seekStepSeconds"), 7);
    QSettings().sync();
    const QString library
        = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/library.db");
    QFile::remove(library);

    const QtMessageHandler previous = qInstallMessageHandler(&collectWarning);
    {
        Application app(nullptr);
        ASSERT_TRUE(app.start({}, kvr::qml::mainComponentUrl()));
        EXPECT_TRUE(app.playsOnly());
        QQuickWindow* main = app.window();
        ASSERT_NE(main, nullptr);
        const QString notice = main->property("storesNotice").toString();
        EXPECT_FALSE(notice.isEmpty());
        QObject* hint = main->findChild<QObject*>(QStringLiteral("statusHint"));
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(hint->property("text").toString(), notice);

        QQmlContext* context = app.qmlEngine()->rootContext();
        auto* queue = qobject_cast<kvr::ui::TranscodeQueue*>(context->contextProperty("Converter").value<QObject*>());
        ASSERT_NE(queue, nullptr);
        EXPECT_TRUE(queue->jobs().isEmpty());
        EXPECT_EQ(queue->addJobs({ fixturePath(kLongClip) }, {}), 0);
        auto* lib = qobject_cast<kvr::ui::library::Library*>(context->contextProperty("Library").value<QObject*>());
        ASSERT_NE(lib, nullptr);
        EXPECT_FALSE(lib->lastError().isEmpty());
        EXPECT_FALSE(lib->backupNow());
        EXPECT_FALSE(lib->restoreBackup(QString::fromStdString((kvr::test::scratchDirectory() / "x.gz").string())));

        // The user's settings are read; what changes here stays here.
        EXPECT_EQ(app.bridge()->seekStepSeconds(), 7);
        app.bridge()->setSeekStepSeconds(9);
        playEntries(app, { fixturePath(kLongClip) });
        EXPECT_TRUE(reaches(app, State::Playing));
        app.saveSessionOnQuit();
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(warnings.filter(QStringLiteral("this one only plays")).size(), 1) << warnings.join('\n').toStdString();
    EXPECT_EQ(
        QSettings(settingsFile, QSettings::NativeFormat).value(QStringLiteral("prefs/seekStepSeconds")).toInt(), 7);
    EXPECT_FALSE(QSettings(settingsFile, QSettings::NativeFormat).contains(QStringLiteral("session/playlist")));
    EXPECT_EQ(kvr::test::readFile(kvr::test::queueFile().toStdString()), queueBefore);
    EXPECT_FALSE(QFile::exists(library));
    // Once the others have let them go, the next player runs the stores.
    kvr::app::SharedStores next;
    EXPECT_FALSE(next.take(0));
    other.reset();
    EXPECT_TRUE(next.take(0));
}

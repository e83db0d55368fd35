// A stream whose host name cannot be looked up because the name servers never answer (scripts/silent-resolver.sh
// inside scripts/netns-run.sh): glibc's resolver ignores the engine's wake signal and waits its minutes out. The
// next entry, Stop, Ctrl+Q and the desktop's SIGTERM do not wait behind that look-up, and a start of the player
// during such a quit gets the shared stores.
#include "app/Application.h"
#include "app/SingleInstance.h"
#include "qml/QmlModule.h"
#include "tests/app/CtrlQuit.h"
#include "tests/app/PlayerProcessFixture.h"
#include "tests/app/netns/SilentNameServers.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"
#include "ui/bridge/MediaSessionBridge.h"

#include "engine/LeftThreads.h"
#include "tests/ui/LoopbackHttpServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

using kvr::engine::PlayerState;
using kvr::test::SilentNameServers;
using kvr::ui::MediaSessionBridge;
using State = MediaSessionBridge::State;

namespace {

// Far below the look-up's own wait (2 × 30 s for each of three servers), far above what a busy machine needs.
constexpr int kGenerousMs = 30000;

bool ended(QProcess& p, int timeoutMs)
{
    return p.state() == QProcess::NotRunning || p.waitForFinished(timeoutMs);
}

} // namespace

TEST(MediaSessionBridgeNameServer, LookUpThatNeverEndsHoldsNeitherNextNorStopNorTheEnd)
{
    const SilentNameServers servers;
    if (!servers.unavailable().empty())
        GTEST_SKIP() << "no silent name server: " << servers.unavailable();
    enum class Way { Next, Stop, End };
    const struct {
        const char* name;
        Way way;
    } table[] = { { "next", Way::Next }, { "stop", Way::Stop }, { "end", Way::End } };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const kvr::test::Watchdog watchdog(
            std::string("bridge during a look-up, ") + row.name, std::chrono::seconds(90));
        servers.drain();
        auto p = std::make_unique<kvr::test::Player>();
        MediaSessionBridge& bridge = *p->bridge;
        QSignalSpy failed(&bridge, &MediaSessionBridge::openFailed);
        const QString clip = kvr::test::fixturePath("clip.mp4");
        bridge.restorePlaylist({ kvr::test::unnamedStream(), clip }, -1);
        ASSERT_TRUE(bridge.openEntry(0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return servers.queried(); }, kGenerousMs)) << "no look-up was asked";
        EXPECT_EQ(bridge.state(), State::Opening);
        QElapsedTimer since;
        since.start();

        switch (row.way) {
        case Way::Next:
            bridge.playNext();
            ASSERT_TRUE(p->waitFor(State::Playing, kGenerousMs)) << bridge.lastError().toStdString();
            std::printf("next entry playing: %lld ms after Next\n", static_cast<long long>(since.elapsed()));
            EXPECT_EQ(bridge.currentFile(), clip);
            break;
        case Way::Stop:
            bridge.stop();
            EXPECT_EQ(bridge.state(), State::Idle) << "the window shows the stop at once";
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return p->session.state() == PlayerState::Idle && kvr::test::countThreadsNamed("kvr-open") == 0;
                },
                kGenerousMs));
            std::printf("engine idle: %lld ms after Stop\n", static_cast<long long>(since.elapsed()));
            ASSERT_TRUE(bridge.openEntry(1));
            EXPECT_TRUE(p->waitFor(State::Playing, kGenerousMs)) << bridge.lastError().toStdString();
            break;
        case Way::End:
            // As the process's end does it: the quit's stop, then the bridge's end within its bound.
            bridge.stop();
            EXPECT_TRUE(bridge.endForExit(std::chrono::milliseconds(kGenerousMs)));
            std::printf("open thread ended: %lld ms after the end began\n", static_cast<long long>(since.elapsed()));
            p->bridge.reset();
            EXPECT_EQ(p->session.state(), PlayerState::Idle);
            EXPECT_EQ(kvr::test::countThreadsNamed("kvr-open"), 0);
            break;
        }
        // The look-up itself still waits for its servers, left to end on its own.
        EXPECT_GE(kvr::test::countThreadsNamed("kvr-connect"), 1);
        if (p->bridge) {
            // An open given up is no failure of the entry.
            EXPECT_EQ(failed.count(), 0);
            p->bridge->stop();
            EXPECT_TRUE(QTest::qWaitFor([] { return kvr::test::countThreadsNamed("kvr-open") == 0; }, kGenerousMs));
        }
    }
}

// HLS whose segments each come from a host of their own: the name servers answer while it starts, then fall silent
// in the middle of play. The demuxer's look-up of the next segment then waits its minutes out; Stop and the next
// entry do not wait for it (its thread is left to end on its own).
TEST(MediaSessionBridgeNameServer, LookUpsThatStopMidPlayHoldNeitherStopNorNext)
{
    SilentNameServers servers;
    if (!servers.unavailable().empty())
        GTEST_SKIP() << "no silent name server: " << servers.unavailable();
    const QString dir = QString::fromStdString((kvr::test::scratchDirectory() / "hls").string());
    QDir().mkpath(dir);
    const std::string make = "cd '" + dir.toStdString()
        + "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=20 -f lavfi -i "
          "sine=frequency=440:sample_rate=48000:duration=20 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p "
          "-c:a aac -ac 2 -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename 'seg%d.ts' live.m3u8";
    ASSERT_EQ(kvr::test::runCommand(make), 0);
    kvr::test::LoopbackHttpServer http;
    ASSERT_TRUE(http.isListening());
    QFile list(dir + QStringLiteral("/live.m3u8"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    QByteArray playlist;
    for (const QByteArray& line : list.readAll().split('\n')) {
        if (line.endsWith(".ts")) {
            QFile segment(dir + u'/' + QString::fromLatin1(line));
            EXPECT_TRUE(segment.open(QIODevice::ReadOnly));
            http.answer("/" + line, 200, segment.readAll());
            // Every segment from a host of its own: each is looked up anew.
            playlist
                += "http://" + line.chopped(3) + ".kvr-test.invalid:" + QByteArray::number(http.port()) + "/" + line;
        } else {
            playlist += line;
        }
        playlist += '\n';
    }
    http.answer("/live.m3u8", 200, playlist);
    const QString stream = QStringLiteral("http://list.kvr-test.invalid:%1/live.m3u8").arg(http.port());

    enum class Way { Next, Stop };
    const struct {
        const char* name;
        Way way;
    } table[] = { { "next", Way::Next }, { "stop", Way::Stop } };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const kvr::test::Watchdog watchdog(
            std::string("look-ups falling silent, ") + row.name, std::chrono::seconds(90));
        servers.startAnswering();
        auto p = std::make_unique<kvr::test::Player>();
        MediaSessionBridge& bridge = *p->bridge;
        const QString clip = kvr::test::fixturePath("clip.mp4");
        bridge.restorePlaylist({ stream, clip }, -1);
        ASSERT_TRUE(bridge.openEntry(0));
        ASSERT_TRUE(p->waitFor(State::Playing, kGenerousMs)) << bridge.lastError().toStdString();
        // A query taken from here on waits, unanswered, where queried() sees it.
        servers.stopAnswering();
        ASSERT_TRUE(QTest::qWaitFor([&] { return servers.queried(); }, kGenerousMs)) << "no look-up was asked";
        ASSERT_NO_FATAL_FAILURE(p->leaveWaitingInput(
            row.way == Way::Next ? kvr::test::Player::Leave::Next : kvr::test::Player::Leave::Stop, clip, kGenerousMs));
        EXPECT_GE(kvr::engine::leftThreadsRunning(), 1) << "the look-up that waits was left";
        p.reset();
        servers.drain();
    }
}

// Ctrl+Q as the user gives it to the main window, while the open waits on the look-up: the loop ends and the
// player is taken down without waiting for the look-up.
TEST(ApplicationNameServer, CtrlQDuringALookUpQuits)
{
    const SilentNameServers servers;
    if (!servers.unavailable().empty())
        GTEST_SKIP() << "no silent name server: " << servers.unavailable();
    const kvr::test::Watchdog watchdog("Ctrl+Q during a look-up", std::chrono::seconds(90));
    servers.drain();
    auto app = std::make_unique<kvr::app::Application>(nullptr);
    ASSERT_TRUE(app->start({}, kvr::qml::mainComponentUrl()));
    QQuickWindow* window = app->window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    app->bridge()->restorePlaylist({ kvr::test::unnamedStream() }, 0);
    app->bridge()->openEntry(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return servers.queried(); }, kGenerousMs)) << "no look-up was asked";

    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // A quit that waits for the look-up never ends the loop by itself before this.
    const qint64 quitMs = kvr::test::quitWithCtrlQ(app, window, kGenerousMs);
    std::printf("Ctrl+Q to the player's end: %lld ms\n", static_cast<long long>(quitMs));
    EXPECT_GE(quitMs, 0) << "the quit did not end the loop";
    EXPECT_EQ(kvr::test::countThreadsNamed("kvr-open"), 0);
    EXPECT_GE(kvr::test::countThreadsNamed("kvr-connect"), 1) << "the look-up ended before the quit did";
}

// The real program, terminated while it opens the stream; a second start of the program as soon as the first has
// left the single-instance channel (the quit has begun) becomes the primary, and gets the library, the queue and
// the settings once the first has ended, and plays its file.
TEST(ApplicationNameServer, TerminationDuringALookUpEndsAndAStartMeanwhileGetsTheStores)
{
    const SilentNameServers servers;
    if (!servers.unavailable().empty())
        GTEST_SKIP() << "no silent name server: " << servers.unavailable();
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    servers.drain();
    QProcess first;
    first.start(QStringLiteral(KVR_PLAYER_EXE), { kvr::test::unnamedStream() });
    kvr::test::ErrorText firstSaid { first, {} };
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return servers.queried() || first.state() == QProcess::NotRunning; }, kGenerousMs));
    ASSERT_EQ(first.state(), QProcess::Running) << firstSaid.text.toStdString();
    const QString channel = kvr::app::SingleInstance::socketPath();
    ASSERT_TRUE(QFileInfo::exists(channel));
    const size_t logStart = kvr::test::readFile(kvr::test::playerLog()).size();

    QElapsedTimer sinceTerm;
    sinceTerm.start();
    first.terminate();
    // The quit has begun once the channel is gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(channel); }, kGenerousMs));
    QProcess second;
    second.start(QStringLiteral(KVR_PLAYER_EXE), { kvr::test::fixturePath("thirty-seconds.mp4") });
    kvr::test::ErrorText secondSaid { second, {} };
    const bool firstEnded = ended(first, kGenerousMs);
    const qint64 firstMs = sinceTerm.elapsed();
    const bool secondPlays = QTest::qWaitFor(
        [&] {
            return second.state() == QProcess::NotRunning
                || kvr::test::playerLogSince(logStart).find("-> Playing") != std::string::npos;
        },
        kGenerousMs);
    // Starting too: the loop may not have read the start's notice yet when the log already says it plays.
    const bool secondRan = second.state() != QProcess::NotRunning;
    second.terminate();
    const bool secondEnded = ended(second, kGenerousMs);
    std::printf("SIGTERM to the end of the process: %lld ms\n", static_cast<long long>(firstMs));

    ASSERT_TRUE(firstEnded) << "still running";
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << firstSaid.text.toStdString();
    ASSERT_TRUE(secondEnded);
    EXPECT_TRUE(secondRan) << "exit " << second.exitCode() << " status " << int(second.exitStatus()) << ": "
                           << secondSaid.text.toStdString() << kvr::test::playerLogSince(logStart);
    EXPECT_TRUE(secondPlays) << kvr::test::playerLogSince(logStart);
    EXPECT_FALSE(secondSaid.contains("only plays")) << secondSaid.text.toStdString();
    EXPECT_EQ(second.exitCode(), 0) << secondSaid.text.toStdString();
}

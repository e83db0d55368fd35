// A subtitle script that costs libass long over every frame, in the real player: the window goes on as with an
// ordinary script, and the quit the user gives (Ctrl+Q) or the desktop's SIGTERM ends the player while a render
// still runs. The cost is put in front of libass's render call (a gate compiled into this test, a preloaded library
// in the player's process): what is under test is everything around the call.
#include "app/Application.h"
#include "qml/QmlModule.h"
#include "tests/app/PlayerProcessFixture.h"
#include "tests/support/LibassRenderGate.h"
#include "tests/support/LongSubtitleScripts.h"
#include "tests/support/TestSupport.h"
#include "ui/bridge/MediaSessionBridge.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

using kvr::app::Application;
using State = kvr::ui::MediaSessionBridge::State;

namespace {

constexpr int kGenerousMs = 30000;
// What one render of the slow script costs: far beyond any wait of the window, and beyond the quit's own bounds.
constexpr int kSlowRenderMs = 4000;

// The 30 s film as Movie.mp4 in a folder of its own; `sidecar` ("srt", "ass") names the subtitle file beside it.
QString filmIn(const QString& folder, const char* sidecar, QString& sidecarPath)
{
    const QString dir = QString::fromStdString((kvr::test::scratchDirectory() / folder.toStdString()).string());
    QDir().mkpath(dir);
    const QString medium = dir + QStringLiteral("/Movie.mp4");
    QFile::copy(QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()), medium);
    sidecarPath = dir + QStringLiteral("/Movie.") + QLatin1String(sidecar);
    return medium;
}

// A medium with an ordinary sidecar beside it, in a folder of its own.
QString mediumWithSidecar(const QString& folder)
{
    QString sidecar;
    const QString medium = filmIn(folder, "srt", sidecar);
    std::ofstream(QFile::encodeName(sidecar).toStdString())
        << "1\n00:00:00,000 --> 00:00:30,000\nA line on screen the whole time\n\n";
    return medium;
}

// A medium with the 600-event nested \t sidecar beside it (38 MB), in a folder of its own.
QString mediumWithNestedSidecar(const QString& folder)
{
    QString sidecar;
    const QString medium = filmIn(folder, "ass", sidecar);
    kvr::test::writeScript(QFile::encodeName(sidecar).toStdString(), kvr::test::nestedAnimationScript(600));
    return medium;
}

// A medium with the script of the fixtures whose height libass cannot widen into an int beside it.
QString mediumWithHugeScript(const QString& folder)
{
    QString sidecar;
    const QString medium = filmIn(folder, "ass", sidecar);
    QFile::copy(QString::fromStdString(kvr::test::fixture("inputs/huge-playresy.ass").string()), sidecar);
    return medium;
}

// The player in a home of its own, libass's render slowed by `renderMs` of CPU and each event it takes in by
// `eventMs`, playing `medium` (by default one with an ordinary sidecar).
struct PlayerRun {
    QString home;
    QProcess process;

    PlayerRun(const QString& name, int renderMs, QString medium = {}, int eventMs = 0)
        : home(QString::fromStdString((kvr::test::scratchDirectory() / name.toStdString()).string()))
    {
        QProcessEnvironment env = kvr::test::privateHomeEnvironment(home);
        env.insert("LD_PRELOAD", QStringLiteral(KVR_SLOW_LIBASS));
        env.insert("KVR_TEST_LIBASS_RENDER_MS", QString::number(renderMs));
        env.insert("KVR_TEST_LIBASS_EVENT_MS", QString::number(eventMs));
        env.insert("KVR_TEST_LIBASS_EVENT_MARK", eventMark());
        env.insert("KVR_TEST_LIBASS_DRAWN_MARK", drawnMark());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(
            QStringLiteral(KVR_PLAYER_EXE), { medium.isEmpty() ? mediumWithSidecar(name + "-medium") : medium });
    }
    // Made by the first subtitle event libass takes in: a load is under way.
    QString eventMark() const { return home + QStringLiteral("/first-event"); }
    // Made once libass has drawn a frame of a track holding events.
    QString drawnMark() const { return home + QStringLiteral("/first-drawn"); }
    ~PlayerRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    QString log() const
    {
        return QString::fromStdString(kvr::test::readFile((home + "/runtime/kestrune/kvr.log").toStdString()));
    }
    QString trace() const
    {
        return QString::fromStdString(kvr::test::readFile((home + "/runtime/kestrune/kvr_trace.txt").toStdString()));
    }
    // The play clock of the newest statistics line while playing; -1 before the first.
    qint64 clockUs() const
    {
        qint64 clock = -1;
        for (const QString& line : log().split('\n'))
            if (line.contains("stats: ") && line.contains("state=Playing"))
                clock = line.section("clock_us=", 1).section(' ', 0, 0).toLongLong();
        return clock;
    }
};

// The longest of the watchdog's stalls in `trace` from character `from` on; 0 when none.
qint64 longestStall(const QString& trace, qsizetype from)
{
    static const QRegularExpression stall(QStringLiteral("GUI thread stalled (\\d+)ms"));
    qint64 longest = 0;
    for (auto it = stall.globalMatch(trace.mid(from)); it.hasNext();)
        longest = std::max(longest, it.next().captured(1).toLongLong());
    return longest;
}

// The main window as the user has it, playing `medium`; null when it does not get there.
std::unique_ptr<Application> playingApplication(const QString& medium)
{
    auto app = std::make_unique<Application>(nullptr);
    if (!app->start({}, kvr::qml::mainComponentUrl()) || !app->window() || !QTest::qWaitForWindowExposed(app->window()))
        return nullptr;
    app->bridge()->restorePlaylist({ medium }, 0);
    app->bridge()->openEntry(0);
    if (!QTest::qWaitFor([&] { return app->bridge()->state() == State::Playing; }, kGenerousMs))
        return nullptr;
    return app;
}

// Gives Ctrl+Q to the window as the user gives it, turns the event loop until the quit ends it and takes the player
// down. A quit that does not end the loop within the generous bound is ended by `rescue` (which must make it end),
// and counts as held: true then.
bool quitWithCtrlQ(std::unique_ptr<Application>& app, const std::function<void()>& rescue)
{
    QQuickWindow* window = app->window();
    const QMetaObject::Connection saving = QObject::connect(
        qApp, &QCoreApplication::aboutToQuit, qApp, [&app] { app->saveSessionOnQuit(); }, Qt::DirectConnection);
    window->requestActivate();
    if (!QTest::qWaitForWindowActive(window))
        ADD_FAILURE() << "the window did not become active";
    QTimer::singleShot(0, window, [&] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    bool held = false;
    QTimer timeOut;
    timeOut.setSingleShot(true);
    QObject::connect(&timeOut, &QTimer::timeout, [&] {
        held = true;
        rescue();
    });
    timeOut.start(kGenerousMs);
    QCoreApplication::exec();
    QObject::disconnect(saving);
    app.reset();
    timeOut.stop();
    return held;
}

} // namespace

// Playback with the sidecar shown, once with an ordinary render and once with every render costing seconds: the
// longest stall of the window after the start stays near the ordinary run's, where drawing on the paint held the
// window for the whole render. Then SIGTERM ends the slow player while a render is still under way.
TEST(Application, SlowSubtitleScriptHoldsNeitherTheWindowNorSigterm)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    const struct {
        const char* name;
        int renderMs;
    } rows[] = { { "ordinary", 0 }, { "slow", kSlowRenderMs } };
    qint64 longest[2] = { 0, 0 };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].name);
        PlayerRun player(QString::fromLatin1(rows[i].name), rows[i].renderMs);
        ASSERT_TRUE(player.process.waitForStarted());
        // The first tick reports the whole start-up: stalls count from two seconds into playback.
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.clockUs() >= 2'000'000; }, 2 * kGenerousMs))
            << player.log().toStdString();
        ASSERT_TRUE(player.log().contains("auto-loaded sidecar")) << player.log().toStdString();
        const qsizetype from = player.trace().size();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return player.clockUs() >= 2'000'000 + 5 * kSlowRenderMs * 1000 / 2; }, 4 * kGenerousMs))
            << player.log().toStdString();
        longest[i] = longestStall(player.trace(), from);

        // Renders follow one another while pictures come: the quit finds one under way, and leaves it.
        player.process.terminate();
        ASSERT_TRUE(player.process.waitForFinished(kGenerousMs)) << "SIGTERM did not end the player";
        EXPECT_EQ(player.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(player.process.exitCode(), 0);
        EXPECT_TRUE(player.log().contains("-> Idle"));
        if (rows[i].renderMs > 0) {
            EXPECT_TRUE(player.log().contains("left to finish on its own")) << player.log().toStdString();
        }
    }
    // Generous for a loaded machine; drawing on the paint stalls the window for at least a whole render.
    EXPECT_LT(longest[1], longest[0] + kSlowRenderMs / 2)
        << "longest stall " << longest[1] << " ms, " << longest[0] << " ms with an ordinary render";
}

// Ctrl+Q, given to the main window as the user gives it, while libass has not finished a render (held at the gate):
// the event loop ends and the player is taken down without waiting for it; the render left behind ends on its own.
TEST(Application, CtrlQDuringASubtitleRenderQuits)
{
    auto app = playingApplication(mediumWithSidecar(QStringLiteral("ctrlq")));
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return kvr::test::libassRendersDone() > 0; }, kGenerousMs));
    kvr::test::closeLibassGate();
    ASSERT_TRUE(QTest::qWaitFor([] { return kvr::test::libassRendersAtGate() > 0; }, kGenerousMs));
    // A quit that waits for libass never gets here by itself: the gate is opened for it.
    EXPECT_FALSE(quitWithCtrlQ(app, [] { kvr::test::openLibassGate(); })) << "the quit waited for libass";
    EXPECT_GT(kvr::test::libassRendersAtGate(), 0) << "the render ended before the quit did";

    kvr::test::openLibassGate();
    EXPECT_TRUE(QTest::qWaitFor([] { return kvr::test::countThreadsNamed("kvr-subs") == 0; }, kGenerousMs))
        << "the render left behind did not end";
}

// The 600-event nested \t sidecar, loaded by the open of the medium beside it, each event made slow in the player so
// that the load lasts a minute: SIGTERM during that load ends the player without waiting for it.
TEST(Application, SigtermDuringALongSidecarLoadIsNotHeld)
{
    PlayerRun player(
        QStringLiteral("nested-sigterm"), 0, mediumWithNestedSidecar(QStringLiteral("nested-sigterm-medium")), 100);
    ASSERT_TRUE(player.process.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(player.eventMark()); }, 2 * kGenerousMs))
        << player.log().toStdString();
    QElapsedTimer ended;
    ended.start();
    player.process.terminate();
    ASSERT_TRUE(player.process.waitForFinished(2 * kGenerousMs)) << "SIGTERM did not end the player";
    const qint64 endedMs = ended.elapsed();
    EXPECT_EQ(player.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(player.process.exitCode(), 0);
    EXPECT_TRUE(player.log().contains("not loaded: the load was given up")) << player.log().toStdString();
    std::printf("the player ended %lld ms after SIGTERM\n", static_cast<long long>(endedMs));
    EXPECT_LT(endedMs, 20000) << "the quit waited for the load";
}

// Ctrl+Q, given to the main window as the user gives it, while an added subtitle file (the 600-event nested \t
// script, each event made slow) is being read: the player is taken down without waiting for the read, which ends.
TEST(Application, CtrlQDuringASubtitleFileReadQuits)
{
    const QString nested = QFileInfo(mediumWithNestedSidecar(QStringLiteral("ctrlq-read-nested"))).absolutePath()
        + QStringLiteral("/Movie.ass");
    auto app = playingApplication(mediumWithSidecar(QStringLiteral("ctrlq-read")));
    ASSERT_NE(app, nullptr);
    kvr::test::setLibassEventCostMs(100);
    const long before = kvr::test::libassEventsTaken();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            app->bridge()->loadSubtitleFile(nested);
            return kvr::test::libassEventsTaken() > before;
        },
        kGenerousMs));
    QElapsedTimer quitting;
    quitting.start();
    const bool held = quitWithCtrlQ(app, [] { QCoreApplication::quit(); });
    const qint64 quitMs = quitting.elapsed();
    kvr::test::setLibassEventCostMs(0);
    EXPECT_FALSE(held) << "the quit never came";
    std::printf("the player was taken down %lld ms after Ctrl+Q\n", static_cast<long long>(quitMs));
    EXPECT_LT(quitMs, 20000) << "the quit waited for the read";
    EXPECT_EQ(kvr::test::countThreadsNamed("kvr-subread"), 0);
}

// The 600-byte script whose height libass cannot widen into an int (no PlayResX, borders in the video's pixels, a
// drawing with one side of its border nothing), beside a video and as the track of a Matroska file: the player draws
// it, plays on, and ends at SIGTERM as usual. libass ended it with an assertion at the first frame drawn.
TEST(Application, AScriptLibassCannotSizeIsDrawnAndPlayedOn)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    const struct {
        const char* name;
        QString medium;
    } rows[] = {
        { "huge-script-sidecar", mediumWithHugeScript(QStringLiteral("huge-script-sidecar-medium")) },
        { "huge-script-embedded", QString::fromStdString(kvr::test::fixture("huge-playresy.mkv").string()) },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PlayerRun player(QString::fromLatin1(row.name), 0, row.medium);
        ASSERT_TRUE(player.process.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return QFile::exists(player.drawnMark()) || player.process.state() == QProcess::NotRunning; },
            2 * kGenerousMs))
            << player.log().toStdString();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return player.clockUs() >= 3'000'000 || player.process.state() == QProcess::NotRunning; },
            2 * kGenerousMs))
            << player.log().toStdString();
        ASSERT_EQ(player.process.state(), QProcess::Running)
            << "the player ended: " << (player.process.exitStatus() == QProcess::CrashExit ? "crashed" : "exited");
        player.process.terminate();
        ASSERT_TRUE(player.process.waitForFinished(kGenerousMs)) << "SIGTERM did not end the player";
        EXPECT_EQ(player.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(player.process.exitCode(), 0);
    }
}

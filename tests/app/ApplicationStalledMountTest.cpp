// The player playing from a mount that stopped answering (tests/support/StallingMount.h): the kernel holds the
// threads that read it, through SIGKILL, until the mount answers. Every way out ends the player within its bound all
// the same, whether it owns the X selection (the quit then takes the full teardown) or not, with a subtitle file
// being read from the silent mount or not: the window goes, every descriptor is let go, and a start meanwhile gets
// the shared stores and plays.
#include "app/Application.h"
#include "engine/LeftThreads.h"
#include "qml/QmlModule.h"
#include "tests/app/CtrlQuit.h"
#include "tests/app/PlayerProcessFixture.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/library/Library.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using State = kvr::ui::MediaSessionBridge::State;

namespace {

constexpr int kGenerousMs = 30000;

// A folder with the medium (an embedded subtitle track, which the pre-scan reads) and a sidecar beside it.
std::filesystem::path stalledSource(const std::string& name)
{
    namespace fs = std::filesystem;
    const fs::path source = kvr::test::scratchDirectory() / name;
    fs::create_directories(source);
    fs::copy_file(
        kvr::test::fixture("subtitled-thirty.mkv"), source / "Movie.mkv", fs::copy_options::overwrite_existing);
    std::ofstream(source / "Other.srt") << "1\n00:00:00,000 --> 00:00:30,000\nA line\n\n";
    return source;
}

// Ctrl+Q as the user gives it, with the X selection owned (the quit then takes the full teardown): the time from the
// key to the player's end, -1 when the quit never ended the loop.
qint64 quitOwningTheSelection(std::unique_ptr<kvr::app::Application>& app, QQuickWindow* window)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("selected in a field"), QClipboard::Selection);
    EXPECT_TRUE(QGuiApplication::clipboard()->ownsSelection());
    window->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
    const qint64 quitMs = kvr::test::quitWithCtrlQ(app, window, kGenerousMs);
    QGuiApplication::clipboard()->clear(QClipboard::Selection);
    return quitMs;
}

// Waits until the log of a started player, past logStart, says it plays, or the player has ended.
bool playsOrEnds(const QProcess& player, const std::string& log, size_t logStart)
{
    return QTest::qWaitFor(
        [&] {
            const std::string all = kvr::test::readFile(log);
            return player.state() == QProcess::NotRunning
                || all.find("-> Playing", std::min(logStart, all.size())) != std::string::npos;
        },
        kGenerousMs);
}

// A player process in a home of its own (shared by the starts of one test).
QProcessEnvironment playerEnvironment(const QString& home, bool ownSelection)
{
    QProcessEnvironment env = kvr::test::privateHomeEnvironment(home);
    if (ownSelection)
        env.insert("KESTRUNE_TEST_OWN_SELECTION", QStringLiteral("selected in a field"));
    return env;
}

} // namespace

// The real program, with and without the selection: SIGTERM while the demuxer and the subtitle pre-scan wait on the
// silent mount. A second start meanwhile gets the stores and plays.
TEST(ApplicationStalledMount, SigtermEndsThePlayerAndAStartMeanwhileGetsTheStores)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    const std::filesystem::path source = stalledSource("stalled-process-source");
    const auto size = static_cast<long long>(std::filesystem::file_size(source / "Movie.mkv"));
    for (const bool selection : { false, true }) {
        SCOPED_TRACE(selection ? "owning the selection" : "without the selection");
        const QString home = QString::fromStdString(
            (kvr::test::scratchDirectory() / (selection ? "stalled-home-selection" : "stalled-home")).string());
        const QProcessEnvironment env = playerEnvironment(home, selection);
        const std::string log = (home + "/runtime/kestrune/kvr.log").toStdString();
        QProcess first;
        QProcess second;
        // Declared after the processes, so it goes first: the threads it holds are let go before they are waited for.
        const kvr::test::StallingMount mount(source);
        if (!mount.unavailable().empty())
            GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
        mount.stall(size / 2);
        first.setProcessEnvironment(env);
        first.start(QStringLiteral(KVR_PLAYER_EXE), { QString::fromStdString(mount.path("Movie.mkv").string()) });
        kvr::test::ErrorText firstSaid { first, {} };
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return first.state() == QProcess::NotRunning
                    || kvr::test::readFile(log).find("-> Playing") != std::string::npos;
            },
            kGenerousMs))
            << firstSaid.text.toStdString();
        ASSERT_EQ(first.state(), QProcess::Running) << firstSaid.text.toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return mount.held(); }, kGenerousMs)) << "the pre-scan never waited";
        mount.stall();
        // Playback waits on the mount too once what was read is played.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return kvr::test::threadSleepsIn(int(first.processId()), "kvr-demux", "request_wait_answer"); },
            kGenerousMs));

        const qint64 pid = first.processId();
        QElapsedTimer sinceTerm;
        sinceTerm.start();
        first.terminate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return kvr::test::endedButHeld(pid); }, kGenerousMs))
            << "still running: " << firstSaid.text.toStdString();
        std::printf("SIGTERM to the end of the player: %lld ms\n", static_cast<long long>(sinceTerm.elapsed()));

        const size_t logStart = kvr::test::readFile(log).size();
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(KVR_PLAYER_EXE),
            { QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()) });
        kvr::test::ErrorText secondSaid { second, {} };
        EXPECT_TRUE(playsOrEnds(second, log, logStart));
        EXPECT_EQ(second.state(), QProcess::Running) << secondSaid.text.toStdString();
        EXPECT_FALSE(secondSaid.contains("only plays")) << secondSaid.text.toStdString();
        second.terminate();
        EXPECT_TRUE(second.waitForFinished(kGenerousMs));
        EXPECT_EQ(second.exitCode(), 0) << secondSaid.text.toStdString();
    }
}

// Ctrl+Q as the user gives it, with the selection owned (the full teardown), while the demuxer, the pre-scan and a
// subtitle file added from the silent mount all wait on it: the loop ends and the player is taken down within its
// bound, leaving those threads to end on their own.
TEST(ApplicationStalledMount, CtrlQWithTheSelectionOwnedLeavesWhatTheMountHolds)
{
    const std::filesystem::path source = stalledSource("stalled-app-source");
    const auto size = static_cast<long long>(std::filesystem::file_size(source / "Movie.mkv"));
    const kvr::test::StallingMount mount(source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    mount.stall(size / 2);
    auto app = std::make_unique<kvr::app::Application>(nullptr);
    ASSERT_TRUE(app->start({}, kvr::qml::mainComponentUrl()));
    QQuickWindow* window = app->window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    kvr::ui::MediaSessionBridge& bridge = *app->bridge();
    bridge.restorePlaylist({ QString::fromStdString(mount.path("Movie.mkv").string()) }, 0);
    bridge.openEntry(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.state() == State::Playing; }, kGenerousMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return mount.held(); }, kGenerousMs)) << "the pre-scan never waited";
    mount.stall();
    bridge.loadSubtitleFile(QUrl::fromLocalFile(QString::fromStdString(mount.path("Other.srt").string())).toString());
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return kvr::test::threadSleepsIn(0, "kvr-subread", "request_wait_answer"); }, kGenerousMs));
    const qint64 quitMs = quitOwningTheSelection(app, window);
    std::printf("Ctrl+Q to the player's end: %lld ms\n", static_cast<long long>(quitMs));
    EXPECT_GE(quitMs, 0) << "the quit did not end the loop";
    EXPECT_GE(kvr::engine::leftThreadsRunning(), 1) << "the reads that wait were left";
}

// `--convert` reading from the silent mount: SIGTERM and SIGINT each end it within their bound, its main thread gone
// and every descriptor let go though the read still waits, and nothing of its output is left.
TEST(ApplicationStalledMount, ConvertEndsOnAStopSignalWhileItsInputDoesNotAnswer)
{
    const std::filesystem::path source = stalledSource("stalled-convert-source");
    const auto size = static_cast<long long>(std::filesystem::file_size(source / "Movie.mkv"));
    for (const int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        const QString home = QString::fromStdString(
            (kvr::test::scratchDirectory() / ("stalled-convert-home-" + std::to_string(signal))).string());
        const QString out = home + QStringLiteral("/out.mkv");
        QFile::remove(out);
        QProcess convert;
        const kvr::test::StallingMount mount(source);
        if (!mount.unavailable().empty())
            GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
        mount.stall(size / 2);
        convert.setProcessEnvironment(playerEnvironment(home, false));
        convert.start(QStringLiteral(KVR_PLAYER_EXE),
            { "--convert", QString::fromStdString(mount.path("Movie.mkv").string()), "--to", out, "--vcodec", "copy",
                "--acodec", "copy" });
        kvr::test::ErrorText said { convert, {} };
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return mount.held() || convert.state() == QProcess::NotRunning; }, kGenerousMs))
            << said.text.toStdString();
        ASSERT_EQ(convert.state(), QProcess::Running) << said.text.toStdString();
        const qint64 pid = convert.processId();
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        ::kill(pid_t(pid), signal);
        ASSERT_TRUE(QTest::qWaitFor([&] { return kvr::test::endedButHeld(pid); }, kGenerousMs))
            << said.text.toStdString();
        const qint64 endedMs = sinceSignal.elapsed();
        std::printf("%s to the end of --convert: %lld ms\n", signal == SIGTERM ? "SIGTERM" : "SIGINT",
            static_cast<long long>(endedMs));
        EXPECT_LT(endedMs, 3000);
        EXPECT_TRUE(said.contains("convert: FAILED")) << said.text.toStdString();
        EXPECT_FALSE(QFile::exists(out)) << "what it wrote is removed";
    }
}

// Ctrl+Q with the selection owned (the full teardown) while the library's pass reads a file of the silent mount:
// the library's work is left, counted, and the player ends within its bound.
TEST(ApplicationStalledMount, CtrlQWithTheSelectionOwnedLeavesALibraryPassTheMountHolds)
{
    const std::filesystem::path source = stalledSource("stalled-library-source");
    const kvr::test::StallingMount mount(source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    auto app = std::make_unique<kvr::app::Application>(nullptr);
    ASSERT_TRUE(app->start({}, kvr::qml::mainComponentUrl()));
    QQuickWindow* window = app->window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* library = qobject_cast<kvr::ui::library::Library*>(
        app->qmlEngine()->rootContext()->contextProperty(QStringLiteral("Library")).value<QObject*>());
    ASSERT_NE(library, nullptr);
    library->waitUntilOpen();
    // Every read waits from now on: the pass the new folder asks for waits on its first file.
    mount.stall();
    ASSERT_TRUE(library->addFolder(QString::fromStdString(mount.path("").string())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return mount.held(); }, kGenerousMs)) << "the pass never read the mount";
    const qint64 quitMs = quitOwningTheSelection(app, window);
    std::printf("Ctrl+Q to the player's end, a library pass held: %lld ms\n", static_cast<long long>(quitMs));
    EXPECT_GE(quitMs, 0) << "the quit did not end the loop";
    EXPECT_LT(quitMs, 3000);
    EXPECT_GE(kvr::engine::leftThreadsRunning(), 1) << "the pass that waits was left";
}

namespace {

std::string traceOf(const QString& home)
{
    return kvr::test::readFile((home + "/runtime/kestrune/kvr_trace.txt").toStdString());
}

// The longest stall the watchdog said in the trace file after its first `from` bytes.
long long longestStall(const QString& home, size_t from)
{
    const std::string all = traceOf(home);
    const QString trace = QString::fromStdString(from < all.size() ? all.substr(from) : std::string());
    static const QRegularExpression stalled(QStringLiteral("GUI thread stalled (\\d+)ms"));
    long long longest = 0;
    for (auto it = stalled.globalMatch(trace); it.hasNext();)
        longest = std::max(longest, it.next().captured(1).toLongLong());
    return longest;
}

// The time from the process's start to its window whole on screen (the probe's "whole" line); -1 until then.
long long windowWholeMs(const QString& probe)
{
    const QString text = QString::fromStdString(kvr::test::readFile(probe.toStdString()));
    static const QRegularExpression whole(QStringLiteral("whole (\\d+)"));
    const QRegularExpressionMatch match = whole.match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Runs what the test process's own library and queue would do in home's stores: a library folder, or a stored job.
template <typename F> void inStoresOf(const QString& home, F&& work)
{
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    work();
    qputenv("XDG_DATA_HOME", before);
}

} // namespace

// The real player, started while the mount holds in turn the medium it is given, a library folder, a queued job's
// output folder or only the subtitle file beside the medium: its window comes up and answers as it does with the
// mount answering (the watchdog's longest stall against a run of the same start with the mount answering), SIGTERM
// ends it with every descriptor let go, and a start meanwhile gets the stores and plays.
TEST(ApplicationStalledMount, EveryPathOnASilentMountLeavesTheWindowAndTheQuit)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    namespace fs = std::filesystem;
    const fs::path source = stalledSource("silent-player-source");
    std::ofstream(source / "Movie.srt") << "1\n00:00:00,000 --> 00:00:30,000\nA sidecar line\n\n";
    fs::create_directories(source / "Out");
    const QString clip = QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string());
    const kvr::test::StallingMount mount(source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    const QString movie = QString::fromStdString(mount.path("Movie.mkv").string());

    enum class Held { Nothing, Everything, Sidecar };
    const struct {
        const char* name;
        Held held;
        QStringList args;
        bool library;
        bool job;
    } table[] = {
        { "control, the mount answering", Held::Nothing, { movie, clip }, false, false },
        { "the medium", Held::Everything, { movie, clip }, false, false },
        { "a library folder", Held::Everything, { clip }, true, false },
        { "a queued job's output", Held::Everything, { clip }, false, true },
        { "the sidecar alone", Held::Sidecar, { movie }, false, false },
    };
    long long controlStall = -1;
    long long controlWhole = -1;
    int row = 0;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const QString home = QString::fromStdString(
            (kvr::test::scratchDirectory() / ("silent-player-home-" + std::to_string(row++))).string());
        QDir(home).removeRecursively();
        const QProcessEnvironment env = playerEnvironment(home, false);
        if (c.library) {
            inStoresOf(home, [&] {
                kvr::ui::library::Library library(nullptr, 0);
                library.waitUntilOpen();
                ASSERT_TRUE(library.addFolder(QString::fromStdString(mount.path("").string())));
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        const QVariantList rows = library.folders();
                        return !rows.isEmpty() && rows.first().toMap().value("lastScan").toLongLong() > 0
                            && !library.scanning();
                    },
                    kGenerousMs));
            });
        }
        if (c.job)
            inStoresOf(home,
                [&] { kvr::test::storeJob(kvr::test::fixture("thirty-seconds.mp4"), mount.path("Out/Out.mkv")); });
        if (c.held == Held::Everything)
            mount.stallAll();
        else if (c.held == Held::Sidecar)
            mount.stallFile("Movie.srt");
        const QString probe = home + QStringLiteral("/probe.txt");
        QProcessEnvironment firstEnv = env;
        firstEnv.insert(QStringLiteral("KESTRUNE_TEST_PROBE_WINDOW_THREAD"), probe);
        QProcess first;
        first.setProcessEnvironment(firstEnv);
        first.start(QStringLiteral(KVR_PLAYER_EXE), c.args);
        kvr::test::ErrorText firstSaid { first, {} };
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return first.state() == QProcess::NotRunning || windowWholeMs(probe) >= 0; }, kGenerousMs))
            << firstSaid.text.toStdString();
        ASSERT_EQ(first.state(), QProcess::Running) << firstSaid.text.toStdString();
        // The start's own stalls are the window's time to come up; what follows is the window in use.
        const size_t started = traceOf(home).size();
        // The library's start-up work and the queue's first jobs come within seconds of the window.
        QTest::qWait(5000);
        const long long stall = longestStall(home, started);
        const long long whole = windowWholeMs(probe);
        std::printf("%s: window whole at %lld ms, longest stall after it %lld ms\n", c.name, whole, stall);
        if (c.held == Held::Nothing) {
            controlStall = stall;
            controlWhole = whole;
        } else {
            // A window the mount held would never come up (the wait above); a busy machine delays any start.
            EXPECT_LT(whole, controlWhole + 3000);
            // A window held by the mount stalls for good (until the quit, which it does not hear); a busy machine
            // adds a short one of its own now and then.
            EXPECT_LT(stall, controlStall + 1500) << traceOf(home);
        }
        if (c.held == Held::Sidecar) {
            const std::string log = (home + "/runtime/kestrune/kvr.log").toStdString();
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return kvr::test::readFile(log).find("-> Playing") != std::string::npos; }, kGenerousMs))
                << "the medium plays without its silent sidecar";
        }

        const qint64 pid = first.processId();
        QElapsedTimer sinceTerm;
        sinceTerm.start();
        first.terminate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return kvr::test::endedButHeld(pid); }, kGenerousMs))
            << firstSaid.text.toStdString();
        std::printf("%s: SIGTERM to the end: %lld ms\n", c.name, static_cast<long long>(sinceTerm.elapsed()));
        EXPECT_LT(sinceTerm.elapsed(), 3000);

        const std::string log = (home + "/runtime/kestrune/kvr.log").toStdString();
        const size_t logStart = kvr::test::readFile(log).size();
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(KVR_PLAYER_EXE), { clip });
        kvr::test::ErrorText secondSaid { second, {} };
        EXPECT_TRUE(playsOrEnds(second, log, logStart));
        EXPECT_FALSE(secondSaid.contains("only plays")) << secondSaid.text.toStdString();
        // Answering again, the mount lets both players' held threads go, and the processes end whole.
        mount.unstall();
        second.terminate();
        EXPECT_TRUE(second.waitForFinished(kGenerousMs));
    }
}

// The display lost under a playing player (its X server ends, as when a remote session drops): Qt ends the process
// with exit(1), from the window's thread, while the media session still plays on its own threads. The exit handlers
// then run with those threads alive, and the process must end as Qt ends it, never abort with a core dump.
#include "tests/app/PlayerProcessFixture.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// An X server of the test's own, which the test ends.
struct Display {
    QProcess server;
    QString name;

    Display()
    {
        server.start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("640x480x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                QStringLiteral("-noreset"), QStringLiteral("+extension"), QStringLiteral("GLX") });
        QByteArray out;
        kvr::test::pollUntil(
            [&] {
                server.waitForReadyRead(50);
                out += server.readAllStandardOutput();
                return out.contains('\n') || server.state() == QProcess::NotRunning;
            },
            30s);
        if (out.contains('\n'))
            name = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
    }
    ~Display()
    {
        server.kill();
        server.waitForFinished();
    }
};

} // namespace

TEST(Application, LosingTheDisplayEndsAsQtEndsItWithoutACoreDump)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    const std::string log = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/kestrune/kvr.log";
    // The abort came in most runs, not all: a few rounds.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Display display;
        ASSERT_FALSE(display.name.isEmpty()) << "Xvfb did not start";
        const size_t logFrom = kvr::test::readFile(log).size();
        QProcess player;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display.name);
        player.setProcessEnvironment(env);
        player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        player.start(QStringLiteral(KVR_PLAYER_EXE),
            { QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()) });
        ASSERT_TRUE(player.waitForStarted());
        // Playing, with its clock running: the session's threads are all up.
        const bool playing = kvr::test::pollUntil(
            [&] {
                const std::string text = kvr::test::readFile(log);
                const size_t at = text.find("-> Playing", std::min(logFrom, text.size()));
                return at != std::string::npos && text.find("state=Playing", at) != std::string::npos;
            },
            60s);
        display.server.kill();
        const bool ended = player.waitForFinished(30000);
        if (!ended) {
            player.kill();
            player.waitForFinished();
        }
        ASSERT_TRUE(playing) << kvr::test::readFile(log).substr(logFrom);
        ASSERT_TRUE(ended) << "the player outlived its display";
        EXPECT_EQ(player.exitStatus(), QProcess::NormalExit) << "ended by a signal: aborted or crashed";
        EXPECT_EQ(player.exitCode(), 1) << "Qt ends a program whose display is gone with exit(1)";
    }
}

// The display lost while the medium's reads wait on a mount that stopped answering (the kernel holds the reading
// thread past the exit): the process still ends as Qt ends it, every descriptor let go at once, and a start meanwhile
// gets the stores and plays.
TEST(Application, LosingTheDisplayWhileAMountHoldsTheMediumLetsTheStoresGo)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    namespace fs = std::filesystem;
    const fs::path source = kvr::test::scratchDirectory() / "display-lost-held-source";
    fs::create_directories(source);
    // Matroska: its index and tracks come first, so the open answers and playback waits at the stall.
    fs::copy_file(
        kvr::test::fixture("subtitled-thirty.mkv"), source / "Film.mkv", fs::copy_options::overwrite_existing);
    const QString home = QString::fromStdString((kvr::test::scratchDirectory() / "display-lost-held-home").string());
    const QProcessEnvironment env = kvr::test::privateHomeEnvironment(home);
    const std::string log = (home + "/runtime/kestrune/kvr.log").toStdString();
    Display display;
    ASSERT_FALSE(display.name.isEmpty()) << "Xvfb did not start";
    QProcess player;
    QProcess second;
    const kvr::test::StallingMount mount(source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    mount.stall(static_cast<long long>(fs::file_size(source / "Film.mkv")) / 2);
    QProcessEnvironment onDisplay = env;
    onDisplay.insert(QStringLiteral("DISPLAY"), display.name);
    player.setProcessEnvironment(onDisplay);
    player.start(QStringLiteral(KVR_PLAYER_EXE), { QString::fromStdString(mount.path("Film.mkv").string()) });
    ASSERT_TRUE(player.waitForStarted());
    ASSERT_TRUE(kvr::test::pollUntil(
        [&] { return kvr::test::threadSleepsIn(int(player.processId()), "kvr-demux", "request_wait_answer"); }, 60s))
        << kvr::test::readFile(log);
    const qint64 pid = player.processId();
    const auto lost = std::chrono::steady_clock::now();
    display.server.kill();
    ASSERT_TRUE(kvr::test::pollUntil([&] { return kvr::test::endedButHeld(pid); }, 30s))
        << kvr::test::heldBy(pid) << kvr::test::readFile(log);
    const auto endedMs
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost).count();
    std::printf("display lost to the end, the medium held: %lld ms\n", static_cast<long long>(endedMs));
    EXPECT_LT(endedMs, 3000);

    const size_t logFrom = kvr::test::readFile(log).size();
    second.setProcessEnvironment(env);
    second.start(
        QStringLiteral(KVR_PLAYER_EXE), { QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()) });
    kvr::test::ErrorText said { second, {} };
    EXPECT_TRUE(kvr::test::pollUntil(
        [&] {
            const std::string all = kvr::test::readFile(log);
            return second.state() == QProcess::NotRunning
                || all.find("-> Playing", std::min(logFrom, all.size())) != std::string::npos;
        },
        60s));
    EXPECT_FALSE(said.contains("only plays")) << said.text.toStdString();
    mount.unstall();
    second.terminate();
    EXPECT_TRUE(second.waitForFinished(30000));
}

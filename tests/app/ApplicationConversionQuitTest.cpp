// The real player quit by SIGTERM while a thread of it blocks on its input: a job of its conversion queue (the
// process ends and the job is kept for the next start), or the medium it plays (the process ends, the medium
// closed on the way).
#include "tests/app/PlayerProcessFixture.h"
#include "tests/platform/BusHarness.h"
#include "tests/support/TestSupport.h"
#include "ui/convert/TranscodeQueue.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using kvr::test::storedState;
using kvr::test::storeJob;
using kvr::test::threadSleepsIn;
using kvr::test::waitUntil;

namespace {

constexpr int kGenerousMs = 60000;

// The process starts with the engine's wake signal blocked in every thread: no wake reaches a blocked call.
void blockTheWakeIn(QProcess& process)
{
    process.setChildProcessModifier([] {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGURG);
        ::sigprocmask(SIG_BLOCK, &wake, nullptr);
    });
}

} // namespace

// The job's worker blocks in the open of a pipe nobody writes to, or in a read of one whose writer stalled; the
// quit wakes it out of the call. A worker that no wake reaches (the wake signal blocked in the whole process, as
// a stalled hard network mount ignores it, or a worker too starved to come back in time) is left to the process's
// end after a bound. Either way the job is kept pending and nothing partial is left at its output.
TEST(Application, TerminationEndsTheProcessWithAConversionBlockedOnItsInput)
{
    const std::string film = kvr::test::readFile(kvr::test::fixture("stream-30s.mkv"));
    ASSERT_FALSE(film.empty());
    struct Case {
        const char* name;
        bool writer; // the test holds the pipe with half the film in it; else nobody ever opens it to write
        bool wakeBlocked;
    };
    const Case table[] = {
        { "open", false, false },
        { "read", true, false },
        { "open-unwakeable", false, true },
        { "read-unwakeable", true, true },
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const fs::path dir = kvr::test::scratchDirectory() / "quit-blocked" / c.name;
        fs::create_directories(dir);
        const fs::path fifo = dir / "film.mkv";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        int writer = -1;
        if (c.writer) {
            writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            ::fcntl(writer, F_SETPIPE_SZ, 1 << 20);
            const std::string half = film.substr(0, film.size() / 2);
            ASSERT_EQ(::write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        }
        storeJob(fifo, dir / "out.mkv");
        {
            QSettings settings;
            settings.setValue("convert/paused", false);
        }

        QProcess player;
        player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (c.wakeBlocked)
            blockTheWakeIn(player);
        player.start(QStringLiteral(KVR_PLAYER_EXE), {});
        ASSERT_TRUE(player.waitForStarted(kGenerousMs));
        const auto pid = static_cast<pid_t>(player.processId());
        // The kernel's names: "wait_for_partner", and "pipe_read" (or "anon_pipe_read").
        const std::string blockedIn = c.writer ? "pipe_read" : "wait_for_partner";
        const bool blocked = waitUntil(
            [&] {
                int unread = 0;
                if (writer >= 0)
                    ::ioctl(writer, FIONREAD, &unread);
                return (unread == 0 && threadSleepsIn(pid, "kvr-convert", blockedIn))
                    || player.state() == QProcess::NotRunning;
            },
            kGenerousMs);
        ASSERT_TRUE(blocked);
        ASSERT_EQ(player.state(), QProcess::Running);

        player.terminate();
        ASSERT_TRUE(player.waitForFinished(kGenerousMs)) << "still running";
        EXPECT_EQ(player.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(player.exitCode(), 0);
        EXPECT_EQ(storedState(), "pending");
        EXPECT_FALSE(fs::exists(dir / "out.mkv"));
        if (writer >= 0)
            ::close(writer);
    }
}

// A job the queue stored while its name was free, a name a --convert has since finished: the player starts the job
// under the next free name, so when SIGTERM cuts it short (its input a stalled pipe) its clean-up removes only its
// own partial file. The finished file stays as it was, and the job is kept pending under its new name.
TEST(Application, TerminationRemovesOnlyTheFileOfTheJobItCutShort)
{
    const fs::path dir = kvr::test::scratchDirectory() / "quit-one-name";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string film = kvr::test::readFile(kvr::test::fixture("stream-30s.mkv"));
    ASSERT_FALSE(film.empty());
    const kvr::test::StalledPipe pipe(dir / "film.mkv", film.substr(0, film.size() / 2));
    const QString out = QString::fromStdString((dir / "out.mkv").string());
    const QString renamed = QString::fromStdString((dir / "out (2).mkv").string());
    QFile::remove(kvr::test::queueFile());
    QSettings().setValue("convert/paused", true);
    {
        kvr::ui::TranscodeQueue stored;
        ASSERT_EQ(stored.addJobs({ QString::fromStdString(pipe.path.string()) },
                      { { "container", "mkv" }, { "videoCodec", "copy" }, { "audioCodec", "copy" },
                          { "destination", QString::fromStdString(dir.string()) }, { "filenamePattern", "out.mkv" } }),
            1);
    }
    EXPECT_EQ(storedState("output"), out);

    QProcess convert;
    convert.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    convert.start(QStringLiteral(KVR_PLAYER_EXE),
        { "--convert", QString::fromStdString(kvr::test::fixture("stream-30s.mkv").string()), "--to", out, "--vcodec",
            "copy", "--acodec", "copy" });
    ASSERT_TRUE(convert.waitForFinished(kGenerousMs));
    ASSERT_EQ(convert.exitCode(), 0);
    const std::string finished = kvr::test::readFile(out.toStdString());

    QSettings().setValue("convert/paused", false);
    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(QStringLiteral(KVR_PLAYER_EXE), {});
    ASSERT_TRUE(player.waitForStarted(kGenerousMs));
    const auto pid = static_cast<pid_t>(player.processId());
    ASSERT_TRUE(waitUntil(
        [&] {
            return (pipe.unread() == 0 && threadSleepsIn(pid, "kvr-convert", "pipe_read"))
                || player.state() == QProcess::NotRunning;
        },
        kGenerousMs));
    ASSERT_EQ(player.state(), QProcess::Running);
    EXPECT_TRUE(fs::exists(renamed.toStdString()));

    player.terminate();
    ASSERT_TRUE(player.waitForFinished(kGenerousMs)) << "still running";
    EXPECT_EQ(player.exitCode(), 0);
    EXPECT_EQ(storedState(), "pending");
    EXPECT_EQ(storedState("output"), renamed);
    EXPECT_FALSE(fs::exists(renamed.toStdString()));
    EXPECT_TRUE(kvr::test::readFile(out.toStdString()) == finished) << "the finished file was touched";
    kvr::test::expectWholeFilm(out);
}

// The medium itself blocks: the open waits in a pipe nobody writes to, or the reader in one whose writer stalled
// after half a film. SIGTERM ends the process at once, and the medium is closed on the way out. Where no wake
// reaches the blocked call (the wake signal blocked in the whole process, as a hard network mount or a name look-up
// ignores it), the open or the reader is left to end alone after a bound, and the medium still closed.
TEST(Application, TerminationEndsTheProcessWithTheMediumBlocked)
{
    const std::string film = kvr::test::readFile(kvr::test::fixture("seek-gop2.ts"));
    ASSERT_FALSE(film.empty());
    const std::string log = kvr::test::playerLog();
    const struct {
        const char* name;
        bool writer;
        bool wakeBlocked;
    } table[] = {
        { "open", false, false },
        { "read", true, false },
        { "open-unwakeable", false, true },
        { "read-unwakeable", true, true },
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const fs::path dir = kvr::test::scratchDirectory() / "play-blocked" / c.name;
        fs::create_directories(dir);
        const kvr::test::StalledPipe pipe(dir / "film.ts", c.writer ? film.substr(0, film.size() / 2) : std::string());

        const size_t logStart = kvr::test::readFile(log).size();
        QProcess player;
        player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (c.wakeBlocked)
            blockTheWakeIn(player);
        player.start(QStringLiteral(KVR_PLAYER_EXE), { QString::fromStdString(pipe.path.string()) });
        ASSERT_TRUE(player.waitForStarted(kGenerousMs));
        const auto pid = static_cast<pid_t>(player.processId());
        const bool blocked = waitUntil(
            [&] {
                const bool waits = c.writer ? pipe.unread() == 0 && threadSleepsIn(pid, "kvr-demux", "pipe_read")
                                            : threadSleepsIn(pid, "kvr-connect", "wait_for_partner");
                return waits || player.state() == QProcess::NotRunning;
            },
            kGenerousMs);
        ASSERT_TRUE(blocked);
        ASSERT_EQ(player.state(), QProcess::Running) << kvr::test::readFile(log);

        // The deadline is the watchdog: a process that waits on its medium for good is reported, not waited for.
        player.terminate();
        ASSERT_TRUE(player.waitForFinished(kGenerousMs)) << "still running";
        EXPECT_EQ(player.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(player.exitCode(), 0);
        std::string lastState;
        const std::string said = kvr::test::playerLogSince(logStart);
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("MediaSession: state") != std::string::npos)
                lastState = line;
        }
        // A read or an open that no wake ends is left to end on its own, and the medium closes all the same.
        EXPECT_NE(lastState.find("-> Idle"), std::string::npos) << lastState;
        if (c.wakeBlocked) {
            EXPECT_NE(said.find("left to end on its own"), std::string::npos) << said;
        }
    }
}

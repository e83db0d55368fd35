// A second start of the real program beside a first one that is busy or stopped: the file opens in one window
// only, and whatever runs on its own leaves the shared stores (the conversion queue and its outputs, the library,
// the settings) to the process that has them.
#include "tests/app/PlayerProcessFixture.h"
#include "tests/platform/BusHarness.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using kvr::test::ErrorText;
using kvr::test::waitUntil;

namespace {

constexpr int kGenerousMs = 60000;

QString fixturePath(const char* name)
{
    return QString::fromStdString(kvr::test::fixture(name).string());
}

bool ended(QProcess& p, int timeoutMs)
{
    return p.state() == QProcess::NotRunning || p.waitForFinished(timeoutMs);
}

// The video frames a decoder reads from file, and whether it read them without a complaint.
struct Decoded {
    long frames = -1;
    QByteArray errors;
};

Decoded decode(const fs::path& file)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
            "csv=p=0", QString::fromStdString(file.string()) });
    Decoded decoded;
    if (!probe.waitForFinished(kGenerousMs) || probe.exitCode() != 0)
        return decoded;
    decoded.frames = probe.readAllStandardOutput().trimmed().toLong();
    decoded.errors = probe.readAllStandardError();
    return decoded;
}

// Writes all of bytes into the pipe as its reader drains it.
bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        pollfd room { fd, POLLOUT, 0 };
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (::poll(&room, 1, kGenerousMs) <= 0)
            return false;
    }
    return true;
}

} // namespace

// The first start is held, as a start on a loaded machine is for seconds: in its window's thread, or while the
// window's types load (a loop of the start's own turns meanwhile). The second start's hand-over is taken
// meanwhile, so it ends with 0 and the file plays in the first window once it is free.
TEST(ApplicationSecondStart, IsHandedOverWhileTheFirstIsHeldInItsStart)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    const struct {
        const char* variable;
        const char* said;
    } holds[] = {
        { "KESTRUNE_TEST_HOLD_WINDOW_THREAD", "holding the window's thread" },
        { "KESTRUNE_TEST_HOLD_TYPES", "holding the window's types" },
    };
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.said);
        const QString gate = QString::fromStdString((kvr::test::scratchDirectory() / "hold-start").string());
        {
            QFile file(gate);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        QProcess first;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(hold.variable), gate);
        first.setProcessEnvironment(environment);
        first.start(QStringLiteral(KVR_PLAYER_EXE), {});
        ErrorText firstSaid { first, {} };
        ASSERT_TRUE(waitUntil(
            [&] { return firstSaid.contains(hold.said) || first.state() == QProcess::NotRunning; }, kGenerousMs))
            << firstSaid.text.toStdString();
        ASSERT_EQ(first.state(), QProcess::Running) << firstSaid.text.toStdString();
        const size_t logStart = kvr::test::readFile(kvr::test::playerLog()).size();

        QProcess second;
        second.start(QStringLiteral(KVR_PLAYER_EXE), { fixturePath("thirty-seconds.mp4") });
        ErrorText secondSaid { second, {} };
        // Without an answer within its bound, the second start would say so and run on its own.
        ASSERT_TRUE(
            waitUntil([&] { return second.state() == QProcess::NotRunning || secondSaid.contains("does not answer"); },
                kGenerousMs));
        const bool twin = second.state() != QProcess::NotRunning;
        secondSaid.text += second.readAllStandardError();
        // Only now may the first window go on.
        QFile::remove(gate);
        const bool played = !twin
            && waitUntil([&] { return kvr::test::playerLogSince(logStart).find("-> Playing") != std::string::npos; },
                kGenerousMs);
        if (twin) {
            second.kill();
            second.waitForFinished(kGenerousMs);
        }
        first.terminate();
        ASSERT_TRUE(ended(first, kGenerousMs));
        ASSERT_FALSE(twin) << "a second window runs beside the first: " << secondSaid.text.toStdString();
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0) << secondSaid.text.toStdString();
        EXPECT_TRUE(played) << kvr::test::playerLogSince(logStart);
        EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(first.exitCode(), 0) << firstSaid.text.toStdString();
    }
}

// The first start is stopped while its queue converts a film that arrives through a pipe. The second start gets
// no answer and runs on its own, but only plays: the queue (whose file keeps a running job as pending), the
// library and the settings stay the first's. Once the first goes on, it drops the hand-over the second gave up on,
// and finishes the job into an output that no one else wrote.
TEST(ApplicationSecondStart, BesideAStoppedFirstOnlyPlays)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    const std::string film = kvr::test::readFile(kvr::test::fixture("stream-30s.mkv"));
    ASSERT_FALSE(film.empty());
    const fs::path dir = kvr::test::scratchDirectory() / "stopped-first";
    fs::create_directories(dir);
    const fs::path fifo = dir / "film.mkv";
    const fs::path output = dir / "out.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::fcntl(writer, F_SETPIPE_SZ, 1 << 20);
    const size_t half = std::min<size_t>(film.size() / 2, 1 << 20);
    ASSERT_EQ(::write(writer, film.data(), half), static_cast<ssize_t>(half));
    kvr::test::storeJob(fifo, output);
    QSettings().setValue("convert/paused", false);
    QSettings().sync();

    QProcess first;
    first.start(QStringLiteral(KVR_PLAYER_EXE), {});
    ASSERT_TRUE(first.waitForStarted(kGenerousMs));
    const auto firstPid = static_cast<pid_t>(first.processId());
    // The job runs and has read what there is so far.
    ASSERT_TRUE(waitUntil(
        [&] {
            int unread = 0;
            ::ioctl(writer, FIONREAD, &unread);
            return (unread == 0 && kvr::test::threadSleepsIn(firstPid, "kvr-convert", "pipe_read"))
                || first.state() == QProcess::NotRunning;
        },
        kGenerousMs));
    ASSERT_EQ(first.state(), QProcess::Running);
    ASSERT_EQ(::kill(firstPid, SIGSTOP), 0);

    const size_t logStart = kvr::test::readFile(kvr::test::playerLog()).size();
    QProcess second;
    second.start(QStringLiteral(KVR_PLAYER_EXE), { fixturePath("thirty-seconds.mp4") });
    ErrorText secondSaid { second, {} };
    const bool secondPlays = waitUntil(
        [&] {
            return second.state() == QProcess::NotRunning
                || (secondSaid.contains("this one only plays")
                    && kvr::test::playerLogSince(logStart).find("-> Playing") != std::string::npos);
        },
        kGenerousMs);
    const bool secondRuns = second.state() != QProcess::NotRunning;
    ::kill(firstPid, SIGCONT);
    ErrorText firstSaid { first, {} };
    const bool dropped = waitUntil([&] { return firstSaid.contains("dropped a hand-over"); }, kGenerousMs);
    // The rest of the film, then its end.
    const bool written = writeAll(writer, film.substr(half));
    ::close(writer);
    const bool done = waitUntil([&] { return kvr::test::storedState() == "done"; }, kGenerousMs);

    second.terminate();
    const bool secondEnded = ended(second, kGenerousMs);
    first.terminate();
    ASSERT_TRUE(ended(first, kGenerousMs));
    ASSERT_TRUE(secondEnded);
    ASSERT_TRUE(secondPlays) << secondSaid.text.toStdString() << kvr::test::playerLogSince(logStart);
    EXPECT_TRUE(secondRuns) << secondSaid.text.toStdString();
    EXPECT_TRUE(secondSaid.contains("does not answer")) << secondSaid.text.toStdString();
    EXPECT_EQ(secondSaid.text.count("this one only plays"), 1) << secondSaid.text.toStdString();
    EXPECT_TRUE(dropped) << firstSaid.text.toStdString();
    EXPECT_FALSE(firstSaid.contains("only plays")) << firstSaid.text.toStdString();
    EXPECT_TRUE(written);
    EXPECT_TRUE(done) << kvr::test::storedState().toStdString();
    const Decoded source = decode(kvr::test::fixture("stream-30s.mkv"));
    const Decoded converted = decode(output);
    ASSERT_GT(source.frames, 0) << source.errors.toStdString();
    EXPECT_EQ(converted.frames, source.frames);
    EXPECT_TRUE(converted.errors.isEmpty()) << converted.errors.toStdString();
    EXPECT_EQ(first.exitCode(), 0) << firstSaid.text.toStdString();
    EXPECT_EQ(second.exitCode(), 0) << secondSaid.text.toStdString();
}

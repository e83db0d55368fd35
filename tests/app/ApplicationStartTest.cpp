// The real program's start timed from inside: its window's thread, from the process's start to the window's first
// frame and to the window showing all its parts, by a timer probe that asks to run every 10 ms. The figures are
// reported here, not judged: how long a start may hold the thread is for the start-up bench on a quiet machine.
#include "tests/app/PlayerProcessFixture.h"
#include "tests/engine/internal/MonitorRecorder.h"
#include "tests/platform/BusHarness.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTime>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using kvr::test::ErrorText;
using kvr::test::waitUntil;

namespace {

constexpr int kGenerousMs = 60000;

// What the probe wrote: the longest gap before the first frame and before the whole window, and when each came
// (milliseconds after the process's start); -1 where a line is missing.
struct Probe {
    double firstFrameAt = -1;
    double longestBeforeFirstFrame = -1;
    double wholeAt = -1;
    double longestBeforeWhole = -1;
    int notedGaps = 0;
};

Probe readProbe(const QString& file)
{
    Probe probe;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return probe;
    static const QRegularExpression result(QStringLiteral("^(first-frame|whole) (\\d+) longest (\\d+)$"));
    for (const QByteArray& raw : in.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(QLatin1String("gap ")))
            ++probe.notedGaps;
        const QRegularExpressionMatch match = result.match(line);
        if (!match.hasMatch())
            continue;
        const bool first = match.captured(1) == QLatin1String("first-frame");
        (first ? probe.firstFrameAt : probe.wholeAt) = match.captured(2).toDouble();
        (first ? probe.longestBeforeFirstFrame : probe.longestBeforeWhole) = match.captured(3).toDouble();
    }
    return probe;
}

} // namespace

// Started with a video and without anything: both window starts report their longest wait of the window's
// thread, the first frame before the whole window, and the program still ends cleanly.
TEST(ApplicationStart, WindowThreadIsTimedFromTheProcessStartToTheFirstFrame)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    const struct {
        const char* name;
        QStringList arguments;
    } starts[] = {
        { "with a video", { QString::fromStdString(kvr::test::fixture("clip.mp4").string()) } },
        { "without files", {} },
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        const QString file
            = QString::fromStdString((kvr::test::scratchDirectory() / "window-thread-probe.txt").string());
        QFile::remove(file);
        QProcess player;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KESTRUNE_TEST_PROBE_WINDOW_THREAD"), file);
        player.setProcessEnvironment(environment);
        player.start(QStringLiteral(KVR_PLAYER_EXE), start.arguments);
        ErrorText said { player, {} };
        const bool written
            = waitUntil([&] { return QFile::exists(file) || player.state() == QProcess::NotRunning; }, 2 * kGenerousMs);
        const Probe probe = readProbe(file);
        player.terminate();
        ASSERT_TRUE(player.state() == QProcess::NotRunning || player.waitForFinished(kGenerousMs));
        said.text += player.readAllStandardError();
        ASSERT_TRUE(written && QFile::exists(file)) << said.text.toStdString();

        std::printf("[ %s ] longest gap of the window's thread before its first frame %.0f ms (frame at %.0f ms), "
                    "before the whole window %.0f ms (at %.0f ms), %d gaps over 30 ms\n",
            start.name, probe.longestBeforeFirstFrame, probe.firstFrameAt, probe.longestBeforeWhole, probe.wholeAt,
            probe.notedGaps);
        const std::string key = start.arguments.isEmpty() ? "without_files" : "with_a_video";
        ::testing::Test::RecordProperty(key + "_longest_gap_before_first_frame_ms", int(probe.longestBeforeFirstFrame));
        ::testing::Test::RecordProperty(key + "_longest_gap_before_whole_window_ms", int(probe.longestBeforeWhole));
        // Well formed, not judged: both ends were reached, in order, and the first gap (from the process's start)
        // was counted.
        EXPECT_GT(probe.firstFrameAt, 0);
        EXPECT_GE(probe.wholeAt, probe.firstFrameAt);
        EXPECT_GT(probe.longestBeforeFirstFrame, 0);
        EXPECT_GE(probe.longestBeforeWhole, probe.longestBeforeFirstFrame);
        EXPECT_EQ(player.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(player.exitCode(), 0) << said.text.toStdString();
    }
}

// The file a start is given opens while the window is still being made, so that its first picture is ready when
// the window first draws; its sound waits for that picture on screen all the same. What the sink played is
// recorded from its monitor, from outside the player, and set beside the log's line of the picture taken for the
// screen (its frame follows it): no sound comes before it.
TEST(ApplicationStart, SoundOfTheStartsFileWaitsForItsFirstPictureOnScreen)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    PrivateSink sink;
    ASSERT_TRUE(sink.ok());
    MonitorRecorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.start(sink.name + ".monitor", error)) << error;
    ASSERT_TRUE(waitUntil([&] { return !recorder.samples().empty(); }, kGenerousMs)) << "the monitor delivers nothing";

    const QString home = QString::fromStdString((kvr::test::scratchDirectory() / "first-sound").string());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* dir : { "runtime", "config", "data", "cache" }) {
        QDir().mkpath(home + '/' + dir);
        QFile::setPermissions(home + '/' + dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + "/runtime");
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + "/config");
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + "/data");
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + "/cache");
    const QString logFile = home + "/runtime/kestrune/kvr.log";
    auto log = [&] { return QString::fromStdString(kvr::test::readFile(logFile.toStdString())); };

    // The log's clock is the time of day; the recorder's the steady clock.
    const int64_t steadyAtDayMs = steadyNs() / 1'000'000 - QTime::currentTime().msecsSinceStartOfDay();
    QProcess player;
    player.setProcessEnvironment(environment);
    player.start(
        QStringLiteral(KVR_PLAYER_EXE), { QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()) });
    ErrorText said { player, {} };
    static const QRegularExpression pictureLine(
        QStringLiteral("^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d)\\].*VideoSink: first picture"),
        QRegularExpression::MultilineOption);
    auto firstSound = [&]() -> int64_t {
        const std::vector<float> stereo = recorder.samples();
        for (size_t i = 0; i < stereo.size() / 2; ++i)
            if (stereo[2 * i] != 0.0f || stereo[2 * i + 1] != 0.0f)
                return int64_t(i);
        return -1;
    };
    const bool heard
        = waitUntil([&] { return firstSound() >= 0 && pictureLine.match(log()).hasMatch(); }, 2 * kGenerousMs);
    player.terminate();
    ASSERT_TRUE(player.state() == QProcess::NotRunning || player.waitForFinished(kGenerousMs));
    said.text += player.readAllStandardError();
    ASSERT_TRUE(heard) << said.text.toStdString() << log().toStdString();

    const QRegularExpressionMatch m = pictureLine.match(log());
    const int64_t pictureDayMs
        = ((m.captured(1).toLongLong() * 60 + m.captured(2).toLongLong()) * 60 + m.captured(3).toLongLong()) * 1000
        + m.captured(4).toLongLong();
    int64_t uncertaintyNs = 0;
    const int64_t soundDayMs = recorder.heardAtNs(size_t(firstSound()), &uncertaintyNs) / 1'000'000 - steadyAtDayMs;
    std::printf("first sound heard %lld ms after the first picture was taken (±%lld ms)\n",
        static_cast<long long>(soundDayMs - pictureDayMs), static_cast<long long>(uncertaintyNs / 1'000'000));
    // The log's milliseconds are cut, not rounded.
    EXPECT_GE(soundDayMs + uncertaintyNs / 1'000'000 + 1, pictureDayMs) << log().toStdString();
}

// The real program's start timed from inside: its window's thread, from the process's start to the window's first
// frame and to the window showing all its parts, by a timer probe that asks to run every 10 ms. The figures are
// reported here, not judged: how long a start may hold the thread is for the start-up bench on a quiet machine.
#include "tests/app/PlayerProcessFixture.h"
#include "tests/platform/BusHarness.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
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

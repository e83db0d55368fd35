// The real player stopped (SIGSTOP, as Ctrl+Z, a debugger or a frozen virtual machine do) and continued in the
// middle of a file, for half a second, five and twenty seconds: each time the sound is back within a second, the
// play position goes on from where it stopped, and the file plays to its end at its own length — what the sink
// played is recorded from its monitor, from outside the player's clock.
#include "tests/app/PlayerProcessFixture.h"
#include "tests/engine/internal/MonitorRecorder.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A statistics line of the player's log: when it was written (ms of the day, the log's own clock) and the play
// clock then.
struct Stats {
    qint64 writtenMs = -1;
    qint64 clockUs = -1;
    bool playing = false;
};

std::vector<Stats> statsLines(const QString& log)
{
    static const QRegularExpression line(
        QStringLiteral("^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d)\\].*stats: .*clock_us=(-?\\d+) state=(\\w+)"),
        QRegularExpression::MultilineOption);
    std::vector<Stats> found;
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        Stats s;
        s.writtenMs
            = ((m.captured(1).toLongLong() * 60 + m.captured(2).toLongLong()) * 60 + m.captured(3).toLongLong()) * 1000
            + m.captured(4).toLongLong();
        s.clockUs = m.captured(5).toLongLong();
        s.playing = m.captured(6) == QStringLiteral("Playing");
        found.push_back(s);
    }
    return found;
}

// The stretches of sound in a recording (silence from the sink is exact zeros; a tone is never zero for long):
// first and last recorded frame of each.
struct Stretch {
    size_t first;
    size_t last;
};

std::vector<Stretch> soundStretches(const std::vector<float>& stereo)
{
    std::vector<Stretch> found;
    const size_t frames = stereo.size() / 2;
    size_t zeros = 0;
    for (size_t i = 0; i < frames; ++i) {
        const bool silent = stereo[2 * i] == 0.0f && stereo[2 * i + 1] == 0.0f;
        if (silent) {
            ++zeros;
            continue;
        }
        if (found.empty() || zeros >= 48)
            found.push_back({ i, i });
        found.back().last = i;
        zeros = 0;
    }
    return found;
}

struct Player {
    QString home;
    QProcess process;

    explicit Player(const QString& medium)
        : home(QString::fromStdString((kvr::test::scratchDirectory() / "stopped-player").string()))
    {
        QProcessEnvironment env = kvr::test::privateHomeEnvironment(home);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(KVR_PLAYER_EXE), { medium });
    }
    ~Player()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGCONT);
            process.kill();
            process.waitForFinished();
        }
    }
    QString log() const
    {
        return QString::fromStdString(kvr::test::readFile((home + "/runtime/kestrune/kvr.log").toStdString()));
    }
    std::vector<Stats> stats() const { return statsLines(log()); }
    qint64 clockUs() const
    {
        const auto all = stats();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->playing)
                return it->clockUs;
        return -1;
    }
};

} // namespace

TEST(Application, StoppedAndContinuedPlaysOnFromWhereItStopped)
{
    PrivateSink sink;
    ASSERT_TRUE(sink.ok()) << "a null sink of this test's own";
    MonitorRecorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.start(sink.name + ".monitor", error)) << error;
    ASSERT_TRUE(kvr::test::pollUntil([&] { return !recorder.samples().empty(); }, 10s))
        << "the monitor delivers nothing";

    constexpr qint64 mediumUs = 30'000'000;
    Player player(QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()));
    ASSERT_TRUE(player.process.waitForStarted(30000));

    struct Stop {
        qint64 atUs; // where in the file
        std::chrono::milliseconds length;
        int64_t continuedNs = 0;
        qint64 measuredMs = 0; // how long the process really stood still
        size_t statsBefore = 0; // statistics lines written before the stop
    };
    std::vector<Stop> stops { { 4'000'000, 500ms }, { 9'000'000, 5000ms }, { 15'000'000, 20000ms } };
    // Other lengths by hand (milliseconds, comma-separated; each stop 5 s of play after the one before), e.g.
    // KVR_TEST_STOP_LENGTHS_MS=150000 for a stop of two and a half minutes.
    if (const char* lengths = std::getenv("KVR_TEST_STOP_LENGTHS_MS")) {
        stops.clear();
        for (const QString& ms : QString::fromLatin1(lengths).split(',', Qt::SkipEmptyParts))
            stops.push_back({ qint64(4 + 5 * stops.size()) * 1'000'000, std::chrono::milliseconds(ms.toLongLong()) });
    }
    const pid_t pid = pid_t(player.process.processId());
    for (Stop& stop : stops) {
        ASSERT_TRUE(kvr::test::pollUntil([&] { return player.clockUs() >= stop.atUs; }, 30s))
            << "never played to " << stop.atUs / 1000 << " ms:\n"
            << player.log().toStdString();
        stop.statsBefore = player.stats().size();
        const auto stoppedAt = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        std::this_thread::sleep_for(stop.length);
        const auto continuedAt = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        stop.continuedNs = steadyNs();
        stop.measuredMs = std::chrono::duration_cast<std::chrono::milliseconds>(continuedAt - stoppedAt).count();
        // The next statistics line is written at once: the timer is long overdue.
        ASSERT_TRUE(kvr::test::pollUntil([&] { return player.stats().size() > stop.statsBefore; }, 20s));
    }
    // Played to the end: the player has left Playing after its clock came near the end, and the monitor has
    // delivered a second of silence since the last sound.
    ASSERT_TRUE(kvr::test::pollUntil(
        [&] {
            const auto all = player.stats();
            const bool nearEnd = std::any_of(
                all.begin(), all.end(), [&](const Stats& s) { return s.playing && s.clockUs >= mediumUs - 2'000'000; });
            return nearEnd && !all.back().playing;
        },
        60s))
        << player.log().toStdString();
    ASSERT_TRUE(kvr::test::pollUntil(
        [&] {
            const auto samples = recorder.samples();
            const auto stretches = soundStretches(samples);
            return !stretches.empty() && samples.size() / 2 > stretches.back().last + MonitorRecorder::rate;
        },
        30s));
    recorder.stop();

    const auto samples = recorder.samples();
    const auto stretches = soundStretches(samples);
    size_t heard = 0;
    for (const Stretch& s : stretches)
        heard += s.last - s.first + 1;
    const double heardS = double(heard) / MonitorRecorder::rate;
    std::printf(
        "heard %.2f s of the %.0f s medium in %zu stretches\n", heardS, double(mediumUs) / 1e6, stretches.size());
    EXPECT_NEAR(heardS, double(mediumUs) / 1e6, 0.5) << "seconds of the medium heard, in " << stretches.size()
                                                     << " stretches: nothing skipped, nothing played twice";

    const auto stats = player.stats();
    for (const Stop& stop : stops) {
        SCOPED_TRACE(testing::Message() << "stopped " << stop.length.count() << " ms at " << stop.atUs / 1000 << " ms");
        // The sound is back within a second of the continue: the first stretch that starts after it.
        auto back = std::find_if(stretches.begin(), stretches.end(),
            [&](const Stretch& s) { return recorder.heardAtNs(s.first) >= stop.continuedNs - 200'000'000; });
        ASSERT_NE(back, stretches.end()) << "no sound after the continue";
        const double backMs = double(recorder.heardAtNs(back->first) - stop.continuedNs) / 1e6;
        EXPECT_LE(backMs, 1000.0) << "ms from the continue to the sound";
        // From the last statistics line before the stop to the first after it, the play clock moved by the time
        // the process ran, not by the time it stood still.
        ASSERT_GT(stats.size(), stop.statsBefore);
        const Stats& before = stats[stop.statsBefore - 1];
        const Stats& after = stats[stop.statsBefore];
        const double ranMs = double(after.writtenMs - before.writtenMs - stop.measuredMs);
        const double movedMs = double(after.clockUs - before.clockUs) / 1000.0;
        EXPECT_NEAR(movedMs, ranMs, 500.0)
            << "ms the clock moved across the stop (log " << before.writtenMs << " -> " << after.writtenMs << ")";
        std::printf("stopped %lld ms: sound back %.0f ms after the continue; clock moved %.0f ms while the process ran "
                    "%.0f ms\n",
            static_cast<long long>(stop.measuredMs), backMs, movedMs, ranMs);
    }
}

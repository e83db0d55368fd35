// A live stream through a named pipe, fed by a real writer at the stream's own pace. A seek, a frame step or a
// speed change would open the pipe again: its writer would die of a broken pipe, and the new open wait for a
// writer that never comes. Each is refused with a word instead, the writer goes on and the picture keeps moving.
#include "ui/bridge/MediaSessionBridge.h"

#include "engine/MediaSession.h"
#include "engine/VideoFrame.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"

#include <QProcess>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

using kvr::engine::PlayerState;
using kvr::ui::MediaSessionBridge;
using State = MediaSessionBridge::State;
using namespace kvr::test;

namespace {

constexpr int kGenerousMs = 30000;

} // namespace

TEST(MediaSessionBridge, LivePipeRefusesSeekAndSpeedAndPlaysOn)
{
    const Watchdog watchdog("live pipe", std::chrono::seconds(150));
    const std::string fifo = (scratchDirectory() / "live.ts").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A minute of a live stream, written as it is made; the writer ends with an error the moment nobody reads.
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
            "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "mpeg2video", "-g", "12", "-c:a",
            "mp2", "-f", "mpegts", "-y", QString::fromStdString(fifo) });
    ASSERT_TRUE(writer.waitForStarted(kGenerousMs));

    Player p;
    MediaSessionBridge& bridge = *p.bridge;
    OsdLog osd(bridge);
    // The pictures the window would show, and the time of the newest.
    p.sink.stop();
    qint64 shownUs = -1;
    QTimer sink;
    QObject::connect(&sink, &QTimer::timeout, [&] {
        if (const auto frame = bridge.takeFrame(bridge.videoClockUs(), false))
            shownUs = frame->pts;
    });
    sink.start(15);
    bridge.restorePlaylist({ QString::fromStdString(fifo) }, -1);
    ASSERT_TRUE(bridge.openEntry(0));
    ASSERT_TRUE(p.waitFor(State::Playing, kGenerousMs)) << bridge.lastError().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownUs >= 0; }, kGenerousMs));
    EXPECT_FALSE(p.session.canSeek());
    const uint64_t generation = p.session.generation();

    const struct {
        const char* name;
        std::function<void()> ask;
        const char* word;
    } table[] = {
        { "seek ahead", [&] { bridge.seekRelative(5'000'000); }, "This input is live: it cannot seek" },
        { "seek back", [&] { bridge.seekRelative(-5'000'000); }, "This input is live: it cannot seek" },
        { "seek to the start", [&] { bridge.seekUs(0); }, "This input is live: it cannot seek" },
        { "speed", [&] { bridge.setSpeed(2.0); }, "This input is live: its speed cannot change" },
        { "frame step", [&] { bridge.stepFrame(true); }, "This input is live: it cannot step frames" },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        osd.texts.clear();
        const qint64 before = shownUs;
        row.ask();
        EXPECT_EQ(osd.texts, QStringList { QString::fromLatin1(row.word) });
        EXPECT_FALSE(bridge.reopening());
        // A second of picture after the request, from the same open.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shownUs >= before + 1'000'000; }, kGenerousMs))
            << "the picture stands at " << shownUs << " us";
        EXPECT_EQ(bridge.state(), State::Playing);
        EXPECT_EQ(p.session.generation(), generation) << "the pipe was opened again";
        EXPECT_DOUBLE_EQ(bridge.speed(), 1.0);
        EXPECT_EQ(writer.state(), QProcess::Running) << "the writer ended";
    }
    // The engine refuses on its own too, whoever asks.
    EXPECT_FALSE(p.session.seek(0));
    EXPECT_FALSE(p.session.setSpeed(0.5));
    EXPECT_EQ(p.session.generation(), generation);
    EXPECT_EQ(p.session.state(), PlayerState::Playing);
    EXPECT_EQ(writer.state(), QProcess::Running);

    bridge.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.session.state() == PlayerState::Idle; }, kGenerousMs));
    // Without its reader the writer ends by itself.
    if (!writer.waitForFinished(kGenerousMs)) {
        writer.kill();
        writer.waitForFinished(kGenerousMs);
    }
}

// A medium on a mount whose reads stop answering (tests/support/StallingMount.h: the kernel holds the reading thread,
// through any signal, until the mount answers). While the subtitle pre-scan waits there, adding a subtitle file and
// switching sidecar tracks never hold the window; once playback itself waits, the window says the input does not
// answer, and Stop and the next entry do not wait for the input: its threads are left to end on their own.
#include "engine/LeftThreads.h"
#include "tests/support/LoopGaps.h"
#include "tests/support/StallingMount.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

using kvr::engine::PlayerState;
using kvr::test::Player;
using kvr::ui::MediaSessionBridge;
using State = kvr::ui::MediaSessionBridge::State;

namespace {

// Far beyond what a busy machine needs, far below "for ever".
constexpr int kGenerousMs = 20000;

void writeCue(const std::filesystem::path& path, const char* text)
{
    std::ofstream(path) << "1\n00:00:00,000 --> 00:00:30,000\n" << text << "\n\n";
}

} // namespace

TEST(MediaSessionBridgeStalledMount, NeitherSubtitlesNorStopNorNextWaitForAMountThatStoppedAnswering)
{
    namespace fs = std::filesystem;
    const fs::path source = kvr::test::scratchDirectory() / "stalled-source";
    fs::create_directories(source);
    fs::copy_file(
        kvr::test::fixture("subtitled-thirty.mkv"), source / "Movie.mkv", fs::copy_options::overwrite_existing);
    writeCue(source / "Movie.en.srt", "English sidecar");
    writeCue(source / "Movie.fr.srt", "French sidecar");
    const fs::path added = kvr::test::scratchDirectory() / "added.srt";
    writeCue(added, "Added by hand");
    const auto size = static_cast<long long>(fs::file_size(source / "Movie.mkv"));

    enum class Way { Next, Stop };
    const struct {
        const char* name;
        Way way;
    } table[] = { { "next", Way::Next }, { "stop", Way::Stop } };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const kvr::test::Watchdog watchdog(std::string("stalled mount, ") + row.name, std::chrono::seconds(120));
        const kvr::test::StallingMount mount(source);
        if (!mount.unavailable().empty())
            GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
        // The second half of the file stops answering: the pre-scan, which reads the whole file at once, waits there
        // while playback goes on from the first.
        mount.stall(size / 2);
        auto p = std::make_unique<Player>();
        MediaSessionBridge& bridge = *p->bridge;
        bridge.setSubtitleLanguage(QStringLiteral("eng"));
        const QString clip = kvr::test::fixturePath("clip.mp4");
        bridge.restorePlaylist({ QString::fromStdString(mount.path("Movie.mkv").string()), clip }, -1);
        ASSERT_TRUE(bridge.openEntry(0));
        ASSERT_TRUE(p->waitFor(State::Playing, kGenerousMs)) << bridge.lastError().toStdString();
        EXPECT_EQ(bridge.currentSubtitleTrack(), 2) << "the embedded track is shown";
        ASSERT_TRUE(QTest::qWaitFor([&] { return mount.held(); }, kGenerousMs)) << "the pre-scan never waited";

        {
            kvr::test::LoopGaps gaps;
            bridge.loadSubtitleFile(QUrl::fromLocalFile(QString::fromStdString(added.string())).toString());
            ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.currentSubtitleTrack() >= 100000; }, kGenerousMs));
            const QVariantList tracks = bridge.subtitleTracks();
            int sidecars = 0;
            for (const QVariant& track : tracks)
                sidecars += track.toMap().value(QStringLiteral("external")).toBool() ? 1 : 0;
            EXPECT_EQ(sidecars, 3) << "two sidecars and the file added";
            for (const int id : { 100000, 100001 }) {
                bridge.selectSubtitleTrack(id);
                EXPECT_TRUE(QTest::qWaitFor([&] { return bridge.currentSubtitleTrack() == id; }, kGenerousMs)) << id;
            }
            std::printf("longest window gap while subtitles changed: %lld ms\n", static_cast<long long>(gaps.longest));
            EXPECT_LT(gaps.longest, 2000) << "the window waited for the pre-scan's read";
        }

        // Now every read waits: playback stands still once what was read is played, and the window says why.
        mount.stall();
        ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.inputNotAnswering(); }, kGenerousMs));
        EXPECT_EQ(bridge.state(), State::Playing);
        ASSERT_NO_FATAL_FAILURE(p->leaveWaitingInput(
            row.way == Way::Next ? kvr::test::Player::Leave::Next : kvr::test::Player::Leave::Stop, clip, kGenerousMs));
        EXPECT_FALSE(bridge.inputNotAnswering());
        EXPECT_GE(kvr::engine::leftThreadsRunning(), 1) << "the reads that wait were left";
        // The session ends within its bound too, the left threads still waiting.
        QElapsedTimer closing;
        closing.start();
        p.reset();
        std::printf("player gone: %lld ms\n", static_cast<long long>(closing.elapsed()));
        EXPECT_LT(closing.elapsed(), kGenerousMs);
        // Once the mount answers, what was left ends on its own and touches nothing that is gone.
        mount.unstall();
        EXPECT_TRUE(QTest::qWaitFor([] { return kvr::engine::leftThreadsRunning() == 0; }, kGenerousMs));
    }
}

// Paths on a mount that stops answering as a whole (tests/support/StallingMount.h, every call waits: a stat, a
// listing, an open): added to the playlist, they never hold the window; each waits in the playlist as not answering,
// the entries after it play, and once the mount answers the entry becomes what the path names (a folder's files). A
// sidecar subtitle file that does not answer holds neither the open of its medium nor Stop nor the next entry.
#include "engine/LeftThreads.h"
#include "tests/support/LoopGaps.h"
#include "tests/support/StallingMount.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

using kvr::test::Player;
using kvr::ui::MediaSessionBridge;
using State = kvr::ui::MediaSessionBridge::State;

namespace {

constexpr int kGenerousMs = 20000;
// What the window may go without turning while a path does not answer: the wait for an answer, and room for a busy
// machine.
constexpr qint64 kWindowGapMs = 400;

std::filesystem::path silentSource()
{
    namespace fs = std::filesystem;
    const fs::path source = kvr::test::scratchDirectory() / "silent-source";
    fs::create_directories(source / "Album");
    for (const char* name : { "Film.mkv", "Album/One.mkv", "Album/Two.mkv" })
        fs::copy_file(kvr::test::fixture("subtitled-thirty.mkv"), source / name, fs::copy_options::overwrite_existing);
    std::ofstream(source / "Film.srt") << "1\n00:00:00,000 --> 00:00:30,000\nA line\n\n";
    return source;
}

} // namespace

// Added while the mount is silent, a file and a folder wait in the playlist beside a local file; the local file plays
// with Next, and the mount's entries become what they name once it answers.
TEST(MediaSessionBridgeSilentMount, AddedPathsWaitInThePlaylistAndTheNextEntryPlays)
{
    const kvr::test::Watchdog watchdog("silent mount, playlist", std::chrono::seconds(120));
    const kvr::test::StallingMount mount(silentSource());
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    Player p;
    MediaSessionBridge& bridge = *p.bridge;
    const QString film = QString::fromStdString(mount.path("Film.mkv").string());
    const QString album = QString::fromStdString(mount.path("Album").string());
    const QString clip = kvr::test::fixturePath("clip.mp4");
    mount.stallAll();
    {
        kvr::test::LoopGaps gaps;
        bridge.addToPlaylist(film);
        bridge.addToPlaylist(album);
        bridge.addToPlaylist(clip);
        std::printf("longest window gap while adding: %lld ms\n", static_cast<long long>(gaps.now()));
        EXPECT_LT(gaps.now(), kWindowGapMs);
    }
    EXPECT_EQ(bridge.playlist(), QStringList({ film, album, clip }));
    EXPECT_TRUE(bridge.entriesNotAnswering().contains(film));
    EXPECT_TRUE(bridge.entriesNotAnswering().contains(album));
    // The first entry opens and waits for the mount; Next leaves it for the next that answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.state() == State::Opening; }, kGenerousMs));
    bridge.playFromPlaylist(2);
    ASSERT_TRUE(p.waitFor(State::Playing, kGenerousMs));
    EXPECT_EQ(bridge.currentFile(), clip);

    mount.unstall();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.entriesNotAnswering().isEmpty(); }, kGenerousMs));
    const QString one = QString::fromStdString(mount.path("Album/One.mkv").string());
    const QString two = QString::fromStdString(mount.path("Album/Two.mkv").string());
    EXPECT_EQ(bridge.playlist(), QStringList({ film, one, two, clip }));
    EXPECT_EQ(bridge.currentFile(), clip) << "what plays goes on";
    EXPECT_EQ(bridge.playlistIndex(), 3);
    EXPECT_TRUE(QTest::qWaitFor([] { return kvr::engine::leftThreadsRunning() == 0; }, kGenerousMs));
}

// Only the subtitle file beside the medium stops answering: the medium opens and plays without it, and Stop and Next
// each answer within a second.
TEST(MediaSessionBridgeSilentMount, ASidecarThatDoesNotAnswerHoldsNeitherTheOpenNorStopNorNext)
{
    for (const Player::Leave way : { Player::Leave::Next, Player::Leave::Stop }) {
        const std::string name = way == Player::Leave::Next ? "next" : "stop";
        SCOPED_TRACE(name);
        const kvr::test::Watchdog watchdog("silent sidecar, " + name, std::chrono::seconds(120));
        const kvr::test::StallingMount mount(silentSource());
        if (!mount.unavailable().empty())
            GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
        mount.stallFile("Film.srt");
        Player p;
        MediaSessionBridge& bridge = *p.bridge;
        const QString clip = kvr::test::fixturePath("clip.mp4");
        bridge.restorePlaylist({ QString::fromStdString(mount.path("Film.mkv").string()), clip }, -1);
        QElapsedTimer opening;
        opening.start();
        ASSERT_TRUE(bridge.openEntry(0));
        ASSERT_TRUE(p.waitFor(State::Playing, kGenerousMs)) << bridge.lastError().toStdString();
        std::printf("playing without the silent sidecar: %lld ms\n", static_cast<long long>(opening.elapsed()));
        EXPECT_TRUE(mount.held()) << "the sidecar was looked at";
        ASSERT_NO_FATAL_FAILURE(p.leaveWaitingInput(way, clip, 1000 + kWindowGapMs));
        mount.unstall();
        EXPECT_TRUE(QTest::qWaitFor([] { return kvr::engine::leftThreadsRunning() == 0; }, kGenerousMs));
    }
}

// A medium whose open or read blocks for good: a named pipe nobody writes to, and one whose writer sent half a
// film and stalled. Stop, the next entry and the end of the program take the player away from it without
// waiting on it, the engine lets it go, and what comes next plays.
#include "ui/bridge/MediaSessionBridge.h"

#include "engine/MediaSession.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using kvr::engine::PlayerState;
using kvr::ui::MediaSessionBridge;
using State = MediaSessionBridge::State;
using namespace kvr::test;

namespace {

constexpr int kGenerousMs = 30000;
// Far beyond anything a busy machine needs for one case; only a wait on a blocked input that nothing ends
// reaches it.
constexpr std::chrono::seconds kCaseBound { 150 };

enum class Input { NoWriter, StalledWriter };
enum class Way { Stop, Next, Close };

bool engineThreadsGone()
{
    return countThreadsNamed("kvr-open") == 0 && countThreadsNamed("kvr-demux") == 0;
}

} // namespace

TEST(MediaSessionBridge, InputThatBlocksNeverHoldsStopNextOrTheEnd)
{
    const std::string film = readFile(fixture("seek-gop2.ts"));
    ASSERT_FALSE(film.empty());
    const struct {
        const char* name;
        Input input;
        Way way;
    } table[] = {
        { "no-writer-stop", Input::NoWriter, Way::Stop },
        { "no-writer-next", Input::NoWriter, Way::Next },
        { "no-writer-close", Input::NoWriter, Way::Close },
        { "stalled-stop", Input::StalledWriter, Way::Stop },
        { "stalled-next", Input::StalledWriter, Way::Next },
        { "stalled-close", Input::StalledWriter, Way::Close },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const Watchdog watchdog(std::string("MediaSessionBridge blocked input, ") + row.name, kCaseBound);
        const StalledPipe pipe(scratchDirectory() / (std::string(row.name) + ".ts"),
            row.input == Input::StalledWriter ? film.substr(0, film.size() / 2) : std::string());
        auto p = std::make_unique<Player>();
        MediaSessionBridge& bridge = *p->bridge;
        QSignalSpy failed(&bridge, &MediaSessionBridge::openFailed);
        const QString clip = fixturePath("clip.mp4");
        bridge.restorePlaylist({ QString::fromStdString(pipe.path.string()), clip }, -1);
        ASSERT_TRUE(bridge.openEntry(0));

        // The open waits for a writer in the pipe's open; the stalled one plays what it got, then its reader
        // waits for more.
        const bool blocked = QTest::qWaitFor(
            [&] {
                if (row.input == Input::NoWriter)
                    return threadSleepsIn(0, "kvr-open", "wait_for_partner");
                return bridge.state() == State::Playing && pipe.unread() == 0
                    && threadSleepsIn(0, "kvr-demux", "pipe_read");
            },
            kGenerousMs);
        ASSERT_TRUE(blocked) << "state " << int(bridge.state());

        switch (row.way) {
        case Way::Stop:
            bridge.stop();
            EXPECT_EQ(bridge.state(), State::Idle) << "the window shows the stop at once";
            EXPECT_FALSE(bridge.hasMedia());
            ASSERT_TRUE(QTest::qWaitFor([&] { return p->session.state() == PlayerState::Idle; }, kGenerousMs));
            EXPECT_TRUE(QTest::qWaitFor(engineThreadsGone, kGenerousMs)) << "the engine let the input go";
            EXPECT_EQ(bridge.state(), State::Idle);
            // What comes next is not disturbed by the input left behind.
            ASSERT_TRUE(bridge.openEntry(1));
            EXPECT_TRUE(p->waitFor(State::Playing)) << bridge.lastError().toStdString();
            EXPECT_EQ(bridge.currentFile(), clip);
            break;
        case Way::Next:
            bridge.playNext();
            EXPECT_EQ(bridge.state(), State::Opening) << "the window shows the next open at once";
            ASSERT_TRUE(p->waitFor(State::Playing)) << bridge.lastError().toStdString();
            EXPECT_EQ(bridge.currentFile(), clip);
            EXPECT_EQ(bridge.playlistIndex(), 1);
            EXPECT_EQ(countThreadsNamed("kvr-demux"), 1) << "only the next entry's reader is left";
            break;
        case Way::Close:
            // As at the end of the program: the quit's stop, then the bridge and the session go.
            bridge.stop();
            p.reset();
            EXPECT_TRUE(engineThreadsGone());
            break;
        }
        if (p) {
            // An open given up is no failure of the entry: nothing is reported, and nothing skips on from it.
            EXPECT_EQ(failed.count(), 0);
            p->bridge->stop();
            EXPECT_TRUE(QTest::qWaitFor(engineThreadsGone, kGenerousMs));
        }
    }
}

// A medium whose open or read blocks for good: a named pipe nobody writes to, and one whose writer sent half a
// film and stalled. Stop, the next entry and the end of the program take the player away from it without
// waiting on it, the engine lets it go, and what comes next plays. Also where no wake reaches the blocked call
// (as on a hard network mount): the window still answers at once, and what was asked follows once the input
// lets go.
#include "ui/bridge/MediaSessionBridge.h"

#include "engine/MediaSession.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <pthread.h>
#include <string>

using kvr::engine::PlayerState;
using kvr::ui::MediaSessionBridge;
using State = MediaSessionBridge::State;
using namespace kvr::test;

namespace {

constexpr int kGenerousMs = 30000;
// Far beyond anything a busy machine needs for one case, and within the run's limit for the whole test: only a
// wait on a blocked input that nothing ends reaches it.
constexpr std::chrono::seconds kCaseBound { 60 };

enum class Input { NoWriter, StalledWriter };
enum class Way { Stop, Next, Close };

bool engineThreadsGone()
{
    return countThreadsNamed("kvr-open") == 0 && countThreadsNamed("kvr-demux") == 0;
}

// While it lives, the threads this one starts (and theirs) begin with the engine's wake signal blocked: no wake
// reaches their blocked calls.
class WakeBlockedInNewThreads {
public:
    explicit WakeBlockedInNewThreads(bool block)
    {
        sigset_t wake;
        sigemptyset(&wake);
        if (block)
            sigaddset(&wake, SIGURG);
        pthread_sigmask(SIG_BLOCK, &wake, &previous_);
    }
    ~WakeBlockedInNewThreads() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    WakeBlockedInNewThreads(const WakeBlockedInNewThreads&) = delete;
    WakeBlockedInNewThreads& operator=(const WakeBlockedInNewThreads&) = delete;

private:
    sigset_t previous_ {};
};

} // namespace

TEST(MediaSessionBridge, InputThatBlocksNeverHoldsStopNextOrTheEnd)
{
    const std::string film = readFile(fixture("seek-gop2.ts"));
    ASSERT_FALSE(film.empty());
    const struct {
        const char* name;
        Input input;
        Way way;
        bool unwakeable = false;
    } table[] = {
        { "no-writer-stop", Input::NoWriter, Way::Stop },
        { "no-writer-next", Input::NoWriter, Way::Next },
        { "no-writer-close", Input::NoWriter, Way::Close },
        { "stalled-stop", Input::StalledWriter, Way::Stop },
        { "stalled-next", Input::StalledWriter, Way::Next },
        { "stalled-close", Input::StalledWriter, Way::Close },
        { "unwakeable-no-writer-stop", Input::NoWriter, Way::Stop, true },
        { "unwakeable-no-writer-next", Input::NoWriter, Way::Next, true },
        { "unwakeable-stalled-stop", Input::StalledWriter, Way::Stop, true },
        { "unwakeable-stalled-next", Input::StalledWriter, Way::Next, true },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const Watchdog watchdog(std::string("MediaSessionBridge blocked input, ") + row.name, kCaseBound);
        StalledPipe pipe(scratchDirectory() / (std::string(row.name) + ".ts"),
            row.input == Input::StalledWriter ? film.substr(0, film.size() / 2) : std::string());
        const WakeBlockedInNewThreads unwakeable(row.unwakeable);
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
                    return threadSleepsIn(0, "kvr-connect", "wait_for_partner");
                return bridge.state() == State::Playing && pipe.unread() == 0
                    && threadSleepsIn(0, "kvr-demux", "pipe_read");
            },
            kGenerousMs);
        ASSERT_TRUE(blocked) << "state " << int(bridge.state());
        // Where no wake reaches the engine, it is still where it was when the window has answered; then the input
        // lets go, and what was asked follows.
        const auto letGoUnwoken = [&] {
            if (!row.unwakeable)
                return;
            EXPECT_TRUE(row.input == Input::NoWriter ? threadSleepsIn(0, "kvr-connect", "wait_for_partner")
                                                     : threadSleepsIn(0, "kvr-demux", "pipe_read"));
            pipe.release();
        };

        switch (row.way) {
        case Way::Stop:
            bridge.stop();
            EXPECT_EQ(bridge.state(), State::Idle) << "the window shows the stop at once";
            EXPECT_FALSE(bridge.hasMedia());
            letGoUnwoken();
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
            letGoUnwoken();
            ASSERT_TRUE(p->waitFor(State::Playing)) << bridge.lastError().toStdString();
            EXPECT_EQ(bridge.currentFile(), clip);
            EXPECT_EQ(bridge.playlistIndex(), 1);
            // The pipe's reader goes with its medium, once its read returns (a reader left past the stop's bound
            // ends on its own); the next entry's may have read all there is already.
            EXPECT_TRUE(QTest::qWaitFor([] { return countThreadsNamed("kvr-demux") <= 1; }, kGenerousMs))
                << countThreadsNamed("kvr-demux");
            break;
        case Way::Close:
            // As at the end of the program: the quit's stop, then the bridge goes, then the session. The stop is
            // carried out before the bridge has gone, not left to the session's own end.
            bridge.stop();
            p->bridge.reset();
            EXPECT_EQ(p->session.state(), PlayerState::Idle);
            EXPECT_TRUE(engineThreadsGone());
            p.reset();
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

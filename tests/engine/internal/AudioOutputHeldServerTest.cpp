// The output on a sound server that answers late: a relay between the output and the test run's PulseAudio server
// holds the server's answers for a while from a given moment (the first sound after the hold for the first
// picture, a pause, a seek's new output) while the server goes on doing everything it is asked. When the answers
// come, the sound comes back whole, and the count of frames heard agrees with what the null sink played.
#include "tests/engine/internal/HeldSoundServer.h"
#include "tests/engine/internal/MarkedTone.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace kvr::test::pulse;
using Command = HeldSoundServer::Command;

namespace {

enum class Moment {
    // The output's first sound: the silence played during the hold for the first picture is flushed.
    FirstSound,
    // A pause and the resume after it, from the pause's first question to the server, or from its cork.
    Pause,
    PauseCork,
    // A seek: the output playing is stopped and a new one plays, its first sound held, or everything from the old
    // stream's end on.
    Seek,
    SeekFromItsStart,
};

struct HeldCase {
    const char* name;
    Moment moment;
    int holdMs;
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

// Points the outputs made from now on at another server, and back at the first one at the end.
class ServerSwitch {
public:
    explicit ServerSwitch(const std::string& address)
    {
        if (const char* before = std::getenv("PULSE_SERVER"))
            previous = before;
        ::setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerSwitch()
    {
        if (previous)
            ::setenv("PULSE_SERVER", previous->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
    }

private:
    std::optional<std::string> previous;
};

// Plays silence on an output of its own for a moment and ends it, as the output a seek replaces.
void playSilenceAndStop()
{
    AudioOutputWasapi before;
    ASSERT_TRUE(before.start()) << before.lastError();
    std::atomic<int64_t> played { 0 };
    std::thread writer([&] {
        const std::vector<float> zeros(2 * 480, 0.0f);
        while (before.ring().write(zeros.data(), zeros.size()) == zeros.size()) { }
    });
    before.beginRendering(&played);
    EXPECT_TRUE(waitFor([&] { return played.load() > rate / 2; }, 20s));
    before.stop();
    writer.join();
}

class AudioOutputHeldServer : public testing::TestWithParam<HeldCase> { };

} // namespace

TEST_P(AudioOutputHeldServer, EveryFrameIsHeardAndTheCountFollowsTheSink)
{
    const HeldCase& c = GetParam();
    PulseRig rig;
    ASSERT_TRUE(rig.recording);
    const char* real = std::getenv("PULSE_SERVER");
    ASSERT_NE(real, nullptr) << "run under scripts/test.sh";
    HeldSoundServer server(real);
    ASSERT_TRUE(server.ok());
    ServerSwitch through(server.address());
    const auto hold = std::chrono::milliseconds(c.holdMs);

    if (c.moment == Moment::Seek || c.moment == Moment::SeekFromItsStart) {
        if (c.moment == Moment::SeekFromItsStart)
            server.holdAt(Command::DeletePlaybackStream, hold);
        playSilenceAndStop();
    }
    AudioOutputWasapi out;
    ASSERT_TRUE(out.start()) << out.lastError();
    const size_t toneFrames = 2 * rate;
    ToneWriter writing(out, toneFrames);
    std::atomic<int64_t>& played = writing.played;
    CountWatcher watcher(played);
    const uint64_t underflowsBefore = kvr::platform::audio::pulseUnderflows();
    if (c.moment == Moment::FirstSound || c.moment == Moment::Seek) {
        // The hold for the first picture, ended once the ring is full, as the first picture comes.
        out.beginRendering(&played, 20s);
        ASSERT_TRUE(waitFor([&] { return out.ring().buffered() == out.ring().capacity(); }, 20s));
        server.holdAt(Command::Flush, hold);
        out.releaseHold();
    } else {
        out.beginRendering(&played);
    }
    int64_t pausedNs = 0;
    int64_t resumedNs = 0;
    if (c.moment == Moment::Pause || c.moment == Moment::PauseCork) {
        ASSERT_TRUE(waitFor([&] { return played.load() > rate * 7 / 10; }, 20s));
        server.holdAt(c.moment == Moment::Pause ? Command::TimingQuery : Command::Cork, hold);
        pausedNs = steadyNs();
        ++writing.pauses;
        out.pause();
        std::this_thread::sleep_for(400ms);
        out.resume();
        ++writing.pauses;
        resumedNs = steadyNs();
    }
    ASSERT_TRUE(waitFor([&] { return played.load() >= int64_t(toneFrames); }, 30s))
        << "the count stopped at " << played.load() << " of " << toneFrames;
    writing.join();
    const uint64_t underflows = recordTheWholeTone(rig.recorder, toneFrames, underflowsBefore);
    out.stop();
    watcher.finish();
    EXPECT_EQ(server.holdBegun(), c.holdMs > 0);

    std::vector<size_t> recordedAt;
    expectWholeTone(listen(rig.recorder.samples()), toneFrames, underflows, nullptr, &recordedAt);
    if (HasFatalFailure() || kvr::test::sanitizedForThreads)
        return;
    // Each change of the count says its last frame had been heard when it was seen. It never says so early. Once
    // the server answers again (and its answers made while they were held have been read) it says so in time, but
    // while the output pauses: the count settles on what was heard once the pause is done. A busy machine may hold
    // the render thread, or the server's delivery of what its monitor recorded, now and then, so one change in ten
    // may be off by more; a count set on the wrong terms is off at every change from then on.
    const int64_t answersFromNs = server.holdBegun() ? server.holdEndedNs() + 200'000'000 : 0;
    int checked = 0;
    std::vector<std::string> off;
    for (const Change& change : watcher.changes()) {
        if (change.second <= 0 || change.second > int64_t(toneFrames)
            || recordedAt[size_t(change.second - 1)] == SIZE_MAX)
            continue;
        int64_t uncertaintyNs = 0;
        const int64_t heardNs = rig.recorder.heardAtNs(recordedAt[size_t(change.second - 1)], &uncertaintyNs);
        if (heardNs < 0)
            continue;
        ++checked;
        const double aheadMs = double(heardNs - change.first) / 1e6;
        const double toleranceMs = 20.0 + double(uncertaintyNs + change.uncertaintyNs()) / 1e6;
        const bool inTime = change.before >= answersFromNs && !(change.first >= pausedNs && change.before <= resumedNs);
        if (aheadMs > toleranceMs || (inTime && aheadMs < -toleranceMs))
            off.push_back(std::to_string(std::lround(aheadMs)) + " ms at frame " + std::to_string(change.second));
    }
    EXPECT_GT(checked, 50);
    EXPECT_LE(off.size(), size_t(checked) / 10)
        << "of " << checked << " changes of the count, these were ahead of the sink (or behind it once the server "
        << "answered again) by more than 20 ms: " << testing::PrintToString(off);
}

INSTANTIATE_TEST_SUITE_P(AudioOutput, AudioOutputHeldServer,
    testing::Values(HeldCase { "FirstSound", Moment::FirstSound, 0 },
        HeldCase { "FirstSoundHeld800ms", Moment::FirstSound, 800 },
        HeldCase { "FirstSoundHeld1200ms", Moment::FirstSound, 1200 },
        HeldCase { "FirstSoundHeld2500ms", Moment::FirstSound, 2500 }, HeldCase { "Pause", Moment::Pause, 0 },
        HeldCase { "PauseHeld800ms", Moment::Pause, 800 }, HeldCase { "PauseHeld1200ms", Moment::Pause, 1200 },
        HeldCase { "PauseHeld2500ms", Moment::Pause, 2500 }, HeldCase { "PauseCorkHeld800ms", Moment::PauseCork, 800 },
        HeldCase { "PauseCorkHeld1200ms", Moment::PauseCork, 1200 },
        HeldCase { "PauseCorkHeld2500ms", Moment::PauseCork, 2500 }, HeldCase { "Seek", Moment::Seek, 0 },
        HeldCase { "SeekHeld800ms", Moment::Seek, 800 }, HeldCase { "SeekHeld1200ms", Moment::Seek, 1200 },
        HeldCase { "SeekHeld2500ms", Moment::Seek, 2500 },
        HeldCase { "SeekFromItsStartHeld2500ms", Moment::SeekFromItsStart, 2500 }),
    [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

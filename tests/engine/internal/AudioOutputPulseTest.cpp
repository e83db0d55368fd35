// The output on the test run's PulseAudio server: what the count says was heard is checked against what the
// null sink actually played, recorded from its monitor.
#include "tests/engine/internal/MarkedTone.h"

using namespace kvr::engine::internal;
using namespace kvr::test::pulse;

TEST(AudioOutput, PulseCountRisesWhenTheToneIsHeardAndRunsInRealTime)
{
    PulseRig rig;
    ASSERT_TRUE(rig.recording);
    AudioOutputWasapi out;
    ASSERT_TRUE(out.start()) << out.lastError();
    ASSERT_EQ(out.sampleRate(), rate);
    ASSERT_EQ(out.channels(), 2);

    const size_t toneFrames = 3 * rate + 240;
    std::atomic<int> dry { 0 };
    std::atomic<int64_t> played { 0 };
    std::thread writer = writeTone(out, toneFrames, dry, played);
    CountWatcher watcher(played);
    const uint64_t underflowsBefore = kvr::platform::audio::pulseUnderflows();
    out.beginRendering(&played);
    writer.join();
    ASSERT_TRUE(waitFor([&] { return out.ring().buffered() == 0; }, 20s));
    // The endpoint's 200 ms and the sink's latency.
    ASSERT_TRUE(waitFor([&] { return played.load() >= int64_t(toneFrames); }, 20s));
    const uint64_t underflows = recordTheWholeTone(rig.recorder, toneFrames, underflowsBefore);
    out.stop();
    watcher.finish();

    const auto changes = watcher.changes();
    ASSERT_GE(changes.size(), 3u);
    const Change first = changes[0].second == 0 ? changes[1] : changes[0];
    ASSERT_GT(first.second, 0);
    // The count says `first.second` frames had been heard when it was seen; it rose above 0 that long before.
    const int64_t risesNs = first.first - first.second * 1000000000 / rate;

    const auto recorded = rig.recorder.samples();
    const Heard heard = listen(recorded);
    ASSERT_LT(heard.firstFrame, recorded.size() / 2) << "the tone never reached the sink";
    expectWholeTone(heard, toneFrames, underflows);
    if (kvr::test::sanitizedForThreads)
        return;
    int64_t heardUncertaintyNs = 0;
    const int64_t heardNs = rig.recorder.heardAtNs(heard.firstFrame, &heardUncertaintyNs);
    EXPECT_NEAR(double(risesNs - heardNs) / 1e6, 0.0, 10.0 + double(first.uncertaintyNs() + heardUncertaintyNs) / 1e6)
        << "ms between the count rising and the tone heard";

    // From one second in, the count runs at the sample rate: the frames counted over the span are the span's
    // frames less the silence the sink played in it.
    const auto from
        = std::find_if(changes.begin(), changes.end(), [&](auto& c) { return c.first >= risesNs + 1000000000; });
    ASSERT_NE(from, changes.end());
    const auto to
        = std::find_if(changes.begin(), changes.end(), [&](auto& c) { return c.second >= int64_t(toneFrames); });
    ASSERT_NE(to, changes.end());
    const int64_t spanNs = to->first - from->first;
    ASSERT_GT(spanNs, 1500000000) << "too little time to measure the rate";
    const double counted = double(to->second - from->second);
    const double expected = double(spanNs) * rate / 1e9;
    const double slack
        = expected * 0.02 + double(heard.gapFrames) + double(from->uncertaintyNs() + to->uncertaintyNs()) * rate / 1e9;
    EXPECT_NEAR(counted, expected, slack) << "frames counted in " << spanNs / 1000000 << " ms";

    // Every gap is the test's own writer falling behind, or the server's stream running dry.
    EXPECT_LE(uint64_t(heard.gaps), uint64_t(dry.load()) + underflows);
}

// The sound's last moment, shorter than the server waits for before it plays again, comes after the stream ran dry
// (a decoder that fell behind near the end): it is heard, and the count reaches it.
TEST(AudioOutput, PulsePlaysALastMomentThatCameAfterTheStreamRanDry)
{
    PulseRig rig;
    ASSERT_TRUE(rig.recording);
    AudioOutputWasapi out;
    ASSERT_TRUE(out.start()) << out.lastError();
    const size_t before = size_t(rate) / 2;
    const size_t last = 500; // about 10 ms
    std::atomic<int64_t> played { 0 };
    std::thread writer([&] {
        std::vector<float> chunk(2 * 480);
        size_t at = 0;
        const auto write = [&](size_t frames) {
            for (const size_t end = at + frames; at < end;) {
                const size_t n = std::min<size_t>(480, end - at);
                for (size_t i = 0; i < n; ++i) {
                    chunk[2 * i] = tone(at + i);
                    chunk[2 * i + 1] = mark(at + i);
                }
                if (out.ring().write(chunk.data(), 2 * n) < 2 * n)
                    return;
                at += n;
            }
        };
        write(before);
        // The output plays all there is, and the server runs dry.
        if (waitFor([&] { return played.load() >= int64_t(before); }, 20s))
            std::this_thread::sleep_for(300ms);
        write(last);
    });
    const uint64_t underflowsBefore = kvr::platform::audio::pulseUnderflows();
    out.beginRendering(&played);
    writer.join();
    EXPECT_TRUE(waitFor([&] { return played.load() >= int64_t(before + last); }, 20s))
        << "the count stopped at " << played.load() << " of " << before + last;
    const uint64_t underflows = recordTheWholeTone(rig.recorder, before + last, underflowsBefore);
    out.stop();
    EXPECT_GE(underflows, 1u) << "the server ran dry";
    expectWholeTone(listen(rig.recorder.samples()), before + last, underflows);
}

TEST(AudioOutput, PulsePauseKeepsEverySample)
{
    PulseRig rig;
    ASSERT_TRUE(rig.recording);
    AudioOutputWasapi out;
    ASSERT_TRUE(out.start()) << out.lastError();

    const size_t toneFrames = 2 * rate;
    ToneWriter writing(out, toneFrames);
    std::atomic<int64_t>& played = writing.played;
    const uint64_t underflowsBefore = kvr::platform::audio::pulseUnderflows();
    out.beginRendering(&played);
    ASSERT_TRUE(waitFor([&] { return played.load() > rate * 7 / 10; }, 20s));

    ++writing.pauses;
    out.pause();
    // Once paused, the count settles on what was heard. It is taken as settled after half a second without a
    // change: on a busy machine the render thread may take a good part of that to get to the pause at all.
    int64_t pausedAt = played.load();
    const auto settleBy = std::chrono::steady_clock::now() + 10s;
    for (int still = 0; still < 25 && std::chrono::steady_clock::now() < settleBy;) {
        std::this_thread::sleep_for(20ms);
        const int64_t now = played.load();
        still = now == pausedAt ? still + 1 : 0;
        pausedAt = now;
    }
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(played.load(), pausedAt) << "paused time does not count";
    CountWatcher watcher(played);
    out.resume();
    ++writing.pauses;

    writing.join();
    ASSERT_TRUE(waitFor([&] { return out.ring().buffered() == 0; }, 20s));
    ASSERT_TRUE(waitFor([&] { return played.load() >= int64_t(toneFrames); }, 20s));
    const uint64_t underflows = recordTheWholeTone(rig.recorder, toneFrames, underflowsBefore);
    out.stop();
    watcher.finish();

    const Heard heard = listen(rig.recorder.samples());
    size_t resumedAt = 0;
    expectWholeTone(heard, toneFrames, underflows, &resumedAt);
    if (kvr::test::sanitizedForThreads)
        return;
    EXPECT_GE(heard.gaps, 1) << "one silent stretch: the pause";
    EXPECT_LE(uint64_t(heard.gaps), 1 + uint64_t(writing.dry.load()) + underflows)
        << "and any the test's own writer or the server's stream running dry caused";
    // The count stopped at exactly what was heard, the tone comes back where it stopped, and the count moves on
    // when the tone is heard again, without a step.
    EXPECT_EQ(pausedAt, int64_t(resumedAt));
    const auto changes = watcher.changes();
    const auto rise = std::find_if(changes.begin(), changes.end(), [&](auto& c) { return c.second > pausedAt; });
    ASSERT_NE(rise, changes.end());
    const int64_t risesNs = rise->first - (rise->second - pausedAt) * 1000000000 / rate;
    int64_t heardUncertaintyNs = 0;
    const int64_t heardNs = rig.recorder.heardAtNs(heard.resumeFrame, &heardUncertaintyNs);
    EXPECT_NEAR(double(risesNs - heardNs) / 1e6, 0.0, 10.0 + double(rise->uncertaintyNs() + heardUncertaintyNs) / 1e6)
        << "ms between the count moving on and the tone heard again";
}

namespace {

// The real endpoints, with the render thread held at its next look at the padding for as long as the test says:
// the server then runs out of audio for real, as it does when the machine is too busy to run the thread.
struct RenderHold {
    std::atomic<int64_t> untilNs { 0 };
    std::atomic<int> served { 0 };

    void hold(std::chrono::milliseconds length)
    {
        untilNs.store(steadyNs() + std::chrono::nanoseconds(length).count());
    }
    void waitOut()
    {
        bool held = false;
        while (steadyNs() < untilNs.load()) {
            held = true;
            std::this_thread::sleep_for(1ms);
        }
        if (held)
            ++served;
    }
};

class HeldClient : public kvr::platform::audio::AudioClient {
public:
    HeldClient(std::unique_ptr<AudioClient> real, RenderHold& hold)
        : real(std::move(real))
        , gate(hold)
    {
    }
    using Status = kvr::platform::audio::Status;
    Status getMixFormat(kvr::platform::audio::MixFormat& f) override { return real->getMixFormat(f); }
    bool isFormatSupported(const kvr::platform::audio::MixFormat& f) override { return real->isFormatSupported(f); }
    Status initialize(const kvr::platform::audio::MixFormat& f, std::chrono::microseconds d) override
    {
        return real->initialize(f, d);
    }
    Status getBufferSize(uint32_t& frames) override { return real->getBufferSize(frames); }
    Status setEventHandle(kvr::platform::audio::Event* e) override { return real->setEventHandle(e); }
    Status getService(std::unique_ptr<kvr::platform::audio::RenderClient>& r) override { return real->getService(r); }
    Status getCurrentPadding(uint32_t& frames) override
    {
        gate.waitOut();
        return real->getCurrentPadding(frames);
    }
    Status start() override { return real->start(); }
    Status stop() override { return real->stop(); }
    Status discardQueued() override { return real->discardQueued(); }

private:
    std::unique_ptr<AudioClient> real;
    RenderHold& gate;
};

class HeldDevice : public kvr::platform::audio::Device {
public:
    HeldDevice(std::unique_ptr<Device> real, RenderHold& hold)
        : real(std::move(real))
        , gate(hold)
    {
    }
    kvr::platform::audio::Status activate(std::unique_ptr<kvr::platform::audio::AudioClient>& client) override
    {
        std::unique_ptr<kvr::platform::audio::AudioClient> inner;
        const auto status = real->activate(inner);
        if (inner)
            client = std::make_unique<HeldClient>(std::move(inner), gate);
        return status;
    }

private:
    std::unique_ptr<Device> real;
    RenderHold& gate;
};

class HeldEnumerator : public kvr::platform::audio::DeviceEnumerator {
public:
    explicit HeldEnumerator(RenderHold& hold)
        : real(kvr::platform::audio::createDeviceEnumerator())
        , gate(hold)
    {
    }
    kvr::platform::audio::Status getDefaultAudioEndpoint(std::unique_ptr<kvr::platform::audio::Device>& device) override
    {
        std::unique_ptr<kvr::platform::audio::Device> inner;
        const auto status = real->getDefaultAudioEndpoint(inner);
        if (inner)
            device = std::make_unique<HeldDevice>(std::move(inner), gate);
        return status;
    }

private:
    std::unique_ptr<DeviceEnumerator> real;
    RenderHold& gate;
};

} // namespace

// The render thread held for a table of lengths, each longer than the last, so the server runs out of audio and
// waits: the sound comes back after every one, nothing is lost or repeated, and the count of what was heard never
// runs ahead of the tone the sink played.
TEST(AudioOutput, PulseSoundComesBackAfterEveryStarve)
{
    PulseRig rig;
    ASSERT_TRUE(rig.recording);
    RenderHold gate;
    AudioOutputWasapi out([&gate] { return std::make_unique<HeldEnumerator>(gate); });
    ASSERT_TRUE(out.start()) << out.lastError();
    ASSERT_EQ(out.sampleRate(), rate);

    const std::vector<int> starvesMs { 40, 120, 250, 500, 1200 };
    const size_t toneFrames = (starvesMs.size() + 2) * size_t(rate);
    std::atomic<int> dry { 0 };
    std::atomic<int64_t> played { 0 };
    std::thread writer = writeTone(out, toneFrames, dry, played);
    CountWatcher watcher(played);
    const uint64_t underflowsBefore = kvr::platform::audio::pulseUnderflows();
    out.beginRendering(&played);
    for (size_t i = 0; i < starvesMs.size(); ++i) {
        const int64_t before = played.load();
        ASSERT_TRUE(waitFor([&] { return played.load() >= int64_t(i + 1) * rate * 9 / 10; }, 20s));
        gate.hold(std::chrono::milliseconds(starvesMs[i]));
        ASSERT_TRUE(waitFor([&] { return gate.served.load() == int(i + 1); }, 20s)) << "the hold never came";
        const int64_t resumedFrom = played.load();
        EXPECT_TRUE(waitFor([&] { return played.load() >= resumedFrom + rate / 5; }, 10s))
            << "no sound within 10 s after the render thread was held " << starvesMs[i] << " ms (count " << before
            << " -> " << played.load() << ")";
    }
    writer.join();
    ASSERT_TRUE(waitFor([&] { return out.ring().buffered() == 0; }, 20s));
    ASSERT_TRUE(waitFor([&] { return played.load() >= int64_t(toneFrames); }, 20s));
    const uint64_t underflows = recordTheWholeTone(rig.recorder, toneFrames, underflowsBefore);
    out.stop();
    watcher.finish();
    EXPECT_GE(underflows, 2u) << "the holds starved the server";

    std::vector<size_t> recordedAt;
    expectWholeTone(listen(rig.recorder.samples()), toneFrames, underflows, nullptr, &recordedAt);
    if (kvr::test::sanitizedForThreads)
        return;
    // Each change of the count says its last frame had been heard when it was seen.
    int checked = 0;
    for (const Change& c : watcher.changes()) {
        if (c.second <= 0 || c.second > int64_t(toneFrames) || recordedAt[size_t(c.second - 1)] == SIZE_MAX)
            continue;
        int64_t uncertaintyNs = 0;
        const int64_t heardNs = rig.recorder.heardAtNs(recordedAt[size_t(c.second - 1)], &uncertaintyNs);
        if (heardNs < 0)
            continue;
        ++checked;
        ASSERT_LE(double(heardNs - c.first) / 1e6, 10.0 + double(uncertaintyNs + c.uncertaintyNs()) / 1e6)
            << "ms the count ran ahead of the sink at frame " << c.second;
    }
    EXPECT_GT(checked, 100);
}

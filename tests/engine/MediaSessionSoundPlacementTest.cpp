// Where a medium's sound is heard against its pictures when its sound track is missing somewhere, measured from
// outside the player's clock: media with a tone at 0.48 s past every second (its pitch names the second) and a
// picture every 40 ms are played on a null sink of their own; the sink's monitor is recorded with the moment each
// fragment arrives, and pictures are taken as the video sink takes them, noting when each was shown. Each tone must
// be heard with its own picture.
#include "tests/engine/MediaSessionTestSupport.h"
#include "tests/engine/internal/MonitorRecorder.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

using namespace kvr::test::session;

namespace {

constexpr int64_t toneAtUs = 480'000; // past each second
constexpr int rate = MonitorRecorder::rate;

struct HeardTone {
    int64_t ns; // when it was heard, by the steady clock
    int64_t uncertaintyNs;
    int second; // which second of the medium its pitch names
};

// The tones in what the monitor recorded: each begins after at least 0.3 s of quiet; its pitch is read from its
// swings through +-0.1 (it peaks at 0.5) over 25 ms: 600 Hz + 100 Hz per second.
std::vector<HeardTone> heardTones(MonitorRecorder& recorder)
{
    const std::vector<float> stereo = recorder.samples();
    const size_t frames = stereo.size() / 2;
    const size_t window = rate / 40;
    std::vector<HeardTone> tones;
    size_t quiet = 0;
    for (size_t i = 0; i < frames; ++i) {
        if (std::fabs(stereo[2 * i]) < 0.2f) {
            ++quiet;
            continue;
        }
        if (quiet >= size_t(rate) * 3 / 10 && i + window < frames) {
            int swings = 0;
            bool high = stereo[2 * i] > 0;
            for (size_t j = i + 1; j < i + window; ++j) {
                if (high ? stereo[2 * j] < -0.1f : stereo[2 * j] > 0.1f) {
                    high = !high;
                    ++swings;
                }
            }
            HeardTone tone;
            tone.ns = recorder.heardAtNs(i, &tone.uncertaintyNs);
            tone.second = int(std::lround((swings / 2.0 * 40 - 600) / 100));
            if (tone.ns >= 0)
                tones.push_back(tone);
        }
        quiet = 0;
    }
    return tones;
}

int64_t nsOf(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// When the clock put the picture of media time `us` on screen: the first picture shown at or after it, less the
// media time between the two. When the render loop did not run at that moment (a busy machine stalls it), the
// picture was dropped as late and the moment lies on the clock's line between the pictures shown before and after
// it, as long as the loop's own longest stall (`stallNs`) explains the gap. -1 when no picture at or after it was
// shown in time (the pictures stood still).
int64_t pictureNs(const std::vector<RenderLoop::Shown>& shown, int64_t us, int64_t stallNs)
{
    const auto at = std::find_if(shown.begin(), shown.end(), [&](const auto& s) { return s.pts >= us - 1000; });
    if (at == shown.end())
        return -1;
    if (at->pts <= us + 40'000)
        return nsOf(at->at) - (at->pts - us) * 1000;
    if (at == shown.begin())
        return -1;
    const auto before = std::prev(at);
    if (nsOf(at->at) - nsOf(before->at) > stallNs + 100'000'000)
        return -1;
    const double share = double(us - before->pts) / double(at->pts - before->pts);
    return nsOf(before->at) + int64_t(share * double(nsOf(at->at) - nsOf(before->at)));
}

struct Offset {
    double ms; // sound less picture
    double uncertaintyMs; // how far the monitor may have placed the sound off
};

// Sound less picture for each tone heard in [fromNs, toNs), by the second it names.
std::map<int, Offset> offsetsOf(const std::vector<HeardTone>& tones, int64_t fromNs, int64_t toNs,
    const std::vector<RenderLoop::Shown>& shown, std::chrono::duration<double> stall)
{
    const auto stallNs = int64_t(stall.count() * 1e9);
    std::map<int, Offset> offsets;
    for (const HeardTone& tone : tones) {
        if (tone.ns < fromNs || tone.ns >= toNs)
            continue;
        const int64_t picture = pictureNs(shown, tone.second * 1'000'000LL + toneAtUs, stallNs);
        if (picture >= 0)
            offsets[tone.second] = { double(tone.ns - picture) / 1e6, double(tone.uncertaintyNs) / 1e6 };
    }
    return offsets;
}

std::string describe(const std::map<int, Offset>& offsets)
{
    std::string text;
    for (const auto& [second, offset] : offsets)
        text += std::to_string(second) + ": " + std::to_string(std::lround(offset.ms)) + " ms, ";
    return text;
}

// A null sink of the test's own with its monitor recorded, started before any sound is played: a fresh sink takes a
// new stream only once it has played out what it mixed ahead while idle.
struct Listening {
    PrivateSink sink;
    MonitorRecorder recorder;
    bool start()
    {
        std::string error;
        if (!sink.ok() || !recorder.start(sink.name + ".monitor", error))
            return false;
        return waitFor([&] { return !recorder.samples().empty(); }, 10s);
    }
};

} // namespace

namespace {

struct Expected {
    std::vector<int> seconds; // whose tones are heard
    double playS; // from play to the end; 0 when seeks make it shorter
    double toleranceMs = 40.0; // sound less picture, quiet
    double lateS = 0.8; // how much longer than playS it may take to end
    double lengthS = 0; // the length the session states at the end; 0: not looked at
};

// Each tone of the medium heard once, with its picture (the pictures shown as the video sink shows them), and the
// medium ending at its length after `since` (by default, when it was played). `during` runs once it plays.
void expectEachToneWithItsPicture(MediaSession& session, Listening& listening, const std::filesystem::path& media,
    const Expected& expected, const std::function<void()>& during = {},
    std::optional<Clock::time_point> since = std::nullopt)
{
    const size_t logFrom = logText().size();
    const int64_t fromNs = steadyNs();
    ASSERT_TRUE(session.open(media, 0)) << session.lastError();
    RenderLoop render(session);
    session.play();
    const auto played = since.value_or(Clock::now());
    if (during)
        during();
    ASSERT_TRUE(waitFor([&] { return session.reachedEnd(); }, 60s)) << "never reached its end";
    const double endedAfterS = std::chrono::duration<double>(Clock::now() - played).count();
    render.stop();
    // Wait for the last sound to reach the monitor.
    std::this_thread::sleep_for(300ms);

    const auto offsets
        = offsetsOf(heardTones(listening.recorder), fromNs, steadyNs(), render.shown(), render.longestStall());
    const double stallMs = render.longestStall().count() * 1000;
    SCOPED_TRACE(testing::Message() << "sound after picture: " << describe(offsets) << "render loop stalled " << stallMs
                                    << " ms at most; ended after " << endedAfterS << " s");
    std::printf("%s: sound after picture %s\n", media.filename().c_str(), describe(offsets).c_str());
    std::vector<int> heard;
    for (const auto& [second, offset] : offsets)
        heard.push_back(second);
    EXPECT_EQ(heard, expected.seconds);
    if (!kvr::test::sanitizedForThreads) {
        for (const auto& [second, offset] : offsets) {
            EXPECT_NEAR(offset.ms, 0.0, expected.toleranceMs + 2 * stallMs + offset.uncertaintyMs)
                << "the tone of second " << second;
        }
        if (expected.playS > 0) {
            EXPECT_GT(endedAfterS, expected.playS - 0.2);
            EXPECT_LT(endedAfterS, expected.playS + expected.lateS + render.totalStall().count());
        }
    }
    EXPECT_EQ(countOf(logText().substr(logFrom), "MediaSession: no audio heard"), 0u);
    // The length the window shows, and ends the entry by (its clock passing it by 3 s), is the played one.
    if (expected.lengthS > 0) {
        EXPECT_NEAR(double(session.durationUs()) / 1e6, expected.lengthS, 0.2);
    }
}

std::vector<int> secondsFrom(int from, int to, std::initializer_list<int> skip = {})
{
    std::vector<int> seconds;
    for (int s = from; s < to; ++s)
        if (std::find(skip.begin(), skip.end(), s) == skip.end())
            seconds.push_back(s);
    return seconds;
}

} // namespace

// One session plays the media one after the other, as a playlist does (so each is also the next item after a file
// with a hole): whole; with a hole of 3 s; with holes of 0.3 s and 2 s; starting 2 s after its pictures; ending 2 s
// before them; a seek into the hole and out of it again; a pause in the hole. Every tone the track has is heard,
// within 40 ms of its picture, the hole is silent, no sound is given up, and the file ends at its own length.
TEST(MediaSession, EachToneIsHeardWithItsOwnPicture)
{
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/test.sh";
    Listening listening;
    ASSERT_TRUE(listening.start());
    MediaSession session;

    // Waits, playing, until the clock passes `us`.
    const auto until = [&](int64_t us) { return waitFor([&] { return session.clockUs() >= us; }, 30s); };
    struct Case {
        const char* name;
        const char* fixture;
        std::vector<int> seconds; // whose tones are heard
        double lengthS; // from play to the end; 0 when seeks make it shorter
        std::function<void()> during;
    };
    const Case cases[] = {
        { "hole", "placed-hole.mkv", { 0, 1, 5, 6, 7 }, 8.0, {} },
        { "whole, after a hole", "placed-whole.mkv", { 0, 1, 2, 3, 4, 5, 6, 7 }, 8.0, {} },
        { "holes of 0.3 s and 2 s", "placed-gaps.mkv", { 0, 1, 2, 3, 6, 7 }, 8.0, {} },
        { "late start", "placed-late.mkv", { 2, 3, 4, 5, 6, 7 }, 8.0, {} },
        { "early end", "placed-early-end.mkv", { 0, 1, 2, 3, 4, 5 }, 8.0, {} },
        { "seek into the hole and out", "placed-hole.mkv", { 0, 1, 5, 6, 7 }, 0,
            [&] {
                ASSERT_TRUE(until(1'700'000));
                ASSERT_TRUE(session.seek(3'000'000));
                ASSERT_TRUE(until(3'800'000)) << "the clock stands still in the hole";
                ASSERT_TRUE(session.seek(5'200'000));
            } },
        { "pause in the hole", "placed-hole.mkv", { 0, 1, 5, 6, 7 }, 9.0,
            [&] {
                ASSERT_TRUE(until(3'000'000));
                session.pause();
                std::this_thread::sleep_for(1s);
                session.play();
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectEachToneWithItsPicture(
            session, listening, kvr::test::fixture(c.fixture), { c.seconds, c.lengthS }, c.during);
    }
    session.close();
}

namespace {

// A writer of MPEG-TS into a named pipe at the pace of its own clock, as a live feed arrives.
class LiveFeed {
public:
    LiveFeed(const std::filesystem::path& pipe, const std::vector<std::string>& ffmpegArgs)
    {
        if (::mkfifo(pipe.c_str(), 0600) != 0)
            return;
        std::vector<std::string> args = { "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y" };
        args.insert(args.end(), ffmpegArgs.begin(), ffmpegArgs.end());
        args.push_back(pipe.string());
        pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("ffmpeg", argv.data());
            ::_exit(127);
        }
    }
    ~LiveFeed()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool started() const { return pid > 0; }

private:
    pid_t pid = -1;
};

} // namespace

// A live feed (MPEG-TS arriving through a named pipe) whose sound drops out for 1.5 s: the clock goes on through the
// dropout without a jump, so no picture is left out, and when the sound comes back it comes at its own time: every
// tone after the dropout is heard with its picture, and the sound is never given up. (The feed's muxer holds the last
// sound before the dropout for a while; the picture waits for it.)
TEST(MediaSession, ALiveFeedStaysWithItsSoundOverADropout)
{
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/test.sh";
    Listening listening;
    ASSERT_TRUE(listening.start());

    const auto pipe = kvr::test::scratchDirectory() / "live-feed.ts";
    std::filesystem::remove(pipe);
    const LiveFeed feed(pipe,
        { "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=12", "-re", "-f", "lavfi", "-i",
            "aevalsrc=0.5*cos(2*PI*(600+100*floor(t))*(t-floor(t)-0.48))*between(t-floor(t)\\,0.48\\,0.51):s=48000:"
            "d=12",
            "-af", "aselect=not(between(t\\,4\\,5.5))", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
            "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-f",
            "mpegts" });
    ASSERT_TRUE(feed.started());

    MediaSession session;
    const size_t logFrom = logText().size();
    const int64_t fromNs = steadyNs();
    ASSERT_TRUE(session.open(pipe, 0)) << session.lastError();
    ASSERT_FALSE(session.canSeek());
    RenderLoop render(session);
    session.play();
    ASSERT_TRUE(waitFor([&] { return session.reachedEnd(); }, 60s)) << "never reached its end";
    render.stop();
    std::this_thread::sleep_for(300ms);

    const auto shown = render.shown();
    const auto offsets = offsetsOf(heardTones(listening.recorder), fromNs, steadyNs(), shown, render.longestStall());
    const double stallMs = render.longestStall().count() * 1000;
    SCOPED_TRACE(testing::Message() << "sound after picture: " << describe(offsets) << "render loop stalled " << stallMs
                                    << " ms at most");
    std::printf("live feed: sound after picture %s\n", describe(offsets).c_str());
    // The tone of 4 s and 5 s lie in the dropout; those of 6 s on come after it.
    for (int second = 6; second < 12; ++second) {
        ASSERT_TRUE(offsets.count(second)) << "the tone of second " << second << " was not heard with a picture";
        if (!kvr::test::sanitizedForThreads) {
            const Offset& offset = offsets.at(second);
            EXPECT_NEAR(offset.ms, 0.0, 100.0 + 2 * stallMs + offset.uncertaintyMs) << second;
        }
    }
    EXPECT_EQ(offsets.count(4) + offsets.count(5), 0u);
    // The clock never jumps: from the first second shown on, every picture is shown (a render loop kept from
    // running may miss some).
    int leftOut = 0;
    for (size_t i = 1; i < shown.size(); ++i) {
        if (shown[i - 1].pts >= 1'000'000)
            leftOut += int(std::max<int64_t>(0, (shown[i].pts - shown[i - 1].pts + 20'000) / 40'000 - 1));
    }
    if (!kvr::test::sanitizedForThreads) {
        EXPECT_LE(leftOut, 2 + int(render.totalStall().count() / 0.04)) << "pictures left out";
    }
    EXPECT_EQ(countOf(logText().substr(logFrom), "MediaSession: no audio heard"), 0u);
    session.close();
}

// One time line for sound and pictures, one medium after the other in one session: an MPEG-TS whose one sound PES
// is stamped an hour ahead, a Matroska file whose one sound block is stamped 30 s ahead, MPEG-TS sound with a hole
// of 14 s under pictures that go on, and three MPEG-TS recordings joined byte for byte (the clock steps back 95 s,
// then on again). Every tone is heard with its own picture and each medium ends at its own length.
TEST(MediaSession, SoundAndPicturesKeepOneTimeLine)
{
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/test.sh";
    Listening listening;
    ASSERT_TRUE(listening.start());
    MediaSession session;
    const std::vector<int> hole = secondsFrom(0, 20, { 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 });
    // Each ends within a second of its length, and states that length.
    const std::pair<const char*, Expected> media[] = {
        { "damaged-1h.ts", { secondsFrom(0, 12), 12.0, 40.0, 1.0, 12.0 } },
        { "damaged-30s.mkv", { secondsFrom(0, 12), 12.0, 40.0, 1.0, 12.0 } },
        { "hole-14s.ts", { hole, 20.0, 40.0, 1.0, 20.0 } },
        { "tones-spliced.ts", { secondsFrom(0, 15), 15.0, 40.0, 1.0, 15.0 } },
    };
    for (const auto& [fixture, expected] : media) {
        SCOPED_TRACE(fixture);
        expectEachToneWithItsPicture(session, listening, kvr::test::fixture(fixture), expected);
    }
    session.close();
}

// A live feed (MPEG-TS arriving through a named pipe at its own pace, no duration) whose one sound PES is stamped an
// hour ahead: the pictures and the sound go on past it with every tone in its place, and the feed ends when its
// writer does, so that the next entry can play.
TEST(MediaSession, ALiveFeedWithAWildTimestampPlaysOnAndEnds)
{
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/test.sh";
    Listening listening;
    ASSERT_TRUE(listening.start());

    const auto pipe = kvr::test::scratchDirectory() / "wild-feed.ts";
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string bytes = kvr::test::readFile(kvr::test::fixture("damaged-1h.ts"));
    ASSERT_FALSE(bytes.empty());
    std::atomic<bool> stopWriting { false };
    // The file's bytes at the pace of its 12 s, as a feed arrives; the pipe closes after the last.
    std::thread writer([&] {
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        const auto start = Clock::now();
        const double bytesPerSecond = double(bytes.size()) / 12.0;
        for (size_t at = 0; at < bytes.size() && !stopWriting;) {
            const size_t chunk = std::min<size_t>(188 * 32, bytes.size() - at);
            std::this_thread::sleep_until(start
                + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at / bytesPerSecond)));
            const ssize_t n = ::write(fd, bytes.data() + at, chunk);
            if (n <= 0)
                break;
            at += size_t(n);
        }
        ::close(fd);
    });

    MediaSession session;
    // The feed's 12 s count from when its writer began, before the open returned.
    expectEachToneWithItsPicture(session, listening, pipe, { secondsFrom(0, 12), 12.0, 100.0, 1.0 }, {}, Clock::now());
    stopWriting = true;
    writer.join();
    session.close();
}

// Audio-only media whose clock starts again (chained Ogg Opus of 6 s and 4 s, whose container states 4 s, and an
// MPEG-TS radio stream stepping back 33 s) play all their sound, one part after the other, and their length is the
// played one, so the window does not end them early.
TEST(MediaSession, AudioOnlyMediaWhoseClockStartsAgainPlayWhole)
{
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/test.sh";
    Listening listening;
    ASSERT_TRUE(listening.start());
    MediaSession session;
    struct Case {
        const char* fixture;
        std::vector<int> seconds; // the tones heard, in order
        double lengthS;
    };
    const Case cases[] = {
        { "chained.opus", { 0, 1, 2, 3, 4, 5, 0, 1, 2, 3 }, 10.0 },
        { "radio-back-33s.ts", { 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7 }, 16.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const int64_t fromNs = steadyNs();
        ASSERT_TRUE(session.open(kvr::test::fixture(c.fixture), 0)) << session.lastError();
        session.play();
        const auto played = Clock::now();
        ASSERT_TRUE(waitFor([&] { return session.reachedEnd(); }, 60s)) << "never reached its end";
        const double endedAfterS = std::chrono::duration<double>(Clock::now() - played).count();
        std::this_thread::sleep_for(300ms);
        // Every tone once, in order (where each lands in the sound is AudioDecoder's table; here a loaded machine's
        // underruns would move them).
        std::vector<int> heard;
        for (const HeardTone& tone : heardTones(listening.recorder)) {
            if (tone.ns >= fromNs)
                heard.push_back(tone.second);
        }
        EXPECT_EQ(heard, c.seconds);
        EXPECT_NEAR(double(session.durationUs()) / 1e6, c.lengthS, 0.2);
        // Not ended before all of it was heard.
        EXPECT_GT(endedAfterS, c.lengthS - 0.2);
    }
    session.close();
}

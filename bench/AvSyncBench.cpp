// How far the sound is from the picture, measured from outside the player's clock: a clip with a short tone at
// 0.48 s past every second and a picture every 40 ms is played by the bridge in a real window with the video sink;
// the null sink's monitor is recorded with the moment each fragment arrives (when each tone was heard), and each
// swap of the window notes the picture it showed (when each picture was on screen). For every tone, sound time less
// picture time of the same media instant: positive when the picture leads. The median over the first and the last
// ten seconds of a minute, for the first medium of a fresh window (as the program starts with a file) and for the
// next item in the window already drawing; runs interleave a quiet machine with one where a busy loop runs on every
// core at the player's priority. Two more cases measure the same way: "placed", media whose sound track is missing
// somewhere (H.264 and Opus in Matroska, as broadcast captures and recordings with a dropped microphone give them):
// a hole from 1/6 to 2/3 of the medium (10-40 s of a minute), sound starting 5 s after the first picture, sound
// ending a third before the pictures (20 s of a minute), played one after the other: each tone's offset, tones
// heard in a hole (none), and how long each medium played against its length; "speed", the whole medium with its
// speed changed to 0.5, 1.5 and 2 after 3 s: the median offset of the tones heard 3-10 s after the change. There the
// tone's pitch names its second (600 Hz + 100 Hz per second, modulo ten), read against the picture on screen.
// "timeline": the same for media whose timestamps are damaged or whose clock starts again: an MPEG-TS whose one
// sound PES is stamped an hour ahead and a Matroska file whose one sound block is stamped 30 s ahead (at half the
// length), MPEG-TS sound with a hole of 14 s under pictures that go on, three MPEG-TS parts joined byte for byte.
// Run it where the tests run (--cases takes any of start, placed, speed, timeline; all by default):
//   source scripts/test-services.sh && kvr_services_start && build/bench/kvr_bench_av_sync [--seconds 60] [--runs 3]
//   [--cases start,placed,speed,timeline]
#include "bench/RecordingSource.h"
#include "engine/MediaSession.h"
#include "tests/engine/internal/MonitorRecorder.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/video/VideoSink.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

#include <spdlog/spdlog.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kvr::bench::RecordingSource;
using kvr::engine::MediaSession;
using kvr::ui::MediaSessionBridge;
using kvr::ui::VideoSink;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr double kToneAt = 0.48; // past each whole second: picture 12 at 25 pictures a second
constexpr double kToneLength = 0.03;
constexpr double kPitchedLength = 0.06;

double pitchOf(int second)
{
    return 600.0 + 100.0 * (second % 10);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void serveFor(std::chrono::milliseconds duration)
{
    const auto start = Clock::now();
    while (Clock::now() - start < duration)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The tones as 16-bit stereo PCM, then muxed with a test pattern: PCM as is, or, with `opusFilter`, Opus with
// that audio filter (which takes packets out) before the encoder. `encoder` replaces the pitched tones' encoder
// and container arguments (MP2 in MPEG-TS, say); `cut` takes a part of the tones ("-ss 20 -t 20") to go with
// `pictureSeconds` of pictures.
bool makeClip(const std::filesystem::path& clip, int seconds, const std::string& opusFilter = {},
    const std::string& encoder = "-c:a libopus -b:a 96k", const std::string& cut = {}, int pictureSeconds = 0)
{
    const bool pitched = !opusFilter.empty();
    const auto wav = clip.parent_path() / (pitched ? "pitched-tones.wav" : "tones.wav");
    {
        const uint32_t frames = uint32_t(seconds) * kRate;
        const uint32_t bytes = frames * 4;
        std::ofstream out(wav, std::ios::binary);
        auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        u32(36 + bytes);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(2);
        u32(kRate);
        u32(kRate * 4);
        u16(4);
        u16(16);
        out.write("data", 4);
        u32(bytes);
        std::vector<int16_t> frame(2);
        for (uint32_t i = 0; i < frames; ++i) {
            const double t = double(i) / kRate;
            const double into = t - std::floor(t) - kToneAt;
            // A cosine: its first sample is already loud, so the onset is exact. A pitched tone names its second
            // and lasts long enough to be read at twice the speed.
            const double hz = pitched ? pitchOf(int(t)) : 1000.0;
            const double length = pitched ? kPitchedLength : kToneLength;
            const double v = into >= 0 && into < length ? 0.5 * std::cos(2 * M_PI * hz * into) : 0.0;
            frame[0] = frame[1] = int16_t(std::lround(v * 32767));
            out.write(reinterpret_cast<const char*>(frame.data()), 4);
        }
    }
    const std::string make
        = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:"
          "duration="
        + std::to_string(pictureSeconds > 0 ? pictureSeconds : seconds) + " " + cut + " -i '" + wav.string()
        + "' -map 0:v -map 1:a -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "
        + (pitched ? "-af '" + opusFilter + "' " + encoder + " '" : "-c:a pcm_s16le '") + clip.string() + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "cannot generate the clip with ffmpeg\n");
        return false;
    }
    return true;
}

// The pictures swapped: when, and which.
struct Swap {
    int64_t ns;
    int64_t pts;
    uint64_t generation;
};

// A fresh window with the sink, fed by the bridge, its swaps noted on the render thread.
struct Stage {
    MediaSession session;
    MediaSessionBridge bridge;
    RecordingSource source { bridge };
    QQuickWindow window;
    VideoSink* sink = nullptr;
    std::mutex mutex;
    std::vector<Swap> swaps;

    Stage()
    {
        bridge.setSession(&session);
        window.resize(640, 360);
        sink = new VideoSink(window.contentItem());
        sink->setSize(QSizeF(640, 360));
        sink->setFrameSource(&source);
        QObject::connect(&bridge, &MediaSessionBridge::stateChanged, sink, &VideoSink::updateTimer);
        swaps.reserve(16384);
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window,
            [this] {
                const int64_t pts = source.takenPts.load();
                const uint64_t generation = session.generation();
                std::lock_guard lock(mutex);
                if (pts >= 0 && (swaps.empty() || swaps.back().pts != pts))
                    swaps.push_back({ steadyNs(), pts, generation });
            },
            Qt::DirectConnection);
    }
    std::vector<Swap> takeSwaps()
    {
        std::lock_guard lock(mutex);
        return std::move(swaps);
    }
};

// When each tone was heard: the first loud frame after a silence of 0.3 s, placed by the monitor's arrivals.
std::vector<int64_t> tonesHeard(MonitorRecorder& recorder, const std::vector<float>& stereo)
{
    std::vector<int64_t> heard;
    size_t quiet = 0;
    for (size_t i = 0; 2 * i < stereo.size(); ++i) {
        if (std::fabs(stereo[2 * i]) > 0.05f) {
            if (quiet >= size_t(kRate) * 3 / 10) {
                const int64_t ns = recorder.heardAtNs(i);
                if (ns >= 0)
                    heard.push_back(ns);
            }
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return heard;
}

// Sound less picture (ms) for every tone of one medium: those heard between `fromNs` and `toNs`, the first of
// them the medium's first, the rest a second apart (a tone lost shows as a gap of two).
std::map<int, double> offsetsOf(
    const std::vector<int64_t>& heard, int64_t fromNs, int64_t toNs, const std::vector<Swap>& swaps)
{
    std::map<int, double> offsets;
    int second = -1;
    int64_t previousNs = -1;
    for (int64_t soundNs : heard) {
        if (soundNs < fromNs || soundNs >= toNs)
            continue;
        second = previousNs < 0 ? 0 : second + std::max(1, int(std::lround(double(soundNs - previousNs) / 1e9)));
        previousNs = soundNs;
        const int64_t atUs = int64_t(std::llround((second + kToneAt) * 1e6));
        const auto shown
            = std::find_if(swaps.begin(), swaps.end(), [&](const Swap& s) { return s.pts >= atUs - 1000; });
        if (shown == swaps.end())
            continue;
        const int64_t pictureNs = shown->ns - (shown->pts - atUs) * 1000;
        offsets[second] = double(soundNs - pictureNs) / 1e6;
    }
    return offsets;
}

struct Figures {
    std::vector<double> first10; // one median per run
    std::vector<double> last10;
};

void addMedians(const std::map<int, double>& offsets, int seconds, Figures& figures)
{
    // KVR_BENCH_VERBOSE=1 prints every tone's offset.
    if (std::getenv("KVR_BENCH_VERBOSE")) {
        for (const auto& [second, ms] : offsets)
            std::fprintf(stderr, "%d:%.0f ", second, ms);
        std::fprintf(stderr, "\n");
    }
    std::vector<double> first;
    std::vector<double> last;
    for (const auto& [second, ms] : offsets) {
        if (second < 10)
            first.push_back(ms);
        else if (second >= seconds - 10)
            last.push_back(ms);
    }
    if (first.size() < 8 || last.size() < 8)
        std::fprintf(stderr, "only %zu and %zu of the 10 and 10 tones were placed\n", first.size(), last.size());
    figures.first10.push_back(median(first));
    figures.last10.push_back(median(last));
}

// A busy loop on every core, each in a process of its own at the default priority.
std::vector<pid_t> startBusyLoops()
{
    std::vector<pid_t> loops;
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            volatile uint64_t spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            loops.push_back(pid);
    }
    return loops;
}

void stopBusyLoops(std::vector<pid_t>& loops)
{
    for (pid_t pid : loops)
        ::kill(pid, SIGKILL);
    for (pid_t pid : loops)
        ::waitpid(pid, nullptr, 0);
    loops.clear();
}

// A pitched tone heard: when, and the second its pitch names, modulo ten.
struct PitchedTone {
    int64_t ns;
    int tenth;
};

// The first loud frame after a tenth of a second of quiet (at twice the speed the tones are half a second apart);
// its pitch from the length of its periods (rising swings through +-0.1; a tone peaks at 0.5). A tempo filter fades
// the tone's ends and, at half the speed, joins its pieces with dips where a count of swings over a fixed span loses
// several (1100 Hz read as 1000): the median period, refined by the mean of the periods near it, is not moved by a
// few periods lost or joined.
std::vector<PitchedTone> pitchedTonesHeard(MonitorRecorder& recorder, const std::vector<float>& stereo)
{
    std::vector<PitchedTone> heard;
    const size_t frames = stereo.size() / 2;
    const auto loud = [&](size_t i) { return std::fabs(stereo[2 * i]) >= 0.2f; };
    std::vector<size_t> rises;
    std::vector<double> periods;
    size_t quiet = 0;
    for (size_t i = 0; i < frames; ++i) {
        if (!loud(i)) {
            ++quiet;
            continue;
        }
        if (quiet >= size_t(kRate) / 10) {
            // The tone's end: the last loud frame before 5 ms of quiet.
            size_t end = i;
            for (size_t j = i, still = 0; j < frames && still < size_t(kRate) / 200; ++j) {
                still = loud(j) ? 0 : still + 1;
                if (loud(j))
                    end = j;
            }
            rises.clear();
            bool high = stereo[2 * i] > 0;
            for (size_t j = i + 1; j <= end; ++j) {
                if (high ? stereo[2 * j] < -0.1f : stereo[2 * j] > 0.1f) {
                    high = !high;
                    if (high)
                        rises.push_back(j);
                }
            }
            periods.clear();
            for (size_t k = 1; k < rises.size(); ++k)
                periods.push_back(double(rises[k] - rises[k - 1]));
            if (periods.size() >= 8) {
                const double typical = median(periods);
                double sum = 0;
                int count = 0;
                for (const double period : periods) {
                    if (period > typical * 0.8 && period < typical * 1.2) {
                        sum += period;
                        ++count;
                    }
                }
                const double hz = kRate / (sum / count);
                const int tenth = int(std::lround((hz - 600) / 100));
                const int64_t ns = recorder.heardAtNs(i);
                if (ns >= 0 && tenth >= 0 && tenth < 10)
                    heard.push_back({ ns, tenth });
            }
        }
        quiet = 0;
    }
    return heard;
}

// A tone of a medium: the second it belongs to and sound less picture (ms).
struct Placed {
    int second;
    double ms;
};

// The tones heard in [fromNs, toNs): each tone's second is the one of its pitch nearest to the picture on screen
// when it was heard, and its offset is taken against the picture of its own instant.
std::vector<Placed> placedOffsets(
    const std::vector<PitchedTone>& heard, int64_t fromNs, int64_t toNs, const std::vector<Swap>& swaps)
{
    std::vector<Placed> placed;
    for (const PitchedTone& tone : heard) {
        if (tone.ns < fromNs || tone.ns >= toNs)
            continue;
        auto onScreen = std::upper_bound(
            swaps.begin(), swaps.end(), tone.ns, [](int64_t ns, const Swap& s) { return ns < s.ns; });
        if (onScreen == swaps.begin())
            continue;
        --onScreen;
        const int near = int(std::lround(double(onScreen->pts) / 1e6 - kToneAt));
        int second = near - ((near - tone.tenth) % 10 + 10) % 10;
        if (near - second > 5)
            second += 10;
        const int64_t atUs = int64_t(std::llround((second + kToneAt) * 1e6));
        const auto shown
            = std::find_if(swaps.begin(), swaps.end(), [&](const Swap& s) { return s.pts >= atUs - 1000; });
        if (shown == swaps.end() || shown->pts > atUs + 100'000)
            continue;
        placed.push_back({ second, double(tone.ns - (shown->ns - (shown->pts - atUs) * 1000)) / 1e6 });
    }
    return placed;
}

// A null sink of the run's own, recorded from before anything plays.
struct Listening {
    PrivateSink sink;
    MonitorRecorder recorder;
    bool start()
    {
        std::string error;
        if (!sink.ok() || !recorder.start(sink.name + ".monitor", error)) {
            std::fprintf(stderr, "no private null sink or monitor: %s\n", error.c_str());
            return false;
        }
        for (const auto start = Clock::now(); recorder.samples().empty() && Clock::now() - start < 10s;)
            serveFor(10ms);
        return !recorder.samples().empty();
    }
};

// The medium of `stage` that plays after generation `left` has: its generation, once it plays.
bool playingAfter(Stage& stage, uint64_t left, uint64_t& playing, std::chrono::seconds within)
{
    for (const auto deadline = Clock::now() + within; Clock::now() < deadline;) {
        const uint64_t now = stage.session.generation();
        if (now != left && stage.session.state() == kvr::engine::PlayerState::Playing) {
            playing = now;
            return true;
        }
        serveFor(10ms);
    }
    return false;
}

std::vector<Swap> swapsOf(const std::vector<Swap>& swaps, uint64_t generation)
{
    std::vector<Swap> taken;
    std::copy_if(swaps.begin(), swaps.end(), std::back_inserter(taken),
        [&](const Swap& s) { return s.generation == generation; });
    return taken;
}

// Per run: one value per figure.
using RunFigures = std::map<std::string, std::vector<double>>;

struct PlacedClip {
    std::string name;
    std::filesystem::path path;
    int silentFrom; // seconds whose tones are missing: [silentFrom, silentTo)
    int silentTo;
};

// One run of the placed media, played one after the other by the bridge as a playlist.
bool runPlaced(const std::vector<PlacedClip>& clips, int seconds, const std::string& load, RunFigures& figures)
{
    Listening listening;
    if (!listening.start())
        return false;
    Stage stage;
    QStringList playlist;
    for (const PlacedClip& clip : clips)
        playlist << QString::fromStdString(clip.path.string());
    stage.bridge.restorePlaylist(playlist, 0);
    stage.window.show();
    if (!stage.bridge.openEntry(0))
        return false;
    struct Played {
        uint64_t generation;
        int64_t fromNs;
        int64_t toNs;
    };
    std::vector<Played> played;
    uint64_t generation = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        if (!playingAfter(stage, generation, generation, std::chrono::seconds(seconds * 3)))
            return false;
        const int64_t fromNs = steadyNs();
        for (const auto deadline = Clock::now() + std::chrono::seconds(seconds * 3);
             stage.session.generation() == generation && Clock::now() < deadline;)
            serveFor(5ms);
        played.push_back({ generation, fromNs, steadyNs() });
    }
    serveFor(500ms);
    listening.recorder.stop();
    const auto swaps = stage.takeSwaps();
    const auto heard = pitchedTonesHeard(listening.recorder, listening.recorder.samples());
    for (size_t i = 0; i < clips.size(); ++i) {
        const PlacedClip& clip = clips[i];
        const auto placed
            = placedOffsets(heard, played[i].fromNs, played[i].toNs, swapsOf(swaps, played[i].generation));
        std::vector<double> offsets;
        double worst = 0;
        int where = 0;
        for (const Placed& p : placed) {
            if (p.second >= clip.silentFrom && p.second < clip.silentTo) {
                ++where;
                continue;
            }
            offsets.push_back(p.ms);
            worst = std::max(worst, std::fabs(p.ms));
        }
        if (std::getenv("KVR_BENCH_VERBOSE")) {
            for (const Placed& p : placed)
                std::fprintf(stderr, "%d:%.0f ", p.second, p.ms);
            std::fprintf(stderr, "\n");
        }
        const std::string name = load + "_placed_" + clip.name;
        figures[name + "_sound_after_picture_median"].push_back(median(offsets));
        figures[name + "_sound_after_picture_worst_abs"].push_back(worst);
        figures[name + "_tones_heard"].push_back(double(placed.size()));
        figures[name + "_tones_heard_where_the_track_has_none"].push_back(where);
        figures[name + "_played_s"].push_back(double(played[i].toNs - played[i].fromNs) / 1e9);
    }
    return true;
}

// One run of the speeds: for each, the whole medium in a fresh window, its speed changed after 3 s; the tones heard
// 3-10 s after the change.
bool runSpeeds(const std::filesystem::path& clip, int seconds, const std::string& load, RunFigures& figures)
{
    for (const double speed : { 0.5, 1.5, 2.0 }) {
        Listening listening;
        if (!listening.start())
            return false;
        Stage stage;
        stage.bridge.restorePlaylist({ QString::fromStdString(clip.string()) }, 0);
        stage.window.show();
        uint64_t generation = 0;
        if (!stage.bridge.openEntry(0) || !playingAfter(stage, 0, generation, std::chrono::seconds(seconds)))
            return false;
        serveFor(3s);
        stage.bridge.setSpeed(speed);
        const int64_t changedNs = steadyNs();
        uint64_t changed = 0;
        if (!playingAfter(stage, generation, changed, std::chrono::seconds(seconds)))
            return false;
        for (const auto until = Clock::now() + 10500ms; Clock::now() < until;)
            serveFor(10ms);
        listening.recorder.stop();
        const auto placed = placedOffsets(pitchedTonesHeard(listening.recorder, listening.recorder.samples()),
            changedNs + 3'000'000'000, changedNs + 10'000'000'000, swapsOf(stage.takeSwaps(), changed));
        std::vector<double> offsets;
        for (const Placed& p : placed)
            offsets.push_back(p.ms);
        if (std::getenv("KVR_BENCH_VERBOSE")) {
            for (const Placed& p : placed)
                std::fprintf(stderr, "%d:%.0f ", p.second, p.ms);
            std::fprintf(stderr, "\n");
        }
        char name[64];
        std::snprintf(name, sizeof name, "_speed_%.1f_", speed);
        figures[load + name + "sound_after_picture_3to10s_median"].push_back(median(offsets));
        figures[load + name + "tones_placed_3to10s"].push_back(double(offsets.size()));
    }
    return true;
}

// One run: a fresh window given the first clip at once, a minute of it, then the next item for a minute.
bool runOnce(const std::filesystem::path& first, const std::filesystem::path& next, int seconds, Figures& firstStart,
    Figures& nextItem)
{
    Listening listening;
    if (!listening.start())
        return false;
    MonitorRecorder& recorder = listening.recorder;

    Stage stage;
    stage.bridge.restorePlaylist({ QString::fromStdString(first.string()), QString::fromStdString(next.string()) }, 0);
    stage.window.show();
    const int64_t firstFromNs = steadyNs();
    if (!stage.bridge.openEntry(0))
        return false;
    // The medium playing, once its open is through (it runs on the bridge's own thread): its generation.
    const auto within = std::chrono::seconds(seconds * 3);
    uint64_t firstGeneration = 0;
    uint64_t nextGeneration = 0;
    if (!playingAfter(stage, 0, firstGeneration, within))
        return false;
    // The first medium ends by itself and the bridge goes on to the next, as it does in a playlist.
    for (const auto deadline = Clock::now() + std::chrono::seconds(seconds * 3);
         stage.session.generation() == firstGeneration && Clock::now() < deadline;)
        serveFor(5ms);
    const int64_t nextFromNs = steadyNs();
    if (!playingAfter(stage, firstGeneration, nextGeneration, within))
        return false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(seconds * 3);
         stage.session.generation() == nextGeneration && Clock::now() < deadline;)
        serveFor(20ms);
    if (stage.session.generation() == nextGeneration)
        return false;
    recorder.stop();
    const auto swaps = stage.takeSwaps();
    const auto heard = tonesHeard(recorder, recorder.samples());
    addMedians(offsetsOf(heard, firstFromNs, nextFromNs, swapsOf(swaps, firstGeneration)), seconds, firstStart);
    addMedians(offsetsOf(heard, nextFromNs, INT64_MAX, swapsOf(swaps, nextGeneration)), seconds, nextItem);
    return true;
}

// The time line media of main (paths in `clips`, in that order).
bool makeTimelineClips(
    const std::filesystem::path& dir, int seconds, int partSeconds, const std::vector<PlacedClip>& clips)
{
    const std::string ts = "-c:a mp2 -b:a 128k -f mpegts";
    const std::string retime = std::string("python3 '") + KVR_SOURCE_DIR + "/scripts/fixtures/retime.py' ";
    const std::string half = std::to_string(seconds / 2);
    const std::string holeFrom = std::to_string(seconds / 3);
    const std::string holeTo = std::to_string(seconds / 3 + 14);
    if (!makeClip(dir / "whole.ts", seconds, "anull", ts) || !makeClip(dir / "whole-damaged.mkv", seconds, "anull")
        || !makeClip(clips[2].path, seconds, "aselect=not(between(t\\," + holeFrom + "\\," + holeTo + "))", ts))
        return false;
    if (std::system(
            (retime + "ts-pes '" + (dir / "whole.ts").string() + "' '" + clips[0].path.string() + "' " + half + " 3600")
                .c_str())
            != 0
        || std::system((retime + "mkv-block '" + (dir / "whole-damaged.mkv").string() + "' '" + clips[1].path.string()
               + "' 2 " + half + " 30")
                           .c_str())
            != 0)
        return false;
    // Each part's sound in whole MP2 frames, so that it ends with its pictures and the next part starts on time.
    const double partSound = std::floor(partSeconds * kRate / 1152.0) * 1152.0 / kRate;
    std::string parts;
    const int offsets[] = { 100, 10, 100 };
    for (int i = 0; i < 3; ++i) {
        const auto part = dir / ("part-" + std::to_string(i) + ".ts");
        const std::string cut = "-ss " + std::to_string(i * partSeconds) + " -t " + std::to_string(partSound);
        if (!makeClip(
                part, seconds, "anull", ts + " -output_ts_offset " + std::to_string(offsets[i]), cut, partSeconds))
            return false;
        parts += " '" + part.string() + "'";
    }
    return std::system(("cat" + parts + " > '" + clips[3].path.string() + "'").c_str()) == 0;
}

void print(const char* name, const std::vector<double>& perRun, const char* unit = "ms")
{
    const auto [low, high] = std::minmax_element(perRun.begin(), perRun.end());
    std::printf("%s: %.1f %s (runs %.1f .. %.1f)\n", name, median(perRun), unit, *low, *high);
}

const char* unitOf(const std::string& figure)
{
    if (figure.size() >= 2 && figure.compare(figure.size() - 2, 2, "_s") == 0)
        return "s";
    return figure.find("tones_") != std::string::npos ? "tones" : "ms";
}

// The pitched media: whole; a hole from a sixth to two thirds; sound from 5 s on; sound ending a third early.
std::vector<PlacedClip> placedClips(const std::filesystem::path& dir, int seconds)
{
    return {
        { "whole", dir / "whole.mkv", 0, 0 },
        { "hole", dir / "hole.mkv", seconds / 6, seconds * 2 / 3 },
        { "late_start", dir / "late-start.mkv", 0, 5 },
        { "early_end", dir / "early-end.mkv", seconds - seconds / 3, seconds },
    };
}

bool makePlacedClips(const std::vector<PlacedClip>& placed, int seconds)
{
    const auto select = [](const std::string& expression) { return "aselect=" + expression; };
    const PlacedClip& hole = placed[1];
    const std::vector<std::string> filters = { select("1"),
        select("not(between(t\\," + std::to_string(hole.silentFrom) + "\\," + std::to_string(hole.silentTo) + "))"),
        select("gte(t\\,5)"), select("lt(t\\," + std::to_string(placed[3].silentFrom) + ")") };
    for (size_t i = 0; i < placed.size(); ++i) {
        if (!makeClip(placed[i].path, seconds, filters[i]))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KestruneBench"));
    QCoreApplication::setApplicationName(QStringLiteral("AvSyncBench"));
    spdlog::set_level(spdlog::level::err);
    int seconds = 60;
    int runs = 3;
    std::string cases = "start,placed,speed,timeline";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(15, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--cases") == 0)
            cases = argv[i + 1];
    }
    const auto wanted = [&](const char* name) {
        return ("," + cases + ",").find(std::string(",") + name + ",") != std::string::npos;
    };
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || !std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "kvr_bench_av_sync: needs an X display and a PulseAudio server (see the top)\n");
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("kvr-av-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto first = dir / "first.mkv";
    const auto next = dir / "next.mkv";
    // The last tone lies half a second before the end, which takes the bridge on to the next item.
    if (wanted("start")) {
        if (!makeClip(first, seconds))
            return 1;
        std::filesystem::copy_file(first, next);
    }
    const std::vector<PlacedClip> placed = placedClips(dir, seconds);
    if ((wanted("placed") || wanted("speed")) && !makePlacedClips(placed, seconds))
        return 1;

    // The time line media: an MPEG-TS whose one sound PES is stamped an hour ahead, a Matroska file whose one sound
    // block is stamped 30 s ahead (both at half the length), MPEG-TS sound with a hole of 14 s from a third of the
    // length under pictures that go on, and three MPEG-TS parts joined as recorders split them (the clock steps
    // back 95 s, then on again).
    const int partSeconds = seconds / 3;
    const std::vector<PlacedClip> timeline = {
        { "damaged_ts", dir / "damaged.ts", 0, 0 },
        { "damaged_mkv", dir / "damaged.mkv", 0, 0 },
        { "hole_ts", dir / "hole.ts", seconds / 3, seconds / 3 + 14 },
        { "spliced_ts", dir / "spliced.ts", 0, 0 },
    };
    if (wanted("timeline") && !makeTimelineClips(dir, seconds, partSeconds, timeline))
        return 1;

    std::map<std::string, Figures> figures;
    RunFigures more;
    for (int run = 0; run < runs; ++run) {
        for (const bool busy : { false, true }) {
            std::vector<pid_t> loops;
            if (busy)
                loops = startBusyLoops();
            const char* load = busy ? "busy" : "quiet";
            bool ok = true;
            if (wanted("start"))
                ok = runOnce(first, next, seconds, figures[std::string(load) + "_first_start"],
                    figures[std::string(load) + "_next_item"]);
            if (ok && wanted("placed"))
                ok = runPlaced(placed, seconds, load, more);
            if (ok && wanted("speed"))
                ok = runSpeeds(placed.front().path, seconds, load, more);
            if (ok && wanted("timeline"))
                ok = runPlaced(timeline, seconds, load, more);
            stopBusyLoops(loops);
            if (!ok) {
                std::fprintf(stderr, "run %d (%s) did not play through\n", run + 1, load);
                return 1;
            }
            std::fprintf(stderr, "run %d %s done\n", run + 1, load);
        }
    }
    for (const auto& [name, f] : figures) {
        print((name + "_sound_after_picture_first10s_median").c_str(), f.first10);
        print((name + "_sound_after_picture_last10s_median").c_str(), f.last10);
    }
    for (const auto& [name, perRun] : more)
        print(name.c_str(), perRun, unitOf(name));
    std::filesystem::remove_all(dir);
    return 0;
}

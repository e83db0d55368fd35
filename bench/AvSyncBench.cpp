// How far the sound is from the picture, measured from outside the player's clock: a clip with a short tone at
// 0.48 s past every second and a picture every 40 ms is played by the bridge in a real window with the video sink;
// the null sink's monitor is recorded with the moment each fragment arrives (when each tone was heard), and each
// swap of the window notes the picture it showed (when each picture was on screen). For every tone, sound time less
// picture time of the same media instant: positive when the picture leads. The median over the first and the last
// ten seconds of a minute, for the first medium of a fresh window (as the program starts with a file) and for the
// next item in the window already drawing; runs interleave a quiet machine with one where a busy loop runs on every
// core at the player's priority. Run it where the tests run:
//   source scripts/test-services.sh && kvr_services_start && build/bench/kvr_bench_av_sync [--seconds 60] [--runs 3]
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

// The tones as 16-bit stereo PCM, then muxed with a test pattern.
bool makeClip(const std::filesystem::path& clip, int seconds)
{
    const auto wav = clip.parent_path() / "tones.wav";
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
            // A cosine: its first sample is already loud, so the onset is exact.
            const double v = into >= 0 && into < kToneLength ? 0.5 * std::cos(2 * M_PI * 1000.0 * into) : 0.0;
            frame[0] = frame[1] = int16_t(std::lround(v * 32767));
            out.write(reinterpret_cast<const char*>(frame.data()), 4);
        }
    }
    const std::string make
        = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:"
          "duration="
        + std::to_string(seconds) + " -i '" + wav.string()
        + "' -map 0:v -map 1:a -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a pcm_s16le '" + clip.string()
        + "'";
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

// One run: a fresh window given the first clip at once, a minute of it, then the next item for a minute.
bool runOnce(const std::filesystem::path& first, const std::filesystem::path& next, int seconds, Figures& firstStart,
    Figures& nextItem)
{
    PrivateSink sink;
    MonitorRecorder recorder;
    std::string error;
    if (!sink.ok() || !recorder.start(sink.name + ".monitor", error)) {
        std::fprintf(stderr, "no private null sink or monitor: %s\n", error.c_str());
        return false;
    }
    for (const auto start = Clock::now(); recorder.samples().empty() && Clock::now() - start < 10s;)
        serveFor(10ms);

    Stage stage;
    stage.bridge.restorePlaylist({ QString::fromStdString(first.string()), QString::fromStdString(next.string()) }, 0);
    stage.window.show();
    const int64_t firstFromNs = steadyNs();
    if (!stage.bridge.openEntry(0))
        return false;
    // The medium playing, once its open is through (it runs on the bridge's own thread): its generation.
    auto playingAfter = [&](uint64_t left, uint64_t& playing) {
        for (const auto deadline = Clock::now() + std::chrono::seconds(seconds * 3); Clock::now() < deadline;) {
            const uint64_t now = stage.session.generation();
            if (now != left && stage.session.state() == kvr::engine::PlayerState::Playing) {
                playing = now;
                return true;
            }
            serveFor(10ms);
        }
        return false;
    };
    uint64_t firstGeneration = 0;
    uint64_t nextGeneration = 0;
    if (!playingAfter(0, firstGeneration))
        return false;
    // The first medium ends by itself and the bridge goes on to the next, as it does in a playlist.
    for (const auto deadline = Clock::now() + std::chrono::seconds(seconds * 3);
         stage.session.generation() == firstGeneration && Clock::now() < deadline;)
        serveFor(5ms);
    const int64_t nextFromNs = steadyNs();
    if (!playingAfter(firstGeneration, nextGeneration))
        return false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(seconds * 3);
         stage.session.generation() == nextGeneration && Clock::now() < deadline;)
        serveFor(20ms);
    if (stage.session.generation() == nextGeneration)
        return false;
    recorder.stop();
    const auto swaps = stage.takeSwaps();
    auto ofMedium = [&](uint64_t generation) {
        std::vector<Swap> taken;
        std::copy_if(swaps.begin(), swaps.end(), std::back_inserter(taken),
            [&](const Swap& s) { return s.generation == generation; });
        return taken;
    };
    const auto heard = tonesHeard(recorder, recorder.samples());
    addMedians(offsetsOf(heard, firstFromNs, nextFromNs, ofMedium(firstGeneration)), seconds, firstStart);
    addMedians(offsetsOf(heard, nextFromNs, INT64_MAX, ofMedium(nextGeneration)), seconds, nextItem);
    return true;
}

void print(const char* name, const std::vector<double>& perRun)
{
    const auto [low, high] = std::minmax_element(perRun.begin(), perRun.end());
    std::printf("%s: %.1f ms (runs %.1f .. %.1f)\n", name, median(perRun), *low, *high);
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
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(15, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || !std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "kvr_bench_av_sync: needs an X display and a PulseAudio server (see the top)\n");
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("kvr-av-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto first = dir / "first.mkv";
    const auto next = dir / "next.mkv";
    // The last tone lies half a second before the end, which takes the bridge on to the next item.
    if (!makeClip(first, seconds))
        return 1;
    std::filesystem::copy_file(first, next);

    std::map<std::string, Figures> figures;
    for (int run = 0; run < runs; ++run) {
        for (const bool busy : { false, true }) {
            std::vector<pid_t> loops;
            if (busy)
                loops = startBusyLoops();
            const char* load = busy ? "busy" : "quiet";
            const bool ok = runOnce(first, next, seconds, figures[std::string(load) + "_first_start"],
                figures[std::string(load) + "_next_item"]);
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
    std::filesystem::remove_all(dir);
    return 0;
}

// How far the pictures the video sink shows are from the heard clock when they reach the screen: the real sink in a
// window, fed by the player bridge on a 1080p30 H.264/AAC clip it generates, each picture measured at the swap
// that shows it (its pts minus the heard video clock then). The anchor is the engine alone in the same run with a
// 16 ms consumer that takes the due pictures as the sink does (measured as it takes them). The two sides take
// turns of 5 s, interleaved; medians and |p99| printed. Before the turns, the start of a medium: the sound's lead
// over the first picture on screen (the heard clock 400 ms after that picture's swap, less the picture's pts and
// the time since the swap; positive: the sound runs ahead; the endpoint's buffer of silence from the wait makes it
// negative), and the heard clock less that pts at the swap itself, for the window, for the window with the sound
// let go at the decoded first picture, and for the engine alone (its first take counting as shown), interleaved,
// with how often the wait's bound rather than the picture started the sound; the same lead for a fresh window given
// the file before its first frame (as the program starts with a file) and for a seek in the playing window.
// "next-item [n]" measures only the next medium in the window already drawing, n times (20), with when its first
// picture was swapped and how often the bound let the sound go although that swap came within it; "steady" plays a
// minute after a start and prints each picture's offset from the heard clock at its swap from a second after the
// first picture on (the engine alone is not measured there). Run it where the tests run (add a busy loop per core
// for the loaded figures), e.g.
//   source scripts/test-services.sh && kvr_services_start && build/bench/kvr_bench_video_sink_sync [kind]
#include "bench/BenchClips.h"
#include "bench/RecordingSource.h"
#include "engine/MediaSession.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/video/VideoSink.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using kvr::bench::RecordingSource;
using kvr::engine::MediaSession;
using kvr::ui::MediaSessionBridge;
using kvr::ui::VideoSink;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 3;
constexpr int kStarts = 7;
constexpr auto kTurn = 5s;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

double absP99(const std::vector<double>& values)
{
    std::vector<double> absolute;
    for (double v : values)
        absolute.push_back(std::abs(v));
    return percentile(absolute, 0.99);
}

void serveFor(std::chrono::milliseconds duration)
{
    const auto start = Clock::now();
    while (Clock::now() - start < duration)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The pictures the window showed while recording, as offsets from the heard clock at their swap; written on the
// render thread, read on the main thread.
struct SwapRecord {
    std::mutex mutex;
    std::vector<double> shown;
    bool recording = false;
    int64_t lastSwappedPts = -1;
    // The start of a medium: armed before its open, then its first picture swapped and when. A seek's start takes
    // only a picture from `startMinPts` on.
    bool startArmed = false;
    int64_t startMinPts = 0;
    int64_t startPts = -1;
    int64_t startClockUs = 0;
    Clock::time_point startSwap;

    void setRecording(bool on)
    {
        std::lock_guard lock(mutex);
        recording = on;
    }
};

// Each swap notes, on the render thread, the picture it showed; the slot outlives this call, so it holds pointers.
void recordSwaps(QQuickWindow& window, RecordingSource& source, MediaSession& session, SwapRecord& record)
{
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [source = &source, session = &session, record = &record] {
            const int64_t pts = source->takenPts.load();
            std::lock_guard lock(record->mutex);
            if (record->startArmed && pts >= record->startMinPts) {
                record->startArmed = false;
                record->startPts = pts;
                record->startClockUs = session->videoClockUs();
                record->startSwap = Clock::now();
            }
            if (!record->recording || pts < 0 || pts == record->lastSwappedPts)
                return;
            record->lastSwappedPts = pts;
            record->shown.push_back(double(pts - session->videoClockUs()) / 1000.0);
        },
        Qt::DirectConnection);
}

// The sink in its window.
void sinkTurn(MediaSession& windowSession, SwapRecord& record)
{
    windowSession.resume();
    serveFor(300ms);
    record.setRecording(true);
    serveFor(std::chrono::duration_cast<std::chrono::milliseconds>(kTurn));
    record.setRecording(false);
    windowSession.pause();
    serveFor(50ms);
}

// The engine alone, a 16 ms consumer.
void engineTurn(MediaSession& engineSession, std::vector<double>& engineOffsets)
{
    engineSession.state() == kvr::engine::PlayerState::Paused ? engineSession.resume() : engineSession.play();
    for (const auto start = Clock::now(); Clock::now() - start < 300ms;) {
        engineSession.takeFrame(engineSession.videoClockUs(), false);
        std::this_thread::sleep_for(16ms);
    }
    for (const auto start = Clock::now(); Clock::now() - start < kTurn;) {
        if (auto frame = engineSession.takeFrame(engineSession.videoClockUs(), false))
            engineOffsets.push_back(double(frame->pts - engineSession.videoClockUs()) / 1000.0);
        std::this_thread::sleep_for(16ms);
    }
    engineSession.pause();
}

struct StartFigures {
    // A window made, shown and given the file at once, as the program starts with a file: its first frame comes
    // after the open.
    std::vector<double> firstWindowLeadMs;
    int firstWindowRanOut = 0;
    // A seek in a window that plays.
    std::vector<double> seekLeadMs;
    int seekRanOut = 0;
    // The next medium in a window already drawing.
    std::vector<double> sinkLeadMs;
    // The window's starts with the sound let go when the decoder queues the first picture, as before the window
    // held it: the figure the change is judged by.
    std::vector<double> decodedRuleLeadMs;
    // The heard clock less the first picture's pts at the swap that shows it.
    std::vector<double> sinkAtSwapMs;
    std::vector<double> decodedRuleAtSwapMs;
    std::vector<double> engineLeadMs;
    int sinkRanOut = 0;
    int engineRanOut = 0;
    // From play to the swap of the next medium's first picture, and the starts whose sound the wait's bound let
    // go although that swap came within the bound.
    std::vector<double> sinkSwapAfterMs;
    int sinkRanOutBeforeSwap = 0;
};

// The longest the sound waits for a window to show the first picture.
constexpr double kHoldBoundMs = 5000;

double msSince(Clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - at).count();
}

// Waits for the armed start's first picture on screen, then the sound's lead over it 400 ms later (see the top).
bool measureStart(MediaSession& session, SwapRecord& record, double& leadMs, double& atSwapMs)
{
    const auto asked = Clock::now();
    for (;;) {
        serveFor(5ms);
        std::lock_guard lock(record.mutex);
        if (!record.startArmed)
            break;
        if (Clock::now() - asked > 20s)
            return false;
    }
    Clock::time_point swap;
    int64_t pts = 0;
    {
        std::lock_guard lock(record.mutex);
        swap = record.startSwap;
        pts = record.startPts;
        atSwapMs = double(record.startClockUs - pts) / 1000.0;
    }
    serveFor(std::chrono::duration_cast<std::chrono::milliseconds>(swap + 400ms - Clock::now()));
    leadMs = double(session.videoClockUs() - pts) / 1000.0 - msSince(swap);
    return true;
}

void armStart(SwapRecord& record, int64_t minPts)
{
    std::lock_guard lock(record.mutex);
    record.startArmed = true;
    record.startMinPts = minPts;
    record.startPts = -1;
}

// A fresh window shown and the file opened at once, before the window's first frame.
bool firstWindowStart(
    const std::filesystem::path& clip, MediaSession& session, RecordingSource& source, StartFigures& figures)
{
    session.close();
    source.takenPts = -1;
    QQuickWindow window;
    window.resize(1280, 720);
    auto* sink = new VideoSink(window.contentItem());
    sink->setSize(QSizeF(1280, 720));
    sink->setFrameSource(&source);
    SwapRecord record;
    recordSwaps(window, source, session, record);
    armStart(record, 0);
    window.show();
    if (!session.open(clip, 0))
        return false;
    session.play();
    sink->updateTimer();
    double lead = 0;
    double atSwap = 0;
    if (!measureStart(session, record, lead, atSwap))
        return false;
    figures.firstWindowLeadMs.push_back(lead);
    figures.firstWindowRanOut += session.audioStartRanOut() ? 1 : 0;
    session.close();
    sink->setFrameSource(nullptr);
    return true;
}

// A seek to `targetUs` in the window, playing.
bool seekStart(
    MediaSession& session, RecordingSource& source, SwapRecord& record, int64_t targetUs, StartFigures& figures)
{
    if (session.state() != kvr::engine::PlayerState::Playing)
        session.state() == kvr::engine::PlayerState::Paused ? session.resume() : session.play();
    serveFor(300ms);
    source.takenPts = -1;
    armStart(record, targetUs - 50'000);
    if (!session.seek(targetUs))
        return false;
    double lead = 0;
    double atSwap = 0;
    if (!measureStart(session, record, lead, atSwap))
        return false;
    figures.seekLeadMs.push_back(lead);
    figures.seekRanOut += session.audioStartRanOut() ? 1 : 0;
    return true;
}

// One start in the window; false when no picture reached the screen.
bool sinkStart(const std::filesystem::path& clip, MediaSession& session, VideoSink& sink, RecordingSource& source,
    SwapRecord& record, StartFigures& figures, bool decodedRule = false)
{
    session.close();
    source.takenPts = -1;
    armStart(record, 0);
    if (!session.open(clip, 0))
        return false;
    session.play();
    const auto playedAt = Clock::now();
    sink.updateTimer();
    const auto asked = Clock::now();
    for (;;) {
        serveFor(5ms);
        std::lock_guard lock(record.mutex);
        if (record.startPts >= 0)
            break;
        if (Clock::now() - asked > 10s)
            return false;
    }
    Clock::time_point swap;
    int64_t pts = 0;
    double atSwapMs = 0;
    {
        std::lock_guard lock(record.mutex);
        swap = record.startSwap;
        pts = record.startPts;
        atSwapMs = double(record.startClockUs - pts) / 1000.0;
    }
    (decodedRule ? figures.decodedRuleAtSwapMs : figures.sinkAtSwapMs).push_back(atSwapMs);
    serveFor(std::chrono::duration_cast<std::chrono::milliseconds>(swap + 400ms - Clock::now()));
    const double lead = double(session.videoClockUs() - pts) / 1000.0 - msSince(swap);
    if (decodedRule) {
        figures.decodedRuleLeadMs.push_back(lead);
    } else {
        const double swapAfterMs = std::chrono::duration<double, std::milli>(swap - playedAt).count();
        figures.sinkLeadMs.push_back(lead);
        figures.sinkSwapAfterMs.push_back(swapAfterMs);
        figures.sinkRanOut += session.audioStartRanOut() ? 1 : 0;
        figures.sinkRanOutBeforeSwap += session.audioStartRanOut() && swapAfterMs <= kHoldBoundMs ? 1 : 0;
    }
    session.pause();
    return true;
}

// One start of the engine alone, its first take counting as the picture shown.
bool engineStart(const std::filesystem::path& clip, MediaSession& session, StartFigures& figures)
{
    session.close();
    if (!session.open(clip, 0))
        return false;
    session.play();
    const auto asked = Clock::now();
    std::shared_ptr<kvr::engine::VideoFrame> first;
    while (!(first = session.takeFrame(session.videoClockUs(), false))) {
        if (Clock::now() - asked > 10s)
            return false;
        std::this_thread::sleep_for(16ms);
    }
    const auto taken = Clock::now();
    while (Clock::now() - taken < 400ms) {
        session.takeFrame(session.videoClockUs(), false);
        std::this_thread::sleep_for(16ms);
    }
    figures.engineLeadMs.push_back(double(session.videoClockUs() - first->pts) / 1000.0 - msSince(taken));
    figures.engineRanOut += session.audioStartRanOut() ? 1 : 0;
    session.pause();
    return true;
}

// The next medium in a window already drawing.
void printNextItemFigures(const StartFigures& f)
{
    const auto [sinkMin, sinkMax] = std::minmax_element(f.sinkLeadMs.begin(), f.sinkLeadMs.end());
    std::printf("start_sound_lead_sink_median: %.1f ms\n", percentile(f.sinkLeadMs, 0.5));
    std::printf("start_sound_lead_sink_min: %.1f ms\n", *sinkMin);
    std::printf("start_sound_lead_sink_max: %.1f ms\n", *sinkMax);
    std::printf("start_bound_released_sink: %d of %zu\n", f.sinkRanOut, f.sinkLeadMs.size());
    std::printf("start_bound_released_sink_swap_within_bound: %d\n", f.sinkRanOutBeforeSwap);
    std::printf("start_first_swap_after_play_sink_median: %.1f ms\n", percentile(f.sinkSwapAfterMs, 0.5));
    std::printf("start_first_swap_after_play_sink_max: %.1f ms\n", percentile(f.sinkSwapAfterMs, 1.0));
    std::printf("start_clock_at_first_swap_sink_median: %.1f ms\n", percentile(f.sinkAtSwapMs, 0.5));
    std::printf("start_clock_at_first_swap_sink_max: %.1f ms\n",
        *std::max_element(f.sinkAtSwapMs.begin(), f.sinkAtSwapMs.end()));
    std::fflush(stdout);
}

void printStartFigures(const StartFigures& f)
{
    const auto [engineMin, engineMax] = std::minmax_element(f.engineLeadMs.begin(), f.engineLeadMs.end());
    for (const auto& [name, leads, ranOut] : { std::tuple { "first_window", &f.firstWindowLeadMs, f.firstWindowRanOut },
             std::tuple { "seek", &f.seekLeadMs, f.seekRanOut } }) {
        const auto [low, high] = std::minmax_element(leads->begin(), leads->end());
        std::printf("start_sound_lead_%s_median: %.1f ms\n", name, percentile(*leads, 0.5));
        std::printf("start_sound_lead_%s_min: %.1f ms\n", name, *low);
        std::printf("start_sound_lead_%s_max: %.1f ms\n", name, *high);
        std::printf("start_bound_released_%s: %d of %zu\n", name, ranOut, leads->size());
    }
    printNextItemFigures(f);
    std::printf("start_sound_lead_sink_decoded_rule_median: %.1f ms\n", percentile(f.decodedRuleLeadMs, 0.5));
    std::printf("start_clock_at_first_swap_decoded_rule_median: %.1f ms\n", percentile(f.decodedRuleAtSwapMs, 0.5));
    std::printf("start_clock_at_first_swap_decoded_rule_max: %.1f ms\n",
        *std::max_element(f.decodedRuleAtSwapMs.begin(), f.decodedRuleAtSwapMs.end()));
    std::printf("start_sound_lead_engine_median: %.1f ms\n", percentile(f.engineLeadMs, 0.5));
    std::printf("start_sound_lead_engine_min: %.1f ms\n", *engineMin);
    std::printf("start_sound_lead_engine_max: %.1f ms\n", *engineMax);
    std::printf("start_bound_released_engine: %d of %zu\n", f.engineRanOut, f.engineLeadMs.size());
    std::fflush(stdout);
}

void printFigures(const std::vector<double>& shown, const std::vector<double>& engineOffsets)
{
    const double seconds = double(kRounds) * std::chrono::duration<double>(kTurn).count();
    std::printf("av_sink_median: %.1f ms\n", percentile(shown, 0.5));
    std::printf("av_sink_abs_p99: %.1f ms\n", absP99(shown));
    std::printf("av_sink_pictures: %zu of %.0f\n", shown.size(), seconds * 30);
    std::printf("av_engine_median: %.1f ms\n", percentile(engineOffsets, 0.5));
    std::printf("av_engine_abs_p99: %.1f ms\n", absP99(engineOffsets));
    std::printf("av_engine_pictures: %zu of %.0f\n", engineOffsets.size(), seconds * 30);
    std::printf(
        "av_median_difference_sink_minus_engine: %.1f ms\n", percentile(shown, 0.5) - percentile(engineOffsets, 0.5));
}

// The window the measures share: the sink in it, fed by the bridge through the recording source.
struct Stage {
    MediaSession session;
    MediaSessionBridge bridge;
    RecordingSource source { bridge };
    QQuickWindow window;
    VideoSink* sink = nullptr;
    SwapRecord record;

    Stage()
    {
        bridge.setSession(&session);
        window.resize(1280, 720);
        sink = new VideoSink(window.contentItem());
        sink->setSize(QSizeF(1280, 720));
        sink->setFrameSource(&source);
        window.show();
        recordSwaps(window, source, session, record);
        // The sink tells the bridge its window shows the pictures once the window is exposed.
        for (const auto start = Clock::now(); !window.isExposed() && Clock::now() - start < 10s;)
            serveFor(10ms);
        sink->updateTimer();
    }
};

// Every kind of start, interleaved, then the sink's turns against the engine's.
int runAll(const std::filesystem::path& clip, Stage& stage)
{
    MediaSession engineSession;
    std::vector<double> engineOffsets;
    StartFigures starts;
    for (int round = 0; round < kStarts; ++round) {
        // The fresh window's sink alone takes the pictures meanwhile.
        stage.sink->setFrameSource(nullptr);
        bool ok = firstWindowStart(clip, stage.session, stage.source, starts);
        stage.sink->setFrameSource(&stage.source);
        ok = ok && sinkStart(clip, stage.session, *stage.sink, stage.source, stage.record, starts);
        ok = ok && seekStart(stage.session, stage.source, stage.record, round % 2 ? 10'000'000 : 25'000'000, starts);
        stage.bridge.setPicturesOnScreen(false);
        ok = ok && sinkStart(clip, stage.session, *stage.sink, stage.source, stage.record, starts, true);
        stage.bridge.setPicturesOnScreen(true);
        if (!ok || !engineStart(clip, engineSession, starts)) {
            std::fprintf(stderr, "start failed in round %d (first window %zu, next item %zu, seek %zu)\n", round,
                starts.firstWindowLeadMs.size(), starts.sinkLeadMs.size(), starts.seekLeadMs.size());
            return 1;
        }
    }
    stage.session.close();
    engineSession.close();
    printStartFigures(starts);

    if (!stage.session.open(clip, 0) || !engineSession.open(clip, 0)) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    stage.session.play();
    stage.sink->updateTimer();
    serveFor(1500ms);
    stage.session.pause();

    for (int round = 0; round < kRounds; ++round) {
        sinkTurn(stage.session, stage.record);
        engineTurn(engineSession, engineOffsets);
    }
    stage.session.close();
    engineSession.close();

    std::lock_guard lock(stage.record.mutex);
    printFigures(stage.record.shown, engineOffsets);
    return 0;
}

// Only the next medium in the window already drawing, `starts` times.
int runNextItem(const std::filesystem::path& clip, Stage& stage, int starts)
{
    StartFigures figures;
    for (int i = 0; i < starts; ++i) {
        if (!sinkStart(clip, stage.session, *stage.sink, stage.source, stage.record, figures)) {
            std::fprintf(stderr, "start %d failed\n", i);
            return 1;
        }
    }
    stage.session.close();
    printNextItemFigures(figures);
    return 0;
}

// A minute of play after a start in the window: each picture's offset from the heard clock at its swap, from a
// second after the first picture on screen.
int runSteady(const std::filesystem::path& clip, Stage& stage)
{
    constexpr auto kSteady = 60s;
    stage.session.close();
    stage.source.takenPts = -1;
    armStart(stage.record, 0);
    if (!stage.session.open(clip, 0))
        return 1;
    stage.session.play();
    stage.sink->updateTimer();
    Clock::time_point swap;
    for (const auto asked = Clock::now();;) {
        serveFor(5ms);
        std::lock_guard lock(stage.record.mutex);
        if (!stage.record.startArmed) {
            swap = stage.record.startSwap;
            break;
        }
        if (Clock::now() - asked > 20s)
            return 1;
    }
    serveFor(std::chrono::duration_cast<std::chrono::milliseconds>(swap + 1s - Clock::now()));
    {
        std::lock_guard lock(stage.record.mutex);
        stage.record.shown.clear();
        stage.record.recording = true;
    }
    serveFor(std::chrono::duration_cast<std::chrono::milliseconds>(kSteady));
    stage.record.setRecording(false);
    const bool ranOut = stage.session.audioStartRanOut();
    stage.session.close();
    std::lock_guard lock(stage.record.mutex);
    std::vector<double> absolute;
    for (double v : stage.record.shown)
        absolute.push_back(std::abs(v));
    std::printf("steady_av_median: %.1f ms\n", percentile(stage.record.shown, 0.5));
    std::printf("steady_av_abs_median: %.1f ms\n", percentile(absolute, 0.5));
    std::printf("steady_av_abs_p99: %.1f ms\n", percentile(absolute, 0.99));
    std::printf("steady_av_abs_max: %.1f ms\n", percentile(absolute, 1.0));
    std::printf("steady_pictures: %zu of %.0f\n", absolute.size(), std::chrono::duration<double>(kSteady).count() * 30);
    std::printf("steady_start_bound_released: %d\n", ranOut ? 1 : 0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KestruneBench"));
    QCoreApplication::setApplicationName(QStringLiteral("VideoSinkSyncBench"));
    spdlog::set_level(spdlog::level::err);
    const std::string kind = argc > 1 ? argv[1] : "all";
    if (kind != "all" && kind != "next-item" && kind != "steady") {
        std::fprintf(stderr, "usage: kvr_bench_video_sink_sync [all | next-item [starts] | steady]\n");
        return 1;
    }
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        std::fprintf(stderr, "kvr_bench_video_sink_sync: needs an X display with GLX (see the top of the source)\n");
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("kvr-sink-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto clip = dir / "1080p30.mp4";
    // The steady run plays a minute after its first second.
    if (!kvr::bench::makeToneClip(clip, 30, kind == "steady" ? 65 : 40))
        return 1;

    Stage stage;
    int result = 0;
    if (kind == "next-item")
        result = runNextItem(clip, stage, argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
    else if (kind == "steady")
        result = runSteady(clip, stage);
    else
        result = runAll(clip, stage);
    std::filesystem::remove_all(dir);
    return result;
}

// What loading a long subtitle file costs, and whom it holds.
//
//     kvr_bench_subtitle_load [rounds, default 3]
//
// 1. The read itself (SubtitleRenderer::loadExternalFile): 600 events of nested \t chains (38 MB, every link past the
//    first few rewritten by the bounds) against an ordinary script of the same size, interleaved, median of the
//    rounds and their ratio (subtitle_load_nested_ms, subtitle_load_ordinary_ms, subtitle_load_nested_ratio).
// 2. The window's thread, with the player bridge and a real session on a short clip: the longest gap between two
//    turns of its event loop (a 1 ms timer) from the request until the file is shown, adding a file and switching
//    between two added files, a two-line file against a 25 MB script, interleaved (subtitle_hold_<what>_ms, median
//    and worst), the CPU time the window's thread spent meanwhile (subtitle_window_cpu_<what>_ms), the same two with
//    nothing asked for as long as each 25 MB one took (the anchor: what the machine's load alone makes of it;
//    subtitle_hold_idle_ms, subtitle_window_cpu_idle_ms), and how long until the 25 MB one shows
//    (subtitle_shown_25mb_ms).
// Ends with the one-minute load average (subtitle_load_machine_load).
#include "bench/BenchClips.h"
#include "engine/MediaSession.h"
#include "engine/internal/SubtitleRenderer.h"
#include "tests/support/LongSubtitleScripts.h"
#include "tests/support/qt/WindowProbe.h"
#include "ui/bridge/MediaSessionBridge.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using kvr::engine::MediaSession;
using kvr::engine::internal::SubtitleRenderer;
using kvr::ui::MediaSessionBridge;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double loadMs(const std::string& path)
{
    SubtitleRenderer renderer;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!renderer.loadExternalFile(path, error))
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Hold {
    double longestGapMs = 0;
    double shownMs = 0;
    // CPU time of the window's thread meanwhile (the probe timer's own included).
    double cpuMs = 0;
    bool shown = false;
};

// The same for `ms` with nothing asked: what the machine's load alone makes of the window's thread.
Hold idleWindow(double ms)
{
    Hold hold;
    kvr::test::WindowProbe probe;
    probe.start();
    QEventLoop loop;
    QTimer::singleShot(int(ms), &loop, &QEventLoop::quit);
    loop.exec();
    hold.longestGapMs = probe.longestGapMs;
    hold.cpuMs = probe.cpuMs();
    return hold;
}

// Runs `request` on the window's thread and turns its event loop until the bridge says what became of it.
Hold timeWindow(MediaSessionBridge& bridge, const std::function<void()>& request)
{
    Hold hold;
    QEventLoop loop;
    QElapsedTimer since;
    kvr::test::WindowProbe probe;
    const auto said = QObject::connect(&bridge, &MediaSessionBridge::osd, [&](const QString& text) {
        if (text.startsWith(QStringLiteral("Loading")))
            return;
        hold.shown = text.startsWith(QStringLiteral("Subtitles: "));
        hold.shownMs = double(since.nsecsElapsed()) / 1e6;
        loop.quit();
    });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer::singleShot(20, [&] {
        since.start();
        probe.start();
        request();
        probe.tick();
    });
    giveUp.start(300000);
    loop.exec();
    hold.longestGapMs = probe.longestGapMs;
    hold.cpuMs = probe.cpuMs();
    QObject::disconnect(said);
    if (!hold.shown)
        std::fprintf(stderr, "a subtitle file was not shown\n");
    return hold;
}

void loadAverage()
{
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    std::printf("subtitle_load_machine_load: %.1f\n", load);
}

// 1. The read.
void readFigures(const fs::path& dir, int rounds)
{
    const std::string nested = (dir / "nested.ass").string();
    const std::string nestedText = kvr::test::nestedAnimationScript(600);
    kvr::test::writeScript(nested, nestedText);
    const std::string ordinary = (dir / "ordinary.ass").string();
    kvr::test::writeScript(ordinary, kvr::test::ordinaryLongScript(nestedText.size()));
    std::vector<double> nestedMs;
    std::vector<double> ordinaryMs;
    for (int round = 0; round < rounds; ++round) {
        ordinaryMs.push_back(loadMs(ordinary));
        nestedMs.push_back(loadMs(nested));
    }
    std::printf("subtitle_load_size: %.1f MB\n", double(nestedText.size()) / 1e6);
    std::printf("subtitle_load_nested_ms: %.0f ms (worst %.0f)\n", median(nestedMs),
        *std::max_element(nestedMs.begin(), nestedMs.end()));
    std::printf("subtitle_load_ordinary_ms: %.0f ms (worst %.0f)\n", median(ordinaryMs),
        *std::max_element(ordinaryMs.begin(), ordinaryMs.end()));
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round)
        ratios.push_back(nestedMs[size_t(round)] / ordinaryMs[size_t(round)]);
    std::printf("subtitle_load_nested_ratio: %.2f\n", median(ratios));
    std::fflush(stdout);
}

// 2. The window's thread; false when the clip does not play.
bool windowFigures(const fs::path& dir, int rounds)
{
    const fs::path clip = dir / "clip.mp4";
    if (!kvr::bench::makeToneClip(clip, 25, 20, "640x360"))
        return false;
    const char* names[] = { "small-a.srt", "small-b.srt", "long-a.ass", "long-b.ass" };
    for (int i = 0; i < 2; ++i)
        kvr::test::writeScript(
            (dir / names[i]).string(), "1\n00:00:00,500 --> 00:00:20,000\nA short file " + std::to_string(i) + "\n\n");
    for (int i = 2; i < 4; ++i)
        kvr::test::writeScript((dir / names[i]).string(),
            kvr::test::ordinaryLongScript(25'000'000, "File " + std::to_string(i) + ", an ordinary line, number "));

    MediaSession session;
    MediaSessionBridge bridge;
    bridge.setSession(&session);
    bridge.restorePlaylist({ QString::fromStdString(clip.string()) }, 0);
    bridge.openEntry(0);
    QElapsedTimer opening;
    opening.start();
    while (bridge.state() != MediaSessionBridge::Playing && opening.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (bridge.state() != MediaSessionBridge::Playing) {
        std::fprintf(stderr, "the clip did not play\n");
        return false;
    }
    bridge.pause();

    std::vector<double> holds[4];
    std::vector<double> cpu[4];
    std::vector<double> idleHolds;
    std::vector<double> idleCpu;
    std::vector<double> shown;
    const auto record = [&](int what, const Hold& hold) {
        holds[what].push_back(hold.longestGapMs);
        cpu[what].push_back(hold.cpuMs);
        if (what % 2 == 1) {
            const Hold idle = idleWindow(hold.shownMs);
            idleHolds.push_back(idle.longestGapMs);
            idleCpu.push_back(idle.cpuMs);
        }
    };
    const auto file = [&](int i) { return QString::fromStdString((dir / names[i]).string()); };
    // The two short files, then the two long ones, are added once; switching goes between the two of a kind.
    for (int i = 0; i < 4; ++i)
        timeWindow(bridge, [&] { bridge.loadSubtitleFile(file(i)); });
    for (int round = 0; round < rounds; ++round) {
        for (int kind = 0; kind < 2; ++kind) {
            const bool isLong = kind == 1;
            // Added anew each round: the same path again is only a switch, so the long ones are copied under a
            // new name.
            const QString added = QString::fromStdString(
                (dir / ((isLong ? "long-" : "small-") + std::to_string(round) + (isLong ? ".ass" : ".srt"))).string());
            QFile::copy(file(isLong ? 2 : 0), added);
            const Hold add = timeWindow(bridge, [&] { bridge.loadSubtitleFile(added); });
            record(kind, add);
            if (isLong)
                shown.push_back(add.shownMs);
            // A switch to the other file of its kind, which is not in the renderer.
            const QString other = file(isLong ? 3 : 1);
            int id = -1;
            for (const QVariant& track : bridge.subtitleTracks())
                if (track.toMap().value("path").toString() == other)
                    id = track.toMap().value("id").toInt();
            record(2 + kind, timeWindow(bridge, [&] { bridge.selectSubtitleTrack(id); }));
        }
    }
    const char* labels[] = { "add_small", "add_25mb", "switch_small", "switch_25mb" };
    for (int i = 0; i < 4; ++i) {
        if (holds[i].empty())
            continue;
        std::printf("subtitle_hold_%s_ms: %.0f ms (worst %.0f)\n", labels[i], median(holds[i]),
            *std::max_element(holds[i].begin(), holds[i].end()));
        std::printf("subtitle_window_cpu_%s_ms: %.0f ms\n", labels[i], median(cpu[i]));
    }
    std::printf("subtitle_hold_idle_ms: %.0f ms (worst %.0f)\n", median(idleHolds),
        idleHolds.empty() ? 0.0 : *std::max_element(idleHolds.begin(), idleHolds.end()));
    std::printf("subtitle_window_cpu_idle_ms: %.0f ms\n", median(idleCpu));
    std::printf("subtitle_shown_25mb_ms: %.0f ms\n", median(shown));
    bridge.stop();
    bridge.setSession(nullptr);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KestruneBench"));
    QCoreApplication::setApplicationName(QStringLiteral("SubtitleLoadBench"));
    spdlog::set_level(spdlog::level::err);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path dir = fs::temp_directory_path() / ("kvr-subtitle-load-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    readFigures(dir, rounds);
    const bool played = windowFigures(dir, rounds);
    loadAverage();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return played ? 0 : 1;
}

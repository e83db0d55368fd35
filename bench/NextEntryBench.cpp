// Whether the player goes on to every next entry on a busy machine: the player bridge, with the video sink in a
// window, plays a playlist of one short clip (video and sound) repeated, the end of each entry leading to the next,
// on the test run's PulseAudio server. Counts the entries that played, those the user was told could not play, and
// those that did neither (passed over, or the player stopped, without a word; after such a stop it is started again
// at the entry after, so the count goes on), and the time from an entry's end to the next one playing. For the
// loaded figures run it on two cores beside four busy loops on them, e.g.
//   source scripts/test-services.sh && kvr_services_start
//   for i in 1 2 3 4; do taskset -c 0,1 sh -c 'while :; do :; done' & done
//   taskset -c 0,1 build/bench/kvr_bench_next_entry [changes]
#include "bench/BenchClips.h"
#include "engine/MediaSession.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/video/VideoSink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using kvr::engine::MediaSession;
using kvr::ui::MediaSessionBridge;
using kvr::ui::VideoSink;
using State = MediaSessionBridge::State;

namespace {

void serveFor(int ms)
{
    QElapsedTimer served;
    served.start();
    while (served.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

struct Tally {
    explicit Tally(int entries)
        : played(size_t(entries), false)
        , failed(size_t(entries), false)
    {
    }
    std::vector<bool> played;
    std::vector<bool> failed;
    int silentStops = 0;
    std::vector<double> changeMs;
    QElapsedTimer sinceEnd;
};

// Follows the bridge: an entry plays when the engine reaches Playing with it current; the end of an entry is its
// `played` report.
void follow(MediaSessionBridge& bridge, Tally& tally)
{
    QObject::connect(&bridge, &MediaSessionBridge::stateChanged, &bridge, [&bridge, &tally] {
        const int index = bridge.playlistIndex();
        if (bridge.state() != State::Playing || index < 0 || tally.played[size_t(index)])
            return;
        tally.played[size_t(index)] = true;
        if (tally.sinceEnd.isValid())
            tally.changeMs.push_back(double(tally.sinceEnd.nsecsElapsed()) / 1e6);
        tally.sinceEnd.invalidate();
    });
    QObject::connect(
        &bridge, &MediaSessionBridge::openFailed, &bridge, [&bridge, &tally](const QString&, const QString&) {
            const int index = bridge.playlistIndex();
            if (index >= 0)
                tally.failed[size_t(index)] = true;
        });
    QObject::connect(
        &bridge, &MediaSessionBridge::played, &bridge, [&tally](const QString&, qlonglong) { tally.sinceEnd.start(); });
}

// Plays the list through; false when it stalled.
bool playThrough(MediaSessionBridge& bridge, Tally& tally, int entries)
{
    const int last = entries - 1;
    QElapsedTimer idle;
    QElapsedTimer stalled;
    stalled.start();
    int lastIndex = -1;
    for (;;) {
        serveFor(20);
        const int index = bridge.playlistIndex();
        const State s = bridge.state();
        if (index != lastIndex || s == State::Playing) {
            lastIndex = index;
            stalled.restart();
        }
        if (s != State::Idle) {
            idle.invalidate();
            continue;
        }
        if (!idle.isValid())
            idle.start();
        // A moment of Idle belongs to every open; one that lasts is the player sitting still.
        if (idle.elapsed() < 2000)
            continue;
        if (index >= last && tally.played[size_t(last)])
            return true;
        if (stalled.elapsed() > 30000)
            return false;
        ++tally.silentStops;
        bridge.openEntry(std::max(index, 0) + 1 > last ? last : std::max(index, 0) + 1);
        idle.invalidate();
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KestruneBench"));
    QCoreApplication::setApplicationName(QStringLiteral("NextEntryBench"));
    spdlog::set_level(spdlog::level::err);
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        std::fprintf(stderr, "kvr_bench_next_entry: needs an X display with GLX (see the top of the source)\n");
        return 1;
    }
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const auto dir = std::filesystem::temp_directory_path() / ("kvr-next-entry-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto clip = dir / "entry.mp4";
    if (!kvr::bench::makeToneClip(clip, 30, 1, "640x360"))
        return 1;

    MediaSession session;
    MediaSessionBridge bridge;
    bridge.setSession(&session);
    bridge.setRepeatMode(MediaSessionBridge::RepeatOff);
    bridge.setShuffle(false);
    bridge.setPlayPlaylist(true);
    QQuickWindow window;
    window.resize(640, 360);
    auto* sink = new VideoSink(window.contentItem());
    sink->setSize(QSizeF(640, 360));
    sink->setBridge(&bridge);
    window.show();
    for (QElapsedTimer waited; !window.isExposed() && (!waited.isValid() || waited.elapsed() < 10000);) {
        if (!waited.isValid())
            waited.start();
        serveFor(10);
    }
    sink->updateTimer();

    const int entries = changes + 1;
    Tally tally(entries);
    follow(bridge, tally);
    bridge.playPaths(QStringList(entries, QString::fromStdString(clip.string())), 0);
    const bool finished = playThrough(bridge, tally, entries);
    bridge.stop();

    int played = 0;
    int failed = 0;
    int silent = 0;
    for (int i = 0; i < entries; ++i) {
        played += tally.played[size_t(i)] ? 1 : 0;
        failed += !tally.played[size_t(i)] && tally.failed[size_t(i)] ? 1 : 0;
        silent += !tally.played[size_t(i)] && !tally.failed[size_t(i)] ? 1 : 0;
    }
    std::printf("next_entry_changes: %d\n", changes);
    std::printf("next_entry_played: %d of %d\n", played, entries);
    std::printf("next_entry_failed_with_reason: %d\n", failed);
    std::printf("next_entry_silent: %d\n", silent);
    std::printf("next_entry_silent_stops: %d\n", tally.silentStops);
    std::printf("next_entry_change_median: %.1f ms\n", percentile(tally.changeMs, 0.5));
    std::printf("next_entry_change_max: %.1f ms\n", percentile(tally.changeMs, 1.0));
    if (!finished)
        std::printf("next_entry_stalled: 1\n");
    std::filesystem::remove_all(dir);
    return finished ? 0 : 1;
}

// What a crafted subtitle line costs the real player, set beside an ordinary one: the peak resident size of the
// player playing a 640×360 clip with an .ass beside it (loaded by itself), and of a burn-in conversion
// (kestrune --convert … --subs burn) of the same clip with the script inside. The crafted lines once cost gigabytes
// and froze the window; each should stay within 2× the ordinary line's figure. Cases interleaved, three rounds,
// median printed. Run it where the tests run, e.g.
//   source scripts/test-services.sh && kvr_services_start && build/bench/kvr_bench_subtitle_bounds
#include "bench/BenchProcess.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace kvr::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 3;

struct Case {
    const char* name;
    const char* playRes; // "X:Y"
    const char* text;
};

// The ordinary line first: the anchor of the others.
const Case kCases[] = {
    { "ordinary", "6:359", "{\\bord2\\frz45}Bomb" },
    { "xbord_blank", "6:359", "{\\ xbord100\\frz45}Bomb" },
    { "bord_bracket", "6:359", "{\\bord(100)\\frz45}Bomb" },
    { "drawing_30000", "640:360", "{\\p1\\frz4}m 0 0 l 30000 0 30000 30000 0 30000" },
};

std::string script(const Case& c)
{
    const std::string res = c.playRes;
    const size_t colon = res.find(':');
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: " + res.substr(0, colon)
        + "\nPlayResY: " + res.substr(colon + 1)
        + "\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, Outline, "
          "Shadow\nStyle: Default,sans-serif,60,&H00FFFFFF,2,0\n\n[Events]\nFormat: Layer, Start, End, Style, Name, "
          "MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.00,0:00:30.00,Default,,0,0,0,,"
        + c.text + "\n";
}

long long statusKiB(pid_t pid, const char* field)
{
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(field);
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + std::strlen(field));
}

// Peak resident KiB of the player showing the clip with its sidecar for a few seconds; -1 when it did not play.
long long playPeakKiB(const fs::path& scratch, const fs::path& clip)
{
    PlayerHome home { scratch / "player" };
    fs::remove_all(home.root);
    const pid_t pid = startProcess(KVR_PLAYER_EXE, { clip.string() }, home.environment());
    if (pid <= 0)
        return -1;
    const bool playing = waitUntil([&] { return readText(home.log()).find("-> Playing") != std::string::npos; }, 90s);
    // The line is on screen from the start; a few seconds of playing draw it many times over.
    if (playing)
        std::this_thread::sleep_for(5s);
    const long long peak = playing ? statusKiB(pid, "VmHWM:") : -1;
    endProcess(pid);
    // A figure of a player that never read the line would say nothing.
    if (readText(home.log()).find("Subtitles: loaded 1 events from external file") == std::string::npos) {
        std::fprintf(stderr, "the player did not load the sidecar:\n%s\n", readText(home.log()).c_str());
        return -1;
    }
    return peak;
}

// Peak resident KiB of a burn-in conversion of `input`; -1 when it failed.
long long burnPeakKiB(const fs::path& scratch, const fs::path& input)
{
    PlayerHome home { scratch / "convert" };
    fs::remove_all(home.root);
    const fs::path output = scratch / "burned.mp4";
    fs::remove(output);
    const pid_t pid = startProcess(KVR_PLAYER_EXE,
        { "--convert", input.string(), "--to", output.string(), "--vcodec", "h264", "--quality", "0", "--subs",
            "burn" },
        home.environment());
    if (pid <= 0)
        return -1;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

long long median(std::vector<long long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

} // namespace

int main()
{
    const fs::path scratch = makeScratch("kvr-subtitle-bounds-bench");
    if (scratch.empty()) {
        std::fprintf(stderr, "cannot make a scratch directory\n");
        return 1;
    }
    const fs::path clip = scratch / "clip.mkv";
    if (!run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=8 -f "
             "lavfi -i sine=frequency=440:sample_rate=48000:duration=8 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
             "-c:a aac -shortest '"
            + clip.string() + "'")) {
        std::fprintf(stderr, "cannot generate the clip\n");
        fs::remove_all(scratch);
        return 1;
    }
    // Per case: the clip with the script beside it, and the clip with the script inside.
    for (const Case& c : kCases) {
        const fs::path dir = scratch / c.name;
        fs::create_directories(dir);
        fs::copy_file(clip, dir / "clip.mkv");
        std::ofstream(dir / "clip.ass", std::ios::binary) << script(c);
        if (!run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + (dir / "clip.mkv").string() + "' -i '"
                + (dir / "clip.ass").string() + "' -map 0 -map 1 -c copy '" + (dir / "inside.mkv").string() + "'")) {
            std::fprintf(stderr, "cannot mux the script of %s\n", c.name);
            fs::remove_all(scratch);
            return 1;
        }
    }

    std::vector<std::vector<long long>> play(std::size(kCases)), burn(std::size(kCases));
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < std::size(kCases); ++i) {
            const fs::path dir = scratch / kCases[i].name;
            play[i].push_back(playPeakKiB(scratch, dir / "clip.mkv"));
            burn[i].push_back(burnPeakKiB(scratch, dir / "inside.mkv"));
            std::fprintf(stderr, "round %d %s: play %lld KiB, burn-in %lld KiB\n", round + 1, kCases[i].name,
                play[i].back(), burn[i].back());
        }
    }
    fs::remove_all(scratch);
    bool ok = true;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const long long p = median(play[i]);
        const long long b = median(burn[i]);
        ok = ok && p > 0 && b > 0;
        std::printf("subtitle_bounds_play_%s: %.1f MiB\n", kCases[i].name, double(p) / 1024);
        std::printf("subtitle_bounds_burn_%s: %.1f MiB\n", kCases[i].name, double(b) / 1024);
        if (i > 0) {
            std::printf(
                "subtitle_bounds_play_%s_vs_ordinary: %.2f ratio\n", kCases[i].name, double(p) / median(play[0]));
            std::printf(
                "subtitle_bounds_burn_%s_vs_ordinary: %.2f ratio\n", kCases[i].name, double(b) / median(burn[0]));
        }
    }
    if (!ok)
        std::fprintf(stderr, "a run failed (a figure of -1)\n");
    return ok ? 0 : 1;
}

// What a crafted subtitle script costs the real player, set beside an ordinary one: the peak resident size of the
// player playing a 640×360 clip with an .ass beside it (loaded by itself), and the peak resident size and the time of
// a burn-in conversion (kestrune --convert … --subs burn) of the same clip with the script inside. The crafted
// scripts once cost gigabytes, froze the window or never ended; each should stay within 2× the ordinary script's
// figures. Cases interleaved, three rounds, median printed. Run it where the tests run, e.g.
//   source scripts/test-services.sh && kvr_services_start && build/bench/kvr_bench_subtitle_bounds
#include "bench/BenchProcess.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace kvr::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 3;

const char* const kStyleFormat = "Format: Name, Fontname, Fontsize, PrimaryColour, ScaleX, ScaleY, Outline, Shadow\n";

std::string header(const std::string& styles, const char* info = "PlayResX: 640\nPlayResY: 360\n")
{
    return std::string("[Script Info]\nScriptType: v4.00+\n") + info + "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
        + kStyleFormat + styles
        + "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
}

std::string dialogue(const std::string& style, const std::string& text)
{
    return "Dialogue: 0,0:00:00.00,0:00:30.00," + style + ",,0,0,0,," + text + "\n";
}

std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

const std::string kSmall = "Style: Default,sans-serif,20,&H00FFFFFF,100,100,2,0\n";
const std::string kHuge = "Style: Huge,sans-serif,360,&H00FFFFFF,400,400,2,0\n";

struct Case {
    const char* name;
    std::function<std::string()> script;
};

// The ordinary script first: the anchor of the others.
const Case kCases[] = {
    { "ordinary", [] { return header(kSmall) + dialogue("Default", "{\\bord2\\frz45}An ordinary line of dialogue"); } },
    // Two styles of one name: libass takes the last, sized far beyond the first.
    { "duplicate_style",
        [] {
            return header(kSmall + "Style: Default,sans-serif,360,&H00FFFFFF,400,400,2,0\n")
                + dialogue("Default", "{\\p1}m 0 0 l 1200 0 1200 700 0 700");
        } },
    // A reset to no style returns to the event's own.
    { "reset_unknown_fs",
        [] { return header(kSmall + kHuge) + dialogue("Huge", "{\\rNope\\fs+150\\bord4}Grown beyond"); } },
    { "reset_starred",
        [] { return header(kSmall + kHuge) + dialogue("Huge", "{\\r*Huge\\p1}m 0 0 l 1200 0 1200 700 0 700"); } },
    // Any case of "default" is the style named Default.
    { "default_any_case",
        [] {
            return header("Style: default,sans-serif,20,&H00FFFFFF,100,100,2,0\nStyle: Default,sans-serif,360,"
                          "&H00FFFFFF,400,400,2,0\n")
                + dialogue("default", "{\\p1}m 0 0 l 1200 0 1200 700 0 700");
        } },
    { "drawing_from_origin", [] { return header(kSmall) + dialogue("Default", "{\\p1}l 60000 60000 60001 60000"); } },
    { "clip_from_origin",
        [] { return header(kSmall) + dialogue("Default", "{\\clip(l 60000 60000 60001 60000)}Masked"); } },
    { "many_drawings",
        [] {
            return header(kSmall) + dialogue("Default", repeated("{\\p1}m 0 0 l 1200 0 1200 700 0 700{\\p0}", 400));
        } },
    { "shear", [] { return header(kHuge) + dialogue("Huge", "{\\fay30\\fax30}Sheared far {\\t(\\fay100)}away"); } },
    { "unclosed_brace",
        [] { return header(kSmall) + repeated(dialogue("Default", "{" + repeated("letters ", 7500)), 8); } },
    { "nested_animations",
        [] {
            return header(kSmall) + repeated(dialogue("Default", "{" + repeated("\\t(", 21000) + "\\fs30}x"), 200);
        } },
};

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
    // A figure of a player that never read the script would say nothing.
    const std::string log = readText(home.log());
    if (log.find("Subtitles: loaded ") == std::string::npos
        || log.find("Subtitles: loaded 0 events") != std::string::npos) {
        std::fprintf(stderr, "the player did not load the sidecar:\n%s\n", readText(home.log()).c_str());
        return -1;
    }
    return peak;
}

struct Burn {
    long long peakKiB = -1; // -1: it failed, or did not end within the limit
    long long milliseconds = -1;
};

// A burn-in conversion of `input`: its peak resident KiB and how long it took. One that has not ended after five
// minutes is ended, with no figures.
Burn burnIn(const fs::path& scratch, const fs::path& input)
{
    PlayerHome home { scratch / "convert" };
    fs::remove_all(home.root);
    const fs::path output = scratch / "burned.mp4";
    fs::remove(output);
    const auto start = Clock::now();
    const pid_t pid = startProcess(KVR_PLAYER_EXE,
        { "--convert", input.string(), "--to", output.string(), "--vcodec", "h264", "--quality", "0", "--subs",
            "burn" },
        home.environment());
    if (pid <= 0)
        return {};
    int status = 0;
    rusage usage {};
    pid_t ended = 0;
    const bool done = waitUntil([&] { return (ended = wait4(pid, &status, WNOHANG, &usage)) != 0; }, 300s);
    if (!done) {
        ::kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        return {};
    }
    if (ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return { usage.ru_maxrss, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() };
}

// KVR_BENCH_CASES (names separated by commas) runs only those cases; the ordinary one always runs, as the anchor.
bool chosen(const char* name)
{
    const char* list = std::getenv("KVR_BENCH_CASES");
    if (!list || !*list || std::strcmp(name, kCases[0].name) == 0)
        return true;
    const std::string names = std::string(",") + list + ",";
    return names.find(std::string(",") + name + ",") != std::string::npos;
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
        std::ofstream(dir / "clip.ass", std::ios::binary) << c.script();
        if (!run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + (dir / "clip.mkv").string() + "' -i '"
                + (dir / "clip.ass").string() + "' -map 0 -map 1 -c copy '" + (dir / "inside.mkv").string() + "'")) {
            std::fprintf(stderr, "cannot mux the script of %s\n", c.name);
            fs::remove_all(scratch);
            return 1;
        }
    }

    std::vector<std::vector<long long>> play(std::size(kCases)), burn(std::size(kCases)), took(std::size(kCases));
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < std::size(kCases); ++i) {
            if (!chosen(kCases[i].name))
                continue;
            const fs::path dir = scratch / kCases[i].name;
            play[i].push_back(playPeakKiB(scratch, dir / "clip.mkv"));
            const Burn b = burnIn(scratch, dir / "inside.mkv");
            burn[i].push_back(b.peakKiB);
            took[i].push_back(b.milliseconds);
            std::fprintf(stderr, "round %d %s: play %lld KiB, burn-in %lld KiB in %lld ms\n", round + 1, kCases[i].name,
                play[i].back(), burn[i].back(), took[i].back());
        }
    }
    fs::remove_all(scratch);
    bool ok = true;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        if (!chosen(kCases[i].name))
            continue;
        const long long p = median(play[i]);
        const long long b = median(burn[i]);
        const long long t = median(took[i]);
        ok = ok && p > 0 && b > 0 && t > 0;
        std::printf("subtitle_bounds_play_%s: %.1f MiB\n", kCases[i].name, double(p) / 1024);
        std::printf("subtitle_bounds_burn_%s: %.1f MiB\n", kCases[i].name, double(b) / 1024);
        std::printf("subtitle_bounds_burn_time_%s: %lld ms\n", kCases[i].name, t);
        if (i > 0) {
            std::printf(
                "subtitle_bounds_play_%s_vs_ordinary: %.2f ratio\n", kCases[i].name, double(p) / median(play[0]));
            std::printf(
                "subtitle_bounds_burn_%s_vs_ordinary: %.2f ratio\n", kCases[i].name, double(b) / median(burn[0]));
            std::printf(
                "subtitle_bounds_burn_time_%s_vs_ordinary: %.2f ratio\n", kCases[i].name, double(t) / median(took[0]));
        }
    }
    if (!ok)
        std::fprintf(stderr, "a run failed (a figure of -1)\n");
    return ok ? 0 : 1;
}

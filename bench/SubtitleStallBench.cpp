// How long a costly subtitle script holds the player's window, against an ordinary script.
//
//     kvr_bench_subtitle_stall [rounds, default 3] [render ms, default 3000]
//
// Starts the real player on a 30-s clip with a sidecar beside it, in a fresh home each time, and reads the GUI
// watchdog's reports (its trace) over eight seconds of playback from two seconds in: the longest stall. Kinds, run
// interleaved in every round:
//   control   an ordinary line;
//   slow      the same line with every libass render made to spend `render ms` of CPU first (the tests' gate
//             library preloaded), as a script that costs libass that much does;
//   drawings  a crafted script: one event of a hundred drawings, each the size of the script.
// Then SIGTERM, and the time until the process is gone. Prints per kind the median and the worst of the rounds
// (subtitle_stall_<kind>, _max; subtitle_quit_<kind>), the peak resident size of the last round
// (subtitle_peak_rss_<kind>) and the one-minute load average at the end (subtitle_stall_load).
#include "bench/BenchProcess.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace kvr::bench;
using namespace std::chrono_literals;

namespace {

struct Kind {
    const char* name;
    long renderMs;
    bool drawings;
};

struct Run {
    long long stallMs = -1;
    long long quitMs = -1;
    long long peakKiB = 0;
};

std::string ordinaryScript()
{
    return "1\n00:00:00,000 --> 00:00:30,000\nA line on screen the whole time\n\n";
}

std::string drawingScript()
{
    std::string text = "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n[V4+ Styles]\n"
                       "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
                       "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
                       "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                       "Style: Default,sans-serif,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,"
                       "0,1,2,0,2,10,10,10,1\n\n[Events]\n"
                       "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                       "Dialogue: 0,0:00:00.00,0:00:30.00,Default,,0,0,0,,";
    for (int i = 0; i < 100; ++i)
        text += "{\\p1}m 0 0 l 384 0 384 288 0 288{\\p0}x";
    return text + "\n";
}

long long peakKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return 0;
}

// The play clock of the newest statistics line while playing; -1 before the first.
long long playClockUs(const std::string& log)
{
    long long clock = -1;
    size_t at = 0;
    while ((at = log.find("clock_us=", at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        if (log.substr(at, end - at).find("state=Playing") != std::string::npos)
            clock = std::stoll(log.substr(at + 9));
        at += 9;
    }
    return clock;
}

long long longestStall(const std::string& trace)
{
    static const std::regex stallLine("GUI thread stalled ([0-9]+)ms");
    long long longest = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), stallLine); it != std::sregex_iterator(); ++it)
        longest = std::max(longest, std::stoll((*it)[1].str()));
    return longest;
}

Run runOnce(const Kind& kind, const fs::path& scratch, int round)
{
    Run out;
    const fs::path home = scratch / (std::string(kind.name) + std::to_string(round));
    const fs::path media = home / "media";
    fs::create_directories(media);
    fs::copy_file(fs::path(KVR_FIXTURE_DIR) / "thirty-seconds.mp4", media / "Movie.mp4");
    std::ofstream(media / (kind.drawings ? "Movie.ass" : "Movie.srt"))
        << (kind.drawings ? drawingScript() : ordinaryScript());
    PlayerHome player { home };
    std::vector<std::string> env = player.environment();
    env.push_back("LD_PRELOAD=" KVR_SLOW_LIBASS);
    env.push_back("KVR_TEST_LIBASS_RENDER_MS=" + std::to_string(kind.renderMs));
    const pid_t pid = startProcess(KVR_PLAYER_EXE, { (media / "Movie.mp4").string() }, env);
    if (pid <= 0)
        return out;
    size_t from = 0;
    const bool started = waitUntil(
        [&] {
            from = readText(player.trace()).size();
            return playClockUs(readText(player.log())) >= 2'000'000;
        },
        120s);
    const bool played = started && waitUntil([&] { return playClockUs(readText(player.log())) >= 10'000'000; }, 120s);
    if (played) {
        out.stallMs = longestStall(readText(player.trace()).substr(from));
        out.peakKiB = peakKiB(pid);
    }
    const auto term = Clock::now();
    endProcess(pid);
    out.quitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - term).count();
    fs::remove_all(home);
    return out;
}

long long median(std::vector<long long> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const long renderMs = argc > 2 ? std::max(1L, std::atol(argv[2])) : 3000;
    const fs::path scratch = makeScratch("kvr-subtitle-stall");
    if (scratch.empty())
        return 1;
    const Kind kinds[] = { { "control", 0, false }, { "slow", renderMs, false }, { "drawings", 0, true } };
    std::vector<Run> runs[3];
    for (int round = 0; round < rounds; ++round)
        for (int k = 0; k < 3; ++k)
            runs[k].push_back(runOnce(kinds[k], scratch, round));
    for (int k = 0; k < 3; ++k) {
        std::vector<long long> stalls, quits;
        for (const Run& r : runs[k]) {
            stalls.push_back(r.stallMs);
            quits.push_back(r.quitMs);
        }
        std::printf("subtitle_stall_%s: %lld ms\n", kinds[k].name, median(stalls));
        std::printf("subtitle_stall_%s_max: %lld ms\n", kinds[k].name, *std::max_element(stalls.begin(), stalls.end()));
        std::printf("subtitle_quit_%s: %lld ms\n", kinds[k].name, median(quits));
        std::printf("subtitle_peak_rss_%s: %.1f MiB\n", kinds[k].name, double(runs[k].back().peakKiB) / 1024.0);
    }
    double load[1] = { 0 };
    if (getloadavg(load, 1) == 1)
        std::printf("subtitle_stall_load: %.2f\n", load[0]);
    fs::remove_all(scratch);
    return 0;
}

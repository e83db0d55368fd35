// The differential run of the subtitle bounds at length: scripts generated from libass's own grammar
// (tests/engine/internal/SubtitleScriptGrammar.h), put through the bounds and drawn by libass at a small frame.
// Prints how many went beyond the bound (libass holding more than the renderer's cap and a frame's small blocks),
// the most libass held, and, for the tag reader alone, how many it let libass meet a far larger cap.
//   build/bench/kvr_bench_subtitle_differential [first seed] [count] [width] [height]
#include "tests/engine/internal/SubtitleDifferential.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kvr::test;

int main(int argc, char** argv)
{
    const uint64_t first = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    const uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const int width = argc > 3 ? std::atoi(argv[3]) : 160;
    const int height = argc > 4 ? std::atoi(argv[4]) : 90;
    if (!kvr::engine::internal::libassMeterAvailable()) {
        std::fprintf(stderr, "libass's memory cannot be counted here\n");
        return 1;
    }
    spdlog::set_level(spdlog::level::off);
    SubtitleDifferential differential(width, height);
    uint64_t over = 0, readerCapped = 0, compared = 0;
    int64_t worst = 0, worstReader = 0;
    uint64_t worstSeed = 0;
    double slowest = 0;
    uint64_t slowestSeed = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (uint64_t seed = first; seed < first + count; ++seed) {
        const GeneratedScript script = ScriptGrammar(seed).script();
        const auto start = std::chrono::steady_clock::now();
        // libass alone over the reader's texts is far slower where the reader lets much through: every tenth script.
        const DifferentialFigures f = differential.run(script, seed % 10 == 0);
        const double seconds = f.boundSeconds;
        (void)start;
        if (std::getenv("KVR_DIFFERENTIAL_VERBOSE"))
            std::fprintf(stderr, "seed %llu: bound %.1f MiB %.3f s, reader alone %.1f MiB %.3f s\n",
                static_cast<unsigned long long>(seed), double(f.boundPeak) / (1 << 20), f.boundSeconds,
                double(f.readerPeak) / (1 << 20), f.readerSeconds);
        if (seconds > slowest) {
            slowest = seconds;
            slowestSeed = seed;
        }
        if (f.boundPeak > worst) {
            worst = f.boundPeak;
            worstSeed = seed;
        }
        const bool beyond = f.boundPeak > f.cap + (int64_t(8) << 20);
        over += beyond;
        if (beyond)
            std::fprintf(stderr, "seed %llu: libass held %.1f MiB (cap %.1f MiB)\n",
                static_cast<unsigned long long>(seed), double(f.boundPeak) / (1 << 20), double(f.cap) / (1 << 20));
        compared += f.compared;
        readerCapped += f.readerCapped;
        worstReader = std::max(worstReader, f.readerPeak);
        if ((seed - first + 1) % 1000 == 0)
            std::fprintf(stderr, "%llu scripts, %llu beyond\n", static_cast<unsigned long long>(seed - first + 1),
                static_cast<unsigned long long>(over));
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("subtitle_differential_seeds: %llu..%llu at %dx%d\n", static_cast<unsigned long long>(first),
        static_cast<unsigned long long>(first + count - 1), width, height);
    std::printf("subtitle_differential_scripts: %llu count\n", static_cast<unsigned long long>(count));
    std::printf("subtitle_differential_beyond_bound: %llu count\n", static_cast<unsigned long long>(over));
    std::printf("subtitle_differential_most_held: %.1f MiB (seed %llu)\n", double(worst) / (1 << 20),
        static_cast<unsigned long long>(worstSeed));
    std::printf("subtitle_differential_reader_alone_at_cap: %llu count (of %llu compared, %lld MiB cap)\n",
        static_cast<unsigned long long>(readerCapped), static_cast<unsigned long long>(compared),
        static_cast<long long>(SubtitleDifferential::kReaderCap >> 20));
    std::printf("subtitle_differential_reader_alone_most_held: %.1f MiB\n", double(worstReader) / (1 << 20));
    std::printf("subtitle_differential_slowest_bound_script: %.3f s (seed %llu)\n", slowest,
        static_cast<unsigned long long>(slowestSeed));
    std::printf("subtitle_differential_time: %.1f s\n", total);
    return over == 0 ? 0 : 1;
}

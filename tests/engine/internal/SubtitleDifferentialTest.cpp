#include "tests/engine/internal/SubtitleDifferential.h"

#include "engine/internal/LibassMemory.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <cstdio>

using namespace kvr::test;

// Scripts generated from libass's own grammar, put through the bounds and drawn by libass at a small frame: whatever
// they spell, libass never holds more for the renderer than its cap (and the small blocks a frame's bookkeeping
// takes), and nothing crashes on the way. A fixed run of seeds here; bench/ runs far more.
TEST(SubtitleDifferential, NoGeneratedScriptGoesBeyondTheBound)
{
    ASSERT_TRUE(kvr::engine::internal::libassMeterAvailable());
    // libass warns of every style a script names and lacks; thousands of lines say nothing here.
    const auto level = spdlog::get_level();
    spdlog::set_level(spdlog::level::err);
    SubtitleDifferential differential(160, 90);
    int64_t worst = 0;
    int readerOver = 0;
    constexpr int kScripts = 300;
    for (uint64_t seed = 1; seed <= kScripts; ++seed) {
        const GeneratedScript script = ScriptGrammar(seed).script();
        const DifferentialFigures f = differential.run(script, seed % 4 == 0);
        worst = std::max(worst, f.boundPeak);
        readerOver += f.readerCapped;
        EXPECT_LE(f.boundPeak, f.cap + (int64_t(8) << 20)) << "seed " << seed << "\n" << script.header;
    }
    spdlog::set_level(level);
    std::printf("most libass held: %.1f MiB; of the scripts drawn with the reader's texts alone, %d met %lld MiB\n",
        double(worst) / (1 << 20), readerOver, static_cast<long long>(SubtitleDifferential::kReaderCap >> 20));
}

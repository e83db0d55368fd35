#include "engine/internal/SubtitleRenderer.h"

#include "engine/Logging.h"
#include "engine/PrivateDirectory.h"
#include "engine/internal/SubtitleText.h"
#include "tests/engine/internal/SubtitleTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

using namespace kvr::engine::internal;
using kvr::test::coveredPixels;
using kvr::test::SubripFeeder;

namespace {

constexpr int64_t kOpen = INT64_MAX;

// One solid rectangle of premultiplied BGRA.
std::vector<BitmapRect> solid(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t blue)
{
    BitmapRect rect { x, y, w, h, {} };
    for (int i = 0; i < w * h; ++i)
        rect.pixels.insert(rect.pixels.end(), { blue, 0, 0, 255 });
    std::vector<BitmapRect> rects;
    rects.push_back(std::move(rect));
    return rects;
}

// The blue byte of the overlay's first pixel: which solid event is shown (0 when none).
int shownBlue(SubtitleRenderer& renderer, int64_t timeUs)
{
    SubtitleOverlay out;
    renderer.flush();
    EXPECT_TRUE(renderer.renderInto(timeUs, 10, 10, 10, 10, out));
    return out.empty ? 0 : out.pixels[0];
}

std::string logText()
{
    return kvr::test::readFile(kvr::engine::privateDirectory() / "kvr.log");
}

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

int64_t statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(std::strlen(field)));
    return -1;
}

// How far the process's resident size rose above where it stood when `run` began.
int64_t peakRiseKiB(const std::function<void()>& run)
{
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from the present size
    const int64_t before = statusKiB("VmRSS:");
    run();
    return statusKiB("VmHWM:") - before;
}

// An event as the decoders hand it on, with `text` in the Text field.
std::string eventLine(const std::string& text)
{
    return "0,0,Default,,0,0,0,," + text;
}

// What one event of `text` in a script of `header` costs, drawn three times on a frame of the given size (of a
// video of that size, unless a storage size is given).
int64_t drawingCostKiB(
    const std::string& header, const char* text, int width, int height, int storageWidth = 0, int storageHeight = 0)
{
    SubtitleRenderer renderer;
    EXPECT_TRUE(renderer.openTextTrack(header.data(), header.size()));
    const std::string line = eventLine(text);
    renderer.addTextEvent(line.data(), line.size(), 0, 5000);
    SubtitleOverlay out;
    const int64_t rise = peakRiseKiB([&] {
        for (int64_t t : { 1000000, 2500000, 4000000 })
            renderer.renderInto(t, width, height, storageWidth > 0 ? storageWidth : width,
                storageHeight > 0 ? storageHeight : height, out);
    });
    EXPECT_FALSE(out.empty);
    return rise;
}

} // namespace

TEST(SubtitleRenderer, DuplicateTextEventsReachLibassOnce)
{
    SubtitleRenderer renderer;
    SubripFeeder live(renderer);
    SubripFeeder prescan(renderer);
    ASSERT_TRUE(live.opened && prescan.opened);
    live.feed("Hello", 1000, 2000);
    prescan.feed("Hello", 1000, 2000);
    live.feed("Hello", 1000, 2000); // again after a seek
    // Same text and start under another read order is the same event too.
    renderer.addTextEvent("77,0,Default,,0,0,0,,Hello", 26, 1000, 2000);
    ASSERT_EQ(renderer.textEvents().size(), 1u);

    prescan.feed("Hello", 5000, 2000);
    live.feed("Bye", 1000, 2000);
    renderer.addTextEvent("no field separator", 18, 9000, 1000);
    const auto events = renderer.textEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "Hello");
    EXPECT_EQ(events[0].startMs, 1000);
    EXPECT_EQ(events[0].durationMs, 2000);
    EXPECT_EQ(events[1].startMs, 5000);
    EXPECT_EQ(events[2].text, "Bye");
}

TEST(SubtitleRenderer, TextWithDefaultFontLandsInLowerThird)
{
    SubtitleRenderer renderer;
    SubripFeeder feeder(renderer);
    ASSERT_TRUE(feeder.opened);
    feeder.feed("Hello subtitles", 0, 4000);
    SubtitleOverlay out;
    ASSERT_TRUE(renderer.renderInto(1000000, 640, 360, 640, 360, out));
    ASSERT_FALSE(out.empty);
    ASSERT_EQ(out.width, 640);
    ASSERT_EQ(out.height, 360);
    ASSERT_EQ(out.pixels.size(), 640u * 360u * 4u);
    EXPECT_GT(coveredPixels(out, 240, 360), 100);
    EXPECT_EQ(coveredPixels(out, 0, 120), 0);
}

TEST(SubtitleRenderer, TextOverlayIsWrittenOnlyWhenSomethingChanged)
{
    SubtitleRenderer renderer;
    SubripFeeder feeder(renderer);
    ASSERT_TRUE(feeder.opened);
    feeder.feed("Hello", 1000, 2000);
    SubtitleOverlay out;

    EXPECT_TRUE(renderer.renderInto(0, 320, 180, 320, 180, out)); // first call clears
    EXPECT_TRUE(out.empty);
    EXPECT_FALSE(renderer.renderInto(500000, 320, 180, 320, 180, out)); // the clear happens once
    EXPECT_TRUE(renderer.renderInto(1500000, 320, 180, 320, 180, out));
    EXPECT_FALSE(out.empty);
    EXPECT_FALSE(renderer.renderInto(1600000, 320, 180, 320, 180, out));

    // A resize redraws at the new size although no subtitle changed.
    ASSERT_TRUE(renderer.renderInto(1700000, 640, 360, 640, 360, out));
    EXPECT_FALSE(out.empty);
    EXPECT_EQ(out.pixels.size(), 640u * 360u * 4u);
    EXPECT_FALSE(renderer.renderInto(1800000, 640, 360, 640, 360, out));

    renderer.flush();
    EXPECT_TRUE(renderer.renderInto(1800000, 640, 360, 640, 360, out));

    EXPECT_TRUE(renderer.renderInto(3500000, 640, 360, 640, 360, out)); // event over
    EXPECT_TRUE(out.empty);
    EXPECT_TRUE(out.pixels.empty());
    EXPECT_FALSE(renderer.renderInto(3600000, 640, 360, 640, 360, out));
    EXPECT_FALSE(renderer.renderInto(0, 0, 360, 640, 360, out)); // no target, nothing written
}

TEST(SubtitleRenderer, WithoutEventsTheOverlayIsClearedOncePerSize)
{
    SubtitleRenderer renderer;
    SubtitleOverlay out;
    out.empty = false;
    out.pixels.assign(16, 1);
    ASSERT_TRUE(renderer.renderInto(0, 2, 2, 0, 0, out));
    EXPECT_TRUE(out.empty);
    EXPECT_TRUE(out.pixels.empty());
    EXPECT_EQ(out.width, 2);
    EXPECT_FALSE(renderer.renderInto(1000, 2, 2, 0, 0, out));
    EXPECT_TRUE(renderer.renderInto(1000, 3, 2, 0, 0, out));
    EXPECT_FALSE(renderer.renderInto(2000, 3, 2, 0, 0, out));
}

TEST(SubtitleRenderer, BitmapEventsEndReplaceAndClear)
{
    SubtitleRenderer renderer;
    renderer.addBitmapEvent(1000000, kOpen, 10, 10, solid(0, 0, 10, 10, 10));
    renderer.addBitmapEvent(3000000, kOpen, 10, 10, solid(0, 0, 10, 10, 30));
    auto times = renderer.bitmapEventTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].endUs, 3000000); // open-ended until the next starts
    EXPECT_EQ(times[1].endUs, kOpen);
    EXPECT_EQ(shownBlue(renderer, 500000), 0);
    EXPECT_EQ(shownBlue(renderer, 2999999), 10);
    EXPECT_EQ(shownBlue(renderer, 3000000), 30);
    EXPECT_EQ(shownBlue(renderer, 60000000), 30);

    // An empty event ends the open one and is not stored.
    renderer.addBitmapEvent(5000000, kOpen, 10, 10, {});
    times = renderer.bitmapEventTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[1].endUs, 5000000);
    EXPECT_EQ(shownBlue(renderer, 4000000), 30);
    EXPECT_EQ(shownBlue(renderer, 5000000), 0);

    // The same start replaces; a bounded event inserted between keeps the order.
    renderer.addBitmapEvent(1000000, 2000000, 10, 10, solid(0, 0, 10, 10, 50));
    renderer.addBitmapEvent(7000000, 8000000, 10, 10, solid(0, 0, 10, 10, 70));
    times = renderer.bitmapEventTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[0].startUs, 1000000);
    EXPECT_EQ(times[0].endUs, 2000000);
    EXPECT_EQ(times[2].startUs, 7000000);
    EXPECT_EQ(shownBlue(renderer, 1500000), 50);
    EXPECT_EQ(shownBlue(renderer, 2500000), 0);
    EXPECT_EQ(shownBlue(renderer, 7500000), 70);

    renderer.clearTrack();
    EXPECT_TRUE(renderer.bitmapEventTimes().empty());
}

TEST(SubtitleRenderer, BitmapOverlayIsWrittenOnlyWhenSomethingChanged)
{
    SubtitleRenderer renderer;
    renderer.addBitmapEvent(1000000, 2000000, 100, 100, solid(10, 10, 20, 20, 200));
    SubtitleOverlay out;
    EXPECT_TRUE(renderer.renderInto(0, 100, 100, 100, 100, out));
    EXPECT_TRUE(out.empty);
    EXPECT_FALSE(renderer.renderInto(500000, 100, 100, 100, 100, out));
    EXPECT_TRUE(renderer.renderInto(1000000, 100, 100, 100, 100, out));
    EXPECT_FALSE(out.empty);
    EXPECT_FALSE(renderer.renderInto(1500000, 100, 100, 100, 100, out));
    EXPECT_TRUE(renderer.renderInto(1500000, 200, 200, 100, 100, out)); // resize redraws
    EXPECT_EQ(out.pixels.size(), 200u * 200u * 4u);
    EXPECT_FALSE(renderer.renderInto(1600000, 200, 200, 100, 100, out));
    renderer.addBitmapEvent(5000000, 6000000, 100, 100, solid(0, 0, 1, 1, 1)); // new events mark it dirty
    EXPECT_TRUE(renderer.renderInto(1600000, 200, 200, 100, 100, out));
    EXPECT_TRUE(renderer.renderInto(2000000, 200, 200, 100, 100, out));
    EXPECT_TRUE(out.empty);
    EXPECT_FALSE(renderer.renderInto(3000000, 200, 200, 100, 100, out));
}

TEST(SubtitleRenderer, BitmapRectanglesScaleFromTheirCanvas)
{
    struct Row {
        int32_t canvasWidth, canvasHeight; // 0: from the storage size
        int32_t storageWidth, storageHeight;
        int32_t targetWidth, targetHeight;
        // Expected covered box in the overlay: [x0, x1) × [y0, y1).
        int32_t x0, x1, y0, y1;
    };
    // The rectangle is 10 × 10 at (20, 10) on its canvas.
    const Row rows[] = {
        { 100, 50, 0, 0, 100, 50, 20, 30, 10, 20 }, // same size
        { 100, 50, 0, 0, 200, 100, 40, 60, 20, 40 }, // doubled
        { 0, 0, 100, 50, 300, 150, 60, 90, 30, 60 }, // canvas from the storage size
        { 0, 0, 0, 0, 100, 50, 20, 30, 10, 20 }, // neither: the overlay is the canvas
        { 25, 15, 0, 0, 100, 60, 80, 100, 40, 60 }, // cut at the canvas edge
    };
    for (const Row& row : rows) {
        SubtitleRenderer renderer;
        renderer.addBitmapEvent(0, kOpen, row.canvasWidth, row.canvasHeight, solid(20, 10, 10, 10, 255));
        SubtitleOverlay out;
        ASSERT_TRUE(
            renderer.renderInto(0, row.targetWidth, row.targetHeight, row.storageWidth, row.storageHeight, out));
        ASSERT_FALSE(out.empty);
        int32_t x0 = INT32_MAX, x1 = -1, y0 = INT32_MAX, y1 = -1;
        for (int32_t y = 0; y < out.height; ++y)
            for (int32_t x = 0; x < out.width; ++x)
                if (out.pixels[(size_t(y) * out.width + x) * 4 + 3] > 127) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x + 1);
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y + 1);
                }
        EXPECT_EQ(x0, row.x0) << "target " << row.targetWidth << "x" << row.targetHeight;
        EXPECT_EQ(x1, row.x1) << "target " << row.targetWidth << "x" << row.targetHeight;
        EXPECT_EQ(y0, row.y0) << "target " << row.targetWidth << "x" << row.targetHeight;
        EXPECT_EQ(y1, row.y1) << "target " << row.targetWidth << "x" << row.targetHeight;
    }
}

TEST(SubtitleRenderer, LongEventsAreCutWithOneWarning)
{
    kvr::engine::init_logging();
    SubtitleRenderer renderer;
    SubripFeeder feeder(renderer);
    ASSERT_TRUE(feeder.opened);
    const size_t logFrom = logText().size();
    // Over 64 KiB in an override block ("é" is two bytes; the odd-length field prefix puts the mark inside one),
    // which, cut there, never closes and is drawn as letters, and text that draws far more characters than an event
    // may.
    std::string comment = "{";
    while (comment.size() < 3 * 1024 * 1024)
        comment += "\xC3\xA9\xC3\xA9 ";
    std::string words;
    while (words.size() < 1024 * 1024)
        words += "Wording ";
    const std::string lines[] = { eventLine(comment + "}x"), eventLine(words) };
    renderer.addTextEvent(lines[0].data(), lines[0].size(), 0, 2000);
    renderer.addTextEvent(lines[1].data(), lines[1].size(), 0, 2000);
    const auto events = renderer.textEvents();
    ASSERT_EQ(events.size(), 2u);
    // 4096 characters of "{éé éé …", of which libass drops a final blank.
    EXPECT_EQ(comment.rfind(events[0].text, 0), 0u);
    const size_t characters = std::count_if(events[0].text.begin(), events[0].text.end(),
        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    EXPECT_GE(characters, 4095u);
    EXPECT_LE(characters, 4096u);
    EXPECT_TRUE(looksLikeUtf8(events[0].text));
    EXPECT_EQ(events[1].text, words.substr(0, 4095)); // 4096 characters, of which libass drops the final blank
    EXPECT_EQ(countOf(logText().substr(logFrom), "was cut"), 1u);

    SubtitleOverlay out;
    EXPECT_LT(peakRiseKiB([&] { renderer.renderInto(1000000, 1280, 720, 1280, 720, out); }), 256 * 1024);
    EXPECT_FALSE(out.empty);
}

// More events due at once than are drawn: the first 256 in the track's order are, the rest wait their turn.
TEST(SubtitleRenderer, AtMost256EventsAreDrawnAtOnce)
{
    SubtitleRenderer renderer;
    SubripFeeder feeder(renderer);
    ASSERT_TRUE(feeder.opened);
    // Each event fills its own 10 × 10 cell of a 32-column grid on a 320 × 240 frame; the script's 384 × 288
    // is scaled to it, so the drawing is given in script units (1.2 per pixel).
    for (int i = 0; i < 320; ++i) {
        char drawing[160];
        std::snprintf(drawing, sizeof drawing, "{\\an7\\pos(%d,%d)\\bord0\\shad0\\p1}m 0 0 l 9.6 0 9.6 9.6 0 9.6",
            (i % 32) * 12, (i / 32) * 12);
        const std::string line = eventLine(drawing);
        renderer.addTextEvent(line.data(), line.size(), 1000, 5000);
    }
    ASSERT_EQ(renderer.textEvents().size(), 320u);
    SubtitleOverlay out;
    ASSERT_TRUE(renderer.renderInto(2000000, 320, 240, 320, 240, out));
    ASSERT_FALSE(out.empty);
    int drawnCells = 0;
    for (int i = 0; i < 320; ++i) {
        const int x = (i % 32) * 10 + 4, y = (i / 32) * 10 + 4;
        const bool drawn = out.pixels[(size_t(y) * out.width + x) * 4 + 3] != 0;
        EXPECT_EQ(drawn, i < 256) << "event " << i;
        drawnCells += drawn;
    }
    EXPECT_EQ(drawnCells, 256);
    // The hidden events keep their times for later frames.
    for (const auto& e : renderer.textEvents())
        ASSERT_EQ(e.durationMs, 5000);
}

// Font sizes and scales far beyond the frame are clamped before libass lays them out; what is asked here would
// otherwise take gigabytes.
TEST(SubtitleRenderer, HugeGlyphsAreClamped)
{
    const char* const texts[] = {
        "{\\fs100000}Big",
        "{\\fs1e9}Big",
        "{\\fscx100000\\fscy100000}Wide",
        "{\\fs200\\fs+100\\fs+100\\fs+100\\fs+100}Grown",
        "{\\t(\\fs100000)}Animated",
    };
    for (const char* text : texts) {
        SubtitleRenderer renderer;
        SubripFeeder feeder(renderer);
        ASSERT_TRUE(feeder.opened);
        const std::string line = eventLine(text);
        renderer.addTextEvent(line.data(), line.size(), 0, 5000);
        SubtitleOverlay out;
        EXPECT_LT(peakRiseKiB([&] {
            for (int64_t t : { 1000000, 2500000, 4000000 })
                renderer.renderInto(t, 1280, 720, 1280, 720, out);
        }),
            256 * 1024)
            << text;
    }
}

// A script header may carry events of its own (Matroska's CodecPrivate can); they are bounded like the rest.
TEST(SubtitleRenderer, EventsInTheScriptHeaderAreBoundedToo)
{
    std::string header = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 480\n\n"
                         "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,sans-serif,100000\n\n"
                         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                         "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,{\\fscy100000}";
    for (int i = 0; i < 1000; ++i)
        header += "Wording ";
    header += "\n";
    SubtitleRenderer renderer;
    ASSERT_TRUE(renderer.openTextTrack(header.data(), header.size()));
    const auto events = renderer.textEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text.rfind("{\\fscy400}Wording", 0), 0u);
    EXPECT_EQ(events[0].text.size(), std::string("{\\fscy400}").size() + 4096);
    SubtitleOverlay out;
    EXPECT_LT(peakRiseKiB([&] { renderer.renderInto(1000000, 1280, 720, 1280, 720, out); }), 256 * 1024);
    EXPECT_FALSE(out.empty);
}
// Letter spacing is in script units across, stretched by a script far narrower than it is high (6:359: one unit
// is a sixth of the frame); spread that far, a line of a few letters would be drawn gigabytes wide. Bounded, it
// costs what the largest letters do.
TEST(SubtitleRenderer, SpacingIsBoundedWhateverTheScriptsProportions)
{
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer maps shadow and history memory for every block touched and keeps it, several times the
    // drawing's own: the resident size no longer compares two drawings.
    GTEST_SKIP() << "the resident size says nothing under ThreadSanitizer";
#endif
    // What one blurred word of the largest letters costs, drawn three times, in a script of usual proportions.
    auto cost = [](const std::string& script, const char* text) {
        const std::string header = "[Script Info]\nScriptType: v4.00+\n" + script
            + "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, ScaleX, Spacing, Outline\n"
              "Style: Default,sans-serif,359,400,30,8\nStyle: Plain,sans-serif,359,400,0,8\n\n";
        return drawingCostKiB(header, text, 1280, 720);
    };
    const std::string usual = "PlayResX: 384\nPlayResY: 288\n";
    cost(usual, "{\\rPlain}x"); // fonts are set up once per process
    const int64_t normal = cost(usual, "{\\rPlain\\blur20}Spreadwide");
    // At 30 units a gap is 6400 pixels wide on a 1280-pixel frame: the same word took six times the memory. The
    // bound leaves room for what the allocator keeps between two drawings of a large blurred word (seen at 2.4×).
    const std::string narrow = "PlayResX: 6\nPlayResY: 359\n";
    const char* const texts[] = {
        "{\\blur20}Spreadwide",
        "{\\rPlain\\fsp30\\blur20}Spreadwide",
        "{\\rPlain\\fsp-30\\blur20}Spreadwide",
        "{\\rPlain\\t(\\fsp30)\\blur20}Spreadwide",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_LT(cost(narrow, text), 3 * normal + 16 * 1024) << "a usual script's word: " << normal << " KiB";
    }
}

// Borders, shadows and blur are in script units too, stretched across the same way (6:359: a unit of \\bord is a
// sixth of the frame wide) whether or not the script scales them; turned with \\frz, such a border was drawn as
// a bitmap of gigabytes. Bounded in frame terms, they cost what a usual script's do.
TEST(SubtitleRenderer, BordersShadowsAndBlurAreBoundedWhateverTheScriptsProportions)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the resident size says nothing under ThreadSanitizer";
#endif
    auto cost = [](const std::string& script, const std::string& style, const char* text) {
        const std::string header = "[Script Info]\nScriptType: v4.00+\n" + script
            + "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, Outline, Shadow\nStyle: Default,sans-serif," + style
            + "\n\n";
        return drawingCostKiB(header, text, 640, 360);
    };
    const std::string usual = "PlayResX: 384\nPlayResY: 288\n";
    cost(usual, "40,2,2", "x"); // fonts are set up once per process
    // A usual script's thickest borders: an eighth of its height, blurred.
    const int64_t normal = cost(usual, "288,36,36", "{\\frz30\\blur20}Bomb");
    // Unbounded, a \\bord of 100 took 1.2 GB here.
    const struct {
        const char* style; // font size, outline, shadow
        const char* text;
    } rows[] = {
        { "359,100,100", "{\\frz30}Bomb" },
        { "359,2,2", "{\\frz30\\bord100}Bomb" },
        { "359,2,2", "{\\frz30\\xbord100}Bomb" },
        { "359,2,2", "{\\frz30\\ybord100}Bomb" },
        { "359,2,2", "{\\frz30\\shad100}Bomb" },
        { "359,2,2", "{\\frz30\\xshad-100\\yshad100}Bomb" },
        { "359,2,2", "{\\frz30\\blur100}Bomb" },
        { "359,2,2", "{\\frz30\\be100}Bomb" },
        { "359,2,2", "{\\frz30\\t(\\bord100)}Bomb" },
        // Spelled as libass reads them too.
        { "359,2,2", "{\\ xbord100\\frz45}Bomb" },
        { "359,2,2", "{\\bord(100)\\frz45}Bomb" },
        { "359,2,2", "{\\bord5(100)\\frz45}Bomb" },
        { "359,2,2", "{\\frz45\\bord(100}Bomb" },
        { "359,2,2", "{\\frz45\\fscx(100000)}Bomb" },
        { "359,2,2", "{\\frz45\\t(\\ bord100000)}Bomb" },
        // Drawings and masks, rasterised whole however little of them the frame shows: a 100-unit square is 17
        // frames wide here.
        { "359,2,2", "{\\p1\\frz4}m 0 0 l 30000 0 30000 30000 0 30000{\\p0}Bomb" },
        { "359,2,2", "{\\p1\\frz4}m 0 0 l 100 0 100 100 0 100{\\p0}Bomb" },
        { "359,2,2", "{\\frz30\\clip(m 0 0 l 10000 0 10000 10000 0 10000)}Bomb" },
    };
    for (const char* scaled : { "", "ScaledBorderAndShadow: yes\n", "ScaledBorderAndShadow: no\n" }) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(scaled) + row.style + " " + row.text);
            const int64_t rise = cost("PlayResX: 6\nPlayResY: 359\n" + std::string(scaled), row.style, row.text);
            EXPECT_LT(rise, 3 * normal + 16 * 1024) << "a usual script's word: " << normal << " KiB";
        }
    }
}

// Borders a script does not scale are stretched by the frame over the layout resolution: the script's LayoutResX/Y,
// else the video's size. A tiny one (a 6:1 layout, an 8×8 video drawn at 1080p) made gigabytes of a border within
// its bound; drawn as if it were an eighth of the frame at least, it costs what a usual video's does.
TEST(SubtitleRenderer, UnscaledBordersAreBoundedWhateverTheLayoutResolution)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the resident size says nothing under ThreadSanitizer";
#endif
    auto cost = [](const std::string& script, const char* text, int width, int height, int storage) {
        const std::string header = "[Script Info]\nScriptType: v4.00+\nScaledBorderAndShadow: no\n" + script
            + "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,sans-serif,100\n\n";
        return drawingCostKiB(header, text, width, height, storage, storage);
    };
    const std::string usual = "PlayResX: 384\nPlayResY: 288\n";
    cost(usual, "x", 640, 360, 0); // fonts are set up once per process
    const struct {
        const char* script;
        const char* text;
        int width;
        int height;
        int storage; // 0: the frame's own size
    } rows[] = {
        { "LayoutResX: 6\nLayoutResY: 1\n", "{\\bord80\\frz45}Bomb", 640, 360, 0 },
        { "LayoutResX: 6\nLayoutResY: 1\n", "{\\bord135\\frz45}Bomb", 640, 360, 0 },
        { "", "{\\bord45\\frz45}Bomb", 1920, 1080, 8 },
        { "", "{\\bord135\\frz45}Bomb", 1920, 1080, 8 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.script) + row.text + " at " + std::to_string(row.width));
        // The same border in a usual script on a usual video of the same frame.
        const int64_t normal = cost(usual, row.text, row.width, row.height, 0);
        const int64_t rise = cost(usual + row.script, row.text, row.width, row.height, row.storage);
        EXPECT_LT(rise, 3 * normal + 16 * 1024) << "a usual video's: " << normal << " KiB";
    }
}

// A script that gives only its width has a height of three quarters of it, as libass reckons it: for any width an int
// holds, without overflow on the way (the sanitizer build reports one).
TEST(SubtitleRenderer, AnyScriptWidthWithoutAHeightIsRead)
{
    for (const char* width : { "384", "1280", "715827883", "1073741824", "2147483647" }) {
        SCOPED_TRACE(width);
        const std::string header = std::string("[Script Info]\nScriptType: v4.00+\nPlayResX: ") + width
            + "\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,sans-serif,200000\n\n";
        SubtitleRenderer renderer;
        ASSERT_TRUE(renderer.openTextTrack(header.data(), header.size()));
        const std::string line = eventLine("{\\fs100000\\bord9}Wide");
        renderer.addTextEvent(line.data(), line.size(), 0, 5000);
        ASSERT_EQ(renderer.textEvents().size(), 1u);
        SubtitleOverlay out;
        EXPECT_TRUE(renderer.renderInto(1000000, 64, 36, 64, 36, out));
    }
}

namespace {

std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

// Scripts that got past the bounds once, each read as libass reads it: the style in force (the last of two of one
// name, the event's own after a reset to no style, "default" in any case, a starred reset, libass's built-in style
// for an event whose format gives it none), a drawing or mask that starts from the pen's (0, 0), many drawings to an
// event, shear, a '{' that never closes, a long chain of \t, numbers with an exponent of no digits. The tag reader
// alone keeps each within twice what its honest twin costs libass (an ordinary line, or the largest letters the
// bounds let through where the crafted line uses those): the memory cap behind it is never met. A value rewritten to
// its limit draws exactly as the limit itself does.
TEST(SubtitleRenderer, CraftedScriptsAreReadAsLibassReadsThem)
{
    const std::string format = "Format: Name, Fontname, Fontsize, ScaleX, ScaleY, Outline\n";
    const std::string small = "Style: Default,sans-serif,20,100,100,2\n";
    const std::string huge = "Style: Huge,sans-serif,360,400,400,2\n";
    // Drawn at a hundredth of its size across and down, in this style.
    const std::string tiny = "Style: Default,sans-serif,20,1,1,2\n";
    auto header = [&](const std::string& styles, const std::string& events = {}) {
        return "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\nScaledBorderAndShadow: yes\n\n"
               "[V4+ Styles]\n"
            + format + styles + "\n" + (events.empty() ? "" : "[Events]\nFormat: " + events + "\n");
    };
    // The fields of an event line before its text, in the usual format.
    auto inStyle = [](const std::string& style) { return "0," + style + ",,0,0,0,,"; };
    const std::string sign = "{\\p1}m 0 0 l 1200 0 1200 700 0 700";
    const std::string ordinary = "{\\bord2\\frz45}An ordinary line of dialogue";
    const std::string vast = "{\\p1}m 0 0 l 60000 0 60000 30000 0 30000";
    struct Row {
        const char* what;
        std::string header;
        std::string fields;
        std::string text;
        int events;
        std::string twin; // in the same script and fields; empty: the ordinary line
        bool drawsAsTwin = false; // and the crafted text draws exactly as the twin
    };
    const Row rows[] = {
        { "two styles of one name", header(small + "Style: Default,sans-serif,360,400,400,2\n"), inStyle("Default"),
            sign, 1, "{\\p1}m 0 0 l 640 0 640 360 0 360" },
        { "reset to no style", header(small + huge), inStyle("Huge"), "{\\rNope\\fs+150\\bord4}Grown beyond", 1,
            "{\\bord4}Grown beyond" },
        { "starred reset", header(small + huge), inStyle("Huge"), "{\\r*Huge}" + sign, 1,
            "{\\p1}m 0 0 l 640 0 640 360 0 360" },
        { "default in lower case",
            header("Style: default,sans-serif,20,100,100,2\nStyle: Default,sans-serif,360,400,400,2\n"),
            inStyle("default"), sign, 1, "{\\p1}m 0 0 l 640 0 640 360 0 360" },
        { "format without a style", header(tiny, "Layer, Start, End, Text"), "0,", vast, 1, {} },
        { "style among the first three", header(tiny, "Start, End, Style, Text"), "0,", vast, 1, {} },
        { "drawing from the pen", header(small), inStyle("Default"), "{\\p1}l 60000 60000 60001 60000", 1, {} },
        { "mask from the pen", header(small), inStyle("Default"), "{\\clip(l 60000 60000 60001 60000)}Masked", 1, {} },
        { "exponents of no digits", header(small), inStyle("Default"),
            "{\\p1}m 0 0 l 30000e 0e 30000e+ 30000e- 0E 30000e", 1, {} },
        { "many drawings", header(small), inStyle("Default"),
            repeated("{\\p1}m 0 0 l 1200 0 1200 700 0 700{\\p0}", 400), 1, "{\\p1}m 0 0 l 1200 0 1200 700 0 700" },
        { "shear", header(huge), inStyle("Huge"), "{\\fay30\\fax30}Sheared far {\\t(\\fay100)}away", 1,
            "{\\fay2\\fax2}Sheared far away" },
        { "unclosed brace", header(small), inStyle("Default"), "{" + repeated("letters ", 7500), 8,
            repeated("letters ", 512) },
        { "nested animations", header(small), inStyle("Default"), "{" + repeated("\\t(", 21000) + "\\fs30}x", 20,
            "{\\t(\\fs30)}x" },
        // libass reads "1e41" there and stops at the second 'e'; "45e400" would be infinite to it.
        { "border rewritten", header(small), inStyle("Default"), "{\\bord1e41e400\\frz45}Bomb", 1,
            "{\\bord45\\frz45}Bomb", true },
        { "scale rewritten", header(small), inStyle("Default"), "{\\fscx1e41e400\\frz45}Bomb", 1,
            "{\\fscx400\\frz45}Bomb", true },
        { "size rewritten", header(small), inStyle("Default"), "{\\fs1e41e400\\frz45}Bomb", 1, "{\\fs360\\frz45}Bomb",
            true },
    };
    // The most libass held for `events` copies of `text` drawn at the start, middle and end of their five seconds,
    // and what it drew.
    auto cost = [](const std::string& script, const std::string& fields, const std::string& text, int events,
                    bool& refused, std::vector<uint8_t>* drawn = nullptr) {
        SubtitleRenderer renderer;
        EXPECT_TRUE(renderer.openTextTrack(script.data(), script.size()));
        for (int i = 0; i < events; ++i) {
            const std::string line = std::to_string(i) + "," + fields + text;
            renderer.addTextEvent(line.data(), line.size(), 0, 5000);
        }
        renderer.libassMemory(true);
        SubtitleOverlay out;
        for (const int64_t t : { 0, 2500000, 4999000 }) {
            renderer.flush();
            renderer.renderInto(t, 640, 360, 640, 360, out);
            if (drawn)
                drawn->insert(drawn->end(), out.pixels.begin(), out.pixels.end());
        }
        const LibassAccount memory = renderer.libassMemory();
        refused = memory.refused;
        return memory.peak;
    };
    bool refused = false;
    const int64_t usual = cost(header(small), inStyle("Default"), ordinary, 1, refused);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> twinDrawn;
        std::vector<uint8_t> craftedDrawn;
        const int64_t twin = row.twin.empty()
            ? usual
            : cost(row.header, row.fields, row.twin, row.twin == "{\\t(\\fs30)}x" ? 20 : 1, refused, &twinDrawn);
        const int64_t crafted = cost(row.header, row.fields, row.text, row.events, refused, &craftedDrawn);
        EXPECT_FALSE(refused);
        EXPECT_LT(crafted, 2 * twin + (int64_t(2) << 20)) << "its twin: " << twin;
        if (row.drawsAsTwin) {
            EXPECT_FALSE(twinDrawn.empty());
            EXPECT_TRUE(craftedDrawn == twinDrawn);
        }
    }
}

TEST(SubtitleRenderer, ChangeDueForeseesWhetherTheOverlayIsWritten)
{
    // The sink's repaint tick asks changeDue without drawing: it must agree with what renderInto then does.
    enum Kind { Text, Bitmap, Nothing };
    for (const Kind kind : { Text, Bitmap, Nothing }) {
        SCOPED_TRACE(kind == Text ? "text" : kind == Bitmap ? "bitmap" : "no events");
        SubtitleRenderer renderer;
        std::optional<SubripFeeder> feeder;
        if (kind == Text) {
            feeder.emplace(renderer);
            ASSERT_TRUE(feeder->opened);
            feeder->feed("Hello", 1000, 2000);
            feeder->feed("Bye", 2500, 1000);
        } else if (kind == Bitmap) {
            renderer.addBitmapEvent(1000000, 3000000, 100, 100, solid(10, 10, 20, 20, 200));
            renderer.addBitmapEvent(2500000, 3500000, 100, 100, solid(0, 0, 20, 20, 100));
        }
        SubtitleOverlay out;
        renderer.renderInto(0, 320, 180, 320, 180, out); // the first paint, at the size kept from then on
        for (const int64_t t : { 500000, 1000000, 1500000, 2500000, 2600000, 3000000, 3200000, 3600000, 4000000 }) {
            const bool due = renderer.changeDue(t);
            EXPECT_EQ(due, renderer.renderInto(t, 320, 180, 320, 180, out)) << t;
        }
        renderer.flush();
        EXPECT_TRUE(renderer.changeDue(4000000));
        EXPECT_TRUE(renderer.renderInto(4000000, 320, 180, 320, 180, out));
        EXPECT_FALSE(renderer.changeDue(4100000));
    }
}

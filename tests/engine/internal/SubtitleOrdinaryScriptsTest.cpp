/*
 * Checks that SubtitleRenderer passes ordinary karaoke and typesetting through its bounds
 * unchanged, by comparing it with libass driven directly. `unboundedOverlay` builds a fresh libass
 * track from the same header and event lines, renders one moment and blends every returned image
 * into a zeroed BGRA buffer. The test feeds the renderer those same lines and checks that each
 * stored text equals the text field it was given. It then renders both sides at two frame sizes
 * and sixteen moments and requires identical pixels.
 */
#include "engine/internal/SubtitleBlend.h"
#include "engine/internal/SubtitleRenderer.h"

#include <ass/ass.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using namespace kvr::engine::internal;

namespace {

// "Default" and "default" are two separate styles here, and one event names its style "DEFAULT".
const char* const kHeader = "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n"
                            "ScaledBorderAndShadow: yes\nWrapStyle: 0\n\n[V4+ Styles]\n"
                            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                            "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                            "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                            "Style: Default,sans-serif,52,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,"
                            "100,0,0,1,2.5,1,2,40,40,36,1\n"
                            "Style: Karaoke,sans-serif,60,&H00FFFFFF,&H00FF8000,&H00202020,&H00000000,-1,0,0,0,100,"
                            "100,2,0,1,3,0,8,20,20,30,1\n"
                            "Style: Sign,sans-serif,40,&H0000FFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,120,"
                            "90,0,0,1,1,2,7,10,10,10,1\n"
                            "Style: default,sans-serif,30,&H00FF00FF,&H000000FF,&H00000000,&H00000000,0,1,0,0,100,"
                            "100,0,0,1,1,0,2,10,10,10,1\n\n"
                            "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
                            "Text\n";

// Lines of karaoke and typesetting as scripts hold them: timings, animations, positions, masks, drawings of a sign's
// size, shear, borders and blur, resets to other styles, a second line.
const char* const kEvents[] = {
    "0,Karaoke,,0,0,0,,{\\k50}Kara{\\kf80}o{\\ko40}ke {\\K60}lines {\\kt20\\k35}to {\\k90}sing",
    "0,Karaoke,,0,0,0,,{\\fad(200,300)\\t(0,800,\\fscx120\\fscy120\\frz3)\\t(800,1600,\\fscx100\\fscy100\\frz0)}"
    "{\\k40}Grow {\\k40}and {\\k40}shrink",
    "0,Default,,0,0,0,,{\\an7\\pos(40,40)\\bord3\\shad2\\be1}Positioned\\Nover two lines",
    "0,Sign,,0,0,0,,{\\move(100,600,900,500,0,2000)\\frz-8\\fax0.3\\blur2}Moving sign",
    "0,Sign,,0,0,0,,{\\pos(640,200)\\clip(400,150,900,260)\\fay0.1\\1c&H3050FF&\\3c&H000000&}Clipped banner",
    "0,Sign,,0,0,0,,{\\pos(300,420)\\p1\\bord2\\1c&H202020&}m 0 0 l 220 0 220 80 0 80{\\p0}",
    "0,Default,,0,0,0,,{\\pos(640,420)\\clip(m 500 380 l 780 380 780 470 500 470)\\fs70}Masked text",
    "0,Default,,0,0,0,,{\\rSign\\fs48}Reset {\\r}back {\\rKaraoke}and {\\rdefault}again",
    "1,default,,0,0,0,,{\\t(0,1000,2,\\alpha&H80&\\t(500,1500,\\fsp6))}Nested {\\i1}italic{\\i0} {\\u1}under{\\u0}",
    "0,DEFAULT,,0,0,0,,{\\q2\\fscx90\\fsp1}A long line that the smart wrap would break, kept on one line "
    "instead",
    "0,Default,,0,0,0,,{\\an8\\fs36\\bord0\\shad0\\3a&HFF&}Note {\\fs28\\iclip(0,0,1280,60)}small print",
};

// The overlay libass itself draws for `events` at `timeMs`, unbounded, as the renderer blends it.
SubtitleOverlay unboundedOverlay(ASS_Library* library, ASS_Renderer* raw, int width, int height, int64_t timeMs)
{
    // A fresh track for each call means no state carries over from the previous frame's reference.
    ASS_Track* track = ass_new_track(library);
    std::string header = kHeader;
    ass_process_codec_private(track, header.data(), int(header.size()));
    int readOrder = 0;
    for (const char* event : kEvents) {
        // The read-order prefix is built exactly as in the test body, so libass and the renderer
        // receive byte-identical chunk lines, each shown from 0 to 4000 ms.
        std::string line = std::to_string(readOrder++) + "," + event;
        ass_process_chunk(track, line.data(), int(line.size()), 0, 4000);
    }
    // Frame and storage size are both the target size, matching the width, height, storage width
    // and storage height passed to renderInto.
    ass_set_frame_size(raw, width, height);
    ass_set_storage_size(raw, width, height);
    SubtitleOverlay out;
    out.width = width;
    out.height = height;
    out.empty = false;
    // For example, 640 × 360 gives 921600 zero bytes; images are blended in the order libass links
    // them.
    out.pixels.assign(size_t(width) * height * 4, 0);
    // libass takes milliseconds here, while renderInto below takes microseconds.
    for (ASS_Image* image = ass_render_frame(raw, track, timeMs, nullptr); image; image = image->next)
        blendAssImage(out, *image);
    ass_free_track(track);
    return out;
}

} // namespace

// Ordinary karaoke and typesetting pass every bound untouched: the renderer draws them pixel for pixel as libass does
// unbounded, at every moment of their animations and at two sizes.
TEST(SubtitleOrdinaryScripts, DrawExactlyAsLibassAlone)
{
    ASS_Library* library = ass_library_init();
    // The empty callback keeps libass's log messages out of the test output.
    ass_set_message_cb(
        library, [](int, const char*, va_list, void*) {}, nullptr);
    ASS_Renderer* raw = ass_renderer_init(library);
    ass_set_fonts(raw, nullptr, "sans-serif", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);

    SubtitleRenderer renderer;
    ASSERT_TRUE(renderer.openTextTrack(kHeader, std::string(kHeader).size()));
    int readOrder = 0;
    for (const char* event : kEvents) {
        const std::string line = std::to_string(readOrder++) + "," + event;
        renderer.addTextEvent(line.data(), line.size(), 0, 4000);
    }
    // One stored event per line proves that no line was dropped as a duplicate of another.
    const auto events = renderer.textEvents();
    ASSERT_EQ(events.size(), std::size(kEvents));
    for (size_t i = 0; i < events.size(); ++i) {
        // The text follows the seventh comma: Layer, Style, Name, MarginL, MarginR, MarginV, Effect.
        const std::string event = kEvents[i];
        // For "0,Karaoke,,0,0,0,,{\\k50}…" the seventh comma is the one just before '{'. Commas
        // inside the text, as in \fad(200,300), come after it and cannot shift the start.
        size_t at = 0;
        for (int comma = 0; comma < 7; ++comma)
            at = event.find(',', at) + 1;
        EXPECT_EQ(events[i].text, event.substr(at)) << "the bounds changed line " << i;
    }
    for (const auto& [width, height] : { std::pair { 640, 360 }, std::pair { 1280, 720 } }) {
        // The sixteen moments from 0 to 3750 ms cover the 0–1600 ms transforms and the 2000 ms
        // \move from start to end.
        for (int64_t t = 0; t < 4000; t += 250) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " at " + std::to_string(t) + " ms");
            SubtitleOverlay bounded;
            // Without the flush, an unchanged frame would make renderInto return false and leave
            // `bounded` untouched.
            renderer.flush();
            // For example, t = 250 ms is passed as 250000 µs.
            ASSERT_TRUE(renderer.renderInto(t * 1000, width, height, width, height, bounded));
            const SubtitleOverlay unbounded = unboundedOverlay(library, raw, width, height, t);
            ASSERT_FALSE(bounded.empty);
            EXPECT_TRUE(bounded.pixels == unbounded.pixels);
        }
    }
    // The renderer's libass memory account must never have refused an allocation while drawing
    // these lines.
    EXPECT_FALSE(renderer.libassMemory().refused);
    ass_renderer_done(raw);
    ass_library_done(library);
}

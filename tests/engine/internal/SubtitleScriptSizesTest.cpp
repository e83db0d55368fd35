// Script sizes as libass sizes them: PlayResX and PlayResY at the extremes of an int, each with and without the other,
// through the renderer as a subtitle file beside the video and as the header of an embedded track. libass fills in a
// size the script leaves out in an int of its own; a PlayResY beyond 1,610,612,735 alone made a negative width there,
// and a border stroked at that scale ended the process with an assertion.
#include "engine/internal/SubtitleDecoder.h"
#include "engine/internal/SubtitleRenderer.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}
#include <ass/ass.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace kvr::engine::internal;

namespace {

// Borders, shadows and drawings with one side of them nothing, the shapes that stroke at the script's scale; and a
// font size and spacing beyond any limit, which the bounds rewrite to the sizes they were computed for.
const char* const kEvents[] = {
    "{\\ybord0\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}",
    "{\\xbord0\\xshad3\\yshad0\\p1}m 0 0 l 100 0 100 50{\\p0}",
    "{\\xbord2\\ybord0\\yshad0\\blur1}Words",
    "{\\bord3\\shad2\\be1\\fax0.5}Words",
    "{\\fs1e300\\fsp1e300}x",
};

std::string header(const char* width, const char* height, bool scaled)
{
    std::string h = "[Script Info]\nScriptType: v4.00+\n";
    if (width)
        h += std::string("PlayResX: ") + width + "\n";
    if (height)
        h += std::string("PlayResY: ") + height + "\n";
    h += std::string("ScaledBorderAndShadow: ") + (scaled ? "yes" : "no") + "\n\n";
    h += "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, Outline, Shadow\nStyle: Default,sans-serif,20,2,2\n\n"
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    return h;
}

// libass's own sizes for a header: what its first frame fills in, read from a track of its own (no event: nothing
// is stroked, whatever the sizes).
std::pair<int, int> libassSizes(ASS_Library* library, ASS_Renderer* renderer, const std::string& h)
{
    ASS_Track* track = ass_new_track(library);
    ass_process_codec_private(track, const_cast<char*>(h.data()), int(h.size()));
    ass_render_frame(renderer, track, 0, nullptr);
    const std::pair<int, int> sizes { track->PlayResX, track->PlayResY };
    ass_free_track(track);
    return sizes;
}

// Opens the header as the demuxer hands an embedded track's (its CodecPrivate as extradata) and feeds the events.
bool openEmbedded(SubtitleRenderer& renderer, SubtitleDecoder& decoder, const std::string& h)
{
    AVCodecParameters* params = avcodec_parameters_alloc();
    params->codec_type = AVMEDIA_TYPE_SUBTITLE;
    params->codec_id = AV_CODEC_ID_ASS;
    params->extradata = static_cast<uint8_t*>(av_mallocz(h.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(params->extradata, h.data(), h.size());
    params->extradata_size = int(h.size());
    renderer.clearTrack();
    const bool opened = decoder.open(params, &renderer, 0, 0);
    avcodec_parameters_free(&params);
    int readOrder = 0;
    for (const char* text : kEvents) {
        const std::string line = std::to_string(readOrder++) + ",0,Default,,0,0,0,," + text;
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, int(line.size()));
        std::memcpy(packet->data, line.data(), line.size());
        packet->pts = packet->dts = 0;
        packet->duration = 5000;
        decoder.decodePacket(packet, AVRational { 1, 1000 });
        av_packet_free(&packet);
    }
    return opened;
}

// The number a bounded event carries after `tag` ("\\fs" in "{\\fs720\\fsp...}").
double valueAfter(const std::string& text, const std::string& tag)
{
    const size_t at = text.find(tag);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + tag.size(), nullptr);
}

} // namespace

TEST(SubtitleRenderer, ScriptSizesAtIntegerExtremesAreTheOnesLibassDrawsWith)
{
    // libass warns of every size it fills in; hundreds of lines say nothing here.
    const auto level = spdlog::get_level();
    spdlog::set_level(spdlog::level::err);
    const char* const sizes[]
        = { nullptr, "1", "1024", "1280", "1610612735", "1610612736", "2147483647", "99999999999", "0", "-2147483648" };
    ASS_Library* library = ass_library_init();
    ass_set_message_cb(
        library, [](int, const char*, va_list, void*) {}, nullptr);
    ASS_Renderer* raw = ass_renderer_init(library);
    ass_set_frame_size(raw, 64, 36);
    const std::string file = (kvr::test::scratchDirectory() / "script-sizes.ass").string();
    SubtitleRenderer renderer;
    SubtitleDecoder decoder;
    int libassOverflowed = 0;
    for (const char* width : sizes) {
        for (const char* height : sizes) {
            for (const bool scaled : { true, false }) {
                const std::string h = header(width, height, scaled);
                const auto [libassWidth, libassHeight] = libassSizes(library, raw, h);
                const bool libassSane = libassWidth >= 1 && libassHeight >= 1;
                libassOverflowed += !libassSane;
                for (const bool embedded : { false, true }) {
                    SCOPED_TRACE(h + (embedded ? "(embedded)" : "(file)"));
                    if (embedded) {
                        ASSERT_TRUE(openEmbedded(renderer, decoder, h));
                    } else {
                        std::string script = h;
                        for (const char* text : kEvents)
                            script += std::string("Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,") + text + "\n";
                        std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
                        std::string error;
                        ASSERT_TRUE(renderer.loadExternalFile(file, error)) << error;
                    }
                    for (const auto& [w, hh] : { std::pair(64, 36), std::pair(640, 360) }) {
                        SubtitleOverlay out;
                        renderer.flush();
                        EXPECT_TRUE(renderer.renderInto(1000000, w, hh, w, hh, out));
                    }
                    const auto [drawnWidth, drawnHeight] = renderer.scriptSize();
                    // Where libass sizes the script within an int, the renderer gives it the same sizes; where it
                    // does not, sizes it can compute.
                    if (libassSane) {
                        EXPECT_EQ(drawnWidth, libassWidth);
                        EXPECT_EQ(drawnHeight, libassHeight);
                    }
                    EXPECT_GE(drawnWidth, 1);
                    EXPECT_GE(drawnHeight, 1);
                    // The bounds were computed for those sizes: font sizes up to the height, spacing an eighth of
                    // the width.
                    const auto events = renderer.textEvents();
                    ASSERT_EQ(events.size(), std::size(kEvents));
                    std::string probe;
                    for (const auto& event : events)
                        probe = event.text.find("\\fsp") != std::string::npos ? event.text : probe;
                    EXPECT_EQ(valueAfter(probe, "\\fs"), drawnHeight) << probe;
                    EXPECT_DOUBLE_EQ(valueAfter(probe, "\\fsp"), drawnWidth / 8.0) << probe;
                }
            }
        }
    }
    // The rows that ended the process: a height beyond 1,610,612,735 without a width.
    EXPECT_GT(libassOverflowed, 0);
    ass_renderer_done(raw);
    ass_library_done(library);
    spdlog::set_level(level);
}

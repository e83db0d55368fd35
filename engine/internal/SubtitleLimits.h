#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kvr::engine::internal {

// A text subtitle's packet, and a line of a subtitle file, is read up to this many bytes; the renderer keeps less
// of an event than this, and FFmpeg's readers take time in proportion to a line's length.
constexpr size_t kMaxTextLineBytes = 128 * 1024;

// Bounds on what one text subtitle may ask of libass: a crafted or damaged file must not turn one event into
// gigabytes of glyph bitmaps or seconds of layout per frame.
struct GlyphLimits {
    // Largest font size in script units (the script's PlayResY: a glyph as tall as the frame).
    double maxFontSize = 288;
    // Largest \fscx / \fscy, in percent.
    double maxScalePercent = 400;
    // Largest letter spacing either way (\fsp), in script units across (an eighth of the script's width): those
    // units are stretched with the script's width, and a line spread far beyond the frame is drawn whole.
    double maxSpacing = 48;
    // Largest border, shadow offset and blur either way, in script units across (\xbord, \xshad) and down
    // (\ybord, \yshad); a tag that reaches both ways (\bord, \shad, \blur, \be) takes the smaller. Across they
    // stretch with the script's width as spacing does.
    double maxBorderX = 48;
    double maxBorderY = 36;
    // Largest extent of a vector drawing (\p) or vector mask (\clip, \iclip), in script units across and down:
    // libass rasterises a drawing whole, so its size, not what the frame shows of it, is what it costs.
    double maxDrawingWidth = 768;
    double maxDrawingHeight = 576;
};

// What a style gives the tags of an event before any override, and again after a \r that names it.
struct StyleSizes {
    double fontSize = 18;
    double scaleXPercent = 100;
    double scaleYPercent = 100;
};

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8 sequence.
size_t utf8PrefixLength(std::string_view text, size_t maxBytes);

// How many bytes of an event's text to keep so that it draws at most `maxGlyphs` characters, and how many it
// draws. Override blocks draw nothing and a vector drawing counts as one; the cut never splits a character or
// a block.
size_t glyphLimitedLength(std::string_view text, size_t maxGlyphs, size_t& glyphs);

// Cuts every line of `text` longer than `maxBytes` at a character boundary, in place; line ends are kept.
void cutLongLines(std::string& text, size_t maxBytes);

// Rewrites the \fs, \fscx, \fscy, \fsp, border, shadow and blur tags of an event's text whose value would go beyond
// `limits`, read as libass reads them (\t's animated tags included), following relative sizes (\fs+n, \fs-n)
// from the style's size and \r resets. A drawing larger than the limits is taken out, and a vector mask larger
// than them becomes the rectangle around it. `style` gives a style's sizes by name (an empty name: the event's
// own style). True when something was changed; `drawingLeftOut`, when given, is set when a drawing or mask was.
bool clampGlyphSizes(std::string& text, const GlyphLimits& limits,
    const std::function<StyleSizes(std::string_view)>& style, bool* drawingLeftOut = nullptr);

} // namespace kvr::engine::internal

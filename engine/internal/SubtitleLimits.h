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
    // Largest area, in script units, that the drawings and vector masks of one event cover together: libass
    // rasterises each drawing between two blocks on its own, so many of them, each within the extent above, cost
    // their sum.
    double maxDrawingArea = 768.0 * 576;
    // Largest shear either way (\fax, \fay): a glyph sheared by s is s times its height wider (or its line's width
    // taller), and libass rasterises it whole.
    double maxShear = 2;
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

// Rewrites the \fs, \fscx, \fscy, \fsp, border, shadow, blur and shear tags of an event's text whose value would go
// beyond `limits`, read as libass reads them (\t's animated tags included, and its acceleration: a negative one
// would carry the animation far beyond its end values), following relative sizes (\fs+n, \fs-n) from the style's
// size and \r resets. A drawing larger than the limits, or beyond the event's drawing area, is taken out, and a
// vector mask larger than them becomes the rectangle around it; a chain of \t nested deeper than libass reads in
// linear time loses its links beyond the first few. What the rewrite makes is read again and bounded too. `style` gives
// the sizes of the style a reset names as libass finds it (an empty name: the event's own style, which libass also
// takes for a name no style has). True when something was changed; `drawingLeftOut`, when given, is set when a drawing
// or mask was; `drawingArea`, when given, is set to the area the kept drawings and masks cover, in script units.
bool clampGlyphSizes(std::string& text, const GlyphLimits& limits,
    const std::function<StyleSizes(std::string_view)>& style, bool* drawingLeftOut = nullptr,
    double* drawingArea = nullptr);

// Where a text event's style name and its text start in `line`, what a decoder hands on after its ReadOrder field,
// as libass reads it: Layer, and then the fields of `eventFormat` (the track's event format) from its fourth on; the
// text is the rest of the line from the field named Text. `textAt` is npos for a line libass drops. Without a Style
// field among those read (`styleGiven` false) libass keeps the event on the track's first style, its built-in one.
struct EventFields {
    std::string_view style;
    bool styleGiven = false;
    size_t textAt = std::string_view::npos;
};
EventFields eventFields(std::string_view eventFormat, std::string_view line);

} // namespace kvr::engine::internal

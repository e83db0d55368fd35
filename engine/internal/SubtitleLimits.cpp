#include "engine/internal/SubtitleLimits.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvr::engine::internal {
namespace {

struct Span {
    size_t begin = 0;
    size_t end = 0;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

struct Number {
    size_t begin = 0; // its sign, or its first digit
    size_t end = 0;
    double value = 0;
};

// The number at the start of `arg` as libass reads a tag's value: white space, a sign, decimal digits with a
// fraction and an exponent (no "inf", "nan" or hexadecimal). False when no digits follow.
bool readNumber(std::string_view text, Span arg, Number& out)
{
    size_t at = arg.begin;
    while (at < arg.end && isSpace(text[at]))
        ++at;
    out.begin = at;
    bool negative = false;
    if (at < arg.end && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const bool digits
        = at < arg.end && (isDigit(text[at]) || (text[at] == '.' && at + 1 < arg.end && isDigit(text[at + 1])));
    if (!digits)
        return false;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + arg.end, value);
    if (ec == std::errc::invalid_argument)
        return false;
    out.end = static_cast<size_t>(end - text.data());
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double either way: huge, or (a negative exponent) nothing.
        const std::string_view digitsText = text.substr(at, out.end - at);
        const size_t e = digitsText.find_first_of("eE");
        value = e != std::string_view::npos && e + 1 < digitsText.size() && digitsText[e + 1] == '-' ? 0.0 : HUGE_VAL;
    }
    out.value = negative ? -value : value;
    return true;
}

// A whole number as libass reads \p and a mask's scale: white space, a sign, decimal digits, held to 32 bits.
int32_t readInteger(std::string_view text, Span arg)
{
    size_t at = arg.begin;
    while (at < arg.end && isSpace(text[at]))
        ++at;
    bool negative = false;
    if (at < arg.end && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int64_t value = 0;
    for (; at < arg.end && isDigit(text[at]); ++at)
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t(INT32_MAX) + 1);
    return static_cast<int32_t>(std::clamp<int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX));
}

std::string limitText(double limit)
{
    return std::to_string(static_cast<long long>(std::floor(limit)));
}

// A limit that may have a fraction and a sign, in the C locale's notation.
std::string signedLimitText(double limit)
{
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, limit);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

enum class Tag {
    Other,
    XBord,
    YBord,
    XShad,
    YShad,
    Blur,
    Fscx,
    Fscy,
    Fsc,
    Fsp,
    Fs,
    Bord,
    T,
    Clip,
    IClip,
    R,
    Be,
    Shad,
    P
};

struct TagName {
    std::string_view name;
    Tag tag;
    bool takesRest; // the text between the name and a '(' or '\' is an argument too
};

// The tags libass 0.17 knows, in the order it tries them: the first name that begins the text after the backslash
// is the tag ("fscx" before "fs", "pos" before "p").
constexpr TagName kTagNames[] = {
    { "xbord", Tag::XBord, true },
    { "ybord", Tag::YBord, true },
    { "xshad", Tag::XShad, true },
    { "yshad", Tag::YShad, true },
    { "fax", Tag::Other, true },
    { "fay", Tag::Other, true },
    { "iclip", Tag::IClip, false },
    { "blur", Tag::Blur, true },
    { "fscx", Tag::Fscx, true },
    { "fscy", Tag::Fscy, true },
    { "fsc", Tag::Fsc, true },
    { "fsp", Tag::Fsp, true },
    { "fs", Tag::Fs, true },
    { "bord", Tag::Bord, true },
    { "move", Tag::Other, false },
    { "fr", Tag::Other, true },
    { "fn", Tag::Other, true },
    { "a", Tag::Other, true },
    { "pos", Tag::Other, false },
    { "fad", Tag::Other, false },
    { "org", Tag::Other, false },
    { "t", Tag::T, false },
    { "clip", Tag::Clip, false },
    { "c", Tag::Other, true },
    { "1", Tag::Other, true },
    { "2", Tag::Other, true },
    { "3", Tag::Other, true },
    { "4", Tag::Other, true },
    { "r", Tag::R, true },
    { "be", Tag::Be, true },
    { "b", Tag::Other, true },
    { "i", Tag::Other, true },
    { "k", Tag::Other, true },
    { "K", Tag::Other, true },
    { "shad", Tag::Shad, true },
    { "s", Tag::Other, true },
    { "u", Tag::Other, true },
    { "pbo", Tag::Other, true },
    { "p", Tag::P, true },
    { "q", Tag::Other, true },
    { "fe", Tag::Other, true },
};

// libass keeps the first eight arguments of a tag.
constexpr size_t kMaxArguments = 8;
// A \t inside a \t reads on to the end of the outer one's, as libass does, so nesting never goes past two; a
// crafted text is held to this.
constexpr int kMaxNesting = 8;

struct ParsedTag {
    Tag tag = Tag::Other;
    std::array<Span, kMaxArguments> args {};
    size_t count = 0;
    // The argument that holds further tags (what \t animates); empty when none does.
    Span tags;
};

void pushArgument(std::string_view text, ParsedTag& tag, size_t begin, size_t end)
{
    while (end > begin && isBlank(text[end - 1]))
        --end;
    if (end > begin && tag.count < kMaxArguments)
        tag.args[tag.count++] = { begin, end };
}

// Reads a '(' argument list at `q` (just past the '('); returns where reading goes on.
size_t readArguments(std::string_view text, size_t q, size_t end, ParsedTag& tag)
{
    while (true) {
        while (q < end && isBlank(text[q]))
            ++q;
        size_t r = q;
        while (r < end && text[r] != ',' && text[r] != '\\' && text[r] != ')')
            ++r;
        if (r < end && text[r] == ',') {
            pushArgument(text, tag, q, r);
            q = r + 1;
            continue;
        }
        // The last argument; one holding a backslash takes in everything up to the ')', commas too.
        const bool holdsTags = r < end && text[r] == '\\';
        while (holdsTags && r < end && text[r] != ')')
            ++r;
        if (holdsTags) {
            // Read even past the eighth argument, where libass would skip it: bounding more is harmless.
            size_t last = r;
            while (last > q && isBlank(text[last - 1]))
                --last;
            tag.tags = { q, last };
        }
        pushArgument(text, tag, q, r);
        return r < end ? r + 1 : r;
    }
}

using TagVisitor = std::function<void(const ParsedTag&, bool animated)>;

// Reads the override tags between `p` and `end` as libass 0.17 does: blanks after the backslash skipped, a name up
// to the next '(' or '\', an argument list in brackets for any tag whose first value wins over a number after the
// name (a missing ')' runs to `end`), and the tags \t animates read in their turn (`animated` true).
void readTags(
    std::string_view text, size_t p, size_t end, const TagVisitor& visit, bool animated = false, int depth = 0)
{
    while (p < end) {
        while (p < end && text[p] != '\\')
            ++p;
        if (p >= end)
            return;
        ++p;
        while (p < end && isBlank(text[p]))
            ++p;
        size_t q = p;
        while (q < end && text[q] != '(' && text[q] != '\\')
            ++q;
        if (q == p)
            continue;
        const size_t nameEnd = q;
        ParsedTag tag;
        if (q < end && text[q] == '(')
            q = readArguments(text, q + 1, end, tag);
        const std::string_view name = text.substr(p, nameEnd - p);
        for (const TagName& known : kTagNames) {
            if (name.substr(0, known.name.size()) == known.name) {
                tag.tag = known.tag;
                if (known.takesRest)
                    pushArgument(text, tag, p + known.name.size(), nameEnd);
                break;
            }
        }
        visit(tag, animated);
        p = q;
        if (tag.tag != Tag::T || tag.tags.end <= tag.tags.begin)
            continue;
        if (tag.tags.end < end && depth < kMaxNesting) {
            readTags(text, tag.tags.begin, tag.tags.end, visit, true, depth + 1);
        } else {
            // Nothing but the animated tags follows: libass reads them on in this list, and so does this.
            p = tag.tags.begin;
            animated = true;
        }
    }
}

// The box around the points libass makes of a drawing's commands: those of m, n, l, b and s (q is skipped, as
// libass skips it), read as its tokeniser reads them.
struct Extent {
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
    bool any = false;
};

Extent drawingExtent(std::string_view text, Span span)
{
    Extent box;
    char command = 0;
    int coordinates = 0;
    double x = 0;
    double y = 0;
    for (size_t p = span.begin; p < span.end; ++p) {
        bool gotCoordinate = false;
        Number n;
        const char c = text[p];
        if (coordinates < 2 && c != 'c' && readNumber(text, { p, span.end }, n)) {
            (coordinates == 0 ? x : y) = n.value;
            ++coordinates;
            gotCoordinate = true;
            p = n.end - 1;
        } else if (c == 'm' || c == 'n' || c == 'l' || c == 'b' || c == 'q' || c == 's') {
            command = c;
        }
        if (!gotCoordinate)
            coordinates = 0;
        if (command != 0 && coordinates == 2) {
            if (command != 'q') {
                box.minX = box.any ? std::min(box.minX, x) : x;
                box.maxX = box.any ? std::max(box.maxX, x) : x;
                box.minY = box.any ? std::min(box.minY, y) : y;
                box.maxY = box.any ? std::max(box.maxY, y) : y;
                box.any = true;
            }
            coordinates = 0;
        }
    }
    return box;
}

// What one drawing unit is worth at scale `scale` (1 / 2^(scale - 1)), with libass's own arithmetic: the shift
// wraps at 32 and a scale whose unit would not fit draws nothing.
double drawingUnit(int64_t scale)
{
    const auto base = static_cast<int32_t>(uint32_t(1) << ((scale - 1) & 31));
    return base > 0 ? 1.0 / base : 0.0;
}

struct Edit {
    size_t begin = 0;
    size_t end = 0;
    std::string text;
};

// One event's text read for clampGlyphSizes: the sizes in force as its tags go by, and the rewrites they need.
struct EventBounds {
    std::string_view text;
    const GlyphLimits& limits;
    const std::function<StyleSizes(std::string_view)>& style;
    StyleSizes base; // the style a reset returns to
    StyleSizes current;
    int32_t drawingScale = 0;
    bool drawingLeftOut = false;
    std::vector<Edit> edits;

    void boundMagnitude(const ParsedTag& tag, double limit);
    void scale(const ParsedTag& tag, bool animated, double& inForce, double styleValue);
    void fontSize(const ParsedTag& tag, bool animated);
    void onTag(const ParsedTag& tag, bool animated);
    bool beyond(const Extent& box, double unitX, double unitY) const;
    bool checkDrawing(Span span);
    void checkMask(const ParsedTag& tag);
};

void EventBounds::boundMagnitude(const ParsedTag& tag, double limit)
{
    Number n;
    if (tag.count > 0 && readNumber(text, tag.args[0], n) && std::abs(n.value) > limit)
        edits.push_back({ n.begin, n.end, signedLimitText(std::copysign(limit, n.value)) });
}

void EventBounds::scale(const ParsedTag& tag, bool animated, double& inForce, double styleValue)
{
    double value = styleValue;
    if (tag.count > 0) {
        Number n;
        value = readNumber(text, tag.args[0], n) ? n.value : 0.0;
        if (value > limits.maxScalePercent) {
            edits.push_back({ n.begin, n.end, limitText(limits.maxScalePercent) });
            value = limits.maxScalePercent;
        }
        value = std::max(value, 0.0);
    }
    // An animation passes through every value between the one in force and its own.
    inForce = animated ? std::max(inForce, value) : value;
}

void EventBounds::fontSize(const ParsedTag& tag, bool animated)
{
    Number n;
    const bool number = tag.count > 0 && readNumber(text, tag.args[0], n);
    const double value = number ? n.value : 0.0;
    // Relative only when the argument itself begins with the sign.
    const char first = tag.count > 0 ? text[tag.args[0].begin] : '\0';
    const double size = first == '+' || first == '-' ? current.fontSize * (1 + value / 10) : value;
    double next = size;
    if (!(size > 0)) {
        next = base.fontSize;
    } else if (size > limits.maxFontSize && number) {
        edits.push_back({ n.begin, n.end, limitText(limits.maxFontSize) });
        next = limits.maxFontSize;
    }
    current.fontSize = animated ? std::max(current.fontSize, next) : next;
}

void EventBounds::onTag(const ParsedTag& tag, bool animated)
{
    const double both = std::min(limits.maxBorderX, limits.maxBorderY);
    switch (tag.tag) {
    case Tag::XBord:
    case Tag::XShad:
        return boundMagnitude(tag, limits.maxBorderX);
    case Tag::YBord:
    case Tag::YShad:
        return boundMagnitude(tag, limits.maxBorderY);
    case Tag::Bord:
    case Tag::Shad:
    case Tag::Blur:
    case Tag::Be:
        return boundMagnitude(tag, both);
    case Tag::Fsp:
        return boundMagnitude(tag, limits.maxSpacing);
    case Tag::Fscx:
        return scale(tag, animated, current.scaleXPercent, base.scaleXPercent);
    case Tag::Fscy:
        return scale(tag, animated, current.scaleYPercent, base.scaleYPercent);
    case Tag::Fsc:
        current.scaleXPercent = animated ? std::max(current.scaleXPercent, base.scaleXPercent) : base.scaleXPercent;
        current.scaleYPercent = animated ? std::max(current.scaleYPercent, base.scaleYPercent) : base.scaleYPercent;
        return;
    case Tag::Fs:
        return fontSize(tag, animated);
    case Tag::R:
        base = style(tag.count > 0 ? text.substr(tag.args[0].begin, tag.args[0].end - tag.args[0].begin) : "");
        current = base;
        return;
    case Tag::P:
        drawingScale = std::max(tag.count > 0 ? readInteger(text, tag.args[0]) : 0, 0);
        return;
    case Tag::Clip:
    case Tag::IClip:
        return checkMask(tag);
    default:
        return;
    }
}

bool EventBounds::beyond(const Extent& box, double unitX, double unitY) const
{
    return box.any
        && ((box.maxX - box.minX) * unitX > limits.maxDrawingWidth
            || (box.maxY - box.minY) * unitY > limits.maxDrawingHeight);
}

// A drawing beyond the limits is taken out; true when it was.
bool EventBounds::checkDrawing(Span span)
{
    const double unit = drawingUnit(drawingScale);
    if (!beyond(drawingExtent(text, span), unit * current.scaleXPercent / 100, unit * current.scaleYPercent / 100))
        return false;
    edits.push_back({ span.begin, span.end, {} });
    drawingLeftOut = true;
    return true;
}

// A vector mask (one argument, or a scale and the drawing) beyond the limits becomes the rectangle around it: the
// text is still clipped about where the script meant, and no mask of that size is drawn.
void EventBounds::checkMask(const ParsedTag& tag)
{
    if (tag.count != 1 && tag.count != 2)
        return;
    const double unit = drawingUnit(tag.count == 2 ? readInteger(text, tag.args[0]) : 1);
    const Extent box = drawingExtent(text, tag.args[tag.count - 1]);
    if (!beyond(box, unit, unit))
        return;
    auto coordinate
        = [](double v) { return std::to_string(static_cast<long long>(std::clamp<double>(v, INT32_MIN, INT32_MAX))); };
    edits.push_back({ tag.args[0].begin, tag.args[tag.count - 1].end,
        coordinate(std::floor(box.minX * unit)) + "," + coordinate(std::floor(box.minY * unit)) + ","
            + coordinate(std::ceil(box.maxX * unit)) + "," + coordinate(std::ceil(box.maxY * unit)) });
    drawingLeftOut = true;
}

} // namespace

size_t utf8PrefixLength(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text.size();
    size_t length = maxBytes;
    // Step back over continuation bytes to the start of the sequence that would be cut.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

size_t glyphLimitedLength(std::string_view text, size_t maxGlyphs, size_t& glyphs)
{
    glyphs = 0;
    // Any \p scale but 0 draws what follows the block as one shape, up to the next block.
    bool drawing = false;
    bool drawingCounted = false;
    const TagVisitor visit = [&](const ParsedTag& tag, bool) {
        if (tag.tag == Tag::P)
            drawing = tag.count > 0 && readInteger(text, tag.args[0]) > 0;
    };
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            const size_t close = text.find('}', i);
            const size_t end = close == std::string_view::npos ? text.size() : close;
            readTags(text, i + 1, end, visit);
            drawingCounted = false;
            i = close == std::string_view::npos ? end : end + 1;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            const bool counts = !drawing || !drawingCounted;
            if (counts && glyphs == maxGlyphs)
                return i;
            if (counts)
                ++glyphs;
            if (drawing)
                drawingCounted = true;
        }
        ++i;
    }
    return text.size();
}

void cutLongLines(std::string& text, size_t maxBytes)
{
    size_t write = 0;
    size_t read = 0;
    while (read < text.size()) {
        size_t end = text.find('\n', read);
        const bool lastLine = end == std::string::npos;
        if (lastLine)
            end = text.size();
        const size_t keep = utf8PrefixLength(std::string_view(text).substr(read, end - read), maxBytes);
        if (write != read)
            std::memmove(text.data() + write, text.data() + read, keep);
        write += keep;
        if (!lastLine)
            text[write++] = '\n';
        read = lastLine ? end : end + 1;
    }
    text.resize(write);
}

bool clampGlyphSizes(std::string& text, const GlyphLimits& limits,
    const std::function<StyleSizes(std::string_view)>& style, bool* drawingLeftOut)
{
    EventBounds bounds { text, limits, style, style({}), {}, 0, false, {} };
    bounds.current = bounds.base;
    const TagVisitor visit = [&bounds](const ParsedTag& tag, bool animated) { bounds.onTag(tag, animated); };
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        const size_t stop = open == std::string::npos ? text.size() : open;
        // Between blocks, with a \p scale in force, is a drawing.
        if (bounds.drawingScale > 0 && stop > at)
            bounds.checkDrawing({ at, stop });
        if (open == std::string::npos)
            break;
        const size_t close = text.find('}', open);
        if (close == std::string::npos) {
            // libass shows an unclosed block as text (or draws it); its tags are bounded all the same.
            if (bounds.drawingScale == 0 || !bounds.checkDrawing({ open, text.size() }))
                readTags(bounds.text, open + 1, text.size(), visit);
            break;
        }
        readTags(bounds.text, open + 1, close, visit);
        at = close + 1;
    }
    bool changed = false;
    // Every edit lies after the one before it; from the last, each leaves the places of the others as they were.
    for (auto edit = bounds.edits.rbegin(); edit != bounds.edits.rend(); ++edit) {
        if (text.compare(edit->begin, edit->end - edit->begin, edit->text) == 0)
            continue;
        text.replace(edit->begin, edit->end - edit->begin, edit->text);
        changed = true;
    }
    if (drawingLeftOut)
        *drawingLeftOut = bounds.drawingLeftOut;
    return changed;
}

} // namespace kvr::engine::internal

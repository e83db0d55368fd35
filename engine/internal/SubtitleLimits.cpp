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

// The number at the start of `arg` as libass reads a tag's value or a drawing's coordinate: white space, a sign,
// decimal digits with a fraction and an exponent (no "inf", "nan" or hexadecimal). An 'e' after the digits is read
// with the number even when no digits follow it ("30000e" and "30000e+" are 30000, read up to past the 'e' and its
// sign), but an 'e' after a whole exponent ends the number. False when no digits follow the sign.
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
    const std::string_view read = text.substr(at, out.end - at);
    if (read.find_first_of("eE") == std::string_view::npos && out.end < arg.end
        && (text[out.end] == 'e' || text[out.end] == 'E')) {
        ++out.end;
        if (out.end < arg.end && (text[out.end] == '+' || text[out.end] == '-'))
            ++out.end;
    }
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double either way: huge, or (a negative exponent) nothing.
        const size_t e = read.find_first_of("eE");
        value = e != std::string_view::npos && e + 1 < read.size() && read[e + 1] == '-' ? 0.0 : HUGE_VAL;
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
    P,
    Fax,
    Fay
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
    { "fax", Tag::Fax, true },
    { "fay", Tag::Fay, true },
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
// More \t than any script nests inside another's tags.
constexpr int kMaxNestedAnimations = 16;
// A \t inside a \t reads on to the end of the outer one's, as libass does, so nesting never goes past two; a
// crafted text is held to this.
constexpr int kMaxNesting = 8;

struct ParsedTag {
    Tag tag = Tag::Other;
    // Where its backslash stands, and its '(' (npos without one).
    size_t begin = 0;
    size_t open = std::string_view::npos;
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

// Where the first ')' at or after each place of a text stands (the text's size when none does): a tag's argument list
// that holds tags runs to it, and a chain of \t( inside \t( would otherwise look for it once per link.
class Closings {
public:
    explicit Closings(std::string_view text)
        : next(text.size() + 1, uint32_t(text.size()))
    {
        for (size_t i = text.size(); i-- > 0;)
            next[i] = text[i] == ')' ? uint32_t(i) : next[i + 1];
    }
    size_t after(size_t at, size_t end) const { return std::min<size_t>(next[at], end); }

private:
    std::vector<uint32_t> next;
};

// Reads a '(' argument list at `q` (just past the '('); returns where reading goes on.
size_t readArguments(std::string_view text, const Closings& closings, size_t q, size_t end, ParsedTag& tag)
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
        if (holdsTags) {
            r = closings.after(r, end);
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
// name (a missing ')' runs to `end`), and the tags \t animates read in their turn (`animated` true). Each character
// is read a bounded number of times, however the \t nest.
void readTags(std::string_view text, const Closings& closings, size_t p, size_t end, const TagVisitor& visit,
    bool animated = false, int depth = 0)
{
    while (p < end) {
        while (p < end && text[p] != '\\')
            ++p;
        if (p >= end)
            return;
        const size_t slash = p++;
        while (p < end && isBlank(text[p]))
            ++p;
        size_t q = p;
        while (q < end && text[q] != '(' && text[q] != '\\')
            ++q;
        if (q == p)
            continue;
        const size_t nameEnd = q;
        ParsedTag tag;
        tag.begin = slash;
        if (q < end && text[q] == '(') {
            tag.open = q;
            q = readArguments(text, closings, q + 1, end, tag);
        }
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
            readTags(text, closings, tag.tags.begin, tag.tags.end, visit, true, depth + 1);
        } else {
            // Nothing but the animated tags follows: libass reads them on in this list, and so does this.
            p = tag.tags.begin;
            animated = true;
        }
    }
}

// The box around the points libass makes of a drawing's commands, read as its tokeniser reads them: those of m, n, l,
// b and s, and of q (which it skips, though a b after it starts its curve there). Its pen starts at (0, 0): a line
// drawn before any m or n starts there, so that point counts too.
struct Extent {
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
    bool any = false;
    // A point libass cannot hold: it keeps them in 1/64 units in an int and checks them against 2^28, but a value
    // that wraps to INT32_MIN passes that check and later fails an assertion that ends the program.
    bool outOfRange = false;

    void add(double x, double y)
    {
        constexpr double kLargest = double((int64_t(1) << 28) - 1) / 64;
        outOfRange = outOfRange || !(std::abs(x) <= kLargest) || !(std::abs(y) <= kLargest);
        minX = any ? std::min(minX, x) : x;
        maxX = any ? std::max(maxX, x) : x;
        minY = any ? std::min(minY, y) : y;
        maxY = any ? std::max(maxY, y) : y;
        any = true;
    }
};

Extent drawingExtent(std::string_view text, Span span)
{
    Extent box;
    char command = 0;
    int coordinates = 0;
    double x = 0;
    double y = 0;
    bool penMoved = false;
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
            if (!penMoved && command != 'm' && command != 'n')
                box.add(0, 0);
            penMoved = true;
            box.add(x, y);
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

// A rewrite of text[begin, end).
struct Edit {
    size_t begin = 0;
    size_t end = 0;
    std::string text;
};

// A number's rewrite to `limit`: together with what follows the number in its argument and would read as more of it
// after the new value (libass stops "1e41e400" at its second 'e', but the rewrite "45e400" is infinite to it).
Edit numberEdit(std::string_view text, const Number& n, Span arg, std::string limit)
{
    size_t end = n.end;
    while (end < arg.end && (isDigit(text[end]) || std::strchr(".eE+-", text[end]) != nullptr))
        ++end;
    return { n.begin, end, std::move(limit) };
}

// One event's text read for clampGlyphSizes: the sizes in force as its tags go by, and the rewrites they need.
struct EventBounds {
    std::string_view text;
    const GlyphLimits& limits;
    const std::function<StyleSizes(std::string_view)>& style;
    StyleSizes base; // the style a reset returns to
    StyleSizes current;
    int32_t drawingScale = 0;
    bool drawingLeftOut = false;
    // What the drawings and masks kept so far cover, in script units.
    double drawingArea = 0;
    // \t nested inside another's animated tags, in this block.
    int nestedAnimations = 0;
    std::vector<Edit> edits;

    void boundMagnitude(const ParsedTag& tag, double limit);
    void animation(const ParsedTag& tag, bool animated);
    void scale(const ParsedTag& tag, bool animated, double& inForce, double styleValue);
    void fontSize(const ParsedTag& tag, bool animated);
    void onTag(const ParsedTag& tag, bool animated);
    bool beyond(const Extent& box, double unitX, double unitY) const;
    bool fitsArea(const Extent& box, double unitX, double unitY);
    bool checkDrawing(Span span);
    void checkMask(const ParsedTag& tag);
};

void EventBounds::boundMagnitude(const ParsedTag& tag, double limit)
{
    Number n;
    if (tag.count > 0 && readNumber(text, tag.args[0], n) && std::abs(n.value) > limit)
        edits.push_back(numberEdit(text, n, tag.args[0], signedLimitText(std::copysign(limit, n.value))));
}

// A \t inside another one's tags makes libass look for the end of its tags once per link of a chain of them, and
// read every link at every frame: beyond a few, a link goes (its tags are read on as the ones around it). libass reads
// \t's acceleration from its third value of four, or its only value before the tags; a negative one raises the
// animation's progress to a negative power, thousands of times its end values just after it starts, so it becomes 0
// (the end values at once).
void EventBounds::animation(const ParsedTag& tag, bool animated)
{
    if (animated && tag.open != std::string_view::npos && ++nestedAnimations > kMaxNestedAnimations) {
        // Links that follow one another go as one run: a crafted chain of millions costs one edit, not one each.
        if (!edits.empty() && edits.back().text.empty() && edits.back().end == tag.begin)
            edits.back().end = tag.open + 1;
        else
            edits.push_back({ tag.begin, tag.open + 1, {} });
        return;
    }
    if (tag.tags.end > tag.tags.begin && (tag.count == 4 || tag.count == 2)) {
        Number n;
        const Span acceleration = tag.args[tag.count == 4 ? 2 : 0];
        if (readNumber(text, acceleration, n) && n.value < 0)
            edits.push_back(numberEdit(text, n, acceleration, "0"));
    }
}

void EventBounds::scale(const ParsedTag& tag, bool animated, double& inForce, double styleValue)
{
    double value = styleValue;
    if (tag.count > 0) {
        Number n;
        value = readNumber(text, tag.args[0], n) ? n.value : 0.0;
        if (value > limits.maxScalePercent) {
            edits.push_back(numberEdit(text, n, tag.args[0], limitText(limits.maxScalePercent)));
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
        edits.push_back(numberEdit(text, n, tag.args[0], limitText(limits.maxFontSize)));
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
    case Tag::Fax:
    case Tag::Fay:
        return boundMagnitude(tag, limits.maxShear);
    case Tag::T:
        return animation(tag, animated);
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
    return box.outOfRange
        || (box.any
            && ((box.maxX - box.minX) * unitX > limits.maxDrawingWidth
                || (box.maxY - box.minY) * unitY > limits.maxDrawingHeight));
}

// Whether a drawing or mask of `box` still fits the event's drawing area; when it does, it is counted.
bool EventBounds::fitsArea(const Extent& box, double unitX, double unitY)
{
    const double area = box.any ? (box.maxX - box.minX) * unitX * ((box.maxY - box.minY) * unitY) : 0.0;
    if (!(drawingArea + area <= limits.maxDrawingArea))
        return false;
    drawingArea += area;
    return true;
}

// A drawing beyond the limits is taken out; true when it was.
bool EventBounds::checkDrawing(Span span)
{
    const double unit = drawingUnit(drawingScale);
    const double unitX = unit * current.scaleXPercent / 100;
    const double unitY = unit * current.scaleYPercent / 100;
    const Extent box = drawingExtent(text, span);
    if (!beyond(box, unitX, unitY) && fitsArea(box, unitX, unitY))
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
    if (!beyond(box, unit, unit) && fitsArea(box, unit, unit))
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
    // Any \p scale but 0 draws what follows the block as one shape, up to the next block, or up to the next '{' of
    // one that never closes.
    bool drawing = false;
    bool drawingCounted = false;
    const TagVisitor visit = [&](const ParsedTag& tag, bool) {
        if (tag.tag == Tag::P)
            drawing = tag.count > 0 && readInteger(text, tag.args[0]) > 0;
    };
    const Closings closings(text);
    // A '{' after the last '}' opens no block: libass shows it, and all after it, as letters.
    const size_t lastClose = text.rfind('}');
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{' && lastClose != std::string_view::npos && i < lastClose) {
            const size_t close = text.find('}', i);
            readTags(text, closings, i + 1, close, visit);
            drawingCounted = false;
            i = close + 1;
            continue;
        }
        if (text[i] == '{')
            drawingCounted = false;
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

namespace {

// Reads `text` once and rewrites what goes beyond the limits; true when it changed. `firstEdit` is where the first
// change stands in the text as it was read.
bool boundOnce(std::string& text, const GlyphLimits& limits, const std::function<StyleSizes(std::string_view)>& style,
    bool& drawingLeftOut, double& drawingArea, size_t& firstEdit)
{
    EventBounds bounds { text, limits, style, style({}), {}, 0, false, 0, 0, {} };
    bounds.current = bounds.base;
    const TagVisitor visit = [&bounds](const ParsedTag& tag, bool animated) { bounds.onTag(tag, animated); };
    const Closings closings(text);
    const size_t lastClose = text.rfind('}');
    size_t at = 0;
    // The text as libass walks it: blocks, and between them letters, or with a \p scale in force drawings, each up
    // to the next '{' (a '{' after the last '}' opens none, and starts a drawing of its own).
    while (at < text.size()) {
        if (text[at] == '{' && lastClose != std::string::npos && at < lastClose) {
            const size_t close = text.find('}', at);
            bounds.nestedAnimations = 0;
            readTags(bounds.text, closings, at + 1, close, visit);
            at = close + 1;
            continue;
        }
        if (bounds.drawingScale > 0) {
            const size_t next = text.find('{', text[at] == '{' ? at + 1 : at);
            const size_t stop = next == std::string::npos ? text.size() : next;
            bounds.checkDrawing({ at, stop });
            at = stop;
            continue;
        }
        if (text[at] == '{') {
            // libass shows a block that never closes as letters; its tags are bounded all the same.
            readTags(bounds.text, closings, at + 1, text.size(), visit);
            break;
        }
        const size_t next = text.find('{', at);
        at = next == std::string::npos ? text.size() : next;
    }
    drawingLeftOut = drawingLeftOut || bounds.drawingLeftOut;
    drawingArea = bounds.drawingArea;
    // Every edit lies after the one before it: the text is written anew once, whatever the number of edits (a chain
    // of nested \t asks for one per link).
    const auto firstChange = std::find_if(bounds.edits.begin(), bounds.edits.end(),
        [&](const Edit& edit) { return text.compare(edit.begin, edit.end - edit.begin, edit.text) != 0; });
    if (firstChange == bounds.edits.end())
        return false;
    firstEdit = firstChange->begin;
    std::string rewritten;
    rewritten.reserve(text.size());
    size_t copied = 0;
    for (const Edit& edit : bounds.edits) {
        if (edit.begin < copied)
            continue;
        rewritten.append(text, copied, edit.begin - copied);
        rewritten += edit.text;
        copied = edit.end;
    }
    rewritten.append(text, copied, std::string::npos);
    text = std::move(rewritten);
    return true;
}

// A rewrite is read again, for what it makes as well as what it takes out: the links of a \t chain that go join what
// stood before them to what followed ("\fs" and "99999" become "\fs99999"), a tag the reading before never saw. Such
// a join is itself read and bounded the next time; a text that would still change after this many readings is cut
// where that change stands (all before it was read and kept as it is).
constexpr int kMaxReadings = 4;

} // namespace

bool clampGlyphSizes(std::string& text, const GlyphLimits& limits,
    const std::function<StyleSizes(std::string_view)>& style, bool* drawingLeftOut, double* drawingArea)
{
    bool changed = false;
    bool leftOut = false;
    double area = 0;
    for (int reading = 1;; ++reading) {
        const std::string before = reading == kMaxReadings ? text : std::string();
        size_t firstEdit = 0;
        if (!boundOnce(text, limits, style, leftOut, area, firstEdit))
            break;
        changed = true;
        if (reading == kMaxReadings) {
            text = before.substr(0, firstEdit);
            break;
        }
    }
    if (drawingLeftOut)
        *drawingLeftOut = leftOut;
    if (drawingArea)
        *drawingArea = area;
    return changed;
}

namespace {

// A field of an event line as libass's tokeniser takes it: blanks skipped before, up to the next ',' (or the end),
// blanks trimmed after; `at` moves past the comma. False when nothing is left to read, where libass drops the line.
bool nextField(std::string_view line, size_t& at, std::string_view& field)
{
    while (at < line.size() && isBlank(line[at]))
        ++at;
    if (at >= line.size())
        return false;
    const size_t comma = line.find(',', at);
    size_t end = comma == std::string_view::npos ? line.size() : comma;
    const size_t begin = at;
    at = comma == std::string_view::npos ? line.size() : comma + 1;
    while (end > begin && isBlank(line[end - 1]))
        --end;
    field = line.substr(begin, end - begin);
    return true;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

EventFields eventFields(std::string_view eventFormat, std::string_view line)
{
    EventFields fields;
    size_t at = 0;
    std::string_view value;
    // Layer comes first, whatever the format names.
    if (!nextField(line, at, value))
        return fields;
    size_t formatAt = 0;
    std::string_view name;
    for (int skipped = 0; skipped < 3; ++skipped)
        if (!nextField(eventFormat, formatAt, name))
            return fields;
    while (nextField(eventFormat, formatAt, name)) {
        if (sameNameIgnoringCase(name, "Text")) {
            fields.textAt = at;
            return fields;
        }
        if (!nextField(line, at, value))
            return fields;
        if (sameNameIgnoringCase(name, "Style")) {
            fields.style = value;
            fields.styleGiven = true;
        }
    }
    return fields;
}

} // namespace kvr::engine::internal

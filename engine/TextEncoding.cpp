#include "engine/TextEncoding.h"

#include <algorithm>

namespace kvr::engine {
namespace {

// Text of names below U+0100 (paths, URLs, the tags of a subtitle file): one byte of each pair is zero and the
// other is not. At least three pairs in four with the zero on one side, at most one in eight with it on the other.
Utf16Order zeroBytePattern(const uint8_t* data, size_t size)
{
    const size_t pairs = std::min<size_t>(size, 512) / 2;
    if (pairs < 1)
        return Utf16Order::None;
    size_t zeroEven = 0;
    size_t zeroOdd = 0;
    for (size_t i = 0; i < pairs; ++i) {
        zeroEven += data[2 * i] == 0;
        zeroOdd += data[2 * i + 1] == 0;
    }
    auto pattern = [pairs](size_t zeros, size_t others) { return zeros * 4 >= pairs * 3 && others * 8 <= pairs; };
    if (pattern(zeroOdd, zeroEven))
        return Utf16Order::LittleEndian;
    if (pattern(zeroEven, zeroOdd))
        return Utf16Order::BigEndian;
    return Utf16Order::None;
}

// Valid UTF-8 (a sequence cut off by the end of the sample too) holding at most two NUL bytes: UTF-8 text with a
// stray NUL. UTF-16 text has a zero byte in every ASCII and line-break unit, so more than two lines of it hold more.
bool utf8WithStrayNuls(const uint8_t* data, size_t size)
{
    size_t nuls = 0;
    size_t i = 0;
    while (i < size) {
        const uint8_t lead = data[i];
        if (lead == 0 && ++nuls > 2)
            return false;
        const size_t length = lead < 0x80 ? 1
            : (lead & 0xE0) == 0xC0       ? 2
            : (lead & 0xF0) == 0xE0       ? 3
            : (lead & 0xF8) == 0xF0       ? 4
                                          : 0;
        if (length == 0)
            return false;
        for (size_t k = 1; k < length; ++k) {
            if (i + k == size)
                return true;
            if ((data[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

// Whether the zero bytes fall at alternating positions: two units in a row below U+0100, their zero high bytes two
// bytes apart (CR LF, a blank line, the digits of a cue's times). Lines of CJK alone may have no such pair; then no
// CR or LF byte may stand as the low byte of a unit that is no line break. Text of another encoding with one stray NUL
// before a line break fails both: one NUL, and its other line breaks out of step with the units.
bool alternatingNuls(const uint8_t* data, size_t units, bool bigEndian)
{
    const size_t high = bigEndian ? 0 : 1;
    const size_t low = 1 - high;
    bool strayBreak = false;
    for (size_t i = 0; i < units; ++i) {
        if (i + 1 < units && data[2 * i + high] == 0 && data[2 * i + 2 + high] == 0)
            return true;
        const uint8_t lowByte = data[2 * i + low];
        strayBreak = strayBreak || ((lowByte == '\n' || lowByte == '\r') && data[2 * i + high] != 0);
    }
    return !strayBreak;
}

// Whether every unit beyond U+00FF lies in one block of 256 (the units of one script: Gurmukhi's all begin 0x0A,
// Malayalam's 0x0D), two of them at least. UTF-8 text with a stray NUL read as units has no such order.
bool oneBlockOfUnits(const uint8_t* data, size_t units, bool bigEndian)
{
    const size_t high = bigEndian ? 0 : 1;
    size_t inBlock = 0;
    uint8_t block = 0;
    for (size_t i = 0; i < units; ++i) {
        const uint8_t b = data[2 * i + high];
        if (b == 0)
            continue;
        if (inBlock > 0 && b != block)
            return false;
        block = b;
        ++inBlock;
    }
    return inBlock >= 2;
}

// Text of names mostly beyond U+00FF (CJK has no zero byte in its units): lines broken by an aligned CR or LF
// unit, and no unit that text never holds: U+0000, another C0 control but tab, or a surrogate out of its pair.
// Random bytes fail the last two tests. Its zero bytes must alternate (alternatingNuls). Units of Gurmukhi (U+0A00…)
// and Malayalam (U+0D00…) hold a CR or LF byte and nothing above 0x7F, so the bytes' range tells nothing: UTF-8 with a
// stray NUL is told by its few NULs instead, unless every unit lies in the one block of a script (names of that
// script alone, whose few NULs are those of their line breaks). A whole text of one line (no CR or LF byte in it)
// counts when it holds two units below U+0100 at least (a name's extension).
bool lineBrokenUtf16(const uint8_t* data, size_t size, bool bigEndian)
{
    const size_t units = std::min<size_t>(size, 4096) / 2;
    const size_t sample = units * 2;
    if ((utf8WithStrayNuls(data, sample) && !oneBlockOfUnits(data, units, bigEndian))
        || !alternatingNuls(data, units, bigEndian))
        return false;
    auto unitAt = [&](size_t i) -> unsigned {
        const unsigned a = data[2 * i];
        const unsigned b = data[2 * i + 1];
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    bool lineBreak = false;
    size_t narrow = 0;
    for (size_t i = 0; i < units; ++i) {
        const unsigned unit = unitAt(i);
        if (unit < 0x100)
            ++narrow;
        if (unit == '\n' || unit == '\r')
            lineBreak = true;
        else if (unit < 0x20 && unit != '\t')
            return false;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false; // a low surrogate without its high one
        else if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The sample may end between the two halves of a pair.
            if (i + 1 == units)
                break;
            const unsigned low = unitAt(i + 1);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            ++i;
        }
    }
    // One line has no CR or LF byte at all (text of the other byte order has them, out of step).
    const bool wholeLine = sample == size && narrow >= 2 && std::find(data, data + size, uint8_t('\n')) == data + size
        && std::find(data, data + size, uint8_t('\r')) == data + size;
    return lineBreak || wholeLine;
}

} // namespace

Utf16Order unmarkedUtf16(const uint8_t* data, size_t size)
{
    if (!data || size < 2)
        return Utf16Order::None;
    // Text without a NUL byte is never UTF-16 here: UTF-8 stays safe.
    const uint8_t* sampleEnd = data + std::min<size_t>(size, 4096);
    if (std::find(data, sampleEnd, uint8_t(0)) == sampleEnd)
        return Utf16Order::None;
    const Utf16Order byZeros = zeroBytePattern(data, size);
    if (byZeros != Utf16Order::None)
        return byZeros;
    if (lineBrokenUtf16(data, size, false))
        return Utf16Order::LittleEndian;
    if (lineBrokenUtf16(data, size, true))
        return Utf16Order::BigEndian;
    return Utf16Order::None;
}

} // namespace kvr::engine

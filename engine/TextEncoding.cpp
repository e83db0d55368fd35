#include "engine/TextEncoding.h"

#include <algorithm>
#include <array>

namespace kvr::engine {
namespace {

// What is judged of a text: its first bytes, an even count of them.
constexpr size_t kSampleBytes = 4096;

// Text of names below U+0100 (paths, URLs, the tags of a subtitle file): one byte of each pair is zero and the
// other is not. At least three pairs in four with the zero on one side, at most one in eight with it on the other.
Utf16Order zeroBytePattern(const uint8_t* data, size_t size)
{
    const size_t pairs = std::min<size_t>(size, 512) / 2;
    // One pair says nothing: a letter and a stray NUL look the same.
    if (pairs < 2)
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

// What the bytes are as 8-bit text, their NULs left aside wherever they stand (inside a sequence too).
enum class EightBit {
    // Valid UTF-8 (a sequence may be cut off by the end of the sample when the text goes on) with no control byte but
    // tab and line breaks.
    Text,
    // No such control byte, but no UTF-8 either: Windows-1252 text, say.
    OtherText,
    // A control byte (DEL among them): no text at all.
    NoText,
    // A control byte among letters, digits and punctuation of ASCII (more than three bytes in four): UTF-8 or 8-bit
    // text with a stray control (a DOS end-of-file mark), where UTF-16 of a script beyond ASCII has a control byte or
    // one beyond ASCII in every unit or two.
    TextWithAControl,
};

EightBit eightBit(const uint8_t* data, size_t size, bool cut)
{
    const auto next = [&](size_t at) {
        while (at < size && data[at] == 0)
            ++at;
        return at;
    };
    bool control = false;
    bool deleteByte = false;
    size_t ascii = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        control = control || (b < 0x20 && b != 0 && b != '\t' && b != '\n' && b != '\r');
        deleteByte = deleteByte || b == 0x7F;
        ascii += b >= 0x20 && b < 0x7F;
    }
    // DEL is no text either, but no sign of a stray control among ASCII: it is the low byte of み U+307F, among others.
    if (control && ascii * 4 > size * 3)
        return EightBit::TextWithAControl;
    if (control || deleteByte)
        return EightBit::NoText;
    size_t i = next(0);
    while (i < size) {
        const uint8_t lead = data[i];
        const size_t length = lead < 0x80 ? 1
            : (lead & 0xE0) == 0xC0       ? 2
            : (lead & 0xF0) == 0xE0       ? 3
            : (lead & 0xF8) == 0xF0       ? 4
                                          : 0;
        if (length == 0)
            return EightBit::OtherText;
        for (size_t k = 1; k < length; ++k) {
            i = next(i + 1);
            if (i == size)
                return cut ? EightBit::Text : EightBit::OtherText;
            if ((data[i] & 0xC0) != 0x80)
                return EightBit::OtherText;
        }
        i = next(i + 1);
    }
    return EightBit::Text;
}

bool isBreakByte(unsigned b)
{
    return b == '\n' || b == '\r';
}

// The writing system a unit beyond U+00FF belongs to, so that a reading can be told by how many it mixes: CJK (Han,
// kana, their punctuation, full-width forms) and Hangul each count as one; punctuation, symbols, combining marks and
// pairs (emoji) as none (-1); below U+2000 a script's 128-unit block, elsewhere its 256-unit one.
int scriptOf(unsigned unit)
{
    if ((unit >= 0x0300 && unit < 0x0370) || (unit >= 0x2000 && unit < 0x2C00))
        return -1;
    if ((unit >= 0x2E80 && unit < 0xA000) || (unit >= 0xF900 && unit < 0xFB00) || (unit >= 0xFF00 && unit < 0xFFF0))
        return 0x10000;
    if ((unit >= 0xAC00 && unit < 0xD7B0) || (unit >= 0x1100 && unit < 0x1200))
        return 0x10001;
    if ((unit >= 0x0100 && unit < 0x0250) || (unit >= 0x1E00 && unit < 0x1F00))
        return 0x10002; // Latin beyond Latin-1, Vietnamese among it
    return unit < 0x2000 ? int(unit >> 7) : int(unit >> 8) << 8;
}

// Blocks that names are seldom written in (Samaritan, Mandaic, NKo, Lepcha, Ol Chiki, Glagolitic, Yi, Han of the
// extensions and compatibility blocks, radicals, enclosed forms, invisible format characters): the other byte order
// of a common script's text, and 8-bit text read as UTF-16, often fall there.
bool uncommon(unsigned unit)
{
    return (unit >= 0x07C0 && unit < 0x0900) || (unit >= 0x1400 && unit < 0x1780) || (unit >= 0x1880 && unit < 0x1E00)
        || (unit >= 0x2C00 && unit < 0x3000) || (unit >= 0x3100 && unit < 0x3130) || (unit >= 0x3190 && unit < 0x4E00)
        || (unit >= 0x2028 && unit < 0x202F) || (unit >= 0x2060 && unit < 0x2070) || (unit >= 0xA000 && unit < 0xAC00)
        || (unit >= 0xD7A4 && unit < 0xD800) || (unit >= 0xF900 && unit < 0xFB00);
}

// The text read as UTF-16 of one byte order.
struct Reading {
    // No unit that text never holds: U+0000, another C0 or a C1 control but tab and line breaks, a surrogate out of
    // its pair, a private-use unit, a non-character.
    bool valid = true;
    // CR and LF units.
    size_t lineBreaks = 0;
    // Other units below U+0100: letters of names in Latin, blanks, the dot and letters of an extension.
    size_t narrow = 0;
    // Units beyond U+00FF that hold a CR or LF byte (上 U+4E0A, ช U+0E0A, every Gurmukhi unit U+0Axx) with no
    // neighbour of their own block, nor a word of their own: how 8-bit text read as UTF-16 looks, its line breaks
    // paired with letters.
    size_t loneBreaks = 0;
    // Every unit beyond U+00FF lies in one block of 256, two of them at least (names of one script alone).
    bool oneBlock = false;
    // Units read.
    size_t units = 0;
    // Writing systems the units beyond U+00FF mix (scriptOf), and blocks of 256 (up to eight of each).
    size_t scripts = 0;
    size_t blocks = 0;
    // Units of blocks that names are seldom written in.
    size_t uncommon = 0;
};

Reading readUnits(const uint8_t* data, size_t units, bool bigEndian, bool cut)
{
    const auto unitAt = [&](size_t i) -> unsigned {
        const unsigned a = data[2 * i];
        const unsigned b = data[2 * i + 1];
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    Reading r;
    size_t wide = 0;
    unsigned block = 0;
    bool sameBlock = true;
    std::array<int, 8> seen {};
    std::array<unsigned, 8> seenBlocks {};
    const auto addScript = [&](int script) {
        if (script >= 0 && r.scripts < seen.size()
            && std::find(seen.begin(), seen.begin() + r.scripts, script) == seen.begin() + r.scripts)
            seen[r.scripts++] = script;
    };
    for (size_t i = 0; i < units; ++i) {
        const unsigned unit = unitAt(i);
        if (unit == '\n' || unit == '\r') {
            ++r.lineBreaks;
            continue;
        }
        if (unit < 0x100) {
            if ((unit < 0x20 && unit != '\t') || (unit >= 0x7F && unit < 0xA0)) {
                r.valid = false;
                return r;
            }
            ++r.narrow;
            continue;
        }
        if (unit >= 0xD800 && unit < 0xDC00) {
            // The sample may end between the two halves of a pair.
            if (i + 1 == units && cut)
                break;
            const unsigned low = i + 1 < units ? unitAt(i + 1) : 0;
            const unsigned point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            // Planes 4 to 13 hold nothing, 15 and 16 are private.
            if (low < 0xDC00 || low >= 0xE000 || (point >= 0x40000 && point < 0xE0000) || point >= 0xF0000) {
                r.valid = false;
                return r;
            }
            // Emoji and symbols are of no script; Han of planes 2 and 3 is CJK; the rest are scripts of the past.
            if (point >= 0x20000 && point < 0x40000)
                addScript(0x10000);
            else if (point < 0x1F000 || point >= 0x1FB00)
                ++r.uncommon;
            ++i;
            continue;
        }
        if ((unit >= 0xDC00 && unit < 0xF900) || (unit >= 0xFDD0 && unit < 0xFDF0) || unit >= 0xFFFE) {
            r.valid = false;
            return r;
        }
        const unsigned high = unit >> 8;
        sameBlock = sameBlock && (wide == 0 || high == block);
        block = high;
        ++wide;
        if (isBreakByte(unit & 0xFF) || isBreakByte(high)) {
            // Its neighbours: of its own block, or a word's end (a unit below U+0100, the text's end).
            const auto edge = [&](size_t at) { return unitAt(at) < 0x100; };
            const auto own = [&](size_t at) { return unitAt(at) >> 8 == high; };
            const bool before = i == 0 || edge(i - 1);
            const bool after = i + 1 == units || edge(i + 1);
            r.loneBreaks += !((i > 0 && own(i - 1)) || (i + 1 < units && own(i + 1)) || (before && after));
        }
        r.uncommon += uncommon(unit);
        if (r.blocks < seenBlocks.size()
            && std::find(seenBlocks.begin(), seenBlocks.begin() + r.blocks, high) == seenBlocks.begin() + r.blocks)
            seenBlocks[r.blocks++] = high;
        addScript(scriptOf(unit));
    }
    r.oneBlock = wide >= 2 && sameBlock;
    r.units = units;
    return r;
}

// Whether a reading holds UTF-16 text, given the NUL bytes of the sample (each a byte of a unit below U+0100, or the
// low byte of a unit such as 一 U+4E00) and what the bytes are as 8-bit text but for those NULs.
//   - The units below U+0100 (line breaks, an extension, blanks) are the evidence: 8-bit text read as UTF-16 has no
//     more of them than NULs, its line breaks stand paired with letters (one a line, where CJK has a CR or LF byte in
//     one unit of 128), and its pairs often fall in blocks that names are seldom written in.
//   - No NUL, and no UTF-8 text (nor ASCII with a stray control): names in a script alone (CJK, Hangul, Greek,
//     Thai...), or 8-bit text of another code page (Windows-1252). A reader of such code pages keeps it 8-bit, and
//     needs no more: every subtitle format holds digits. Otherwise two units at least, of one writing system, none
//     seldom seen, few CR or LF bytes out of their runs.
//   - One or two NULs in UTF-8 text: that is how a stray NUL looks (a C string's end among them). UTF-16 only for
//     names of one script alone, those NULs being its line breaks or blanks, no CR or LF byte out of its run.
bool holdsText(const Reading& r, size_t nuls, EightBit asEightBit, OtherEightBit other)
{
    if (!r.valid)
        return false;
    const size_t evidence = r.lineBreaks + r.narrow;
    const size_t against = r.loneBreaks + r.uncommon;
    if (nuls == 0) {
        return other == OtherEightBit::Unread && (asEightBit == EightBit::OtherText || asEightBit == EightBit::NoText)
            && r.units >= 2 && r.scripts <= 1 && r.uncommon == 0 && r.loneBreaks <= (r.units + 15) / 16;
    }
    if (nuls <= 2 && asEightBit == EightBit::Text)
        return against == 0 && r.oneBlock && evidence == nuls;
    return against <= evidence + r.units / 16;
}

// Of two readings that both hold text, whether the first is the likelier: more line breaks, fewer CR or LF bytes out
// of their runs, fewer units seldom seen, fewer writing systems and blocks mixed, more units below U+0100.
bool likelier(const Reading& a, const Reading& b)
{
    if (a.lineBreaks != b.lineBreaks)
        return a.lineBreaks > b.lineBreaks;
    if (a.loneBreaks != b.loneBreaks)
        return a.loneBreaks < b.loneBreaks;
    if (a.uncommon != b.uncommon)
        return a.uncommon < b.uncommon;
    // A reading with no letters at all (blanks and symbols of no script) is the least likely.
    const auto mixed = [](const Reading& r) { return r.scripts == 0 && r.narrow == 0 ? size_t(99) : r.scripts; };
    if (mixed(a) != mixed(b))
        return mixed(a) < mixed(b);
    if (a.blocks != b.blocks)
        return a.blocks < b.blocks;
    return a.narrow >= b.narrow;
}

} // namespace

Utf16Order unmarkedUtf16(const uint8_t* data, size_t size, OtherEightBit other)
{
    if (!data || size < 2)
        return Utf16Order::None;
    const bool whole = size <= kSampleBytes;
    // UTF-16 text is whole units.
    if (whole && size % 2 != 0)
        return Utf16Order::None;
    const size_t sample = std::min(size, kSampleBytes) & ~size_t(1);
    const size_t nuls = size_t(std::count(data, data + sample, uint8_t(0)));
    const EightBit asEightBit = eightBit(data, sample, !whole);
    // UTF-8 is never taken for UTF-16.
    if (nuls == 0 && asEightBit == EightBit::Text)
        return Utf16Order::None;
    if (nuls > 0) {
        const Utf16Order byZeros = zeroBytePattern(data, sample);
        if (byZeros != Utf16Order::None)
            return byZeros;
    }
    const Reading little = readUnits(data, sample / 2, false, !whole);
    const Reading big = readUnits(data, sample / 2, true, !whole);
    const bool littleText = holdsText(little, nuls, asEightBit, other);
    const bool bigText = holdsText(big, nuls, asEightBit, other);
    if (littleText && (!bigText || likelier(little, big)))
        return Utf16Order::LittleEndian;
    if (bigText)
        return Utf16Order::BigEndian;
    return Utf16Order::None;
}

} // namespace kvr::engine

#include "engine/internal/SubtitleText.h"

#include "engine/TextEncoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace kvr::engine::internal;

TEST(SubtitleText, BytesBecomeUtf8)
{
    struct Row {
        const char* what;
        std::string bytes;
        std::string text;
    };
    using namespace std::string_literals;
    const Row rows[] = {
        { "plain ASCII", "abc", "abc" },
        { "UTF-8 kept with its mark",
            "\xEF\xBB\xBF"
            "caf\xC3\xA9",
            "\xEF\xBB\xBF"
            "caf\xC3\xA9" },
        { "UTF-16LE",
            "\xFF\xFE"
            "a\0\xE9\0"s,
            "a\xC3\xA9" },
        { "UTF-16BE",
            "\xFE\xFF"
            "\0a\0\xE9"s,
            "a\xC3\xA9" },
        { "UTF-16LE pair",
            "\xFF\xFE"
            "\x3D\xD8\x00\xDE"s,
            "\xF0\x9F\x98\x80" },
        { "UTF-16LE lone high surrogate at the end",
            "\xFF\xFE"
            "a\0\x3D\xD8"s,
            "a\xEF\xBF\xBD" },
        { "UTF-16LE lone low surrogate",
            "\xFF\xFE"
            "\x00\xDEz\0"s,
            "\xEF\xBF\xBDz" },
        { "UTF-16BE odd trailing byte dropped",
            "\xFE\xFF"
            "\0a\0"s,
            "a" },
        { "Windows-1252 euro and undefined bytes", "\x80 \x81\x8D\x8F\x90\x9D",
            "\xE2\x82\xAC \xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D" },
        { "Windows-1252 accents", "caf\xE9 \x9F", "caf\xC3\xA9 \xC5\xB8" },
        { "cut-off UTF-8 sequence", "ab\xE2\x82", "ab\xC3\xA2\xE2\x80\x9A" },
        { "bad continuation", "\xC3(", "\xC3\x83(" },
    };
    for (const Row& row : rows)
        EXPECT_EQ(subtitleTextToUtf8(row.bytes), row.text) << row.what;
}

namespace {

// Units of the Basic Multilingual Plane, surrogates aside, as UTF-8.
std::string utf8Of(const std::u16string& text)
{
    std::string out;
    for (const char16_t unit : text) {
        if (unit < 0x80) {
            out += char(unit);
        } else if (unit < 0x800) {
            out += { char(0xC0 | unit >> 6), char(0x80 | (unit & 0x3F)) };
        } else {
            out += { char(0xE0 | unit >> 12), char(0x80 | ((unit >> 6) & 0x3F)), char(0x80 | (unit & 0x3F)) };
        }
    }
    return out;
}

std::string utf16Bytes(const std::u16string& text, bool bigEndian)
{
    std::string out;
    for (const char16_t unit : text) {
        const char high = char(unit >> 8), low = char(unit & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

} // namespace

// UTF-16 without a byte-order mark, told by its content; CJK units have no zero byte, so lines of CJK alone are
// told by their line breaks. The same rule reads playlist files.
TEST(SubtitleText, Utf16WithoutAMarkIsToldByItsContent)
{
    using namespace std::string_literals;
    const std::string cue = "1\n00:00:01,000 --> 00:00:02,500\n";
    const std::u16string cjk = u"一月の雨\r\n東京の夜\r\n上海\r\n";
    const std::string cjkUtf8 = "\xE4\xB8\x80\xE6\x9C\x88\xE3\x81\xAE\xE9\x9B\xA8\r\n"
                                "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE5\xA4\x9C\r\n\xE4\xB8\x8A\xE6\xB5\xB7\r\n";
    struct Row {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const Row rows[] = {
        { "UTF-16LE cue", utf16Bytes(u"1\n00:00:01,000 --> 00:00:02,500\nLittle\n", false), cue + "Little\n" },
        { "UTF-16BE cue", utf16Bytes(u"1\n00:00:01,000 --> 00:00:02,500\nBig\n", true), cue + "Big\n" },
        { "UTF-16LE CJK lines", utf16Bytes(cjk, false), cjkUtf8 },
        { "UTF-16BE CJK lines", utf16Bytes(cjk, true), cjkUtf8 },
        { "UTF-16LE CJK with a pair", utf16Bytes(u"\U0001F3B5東京\n", false),
            "\xF0\x9F\x8E\xB5\xE6\x9D\xB1\xE4\xBA\xAC\n" },
        // Not UTF-16: UTF-8 has no NUL, ASCII with stray NULs stays ASCII, NULs alone are no text.
        { "UTF-8 CJK", cjkUtf8, cjkUtf8 },
        { "ASCII with stray NULs", "a.srt\nb\0.srt\n\0\nc.srt\n"s, "a.srt\nb\0.srt\n\0\nc.srt\n"s },
        { "NULs", "\0\0\0\0\n\0\0\n"s, "\0\0\0\0\n\0\0\n"s },
        // A NUL after a line break at an even offset makes a UTF-16LE line break of "\n\0"; the other units (accented
        // letters among them) would pass for CJK.
        { "UTF-8 with a stray NUL", "Caf\xC3\xA9s\n\0Cr\xC3\xA8me\n"s, "Caf\xC3\xA9s\n\0Cr\xC3\xA8me\n"s },
        // Windows-1252 with a NUL before a line break at an even offset makes a UTF-16BE line break of "\0\n"; its
        // other line breaks fall out of step with the units.
        { "Windows-1252 with a stray NUL", "1\n00:00:01,000 --> 00:00:02,500\nCaf\xE9\0\n\n"s,
            cue + "Caf\xC3\xA9\0\n\n"s },
        { "Windows-1252 with a stray NUL before CR LF", "Cr\xE8me\r\nCaf\xE9s\0\r\n"s,
            "Cr\xC3\xA8me\r\nCaf\xC3\xA9s\0\r\n"s },
    };
    for (const Row& row : rows)
        EXPECT_EQ(subtitleTextToUtf8(row.bytes), row.text) << row.what;

    // Gurmukhi (U+0A00…) and Malayalam (U+0D00…) units hold a LF or CR byte and no byte above 0x7F, as ASCII text
    // with stray NULs would.
    for (const std::u16string lines : { u"ਸਤਿ ਸ੍ਰੀ ਅਕਾਲ\nਗੁਰਮੁਖੀ ਲਿਪੀ\n", u"നമസ്കാരം\nമലയാളം ലിപി\n" }) {
        for (const bool crlf : { false, true }) {
            std::u16string text;
            for (const char16_t unit : lines)
                text += crlf && unit == u'\n' ? u"\r\n" : std::u16string(1, unit);
            for (const bool bigEndian : { false, true })
                EXPECT_EQ(subtitleTextToUtf8(utf16Bytes(text, bigEndian)), utf8Of(text))
                    << utf8Of(text) << (bigEndian ? " BE" : " LE");
        }
    }

    // Random bytes hold controls and surrogates out of their pairs.
    std::mt19937 random(104);
    for (int file = 0; file < 500; ++file) {
        std::vector<uint8_t> bytes(file % 2 ? 4096 : 64 + file);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        EXPECT_EQ(kvr::engine::unmarkedUtf16(bytes.data(), bytes.size(), kvr::engine::OtherEightBit::CodePage),
            kvr::engine::Utf16Order::None)
            << file;
    }
}

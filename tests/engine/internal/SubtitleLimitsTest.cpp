#include "engine/internal/SubtitleLimits.h"

#include <gtest/gtest.h>

using namespace kvr::engine::internal;

TEST(SubtitleLimits, PrefixEndsAtACharacter)
{
    struct Row {
        std::string text;
        size_t max;
        size_t expected;
    };
    const Row rows[] = {
        { "abc", 5, 3 },
        { "abc", 2, 2 },
        { "a\xC3\xA9", 2, 1 }, // inside a two-byte sequence
        { "a\xC3\xA9", 3, 3 },
        { "\xE2\x82\xAC\xE2\x82\xAC", 5, 3 }, // inside a three-byte sequence
        { "\xF0\x9F\x98\x80x", 3, 0 }, // inside a four-byte sequence at the start
        { "\xF0\x9F\x98\x80x", 4, 4 },
    };
    for (const Row& row : rows)
        EXPECT_EQ(utf8PrefixLength(row.text, row.max), row.expected) << row.text << " / " << row.max;
}

TEST(SubtitleLimits, LongLinesAreCutWithTheirEndsKept)
{
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        { "", "" },
        { "abc\nxyzw\n", "abc\nxyzw\n" },
        { "abcdefgh\nxy\n\nabcde", "abcd\nxy\n\nabcd" },
        { "abc\xC3\xA9z\r\n", "abc\n" }, // cut before the two-byte "é"
        { "\n\n\n", "\n\n\n" },
    };
    for (const Row& row : rows) {
        std::string text = row.in;
        cutLongLines(text, 4);
        EXPECT_EQ(text, row.out) << row.in;
    }
}

TEST(SubtitleLimits, GlyphSizesBeyondTheLimitsAreRewritten)
{
    // Script 1280 × 720: font sizes up to 720, scales up to 400 %, letter spacing and borders across up to 48 either
    // way, borders down up to 36, drawings up to 2560 × 1440. The style "Big" has size 600, every other 50.
    const GlyphLimits limits { 720, 400, 48, 48, 36, 2560, 1440, 2560.0 * 1440 };
    auto styleSize = [](std::string_view name) { return StyleSizes { name == "Big" ? 600.0 : 50.0 }; };
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        { "plain text \\fs100000 outside a block", "plain text \\fs100000 outside a block" },
        { "{\\fs100000}Big", "{\\fs720}Big" },
        { "{\\fs 1e9\\bord2}x", "{\\fs 720\\bord2}x" },
        { "{\\fs720}{\\fs60.5}ok", "{\\fs720}{\\fs60.5}ok" },
        { "{\\fscx100000\\fscy401}x{\\fscx400\\fsc\\fsp100000}", "{\\fscx400\\fscy400}x{\\fscx400\\fsc\\fsp48}" },
        { "{\\fsp-1e9\\fsp 48\\fsp-2.5}x{\\t(\\fsp48.5)}", "{\\fsp-48\\fsp 48\\fsp-2.5}x{\\t(\\fsp48)}" },
        // Relative sizes grow from the style's size and are caught where they pass the limit.
        { "{\\fs+10}a{\\fs+10}b{\\fs+10}c{\\fs+10}d", "{\\fs+10}a{\\fs+10}b{\\fs+10}c{\\fs720}d" },
        { "{\\fs700\\fs-5\\fs+10}x", "{\\fs700\\fs-5\\fs+10}x" },
        { "{\\rBig\\fs+5}x{\\r\\fs+5}y", "{\\rBig\\fs720}x{\\r\\fs+5}y" },
        // Inside an animation, and in a block that never closes.
        { "{\\t(0,500,\\fs100000\\fscy1000)}x", "{\\t(0,500,\\fs720\\fscy400)}x" },
        { "{\\fs99999", "{\\fs720" },
        { "{\\fs-3}x{\\fs}y", "{\\fs-3}x{\\fs}y" },
        // Spelled as libass reads them: blanks after the backslash, an argument in brackets (which wins over a
        // number before it, and runs to the block's end without its ')'), inside \t as well.
        { "{\\ bord100\\ xbord100\\frz45}x", "{\\ bord36\\ xbord48\\frz45}x" },
        { "{\\bord(100)\\xbord(100)\\bord5(100)}x", "{\\bord(36)\\xbord(48)\\bord5(36)}x" },
        { "{\\bord(100\\frz45}x", "{\\bord(36\\frz45}x" },
        { "{\\fscx(100000)\\ fs5000\\rBig\\fs(+50)}x", "{\\fscx(400)\\ fs720\\rBig\\fs(720)}x" },
        { "{\\rBig\\fs +50}x", "{\\rBig\\fs +50}x" }, // a blank before the sign: 50, not 50 steps up
        { "{\\t(\\ bord100000)}x{\\t(0,500,\\bord(100))}y", "{\\t(\\ bord36)}x{\\t(0,500,\\bord(36))}y" },
        { "{\\t(\\blur5\\fsp(-1e9}x", "{\\t(\\blur5\\fsp(-48}x" },
        // A drawing beyond twice the script's size (coordinates over 2^(scale-1), times \fscx and \fscy) is taken
        // out; a vector mask beyond it becomes the rectangle around it.
        { "{\\p1}m 0 0 l 3000 0 3000 30 0 30{\\p0}x", "{\\p1}{\\p0}x" },
        { "{\\ p1}m 0 0 l 10 0 10 9999{\\p0}x{\\p(1)}m 0 0 l 9999 0", "{\\ p1}{\\p0}x{\\p(1)}" },
        { "{\\p3}m 0 0 l 9000 0 9000 5000{\\p0}x", "{\\p3}m 0 0 l 9000 0 9000 5000{\\p0}x" },
        { "{\\fscx400\\p2}m 0 0 l 3000 0 3000 10", "{\\fscx400\\p2}" },
        { "{\\p33}m 0 0 l 9999 0 9999 10", "{\\p33}" }, // libass's shift wraps: \p33 draws as \p1
        { "{\\clip(m 0 0 l 99999 0 99999 500 0 500)}x", "{\\clip(0,0,99999,500)}x" },
        { "{\\iclip(2,m 0 0 l 9000 0 9000 501)}x", "{\\iclip(0,0,4500,251)}x" },
        // Ordinary override text stays as it is.
        { "{\\k50}Kara{\\kf30}o{\\ko20}ke", "{\\k50}Kara{\\kf30}o{\\ko20}ke" },
        { "{\\t(0,500,\\fscx120\\frz10\\bord4)}x", "{\\t(0,500,\\fscx120\\frz10\\bord4)}x" },
        { "{\\pos(640,360)\\fad(200,200)}x{\\move(0,0,1280,720,0,500)}y",
            "{\\pos(640,360)\\fad(200,200)}x{\\move(0,0,1280,720,0,500)}y" },
        { "{\\clip(0,0,640,360)\\1c&H00FF00&\\bord3\\shad2\\be1}x",
            "{\\clip(0,0,640,360)\\1c&H00FF00&\\bord3\\shad2\\be1}x" },
        { "{\\clip(m 0 0 l 1280 0 1280 720 0 720)}x", "{\\clip(m 0 0 l 1280 0 1280 720 0 720)}x" },
        { "{\\p1}m 0 0 l 1280 0 1280 720 0 720{\\p0}", "{\\p1}m 0 0 l 1280 0 1280 720 0 720{\\p0}" },
        // A drawing's pen starts at (0, 0): a line before any m starts there.
        { "{\\p1}l 3000 3000 3001 3000{\\p0}x", "{\\p1}{\\p0}x" },
        { "{\\clip(l 3000 3000 3001 3000)}x", "{\\clip(0,0,3001,3000)}x" },
        { "{\\p1}m 2000 2000 l 3000 2000 3000 2500{\\p0}x", "{\\p1}m 2000 2000 l 3000 2000 3000 2500{\\p0}x" },
        // A point beyond what libass holds (its 1/64 units wrap, and an assertion ends the program later), however
        // small the drawing.
        { "{\\p2}m 33554432 640 l 33554432 0{\\p0}x", "{\\p2}{\\p0}x" },
        { "{\\clip(m 4194304 0 l 4194305 0 4194305 1)}x", "{\\clip(4194304,0,4194305,1)}x" },
        // Drawings each within the extent, together beyond the area of one event: those past it are taken out.
        { "{\\p1}m 0 0 l 2000 0 2000 1000{\\p0}a{\\p1}m 0 0 l 2000 0 2000 1000{\\p0}b{\\p1}m 0 0 l 2000 0 2000 "
          "1000{\\p0}",
            "{\\p1}m 0 0 l 2000 0 2000 1000{\\p0}a{\\p1}{\\p0}b{\\p1}{\\p0}" },
        // A '{' that never closes starts a drawing of its own in drawing mode.
        { "{\\p1}m 0 0 l 2000 0 2000 1000{m 0 0 l 2000 0 2000 1000", "{\\p1}m 0 0 l 2000 0 2000 1000" },
        // Shear, plain and animated.
        { "{\\fax100\\fay-3\\fax0.5}x{\\t(\\fay1e9)}", "{\\fax2\\fay-2\\fax0.5}x{\\t(\\fay2)}" },
        // An 'e' with no digits after it belongs to the number before it (and its sign with it), one after a whole
        // exponent ends it; a value is rewritten to the end of its argument, so nothing after it joins the limit.
        { "{\\p1}m 0 0 l 3000e 0e 3000e+ 30e- 0E 30e{\\p0}x", "{\\p1}{\\p0}x" },
        { "{\\p1}m 0 0 l 3000e1 0 3000 30{\\p0}x", "{\\p1}{\\p0}x" },
        { "{\\p1}m 0 0 l 3e3e3 0 30 30{\\p0}x", "{\\p1}m 0 0 l 3e3e3 0 30 30{\\p0}x" }, // 3e3 is dropped
        { "{\\bord1e41e400\\frz45\\fscx1e41e400\\fs1e41e400}x", "{\\bord36\\frz45\\fscx400\\fs720}x" },
        { "{\\bord(1e41e400)\\fs+1e9e9}x{\\t(0,500,-1e2e9,\\bord2)}", "{\\bord(36)\\fs720}x{\\t(0,500,0,\\bord2)}" },
        { "{\\bord99e\\fsp1e+\\bord2e-}x", "{\\bord36\\fsp1e+\\bord2e-}x" },
        // A negative acceleration carries an animation far past its end values.
        { "{\\t(0,500,-20,\\fscx200)\\t(-3,\\bord2)\\t(0,500,2,\\fscx200)}x",
            "{\\t(0,500,0,\\fscx200)\\t(0,\\bord2)\\t(0,500,2,\\fscx200)}x" },
    };
    for (const Row& row : rows) {
        std::string text = row.in;
        const bool changed = clampGlyphSizes(text, limits, styleSize);
        EXPECT_EQ(text, row.out) << row.in;
        EXPECT_EQ(changed, std::string(row.in) != row.out) << row.in;
    }
}

TEST(SubtitleLimits, GlyphCountSkipsBlocksAndCountsADrawingOnce)
{
    struct Row {
        std::string text;
        size_t max;
        size_t keep;
        size_t glyphs;
    };
    const Row rows[] = {
        { "abc", 10, 3, 3 }, { "abcdef", 4, 4, 4 },
        { "{\\b1\\pos(1,2)}ab{\\i1}cd", 3, 22, 3 }, // blocks cost nothing, the cut comes before "d"
        { "\xC3\xA9\xC3\xA9\xC3\xA9", 2, 4, 2 }, { "{\\p1}m 0 0 l 10 0 10 10{\\p0}ab", 2, 29, 2 }, // the drawing is one
        { "{\\p1}m 0 0 l 10 0 10 10{\\p0}ab", 1, 28, 1 },
        // A '{' that never closes is shown as a letter, and all after it.
        { "{never closed", 1, 1, 1 }, { "{never closed", 20, 13, 13 }, { "a}{\\b1 xy", 4, 4, 4 },
        { "{\\b1}ab{\\i1", 3, 8, 3 },
        // In drawing mode it starts a drawing of its own.
        { "{\\p1}m 0 0 l 1 1{m 0 0 l 1 1{m 1 1", 10, 34, 3 },
        // Drawing mode however libass reads \p.
        { "{\\ p1}m 0 0 l 10 0 10 10{\\p0}ab", 2, 30, 2 }, { "{\\p(1)}m 0 0 l 10 0 10 10{\\p0}ab", 2, 31, 2 },
        { "{\\p-1}m 0{\\p0}ab", 3, 14, 3 }, // a negative scale is no drawing
    };
    for (const Row& row : rows) {
        size_t glyphs = 99;
        EXPECT_EQ(glyphLimitedLength(row.text, row.max, glyphs), row.keep) << row.text;
        EXPECT_EQ(glyphs, row.glyphs) << row.text;
    }
}

// A chain of \t nested inside one another makes libass look for the end of the chain once per link: past a few links
// the rest go, and the bounds read the chain once however long it is.
TEST(SubtitleLimits, NestedAnimationsAreCutShort)
{
    const GlyphLimits limits;
    auto styleSize = [](std::string_view) { return StyleSizes {}; };
    for (const int links : { 3, 16, 17, 21000 }) {
        std::string text = "{";
        for (int i = 0; i < links; ++i)
            text += "\\t(";
        text += "\\fs100000}x";
        clampGlyphSizes(text, limits, styleSize);
        // The outermost and sixteen inside it.
        std::string kept = "{";
        for (int i = 0; i < std::min(links, 17); ++i)
            kept += "\\t(";
        EXPECT_EQ(text, kept + "\\fs288}x") << links;
    }
}

// The links that go join what stood before them to what followed them: a tag and a value that no reading saw together
// ("\\fs" + links + "99999" is "\\fs99999"), a tag name made whole, drawing mode turned on. What the rewrite makes is
// bounded as well: read again, it changes nothing, whatever the chain around the join.
TEST(SubtitleLimits, WhatATakenOutChainJoinsIsBoundedToo)
{
    const GlyphLimits limits;
    auto styleSize = [](std::string_view) { return StyleSizes {}; };
    auto links = [](int n) {
        std::string chain;
        for (int i = 0; i < n; ++i)
            chain += "\\t(";
        return chain;
    };
    const std::string kept = "{" + links(17);
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        { kept + "\\fs" + links(5) + "99999}x", kept + "\\fs288}x" },
        { kept + "\\fsc" + links(3) + "x99999}x", kept + "\\fscx400}x" },
        { kept + "\\b" + links(2) + "ord99999}x", kept + "\\bord36}x" },
        { kept + "\\p" + links(4) + "1}m 0 0 l 99999 0 99999 99999{\\p0}x", kept + "\\p1}{\\p0}x" },
        // Each reading makes one more link of the backslashes before the chain and the "t(" after it: after a few
        // readings the text is cut where the next change would stand.
        { kept + "\\\\\\\\\\\\" + links(3) + "t(t(t(t(t(t(\\fs99999}x", "" },
    };
    for (const auto& row : rows) {
        std::string text = row.in;
        EXPECT_TRUE(clampGlyphSizes(text, limits, styleSize)) << row.in;
        if (!row.out.empty()) {
            EXPECT_EQ(text, row.out) << row.in;
        }
        EXPECT_EQ(text.find("99999"), std::string::npos) << text;
        std::string again = text;
        EXPECT_FALSE(clampGlyphSizes(again, limits, styleSize)) << text;
        EXPECT_EQ(again, text);
    }
}

// Where libass finds an event's style and text follows the track's event format, whatever its order and length.
TEST(SubtitleLimits, EventFieldsFollowTheFormat)
{
    const char* standard = "Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text";
    struct Row {
        const char* format;
        const char* line; // after the ReadOrder
        const char* style; // nullptr: no Style field is read
        const char* text; // nullptr: libass drops the line
    };
    const Row rows[] = {
        { standard, "0,Default,,0,0,0,,{\\b1}Hi, there", "Default", "{\\b1}Hi, there" },
        { standard, "0, Sign ,,0,0,0,, x", "Sign", " x" },
        { standard, "0,,,0,0,0,,x", "", "x" },
        { "Layer, Start, End, Text", "0,{\\fs9999}a,b,c,d,e,f,g", nullptr, "{\\fs9999}a,b,c,d,e,f,g" },
        // The first three names are passed over, whatever they are.
        { "Start, End, Style, Text", "0,Big,x", nullptr, "Big,x" },
        { "Style, Layer, End, Name, Text", "0,Big,x", nullptr, "x" },
        { "Layer, Start, End, Name, Style, Text", "0,Who,Big,x", "Big", "x" },
        { "Layer, Start, End, Style, Style, TEXT", "0,A,B,x", "B", "x" },
        { standard, "0,Default,,0", "Default", nullptr },
        { "Layer, Start, End, Style", "0,Default", "Default", nullptr },
        { standard, "", nullptr, nullptr },
    };
    for (const Row& row : rows) {
        const std::string_view line = row.line;
        const EventFields fields = eventFields(row.format, line);
        EXPECT_EQ(fields.styleGiven, row.style != nullptr) << row.format << " / " << row.line;
        EXPECT_EQ(fields.style, row.style ? row.style : "") << row.format << " / " << row.line;
        if (!row.text)
            EXPECT_EQ(fields.textAt, std::string_view::npos) << row.format << " / " << row.line;
        else if (fields.textAt != std::string_view::npos)
            EXPECT_EQ(line.substr(fields.textAt), row.text) << row.format << " / " << row.line;
        else
            ADD_FAILURE() << "no text: " << row.format << " / " << row.line;
    }
}

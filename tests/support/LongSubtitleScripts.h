#pragma once

// Long subtitle scripts for tests and benches of loading them: an ordinary one of a given size, and one whose events
// are long chains of nested \t (the bounds rewrite every link past the first few).

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>

namespace kvr::test {

inline std::string longScriptHeader()
{
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
           "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
           "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
           "MarginR, MarginV, Encoding\n"
           "Style: Default,sans-serif,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,"
           "10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
}

// "h:mm:ss.cc" for a time in centiseconds.
inline std::string assTime(long long cs)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
    return text;
}

// Dialogue lines of ordinary length, a second each one after another, until the script has about `bytes` bytes;
// `line` says what each shows (its number follows).
inline std::string ordinaryLongScript(size_t bytes, const std::string& line = "An ordinary line of dialogue, number ")
{
    std::string text = longScriptHeader();
    text.reserve(bytes + 256);
    for (long long i = 0; text.size() < bytes; ++i)
        text += "Dialogue: 0," + assTime(i * 100) + "," + assTime(i * 100 + 90) + ",Default,,0,0,0,,{\\bord2}" + line
            + std::to_string(i) + "\n";
    return text;
}

// `events` events, each a chain of `links` \t( nested inside one another around a size, as a crafted file spells it.
inline std::string nestedAnimationScript(int events, int links = 21000)
{
    std::string chain = "{";
    for (int i = 0; i < links; ++i)
        chain += "\\t(";
    chain += "\\fs30}x";
    std::string text = longScriptHeader();
    text.reserve(size_t(events) * (chain.size() + 80) + text.size());
    for (int i = 0; i < events; ++i)
        text
            += "Dialogue: 0," + assTime(i * 100LL) + "," + assTime(i * 100LL + 90) + ",Default,,0,0,0,," + chain + "\n";
    return text;
}

inline bool writeScript(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

} // namespace kvr::test

/*
 * Builds ASS scripts from one seeded std::mt19937_64, so every choice, from the play resolution to
 * each tag's spelling, is a draw from that single stream, and the order of the draws fixes the
 * output. script() writes the header and styles, then for each event calls eventText, which
 * descends through tag and animation. animation calls tag again one level deeper, which is how \t
 * nests. A vector of animation times is passed by reference down that descent and back to
 * script(), which keeps the times that fall inside the event as extra times to draw.
 */
#pragma once

// Scripts made at random from a grammar of what libass 0.17 reads: a header with extreme sizes, styles of repeated and
// case-varied names, an event format in any order, and events whose text mixes letters, every override tag libass
// knows in every spelling its reader takes (blanks after the backslash, values in brackets, a number before the
// bracket, a missing ')'), values at the extremes, nested \t with and without times and acceleration, every form of
// \r, drawings with and without their m, many to an event, vector masks, and braces that never close. The same seed
// makes the same script. Used by the differential test and its longer run in bench/.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvr::test {

// startMs is 0, 500 or 1000 and durationMs lies in 1000..4999, as script() draws them.
struct GeneratedEvent {
    int64_t startMs = 0;
    int64_t durationMs = 0;
    // The line a decoder hands on after its ReadOrder field: the fields of the script's event format from Layer on.
    std::string line;
};

struct GeneratedScript {
    std::string header; // [Script Info], [V4+ Styles] and the [Events] format line
    std::vector<GeneratedEvent> events;
    // Times worth drawing: each event's start and end, and the ends of its animations.
    std::vector<int64_t> timesMs;
};

class ScriptGrammar {
public:
    // The engine seeded here is the only source of randomness, so two grammars with the same seed
    // give identical scripts when their calls come in the same order.
    explicit ScriptGrammar(uint64_t seed)
        : random(seed)
    {
    }

    GeneratedScript script()
    {
        GeneratedScript s;
        s.header = "[Script Info]\nScriptType: v4.00+\n";
        // An empty pick leaves the key out. The other entries give widths and heights from 1 to
        // 2147483647, and one negative width.
        s.header += pick({ "", "PlayResX: 640\nPlayResY: 360\n", "PlayResX: 384\nPlayResY: 288\n",
            "PlayResX: 1920\nPlayResY: 1080\n", "PlayResX: 6\nPlayResY: 359\n", "PlayResX: 2147483647\n",
            "PlayResY: 1\n", "PlayResX: 1073741824\nPlayResY: 3\n", "PlayResX: 1280\n", "PlayResY: 2147483647\n",
            "PlayResX: -1\nPlayResY: 1610612736\n", "PlayResX: 1\nPlayResY: 2147483647\n" });
        s.header += pick({ "", "ScaledBorderAndShadow: yes\n", "ScaledBorderAndShadow: no\n" });
        s.header += pick({ "", "", "WrapStyle: 2\n", "WrapStyle: 1\n", "LayoutResX: 6\nLayoutResY: 1\n" });
        s.header += "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, ScaleX, ScaleY, Spacing, Angle, Outline, "
                    "Shadow\n";
        // Zero to four Style lines. With zero, every event names a style the script never
        // declares.
        const int styles = int(below(5));
        for (int i = 0; i < styles; ++i) {
            // Fields follow the Format line above: name, font, size, ScaleX, ScaleY, Spacing,
            // Angle, Outline, Shadow.
            s.header += "Style: " + styleName() + ",sans-serif," + pick({ "20", "60", "300", "100000", "1e9", "0.001" })
                + "," + pick({ "100", "400", "100000" }) + "," + pick({ "100", "1", "100000" }) + ","
                + pick({ "0", "30", "1e6" }) + "," + pick({ "0", "45" }) + "," + pick({ "2", "100", "1e6" }) + ","
                + pick({ "0", "2", "1e6" }) + "\n";
        }
        // format indexes formats and also chooses the case in the switch below, so the two must
        // stay in step. Index 2 has no Style field, so its line carries only the layer and the
        // text.
        const int format = int(below(4));
        static const char* const formats[] = {
            "Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
            "Layer, Start, End, Name, Style, MarginL, MarginR, MarginV, Effect, Text",
            "Layer, Start, End, Text",
            "Layer, Start, End, Style, Text",
        };
        s.header += std::string("\n[Events]\nFormat: ") + formats[format] + "\n";
        const int events = 1 + int(below(3));
        for (int i = 0; i < events; ++i) {
            GeneratedEvent e;
            // Starts are 0, 500 or 1000 ms and events last at least 1000 ms, so events of one
            // script may overlap.
            e.startMs = int64_t(below(3)) * 500;
            e.durationMs = 1000 + int64_t(below(4000));
            std::vector<int64_t> animationEnds;
            // The text is drawn before the style name. Swapping these two calls changes the script
            // every seed gives.
            const std::string text = eventText(animationEnds);
            const std::string style = styleName();
            switch (format) {
            case 0:
                // Layer 0, style, empty Name, three zero margins and an empty Effect, matching
                // formats[0].
                e.line = "0," + style + ",,0,0,0,," + text;
                break;
            case 1:
                // formats[1] puts Name before Style, so the empty field comes first.
                e.line = "0,," + style + ",0,0,0,," + text;
                break;
            case 2:
                e.line = "0," + text;
                break;
            default:
                e.line = "0," + style + "," + text;
                break;
            }
            // Start 500 with duration 1001 gives 500, 1000 and 1500.
            s.timesMs.push_back(e.startMs);
            s.timesMs.push_back(e.startMs + e.durationMs / 2);
            s.timesMs.push_back(e.startMs + e.durationMs - 1);
            // Animation times are relative to the event. A time of 0 repeats the start, and one at
            // or past the duration lies outside the event, so both are dropped.
            for (const int64_t end : animationEnds)
                if (end > 0 && end < e.durationMs)
                    s.timesMs.push_back(e.startMs + end);
            s.events.push_back(std::move(e));
        }
        return s;
    }

private:
    std::mt19937_64 random;

    // Modulo keeps the result in 0..n-1. An n of 0 returns 0 without advancing the engine.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : random() % n; }
    bool chance(int percent) { return int(below(100)) < percent; }
    // Even a one-item list consumes a draw, which keeps the sequence stable.
    template <size_t N> const char* pick(const char* const (&items)[N]) { return items[below(N)]; }
    std::string pick(std::initializer_list<const char*> items) { return *(items.begin() + below(items.size())); }

    std::string styleName()
    {
        return pick({ "Default", "default", "DEFAULT", "*Default", "Sign", "sign", "*Sign", "Big", " Big ", "Nope" });
    }

    std::string number()
    {
        return pick({ "0", "1", "-1", "2.5", "-2.5", "45", "100", "400", "1000", "100000", "1e9", "-1e9", "1e308",
            "1e-9", "+50", "-50", "+150", " 7", "0x10", ".5", "-0", "2147483647", "-2147483648", "33" });
    }

    // A tag's value as libass may read it: after the name, in brackets, or both (the bracket wins).
    std::string spelled(const std::string& name, const std::string& value)
    {
        // One time in ten a blank follows the backslash.
        const std::string slash = chance(10) ? "\\ " : "\\";
        // Three of the six draws fall to the default, so a value written straight after the name
        // is the most common spelling.
        switch (below(6)) {
        case 0:
            return slash + name + "(" + value + ")";
        case 1:
            // With name fs and value 45 this gives \fs5(45).
            return slash + name + "5(" + value + ")";
        case 2:
            return slash + name + "(" + value; // no ')': runs to the block's end
        default:
            return slash + name + value;
        }
    }

    std::string drawing(bool withMove)
    {
        std::string d = withMove ? "m " + coordinate() + " " + coordinate() + " " : "";
        // One to six commands, each followed by one to three pairs, whatever the command. So a b
        // may get one pair and an n three.
        const int commands = 1 + int(below(6));
        for (int i = 0; i < commands; ++i) {
            d += pick({ "l", "l", "b", "s", "n", "q", "c", "m" });
            const int points = 1 + int(below(3));
            for (int k = 0; k < points; ++k)
                d += " " + coordinate() + " " + coordinate();
            d += " ";
        }
        return d;
    }

    std::string coordinate()
    {
        return pick({ "0", "10", "100", "640", "-640", "3000", "30000", "1e6", "-1e6", "33554432", "2.5" });
    }

    std::string resetTag()
    {
        return pick({ "\\r", "\\rSign", "\\r*Sign", "\\r(Sign)", "\\r Sign", "\\rNope", "\\rdefault", "\\rDefault",
            "\\rBig", "\\r Big " });
    }

    // depth counts the \t levels above this tag. Five of the twelve draws give a valued name with
    // a number, and two give an animation.
    std::string tag(int depth, std::vector<int64_t>& animationEnds)
    {
        static const char* const valued[] = { "xbord", "ybord", "xshad", "yshad", "fax", "fay", "blur", "fscx", "fscy",
            "fsp", "fs", "bord", "frx", "fry", "frz", "fr", "be", "shad", "pbo", "kt", "kf", "K", "ko", "k", "b", "i",
            "s", "u", "q", "fe", "an", "a", "alpha", "1a", "2a", "3a", "4a", "c", "1c", "2c", "3c", "4c", "fn", "fsc" };
        switch (below(12)) {
        case 0:
            return resetTag();
        case 1:
            return spelled("p", pick({ "0", "1", "2", "4", "-1", "33" }));
        case 2:
        case 3:
            return animation(depth, animationEnds);
        case 4: {
            const std::string name = chance(50) ? "clip" : "iclip";
            if (chance(40))
                return "\\" + name + "(" + number() + "," + number() + "," + number() + "," + number() + ")";
            return "\\" + name + "(" + (chance(40) ? pick({ "1,", "2,", "0,", "33," }) : "") + drawing(chance(50))
                + ")";
        }
        case 5:
            // Any of the three tags gets three or four numbers, whichever it is.
            return pick({ "\\pos(", "\\org(", "\\move(" }) + number() + "," + number() + ","
                + (chance(50) ? number() + "," + number() : number()) + ")";
        case 6:
            return pick({ "\\fad(", "\\fade(" }) + number() + "," + number() + ")";
        default:
            return spelled(pick(valued), number());
        }
    }

    std::string animation(int depth, std::vector<int64_t>& animationEnds)
    {
        std::string args;
        switch (below(4)) {
        case 0: {
            // Here t2 may equal t1. In the next case t2 always exceeds t1.
            const int64_t t1 = int64_t(below(3000)), t2 = t1 + int64_t(below(3000));
            animationEnds.push_back(t1);
            animationEnds.push_back(t2);
            args = std::to_string(t1) + "," + std::to_string(t2) + ",";
            break;
        }
        case 1: {
            const int64_t t1 = int64_t(below(2000)), t2 = t1 + 1 + int64_t(below(2000));
            animationEnds.push_back(t1);
            animationEnds.push_back(t2);
            args = std::to_string(t1) + "," + std::to_string(t2) + "," + pick({ "1", "0.5", "3", "-20", "-0.5" }) + ",";
            break;
        }
        case 2:
            // An acceleration alone, with no times.
            args = std::string(pick({ "2", "-3", "0" })) + ",";
            break;
        default:
            break;
        }
        std::string inner;
        const int tags = 1 + int(below(3));
        for (int i = 0; i < tags; ++i)
            inner += depth < 4 || chance(20) ? tag(depth + 1, animationEnds) : spelled("fs", number());
        // A chain of \t nested in one another, now and then a long one.
        if (chance(3)) {
            // Opens 20 to 3019 further \t( that nothing closes.
            const int links = 20 + int(below(3000));
            for (int i = 0; i < links; ++i)
                inner += "\\t(";
            inner += "\\fscx" + number();
        }
        // One \t in five lacks its closing bracket.
        return "\\t(" + args + inner + (chance(80) ? ")" : "");
    }

    std::string letters(size_t count)
    {
        std::string out;
        for (size_t i = 0; i < count; ++i)
            out += chance(90) ? std::string(1, char('a' + below(26))) : pick({ " ", "\\N", "\\h", "\xC3\xA9", "\\n" });
        return out;
    }

    std::string eventText(std::vector<int64_t>& animationEnds)
    {
        std::string text;
        bool drawingMode = false;
        // One to eight segments. Three draws of eight give a tag block, two give plain text or
        // drawing, and the others one each.
        const int segments = 1 + int(below(8));
        for (int i = 0; i < segments; ++i) {
            switch (below(8)) {
            case 0:
            case 1:
            case 2: {
                text += "{";
                const int tags = 1 + int(below(5));
                for (int k = 0; k < tags; ++k) {
                    const std::string t = tag(0, animationEnds);
                    // A tag whose text starts with \p, other than exactly \p0, turns drawingMode
                    // on, and \p0 turns it off. Any other tag leaves it as it was.
                    drawingMode = t.rfind("\\p", 0) == 0 ? t != "\\p0" : drawingMode;
                    text += t;
                }
                // One block in twenty is left open.
                text += chance(95) ? "}" : "";
                break;
            }
            case 3: {
                // Many drawings, each between two blocks.
                const int drawings = chance(20) ? 50 + int(below(400)) : 1 + int(below(3));
                for (int k = 0; k < drawings; ++k)
                    text += "{\\p" + std::string(pick({ "1", "2", "1", "4" })) + "}" + drawing(chance(70)) + "{\\p0}";
                break;
            }
            case 4:
                // An open brace followed by text and no closing brace. One time in twenty the text
                // runs to 2000..7999 characters, otherwise to 0..19.
                text += chance(5) ? "{" + letters(2000 + below(6000)) : "{" + letters(below(20));
                break;
            case 5:
                text += pick({ "}", "{}", "{{", "\\{", "\\}" });
                break;
            default:
                // After a \p tag, plain text becomes drawing commands. Otherwise 1..30 characters,
                // and one time in twenty 1..5000.
                text += drawingMode ? drawing(chance(50)) : letters(1 + below(chance(5) ? 5000 : 30));
                break;
            }
        }
        return text;
    }
};

} // namespace kvr::test

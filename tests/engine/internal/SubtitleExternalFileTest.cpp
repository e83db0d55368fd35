#include "engine/internal/SubtitleRenderer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

using namespace kvr::engine::internal;
namespace fs = std::filesystem;

namespace {

fs::path writeFile(const std::string& name, const std::string& bytes)
{
    const fs::path path = kvr::test::scratchDirectory() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string utf16(const std::string& ascii, bool bigEndian, bool marked = true)
{
    std::string out = !marked ? "" : bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
        out += bigEndian ? '\0' : c;
        out += bigEndian ? c : '\0';
    }
    return out;
}

// Lines of CJK alone, as UTF-16LE without a mark: no unit has a zero byte.
std::string unmarkedCjkCues()
{
    std::string out;
    for (const char16_t unit :
        std::u16string(u"1\n00:00:01,000 --> 00:00:02,500\n一月の雨、東京の夜、上海の朝、北京の昼\n\n")) {
        out += char(unit & 0xFF);
        out += char(unit >> 8);
    }
    return out;
}

std::string randomBytes(size_t size)
{
    std::mt19937 random(1);
    std::string out(size, '\0');
    for (char& c : out)
        c = char(random());
    return out;
}

const std::string kCue = "1\n00:00:01,000 --> 00:00:02,500\n";

} // namespace

TEST(SubtitleRendererLoad, EncodingsAndFormats)
{
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string bytes;
        std::string text; // of the first event
    };
    const Row rows[] = {
        { "utf8.srt", kCue + "Caf\xC3\xA9 \xE2\x82\xAC\n\n", "Caf\xC3\xA9 \xE2\x82\xAC" },
        { "utf8-bom.srt", "\xEF\xBB\xBF" + kCue + "Caf\xC3\xA9\n\n", "Caf\xC3\xA9" },
        { "utf16le.srt", utf16(kCue + "Little\n\n", false), "Little" },
        { "utf16be.srt", utf16(kCue + "Big\n\n", true), "Big" },
        { "utf16le-unmarked.srt", utf16(kCue + "Unmarked\n\n", false, false), "Unmarked" },
        { "cjk-unmarked.srt", unmarkedCjkCues(),
            "\xE4\xB8\x80\xE6\x9C\x88\xE3\x81\xAE\xE9\x9B\xA8\xE3\x80\x81\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE"
            "\xE5\xA4\x9C\xE3\x80\x81\xE4\xB8\x8A\xE6\xB5\xB7\xE3\x81\xAE\xE6\x9C\x9D\xE3\x80\x81\xE5\x8C\x97"
            "\xE4\xBA\xAC\xE3\x81\xAE\xE6\x98\xBC" },
        { "cp1252.srt", kCue + "Caf\xE9 \x80 \x81\n\n", "Caf\xC3\xA9 \xE2\x82\xAC \xC2\x81" },
        // UTF-8 with a stray NUL after a line break at an even offset, a UTF-16LE line break to look at.
        { "stray-nul.srt", kCue + "Caf\xC3\xA9\n\n\0"s, "Caf\xC3\xA9" },
        // Windows-1252 with a stray NUL before a line break at an even offset, a UTF-16BE line break to look at
        // (FFmpeg's reader stops at the NUL: the cue before it is read).
        { "cp1252-stray-nul.srt", kCue + "Caf\xE9\n\n2\n00:00:03,000 --> 00:00:04,500\nCr\xE8mes\0\n\n"s,
            "Caf\xC3\xA9" },
        { "srt-inside.txt", kCue + "Probed\n\n", "Probed" },
        { "UPPER.SRT", kCue + "Upper\n\n", "Upper" },
        // Three readers that claim the ".sub" the file dialog offers.
        { "micro.sub", "{1}{1}10\n{DEFAULT}{}{c:$FFFFFF}\n{10}{25}Micro\n", "Micro" },
        { "mpsub.sub", "FORMAT=TIME\n\n1 1.5\nMpsub\n\n", "Mpsub" },
        { "viewer.sub", "[INFORMATION]\n[TITLE]t\n[END INFORMATION]\n[SUBTITLE]\n00:00:01.00,00:00:02.50\nViewer\n\n",
            "Viewer" },
        { "web.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nWeb\n\n", "Web" },
        { "script.ass",
            "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: "
            "Default,Arial,20\n\n"
            "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
            "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Scripted\n",
            "Scripted" },
    };
    for (const Row& row : rows) {
        SubtitleRenderer renderer;
        std::string error = "untouched";
        ASSERT_TRUE(renderer.loadExternalFile(writeFile(row.name, row.bytes).string(), error))
            << row.name << ": " << error;
        const auto events = renderer.textEvents();
        ASSERT_EQ(events.size(), 1u) << row.name;
        EXPECT_EQ(events[0].text, row.text) << row.name;
        EXPECT_EQ(events[0].startMs, 1000) << row.name;
        EXPECT_EQ(events[0].durationMs, 1500) << row.name;
    }
}

// FFmpeg's CEA-608 decoder hands a caption over at the next change of the screen, with its real start apart: the
// cues start and end where the ffmpeg tool puts them, within a frame.
TEST(SubtitleRendererLoad, SccCaptionsKeepTheirOwnTimes)
{
    const std::string pop = "\t9420 9420 94ae 94ae 9452 9452 97a1 97a1 ";
    const fs::path scc = writeFile("captions.scc",
        "Scenarist_SCC V1.0\n\n00:00:00:15" + pop + "c8e5 ecec ef80 942f 942f\n\n00:00:02:15\t942c 942c\n\n"
            + "00:00:03:00" + pop + "57ef f2ec 6480 942f 942f\n\n00:00:05:00\t942c 942c\n\n");
    const fs::path srt = kvr::test::scratchDirectory() / "captions-by-ffmpeg.srt";
    ASSERT_EQ(kvr::test::runCommand("ffmpeg -nostdin -v error -y -i '" + scc.string() + "' '" + srt.string() + "'"), 0);
    struct Cue {
        int64_t startMs = 0;
        int64_t endMs = 0;
    };
    std::vector<Cue> expected;
    std::istringstream lines(kvr::test::readFile(srt));
    std::string line;
    while (std::getline(lines, line)) {
        int h1, m1, s1, ms1, h2, m2, s2, ms2;
        if (std::sscanf(line.c_str(), "%d:%d:%d,%d --> %d:%d:%d,%d", &h1, &m1, &s1, &ms1, &h2, &m2, &s2, &ms2) == 8)
            expected.push_back(
                { ((h1 * 60 + m1) * 60 + s1) * 1000LL + ms1, ((h2 * 60 + m2) * 60 + s2) * 1000LL + ms2 });
    }
    ASSERT_EQ(expected.size(), 2u);

    SubtitleRenderer renderer;
    std::string error;
    ASSERT_TRUE(renderer.loadExternalFile(scc.string(), error)) << error;
    const auto events = renderer.textEvents();
    ASSERT_EQ(events.size(), expected.size());
    const int64_t frameMs = 34; // 29.97 frames a second
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].text);
        EXPECT_NEAR(events[i].startMs, expected[i].startMs, frameMs);
        EXPECT_NEAR(events[i].startMs + events[i].durationMs, expected[i].endMs, frameMs);
    }
}

TEST(SubtitleRendererLoad, RefusalsSayWhy)
{
    struct Row {
        std::string path;
        std::string error;
    };
    const Row rows[] = {
        { (kvr::test::scratchDirectory() / "missing.srt").string(), "cannot read file" },
        { kvr::test::scratchDirectory().string(), "cannot read file" },
        { kvr::test::fixture("tiny.png").string(), "not a subtitle file (Invalid argument)" },
        { writeFile("prose.txt", "It was a bright cold day in April, and the clocks were striking thirteen.\n")
                .string(),
            "not a subtitle file (Invalid data found when processing input)" },
        { writeFile("empty.ass",
              "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
              "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n")
                .string(),
            "the file has no subtitle events" },
        { writeFile("random.sub", randomBytes(4096)).string(),
            "not a subtitle file (Invalid data found when processing input)" },
        // Endless, and no file: refused before a byte is read.
        { "/dev/zero", "cannot read file" },
    };
    for (const Row& row : rows) {
        SubtitleRenderer renderer;
        std::string error;
        EXPECT_FALSE(renderer.loadExternalFile(row.path, error)) << row.path;
        EXPECT_EQ(error, row.error) << row.path;
    }
}

namespace {

// What a file that is no subtitle file did while the loader had it: its error, and whether a UDP socket was bound
// at `udpPort` meanwhile. The load runs on a thread of its own so that a reader that never returns fails the test
// instead of hanging it.
struct Outcome {
    bool returned = false;
    std::string error;
    bool udpBound = false;
};

Outcome loadWatched(const fs::path& path, int udpPort)
{
    auto renderer = std::make_shared<SubtitleRenderer>();
    auto error = std::make_shared<std::string>();
    std::packaged_task<void()> task([renderer, error, path] { renderer->loadExternalFile(path.string(), *error); });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        outcome.udpBound = outcome.udpBound || kvr::test::udpPortTaken(udpPort);
        if (done.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
            outcome.returned = true;
            outcome.error = *error;
            break;
        }
    }
    outcome.udpBound = outcome.udpBound || kvr::test::udpPortTaken(udpPort);
    // A reader that never returns is left to itself; one that did is waited for, renderer and all.
    if (outcome.returned)
        worker.join();
    else
        worker.detach();
    return outcome;
}

// Connections waiting at a listener nobody accepts from.
bool connectionWaiting(int listener)
{
    pollfd p { listener, POLLIN, 0 };
    return ::poll(&p, 1, 0) > 0;
}

std::string hlsPlaylist(int port)
{
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:" + std::to_string(port)
        + "/segment0.ts\n#EXT-X-ENDLIST\n";
}

} // namespace

// Texts that FFmpeg's probe takes for a playlist or a streaming session, under the ".sub" the file dialog offers:
// their readers would fetch what they name, wait on a host that never answers, or bind UDP ports. They are
// refused before any reader starts.
TEST(SubtitleRendererLoad, NetworkTextsAreRefusedUnread)
{
    // A listener that sees every connection made to it, and one that drops them: its one-place queue is full,
    // so a connection attempt waits for an answer that never comes.
    int listenPort = 0;
    const int listener = kvr::test::listenOnLoopback(listenPort);
    int holePort = 0;
    const int hole = kvr::test::listenOnLoopback(holePort);
    ASSERT_GE(listener, 0);
    ASSERT_GE(hole, 0);
    ASSERT_EQ(::listen(hole, 0), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(holePort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    const int udpPort = kvr::test::freeLoopbackPort(SOCK_DGRAM);
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        { "playlist.sub", hlsPlaylist(listenPort) },
        { "black-hole.sub", hlsPlaylist(holePort) },
        { "playlist.idx", hlsPlaylist(listenPort) },
        { "session.sub",
            "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=Session\nc=IN IP4 0.0.0.0\nt=0 0\nm=audio " + std::to_string(udpPort)
                + " RTP/AVP 0\n" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = loadWatched(writeFile(row.name, row.text), udpPort);
        EXPECT_TRUE(outcome.returned);
        EXPECT_EQ(outcome.error, "not a subtitle file (Invalid argument)");
        EXPECT_FALSE(outcome.udpBound);
        EXPECT_FALSE(connectionWaiting(listener));
    }
    ::close(filler);
    ::close(hole);
    ::close(listener);
}

// A VobSub index names its pictures by position in the MPEG file of the same name beside it.
TEST(SubtitleRendererLoad, VobSubIndexReadsItsPictureFile)
{
    const fs::path dir = kvr::test::scratchDirectory() / "vobsub";
    fs::create_directories(dir);
    fs::copy_file(kvr::test::fixture("vobsub.sub"), dir / "pictures.sub", fs::copy_options::overwrite_existing);
    const std::string index = "# VobSub index file, v7 (do not modify this line!)\nsize: 320x240\npalette: "
                              "000000, ffffff, 808080, 000000, ffffff, 808080, 000000, ffffff, "
                              "808080, 000000, ffffff, 808080, 000000, ffffff, 808080, 000000\n\nid: en, index: 0\n"
                              "timestamp: 00:00:00:521, filepos: 000000000\n"
                              "timestamp: 00:00:02:021, filepos: 000000800\n";
    std::ofstream(dir / "pictures.idx", std::ios::binary) << index;
    SubtitleRenderer renderer;
    std::string error;
    ASSERT_TRUE(renderer.loadExternalFile((dir / "pictures.idx").string(), error)) << error;
    const auto times = renderer.bitmapEventTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].startUs, 521000);
    EXPECT_EQ(times[1].startUs, 2021000);
}

// A named pipe waits for a writer that may never come, a terminal's master side waits for good, /dev/zero never ends:
// as the file chosen (or a link to it) or as the pictures beside an index, anything but a regular file is refused at
// once, the pictures as missing ones.
TEST(SubtitleRendererLoad, OnlyRegularFilesAreRead)
{
    const fs::path dir = kvr::test::scratchDirectory() / "pipes";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string index = "# VobSub index file, v7 (do not modify this line!)\nsize: 320x240\n\nid: en, index: 0\n"
                              "timestamp: 00:00:00:521, filepos: 000000000\n";
    for (const char* name : { "lonely.idx", "pictures.idx", "CAPS.IDX", "terminal.idx", "zeros.idx" })
        std::ofstream(dir / name, std::ios::binary) << index;
    for (const char* name : { "x.srt", "pictures.sub", "CAPS.SUB" })
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
    fs::create_symlink(dir / "x.srt", dir / "link.srt");
    fs::create_symlink("/dev/ptmx", dir / "terminal.srt");
    fs::create_symlink("/dev/ptmx", dir / "terminal.sub");
    fs::create_symlink("/dev/zero", dir / "zeros.ass");
    fs::create_symlink("/dev/zero", dir / "zeros.sub");

    SubtitleRenderer lonely;
    std::string missingPictures;
    EXPECT_FALSE(lonely.loadExternalFile((dir / "lonely.idx").string(), missingPictures));
    EXPECT_EQ(missingPictures.rfind("not a subtitle file (", 0), 0u) << missingPictures;
    const struct {
        const char* name;
        std::string error;
    } rows[] = {
        { "x.srt", "cannot read file" },
        { "link.srt", "cannot read file" },
        { "terminal.srt", "cannot read file" },
        { "zeros.ass", "cannot read file" },
        { "pictures.idx", missingPictures },
        { "CAPS.IDX", missingPictures },
        { "terminal.idx", missingPictures },
        { "zeros.idx", missingPictures },
    };
    const int udpPort = kvr::test::freeLoopbackPort(SOCK_DGRAM);
    for (const auto& row : rows) {
        const Outcome outcome = loadWatched(dir / row.name, udpPort);
        ASSERT_TRUE(outcome.returned) << row.name << ": the load waited on what it opened";
        EXPECT_EQ(outcome.error, row.error) << row.name;
    }
}

TEST(SubtitleRendererLoad, SixtyFourMebibytesAreTheLimit)
{
    const size_t limit = size_t(64) * 1024 * 1024;
    std::string bytes = kCue + "Large\n\n";
    bytes.resize(limit, '\n');
    const fs::path path = writeFile("large.srt", bytes);

    SubtitleRenderer renderer;
    std::string error;
    EXPECT_TRUE(renderer.loadExternalFile(path.string(), error)) << error;
    EXPECT_EQ(renderer.textEvents().size(), 1u);

    std::ofstream(path, std::ios::binary | std::ios::app) << '\n';
    ASSERT_EQ(fs::file_size(path), limit + 1);
    EXPECT_FALSE(renderer.loadExternalFile(path.string(), error));
    EXPECT_EQ(error, "file too large");
    EXPECT_EQ(renderer.textEvents().size(), 1u); // refused before anything was replaced
}

TEST(SubtitleRendererLoad, ReplacesWhatTheRendererHeld)
{
    SubtitleRenderer renderer;
    std::string error;
    ASSERT_TRUE(renderer.loadExternalFile(
        writeFile("a.srt", kCue + "First\n\n2\n00:00:03,000 --> 00:00:04,000\nSecond\n\n").string(), error));
    ASSERT_EQ(renderer.textEvents().size(), 2u);
    ASSERT_TRUE(renderer.loadExternalFile(writeFile("b.srt", kCue + "Other\n\n").string(), error));
    const auto events = renderer.textEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "Other");
    SubtitleOverlay out;
    EXPECT_TRUE(renderer.renderInto(1500000, 320, 180, 320, 180, out));
    EXPECT_FALSE(out.empty);
}

TEST(SubtitleRendererLoad, CueEndingWhereItStartsIsNotShown)
{
    const std::string cues = "1\n00:00:01,000 --> 00:00:02,000\nBefore\n\n"
                             "2\n00:00:03,000 --> 00:00:03,000\nNever\n\n"
                             "3\n00:00:04,000 --> 00:00:05,000\nAfter\n\n";
    const std::string script = "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
                               "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                               "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Before\n"
                               "Dialogue: 0,0:00:03.00,0:00:03.00,Default,,0,0,0,,Never\n"
                               "Dialogue: 0,0:00:04.00,0:00:05.00,Default,,0,0,0,,After\n";
    const std::string vtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nBefore\n\n"
                            "00:00:03.000 --> 00:00:03.000\nNever\n\n00:00:04.000 --> 00:00:05.000\nAfter\n\n";
    for (const auto& [name, bytes] :
        { std::pair { "equal.srt", cues }, std::pair { "equal.ass", script }, std::pair { "equal.vtt", vtt } }) {
        SubtitleRenderer renderer;
        std::string error;
        ASSERT_TRUE(renderer.loadExternalFile(writeFile(name, bytes).string(), error)) << name << ": " << error;
        const auto events = renderer.textEvents();
        ASSERT_EQ(events.size(), 2u) << name;
        EXPECT_EQ(events[0].text, "Before") << name;
        EXPECT_EQ(events[1].text, "After") << name;
        struct Moment {
            int64_t timeUs;
            bool drawn;
        };
        for (const Moment m : { Moment { 1500000, true }, Moment { 3000000, false }, Moment { 3100000, false },
                 Moment { 3600000, false }, Moment { 4500000, true } }) {
            SubtitleOverlay out;
            renderer.flush();
            ASSERT_TRUE(renderer.renderInto(m.timeUs, 320, 180, 320, 180, out));
            EXPECT_EQ(!out.empty, m.drawn) << name << " at " << m.timeUs;
        }
    }
}

// The fixture's single cue is one line of 2 MiB: FFmpeg reads only what an event keeps of it.
TEST(SubtitleRendererLoad, OneHugeLineBecomesOneBoundedEvent)
{
    SubtitleRenderer renderer;
    std::string error;
    ASSERT_TRUE(renderer.loadExternalFile(kvr::test::fixture("long-line-subs.srt").string(), error)) << error;
    const auto events = renderer.textEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text.rfind("Wording Wording", 0), 0u);
    EXPECT_EQ(events[0].text.size(), 4096u); // as many characters as an event may draw
    EXPECT_EQ(events[0].startMs, 300);
    EXPECT_EQ(events[0].durationMs, 1400);
}

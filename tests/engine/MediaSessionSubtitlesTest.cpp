// Subtitle choices of the session: sidecar discovery, the automatic sidecar, files added by hand, external and
// embedded selection, the pre-scan through the session, and the subtitle delay and scale as they reach the picture.
#include "engine/internal/SubtitleRenderer.h"
#include "tests/engine/MediaSessionTestSupport.h"
#include "tests/support/LibassRenderGate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace kvr::test::session;
namespace fs = std::filesystem;

namespace {

fs::path freshFolder(const std::string& name)
{
    const fs::path dir = kvr::test::scratchDirectory() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// One cue per text, each shown from `fromSeconds` for ten seconds.
std::string srt(const std::string& text, int fromSeconds = 0)
{
    return "1\n00:00:" + std::string(fromSeconds < 10 ? "0" : "") + std::to_string(fromSeconds)
        + ",000 --> 00:00:" + std::to_string(fromSeconds + 10) + ",000\n" + text + "\n\n";
}

size_t visiblePixels(const kvr::engine::internal::SubtitleOverlay& overlay)
{
    if (overlay.empty)
        return 0;
    size_t n = 0;
    for (size_t i = 3; i < overlay.pixels.size(); i += 4)
        n += overlay.pixels[i] != 0;
    return n;
}

// Renders the overlay at the session's clock (minus the subtitle delay). Setting the delay again flushes the
// renderer, so it draws afresh instead of answering "unchanged".
kvr::engine::internal::SubtitleOverlay overlayNow(MediaSession& session)
{
    session.setSubtitleDelayUs(session.subtitleDelayUs());
    kvr::engine::internal::SubtitleOverlay overlay;
    session.renderSubtitles(320, 240, overlay);
    return overlay;
}

} // namespace

TEST(MediaSession, FindsSidecarSubtitlesBesideTheMedium)
{
    struct Case {
        const char* media;
        std::vector<std::string> files;
        std::vector<std::pair<std::string, std::string>> expected; // file name and tag, in order
    };
    const std::vector<Case> cases = {
        { "Movie.mkv",
            { "movie.srt", "Movie.en.srt", "Movie.pt-BR.forced.ass", "Movie2.srt", "Movie..srt", "Movie.srt.bak",
                "Movie.x.VTT", "Movie.ssa", "Movie.mkv", "Other.en.srt", "Movie.en" },
            { { "Movie.en.srt", "en" }, { "Movie.pt-BR.forced.ass", "pt-BR" }, { "Movie.ssa", "" },
                { "Movie.x.VTT", "x" }, { "movie.srt", "" } } },
        // Characters compare one for one even where lower case is shorter in UTF-8 (KELVIN SIGN, I WITH DOT);
        // the tag is cut from the name as written.
        { "\u212A\u00C4se.mkv", { "k\u00E4SE.De.srt", "k\u00E4se.srt", "kase.srt" },
            { { "k\u00E4SE.De.srt", "De" }, { "k\u00E4se.srt", "" } } },
        { "\u0130stanbul.mp4", { "istanbul.tr.ass", "\u0130STANBUL.ssa" },
            { { "istanbul.tr.ass", "tr" }, { "\u0130STANBUL.ssa", "" } } },
        // Names that are not UTF-8 pass as bytes.
        { "Clip\xff.mkv", { "clip\xff.\xfe.srt", "Clip\xfe.srt" }, { { "clip\xff.\xfe.srt", "\xfe" } } },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path dir = freshFolder("sidecars-" + std::to_string(i));
        for (const std::string& f : c.files)
            writeText(dir / f, srt("x"));
        // A folder named like a sidecar is not one.
        fs::create_directory(dir / (fs::path(c.media).stem().native() + ".dir.srt"));
        const auto found = MediaSession::findSidecarSubtitles(dir / c.media);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& s : found) {
            got.emplace_back(s.fileName, s.tag);
            EXPECT_EQ(s.id, -1);
            EXPECT_EQ(s.path, (dir / s.fileName).native());
        }
        EXPECT_EQ(got, c.expected) << "case " << i;
    }
    // No folder part, or a folder that cannot be read: nothing.
    EXPECT_TRUE(MediaSession::findSidecarSubtitles("Movie.mkv").empty());
    EXPECT_TRUE(MediaSession::findSidecarSubtitles("/nonexistent-folder/Movie.mkv").empty());
}

TEST(MediaSession, SidecarSearchExaminesAtMost20000Entries)
{
    const fs::path dir = freshFolder("crowded");
    for (int i = 0; i <= 20000; ++i) {
        const int fd = ::open((dir / ("Movie." + std::to_string(i) + ".srt")).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(MediaSession::findSidecarSubtitles(dir / "Movie.mkv").size(), 20000u);
}

TEST(MediaSession, ShowsOneSidecarByThePreferredLanguage)
{
    const fs::path dir = freshFolder("auto");
    fs::copy_file(kvr::test::fixture("video-only.mkv"), dir / "Movie.mkv");
    writeText(dir / "Movie.de.srt", srt("Deutsch"));
    writeText(dir / "Movie.en.srt", srt("English"));
    writeText(dir / "Movie.srt", srt("Untagged"));
    writeText(dir / "Movie.zz.srt", "not a subtitle at all");

    struct Case {
        const char* language;
        int32_t expected; // 100000 Movie.de.srt, 100001 Movie.en.srt, 100002 Movie.srt, 100003 Movie.zz.srt
        const char* logged;
    };
    const Case cases[] = {
        { "deu", 100000, "Subtitles: auto-loaded sidecar 'Movie.de.srt'" },
        { "English", 100001, "Subtitles: auto-loaded sidecar 'Movie.en.srt'" },
        { "fr", 100002, "Subtitles: auto-loaded sidecar 'Movie.srt'" },
        { "", 100002, "Subtitles: auto-loaded sidecar 'Movie.srt'" },
        // A sidecar that does not load is only logged.
        { "zz", -1, "Subtitles: sidecar 'Movie.zz.srt' not loaded: " },
    };
    auto session = makeSession();
    for (const Case& c : cases) {
        session->setPreferredLanguages("", c.language);
        const size_t from = logText().size();
        ASSERT_TRUE(session->open(dir / "Movie.mkv", 0)) << session->lastError();
        EXPECT_EQ(session->currentSubtitleTrack(), c.expected) << c.language;
        EXPECT_EQ(countOf(logText().substr(from), c.logged), 1u) << c.language;
        EXPECT_EQ(visiblePixels(overlayNow(*session)) > 0, c.expected != -1) << c.language;
        EXPECT_TRUE(session->lastError().empty());

        // The media description lists the files after the media's own tracks.
        const auto tracks = session->mediaInfo().tracks;
        ASSERT_EQ(tracks.size(), 5u);
        EXPECT_FALSE(tracks[0].external);
        const auto& de = tracks[1];
        EXPECT_EQ(de.streamIndex, 100000);
        EXPECT_EQ(de.kind, 2);
        EXPECT_TRUE(de.external);
        EXPECT_EQ(de.codec, "srt");
        EXPECT_EQ(de.codecLongName, "External subtitle file");
        EXPECT_EQ(de.language, "de");
        EXPECT_EQ(de.title, "Movie.de.srt");
        EXPECT_EQ(de.externalPath, (dir / "Movie.de.srt").native());
        EXPECT_EQ(tracks[3].language, "");
    }

    // The external file stays shown through a seek; switched off, it stays off.
    session->setPreferredLanguages("", "de");
    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    ASSERT_TRUE(session->seek(500'000));
    EXPECT_EQ(session->currentSubtitleTrack(), 100000);
    EXPECT_TRUE(session->selectSubtitleTrack(-1));
    EXPECT_TRUE(session->selectSubtitleTrack(-1));
    EXPECT_EQ(visiblePixels(overlayNow(*session)), 0u);
    ASSERT_TRUE(session->seek(600'000));
    EXPECT_EQ(session->currentSubtitleTrack(), -1);

    // Turned off as a preference, nothing is searched at the next fresh open.
    session->setAutoLoadSubtitles(false);
    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    EXPECT_EQ(session->currentSubtitleTrack(), -1);
    EXPECT_EQ(session->mediaInfo().tracks.size(), 1u);
}

TEST(MediaSession, AddsAndSelectsExternalSubtitleFiles)
{
    const fs::path dir = freshFolder("added");
    fs::copy_file(kvr::test::fixture("video-only.mkv"), dir / "Movie.mkv");
    writeText(dir / "Movie.en.srt", srt("English"));
    writeText(dir / "Movie.srt", srt("Untagged"));
    const fs::path other = freshFolder("elsewhere") / "Other.Subs.SRT";
    writeText(other, srt("Other"));
    const fs::path broken = dir / "broken.srt";
    writeText(broken, "");

    auto session = makeSession();
    std::string error;
    EXPECT_FALSE(session->addSubtitleFile(other, error));
    EXPECT_EQ(error, "No media is open");

    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    ASSERT_EQ(session->currentSubtitleTrack(), 100001);
    const auto shownFirst = overlayNow(*session).pixels;

    // Two entries exist: the added file gets 100002 and is shown.
    error.clear();
    ASSERT_TRUE(session->addSubtitleFile(other, error)) << error;
    EXPECT_EQ(session->currentSubtitleTrack(), 100002);
    auto tracks = session->mediaInfo().tracks;
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks.back().streamIndex, 100002);
    EXPECT_EQ(tracks.back().codec, "srt");
    EXPECT_EQ(tracks.back().language, "");
    EXPECT_EQ(tracks.back().title, "Other.Subs.SRT");
    const auto shownOther = overlayNow(*session).pixels;
    EXPECT_NE(shownOther, shownFirst);

    // The same path again only selects it.
    ASSERT_TRUE(session->selectSubtitleTrack(100001));
    EXPECT_EQ(overlayNow(*session).pixels, shownFirst);
    ASSERT_TRUE(session->addSubtitleFile(other, error));
    EXPECT_EQ(session->currentSubtitleTrack(), 100002);
    EXPECT_EQ(session->mediaInfo().tracks.size(), 4u);
    EXPECT_EQ(overlayNow(*session).pixels, shownOther);

    // An id that is not in the list changes nothing.
    const uint64_t generation = session->generation();
    EXPECT_FALSE(session->selectSubtitleTrack(100077));
    EXPECT_EQ(session->currentSubtitleTrack(), 100002);
    EXPECT_EQ(session->generation(), generation);

    // A file that does not load is refused with the loader's text and leaves what is shown.
    error.clear();
    EXPECT_FALSE(session->addSubtitleFile(broken, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(session->currentSubtitleTrack(), 100002);
    EXPECT_EQ(session->mediaInfo().tracks.size(), 4u);

    // A known file that went bad since: selecting it fails with the reason and nothing is shown.
    writeText(dir / "Movie.en.srt", "");
    EXPECT_FALSE(session->selectSubtitleTrack(100000));
    EXPECT_EQ(session->currentSubtitleTrack(), -1);
    EXPECT_FALSE(session->lastError().empty());
    EXPECT_EQ(visiblePixels(overlayNow(*session)), 0u);
}

// A file read in three steps, as the bridge reads one on a thread of its own: the read touches nothing of the session
// (what is shown stays, drawn meanwhile), the file is read once (one load in the log), and showing it is one step. A
// read given up fails at once; one made for a medium since closed is not shown with the next.
TEST(MediaSession, SubtitleFileReadAwayFromTheSessionShowsInOneStep)
{
    const fs::path dir = freshFolder("read-away");
    fs::copy_file(kvr::test::fixture("video-only.mkv"), dir / "Movie.mkv");
    writeText(dir / "Movie.srt", srt("Beside"));
    // Long enough that the read takes a while: a first line, and thousands after the clip's end.
    const fs::path added = dir / "Added.srt";
    std::string addedText = srt("Added far more text than the first line has");
    const auto at = [](int seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d,000", seconds / 3600, seconds / 60 % 60, seconds % 60);
        return std::string(text);
    };
    for (int i = 2; i < 5000; ++i)
        addedText += std::to_string(i) + "\n" + at(3600 + 2 * i) + " --> " + at(3601 + 2 * i) + "\nLater\n\n";
    writeText(added, addedText);
    const auto loads = [] {
        const std::string log = logText();
        size_t n = 0;
        for (size_t at = log.find("events from external file"); at != std::string::npos;
             at = log.find("events from external file", at + 1))
            ++n;
        return n;
    };

    auto session = makeSession();
    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    ASSERT_EQ(session->currentSubtitleTrack(), 100000);
    const auto beside = overlayNow(*session).pixels;
    ASSERT_FALSE(beside.empty());

    bool shown = false;
    std::string error;
    const size_t loadsBefore = loads();
    auto read = session->prepareSubtitleFile(added, shown, error);
    ASSERT_NE(read, nullptr) << error;
    std::atomic<bool> done { false };
    std::thread reader([&] {
        read->read();
        done = true;
    });
    bool drawnAlike = true;
    while (!done)
        drawnAlike = drawnAlike && overlayNow(*session).pixels == beside;
    reader.join();
    EXPECT_TRUE(drawnAlike);
    EXPECT_TRUE(read->ok) << read->error;
    EXPECT_EQ(session->currentSubtitleTrack(), 100000);
    EXPECT_EQ(overlayNow(*session).pixels, beside);
    ASSERT_TRUE(session->showSubtitleFile(*read, error)) << error;
    EXPECT_EQ(session->currentSubtitleTrack(), 100001);
    EXPECT_NE(overlayNow(*session).pixels, beside);
    EXPECT_EQ(session->mediaInfo().tracks.back().streamIndex, 100001);
    EXPECT_EQ(loads(), loadsBefore + 1);

    // Added synchronously too, the file is read once.
    ASSERT_TRUE(session->selectSubtitleTrack(100000));
    const fs::path third = dir / "Third.srt";
    writeText(third, srt("Third"));
    ASSERT_TRUE(session->addSubtitleFile(third, error)) << error;
    EXPECT_EQ(loads(), loadsBefore + 3);

    // Given up: it fails at once, and showing it changes nothing.
    auto givenUp = session->prepareSubtitleTrack(100001, shown);
    ASSERT_NE(givenUp, nullptr);
    givenUp->abort = true;
    givenUp->read();
    EXPECT_FALSE(givenUp->ok);
    EXPECT_EQ(givenUp->error, kvr::engine::internal::SubtitleRenderer::kLoadGivenUp);
    EXPECT_FALSE(session->showSubtitleFile(*givenUp, error));
    EXPECT_EQ(session->currentSubtitleTrack(), 100002);

    // Read for the medium before a fresh open of it: not shown with the new one.
    auto stale = session->prepareSubtitleFile(added, shown, error);
    ASSERT_NE(stale, nullptr);
    stale->read();
    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    EXPECT_FALSE(session->showSubtitleFile(*stale, error));
    EXPECT_EQ(error, "No media is open");
    EXPECT_EQ(session->currentSubtitleTrack(), 100000);
    EXPECT_EQ(session->mediaInfo().tracks.back().streamIndex, 100000);
}

TEST(MediaSession, SubtitleDelayAndScaleReachThePicture)
{
    const fs::path dir = freshFolder("scale");
    fs::copy_file(kvr::test::fixture("video-only.mkv"), dir / "Movie.mkv");
    writeText(dir / "Movie.srt", "1\n00:00:20,000 --> 00:00:30,000\nWide enough text\n\n");
    auto session = makeSession();
    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    ASSERT_EQ(session->currentSubtitleTrack(), 100000);

    // The subtitle delay has no limit (the cue is 20 s later than the picture here); the audio delay stops at 3 s.
    EXPECT_EQ(visiblePixels(overlayNow(*session)), 0u);
    session->setSubtitleDelayUs(-25'000'000);
    EXPECT_EQ(session->subtitleDelayUs(), -25'000'000);
    EXPECT_GT(visiblePixels(overlayNow(*session)), 0u);
    session->setClockOffsetUs(10'000'000); // 3 s: 28 s, still inside the cue
    EXPECT_EQ(session->audioDelayUs(), 3'000'000);
    EXPECT_GT(visiblePixels(overlayNow(*session)), 0u);
    session->setClockOffsetUs(-10'000'000); // -3 s: 22 s
    EXPECT_EQ(session->audioDelayUs(), -3'000'000);
    EXPECT_GT(visiblePixels(overlayNow(*session)), 0u);
    session->setSubtitleDelayUs(-21'000'000); // 18 s: before the cue
    EXPECT_EQ(visiblePixels(overlayNow(*session)), 0u);
    session->setClockOffsetUs(0);
    session->setSubtitleDelayUs(-25'000'000);

    auto atScale = [&](double scale) {
        session->setSubtitleScale(scale);
        return overlayNow(*session).pixels;
    };
    const auto normal = atScale(1.0);
    EXPECT_NE(atScale(4.0), normal);
    EXPECT_EQ(atScale(40.0), atScale(4.0));
    EXPECT_NE(atScale(0.3), normal);
    EXPECT_EQ(atScale(0.01), atScale(0.3));
    EXPECT_EQ(atScale(std::nan("")), atScale(0.3));
}

// The drawn text's box, width over height, of an overlay rendered at the picture's displayed size.
static double textAspect(const kvr::engine::internal::SubtitleOverlay& overlay)
{
    int left = overlay.width, right = -1, top = overlay.height, bottom = -1;
    for (int y = 0; y < overlay.height; ++y) {
        for (int x = 0; x < overlay.width; ++x) {
            if (overlay.pixels[(size_t(y) * overlay.width + x) * 4 + 3] == 0)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    return right < left ? 0.0 : double(right - left + 1) / double(bottom - top + 1);
}

// A picture turned a quarter, by its container or by the user's rotation, is shown turned: its subtitles are
// laid out on the picture as shown and keep the proportions they have on an unturned picture. So does a crop.
TEST(MediaSession, SubtitlesOnATurnedPictureKeepTheirShape)
{
    const struct {
        const char* name;
        const char* media;
        int rotate;
        int cropRight;
        int shownWidth; // the picture as the window shows it
        int shownHeight;
    } cases[] = {
        { "upright", "clip.mp4", 0, 0, 320, 240 },
        { "turned by the container", "rotated.mp4", 0, 0, 240, 320 },
        { "turned by the user", "clip.mp4", 90, 0, 240, 320 },
        { "turned by both", "rotated.mp4", 270, 0, 320, 240 },
        { "cropped narrow", "clip.mp4", 0, 160, 160, 240 },
    };
    double upright = 0.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = freshFolder("turned");
        fs::copy_file(kvr::test::fixture(c.media), dir / "Movie.mp4");
        writeText(dir / "Movie.srt", srt("HHHH"));
        auto session = makeSession();
        kvr::engine::VideoFilters filters;
        filters.rotate = c.rotate;
        filters.cropRight = c.cropRight;
        session->setVideoFilters(filters);
        ASSERT_TRUE(session->open(dir / "Movie.mp4", 0));
        ASSERT_EQ(session->currentSubtitleTrack(), 100000);
        session->setSubtitleDelayUs(session->subtitleDelayUs());
        kvr::engine::internal::SubtitleOverlay overlay;
        session->renderSubtitles(c.shownWidth * 2, c.shownHeight * 2, overlay);
        const double aspect = textAspect(overlay);
        ASSERT_GT(aspect, 0.0);
        if (upright == 0.0)
            upright = aspect;
        EXPECT_NEAR(aspect / upright, 1.0, 0.08) << aspect << " here, " << upright << " upright";
    }
}

TEST(MediaSession, SwitchesBetweenEmbeddedAndExternalSubtitles)
{
    const fs::path dir = freshFolder("mixed");
    fs::copy_file(kvr::test::fixture("multi.mkv"), dir / "Movie.mkv");
    writeText(dir / "Movie.srt", srt("External"));
    auto session = makeSession();
    session->setPreferredLanguages("", "eng");
    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    // The embedded stream is chosen, so no sidecar is shown, but the file is listed.
    EXPECT_EQ(session->currentSubtitleTrack(), 3);
    EXPECT_EQ(session->mediaInfo().tracks.back().streamIndex, 100000);

    StateRecorder states(*session);
    EXPECT_TRUE(session->selectSubtitleTrack(100000));
    EXPECT_EQ(session->currentSubtitleTrack(), 100000);
    EXPECT_TRUE(states.take().empty()); // no reopen
    EXPECT_TRUE(session->selectSubtitleTrack(100000));

    // Back to the stream: a reopen at the clock that stays Prepared.
    EXPECT_TRUE(session->selectSubtitleTrack(3));
    EXPECT_EQ(session->currentSubtitleTrack(), 3);
    EXPECT_EQ(session->state(), PlayerState::Prepared);
    EXPECT_FALSE(states.take().empty());
}

TEST(MediaSession, PrescansTheWholeStreamFromTheMiddle)
{
    auto session = makeSession();
    session->setPreferredLanguages("", "eng");
    const size_t from = logText().size();
    // Prepared only: nothing reads packets but the pre-scan.
    ASSERT_TRUE(session->open(kvr::test::fixture("long-subs.mkv"), 37'500'000));
    ASSERT_EQ(session->currentSubtitleTrack(), 1);
    ASSERT_TRUE(waitFor(
        [&] { return countOf(logText().substr(from), "Subtitles: pre-scan of stream 1 read 36 packets\n") == 1; }, 5s));
    // Cue i is shown from 2i s to 2i + 1.5 s; the clock stands at 37.5 s.
    struct Probe {
        int64_t atUs;
        bool shown;
    };
    const Probe probes[] = { { 10'500'000, true }, { 11'700'000, false }, { 60'500'000, true }, { 70'500'000, true },
        { 72'000'000, false } };
    for (const Probe& p : probes) {
        session->setSubtitleDelayUs(37'500'000 - p.atUs);
        EXPECT_EQ(visiblePixels(overlayNow(*session)) > 0, p.shown) << p.atUs;
    }
    // A seek keeps the loaded stream and starts no second pre-scan.
    ASSERT_TRUE(session->seek(5'000'000));
    session->close();
    EXPECT_EQ(countOf(logText().substr(from), "Subtitles: pre-scan of stream"), 1u);
}

TEST(MediaSession, CloseStopsTheRunningPrescan)
{
    auto session = makeSession();
    session->setPreferredLanguages("", "eng");
    const size_t from = logText().size();
    ASSERT_TRUE(session->open(kvr::test::fixture("many-subs.mkv"), 0));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(countOf(logText().substr(from), "Subtitles: pre-scan of stream"), 0u)
        << "the pre-scan ended before it could be stopped";
    session->close();
    // Stopped, not waited for: its line says it was aborted (how long the close took depends on the machine).
    const std::string log = logText().substr(from);
    const size_t line = log.find("Subtitles: pre-scan of stream 1 read ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(" packets (aborted)"), std::string::npos);
}

TEST(MediaSession, NetworkAddressesGetNoPrescan)
{
    // A listening socket on the loopback: a pre-scan would connect to it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/media.mkv";

    auto session = makeSession();
    session->startSubtitlePrescan(url, 1);
    std::this_thread::sleep_for(300ms);
    session->joinSubtitlePrescan();
    pollfd p { listener, POLLIN, 0 };
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "something connected";
    ::close(listener);
}

namespace {

// The process's peak resident size in KiB since the last resetPeakMemory.
int64_t peakMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

int64_t residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

// CPU time of the calling thread: what a call costs, whatever else the machine runs meanwhile.
double threadCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Sets the peak back to the present resident size, so what follows measures its own peak.
bool resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return peakMemoryKiB() <= residentKiB() + 1024;
}

} // namespace

// Sidecars built to hurt: one cue holding a single 2 MiB line, and 20,000 cues at the same moment. Each loads
// automatically and plays to the end with its subtitles drawn at 1280 × 720. The renderer's memory stays small,
// and so does the work of each repaint: the video sink repaints inside the scene graph's sync, with the GUI thread
// waiting, and the GUI thread's own calls that take the renderer's lock (a delay change here) wait for at most one
// repaint. The work is measured as the render thread's CPU time, which a busy machine does not stretch; the GUI
// thread's waits only against a loose wall-clock bound that still catches the multi-second stalls.
TEST(MediaSession, HostileSidecarsPlayToTheEndWithBoundedCost)
{
    using Ms = std::chrono::duration<double, std::milli>;
    for (const char* name : { "long-line-subs", "crowd-subs" }) {
        SCOPED_TRACE(name);
        auto session = makeSession();
        ASSERT_TRUE(resetPeakMemory());
        const int64_t startKiB = residentKiB();

        // The player opens on a worker thread; the sidecar is loaded there.
        ASSERT_TRUE(session->open(kvr::test::fixture(std::string(name) + ".mp4"), 0)) << session->lastError();
        ASSERT_EQ(session->currentSubtitleTrack(), 100000);

        std::atomic<bool> stop { false };
        std::atomic<double> longestRenderCpuMs { 0 };
        std::atomic<int64_t> drawn { 0 };
        std::thread render([&] {
            kvr::engine::internal::SubtitleOverlay overlay;
            while (!stop) {
                session->takeFrame(session->videoClockUs(), false);
                const double before = threadCpuMs();
                if (session->renderSubtitles(1280, 720, overlay) && !overlay.empty)
                    ++drawn;
                longestRenderCpuMs = std::max(longestRenderCpuMs.load(), threadCpuMs() - before);
                std::this_thread::sleep_for(5ms);
            }
        });
        session->play();
        double longestGuiMs = 0;
        const bool ended = waitFor(
            [&] {
                const auto at = Clock::now();
                session->setSubtitleDelayUs(0);
                longestGuiMs = std::max(longestGuiMs, Ms(Clock::now() - at).count());
                return session->reachedEnd();
            },
            30s);
        stop = true;
        render.join();
        EXPECT_TRUE(ended);
        EXPECT_GT(drawn.load(), 0);
        // Unbounded events cost many seconds per repaint and per call; these bounds only tell that fault from a
        // busy machine, they do not measure speed (the benchmark does).
        EXPECT_LT(longestRenderCpuMs.load(), 2000.0);
        EXPECT_LT(longestGuiMs, 5000.0);
        EXPECT_LT(peakMemoryKiB() - startKiB, 256 * 1024);
        session->close();
    }
}

// The overlay the video sink takes is drawn on the session's subtitle worker: for an ordinary script it is the
// overlay a render on the spot gives for the same time and size, a size change draws anew, and it tells the medium
// it was drawn for.
TEST(MediaSession, SubtitlesTakenFromTheWorkerMatchARenderOnTheSpot)
{
    const fs::path dir = freshFolder("taken");
    fs::copy_file(kvr::test::fixture("video-only.mkv"), dir / "Movie.mkv");
    writeText(dir / "Movie.srt", srt("First line", 0) + "2\n00:00:10,000 --> 00:00:20,000\nSecond, longer line\n\n");
    kvr::engine::internal::SubtitleRenderer reference;
    std::string error;
    ASSERT_TRUE(reference.loadExternalFile((dir / "Movie.srt").string(), error)) << error;

    auto session = makeSession();
    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    ASSERT_EQ(session->currentSubtitleTrack(), 100000);
    const struct {
        const char* name;
        int64_t timeUs;
        int width;
        int height;
    } rows[] = {
        { "first line", 1'000'000, 320, 180 },
        { "second line", 12'000'000, 320, 180 },
        { "new size", 12'000'000, 400, 226 },
        { "no line due", 25'000'000, 400, 226 },
        { "first line again", 2'000'000, 400, 226 },
    };
    kvr::engine::internal::SubtitleOverlay taken;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kvr::engine::internal::SubtitleOverlay expected;
        reference.flush();
        // Positions and borders refer to the picture's own size (the fixture's 320 × 240).
        ASSERT_TRUE(reference.renderInto(row.timeUs, row.width, row.height, 320, 240, expected));
        // A quick draw is waited for; on a loaded machine it may take a few asks.
        kvr::engine::internal::SubtitleTake take;
        const bool matched = waitFor(
            [&] {
                take = session->takeSubtitles(row.timeUs, row.width, row.height, taken);
                return taken.empty == expected.empty && taken.pixels == expected.pixels;
            },
            20s);
        EXPECT_TRUE(matched) << visiblePixels(taken) << " pixels taken, " << visiblePixels(expected) << " expected";
        EXPECT_EQ(taken.width, row.width);
        EXPECT_EQ(taken.height, row.height);
        EXPECT_EQ(take.generation, session->generation());
    }
    EXPECT_GT(visiblePixels(taken), 0u);

    // Switched off, the overlay is cleared once; a seek's new medium is named by its generation.
    ASSERT_TRUE(session->selectSubtitleTrack(-1));
    EXPECT_TRUE(waitFor(
        [&] {
            session->takeSubtitles(2'000'000, 400, 226, taken);
            return taken.empty;
        },
        20s));
    ASSERT_TRUE(session->selectSubtitleTrack(100000));
    const uint64_t before = session->generation();
    ASSERT_TRUE(session->seek(11'000'000));
    ASSERT_GT(session->generation(), before);
    EXPECT_TRUE(waitFor(
        [&] { return session->takeSubtitles(12'000'000, 400, 226, taken).generation == session->generation(); }, 20s));
    EXPECT_GT(visiblePixels(taken), 0u);
}

// A render libass has not finished (held at a gate in front of it) holds neither the paint that asks for its
// overlay, nor a Stop, nor the session's end at a quit; left behind, it ends on its own once libass returns.
TEST(MediaSession, HeldSubtitleRenderHoldsNeitherPaintNorStopNorQuit)
{
    const fs::path dir = freshFolder("held");
    fs::copy_file(kvr::test::fixture("video-only.mkv"), dir / "Movie.mkv");
    writeText(dir / "Movie.srt", srt("Held line", 0));
    auto session = makeSession();
    ASSERT_TRUE(session->open(dir / "Movie.mkv", 0));
    kvr::engine::internal::SubtitleOverlay taken;
    ASSERT_TRUE(waitFor(
        [&] {
            session->takeSubtitles(1'000'000, 320, 180, taken);
            return visiblePixels(taken) > 0;
        },
        20s));

    kvr::test::closeLibassGate();
    const long rendersBefore = kvr::test::libassRendersDone();
    // Each step runs on a thread of its own: one that waited for libass would never return while the gate is shut.
    const auto returns = [](const std::function<void()>& step) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread caller([step, done] {
            step();
            *done = true;
        });
        const bool returned = waitFor([&] { return done->load(); }, 30s);
        if (!returned)
            kvr::test::openLibassGate();
        caller.join();
        return returned;
    };
    const std::vector<uint8_t> shown = taken.pixels;
    EXPECT_TRUE(returns([&] { session->takeSubtitles(2'000'000, 330, 186, taken); }));
    ASSERT_TRUE(waitFor([] { return kvr::test::libassRendersAtGate() > 0; }, 30s));
    // The paint goes on with what it has.
    EXPECT_TRUE(returns([&] {
        for (int i = 0; i < 5; ++i)
            session->takeSubtitles(3'000'000 + i * 40'000, 330, 186, taken);
        session->subtitleChangeDue();
    }));
    EXPECT_EQ(taken.pixels, shown);
    EXPECT_TRUE(returns([&] { session->close(); })) << "Stop waited for libass";
    EXPECT_TRUE(returns([&] { session.reset(); })) << "the quit waited for libass";
    EXPECT_EQ(kvr::test::libassRendersDone(), rendersBefore);

    kvr::test::openLibassGate();
    EXPECT_TRUE(waitFor([] { return kvr::test::countThreadsNamed("kvr-subs") == 0; }, 30s))
        << "the render left behind did not end";
    EXPECT_GT(kvr::test::libassRendersDone(), rendersBefore);
}

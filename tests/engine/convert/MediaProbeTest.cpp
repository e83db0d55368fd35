/*
 * Tests of probeMedia, each probing a fixture or a scratch file and checking the MediaInfo record
 * it returns. They cover the tracks, chapters and tags of a Matroska file and the empty record for
 * unreadable input or anything that is not a regular file. They also check that a link or a
 * non-ASCII path opens, that repeated probes agree without touching the file, and that the cover
 * overload hands back what extractCoverArt finds. Two helpers are shared: tagValue searches tags
 * by key, and expectEmptyRecord states what a failed probe must look like.
 */
#include "engine/convert/MediaProbe.h"

#include "engine/convert/MediaExtraction.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

using namespace kvr::engine;

namespace {

// Only the tag's key is lowered before the comparison, so key must be passed in lower case:
// "title" matches "TITLE", but "Title" would match nothing. With no match it returns "<missing>",
// so a failing check shows an absent tag apart from an empty value.
std::string tagValue(const MediaInfo& info, const std::string& key)
{
    const auto sameKey = [&key](const MediaTag& tag) {
        // The four-iterator std::equal also compares lengths, so "title" does not match "titles".
        return std::equal(tag.key.begin(), tag.key.end(), key.begin(), key.end(),
            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    const auto it = std::find_if(info.tags.begin(), info.tags.end(), sameKey);
    return it == info.tags.end() ? std::string("<missing>") : it->value;
}

// Every string is empty, every number zero and every list empty, path included, so a failed probe
// does not echo its input.
void expectEmptyRecord(const MediaInfo& info)
{
    EXPECT_EQ(info.path, "");
    EXPECT_EQ(info.formatName, "");
    EXPECT_EQ(info.formatLongName, "");
    EXPECT_EQ(info.durationUs, 0);
    EXPECT_EQ(info.bitRate, 0);
    EXPECT_EQ(info.fileSize, 0);
    EXPECT_TRUE(info.tags.empty());
    EXPECT_TRUE(info.tracks.empty());
    EXPECT_TRUE(info.chapters.empty());
}

} // namespace

TEST(MediaProbe, DescribesTracksChaptersAndTags)
{
    const auto path = kvr::test::fixture("multi.mkv");
    const MediaInfo info = probeMedia(path.string());

    EXPECT_EQ(info.formatName, "matroska,webm");
    EXPECT_NE(info.formatLongName, "");
    // Accepts any duration from 2.8 s to 3.2 s.
    EXPECT_NEAR(static_cast<double>(info.durationUs), 3e6, 2e5);
    EXPECT_EQ(info.fileSize, static_cast<int64_t>(std::filesystem::file_size(path)));

    // ASSERT rather than EXPECT, since the indexing below would run past the end with fewer
    // tracks. The order is one track of kind 0, two of kind 1 told apart by language, then one of
    // kind 2.
    ASSERT_EQ(info.tracks.size(), 4u);
    EXPECT_EQ(info.tracks[0].kind, 0);
    EXPECT_EQ(info.tracks[0].codec, "h264");
    EXPECT_EQ(info.tracks[0].width, 320);
    EXPECT_EQ(info.tracks[1].kind, 1);
    EXPECT_EQ(info.tracks[1].language, "eng");
    EXPECT_EQ(info.tracks[2].kind, 1);
    EXPECT_EQ(info.tracks[2].language, "deu");
    EXPECT_EQ(info.tracks[3].kind, 2);
    EXPECT_EQ(info.tracks[3].language, "eng");

    ASSERT_EQ(info.chapters.size(), 2u);
    EXPECT_EQ(info.chapters[0].title, "Opening");
    EXPECT_EQ(info.chapters[1].title, "Closing");
    // 1'500'000 µs is 1.5 s, half of the 3 s duration.
    EXPECT_EQ(info.chapters[1].startUs, 1'500'000);

    EXPECT_EQ(tagValue(info, "title"), "Fixture Title");
    EXPECT_EQ(tagValue(info, "artist"), "Fixture Artist");
}

TEST(MediaProbe, UnreadableInputGivesTheEmptyRecord)
{
    // Three ways to fail: a path that does not exist, a fixture that is not media, and the empty
    // string.
    for (const std::string& path : { (kvr::test::scratchDirectory() / "no-such-file.mp4").string(),
             kvr::test::fixture("garbage.mp4").string(), std::string() }) {
        SCOPED_TRACE(path);
        expectEmptyRecord(probeMedia(path));
    }
}

// A pipe or a device is never opened: the probe would wait for a writer or for data on its caller's thread (a
// window's) and take bytes that the conversion of the pipe needs. Such a path gives the empty record at once.
TEST(MediaProbe, LeavesWhatIsNotAFileUnopened)
{
    const auto dir = kvr::test::scratchDirectory() / "probe-not-a-file";
    std::filesystem::create_directories(dir);
    const auto lonely = dir / "nobody-writes.mp4";
    // A FIFO with no writer; opening it for reading would block.
    ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
    const auto held = dir / "held.mp4";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    // On Linux, opening a FIFO read-write neither blocks nor lacks a writer, so held keeps a
    // writer and the clip's bytes wait in it.
    const int writer = ::open(held.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The start of a real file: what a probe would take, if it read.
    const std::string clip = kvr::test::readFile(kvr::test::fixture("clip.mp4")).substr(0, 4096);
    ASSERT_EQ(::write(writer, clip.data(), clip.size()), static_cast<ssize_t>(clip.size()));

    // Besides the two FIFOs, a device that never ends and a directory; each is probed through both
    // overloads.
    for (const std::string& path : { lonely.string(), held.string(), std::string("/dev/zero"), dir.string() }) {
        SCOPED_TRACE(path);
        expectEmptyRecord(probeMedia(path));
        std::shared_ptr<VideoFrame> cover;
        expectEmptyRecord(probeMedia(path, cover));
        EXPECT_EQ(cover, nullptr);
    }
    // FIONREAD counts the bytes still in the pipe; an unchanged count shows no probe read any of
    // them.
    int unread = 0;
    ::ioctl(writer, FIONREAD, &unread);
    EXPECT_EQ(unread, static_cast<int>(clip.size())) << "bytes taken from the pipe";
    ::close(writer);

    // A link is what it points to.
    const auto link = dir / "link.mp4";
    std::filesystem::create_symlink(kvr::test::fixture("clip.mp4"), link);
    // Two tracks, as clip.mp4 has, so the link is followed rather than refused like the paths
    // above.
    EXPECT_EQ(probeMedia(link.string()).tracks.size(), 2u);
}

TEST(MediaProbe, OpensANonAsciiPath)
{
    // A u8 literal, so path.string() yields the UTF-8 bytes that probeMedia receives on Linux.
    const auto path = kvr::test::scratchDirectory() / std::filesystem::path(u8"café 東京.mp4");
    std::filesystem::copy_file(kvr::test::fixture("clip.mp4"), path, std::filesystem::copy_options::overwrite_existing);
    const std::string utf8 = path.string();

    const MediaInfo info = probeMedia(utf8);
    // The path comes back exactly as given.
    EXPECT_EQ(info.path, utf8);
    EXPECT_EQ(info.tracks.size(), 2u);
    EXPECT_GT(info.durationUs, 0);
}

TEST(MediaProbe, ProbingTwiceGivesEqualRecords)
{
    const auto path = kvr::test::fixture("multi.mkv");
    // Taken before probing and compared at the end, showing two probes leave the file unmodified.
    const auto modified = std::filesystem::last_write_time(path);
    const MediaInfo a = probeMedia(path.string());
    const MediaInfo b = probeMedia(path.string());
    ASSERT_EQ(a.tracks.size(), b.tracks.size());
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.formatName, b.formatName);
    EXPECT_EQ(a.durationUs, b.durationUs);
    EXPECT_EQ(a.bitRate, b.bitRate);
    EXPECT_EQ(a.fileSize, b.fileSize);
    ASSERT_EQ(a.tags.size(), b.tags.size());
    // Tags are compared index by index, so both probes must list them in the same order.
    for (size_t i = 0; i < a.tags.size(); ++i) {
        EXPECT_EQ(a.tags[i].key, b.tags[i].key);
        EXPECT_EQ(a.tags[i].value, b.tags[i].value);
    }
    for (size_t i = 0; i < a.tracks.size(); ++i) {
        EXPECT_EQ(a.tracks[i].streamIndex, b.tracks[i].streamIndex);
        EXPECT_EQ(a.tracks[i].codec, b.tracks[i].codec);
        EXPECT_EQ(a.tracks[i].language, b.tracks[i].language);
    }
    ASSERT_EQ(a.chapters.size(), b.chapters.size());
    for (size_t i = 0; i < a.chapters.size(); ++i) {
        EXPECT_EQ(a.chapters[i].startUs, b.chapters[i].startUs);
        EXPECT_EQ(a.chapters[i].endUs, b.chapters[i].endUs);
    }
    EXPECT_EQ(std::filesystem::last_write_time(path), modified);
}

TEST(MediaProbe, GivesTheEmbeddedCoverFromItsOwnOpen)
{
    // The picture the probe hands over is the one a separate open for it finds, and the record stays the same.
    for (const char* name : { "cover.mp3", "cover-wide.mp3", "cover-huge.mp3", "clip.mp4", "multi.mkv", "tone3.wav",
             "garbage.mp4", "no-such-file.mp3" }) {
        SCOPED_TRACE(name);
        const std::string path = kvr::test::fixture(name).string();
        // Starts non-null, so for files without a picture (the WAV, the garbage and the missing
        // file) the probe must clear it for both sides to match.
        std::shared_ptr<VideoFrame> cover = std::make_shared<VideoFrame>();
        const MediaInfo info = probeMedia(path, cover);
        const std::shared_ptr<VideoFrame> expected = extractCoverArt(path);
        ASSERT_EQ(bool(cover), bool(expected));
        if (expected) {
            EXPECT_EQ(cover->width, expected->width);
            EXPECT_EQ(cover->height, expected->height);
            EXPECT_EQ(cover->strides[0], expected->strides[0]);
            EXPECT_TRUE(cover->bytes == expected->bytes);
        }
        // A probe without the cover must give the same record, so taking the picture changes
        // nothing else.
        const MediaInfo plain = probeMedia(path);
        EXPECT_EQ(info.formatName, plain.formatName);
        EXPECT_EQ(info.durationUs, plain.durationUs);
        EXPECT_EQ(info.tracks.size(), plain.tracks.size());
        EXPECT_EQ(info.tags.size(), plain.tags.size());
    }
    // cover.mp3 and cover-wide.mp3 hold one that decodes.
    std::shared_ptr<VideoFrame> cover;
    // Starts from a null pointer this time; the decoded picture of cover.mp3 is 200 pixels wide.
    probeMedia(kvr::test::fixture("cover.mp3").string(), cover);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->width, 200);
}

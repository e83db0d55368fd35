#include "engine/convert/TagWriter.h"

#include "engine/convert/MediaProbe.h"
#include "engine/convert/TagFields.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvr::engine;
namespace fs = std::filesystem;

namespace {

const char* const kNoMuxer = "Tags cannot be written to this file type";
const char* const kRejected = "The container rejected the tags";
const char* const kInUse = "The file is in use or read-only";
const char* const kOpenFailed = "The file could not be opened";
const std::string kNotKept = "The file holds tags that would not be kept as they are: ";

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Keys in lower case: containers spell them as they like ("TITLE" in Matroska).
using Tags = std::map<std::string, std::string>;

Tags tagsOf(const AVDictionary* dict)
{
    Tags tags;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
        tags[lower(e->key)] = e->value;
    return tags;
}

Tags probedTags(const fs::path& path)
{
    Tags tags;
    for (const MediaTag& tag : probeMedia(path.string()).tags)
        tags[lower(tag.key)] = tag.value;
    return tags;
}

struct StreamShot {
    int type = 0;
    int codec = 0;
    int disposition = 0;
    int packets = 0;
    std::string picture; // an attached picture's bytes
    std::string displayMatrix; // a video's rotation
    Tags tags; // audio streams and pictures (their type and description) only
    bool operator==(const StreamShot&) const = default;
};

struct ChapterShot {
    int64_t startUs = 0;
    int64_t endUs = 0;
    std::string title;
    bool operator==(const ChapterShot&) const = default;
};

// What must survive a tag write: streams, their packet counts, the cover picture and the chapters.
struct Shot {
    std::vector<StreamShot> streams;
    std::vector<ChapterShot> chapters;
};

Shot shotOf(const fs::path& path)
{
    Shot shot;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0)
        return shot;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVStream* st = ctx->streams[i];
            StreamShot s;
            s.type = st->codecpar->codec_type;
            s.codec = st->codecpar->codec_id;
            s.disposition = st->disposition;
            if (st->disposition & AV_DISPOSITION_ATTACHED_PIC)
                s.picture.assign(reinterpret_cast<const char*>(st->attached_pic.data), st->attached_pic.size);
            size_t size = 0;
            if (const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size))
                s.displayMatrix.assign(reinterpret_cast<const char*>(matrix), size);
            if (s.type == AVMEDIA_TYPE_AUDIO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                s.tags = tagsOf(st->metadata);
            shot.streams.push_back(s);
        }
        for (unsigned i = 0; i < ctx->nb_chapters; ++i) {
            const AVChapter* ch = ctx->chapters[i];
            const AVDictionaryEntry* title = av_dict_get(ch->metadata, "title", nullptr, 0);
            shot.chapters.push_back({ av_rescale_q(ch->start, ch->time_base, AVRational { 1, 1000000 }),
                av_rescale_q(ch->end, ch->time_base, AVRational { 1, 1000000 }), title ? title->value : "" });
        }
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ctx, pkt) >= 0) {
            if (static_cast<size_t>(pkt->stream_index) < shot.streams.size())
                ++shot.streams[pkt->stream_index].packets;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return shot;
}

// A fresh folder per test, holding copies: the fixtures themselves are never written.
fs::path freshFolder(const std::string& name)
{
    const fs::path folder = kvr::test::scratchDirectory() / "tagwriter" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

fs::path copyFixture(const std::string& fixture, const fs::path& folder, const std::string& name)
{
    const fs::path target = folder / name;
    fs::copy_file(kvr::test::fixture(fixture), target, fs::copy_options::overwrite_existing);
    return target;
}

std::vector<std::string> leftOvers(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().find(".tagtmp") != std::string::npos)
            found.push_back(entry.path().filename().native());
    }
    return found;
}

mode_t modeOf(const fs::path& path)
{
    struct stat st { };
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

const TagList kAllTags = {
    { "title", "New Title" },
    { "artist", "New Artist" },
    { "album_artist", "New Band" },
    { "album", "New Album" },
    { "date", "2024" },
    { "genre", "Ambient" },
    { "composer", "New Composer" },
    { "track", "03" },
    { "comment", "" },
};

struct ContainerCase {
    const char* fixture;
    const char* name;
    bool hadComment; // the fixture carries a comment for the write to remove
    bool tagsOnAudioStream; // Ogg family: the tags go on the audio stream too
};

const ContainerCase kContainers[] = {
    { "tagged.flac", "Song.flac", true, false },
    { "cover.mp3", "Tone.mp3", false, false },
    { "tagged.m4a", "Song.m4a", true, false },
    { "tagged.m4a", "Album.M4B", true, false },
    { "tags.ogg", "tags.ogg", false, true },
    { "tagged.opus", "Voice.opus", true, true },
    { "album-song-cover.ogg", "Cover.ogg", false, true },
    { "album-song-cover.opus", "Cover.opus", false, true },
    { "multi.mkv", "multi.mkv", false, false },
    { "rotated.mp4", "Phone.mp4", false, false },
    { "late-chapters.mkv", "Fonts.mkv", false, false },
    { "tagged.flac", "Ünïcødé.flac", true, false },
    { "tagged.flac", "Not\xff\xfeUtf8.flac", true, false },
};

// ASCII only: CTest copies this into test names, and its reports must stay valid text.
void PrintTo(const ContainerCase& c, std::ostream* os)
{
    static const char hex[] = "0123456789abcdef";
    for (const char* p = c.name; *p; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 128)
            *os << *p;
        else
            *os << "\\x" << hex[byte >> 4] << hex[byte & 15];
    }
}

class TagWriterContainers : public ::testing::TestWithParam<ContainerCase> { };

} // namespace

TEST_P(TagWriterContainers, WritesEveryKeyAndKeepsTheContent)
{
    const ContainerCase& c = GetParam();
    const fs::path folder = freshFolder("containers");
    const fs::path file = copyFixture(c.fixture, folder, c.name);
    fs::permissions(file, static_cast<fs::perms>(0640));
    if (c.hadComment) {
        ASSERT_TRUE(probedTags(file).count("comment"));
    }
    const Shot before = shotOf(file);
    ASSERT_FALSE(before.streams.empty());

    std::string error = "left over from the caller";
    ASSERT_TRUE(writeTags(file.native(), kAllTags, error)) << error;
    EXPECT_EQ(error, "");

    const Tags tags = probedTags(file);
    for (const auto& [key, value] : kAllTags) {
        if (value.empty()) {
            EXPECT_FALSE(tags.count(key)) << key;
        } else if (key == "track") {
            ASSERT_TRUE(tags.count(key));
            EXPECT_EQ(std::stoi(tags.at(key)), 3); // MP4 keeps the number, not its text
        } else {
            EXPECT_EQ(tags.count(key) ? tags.at(key) : "<missing>", value) << key;
        }
    }

    const Shot after = shotOf(file);
    ASSERT_EQ(after.streams.size(), before.streams.size());
    for (size_t i = 0; i < before.streams.size(); ++i) {
        const StreamShot& was = before.streams[i];
        const StreamShot& now = after.streams[i];
        EXPECT_EQ(now.type, was.type) << i;
        EXPECT_EQ(now.codec, was.codec) << i;
        EXPECT_EQ(now.disposition, was.disposition) << i;
        EXPECT_EQ(now.packets, was.packets) << i;
        EXPECT_EQ(now.picture, was.picture) << i;
        EXPECT_EQ(now.displayMatrix, was.displayMatrix) << i;
        if (was.type != AVMEDIA_TYPE_AUDIO) {
            EXPECT_EQ(now.tags, was.tags) << i;
            continue;
        }
        for (const auto& [key, value] : kAllTags) {
            if (c.tagsOnAudioStream && !value.empty()) {
                EXPECT_TRUE(now.tags.count(key)) << "stream " << i << " lacks " << key;
            } else if (c.tagsOnAudioStream || !was.tags.count(key)) {
                EXPECT_FALSE(now.tags.count(key)) << "stream " << i << " gained " << key;
            }
        }
    }
    EXPECT_EQ(after.chapters, before.chapters);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_TRUE(leftOvers(folder).empty());
}

INSTANTIATE_TEST_SUITE_P(TagWriter, TagWriterContainers, ::testing::ValuesIn(kContainers),
    [](const ::testing::TestParamInfo<ContainerCase>& info) {
        std::string name = std::to_string(info.index) + "_";
        for (const char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128 ? c : '_';
        return name;
    });

// An MP4 audio stream's own key is rewritten with the container's; keys it lacked are not added to it.
TEST(TagWriter, ChangesAStreamKeyOnlyWhereTheStreamHadIt)
{
    const fs::path folder = freshFolder("stream-keys");
    const fs::path file = copyFixture("tagged.m4a", folder, "Song.m4a");
    std::string error;
    ASSERT_TRUE(writeTags(file.native(), { { "handler_name", "New handler" }, { "title", "T" } }, error)) << error;
    const Shot after = shotOf(file);
    ASSERT_FALSE(after.streams.empty());
    ASSERT_EQ(after.streams[0].type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(
        after.streams[0].tags.count("handler_name") ? after.streams[0].tags.at("handler_name") : "", "New handler");
    EXPECT_FALSE(after.streams[0].tags.count("title"));
}

namespace {

// The major brand as ffprobe reports it; "<ffprobe failed>" when it cannot run.
std::string majorBrand(const fs::path& file)
{
    const std::string command
        = "ffprobe -v error -show_entries format_tags=major_brand -of default=nw=1:nk=1 '" + file.native() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "<ffprobe failed>";
    std::string brand;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        brand += buffer;
    if (::pclose(pipe) != 0)
        return "<ffprobe failed>";
    while (!brand.empty() && brand.back() == '\n')
        brand.pop_back();
    return brand;
}

} // namespace

// The MP4 muxer would write its own major brand ("isom"); players tell audio files and audiobooks by theirs.
TEST(TagWriter, KeepsTheMajorBrandOfAnMp4File)
{
    struct Case {
        const char* fixture;
        const char* name;
        const char* brand;
    };
    const Case cases[] = {
        { "tagged.m4a", "Song.m4a", "M4A " },
        { "tagged.m4a", "Album.M4B", "M4A " },
        { "rotated.mp4", "Phone.mp4", "isom" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = freshFolder("brand");
        const fs::path file = copyFixture(c.fixture, folder, c.name);
        ASSERT_EQ(majorBrand(file), c.brand);
        std::string error;
        ASSERT_TRUE(writeTags(file.native(), { { "title", "Branded" } }, error)) << error;
        EXPECT_EQ(majorBrand(file), c.brand);
        EXPECT_EQ(probedTags(file)["title"], "Branded");
    }
}

// Containers that drop what they cannot store must not pass for a success; the file stays as it was.
TEST(TagWriter, RefusesWhatTheContainerCannotHold)
{
    struct Case {
        const char* fixture;
        const char* name;
        TagList tags;
        std::string message; // empty: the write succeeds
    };
    const Case cases[] = {
        { "tagged.flac", "no-extension", { { "title", "T" } }, kNoMuxer },
        { "tagged.aac", "Tone.aac", { { "title", "T" } }, kRejected },
        { "tone3.wav", "Tone.wav", { { "title", "T" }, { "artist", "A" }, { "album_artist", "B" } }, kRejected },
        { "tone3.wav", "Tone.wav", { { "title", "T" }, { "artist", "A" } }, "" },
        // Ogg comments keep one value per key: one of the two covers would be lost.
        { "album-song-covers.opus", "Covers.opus", { { "title", "T" } }, kRejected },
        // Another program's vendor string may become FFmpeg's: it names the writer, not a tag.
        { "album-song-flac-vendor.flac", "Vendor.flac", { { "title", "T" } }, "" },
        { "album-song-opus-vendor.opus", "Vendor.opus", { { "title", "T" } }, "" },
        // Fields the rewrite would change that the list does not name: a key twice (joined into one value), an
        // ID3v1 field for text beyond Latin-1.
        { "album-song-ogg-repeated.ogg", "Genres.ogg", { { "title", "T" } }, kNotKept + "GENRE" },
        { "album-song-v1.mp3", "Omega.mp3", { { "title", "\u03a9mega" } }, kNotKept + "ID3v1 title" },
        { "album-song-v1.mp3", "Latin.mp3", { { "title", "T" }, { "artist", "Caf\u00e9" } }, "" },
        // A comment or a date edited changes that field alone: FFmpeg writes a comment as TXXX:comment and a date
        // into TDRC, so the COMM frames (every language and description) and a release date are refused.
        { "album-song-comments.mp3", "Comments.mp3", { { "comment", "New comment" } }, kNotKept + "COMM" },
        { "album-song-date-release.mp3", "Released.mp3", { { "date", "1999" } }, kNotKept + "TDRL" },
        { "album-song-date-v23.mp3", "Day.mp3", { { "date", "1999" } }, kNotKept + "TDAT" },
        { "album-song-date.mp3", "Date.mp3", { { "title", "T" }, { "date", "1999" } }, "" },
        { "tagged.flac", "Described.flac", { { "title", "T" }, { "comment", "New comment" } }, "" },
        // What the reader does not know is held as it is: boxes of other programs, bytes after the Ogg pages.
        { "album-song-mp4-boxes.m4a", "Boxes.m4a", { { "title", "T" } }, kNotKept + "box uuid, box moov/udta/Xtra" },
        { "album-song-ogg-trailing.ogg", "Trailing.ogg", { { "title", "T" } }, kNotKept + "data beside the Ogg pages" },
        // A phone's video: only the keys that stop it are named, not the edited artist or the file type.
        { "phone.mov", "Phone.mov", { { "title", "T" }, { "artist", "B" } },
            kNotKept + "com.apple.quicktime.location.ISO6709, com.apple.quicktime.make, com.apple.quicktime.model" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = freshFolder("refused");
        const fs::path file = copyFixture(c.fixture, folder, c.name);
        const std::string bytes = kvr::test::readFile(file);
        std::string error;
        const bool ok = writeTags(file.native(), c.tags, error);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(ok, c.message.empty());
        if (!ok) {
            EXPECT_TRUE(kvr::test::readFile(file) == bytes) << "the file changed";
        } else {
            EXPECT_EQ(probedTags(file)["title"], "T");
        }
        EXPECT_TRUE(leftOvers(folder).empty());
    }
}

// A named pipe would block the caller (the GUI thread) for as long as nobody writes into it.
TEST(TagWriter, ReportsFilesItCannotOpen)
{
    const fs::path folder = freshFolder("unopened");
    copyFixture("garbage.mp4", folder, "garbage.mp4");
    fs::create_directory(folder / "folder.flac");
    ASSERT_EQ(::mkfifo((folder / "pipe.flac").c_str(), 0644), 0);
    for (const char* name : { "missing.flac", "garbage.mp4", "folder.flac", "pipe.flac" }) {
        std::string error;
        EXPECT_FALSE(writeTags((folder / name).native(), { { "title", "T" } }, error)) << name;
        EXPECT_EQ(error, kOpenFailed) << name;
    }
    EXPECT_TRUE(leftOvers(folder).empty());
}

// rename(2) replaces a read-only file as readily as any other, and root passes every access() check: the
// mode bits decide.
TEST(TagWriter, LeavesAReadOnlyFileAlone)
{
    const fs::path folder = freshFolder("read-only");
    const fs::path file = copyFixture("tagged.flac", folder, "Song.flac");
    fs::permissions(file, static_cast<fs::perms>(0444));
    const std::string bytes = kvr::test::readFile(file);
    std::string error;
    EXPECT_FALSE(writeTags(file.native(), { { "title", "T" } }, error));
    EXPECT_EQ(error, kInUse);
    EXPECT_TRUE(kvr::test::readFile(file) == bytes);
    EXPECT_EQ(modeOf(file), 0444u);
    EXPECT_TRUE(leftOvers(folder).empty());
}

TEST(TagWriter, RewritesTheTargetOfASymbolicLink)
{
    const fs::path folder = freshFolder("link");
    fs::create_directory(folder / "real");
    fs::create_directory(folder / "links");
    const fs::path target = copyFixture("tagged.flac", folder / "real", "Song.flac");
    const fs::path link = folder / "links" / "Song.flac";
    fs::create_symlink("../real/Song.flac", link);
    std::string error;
    ASSERT_TRUE(writeTags(link.native(), { { "title", "Through the link" } }, error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../real/Song.flac");
    EXPECT_EQ(probedTags(target)["title"], "Through the link");
    EXPECT_TRUE(leftOvers(folder / "real").empty());
    EXPECT_TRUE(leftOvers(folder / "links").empty());
}

// Whatever lies under a temporary name is left as it is unless the caller recorded it as its own left-over: a
// link someone planted, another program's file of that name, a folder. The write takes the next free name.
TEST(TagWriter, NeverTouchesWhatLiesUnderTheTemporaryName)
{
    struct Case {
        const char* what;
        bool owned; // the caller recorded the file under the name as its own
    };
    for (const Case& c :
        { Case { "link", false }, Case { "file", false }, Case { "folder", false }, Case { "file", true } }) {
        SCOPED_TRACE(std::string(c.what) + (c.owned ? ", the caller's" : ""));
        const fs::path folder = freshFolder("planted");
        const fs::path file = copyFixture("tagged.flac", folder, "Song.flac");
        const fs::path victim = folder / "victim.txt";
        writeText(victim, "precious");
        const fs::path taken = folder / "Song.tagtmp.flac";
        if (std::string(c.what) == "link")
            fs::create_symlink("victim.txt", taken);
        else if (std::string(c.what) == "file")
            writeText(taken, "someone's own file");
        else
            fs::create_directory(taken);
        std::vector<std::string> noted;
        TagWriteOptions options;
        options.ownTemporaryFile = [&](const std::string& path) { return c.owned && path == taken.native(); };
        options.temporaryCreating = [&](const std::string& path) {
            noted.push_back(path);
            return true;
        };
        std::string error;
        ASSERT_TRUE(writeTags(file.native(), { { "title", "Beside it" } }, error, options)) << error;
        EXPECT_EQ(probedTags(file)["title"], "Beside it");
        EXPECT_TRUE(kvr::test::readFile(victim) == "precious");
        const fs::path used = c.owned ? taken : folder / "Song.1.tagtmp.flac";
        EXPECT_EQ(noted, std::vector<std::string> { used.native() });
        EXPECT_EQ(fs::exists(fs::symlink_status(taken)), !c.owned);
        if (std::string(c.what) == "file" && !c.owned) {
            EXPECT_TRUE(kvr::test::readFile(taken) == "someone's own file");
        }
        EXPECT_FALSE(fs::exists(folder / "Song.1.tagtmp.flac"));
    }
}

// A crafted Ogg file of 6.9 MB, its 255,000 empty stream starts after its audio or among its headers, is read
// once, front to back, with a bound on the streams it may begin: the reader turns it away by itself (streams that
// begin after the audio are a chain; FFmpeg turns the second away), the write-back leaves it as it was, and a
// cancel stops the reading.
TEST(TagWriter, TurnsAwayAnOggFileOfEndlessStreams)
{
    const std::string ogg = kvr::test::readFile(kvr::test::fixture("album-song.ogg"));
    for (const bool amongHeaders : { false, true }) {
        SCOPED_TRACE(amongHeaders ? "among the headers" : "after the audio");
        const fs::path folder = freshFolder("endless");
        const fs::path file = folder / "Endless.ogg";
        {
            std::ofstream out(file, std::ios::binary);
            out << kvr::test::oggOfEndlessStreams(ogg, 255000, amongHeaders);
        }
        const std::string bytes = kvr::test::readFile(file);
        ASSERT_GT(bytes.size(), 6800000u);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(readTagFields(fd, TagLayout::Ogg).read);
        ::close(fd);
        std::string error;
        EXPECT_FALSE(writeTags(file.native(), { { "title", "T" } }, error));
        EXPECT_EQ(error,
            amongHeaders ? std::string(kOpenFailed) : kNotKept + "Ogg streams one after another (a chained file)");
        const std::atomic<bool> cancel { true };
        EXPECT_FALSE(writeTags(file.native(), { { "title", "T" } }, error, &cancel));
        EXPECT_TRUE(kvr::test::readFile(file) == bytes);
        EXPECT_TRUE(leftOvers(folder).empty());
    }
}

// Files followed by many small pieces (a megabyte of empty boxes of as many types, of false page marks, of lyrics
// tags one before the other, of application blocks of one id): what a write-back would not keep is turned away as it
// is, and the refusal names a few of the pieces and counts the others, a message of a line rather than one of every
// box; the lyrics tags FFmpeg copies with the last frame, and the blocks, are kept. A tag of more entries than
// FFmpeg is given (its reading of them would take minutes) is turned away before it reads it, named with its count:
// an MP3 file's ID3v2 tag, a FLAC file's comments, an ID3v2 tag in front of a FLAC file.
TEST(TagWriter, NamesAFewOfManyFieldsItWouldNotKeep)
{
    const std::string flac = kvr::test::readFile(kvr::test::fixture("album-song.flac"));
    const std::string mp3 = kvr::test::readFile(kvr::test::fixture("album-song.mp3"));
    const std::string crowdedId3 = kvr::test::mp3OfUserTextFrames(mp3, 40000);
    const auto sizeByte = [&](size_t at) { return size_t(static_cast<unsigned char>(crowdedId3[at])); };
    const std::string crowdedTag
        = crowdedId3.substr(0, 10 + (sizeByte(6) << 21 | sizeByte(7) << 14 | sizeByte(8) << 7 | sizeByte(9)));
    const std::string tooMany = "The file holds too many tags to be written back: ";
    const struct {
        const char* name;
        std::string bytes;
        std::string error; // empty: written
        size_t unkept;
        size_t keptHead; // written: the bytes that stay as they were, from the start (or, for 0, the end)
    } cases[] = {
        { "boxes.m4a", kvr::test::mp4OfManyBoxes(kvr::test::readFile(kvr::test::fixture("album-song.m4a")), 131072),
            kNotKept + "box AAAA, box AAAB, box AAAC, box AAAD, box AAAE and 131067 more", 131072, 0 },
        { "marks.ogg",
            kvr::test::oggOfFalsePageMarks(kvr::test::readFile(kvr::test::fixture("album-song.ogg")), 131072),
            kNotKept + "data beside the Ogg pages", 1, 0 },
        { "lyrics.mp3", kvr::test::mp3OfStackedLyrics(mp3, 52428), "", 0, 0 },
        { "blocks.flac", kvr::test::flacOfApplicationBlocks(flac, 131072), "", 0, 42 + 131072 * 8 },
        { "frames.mp3", crowdedId3, tooMany + "an ID3v2 tag of 40004 frames", 1, 0 },
        { "comments.flac", kvr::test::flacOfManyComments(flac, 5000), tooMany + "a Vorbis comment block of 5005 fields",
            1, 0 },
        { "id3v2.flac", crowdedTag + flac, tooMany + "an ID3v2 tag of 40004 frames", 1, 0 },
    };
    const fs::path folder = freshFolder("many-pieces");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.name;
        {
            std::ofstream out(file, std::ios::binary);
            out << c.bytes;
        }
        std::vector<std::string> unkept;
        TagWriteOptions options;
        options.unkept = &unkept;
        std::string error;
        EXPECT_EQ(writeTags(file.native(), { { "artist", "New Artist" } }, error, options), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(unkept.size(), c.unkept);
        const std::string now = kvr::test::readFile(file);
        if (!c.error.empty()) {
            EXPECT_TRUE(now == c.bytes);
        } else if (c.keptHead > 0) {
            EXPECT_EQ(now.compare(0, c.keptHead, c.bytes, 0, c.keptHead), 0);
        } else {
            EXPECT_TRUE(now.ends_with(c.bytes.substr(c.bytes.size() - 52428 * 20)));
        }
        EXPECT_TRUE(leftOvers(folder).empty());
    }
}

// A cancel (the player quitting) stops the copy before its next packet: the temporary file goes and the media
// file stays as it was, byte for byte.
TEST(TagWriter, CancelLeavesTheFileAsItWas)
{
    const fs::path folder = freshFolder("cancelled");
    for (const char* fixture : { "tagged.flac", "cover.mp3", "tagged.m4a", "tagged.opus" }) {
        SCOPED_TRACE(fixture);
        const fs::path file = copyFixture(fixture, folder, fixture);
        const std::string bytes = kvr::test::readFile(file);
        const std::atomic<bool> cancel { true };
        std::string error;
        EXPECT_FALSE(writeTags(file.native(), { { "title", "T" } }, error, &cancel));
        EXPECT_EQ(error, "Writing the file was cancelled");
        EXPECT_TRUE(kvr::test::readFile(file) == bytes);
        EXPECT_TRUE(leftOvers(folder).empty());
    }
}

// The caller hears of the temporary file before it exists and once it is gone again: renamed into place, removed
// after a refusal, or never made because the caller could not note it (then nothing is written).
TEST(TagWriter, TellsOfTheTemporaryFileBeforeAndAfter)
{
    struct Case {
        const char* fixture;
        bool noted;
        bool written;
        std::vector<std::string> unkept;
    };
    const Case cases[] = {
        { "tagged.flac", true, true, {} },
        { "album-song-flac-repeated.flac", true, false, { "ARTISTS", "COMMENT" } },
        { "tagged.flac", false, false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.noted ? "" : ", not noted"));
        const fs::path folder = freshFolder("noted");
        const fs::path file = copyFixture(c.fixture, folder, "Song.flac");
        const fs::path temporary = folder / "Song.tagtmp.flac";
        const std::string bytes = kvr::test::readFile(file);
        std::vector<std::string> events;
        const auto event = [&](const char* what, const std::string& path) {
            EXPECT_EQ(path, temporary.native());
            events.push_back(std::string(what) + (fs::exists(temporary) ? " while it exists" : ""));
        };
        std::vector<std::string> unkept { "left over from the caller" };
        TagWriteOptions options;
        options.temporaryCreating = [&](const std::string& path) {
            event("creating", path);
            return c.noted;
        };
        options.temporaryGone = [&](const std::string& path) { event("gone", path); };
        options.unkept = &unkept;
        std::string error;
        EXPECT_EQ(writeTags(file.native(), { { "title", "T" } }, error, options), c.written) << error;
        const std::vector<std::string> told
            = c.noted ? std::vector<std::string> { "creating", "gone" } : std::vector<std::string> { "creating" };
        EXPECT_EQ(events, told);
        EXPECT_EQ(unkept, c.unkept);
        EXPECT_EQ(kvr::test::readFile(file) == bytes, !c.written);
        EXPECT_TRUE(leftOvers(folder).empty());
    }
}

// What a killed write left is removed: a regular file no write holds. A write under way holds its file (it is
// kept until that write ends), and a link or a folder under the name is never touched.
TEST(TagWriter, RemovesOnlyTemporaryFilesNoWriteHolds)
{
    const fs::path folder = freshFolder("left");
    const fs::path left = folder / "Left.tagtmp.flac";
    const fs::path held = folder / "Held.tagtmp.flac";
    const fs::path link = folder / "Link.tagtmp.flac";
    const fs::path directory = folder / "Folder.tagtmp.flac";
    writeText(left, "what a kill left");
    writeText(held, "a write under way");
    writeText(folder / "victim.txt", "precious");
    fs::create_symlink("victim.txt", link);
    fs::create_directory(directory);
    const int holder = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(removeLeftTemporaryFile(left.native()), LeftTemporaryFile::Removed);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(removeLeftTemporaryFile(left.native()), LeftTemporaryFile::Absent);
    EXPECT_EQ(removeLeftTemporaryFile(held.native()), LeftTemporaryFile::InUse);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(removeLeftTemporaryFile(link.native()), LeftTemporaryFile::Absent);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(kvr::test::readFile(folder / "victim.txt") == "precious");
    EXPECT_EQ(removeLeftTemporaryFile(directory.native()), LeftTemporaryFile::Absent);
    EXPECT_TRUE(fs::is_directory(directory));

    ::close(holder);
    EXPECT_EQ(removeLeftTemporaryFile(held.native()), LeftTemporaryFile::Removed);
    EXPECT_FALSE(fs::exists(held));
}

#include "tests/ui/library/LibraryTestFiles.h"
#include "tests/ui/library/SeededLibraryTest.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

using kvr::test::library::place;
using kvr::test::library::SeededLibraryTest;

namespace {

const QString failureNotice = QStringLiteral("The library could not save the change.");

// The container tags ffprobe reads from a file, keys in lower case.
QVariantMap fileTags(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), { "-v", "error", "-show_format", "-of", "json", path });
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
        return { { "error", QString::fromUtf8(probe.readAllStandardError()) } };
    const QVariantMap tags = QJsonDocument::fromJson(probe.readAllStandardOutput())
                                 .object()
                                 .value("format")
                                 .toObject()
                                 .value("tags")
                                 .toObject()
                                 .toVariantMap();
    QVariantMap lower;
    for (auto it = tags.constBegin(); it != tags.constEnd(); ++it)
        lower.insert(it.key().toLower(), it.value());
    return lower;
}

// What mutagen, a tag reader independent of FFmpeg, reads from each file, in one run of it: "tags" as
// "artist|album artist|title|album|track" with the track as "number/total" (Vorbis comments may keep the total in
// a tag of its own) and "-" for a tag the file lacks; "everything" one line per tag: the ID3v2 version and frames
// (each ID3v1 field apart) and MP4 atoms, sorted; Vorbis comments in the file's order with their keys as written;
// each picture's type, MIME type, description, size and a hash of its data. "outside" is read by the script
// itself, byte for byte: everything the file holds but its tags (read by mutagen) and the free space an MP4 or FLAC
// file may lose; an MP3 file's frames from the first (its Xing/LAME header) to the last, and what follows them but
// an ID3v1 tag; a FLAC file's metadata blocks in their order and its frames; an MP4 file's boxes (the audio in mdat,
// the file type box, the tables); the packets, serial numbers and last granule positions of Ogg streams but for
// their comment packets.
struct MutagenReading {
    std::string tags;
    std::string everything;
    std::string outside;
};

std::vector<MutagenReading> mutagenRead(const QStringList& paths)
{
    static const char* const script = R"py(
import sys, json, base64, hashlib, struct, mutagen
from mutagen.id3 import ID3, ID3NoHeaderError, ParseID3v1
from mutagen.flac import Picture
from mutagen.mp4 import MP4, MP4Tags
def picture(p):
    return 'picture: type %d, %s, "%s", %dx%d, %s' % (
        p.type, p.mime, p.desc, p.width, p.height, hashlib.sha256(p.data).hexdigest()[:16])
def tags(f):
    t = f.tags
    if isinstance(t, ID3):
        g = lambda k: str(t[k].text[0]) if k in t else None
        out = [g('TPE1'), g('TPE2'), g('TIT2'), g('TALB'), g('TRCK')]
    elif isinstance(f, MP4):
        g = lambda k: str(t[k][0]) if k in t else None
        n = t['trkn'][0] if 'trkn' in t else None
        out = [g('\xa9ART'), g('aART'), g('\xa9nam'), g('\xa9alb'),
               None if n is None else ('%d/%d' % n if n[1] else str(n[0]))]
    else:
        g = lambda k: t[k][0] if k in t else None
        n, total = g('tracknumber'), g('tracktotal') or g('totaltracks')
        out = [g('artist'), g('albumartist') or g('album artist'), g('title'), g('album'),
               n + '/' + total if n and total and '/' not in n else n]
    return '|'.join('-' if v is None else v for v in out)
def v2_frames(path):
    try:
        return ID3(path, load_v1=False).values()
    except ID3NoHeaderError:
        return []
def everything(path, f):
    if isinstance(f.tags, ID3):
        out = ['ID3v2.%d' % f.tags.version[1]] + [frame.pprint() for frame in v2_frames(path)]
        with open(path, 'rb') as h:
            h.seek(-128, 2)
            tail = h.read()
        if tail[:3] == b'TAG':
            out += ['ID3v1 ' + frame.pprint() for frame in ParseID3v1(tail).values()]
        return sorted(out)
    if isinstance(f.tags, MP4Tags):
        return sorted('%s=%r' % (k, v) for k, v in f.tags.items())
    out = [picture(Picture(base64.b64decode(v))) if k.lower() == 'metadata_block_picture' else '%s=%s' % (k, v)
           for k, v in f.tags]
    return out + sorted(picture(p) for p in getattr(f, 'pictures', []))
def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]
def syncsafe(b):
    return b[0] << 21 | b[1] << 14 | b[2] << 7 | b[3]
def id3_end(d):
    return 10 + syncsafe(d[6:10]) + (10 if d[3] == 4 and d[5] & 0x10 else 0) if d[:3] == b'ID3' else 0
def mp4_boxes(d, at, end, path, out):
    while at + 8 <= end:
        size, kind = struct.unpack('>I', d[at:at + 4])[0], d[at + 4:at + 8].decode('latin-1')
        size = end - at if size == 0 else size
        body = d[at + 8:at + size]
        if kind in ('moov', 'trak', 'mdia', 'minf', 'stbl', 'udta', 'edts', 'dinf'):
            mp4_boxes(d, at + 8, at + size, path + kind + '/', out)
        elif kind == 'meta':
            skip = 0 if body[4:8] == b'hdlr' else 4
            mp4_boxes(d, at + 8 + skip, at + size, path + kind + '/', out)
        elif kind == 'ilst':
            out.append(path + kind)
        elif kind not in ('free', 'skip'):
            out.append('%s%s %s' % (path, kind, digest(body)))
        at += size
def ogg_streams(d, out):
    at, streams, beside = 0, {}, b''
    while at < len(d):
        if d[at:at + 4] != b'OggS':
            beside += d[at:at + 1]
            at += 1
            continue
        n = d[at + 26]
        lacing = d[at + 27:at + 27 + n]
        serial, granule = struct.unpack('<I', d[at + 14:at + 18])[0], struct.unpack('<q', d[at + 6:at + 14])[0]
        s = streams.setdefault(serial, {'order': len(streams), 'packets': [b''], 'granule': 0})
        s['granule'] = granule
        body = at + 27 + n
        for lace in lacing:
            s['packets'][-1] += d[body:body + lace]
            body += lace
            if lace < 255:
                s['packets'].append(b'')
        at = body
    for serial, s in sorted(streams.items(), key=lambda item: item[1]['order']):
        kept = s['packets'][:1] + s['packets'][2:]
        out.append('stream %d: %d packets %s, last granule %d' % (
            serial, len(kept), digest(b''.join(digest(p).encode() for p in kept)), s['granule']))
    out.append('beside the pages ' + digest(beside))
def outside(path):
    with open(path, 'rb') as h:
        d = h.read()
    out = []
    if path.endswith('.mp3'):
        end = len(d) - 128 if d[-128:-125] == b'TAG' else len(d)
        out.append('frames %s' % digest(d[id3_end(d):end]))
    elif path.endswith('.flac'):
        at = id3_end(d)
        out.append('before the stream ' + digest(d[:at]))
        at += 4
        while True:
            kind, size = d[at] & 0x7F, int.from_bytes(d[at + 1:at + 4], 'big')
            out.append('comments' if kind == 4 else 'block %d %s' % (kind, digest(d[at + 4:at + 4 + size])))
            at += 4 + size
            if d[at - 4 - size] & 0x80:
                break
        out.append('frames ' + digest(d[at:]))
    elif path.endswith('.m4a'):
        mp4_boxes(d, 0, len(d), '', out)
    else:
        ogg_streams(d, out)
    return '\n'.join(out)
result = []
for path in sys.argv[1:]:
    try:
        f = mutagen.File(path)
        result.append({'tags': tags(f), 'everything': '\n'.join(everything(path, f)), 'outside': outside(path)})
    except Exception as e:
        result.append({'tags': 'error: %s' % e, 'everything': 'error: %s' % e, 'outside': 'error: %s' % e})
print(json.dumps(result))
)py";
    QProcess reader;
    reader.start(QStringLiteral("/usr/bin/python3"), QStringList { "-c", script } + paths);
    std::vector<MutagenReading> readings(size_t(paths.size()), { "error: mutagen did not run", "", "" });
    if (!reader.waitForFinished(120000) || reader.exitCode() != 0)
        return readings;
    const QJsonArray read = QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
    for (int i = 0; i < read.size() && i < paths.size(); ++i) {
        const QJsonObject reading = read[i].toObject();
        readings[size_t(i)] = { reading.value("tags").toString().toStdString(),
            reading.value("everything").toString().toStdString(), reading.value("outside").toString().toStdString() };
    }
    return readings;
}

std::string mutagenTags(const QString& path)
{
    return mutagenRead({ path }).front().tags;
}

// The side data ffprobe reports for the file's first stream ("Replay Gain"), each type on a line of its own.
std::string replayGainSideData(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { "-v", "error", "-select_streams", "a:0", "-show_entries", "stream_side_data=side_data_type", "-of",
            "default=noprint_wrappers=1:nokey=1", path });
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
        return "ffprobe failed: " + probe.readAllStandardError().toStdString();
    return probe.readAllStandardOutput().trimmed().toStdString();
}

// What FFmpeg finds wrong when it decodes the whole file; empty for a whole file.
std::string decodeErrors(const QString& path)
{
    QProcess decoder;
    decoder.start(QStringLiteral("ffmpeg"), { "-v", "error", "-i", path, "-f", "null", "-" });
    if (!decoder.waitForFinished(60000) || decoder.exitCode() != 0)
        return "failed: " + decoder.readAllStandardError().toStdString();
    return decoder.readAllStandardError().trimmed().toStdString();
}

class LibraryEdits : public SeededLibraryTest {
protected:
    qint64 id(const QString& relativePath)
    {
        return scalar("SELECT id FROM sources WHERE uri = ?1", { uri(relativePath) }).toLongLong();
    }

    std::set<QString> tagsOf(qint64 source)
    {
        kvr::ui::library::Statement select = db.prepare("SELECT tag FROM source_tags WHERE source_id = ?1");
        select.bindInt64(1, source);
        std::set<QString> tags;
        while (select.next())
            tags.insert(select.columnText(0));
        return tags;
    }

    // The ids a search of the track list finds.
    std::set<qint64> found(const QString& search)
    {
        std::set<qint64> ids;
        for (const QVariant& id : library->idsForQuery({ { "search", search } }))
            ids.insert(id.toLongLong());
        return ids;
    }

    QString count(const char* table, const char* column, qint64 source)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?1").arg(table, column).toUtf8().constData(),
            { source });
    }

    // Twelve songs of a minute and a half in folder, known to the library with an artist the user set (the files
    // are not placed yet), and the probe's arguments that write them back; paths receives the files.
    QStringList longWriteBacks(const QString& folder, QStringList& paths)
    {
        QStringList args { "writeback", dataDir + "/library.db" };
        for (int i = 1; i <= 12; ++i) {
            const QString path = folder + QStringLiteral("/song%1.flac").arg(i, 2, 10, QLatin1Char('0'));
            kvr::ui::library::Statement insert
                = db.prepare("INSERT INTO sources(uri, kind, u_artist) VALUES(?1, 'audio', 'Zed Quill')");
            insert.bindText(1, path);
            if (!insert.run())
                return {};
            paths << path;
            args << scalar("SELECT id FROM sources WHERE uri = ?1", { path });
        }
        return args;
    }

    // Places the songs afresh, starts the probe's write-back of them and sends it the signal once a temporary file
    // appears beside them (unless it ended first); true once the probe has ended.
    bool interruptWriteBack(const QStringList& paths, const QStringList& args, int signal, QProcess& probe)
    {
        for (const QString& path : paths) {
            if (!place("writeback-song.flac", path))
                return false;
        }
        const QDir folder = QFileInfo(paths.value(0)).dir();
        probe.start(QStringLiteral(KVR_LIBRARY_SCAN_PROBE), args);
        if (!probe.waitForStarted())
            return false;
        const auto writing = [&] {
            return !folder.entryList({ "*.tagtmp*" }, QDir::Files | QDir::Hidden).isEmpty()
                || probe.state() != QProcess::Running;
        };
        if (!QTest::qWaitFor(writing, 120000))
            return false;
        if (probe.state() == QProcess::Running)
            ::kill(static_cast<pid_t>(probe.processId()), signal);
        return probe.waitForFinished(60000);
    }

    const QString aurora = QStringLiteral("Music/The Lanterns/Northern Lights/CD1/01 Aurora.flac");
    const QString lowTide = QStringLiteral("Music/Mira Sol/Harbour Songs/01 Low Tide.mp3");
    const QString cafe = QStringLiteral("Music/Mira Sol/Harbour Songs/03 Café Noir.mp3");
    const QString track05 = QStringLiteral("Music/Singles/track05.mp3");
    const QString longRoad = QStringLiteral("Videos/Movies/The Long Road (2015).mkv");
};

} // namespace

// The effective values, the tags, the values read from the file and the scanner's extra data; an unknown id
// is no item, and the uris come in the order asked, unknown ids left out.
TEST_F(LibraryEdits, ItemReadsEverythingTheEditDialogShows)
{
    auto& lib = open();
    kvr::ui::library::Statement extra = db.prepare("UPDATE sources SET extra_json = ?2 WHERE id = ?1");
    const struct {
        QString path;
        QVariant json;
    } extras[] = { { cafe, "{\"lyrics\":\"la la\",\"bpm\":120}" }, { lowTide, "[1, 2]" } };
    for (const auto& e : extras) {
        extra.reset();
        extra.bindInt64(1, id(e.path)).bindValue(2, e.json);
        ASSERT_TRUE(extra.run());
    }

    const QVariantMap cafeItem = lib.item(id(cafe));
    EXPECT_EQ(cafeItem.value("title").toString(), "Café Noir");
    EXPECT_EQ(cafeItem.value("album_artist").toString(), "Mira Sol");
    EXPECT_EQ(cafeItem.value("year").toLongLong(), 2021);
    EXPECT_EQ(cafeItem.value("rating").toLongLong(), 80);
    EXPECT_EQ(cafeItem.value("play_count").toLongLong(), 7);
    EXPECT_FALSE(cafeItem.value("composer").isValid());
    const QStringList tags = cafeItem.value("tags").toString().split(", ");
    EXPECT_EQ(std::set<QString>(tags.begin(), tags.end()), std::set<QString>({ "favourite", "Chill" }));
    EXPECT_EQ(cafeItem.value("extra").toMap(), QVariantMap({ { "lyrics", "la la" }, { "bpm", 120 } }));
    for (const QString& column : kvr::ui::library::Library::itemColumns.split(", "))
        EXPECT_TRUE(cafeItem.contains(column)) << column.toStdString();

    // The user's title shows; the original is the file's. Not a JSON object: an empty extra map.
    const QVariantMap edited = lib.item(id(track05));
    EXPECT_EQ(edited.value("title").toString(), "Evening Tide");
    EXPECT_EQ(edited.value("tags").toString(), "");
    EXPECT_EQ(edited.value("original").toMap(),
        QVariantMap({ { "title", "track05" }, { "artist", "The Lanterns" }, { "album", "" }, { "year", 2020 },
            { "genre", "Rock" } }));
    EXPECT_FALSE(edited.contains("extra"));
    EXPECT_TRUE(lib.item(id(lowTide)).contains("extra"));
    EXPECT_TRUE(lib.item(id(lowTide)).value("extra").toMap().isEmpty());
    EXPECT_EQ(lib.item(id(longRoad)).value("original").toMap().value("year").toLongLong(), 2015);
    EXPECT_EQ(lib.item(id(longRoad)).value("rating").toLongLong(), 100);

    EXPECT_TRUE(lib.item(999999).isEmpty());
    EXPECT_EQ(lib.writeTagsToFile(999999), "Not in the library");
    EXPECT_EQ(lib.urisFor({ id(cafe), 999999, QString::number(id(aurora)) }), QStringList({ uri(cafe), uri(aurora) }));
}

TEST_F(LibraryEdits, RatingsAreClampedToStarsAndKept)
{
    auto& lib = open();
    const QVariantList ids { id(aurora), id(lowTide) };
    const struct {
        int stars;
        const char* stored;
    } cases[] = { { 7, "100" }, { 3, "60" }, { -1, "0" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stars);
        const int revision = lib.revision();
        QSignalSpy changed(&lib, &kvr::ui::library::Library::contentChanged);
        lib.setRating(ids, c.stars);
        for (const QVariant& source : ids)
            EXPECT_EQ(scalar("SELECT rating FROM source_ratings WHERE source_id = ?1", { source }), c.stored);
        EXPECT_EQ(lib.revision(), revision + 1);
        EXPECT_EQ(changed.count(), 1);
    }
    // An unknown id gets no row that a later source of that id would inherit.
    lib.setRating({ 999999 }, 4);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM source_ratings WHERE source_id = 999999"), "0");
    EXPECT_TRUE(notices.isEmpty());
}

// Parts are trimmed, empty ones dropped, and a tag the item has in another letter case is not added again;
// the full-text index follows.
TEST_F(LibraryEdits, TagsReplaceOrAppendAndAreSearchable)
{
    auto& lib = open();
    const qint64 a = id(aurora);
    const qint64 b = id(lowTide);

    lib.setTags({ a, b }, "rock,, Jazz ,rock, ", false);
    EXPECT_EQ(tagsOf(a), std::set<QString>({ "rock", "Jazz" }));
    EXPECT_EQ(tagsOf(b), std::set<QString>({ "rock", "Jazz" }));

    lib.setTags({ a }, "ROCK, Moonlit", true);
    EXPECT_EQ(tagsOf(a), std::set<QString>({ "rock", "Jazz", "Moonlit" }));
    EXPECT_EQ(found("moonlit"), std::set<qint64>({ a }));
    EXPECT_EQ(found("favourite").count(a), 0u);

    lib.setTags({ a, b }, "", false);
    EXPECT_TRUE(tagsOf(a).empty());
    EXPECT_TRUE(tagsOf(b).empty());
    EXPECT_TRUE(found("moonlit").empty());

    lib.setTags({ 999999 }, "ghost", true);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM source_tags WHERE source_id = 999999"), "0");
    EXPECT_TRUE(notices.isEmpty());
}

TEST_F(LibraryEdits, MetadataOverridesShowAndAreSearchable)
{
    auto& lib = open();
    const qint64 single = id(track05);
    const qint64 other = id(lowTide);
    ASSERT_EQ(found("evening"), std::set<qint64>({ single }));

    QSignalSpy changed(&lib, &kvr::ui::library::Library::contentChanged);
    lib.editMetadata({ single },
        { { "title", "  " }, { "year", "abc" }, { "track", " 7 " }, { "lyrics", "ignored" },
            { "artist", " Zed Quill " } });
    EXPECT_EQ(changed.count(), 1);
    const QVariantMap item = lib.item(single);
    EXPECT_EQ(item.value("title").toString(), "track05");
    EXPECT_EQ(item.value("year").toLongLong(), 0);
    EXPECT_EQ(item.value("track_number").toLongLong(), 7);
    EXPECT_EQ(item.value("artist").toString(), "Zed Quill");
    EXPECT_EQ(scalar("SELECT typeof(u_year) || '|' || typeof(u_title) FROM sources WHERE id = ?1", { single }),
        "integer|null");
    EXPECT_EQ(scalar("SELECT IFNULL(lyrics, '') FROM tracks WHERE source_id = ?1", { single }), "");

    lib.editMetadata({ single, other }, { { "title", "Moonrise Sonata" }, { "season", 2 } });
    EXPECT_EQ(lib.item(other).value("title").toString(), "Moonrise Sonata");
    EXPECT_EQ(lib.item(other).value("season").toLongLong(), 2);
    // The search rows hold the new values, not the old ones.
    EXPECT_EQ(found("moonrise"), std::set<qint64>({ single, other }));
    EXPECT_EQ(found("quill"), std::set<qint64>({ single }));
    EXPECT_TRUE(found("evening").empty());
    EXPECT_TRUE(notices.isEmpty());
}

// The values the user set, written into the file itself; the others (an album artist and a genre the library
// shows, a title the file never had) are not added, a value of 0 writes no tag, and the tag writer's message
// comes back unchanged.
TEST_F(LibraryEdits, WriteTagsToFileWritesTheValuesTheUserSet)
{
    const QString edited = root + "/Files/edited.mp3";
    const QString zero = root + "/Files/zero.mp3";
    ASSERT_TRUE(place("six-seconds.mp3", edited));
    ASSERT_TRUE(place("six-seconds.mp3", zero));
    kvr::ui::library::Statement move = db.prepare("UPDATE sources SET uri = ?2 WHERE id = ?1");
    move.bindInt64(1, id(cafe)).bindText(2, edited);
    ASSERT_TRUE(move.run());
    move.reset();
    move.bindInt64(1, id(lowTide)).bindText(2, zero);
    ASSERT_TRUE(move.run());
    const qint64 cafeId = scalar("SELECT id FROM sources WHERE uri = ?1", { edited }).toLongLong();
    const qint64 zeroId = scalar("SELECT id FROM sources WHERE uri = ?1", { zero }).toLongLong();

    auto& lib = open();
    lib.editMetadata({ cafeId },
        { { "title", "Neue Welle" }, { "artist", "Zed Quill" }, { "album", "Night Songs" }, { "year", "1999" },
            { "track", "4" } });
    EXPECT_EQ(lib.writeTagsToFile(cafeId), "");
    const QVariantMap tags = fileTags(edited);
    EXPECT_EQ(tags.value("title").toString(), "Neue Welle");
    EXPECT_EQ(tags.value("artist").toString(), "Zed Quill");
    EXPECT_EQ(tags.value("album").toString(), "Night Songs");
    EXPECT_FALSE(tags.contains("album_artist"));
    EXPECT_FALSE(tags.contains("genre"));
    EXPECT_EQ(tags.value("date").toString(), "1999");
    EXPECT_EQ(tags.value("track").toString(), "4");
    EXPECT_FALSE(tags.contains("composer"));

    lib.editMetadata({ zeroId }, { { "year", "abc" }, { "track", "0" } });
    EXPECT_EQ(lib.writeTagsToFile(zeroId), "");
    const QVariantMap zeroTags = fileTags(zero);
    EXPECT_FALSE(zeroTags.contains("title"));
    EXPECT_FALSE(zeroTags.contains("date"));
    EXPECT_FALSE(zeroTags.contains("track"));

    // Aurora's file does not exist here.
    EXPECT_EQ(lib.writeTagsToFile(id(aurora)), "The file could not be opened");
}

namespace {

// A song file as taggers, rippers and encoders leave it, one of its fields edited (the artist, or the year), and
// what a write-back of that edit does to it: written (only that field changes, and a FLAC or Ogg file's vendor
// string may become FFmpeg's), or refused because the file holds something the rewrite would not keep, which the
// notice names.
struct WriteBackCase {
    const char* fixture;
    const char* field; // "artist" or "year"
    const char* was; // the field's text in the file
    const char* value; // the edit
    std::set<std::string> unkept; // empty: written
    // What mutagen reads of the file first (an ID3v1 tag holds no track total).
    const char* tags = "Old Artist|-|Third Song|Old Album|3/12";
};

WriteBackCase artistCase(const char* fixture, std::set<std::string> unkept = {}, const char* artist = "New Artist")
{
    return { fixture, "artist", "Old Artist", artist, std::move(unkept) };
}

WriteBackCase yearCase(const char* fixture, std::set<std::string> unkept = {})
{
    return { fixture, "year", "2001", "1999", std::move(unkept) };
}

const WriteBackCase writeBackCases[] = {
    artistCase("album-song.mp3"),
    artistCase("album-song-v23.mp3"),
    artistCase("album-song-v1.mp3"),
    // ID3v1 holds Latin-1: the é goes there as one byte, the Ω cannot.
    artistCase("album-song-id3v24-kept.mp3", {}, "New Artist Caf\u00e9"),
    artistCase("album-song-id3v23-kept.mp3"),
    artistCase("album-song-id3v24-kept.mp3", { "ID3v1 artist" }, "New Artist \u03a9"),
    artistCase("album-song-id3v24-lost.mp3", { "POPM", "UFID", "WXXX", "TCMP" }),
    artistCase("album-song-id3v23-lost.mp3", { "TIT1", "TSOP", "TSOA", "TSOT", "COMM" }),
    // What lies after the audio, and several comments (FFmpeg turns each into a TXXX frame).
    artistCase("album-song-apev2.mp3", { "APEv2 tag" }),
    artistCase("album-song-apev2-id3v1.mp3", { "APEv2 tag" }),
    artistCase("album-song-lyrics3.mp3", { "Lyrics3 tag" }),
    // Bytes after the audio that FFmpeg takes for part of the last frame, and so keeps.
    artistCase("album-song-trailing.mp3"),
    artistCase("album-song-comments.mp3", { "COMM" }),
    // A year edited is the recording date alone: a release date, or an ID3v2.3 day, is no part of it.
    yearCase("album-song-date.mp3"),
    yearCase("album-song-date-release.mp3", { "TDRL" }),
    yearCase("album-song-date-v23.mp3", { "TDAT" }),
    // A user text frame named like the edited field is no part of it: FFmpeg would merge the two.
    artistCase("album-song-txxx-artist.mp3", { "TXXX:ARTIST" }),
    yearCase("album-song-txxx-date.mp3", { "TXXX:DATE" }),
    // The first frame LAME writes (its settings, delay and ReplayGain), none where there was none, and zeros after
    // the last frame, kept as they are.
    artistCase("album-song-lame.mp3"),
    artistCase("album-song-lame-cbr.mp3"),
    artistCase("album-song-zeros.mp3"),
    artistCase("album-song-chapters.mp3", { "CHAP", "CTOC" }),
    artistCase("album-song-unsync-v23.mp3", { "ID3v2 unsynchronisation" }),
    // Frames whose id is none are read past, as FFmpeg reads past them, and named: it drops them.
    artistCase("album-song-odd-id-v24.mp3", { "ID3v2 frame \"COM \"", "POPM", "UFID" }),
    artistCase("album-song-odd-id-v23.mp3", { "ID3v2 frame \"COM\\x00\"", "POPM", "COMM" }),
    artistCase("album-song-odd-id-apic.mp3", { "ID3v2 frame \"Xyz1\"", "UFID" }),
    artistCase("album-song-odd-id-last.mp3", { "ID3v2 frame \"Xyz1\"", "POPM", "COMM" }),
    artistCase("album-song-odd-id-alone.mp3", { "ID3v2 frame \"COM \"" }),
    // ID3v2.4 frame sizes written as ID3v2.3 ones are read as FFmpeg reads them: every frame after a cover is seen.
    artistCase("album-song-plain-sizes-kept.mp3"),
    artistCase("album-song-plain-sizes-lost.mp3", { "POPM" }),
    // FFmpeg reads a second tag into the first, and would make an ID3v2 tag of an ID3v1 tag alone.
    artistCase("album-song-two-id3v2.mp3", { "a second ID3v2 tag after the first" }),
    { "album-song-id3v1-only.mp3", "artist", "Old Artist", "New Artist", { "an ID3v1 tag without an ID3v2 tag" },
        "Old Artist|-|Third Song|Old Album|3" },
    artistCase("album-song.m4a"),
    artistCase("album-song-itunes.m4a"),
    artistCase("album-song-mp4-kept.m4a"),
    artistCase("album-song-mp4-lost.m4a", { "tmpo", "soar", "soal", "sonm", "----:MusicBrainz Track Id" }),
    artistCase("album-song-mp4-boxes.m4a", { "box uuid", "box moov/udta/Xtra" }),
    // The file type box as it was (free space may go), also when it is longer than FFmpeg's.
    artistCase("album-song-mp4-free.m4a"),
    artistCase("album-song-mp4-ftyp-itunes.m4a"),
    artistCase("album-song-mp4-loci.m4a", { "box moov/udta/loci" }),
    artistCase("album-song.flac"),
    artistCase("album-song-flac-kept.flac"),
    artistCase("album-song-flac-vendor.flac"),
    artistCase("album-song-flac-padding.flac"),
    artistCase("album-song-reference.flac"),
    artistCase("album-song-flac-repeated.flac", { "ARTISTS", "COMMENT" }),
    artistCase("album-song-flac-application.flac"),
    // An ID3v1 tag after the frames, which FFmpeg copies with the last frame: kept byte for byte.
    artistCase("album-song-flac-trailing.flac"),
    // FFmpeg's encoder comment first, as another tagger leaves it, a ripper's ENCODER and cue sheet: kept.
    artistCase("album-song-flac-encoder.flac"),
    artistCase("album-song-flac-encoder-own.flac"),
    artistCase("album-song-flac-cuesheet.flac"),
    artistCase("album-song-flac-id3v2.flac", { "ID3v2 tag" }),
    artistCase("album-song-flac-empty-name.flac", { "a comment without a name" }),
    // Tags of more fields than a song's tags hold are turned away before FFmpeg reads them, named with their count.
    artistCase("album-song-crowded-ogg.ogg", { "a Vorbis comment block of 5005 fields" }),
    artistCase("album-song-crowded-m4a.m4a", { "an MP4 item list of 5004 items" }),
    artistCase("album-song-crowded-ape.mp3", { "an APEv2 tag of 5000 items" }),
    artistCase("album-song.ogg"),
    artistCase("album-song-cover.ogg"),
    artistCase("album-song-reference.ogg"),
    artistCase("album-song-ogg-repeated.ogg", { "GENRE" }),
    artistCase("album-song-ogg-trailing.ogg", { "data beside the Ogg pages" }),
    artistCase("album-song-chained.ogg", { "Ogg streams one after another (a chained file)" }),
    artistCase("album-song.opus"),
    artistCase("album-song-cover.opus"),
    artistCase("album-song-opus-vendor.opus"),
    artistCase("album-song-reference.opus"),
};

// The failures of one write-back asked as the edit dialog asks it, once it has ended.
QStringList writtenBack(kvr::ui::library::Library& lib, const QVariantList& ids)
{
    QSignalSpy written(&lib, &kvr::ui::library::Library::tagsWritten);
    const int batch = lib.writeTagsToFiles(ids);
    if (!QTest::qWaitFor([&] { return written.count() == 1; }, 120000) || written.at(0).at(0).toInt() != batch)
        return { "no tagsWritten for the write-back" };
    return written.at(0).at(1).toStringList();
}

// The fields a refusal names: "<path>: The file holds tags that would not be kept as they are: <a>, <b>", or the
// tag "<path>: The file holds too many tags to be written back: <tag>" names.
std::set<std::string> namedFields(const QString& error, const QString& path)
{
    QString prefix = path + ": The file holds tags that would not be kept as they are: ";
    if (!error.startsWith(prefix))
        prefix = path + ": The file holds too many tags to be written back: ";
    if (!error.startsWith(prefix))
        return { "not a refusal of " + path.toStdString() + ": " + error.toStdString() };
    std::set<std::string> named;
    for (const QString& name : error.mid(prefix.size()).split(", "))
        named.insert(name.toStdString());
    return named;
}

} // namespace

// An edit and then a track-number edit written back through the edit dialog's path (one write-back of all the
// files), read by a tag reader of its own (mutagen) in every container a library holds and in the layouts taggers,
// rippers and reference encoders leave. A file that holds nothing FFmpeg's rewrite loses gets the new value with
// every other field and picture as it had them (Vorbis comments in their order and spelling), the same ID3
// versions, no album artist it did not have, and the album's track total kept. Any other file is left byte for
// byte as it was, the edit stays in the library, and the write-back's notice names the file and what it holds
// that would not be kept. The files are known to the library as the edit dialog leaves them (no scan needed).
TEST_F(LibraryEdits, WrittenBackTagsAreTheEditedOnes)
{
    const QString folder = root + "/Music/Written/";
    QStringList paths;
    QVariantList ids;
    for (const WriteBackCase& c : writeBackCases) {
        paths << folder + QString::number(paths.size()) + "-" + c.fixture;
        ASSERT_TRUE(place(c.fixture, paths.back()));
        kvr::ui::library::Statement insert = db.prepare("INSERT INTO sources(uri, kind) VALUES(?1, 'audio')");
        insert.bindText(1, paths.back());
        ASSERT_TRUE(insert.run());
        ids << scalar("SELECT id FROM sources WHERE uri = ?1", { paths.back() }).toLongLong();
    }
    auto& lib = open();
    lib.holdStartup();

    const std::vector<MutagenReading> before = mutagenRead(paths);
    std::vector<std::string> bytes;
    std::vector<QString> expectedErrors;
    for (int i = 0; i < paths.size(); ++i) {
        const WriteBackCase& c = writeBackCases[i];
        SCOPED_TRACE(c.fixture);
        ASSERT_EQ(before[size_t(i)].tags, c.tags);
        ASSERT_EQ(before[size_t(i)].everything.find(c.value), std::string::npos);
        bytes.push_back(kvr::test::readFile(paths[i].toStdString()));
        lib.editMetadata({ ids[i] }, { { c.field, QString::fromUtf8(c.value) } });
        if (!c.unkept.empty())
            expectedErrors.push_back(QDir::toNativeSeparators(paths[i]));
    }

    const QStringList errors = writtenBack(lib, ids);
    ASSERT_EQ(size_t(errors.size()), expectedErrors.size()) << errors.join("\n").toStdString();
    const std::vector<MutagenReading> after = mutagenRead(paths);
    QVariantList written;
    for (int i = 0, refused = 0; i < paths.size(); ++i) {
        const WriteBackCase& c = writeBackCases[i];
        SCOPED_TRACE(c.fixture);
        EXPECT_EQ(lib.item(ids[i].toLongLong()).value(c.field).toString(), QString::fromUtf8(c.value));
        if (c.unkept.empty()) {
            const std::string artist = std::string(c.field) == "artist" ? c.value : "Old Artist";
            EXPECT_EQ(after[size_t(i)].tags, artist + "|-|Third Song|Old Album|3/12");
            EXPECT_EQ(QString::fromStdString(after[size_t(i)].everything)
                          .replace(QString::fromUtf8(c.value), QString::fromUtf8(c.was))
                          .toStdString(),
                before[size_t(i)].everything);
            EXPECT_EQ(after[size_t(i)].outside, before[size_t(i)].outside);
            // FFmpeg's own players read the LAME header's ReplayGain.
            if (std::string(c.fixture) == "album-song-lame.mp3") {
                EXPECT_EQ(replayGainSideData(paths[i]), "Replay Gain");
            }
            written << ids[i];
            continue;
        }
        EXPECT_TRUE(kvr::test::readFile(paths[i].toStdString()) == bytes[size_t(i)]) << "the file changed";
        EXPECT_EQ(namedFields(errors.value(refused), expectedErrors[size_t(refused)]), c.unkept);
        ++refused;
    }

    for (const QVariant& id : std::as_const(written))
        lib.editMetadata({ id }, { { "track", "7" } });
    EXPECT_EQ(writtenBack(lib, written), QStringList());
    const std::vector<MutagenReading> again = mutagenRead(paths);
    for (int i = 0; i < paths.size(); ++i) {
        const WriteBackCase& c = writeBackCases[i];
        const std::string artist = std::string(c.field) == "artist" ? c.value : "Old Artist";
        if (c.unkept.empty()) {
            EXPECT_EQ(again[size_t(i)].tags, artist + "|-|Third Song|Old Album|7/12") << c.fixture;
        }
    }
    EXPECT_EQ(QDir(folder).entryList({ "*.tagtmp*" }, QDir::Files | QDir::Hidden), QStringList());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tag_temporary_files"), "0");
}

// A write-back of several items runs on the library's worker and reports once every file is done: the failures'
// texts in the items' order (a file that is not there, an id the library does not know), the others written. A
// second write-back asked meanwhile follows the first.
TEST_F(LibraryEdits, WriteTagsToFilesReportsEveryFailureInOrder)
{
    const QStringList formats { "mp3", "flac", "ogg" };
    std::vector<qint64> ids;
    for (const QString& format : formats) {
        const QString path = root + "/Files/song." + format;
        // The missing file is the only one not placed.
        if (format != "flac") {
            ASSERT_TRUE(place(("album-song." + format).toUtf8().constData(), path));
        }
        kvr::ui::library::Statement insert
            = db.prepare("INSERT INTO sources(uri, kind, u_artist) VALUES(?1, 'audio', 'Zed Quill')");
        insert.bindText(1, path);
        ASSERT_TRUE(insert.run());
        ids.push_back(scalar("SELECT id FROM sources WHERE uri = ?1", { path }).toLongLong());
    }

    auto& lib = open();
    QSignalSpy written(&lib, &kvr::ui::library::Library::tagsWritten);
    const int one = lib.writeTagsToFiles({ ids[0], ids[1], 999999 });
    const int two = lib.writeTagsToFiles({ ids[2] });
    EXPECT_NE(one, two);
    ASSERT_TRUE(QTest::qWaitFor([&] { return written.count() == 2; }, 120000));
    EXPECT_EQ(written.at(0).at(0).toInt(), one);
    EXPECT_EQ(written.at(0).at(1).toStringList(),
        QStringList({ QDir::toNativeSeparators(root + "/Files/song.flac") + ": The file could not be opened",
            "Not in the library" }));
    EXPECT_EQ(written.at(1).at(0).toInt(), two);
    EXPECT_EQ(written.at(1).at(1).toStringList(), QStringList());
    for (const char* format : { "mp3", "ogg" })
        EXPECT_EQ(mutagenTags(root + "/Files/song." + format), "Zed Quill|-|Third Song|Old Album|3/12") << format;
}

// The player quits while a write-back runs, as the player quits (a process ending): the file being written stops
// between packets and its temporary file is gone before the process ends; every file is either as it was or
// written whole, and the files after the quit are not touched.
TEST_F(LibraryEdits, QuitDuringAWriteBackLeavesNoTemporaryFile)
{
    const QString folder = root + "/Quit";
    const std::string original = kvr::test::readFile(kvr::test::fixture("writeback-song.flac"));
    ASSERT_GT(original.size(), 1000000u);
    QStringList paths;
    const QStringList args = longWriteBacks(folder, paths);
    ASSERT_EQ(paths.size(), 12);
    const auto temporaryFiles = [&] { return QDir(folder).entryList({ "*.tagtmp*" }, QDir::Files | QDir::Hidden); };

    // The quit may come after the last file, on a fast machine: then once more.
    bool cut = false;
    for (int attempt = 0; attempt < 3 && !cut; ++attempt) {
        QProcess probe;
        ASSERT_TRUE(interruptWriteBack(paths, args, SIGTERM, probe));
        const QString output = QString::fromUtf8(probe.readAllStandardOutput());
        ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit) << probe.readAllStandardError().toStdString();
        ASSERT_EQ(probe.exitCode(), 0) << output.toStdString();
        if (!output.contains("quit"))
            continue;
        EXPECT_EQ(temporaryFiles(), QStringList());
        int untouched = 0;
        for (const QString& path : std::as_const(paths)) {
            SCOPED_TRACE(path.toStdString());
            if (kvr::test::readFile(path.toStdString()) == original) {
                ++untouched;
                continue;
            }
            EXPECT_EQ(mutagenTags(path), "Zed Quill|-|Third Song|Old Album|3/12");
            EXPECT_EQ(decodeErrors(path), "");
        }
        cut = untouched > 0;
    }
    EXPECT_TRUE(cut) << "every write-back ended before the quit";
}

// A write-back killed between packets (a crash, an out-of-memory kill) leaves its temporary file in the music
// folder. The next start removes it, as the library noted it, and its scan takes it for no item; a file of the same
// name pattern that no write-back of the library made is left where it is, and is no item either.
TEST_F(LibraryEdits, KilledWriteBackLeavesNothingAfterTheNextStart)
{
    const QString folder = root + "/Music/Killed";
    const std::string original = kvr::test::readFile(kvr::test::fixture("writeback-song.flac"));
    QStringList paths;
    const QStringList args = longWriteBacks(folder, paths);
    ASSERT_EQ(paths.size(), 12);
    const auto temporaryFiles = [&] { return QDir(folder).entryList({ "*.tagtmp*" }, QDir::Files | QDir::Hidden); };

    // The kill may come after the last file, on a fast machine: then once more.
    QStringList left;
    for (int attempt = 0; attempt < 3 && left.isEmpty(); ++attempt) {
        QProcess probe;
        ASSERT_TRUE(interruptWriteBack(paths, args, SIGKILL, probe));
        left = temporaryFiles();
    }
    ASSERT_EQ(left.size(), 1) << "every write-back ended before the kill";
    {
        kvr::ui::library::Statement noted = db.prepare("SELECT COUNT(*) FROM tag_temporary_files WHERE path = ?1");
        noted.bindBlob(1, QFile::encodeName(folder + "/" + left[0]));
        ASSERT_TRUE(noted.next());
        EXPECT_EQ(noted.columnInt64(0), 1) << "the temporary file was noted before it was made";
    }
    const QString stranger = folder + "/Other.tagtmp.flac";
    ASSERT_TRUE(place("writeback-song.flac", stranger));

    auto& lib = open();
    const auto scanned = [&] {
        return scalar("SELECT COUNT(*) FROM sources WHERE uri LIKE ?1 AND mtime > 0", { folder + "/song%" })
            == QString::number(paths.size());
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return scanned() && !lib.scanning() && temporaryFiles() == QStringList { "Other.tagtmp.flac" }; },
        120000))
        << temporaryFiles().join(", ").toStdString();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sources WHERE uri LIKE '%.tagtmp%'"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tag_temporary_files"), "0");
    for (const QString& path : std::as_const(paths)) {
        SCOPED_TRACE(path.toStdString());
        if (kvr::test::readFile(path.toStdString()) != original) {
            EXPECT_EQ(mutagenTags(path), "Zed Quill|-|Third Song|Old Album|3/12");
            EXPECT_EQ(decodeErrors(path), "");
        }
    }
}

// A write-back removes only the temporary files the library noted as its own: another program's file under the
// temporary name survives, byte for byte and unnoted (the write takes the next free name), while a left-over the
// library noted goes.
TEST_F(LibraryEdits, WriteBackRemovesOnlyItsOwnTemporaryFiles)
{
    const QString folder = root + "/Music/Beside";
    QVariantList ids;
    for (const char* name : { "song", "other" }) {
        const QString path = folder + "/" + name + ".mp3";
        ASSERT_TRUE(place("album-song.mp3", path));
        kvr::ui::library::Statement insert
            = db.prepare("INSERT INTO sources(uri, kind, u_artist) VALUES(?1, 'audio', 'Zed Quill')");
        insert.bindText(1, path);
        ASSERT_TRUE(insert.run());
        ids << scalar("SELECT id FROM sources WHERE uri = ?1", { path }).toLongLong();
    }
    const QString stranger = folder + "/song.tagtmp.mp3";
    const QString noted = folder + "/other.tagtmp.mp3";
    ASSERT_TRUE(place("six-seconds.mp3", stranger));
    ASSERT_TRUE(place("six-seconds.mp3", noted));
    kvr::ui::library::Statement note = db.prepare("INSERT INTO tag_temporary_files(path) VALUES(?1)");
    note.bindBlob(1, QFile::encodeName(noted));
    ASSERT_TRUE(note.run());
    const std::string strangerBytes = kvr::test::readFile(stranger.toStdString());

    auto& lib = open();
    lib.holdStartup();
    EXPECT_EQ(writtenBack(lib, ids), QStringList());
    for (const char* name : { "song", "other" })
        EXPECT_EQ(mutagenTags(folder + "/" + name + ".mp3"), "Zed Quill|-|Third Song|Old Album|3/12") << name;
    EXPECT_TRUE(kvr::test::readFile(stranger.toStdString()) == strangerBytes) << "another program's file changed";
    EXPECT_EQ(QDir(folder).entryList({ "*.tagtmp*" }, QDir::Files | QDir::Hidden), QStringList { "song.tagtmp.mp3" });
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tag_temporary_files"), "0");
}

// A crafted Ogg file of 6.9 MB (a Vorbis file and 255,000 empty pages that each begin a stream) goes through the
// write-back as any file: it is turned away, named, and left as it was. A quit during a write-back that begins
// with it ends as the player ends, with nothing left beside the files.
TEST_F(LibraryEdits, CraftedOggIsTurnedAwayAndAQuitDuringItsWriteBackEnds)
{
    const QString folder = root + "/Crafted";
    QStringList paths;
    QStringList args = longWriteBacks(folder, paths);
    ASSERT_EQ(paths.size(), 12);
    const QString crafted = folder + "/Endless.ogg";
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        QFile out(crafted);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray::fromStdString(
            kvr::test::oggOfEndlessStreams(kvr::test::readFile(kvr::test::fixture("album-song.ogg")), 255000)));
    }
    const std::string craftedBytes = kvr::test::readFile(crafted.toStdString());
    kvr::ui::library::Statement insert
        = db.prepare("INSERT INTO sources(uri, kind, u_artist) VALUES(?1, 'audio', 'Zed Quill')");
    insert.bindText(1, crafted);
    ASSERT_TRUE(insert.run());
    const QString craftedId = scalar("SELECT id FROM sources WHERE uri = ?1", { crafted });
    const auto temporaryFiles = [&] { return QDir(folder).entryList({ "*.tagtmp*" }, QDir::Files | QDir::Hidden); };

    QProcess alone;
    alone.start(QStringLiteral(KVR_LIBRARY_SCAN_PROBE), { "writeback", dataDir + "/library.db", craftedId });
    ASSERT_TRUE(alone.waitForFinished(120000));
    EXPECT_EQ(alone.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(alone.readAllStandardOutput()).contains("written 1"));
    EXPECT_TRUE(kvr::test::readFile(crafted.toStdString()) == craftedBytes);

    args.insert(2, craftedId);
    for (const QString& path : std::as_const(paths))
        ASSERT_TRUE(place("writeback-song.flac", path));
    QProcess probe;
    probe.start(QStringLiteral(KVR_LIBRARY_SCAN_PROBE), args);
    ASSERT_TRUE(probe.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.canReadLine() || probe.state() != QProcess::Running; }, 60000));
    QElapsedTimer quit;
    quit.start();
    ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
    ASSERT_TRUE(probe.waitForFinished(60000));
    std::printf("quit during the write-back of a crafted Ogg file: %lld ms\n", static_cast<long long>(quit.elapsed()));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(probe.readAllStandardOutput()).contains("quit"));
    EXPECT_TRUE(kvr::test::readFile(crafted.toStdString()) == craftedBytes);
    EXPECT_EQ(temporaryFiles(), QStringList());
}

// A quit never waits on a write-back beyond its bound: here the write-back waits for the library file, which
// another connection holds for writing (SQLite waits 5 s for it, and looks at no cancel meanwhile). The real
// process ends well before that, and whatever temporary file it leaves is noted for the next start.
TEST_F(LibraryEdits, QuitDoesNotWaitForAWriteBackHeldOutside)
{
    const QString folder = root + "/Held";
    QStringList paths;
    const QStringList args = longWriteBacks(folder, paths);
    ASSERT_EQ(paths.size(), 12);
    for (const QString& path : std::as_const(paths))
        ASSERT_TRUE(place("writeback-song.flac", path));
    const std::string original = kvr::test::readFile(kvr::test::fixture("writeback-song.flac"));

    QProcess probe;
    probe.start(QStringLiteral(KVR_LIBRARY_SCAN_PROBE), args);
    ASSERT_TRUE(probe.waitForStarted());
    // Once the first file is being written, its next step in the library file (the note of the temporary file
    // gone, or of the next one) waits for the lock taken here.
    const auto writing = [&] {
        return !QDir(folder).entryList({ "*.tagtmp*" }, QDir::Files | QDir::Hidden).isEmpty()
            || probe.state() != QProcess::Running;
    };
    ASSERT_TRUE(QTest::qWaitFor(writing, 60000));
    ASSERT_TRUE(exec("BEGIN EXCLUSIVE"));
    QElapsedTimer quit;
    quit.start();
    ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
    const bool ended = probe.waitForFinished(60000);
    const qint64 quitMs = quit.elapsed();
    ASSERT_TRUE(exec("COMMIT"));
    ASSERT_TRUE(ended);
    EXPECT_EQ(probe.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(probe.readAllStandardOutput()).contains("quit"));
    std::printf("quit during a held write-back: %lld ms\n", static_cast<long long>(quitMs));
    // The write-back, held for the library file, would keep a joining quit for SQLite's whole busy wait (5 s), which
    // began only once the lock was taken above, just before the signal. A quit that leaves it ends before that,
    // however slowly a loaded machine runs the process's end.
    if (!kvr::test::sanitizedForThreads) {
        EXPECT_LT(quitMs, 4500) << "the quit waited for the write-back";
    }
    for (const QString& name : QDir(folder).entryList({ "*.tagtmp*" }, QDir::Files | QDir::Hidden)) {
        kvr::ui::library::Statement noted = db.prepare("SELECT COUNT(*) FROM tag_temporary_files WHERE path = ?1");
        noted.bindBlob(1, QFile::encodeName(folder + "/" + name));
        ASSERT_TRUE(noted.next());
        EXPECT_EQ(noted.columnInt64(0), 1) << name.toStdString() << " was left unnoted";
    }
    for (const QString& path : std::as_const(paths)) {
        if (kvr::test::readFile(path.toStdString()) != original) {
            EXPECT_EQ(mutagenTags(path), "Zed Quill|-|Third Song|Old Album|3/12");
        }
    }
}

// Every row of the item goes, tracks and videos through their cascade; playlists keep naming the files.
TEST_F(LibraryEdits, RemoveSourcesTakesEveryDependentRow)
{
    const qint64 track = id(aurora);
    const qint64 video = id(longRoad);
    exec("INSERT INTO user_meta(source_id, field, value) SELECT id, 'note', 'x' FROM sources");
    const QString playlist = scalar("SELECT group_concat(uri, '|') FROM playlist_items WHERE playlist_id = 1");
    ASSERT_EQ(count("play_history", "source_id", track), "12");

    auto& lib = open();
    QSignalSpy changed(&lib, &kvr::ui::library::Library::contentChanged);
    lib.removeSources({ track, video, 999999 });
    EXPECT_EQ(changed.count(), 1);
    const struct {
        const char* table;
        const char* column;
    } tables[] = { { "sources", "id" }, { "tracks", "source_id" }, { "videos", "source_id" },
        { "source_tags", "source_id" }, { "source_ratings", "source_id" }, { "play_stats", "source_id" },
        { "play_history", "source_id" }, { "user_meta", "source_id" }, { "search", "rowid" } };
    for (const auto& t : tables) {
        for (const qint64 source : { track, video })
            EXPECT_EQ(count(t.table, t.column, source), "0") << t.table << " " << source;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sources"), QString::number(kvr::test::SeedLibrary::itemCount - 2));
    EXPECT_EQ(scalar("SELECT group_concat(uri, '|') FROM playlist_items WHERE playlist_id = 1"), playlist);
    EXPECT_TRUE(notices.isEmpty());
}

// A step that fails rolls the whole edit back, so no item is half changed, and the user hears of it.
TEST_F(LibraryEdits, FailedStepRollsTheWholeEditBack)
{
    const qint64 first = id(aurora);
    const qint64 second = id(cafe);
    auto& lib = open();
    const QVariantList both { first, second };

    struct Case {
        const char* what;
        const char* trigger; // refuses the write of the second id
        std::function<void()> edit;
        const char* check; // of the first id, the same before and after
    };
    const Case cases[] = {
        { "rating", "BEFORE INSERT ON source_ratings WHEN new.source_id = %1", [&] { lib.setRating(both, 1); },
            "SELECT rating FROM source_ratings WHERE source_id = ?1" },
        { "tags", "BEFORE INSERT ON source_tags WHEN new.source_id = %1", [&] { lib.setTags(both, "new", false); },
            "SELECT group_concat(tag) FROM (SELECT tag FROM source_tags WHERE source_id = ?1 ORDER BY tag)" },
        { "metadata", "BEFORE UPDATE ON sources WHEN new.id = %1",
            [&] {
                lib.editMetadata(both, { { "title", "Changed" } });
            },
            "SELECT title FROM items WHERE id = ?1" },
        { "removal", "BEFORE DELETE ON sources WHEN old.id = %1", [&] { lib.removeSources(both); },
            "SELECT COUNT(*) || rating FROM items WHERE id = ?1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString before = scalar(c.check, { first });
        ASSERT_TRUE(exec(QStringLiteral("CREATE TRIGGER refuse %1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                             .arg(QString::fromLatin1(c.trigger).arg(second))
                             .toUtf8()
                             .constData()));
        notices.clear();
        const int revision = lib.revision();
        c.edit();
        EXPECT_EQ(scalar(c.check, { first }), before);
        EXPECT_EQ(notices, QStringList({ failureNotice }));
        EXPECT_EQ(lib.revision(), revision + 1);
        ASSERT_TRUE(exec("DROP TRIGGER refuse"));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sources WHERE id IN (?1, ?2)", { first, second }), "2");
}

// The cover files of the key go at once and the file is read again on the next pass of its folder, which
// writes the cover anew. A source without a key of its own only has its folder read again.
TEST_F(LibraryEdits, RefreshCoverReadsTheFileAgain)
{
    const QString tone = root + "/Music/Fresh/tone.mp3";
    ASSERT_TRUE(place("cover.mp3", tone));
    auto& lib = open();
    const QString covers = lib.coversDirectory();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !scalar("SELECT cover_key FROM sources WHERE uri = ?1 AND mtime > 0", { tone }).isEmpty(); },
        90000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lib.scanning(); }, 90000));
    const qint64 source = scalar("SELECT id FROM sources WHERE uri = ?1", { tone }).toLongLong();
    const QString key = scalar("SELECT cover_key FROM sources WHERE id = ?1", { source });
    ASSERT_TRUE(QFileInfo::exists(covers + "/" + key + ".jpg"));
    const QDateTime written = QFileInfo(covers + "/" + key + ".jpg").lastModified();
    ASSERT_TRUE(QFile::copy(covers + "/" + key + ".jpg", covers + "/" + key + "_128.jpg"));
    // A longer key that begins with this one is another cover.
    ASSERT_TRUE(QFile::copy(covers + "/" + key + ".jpg", covers + "/" + key + "0.jpg"));
    ASSERT_TRUE(QFile::copy(covers + "/" + key + ".jpg", covers + "/cover-northern-lights.jpg"));

    // Paused, so the pass waits until the files are checked.
    lib.pauseScan(true);
    lib.refreshCover(id(aurora));
    EXPECT_EQ(scalar("SELECT mtime FROM sources WHERE id = ?1", { id(aurora) }), "0");
    EXPECT_TRUE(QFileInfo::exists(covers + "/cover-northern-lights.jpg"));

    lib.refreshCover(source);
    EXPECT_EQ(scalar("SELECT mtime FROM sources WHERE id = ?1", { source }), "0");
    EXPECT_FALSE(QFileInfo::exists(covers + "/" + key + ".jpg"));
    EXPECT_FALSE(QFileInfo::exists(covers + "/" + key + "_128.jpg"));
    EXPECT_TRUE(QFileInfo::exists(covers + "/" + key + "0.jpg"));

    lib.pauseScan(false);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return scalar("SELECT mtime FROM sources WHERE id = ?1", { source }).toLongLong() > 0; }, 90000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(covers + "/" + key + ".jpg"); }, 90000));
    EXPECT_GE(QFileInfo(covers + "/" + key + ".jpg").lastModified(), written);
    EXPECT_FALSE(QFileInfo::exists(covers + "/" + key + "_128.jpg"));
}

// Only the rows of files that went to the trash leave the library; a file that stayed keeps its item with
// its rating, and the message names it.
TEST_F(LibraryEdits, DeleteFilesRemovesOnlyWhatWentToTheTrash)
{
    struct stat shm {
    }, scratch {};
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0
        || ::stat(QFile::encodeName(root).constData(), &scratch) != 0 || shm.st_dev == scratch.st_dev)
        GTEST_SKIP() << "needs a writable /dev/shm on a device of its own";

    const QString name = QStringLiteral("kvr-edits-%1-%2.mp3").arg(::getpid()).arg(QDateTime::currentMSecsSinceEpoch());
    const QString away = "/dev/shm/" + name;
    const QString stays = root + "/Elsewhere/second.mp3";
    ASSERT_TRUE(place("six-seconds.mp3", away));
    ASSERT_TRUE(place("six-seconds.mp3", stays));
    const qint64 first = id(aurora);
    const qint64 second = id(cafe);
    kvr::ui::library::Statement move = db.prepare("UPDATE sources SET uri = ?2 WHERE id = ?1");
    move.bindInt64(1, first).bindText(2, away);
    ASSERT_TRUE(move.run());
    move.reset();
    move.bindInt64(1, second).bindText(2, stays);
    ASSERT_TRUE(move.run());

    // The home trash broken: its info folder is a plain file.
    const QString homeTrash = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/Trash";
    QDir(homeTrash).removeRecursively();
    QDir().mkpath(homeTrash);
    {
        QFile info(homeTrash + "/info");
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    }

    auto& lib = open();
    const QString message = lib.deleteFiles({ first, second });
    const QString topTrash = QStringLiteral("/dev/shm/.Trash-%1").arg(::getuid());
    const bool trashed = QFileInfo::exists(topTrash + "/files/" + name);
    QFile::remove(topTrash + "/files/" + name);
    QFile::remove(topTrash + "/info/" + name + ".trashinfo");
    QFile::remove(away);

    EXPECT_EQ(message, "Could not delete: second.mp3");
    EXPECT_TRUE(trashed);
    EXPECT_EQ(count("sources", "id", first), "0");
    EXPECT_EQ(count("source_ratings", "source_id", first), "0");
    EXPECT_TRUE(QFileInfo::exists(stays));
    EXPECT_EQ(lib.item(second).value("rating").toLongLong(), 80);
    EXPECT_EQ(count("play_history", "source_id", second), "7");

    // With the trash mended the second goes too, and all is well.
    QFile::remove(homeTrash + "/info");
    EXPECT_EQ(lib.deleteFiles({ second }), "");
    EXPECT_FALSE(QFileInfo::exists(stays));
    EXPECT_TRUE(QFileInfo::exists(homeTrash + "/files/second.mp3"));
    EXPECT_TRUE(lib.item(second).isEmpty());
    EXPECT_TRUE(notices.isEmpty());
    QDir(homeTrash).removeRecursively();
}

/*
 * Tests the library's SQLite layer. Database opens a file, and ensureSchema builds, completes or
 * refuses its schema; Statement binds parameters and reads columns; Transaction groups steps and
 * rolls back when one fails. Most tests write a file with schemaFile, change it with extra SQL,
 * close it, then reopen it and check what ensureSchema did. They inspect it through the small
 * query helpers below and sqlite_master. WarningLog captures the Qt warnings the layer writes, so
 * the tests can check that each failure logs exactly one line.
 */
#include "tests/ui/library/DamagedLibrary.h"
#include "tests/ui/library/SeedLibrary.h"
#include "tests/ui/library/StoredKeys.h"
#include "ui/library/Database.h"
#include "ui/library/Statement.h"
#include "ui/library/Transaction.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJSEngine>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <mutex>

using kvr::test::SeedLibrary;
using kvr::ui::library::Database;
using kvr::ui::library::Statement;
using kvr::ui::library::Transaction;

namespace {

// Collects the Qt warnings written while it lives.
class WarningLog {
public:
    // Clears the shared lines under the lock before installing the handler, so a new log never
    // shows an earlier log's warnings.
    WarningLog()
    {
        std::lock_guard lock(mutex);
        lines.clear();
        // Keeps the previous handler only so the destructor can restore it. handle never forwards
        // to it, so every message is swallowed while a log lives and only warnings are kept.
        previous = qInstallMessageHandler(&WarningLog::handle);
    }
    ~WarningLog() { qInstallMessageHandler(previous); }

    static QStringList all()
    {
        std::lock_guard lock(mutex);
        return lines;
    }

private:
    // Filters on type, so debug and info output never lands in lines and counts of lines stay
    // exact.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type != QtWarningMsg)
            return;
        std::lock_guard lock(mutex);
        lines.append(text);
    }

    // The state is static because qInstallMessageHandler takes a plain function pointer with no
    // context. Every instance therefore shares it, and only one WarningLog may live at a time.
    static inline std::mutex mutex;
    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;
};

// Returns the first column of the first row as text, or a null QString when there is no row. A
// failed INDEXED BY query therefore reads as null, not as "0".
QString scalar(Database& db, const char* sql)
{
    Statement st = db.prepare(sql);
    return st.next() ? st.columnText(0) : QString();
}

// Returns -1 when the statement yields no row, so a missing result never compares equal to a real
// count of 0.
qint64 count(Database& db, const char* sql)
{
    Statement st = db.prepare(sql);
    return st.next() ? st.columnInt64(0) : -1;
}

// Every schema object as sqlite_master holds it (what "sqlite3 <file> .schema" prints).
QStringList schemaDump(Database& db)
{
    // Orders by type, then name, so two dumps of the same schema compare equal as lists, whatever
    // order the objects were created in.
    QStringList rows;
    Statement st = db.prepare("SELECT type || ' ' || name || ': ' || IFNULL(sql, '') FROM sqlite_master "
                              "ORDER BY type, name");
    while (st.next())
        rows << st.columnText(0);
    return rows;
}

// Collects the first column of every row, in the order the query gives.
QStringList names(Database& db, const char* sql)
{
    QStringList out;
    Statement st = db.prepare(sql);
    while (st.next())
        out << st.columnText(0);
    return out;
}

// Gives an empty array when the file cannot be opened. Tests first assert a size above 19, so an
// empty read is not taken for a match.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each test gets a fresh QTemporaryDir, so file names such as "tx.db" can repeat across tests
// without sharing data.
class LibraryDatabase : public ::testing::Test {
protected:
    QString file(const QString& name) const { return dir.filePath(name); }

    // A library file with the current schema, closed again.
    QString schemaFile(const QString& name, const char* extraSql = nullptr)
    {
        // Uses EXPECT, not ASSERT, because a fatal failure cannot return a value from a helper.
        // The Database closes when it leaves scope, so the returned file has no open connection.
        const QString path = file(name);
        Database db;
        EXPECT_TRUE(db.open(path));
        EXPECT_TRUE(db.ensureSchema());
        if (extraSql) {
            EXPECT_TRUE(db.exec(extraSql));
        }
        return path;
    }

    QTemporaryDir dir;
};

// Sorted by name to match the ORDER BY name of the table query it is compared with.
const QStringList expectedTables = { "albums", "artists", "excluded_folders", "genres", "library_folders",
    "library_meta", "play_history", "play_stats", "playlist_items", "playlists", "search", "shows", "source_ratings",
    "source_tags", "sources", "tag_temporary_files", "track_artists", "tracks", "user_meta", "videos" };

// Holds every index named idx..., sorted. An index beyond these, such as one left from an older
// build, makes the comparison fail.
const QStringList expectedIndexes = { "idx_albums_artist", "idx_history", "idx_sk_album", "idx_sk_album_groups",
    "idx_sk_artists", "idx_sk_category", "idx_sk_composers", "idx_sk_genres", "idx_sk_marked", "idx_sk_played",
    "idx_sk_plays", "idx_sk_rating", "idx_sk_shows", "idx_sk_titles", "idx_sk_tracks", "idx_sk_years",
    "idx_sources_added", "idx_sources_added_available", "idx_sources_edited", "idx_sources_folder", "idx_sources_hash",
    "idx_sources_kind", "idx_sources_missing", "idx_sources_recent", "idx_sources_unavailable", "idx_stats_count",
    "idx_stats_last", "idx_tags_tag", "idx_tracks_album", "idx_tracks_artist", "idx_tracks_composer",
    "idx_tracks_genre", "idx_tracks_year", "idx_videos_genre", "idx_videos_show" };

// The indexes added after version 1 was first released; files of that time lack them.
const char* const laterIndexes[] = { "idx_sources_edited", "idx_sources_missing", "idx_videos_genre",
    "idx_albums_artist", "idx_sk_shows", "idx_sk_marked", "idx_sources_recent", "idx_sources_unavailable",
    "idx_sk_titles", "idx_sk_album_groups", "idx_sources_added_available" };

// The triggers that keep the stored list keys in step: one per write of each table a key is read from.
const QStringList expectedTriggers = [] {
    // The three triggers on sources itself, followed by a delete, insert and update trigger for
    // each of the eight key tables: 3 + 8 × 3 = 27 names.
    QStringList names { "sk_sources_insert", "sk_sources_insert_bare", "sk_sources_update" };
    for (const char* table :
        { "albums", "artists", "genres", "play_stats", "shows", "source_ratings", "tracks", "videos" })
        for (const char* op : { "delete", "insert", "update" })
            names << QStringLiteral("sk_%1_%2").arg(QLatin1String(table), QLatin1String(op));
    // Sorts the list so it compares with ORDER BY name. All names are lowercase ASCII, so Qt's
    // code-unit order and SQLite's byte order agree, and "sk_albums_delete" comes first.
    names.sort();
    return names;
}();

// The order matters: the test compares these with the view's result columns position by position.
const QStringList expectedItemColumns = { "id", "uri", "kind", "available", "duration_us", "format", "primary_codec",
    "audio_codec", "bitrate", "sample_rate", "channels", "width", "height", "fps", "date_added", "folder_id",
    "low_confidence", "size_bytes", "cover_key", "title", "artist", "album_artist", "album", "year", "genre",
    "composer", "track_number", "disc_number", "show", "season", "episode", "category", "comment", "play_count",
    "last_played", "rating" };

} // namespace

TEST_F(LibraryDatabase, NewFileGetsTheVersionOneSchemaAndASecondRunChangesNothing)
{
    Database db;
    ASSERT_TRUE(db.open(file("library.db")));
    ASSERT_TRUE(db.ensureSchema());
    EXPECT_EQ(scalar(db, "SELECT value FROM library_meta WHERE key='schema_version'"), "1");
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    // foreign_keys is a per-connection setting, so 1 here means this connection turned it on.
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);

    // FTS5 keeps its own shadow tables (search_content, search_idx, ...) beside the virtual table.
    EXPECT_EQ(names(db,
                  "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'search\\_%' ESCAPE '\\' "
                  "ORDER BY name"),
        expectedTables);
    // The table query above escapes '_' because LIKE treats a bare '_' as any one character.
    // 'search\_%' drops FTS5 shadow tables such as search_content but keeps "search" itself. LIKE
    // 'idx%' here leaves out sqlite_autoindex_* entries.
    EXPECT_EQ(names(db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx%' ORDER BY name"),
        expectedIndexes);
    EXPECT_EQ(names(db, "SELECT name FROM sqlite_master WHERE type = 'view'"), QStringList { "items" });
    EXPECT_EQ(names(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"), expectedTriggers);
    // The stored CREATE statement of the virtual table shows the FTS5 module and its tokenizer
    // options.
    const QString search = scalar(db, "SELECT sql FROM sqlite_master WHERE name='search'");
    EXPECT_TRUE(search.contains("USING fts5(")) << search.toStdString();
    EXPECT_TRUE(search.contains("tokenize = 'unicode61 remove_diacritics 2'")) << search.toStdString();
    EXPECT_EQ(names(db, "SELECT name FROM pragma_table_info('search')"),
        (QStringList { "title", "artist", "album", "composer", "genre", "tags", "comment", "path" }));

    QStringList itemColumns;
    {
        // Only prepared, never stepped: the result columns of SELECT * are known without reading a
        // row.
        Statement st = db.prepare("SELECT * FROM items");
        for (int i = 0; i < st.columnCount(); ++i)
            itemColumns << st.columnName(i);
    }
    EXPECT_EQ(itemColumns, expectedItemColumns);

    const QStringList before = schemaDump(db);
    const qint64 cookie = count(db, "PRAGMA schema_version");
    EXPECT_TRUE(db.ensureSchema());
    db.close();
    ASSERT_TRUE(db.open(file("library.db")));
    EXPECT_TRUE(db.ensureSchema());
    EXPECT_EQ(schemaDump(db), before);
    EXPECT_EQ(count(db, "PRAGMA schema_version"), cookie) << "no statement of the schema ran again";
}

TEST_F(LibraryDatabase, NewerVersionIsRefusedAndTheFileStaysByteIdentical)
{
    // In either journal mode: the mode is written in the file's header (bytes 18 and 19), so switching a
    // rollback-journal file to the log would change the very file that is then refused.
    struct Case {
        const char* name;
        const char* journalMode;
        char headerVersion;
    };
    // Bytes 18 and 19 of an SQLite header hold the read and write versions: 2 for WAL and 1 for a
    // rollback journal. The cases expect those values.
    const Case cases[] = { { "wal.db", "wal", 2 }, { "delete.db", "delete", 1 } };
    for (const Case& c : cases) {
        // Each file claims version 2 and lacks the shows table. If ensureSchema ran its script
        // anyway, shows would come back and the count check below would catch it.
        SCOPED_TRACE(c.name);
        const QString path
            = schemaFile(c.name, "UPDATE library_meta SET value='2' WHERE key='schema_version'; DROP TABLE shows;");
        {
            Database mode;
            // A separate connection sets the journal mode. Its close before the snapshot makes the
            // header show that mode.
            ASSERT_TRUE(mode.open(path));
            EXPECT_EQ(
                scalar(mode, QByteArray("PRAGMA journal_mode=").append(c.journalMode).constData()), c.journalMode);
        }
        // The last connection to close checkpoints the log and removes "-wal". Without that, part
        // of the data would sit outside the bytes compared.
        ASSERT_FALSE(QFile::exists(path + "-wal")) << "the last close folds the log back into the file";
        const QByteArray before = fileBytes(path);
        ASSERT_GT(before.size(), 19);
        ASSERT_EQ(before[18], c.headerVersion);
        ASSERT_EQ(before[19], c.headerVersion);

        Database db;
        ASSERT_TRUE(db.open(path));
        // The refused file keeps its journal mode. shows is not recreated, and after close the
        // bytes match with no "-journal" left, so nothing was written.
        EXPECT_FALSE(db.ensureSchema());
        EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), c.journalMode);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='shows'"), 0);
        db.close();
        EXPECT_EQ(fileBytes(path), before);
        EXPECT_FALSE(QFile::exists(path + "-journal"));
    }
}

TEST_F(LibraryDatabase, VersionThatIsNoNumberRunsTheScriptOverExistingRows)
{
    // A freshly built file is the reference the repaired files must match, object for object.
    const QString fresh = schemaFile("fresh.db");
    Database reference;
    ASSERT_TRUE(reference.open(fresh));
    const QStringList freshSchema = schemaDump(reference);

    // None of these is a number: the text 'abc', the empty text, SQL NULL and '-3'. Each case
    // expects the full script to run and the version to be reset to "1".
    const char* versions[] = { "'abc'", "''", "NULL", "'-3'" };
    for (const char* version : versions) {
        SCOPED_TRACE(version);
        // Strips the quotes for the file name: "'abc'" gives "vabc.db", "''" gives "v.db", and
        // "NULL" gives "vNULL.db".
        const QString name = QString("v%1.db").arg(QString(version).remove('\''));
        // Adds a row and drops playlist_items before breaking the version. After ensureSchema the
        // row must still be there and the table back, so the script ran over existing data.
        const QString sql = QString("INSERT INTO sources(uri) VALUES('/m/a.mp3'); DROP TABLE playlist_items; "
                                    "UPDATE library_meta SET value=%1 WHERE key='schema_version';")
                                .arg(version);
        const QString path = schemaFile(name, sql.toUtf8().constData());
        Database db;
        ASSERT_TRUE(db.open(path));
        EXPECT_TRUE(db.ensureSchema());
        EXPECT_EQ(scalar(db, "SELECT value FROM library_meta WHERE key='schema_version'"), "1");
        EXPECT_EQ(scalar(db, "SELECT uri FROM sources"), "/m/a.mp3");
        EXPECT_EQ(schemaDump(db), freshSchema) << "the missing table is back, nothing else changed";
    }
}

// A file written before the later indexes existed gets them when it is opened (and loses the ones they
// replace), with its rows and its version as they were: a higher version would make the builds already released refuse
// the file (and its backups).
TEST_F(LibraryDatabase, VersionOneFileGetsTheLaterIndexesAndKeepsItsVersion)
{
    // Builds one script: a source with a user-edited artist, a DROP INDEX for each later index,
    // then the two indexes of earlier builds.
    QString drop = QStringLiteral("INSERT INTO sources(uri, u_artist) VALUES('/m/a.mp3', 'Edited');");
    for (const char* index : laterIndexes)
        drop += QStringLiteral("DROP INDEX %1;").arg(QLatin1String(index));
    // Indexes of earlier builds that the later ones replace go.
    drop += QStringLiteral("CREATE INDEX idx_sk_title ON sources(kind, sk_title COLLATE NOCASE, available);"
                           "CREATE INDEX idx_sk_albums ON sources(kind, available, sk_album, sk_album_artist, sk_year, "
                           "sk_cover_key, duration_us);");
    const QString path = schemaFile("old.db", drop.toUtf8().constData());
    {
        Database old;
        ASSERT_TRUE(old.open(path));
        // Checks that the old file really lacks every later index before ensureSchema runs, so the
        // later check proves they were created.
        for (const char* index : laterIndexes)
            ASSERT_EQ(count(old,
                          QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='%1'")
                              .arg(QLatin1String(index))
                              .toUtf8()
                              .constData()),
                0);
    }

    Database db;
    ASSERT_TRUE(db.open(path));
    ASSERT_TRUE(db.ensureSchema());
    // The list must equal expectedIndexes exactly. The two older indexes start with idx and would
    // show up if they were not dropped.
    EXPECT_EQ(names(db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx%' ORDER BY name"),
        expectedIndexes);
    EXPECT_EQ(scalar(db, "SELECT value FROM library_meta WHERE key='schema_version'"), "1");
    // The user-edited value survives the index changes. For the next query: INDEXED BY makes
    // SQLite refuse to prepare when the named index cannot serve the WHERE. scalar then returns a
    // null string, not "1", so the partial index's condition must match this test.
    EXPECT_EQ(scalar(db, "SELECT u_artist FROM sources WHERE uri='/m/a.mp3'"), "Edited");
    // The partial index answers the edited test the library asks.
    EXPECT_EQ(scalar(db,
                  "SELECT COUNT(*) FROM sources INDEXED BY idx_sources_edited WHERE u_artist IS NOT NULL OR u_album IS "
                  "NOT NULL OR u_album_artist IS NOT NULL OR u_year IS NOT NULL OR u_genre IS NOT NULL OR u_composer "
                  "IS NOT NULL OR u_category IS NOT NULL OR u_show IS NOT NULL"),
        "1");
}

// A file whose key triggers another build made (other texts, one missing, one this build does not make) gets
// this build's at open, keeps its rows and version, and its keys then follow writes as before.
TEST_F(LibraryDatabase, VersionOneFileGetsTheCurrentKeyTriggersAtOpen)
{
    // Takes each trigger's name together with its SQL, so the comparison covers trigger bodies as
    // well as names.
    const QString fresh = schemaFile("fresh.db");
    QStringList freshTriggers;
    {
        Database reference;
        ASSERT_TRUE(reference.open(fresh));
        freshTriggers = names(reference,
            "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'trigger' "
            "ORDER BY name");
    }
    // Sets up each kind of difference: a trigger with another body (sk_sources_insert), two
    // missing (sk_sources_insert_bare, sk_tracks_insert) and one extra (sk_sources_gone).
    const QString path = schemaFile("other.db",
        "INSERT INTO sources(uri, u_artist) VALUES('/m/a.mp3', 'Kept');"
        "DROP TRIGGER sk_sources_insert; DROP TRIGGER sk_sources_insert_bare; DROP TRIGGER sk_tracks_insert;"
        "CREATE TRIGGER sk_sources_insert AFTER INSERT ON sources BEGIN UPDATE sources SET sk_title = 'old' "
        "WHERE id = NEW.id; END;"
        "CREATE TRIGGER sk_sources_gone AFTER DELETE ON sources BEGIN SELECT 1; END;");

    Database db;
    ASSERT_TRUE(db.open(path));
    // Name plus SQL matching the fresh file shows that the other body was replaced, the missing
    // triggers added and the extra one dropped.
    ASSERT_TRUE(db.ensureSchema());
    EXPECT_EQ(
        names(db, "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name"), freshTriggers);
    EXPECT_EQ(scalar(db, "SELECT value FROM library_meta WHERE key='schema_version'"), "1");
    // The stored artist key of the existing row reads "Kept" after the triggers are rebuilt.
    EXPECT_EQ(scalar(db, "SELECT sk_artist FROM sources WHERE uri='/m/a.mp3'"), "Kept");
    // Writes through artists, sources and tracks, so the rebuilt triggers must fill the keys.
    // artist_id 1 relies on "Someone" being the first row of an empty artists table.
    ASSERT_TRUE(db.exec("INSERT INTO artists(name) VALUES('Someone'); INSERT INTO sources(uri) VALUES('/m/b.mp3');"
                        "INSERT INTO tracks(source_id, title, artist_id) SELECT id, 'B', 1 FROM sources WHERE "
                        "uri = '/m/b.mp3'"));
    EXPECT_EQ(kvr::test::library::keysDifferingFromView(db), 0);
    // "B" comes from the track's title, "Someone" from the artists row, and 0 from a source with
    // no play_stats row.
    EXPECT_EQ(scalar(db,
                  "SELECT sk_title || '/' || sk_artist || '/' || sk_play_count FROM sources WHERE "
                  "uri = '/m/b.mp3'"),
        "B/Someone/0");
}

TEST_F(LibraryDatabase, VersionOneFileWithADroppedTableIsNotRepaired)
{
    // Unlike a version that is no number, a valid version 1 file skips the creating script. A
    // dropped table stays missing, yet ensureSchema still accepts the file.
    const QString path = schemaFile("dropped.db", "DROP TABLE excluded_folders;");
    Database db;
    ASSERT_TRUE(db.open(path));
    EXPECT_TRUE(db.ensureSchema());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='excluded_folders'"), 0);
}

// Why a file is refused decides what the user is told: only a readable file of a newer version is "newer",
// and SQLite's own check tells a damaged file from one that is only locked. A refused file is never written.
// A damaged table page is not looked for at every start: the file opens, and its next backup finds it.
TEST_F(LibraryDatabase, RefusedFilesAreToldApartAndLeftByteIdentical)
{
    using Refusal = Database::Refusal;
    using kvr::test::library::Damage;
    using kvr::test::library::damageLibrary;
    // accepted is what ensureSchema returns. refusal is the reason the Database reports
    // afterwards, which decides what the user is told.
    struct Case {
        const char* name;
        std::function<bool(const QString&)> damage;
        bool accepted;
        Refusal refusal;
    };
    // Only the first case keeps a readable file. The truncated and garbage-header cases are caught
    // at open, and a flipped table page is not, so that file is accepted with Refusal::None.
    const Case cases[] = {
        { "newer version",
            [](const QString& p) {
                Database db;
                return db.open(p) && db.exec("UPDATE library_meta SET value = '2' WHERE key = 'schema_version'");
            },
            false, Refusal::Newer },
        { "truncated", [](const QString& p) { return damageLibrary(p, Damage::Truncated); }, false, Refusal::Damaged },
        { "garbage header", [](const QString& p) { return damageLibrary(p, Damage::GarbageHeader); }, false,
            Refusal::Damaged },
        { "flipped table page", [](const QString& p) { return damageLibrary(p, Damage::FlippedTablePage); }, true,
            Refusal::None },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Spaces become dashes, so "newer version" uses "newer-version.db".
        const QString path = file(QString(c.name).replace(' ', '-') + ".db");
        // Seeds a populated library in each file, so the damage lands on real pages.
        ASSERT_TRUE(SeedLibrary::write(path, file("media")));
        ASSERT_TRUE(c.damage(path));
        // Asserts no log file exists, so the snapshot holds the whole database and the later byte
        // comparison is meaningful.
        ASSERT_FALSE(QFile::exists(path + "-wal"));
        const QByteArray before = fileBytes(path);

        Database db;
        ASSERT_TRUE(db.open(path));
        EXPECT_EQ(db.ensureSchema(), c.accepted);
        EXPECT_EQ(db.refusal(), c.refusal);
        db.close();
        // Besides the main file, none of the three SQLite companion files may be left behind,
        // whatever the outcome.
        EXPECT_TRUE(fileBytes(path) == before);
        for (const char* companion : { "-wal", "-shm", "-journal" })
            EXPECT_FALSE(QFile::exists(path + companion)) << companion;
    }

    // Locked by another program for longer than the busy time-out: neither damaged nor newer.
    const QString locked = schemaFile("locked.db");
    // The holder switches to DELETE mode first. In WAL mode readers are not blocked by a writer,
    // so an exclusive transaction would not keep the second connection from reading.
    Database holder;
    ASSERT_TRUE(holder.open(locked));
    ASSERT_EQ(scalar(holder, "PRAGMA journal_mode=DELETE"), "delete");
    // BEGIN EXCLUSIVE takes the exclusive lock at once. The second connection's ensureSchema then
    // waits out the busy time-out and gives up with Unreadable, neither Damaged nor Newer.
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    Database db;
    ASSERT_TRUE(db.open(locked));
    EXPECT_FALSE(db.ensureSchema());
    EXPECT_EQ(db.refusal(), Refusal::Unreadable);
}

TEST_F(LibraryDatabase, BoundValuesComeBackWithTheirStorageClass)
{
    // A leap-day UTC time. Its expected text is QVariant's own toString, so the test does not fix
    // a date format.
    const QDateTime when(QDate(2024, 2, 29), QTime(13, 45, 6), Qt::UTC);
    const QUrl url = QUrl::fromLocalFile("/music/a b.mp3");
    struct Case {
        const char* name;
        std::function<void(Statement&)> bind;
        const char* type; // SQLite's typeof() of the bound value
        QVariant expected; // what columnValue reads back
    };
    // Worked limits: 4000000000u is above the int range and must come back as that qlonglong.
    // 0.25f is exact in binary, so it compares equal to the double 0.25. The bool true comes back
    // as qlonglong 1, not as a bool.
    const Case cases[] = {
        { "null QString", [](Statement& s) { s.bindText(1, QString()); }, "null", QVariant() },
        { "empty QString", [](Statement& s) { s.bindText(1, QString("")); }, "text", QString("") },
        { "UTF-8 text", [](Statement& s) { s.bindText(1, QString("Café ☕")); }, "text", QString("Café ☕") },
        { "invalid QVariant", [](Statement& s) { s.bindValue(1, QVariant()); }, "null", QVariant() },
        { "std::nullptr_t QVariant", [](Statement& s) { s.bindValue(1, QVariant::fromValue(nullptr)); }, "null",
            QVariant() },
        { "null QString QVariant", [](Statement& s) { s.bindValue(1, QVariant(QString())); }, "null", QVariant() },
        { "empty QString QVariant", [](Statement& s) { s.bindValue(1, QVariant(QString(""))); }, "text", QString("") },
        { "QDateTime", [&](Statement& s) { s.bindValue(1, when); }, "text", QVariant(when).toString() },
        { "QUrl", [&](Statement& s) { s.bindValue(1, url); }, "text", QString("file:///music/a b.mp3") },
        { "bool", [](Statement& s) { s.bindValue(1, true); }, "integer", qlonglong(1) },
        { "int", [](Statement& s) { s.bindValue(1, -7); }, "integer", qlonglong(-7) },
        { "uint", [](Statement& s) { s.bindValue(1, 4000000000u); }, "integer", qlonglong(4000000000LL) },
        { "qlonglong", [](Statement& s) { s.bindValue(1, qlonglong(-1) << 40); }, "integer", qlonglong(-1) << 40 },
        { "qulonglong", [](Statement& s) { s.bindValue(1, qulonglong(1) << 40); }, "integer", qlonglong(1) << 40 },
        { "double", [](Statement& s) { s.bindValue(1, 2.5); }, "real", 2.5 },
        { "float", [](Statement& s) { s.bindValue(1, 0.25f); }, "real", 0.25 },
        { "bindInt64", [](Statement& s) { s.bindInt64(1, 3); }, "integer", qlonglong(3) },
        { "bindDouble", [](Statement& s) { s.bindDouble(1, -1.5); }, "real", -1.5 },
        { "bindNull", [](Statement& s) { s.bindNull(1); }, "null", QVariant() },
    };

    Database db;
    ASSERT_TRUE(db.open(file("bind.db")));
    // ?1 appears twice, so one bind supplies both the storage class and the value of the same
    // parameter.
    Statement st = db.prepare("SELECT typeof(?1), ?1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // reset clears the previous row before each case, and every case binds ?1 again.
        st.reset();
        c.bind(st);
        ASSERT_TRUE(st.next());
        EXPECT_EQ(st.columnText(0), c.type);
        const QVariant value = st.columnValue(1);
        EXPECT_EQ(value.isValid(), c.expected.isValid());
        if (c.expected.isValid()) {
            // Compares the type too, because QVariant equality could treat 1 and true or -7 and
            // qlonglong(-7) as equal.
            EXPECT_EQ(value.typeId(), c.expected.typeId());
            EXPECT_EQ(value, c.expected);
            EXPECT_FALSE(st.isNull(1));
        } else {
            // The NULL cases read as null through every accessor: a null string, and 0 from
            // columnInt64.
            EXPECT_TRUE(st.isNull(1));
            EXPECT_TRUE(st.columnText(1).isNull());
            EXPECT_EQ(st.columnInt64(1), 0);
        }
        // Only the text cases get here with a valid expectation. An empty text must read as an
        // empty, non-null QString, apart from NULL.
        if (c.expected.typeId() == QMetaType::QString) {
            EXPECT_FALSE(st.columnText(1).isNull()) << "an empty text is not NULL";
        }
    }

    // A column of another statement's row is bound as it is: value and storage class, a blob included.
    Statement source = db.prepare("SELECT NULL, 7, 2.5, 'text', x'00ff', ''");
    // The source row gives one column of each storage class, plus an empty text.
    ASSERT_TRUE(source.next());
    Statement copy = db.prepare("SELECT typeof(?1) || ':' || quote(?1)");
    // quote() shows the storage class survived the copy: a blob prints as X'00FF', while an empty
    // text prints as ''.
    const char* const copied[] = { "null:NULL", "integer:7", "real:2.5", "text:'text'", "blob:X'00FF'", "text:''" };
    for (int column = 0; column < 6; ++column) {
        copy.reset();
        copy.bindColumn(1, source, column);
        ASSERT_TRUE(copy.next());
        EXPECT_EQ(copy.columnText(0), copied[column]);
    }

    // An INTEGER column of a table reads back as qlonglong even for small numbers.
    ASSERT_TRUE(db.exec("CREATE TABLE t(n INTEGER); INSERT INTO t VALUES(1)"));
    // The value 1 would fit an int, but the read must still give LongLong.
    Statement read = db.prepare("SELECT n FROM t");
    ASSERT_TRUE(read.next());
    EXPECT_EQ(read.columnValue(0).typeId(), QMetaType::LongLong);
}

namespace {

// Receives a map from script, the way QML hands one to a C++ slot.
class MapReceiver : public QObject {
    Q_OBJECT

public:
    QVariantMap received;
    // Q_INVOKABLE lets the script call take. The class is defined in this source file, so its
    // meta-object comes from the moc output included at the end.
    Q_INVOKABLE void take(const QVariantMap& map) { received = map; }
};

} // namespace

TEST_F(LibraryDatabase, ScriptNullAndUndefinedInAMapBindNull)
{
    QJSEngine engine;
    MapReceiver receiver;
    engine.globalObject().setProperty("receiver", engine.newQObject(&receiver));
    // CppOwnership keeps the engine from deleting the stack object during garbage collection.
    engine.setObjectOwnership(&receiver, QJSEngine::CppOwnership);
    // A JavaScript object literal converts to a QVariantMap on its way into take. Both null and
    // undefined keys must still be present in the map.
    const QJSValue result = engine.evaluate("receiver.take({nil: null, undef: undefined, empty: '', zero: 0})");
    ASSERT_FALSE(result.isError()) << result.toString().toStdString();
    ASSERT_TRUE(receiver.received.contains("nil"));
    ASSERT_TRUE(receiver.received.contains("undef"));

    Database db;
    ASSERT_TRUE(db.open(file("script.db")));
    Statement st = db.prepare("SELECT typeof(?1)");
    // A script's '' arrives as a null QString, and a null text binds NULL like every other.
    const std::pair<const char*, const char*> expected[]
        = { { "nil", "null" }, { "undef", "null" }, { "empty", "null" }, { "zero", "integer" } };
    // Each value goes through bindValue, as the map's entries would reach a query. Per the
    // expected list, the script's empty string binds NULL while 0 binds an integer.
    for (const auto& [key, type] : expected) {
        SCOPED_TRACE(key);
        st.reset();
        st.bindValue(1, receiver.received.value(key));
        ASSERT_TRUE(st.next());
        EXPECT_EQ(st.columnText(0), type);
    }
}

TEST_F(LibraryDatabase, FailedStatementsLogOnlyTheFirst200BytesOfTheirSql)
{
    Database db;
    ASSERT_TRUE(db.open(file("log.db")));
    // The prefix "INSERT INTO no_such_table VALUES('" is 34 bytes, so the first 200 bytes end
    // inside the run of 250 'a's: 34 + 166. 'TAIL' lies past the cut.
    const QByteArray sql = "INSERT INTO no_such_table VALUES('" + QByteArray(250, 'a') + "', 'TAIL')";
    struct Case {
        const char* name;
        std::function<bool()> run;
    };
    const Case cases[] = {
        { "library: exec failed:", [&] { return db.exec(sql.constData()); } },
        { "library: prepare failed:", [&] { return db.prepare(sql.constData()).isValid(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log per case starts with no lines, so each failure must write exactly one.
        WarningLog log;
        EXPECT_FALSE(c.run());
        const QStringList lines = WarningLog::all();
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        const QString line = lines.first();
        EXPECT_TRUE(line.startsWith(c.name)) << line.toStdString();
        EXPECT_TRUE(line.contains("no such table")) << line.toStdString();
        // Both slices are pure ASCII, so bytes and characters agree. The 200-byte prefix must
        // appear and the 201-byte one must not, which pins the cut at exactly 200 bytes.
        EXPECT_TRUE(line.contains(QString::fromUtf8(sql.left(200)))) << line.toStdString();
        EXPECT_FALSE(line.contains(QString::fromUtf8(sql.left(201)))) << line.toStdString();
    }
}

TEST_F(LibraryDatabase, WithoutAConnectionEveryOperationFailsQuietly)
{
    WarningLog log;
    Database never;
    Database closed;
    ASSERT_TRUE(closed.open(file("closed.db")));
    closed.close();
    // A Database never opened and one opened then closed must behave the same for every call.
    for (Database* db : { &never, &closed }) {
        EXPECT_FALSE(db->isOpen());
        EXPECT_FALSE(db->exec("SELECT 1"));
        EXPECT_FALSE(db->prepare("SELECT 1").isValid());
        EXPECT_FALSE(db->prepare(QString("SELECT 1")).isValid());
        EXPECT_EQ(db->lastInsertId(), 0);
        EXPECT_FALSE(db->ensureSchema());
        EXPECT_FALSE(db->backupTo(file("copy.db")));
    }
    EXPECT_FALSE(QFile::exists(file("copy.db")));

    // A statement from a closed Database is invalid. It must accept chained binds and reads
    // without effect and give the empty defaults below.
    Statement empty = never.prepare("SELECT 1");
    empty.bindText(1, "x").bindInt64(2, 1).bindDouble(3, 1.0).bindNull(4).bindValue(5, 1);
    EXPECT_FALSE(empty.next());
    EXPECT_FALSE(empty.run());
    empty.reset();
    EXPECT_EQ(empty.columnCount(), 0);
    EXPECT_TRUE(empty.columnName(0).isEmpty());
    EXPECT_EQ(empty.columnInt64(0), 0);
    EXPECT_TRUE(empty.columnText(0).isNull());
    EXPECT_FALSE(empty.columnValue(0).isValid());
    EXPECT_TRUE(empty.isNull(0));
    // None of these quiet failures may write a warning. The failed open below is the only one
    // allowed a line.
    EXPECT_TRUE(WarningLog::all().isEmpty()) << WarningLog::all().join('\n').toStdString();

    // A file that cannot be opened leaves no connection behind, with one line saying why.
    Database missing;
    // The directory does not exist, so opening fails. isOpen stays false and exactly one "cannot
    // open" line is logged.
    EXPECT_FALSE(missing.open(file("no/such/dir/library.db")));
    EXPECT_FALSE(missing.isOpen());
    ASSERT_EQ(WarningLog::all().size(), 1);
    EXPECT_TRUE(WarningLog::all().first().startsWith("library: cannot open"));
}

TEST_F(LibraryDatabase, DeletingASourceDeletesItsTracksVideosButNotItsOtherRows)
{
    Database db;
    ASSERT_TRUE(db.open(file("cascade.db")));
    ASSERT_TRUE(db.ensureSchema());
    // Sets up rows that depend on sources (tracks, videos, ratings) and a playlist entry that
    // refers to a source only by uri.
    ASSERT_TRUE(db.exec("INSERT INTO sources(id, uri) VALUES(1, '/m/a.mp3'), (2, '/m/b.mkv');"
                        "INSERT INTO tracks(source_id, title) VALUES(1, 'a');"
                        "INSERT INTO videos(source_id, title) VALUES(2, 'b');"
                        "INSERT INTO source_ratings(source_id, rating) VALUES(1, 80);"
                        "INSERT INTO playlists(id, name) VALUES(1, 'p');"
                        "INSERT INTO playlist_items(playlist_id, position, uri) VALUES(1, 0, '/m/a.mp3');"));
    // The tracks and videos rows disappear with their source. The rating row stays, so deleting it
    // is the caller's job.
    ASSERT_TRUE(db.exec("DELETE FROM sources"));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tracks"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM videos"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM source_ratings"), 1)
        << "whoever removes a source deletes its other rows itself";
    // Deleting the playlist removes its items too.
    ASSERT_TRUE(db.exec("DELETE FROM playlists"));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM playlist_items"), 0);
}

TEST_F(LibraryDatabase, NamesAreUniqueRegardlessOfAsciiCaseOnly)
{
    Database db;
    ASSERT_TRUE(db.open(file("names.db")));
    ASSERT_TRUE(db.ensureSchema());
    struct Case {
        const char* table;
        const char* column;
        const char* first;
        const char* second;
        int rows;
    };
    // Worked cases: "ABBA" and "Abba" differ only in ASCII case, so one row is kept. "Ärzte" and
    // "ärzte" differ in a non-ASCII letter, so both rows stay.
    const Case cases[] = {
        { "artists", "name", "ABBA", "Abba", 1 },
        { "artists", "name", "Ärzte", "ärzte", 2 },
        { "genres", "name", "Rock", "ROCK", 1 },
        { "shows", "title", "Deep Sea", "deep sea", 1 },
        { "shows", "title", "Élan", "élan", 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // Empties the table first, so each case counts only its own two names.
        ASSERT_TRUE(db.exec(QString("DELETE FROM %1").arg(c.table).toUtf8().constData()));
        // With INSERT OR IGNORE, the second name that collides is skipped silently and run still
        // returns true.
        Statement insert = db.prepare(QString("INSERT OR IGNORE INTO %1(%2) VALUES(?1)").arg(c.table, c.column));
        for (const char* name : { c.first, c.second }) {
            insert.reset();
            insert.bindText(1, QString::fromUtf8(name));
            EXPECT_TRUE(insert.run());
        }
        EXPECT_EQ(count(db, QString("SELECT COUNT(*) FROM %1").arg(c.table).toUtf8().constData()), c.rows);
    }

    // For tags the uniqueness ignores case too. Without OR IGNORE, the second insert of "chill"
    // fails outright.
    ASSERT_TRUE(db.exec("INSERT INTO source_tags(source_id, tag) VALUES(1, 'Chill')"));
    EXPECT_FALSE(db.exec("INSERT INTO source_tags(source_id, tag) VALUES(1, 'chill')"));
}

TEST_F(LibraryDatabase, TransactionCommitsWhenEveryStepSucceeds)
{
    Database db;
    ASSERT_TRUE(db.open(file("tx.db")));
    ASSERT_TRUE(db.ensureSchema());
    {
        // The steps go through tx, so a failing step would end the transaction. Here every step
        // succeeds, and commit makes both rows visible.
        Transaction tx(db);
        EXPECT_TRUE(tx.ok());
        EXPECT_TRUE(tx.exec("INSERT INTO sources(uri) VALUES('/m/a.mp3')"));
        Statement insert = db.prepare("INSERT INTO sources(uri) VALUES(?1)");
        insert.bindText(1, "/m/b.mp3");
        EXPECT_TRUE(tx.run(insert));
        EXPECT_TRUE(tx.commit());
        EXPECT_FALSE(tx.commit()) << "a finished transaction commits nothing more";
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sources"), 2);

    // Leaving the scope without commit undoes the body.
    {
        // No commit: the destructor rolls the insert back, and sqlite3_get_autocommit being
        // nonzero shows no transaction is left open.
        Transaction tx(db);
        EXPECT_TRUE(tx.exec("INSERT INTO sources(uri) VALUES('/m/c.mp3')"));
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sources"), 2);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
}

TEST_F(LibraryDatabase, TransactionWhoseStepBreaksAConstraintLeavesNoRow)
{
    Database db;
    ASSERT_TRUE(db.open(file("tx.db")));
    ASSERT_TRUE(db.ensureSchema());
    WarningLog log;
    Transaction tx(db);
    EXPECT_TRUE(tx.exec("INSERT INTO sources(uri) VALUES('/m/a.mp3')"));
    // Binds the uri the transaction just inserted, so the step breaks the UNIQUE constraint on
    // sources.uri.
    Statement duplicate = db.prepare("INSERT INTO sources(uri) VALUES(?1)");
    duplicate.bindText(1, "/m/a.mp3");
    // The failed step rolls back right away. tx then refuses every later step and the commit, and
    // the first insert is gone too.
    EXPECT_FALSE(tx.run(duplicate));
    EXPECT_FALSE(tx.ok());
    EXPECT_FALSE(tx.exec("INSERT INTO sources(uri) VALUES('/m/after.mp3')")) << "no step runs after a failure";
    EXPECT_FALSE(tx.commit());

    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sources"), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle())) << "the transaction is closed";
    const QStringList lines = WarningLog::all();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.first().startsWith("library: rolled back:")) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains("UNIQUE constraint failed")) << lines.first().toStdString();
    // The log line carries the statement's SQL with its placeholder, not the bound value.
    EXPECT_TRUE(lines.first().contains("INSERT INTO sources(uri) VALUES(?1)")) << lines.first().toStdString();

    Transaction next(db);
    EXPECT_TRUE(next.ok()) << "the connection takes a new transaction";
}

// A write outside a transaction that fails says so in the log, with SQLite's reason and the statement cut to 200
// bytes, as a failed query does.
TEST_F(LibraryDatabase, FailedRunIsLogged)
{
    Database db;
    ASSERT_TRUE(db.open(file("run.db")));
    ASSERT_TRUE(db.ensureSchema());
    // The statement is 42 + 40 × 6 = 282 bytes, long enough for the log to cut it to its first
    // 200.
    const QByteArray sql = "INSERT INTO sources(uri) SELECT ?1 WHERE 1" + QByteArray(" AND 1").repeated(40);
    Statement insert = db.prepare(sql.constData());
    insert.bindText(1, "/m/a.mp3");
    // The first run inserts the uri, so running again with the same value breaks the UNIQUE
    // constraint.
    ASSERT_TRUE(insert.run());
    WarningLog log;
    // reset is needed before rebinding and running a statement again.
    insert.reset();
    insert.bindText(1, "/m/a.mp3");
    EXPECT_FALSE(insert.run());
    EXPECT_TRUE(insert.failed());
    const QStringList lines = WarningLog::all();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.first().startsWith("library: step failed: UNIQUE constraint failed"))
        << lines.first().toStdString();
    EXPECT_TRUE(lines.first().endsWith(" in " + sql.left(200))) << lines.first().toStdString();

    insert.reset();
    insert.bindText(1, "/m/b.mp3");
    // A later successful run clears failed() and logs nothing more.
    EXPECT_TRUE(insert.run());
    EXPECT_FALSE(insert.failed());
    EXPECT_EQ(WarningLog::all().size(), 1);
}

TEST_F(LibraryDatabase, TransactionThatMeetsAnotherWriterFailsAfterTheBusyTimeOutAndWritesNothing)
{
    const QString path = schemaFile("busy.db");
    Database other;
    ASSERT_TRUE(other.open(path));
    // BEGIN IMMEDIATE takes the write lock and holds it while the insert is uncommitted. Any other
    // connection's BEGIN must then wait.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO sources(uri) VALUES('/m/other.mp3');"));

    Database db;
    ASSERT_TRUE(db.open(path));
    QElapsedTimer waited;
    waited.start();
    Transaction tx(db);
    // Only a lower bound is checked: the transaction gives up only after waiting at least 4.5
    // seconds for the lock.
    EXPECT_GE(waited.elapsed(), 4500) << "BEGIN waits for the other writer first";
    EXPECT_FALSE(tx.ok());

    // The lock is free again, yet the body must not write outside a transaction.
    ASSERT_TRUE(other.exec("ROLLBACK"));
    // After the lock is released, tx still refuses both its exec and its run. The count of 0
    // confirms nothing was written outside a transaction.
    EXPECT_FALSE(tx.exec("INSERT INTO sources(uri) VALUES('/m/mine.mp3')"));
    Statement insert = db.prepare("INSERT INTO sources(uri) VALUES('/m/mine2.mp3')");
    EXPECT_FALSE(tx.run(insert));
    EXPECT_FALSE(tx.commit());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sources"), 0);
}

TEST_F(LibraryDatabase, BackupCopiesTheWholeDatabase)
{
    Database db;
    ASSERT_TRUE(db.open(file("source.db")));
    ASSERT_TRUE(db.ensureSchema());
    ASSERT_TRUE(db.exec("INSERT INTO sources(uri) VALUES('/m/a.mp3')"));
    EXPECT_TRUE(db.backupTo(file("copy.db")));
    // A backup into a directory that does not exist returns false.
    EXPECT_FALSE(db.backupTo(file("no/such/dir/copy.db")));

    Database copy;
    // The copy opens on its own and holds both the schema version and the row.
    ASSERT_TRUE(copy.open(file("copy.db")));
    EXPECT_EQ(scalar(copy, "SELECT value FROM library_meta WHERE key='schema_version'"), "1");
    EXPECT_EQ(scalar(copy, "SELECT uri FROM sources"), "/m/a.mp3");
}

TEST_F(LibraryDatabase, SeededLibraryIsConsistentAndSearchable)
{
    const QString root = file("media");
    const QString path = file("seed.db");
    ASSERT_TRUE(SeedLibrary::write(path, root));
    // A second write to the same path fails, so a seed never replaces an existing library.
    EXPECT_FALSE(SeedLibrary::write(path, root)) << "never writes over an existing file";

    Database db;
    ASSERT_TRUE(db.open(path));
    ASSERT_TRUE(db.ensureSchema());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items"), SeedLibrary::itemCount);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE kind='audio'"), SeedLibrary::audioCount);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE kind='video'"), SeedLibrary::videoCount);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE available=0"), SeedLibrary::unavailableCount);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM search"), SeedLibrary::itemCount);
    // integrity_check prints "ok" for a sound file. The foreign key check must return no rows.
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

    // Diacritics fold in the index: "cafe" finds "Café Noir" and nothing else.
    Statement match = db.prepare("SELECT rowid FROM search WHERE search MATCH '\"cafe\"*'");
    // The prefix query "cafe"* matches the indexed "Café Noir" only because the tokenizer removes
    // diacritics. The second next() shows nothing else matches.
    ASSERT_TRUE(match.next());
    const qint64 id = match.columnInt64(0);
    EXPECT_FALSE(match.next());
    Statement title = db.prepare("SELECT title, rating, play_count FROM items WHERE id = ?1");
    title.bindInt64(1, id);
    ASSERT_TRUE(title.next());
    EXPECT_EQ(title.columnText(0), "Café Noir");
    EXPECT_EQ(title.columnInt64(1), 80);
    EXPECT_EQ(title.columnInt64(2), 7);

    // The view's user values, album artists, seasonless episodes and the playlist's outside entry.
    EXPECT_EQ(scalar(db, "SELECT title FROM items WHERE uri LIKE '%track05.mp3'"), "Evening Tide");
    // The user-value test above expects the view to show the edited title of track05. Here every
    // item of "Summer Mix" shows one album artist.
    EXPECT_EQ(scalar(db, "SELECT DISTINCT album_artist FROM items WHERE album='Summer Mix'"), "Various Artists");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE show='Kitchen Diaries' AND season IS NULL"), 3);
    // One playlist entry points to a uri that no source has, and it is kept.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM playlist_items WHERE uri NOT IN (SELECT uri FROM sources)"), 1);
    EXPECT_EQ(scalar(db, "SELECT uri FROM items WHERE title='Aurora'"),
        SeedLibrary::uri(root, "Music/The Lanterns/Northern Lights/CD1/01 Aurora.flac"));
    // "tags:" restricts the match to the tags column, and exactly two items carry "favourite".
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM search WHERE search MATCH 'tags:favourite'"), 2);
}

#include "LibraryDatabaseTest.moc"

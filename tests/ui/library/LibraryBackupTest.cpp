// Compressed backups of the library and their restore at the next start, including the failures that must
// never cost the user a working library: a close that cannot flush, damaged backups, a process killed
// mid-backup.
#include "tests/support/TestSupport.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/library/DamagedLibrary.h"
#include "tests/ui/library/LibraryTestFiles.h"
#include "tests/ui/library/SeedLibrary.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryBackups.h"
#include "ui/library/Statement.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

using kvr::test::SeedLibrary;
using kvr::ui::library::Database;
using kvr::ui::library::Statement;
using Lib = kvr::ui::library::Library;

using kvr::test::library::segment;
using kvr::test::library::setAge;

namespace {

constexpr qint64 day = 86400;

// The name backupNow gives a backup: the local date and time to the minute.
bool isStamped(const QString& name)
{
    static const QRegularExpression stamped(QStringLiteral("^library-\\d{8}-\\d{4}\\.db\\.gz$"));
    return stamped.match(name).hasMatch();
}

int failingClose(gzFile file)
{
    gzclose(file);
    // What gzclose reports when the last buffered data met a full disk.
    return Z_ERRNO;
}

// Clears the close seam also when a case fails half-way.
struct FailingCloses {
    FailingCloses() { kvr::ui::library::setGzipCloseHook(failingClose); }
    ~FailingCloses() { kvr::ui::library::setGzipCloseHook(nullptr); }
};

bool runTool(const QString& program, const QStringList& args, const QString& outputFile, QByteArray* output = nullptr)
{
    QProcess process;
    if (!outputFile.isEmpty())
        process.setStandardOutputFile(outputFile);
    process.start(program, args);
    const bool done
        = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output)
        *output = process.readAllStandardOutput().trimmed();
    return done;
}

// The sqlite3 tool's verdict on a backup once gunzip has decompressed it.
QByteArray checkedByTools(const QString& backup, const QString& scratch)
{
    const QString plain = scratch + "/checked.db";
    for (const char* suffix : { "", "-wal", "-shm" })
        QFile::remove(plain + suffix);
    QByteArray verdict;
    if (!runTool("gunzip", { "-c", backup }, plain)
        || !runTool("sqlite3", { plain, "PRAGMA integrity_check" }, {}, &verdict))
        return "<tools failed>";
    return verdict;
}

// Copies of a file taken one after another, as fast as `cp` makes them, by a process of its own (as a user's copy
// or a backup program's would be, and without a descriptor of this process on the file, whose closing would drop
// the locks SQLite holds on it here). Only copies that differ from the one before are kept.
class CopyLoop {
public:
    CopyLoop(const QString& file, const QString& dir)
        : dir_(dir)
    {
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        static const char* const script = R"sh(
            n=0; round=0
            while :; do
              if cp "$1" "$2/next" 2>/dev/null; then
                if ! cmp -s "$2/next" "$2/last"; then
                  cp "$2/next" "$2/last"; mv "$2/next" "$2/copy-$n"; n=$((n + 1))
                fi
              else
                : > "$2/absent"
              fi
              round=$((round + 1)); printf '%s\n' "$round" > "$2/round.next"; mv "$2/round.next" "$2/round"
            done)sh";
        loop_.start("bash", { "-c", script, "copy-loop", file, dir });
        // A copy of the state before whatever the test does next.
        EXPECT_TRUE(kvr::test::pollUntil([this] { return round() >= 1; }, std::chrono::seconds(60)));
    }
    ~CopyLoop() { stop(); }

    int round() const
    {
        QFile file(dir_ + "/round");
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    }
    // Ends once a whole round has begun after the call, so the last copy holds what the file holds now.
    void stop()
    {
        if (loop_.state() == QProcess::NotRunning)
            return;
        const int now = round();
        EXPECT_TRUE(kvr::test::pollUntil([&] { return round() >= now + 2; }, std::chrono::seconds(60)));
        loop_.kill();
        loop_.waitForFinished(10000);
    }
    // The copies in the order they were taken; "absent" first when the file was once not there.
    QStringList copies() const
    {
        QStringList names = QDir(dir_).entryList({ "copy-*" }, QDir::Files);
        std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return a.mid(5).toInt() < b.mid(5).toInt(); });
        for (QString& name : names)
            name = dir_ + "/" + name;
        if (QFileInfo::exists(dir_ + "/absent"))
            names.prepend("absent");
        return names;
    }

private:
    QString dir_;
    QProcess loop_;
};

// Every way the entry of one name in a folder changed while it was watched: "created", "removed", "moved away",
// "moved in". The kernel reports each rename and creation however briefly its result lasted.
class NameWatch {
public:
    explicit NameWatch(const QString& dir)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(
                      fd_, QFile::encodeName(dir).constData(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
            0);
    }
    ~NameWatch() { ::close(fd_); }
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    QStringList changesOf(const QString& name)
    {
        alignas(inotify_event) char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (const char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->len == 0 || QFile::decodeName(event->name) != name)
                    continue;
                changes_ << (event->mask & IN_CREATE  ? "created"
                        : event->mask & IN_DELETE     ? "removed"
                        : event->mask & IN_MOVED_FROM ? "moved away"
                                                      : "moved in");
            }
        }
        return changes_;
    }

private:
    int fd_;
    QStringList changes_;
};

class LibraryBackup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        ASSERT_TRUE(dataDir.startsWith(QString::fromStdString(kvr::test::scratchDirectory().string())));
        QDir(dataDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dataDir));
        dbPath = dataDir + "/library.db";
        backupsDir = dataDir + "/library/backups";
    }

    void TearDown() override { library.reset(); }

    // The seeded library under test, with its notices recorded.
    Lib& open()
    {
        library = std::make_unique<Lib>();
        library->waitUntilOpen();
        notices.clear();
        QObject::connect(library.get(), &Lib::notice, [this](const QString& text) { notices.push_back(text); });
        return *library;
    }
    Lib& openSeeded()
    {
        if (!QFileInfo::exists(dbPath)) {
            EXPECT_TRUE(SeedLibrary::write(dbPath, scratch.path() + "/media"));
        }
        return open();
    }
    // Closes the library the way the player's exit does.
    void close() { library.reset(); }

    // Starts a backup and waits for its outcome: false when none started or it failed.
    static bool backUp(Lib& lib)
    {
        QSignalSpy finished(&lib, &Lib::backupFinished);
        if (!lib.backupNow())
            return false;
        EXPECT_TRUE(lib.backupRunning());
        if (!finished.wait(240000)) {
            ADD_FAILURE() << "the backup reported no outcome";
            return false;
        }
        EXPECT_FALSE(lib.backupRunning());
        return finished.at(0).at(0).toBool();
    }

    // Starts a restore and waits for its outcome: false when none started or it failed.
    static bool restore(Lib& lib, const QString& file)
    {
        QSignalSpy finished(&lib, &Lib::restoreFinished);
        if (!lib.restoreBackup(file))
            return false;
        EXPECT_TRUE(lib.restoreRunning());
        if (!finished.wait(240000)) {
            ADD_FAILURE() << "the restore reported no outcome";
            return false;
        }
        EXPECT_FALSE(lib.restoreRunning());
        return finished.at(0).at(0).toBool();
    }

    // Through a connection of its own, as another part of the player would see the file.
    static QString text(const QString& path, const QString& sql)
    {
        Database fresh;
        if (!fresh.open(path))
            return QStringLiteral("<no database>");
        Statement select = fresh.prepare(sql);
        return select.next() ? select.columnText(0) : QStringLiteral("<none>");
    }
    QString meta(const char* key) const
    {
        return text(dbPath, QStringLiteral("SELECT value FROM library_meta WHERE key = '%1'").arg(key));
    }
    static QString auroraRating(const QString& path)
    {
        return text(path, "SELECT rating FROM items WHERE title = 'Aurora'");
    }
    // Adds rows enough (some 8 MB) for the online copy to take many steps.
    static bool padLibrary(const QString& path)
    {
        Database db;
        return db.open(path)
            && db.exec("INSERT INTO sources(uri, kind, size_bytes, extra_json) "
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                       "SELECT '/padding/' || i || '.mp3', 'audio', i, hex(randomblob(180)) FROM n");
    }
    // As if the daily backup had just run: the start-up maintenance then adds none of its own to the list.
    static bool stampLastBackup(const QString& path)
    {
        Database db;
        if (!db.open(path))
            return false;
        Statement stamp = db.prepare("INSERT OR REPLACE INTO library_meta(key, value) VALUES('last_backup', ?1)");
        stamp.bindInt64(1, QDateTime::currentSecsSinceEpoch());
        return stamp.run();
    }
    static bool rateAurora(const QString& path, int rating)
    {
        Database db;
        if (!db.open(path))
            return false;
        Statement rate = db.prepare("INSERT OR REPLACE INTO source_ratings(source_id, rating) "
                                    "SELECT id, ?1 FROM items WHERE title = 'Aurora'");
        rate.bindInt64(1, rating);
        return rate.run();
    }

    // Rates Aurora 80 in the library at dbPath and leaves it as a process killed right then does: the file as it
    // was, under the name fileName, and the rating only in its log, under the live log's name.
    bool rateInTheLogOnly(const QString& fileName) const
    {
        const QString snapshot = dataDir + "/snapshot";
        {
            Database live;
            if (!live.open(dbPath) || !live.exec("PRAGMA wal_autocheckpoint=0"))
                return false;
            Statement rate = live.prepare("UPDATE source_ratings SET rating = 80 WHERE source_id = "
                                          "(SELECT id FROM items WHERE title = 'Aurora')");
            // A copy while the connection is open: the rating lives only in the log.
            if (!rate.run() || !QFile::copy(dbPath, snapshot) || !QFile::copy(dbPath + "-wal", snapshot + "-wal"))
                return false;
        }
        for (const char* suffix : { "", "-wal", "-shm" })
            QFile::remove(dbPath + suffix);
        return QFile::rename(snapshot, fileName) && QFile::rename(snapshot + "-wal", dbPath + "-wal");
    }

    // The backup backupNow made last: the only listed file with a time stamp in its name (others are renamed).
    QString stampedBackup() const
    {
        QString found;
        for (const QVariant& backup : library->backups()) {
            const QString file = backup.toMap().value("file").toString();
            if (isStamped(QFileInfo(file).fileName())) {
                EXPECT_TRUE(found.isEmpty()) << file.toStdString();
                found = file;
            }
        }
        return found;
    }

    // A backup a month old, to see that a cut backup takes nothing else with it.
    QString writeOlderBackup() const
    {
        const QString older = backupsDir + "/library-20200101-0000.db.gz";
        EXPECT_TRUE(QDir().mkpath(backupsDir));
        QFile file(older);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("an older backup");
        file.close();
        EXPECT_TRUE(setAge(older, 30 * day));
        return older;
    }

    QStringList backupFolder() const
    {
        return QDir(backupsDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
    QStringList dataFolderFiles() const
    {
        return QDir(dataDir).entryList({ "library.db*" }, QDir::Files | QDir::Hidden, QDir::Name);
    }

    QTemporaryDir scratch;
    QString dataDir, dbPath, backupsDir;
    std::unique_ptr<Lib> library;
    std::vector<QString> notices;
};

TEST_F(LibraryBackup, BackupNowWritesOneWholeBackup)
{
    Lib& lib = openSeeded();
    // What a backup that died left behind, and a rollback journal that must not be replayed into the next copy.
    for (const char* leftover : { "tmp-backup.db", "tmp-backup.db-journal", "library-20200101-0000.db.gz.part" }) {
        QFile file(backupsDir + "/" + leftover);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("left over by a killed backup");
    }
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(backUp(lib));
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const QStringList files = backupFolder();
    ASSERT_EQ(files.size(), 1) << files.join(' ').toStdString();
    EXPECT_TRUE(isStamped(files[0])) << files[0].toStdString();
    const QString backup = backupsDir + "/" + files[0];
    EXPECT_EQ(checkedByTools(backup, scratch.path()), "ok");
    EXPECT_EQ(
        text(scratch.path() + "/checked.db", "SELECT COUNT(*) FROM sources"), QString::number(SeedLibrary::itemCount));

    const qint64 recorded = meta("last_backup").toLongLong();
    EXPECT_GE(recorded, before);
    EXPECT_LE(recorded, after);

    const QVariantList listed = lib.backups();
    ASSERT_EQ(listed.size(), 1);
    const QVariantMap entry = listed[0].toMap();
    const QFileInfo info(backup);
    EXPECT_EQ(entry.value("file").toString(), info.absoluteFilePath());
    EXPECT_EQ(entry.value("date").toString(), info.lastModified().toString("yyyy-MM-dd HH:mm"));
    EXPECT_EQ(entry.value("size").toLongLong(), info.size());
    EXPECT_EQ(entry.value("size").typeId(), int(QMetaType::LongLong));
    EXPECT_TRUE(notices.empty());
}

TEST_F(LibraryBackup, PruningFollowsOnlyGoodBackups)
{
    Lib& lib = openSeeded();
    lib.setBackupRetentionDays(1);
    struct Entry {
        const char* name;
        qint64 age;
        bool directory;
        bool listed;
        bool kept;
    };
    const Entry entries[] = {
        { "library-20200101-0000.db.gz", 2 * day, false, true, false },
        { "library-20200102-0000.db.gz", day - 3600, false, true, true },
        { "notes.txt", 30 * day, false, false, true },
        { "library-20200101-0000.db.gz.bak", 30 * day, false, false, true },
        { "Library-20200101-0000.DB.GZ", 30 * day, false, false, true },
        { "library-folder.db.gz", 30 * day, true, false, true },
    };
    for (const Entry& e : entries) {
        const QString path = backupsDir + "/" + e.name;
        if (e.directory) {
            ASSERT_TRUE(QDir().mkpath(path));
        } else {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("an older backup");
        }
        ASSERT_TRUE(setAge(path, e.age));
    }
    const QStringList before = backupFolder();

    {
        SCOPED_TRACE("a close that cannot flush");
        Database writer;
        ASSERT_TRUE(writer.open(dbPath));
        ASSERT_TRUE(writer.exec("INSERT OR REPLACE INTO library_meta(key, value) VALUES('last_backup', '12345')"));
        FailingCloses failing;
        EXPECT_FALSE(backUp(lib));
        EXPECT_EQ(backupFolder(), before);
        EXPECT_EQ(meta("last_backup"), "12345");
    }

    ASSERT_TRUE(backUp(lib));
    const QStringList after = backupFolder();
    QStringList listed;
    for (const QVariant& backup : lib.backups())
        listed << QFileInfo(backup.toMap().value("file").toString()).fileName();
    ASSERT_EQ(listed.size(), 2) << listed.join(' ').toStdString();
    EXPECT_TRUE(isStamped(listed[0])) << "newest first";
    for (const Entry& e : entries) {
        EXPECT_EQ(after.contains(e.name), e.kept) << e.name;
        EXPECT_EQ(listed.contains(e.name), e.listed && e.kept) << e.name;
    }
    EXPECT_NE(meta("last_backup"), "12345");

    QDir(backupsDir).removeRecursively();
    EXPECT_TRUE(lib.backups().isEmpty());
    // The folder comes back with the next backup.
    EXPECT_TRUE(backUp(lib));
    EXPECT_EQ(lib.backups().size(), 1);
}

TEST_F(LibraryBackup, RestoreBringsBackTheBackedUpStateAtTheNextStart)
{
    openSeeded();
    ASSERT_TRUE(rateAurora(dbPath, 100));
    ASSERT_TRUE(backUp(*library));
    const QString first = backupsDir + "/library-first.db.gz";
    ASSERT_TRUE(QFile::rename(stampedBackup(), first));
    ASSERT_TRUE(rateAurora(dbPath, 40));
    ASSERT_TRUE(backUp(*library));
    const QString second = stampedBackup();
    ASSERT_FALSE(second.isEmpty());
    ASSERT_TRUE(rateAurora(dbPath, 20));

    // A second restore before the restart replaces the first one.
    const QString notice = "The library will be restored the next time the player starts";
    EXPECT_TRUE(restore(*library, first));
    EXPECT_TRUE(restore(*library, QUrl::fromLocalFile(second).toString()));
    EXPECT_EQ(notices, (std::vector<QString> { notice, notice }));
    EXPECT_EQ(auroraRating(dbPath), "20") << "the live library stays in use until the restart";
    EXPECT_EQ(
        dataFolderFiles(), (QStringList { "library.db", "library.db-shm", "library.db-wal", "library.db.restore" }));

    close();
    Lib& restarted = open();
    EXPECT_TRUE(restarted.lastError().isEmpty()) << restarted.lastError().toStdString();
    EXPECT_EQ(auroraRating(dbPath), "40");
    EXPECT_EQ(text(dbPath, "SELECT value FROM library_meta WHERE key = 'schema_version'"), "1");
    EXPECT_EQ(auroraRating(dbPath + ".pre-restore"), "20");
    EXPECT_FALSE(QFileInfo::exists(dbPath + ".restore"));
    close();

    // A second restore puts the first kept copy's place to the newer one, the log included.
    ASSERT_TRUE(restore(open(), first));
    close();
    open();
    EXPECT_EQ(auroraRating(dbPath), "100");
    EXPECT_EQ(auroraRating(dbPath + ".pre-restore"), "40");
}

TEST_F(LibraryBackup, InterruptedSwapIsCompletedAtTheNextStart)
{
    // The state a start leaves when it dies right after putting the database aside: the database under the
    // kept name, its log (holding the latest rating) still under the live name, the restore file waiting.
    ASSERT_TRUE(SeedLibrary::write(dbPath, scratch.path() + "/media"));
    const QString restoreFile = dataDir + "/library.db.restore";
    ASSERT_TRUE(QFile::copy(dbPath, restoreFile));
    ASSERT_TRUE(rateAurora(restoreFile, 60));
    ASSERT_TRUE(rateInTheLogOnly(dbPath + ".pre-restore"));

    open();
    close();
    EXPECT_EQ(auroraRating(dbPath), "60");
    EXPECT_TRUE(QFileInfo::exists(dbPath + ".pre-restore-wal"));

    // The next restore, from a library closed cleanly (no log): the kept copy's old log must not stay
    // behind to be read as the log of the copy that now takes its name.
    ASSERT_TRUE(QFile::copy(dbPath, restoreFile));
    ASSERT_TRUE(rateAurora(restoreFile, 20));
    open();
    close();
    EXPECT_EQ(auroraRating(dbPath), "20");
    EXPECT_EQ(auroraRating(dbPath + ".pre-restore"), "60");
    EXPECT_EQ(text(dbPath + ".pre-restore", "PRAGMA integrity_check"), "ok");
}

// Whoever reads or copies the library file while the library opens it finds the library it was or the one it
// becomes, each whole: never an empty or half-made file, and never no file where there was one. Checked by copies
// taken all along and by every change of the file's name the kernel reports.
TEST_F(LibraryBackup, CopiesTakenWhileTheLibraryOpensHoldTheOldOrTheNewLibraryWhole)
{
    enum class Before { Nothing, EmptyFile, Library, Restore, RestoreWithLog };
    const struct {
        const char* name;
        Before before;
        // What the copies may hold, in any order; the last one holds the second. Empty: copies not judged.
        QStringList copies;
        const char* rating;
        int movedIn;
        // The Aurora rating of the library kept by a restore, which holds it without a log of its own.
        const char* kept;
    } cases[] = {
        { "a new library", Before::Nothing, { "absent", "rating <none>" }, "<none>", 1, nullptr },
        { "the empty file a reader's SQLite made first", Before::EmptyFile, { "empty", "rating <none>" }, "<none>", 1,
            nullptr },
        { "a library closed as the player closes", Before::Library, { "rating 20" }, "20", 0, nullptr },
        { "a restore", Before::Restore, { "rating 20", "rating 60" }, "60", 1, "20" },
        // A copy of the file alone, without its log, holds none of the library's last changes: no library in
        // this state can promise more of it. Its name still never goes.
        { "a restore beside the log of a process that was killed", Before::RestoreWithLog, {}, "60", 1, "80" },
    };
    const QString media = scratch.path() + "/media";
    const QString restoreFile = dbPath + ".restore";
    const QString kept = dbPath + ".pre-restore";
    const auto verdict = [](const QString& copy) -> QString {
        if (copy == "absent")
            return copy;
        if (QFileInfo(copy).size() == 0)
            return "empty";
        if (QString why; !kvr::ui::library::checkLibraryFile(copy, &why))
            return "not whole: " + why;
        return "rating " + auroraRating(copy);
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        QDir(dataDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dataDir));
        if (row.before == Before::EmptyFile) {
            QFile empty(dbPath);
            ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        }
        if (row.before >= Before::Library) {
            ASSERT_TRUE(SeedLibrary::write(dbPath, media));
            ASSERT_TRUE(rateAurora(dbPath, 20));
        }
        if (row.before >= Before::Restore) {
            ASSERT_TRUE(QFile::copy(dbPath, restoreFile));
            ASSERT_TRUE(rateAurora(restoreFile, 60));
        }
        if (row.before == Before::RestoreWithLog) {
            ASSERT_TRUE(rateInTheLogOnly(dbPath));
        }

        NameWatch names(dataDir);
        CopyLoop loop(dbPath, scratch.path() + "/copies");
        open();
        loop.stop();
        EXPECT_EQ(names.changesOf("library.db"), QStringList(row.movedIn, "moved in"));
        if (!row.copies.isEmpty()) {
            const QStringList copies = loop.copies();
            ASSERT_FALSE(copies.isEmpty());
            for (const QString& copy : copies)
                EXPECT_TRUE(row.copies.contains(verdict(copy))) << verdict(copy).toStdString();
            EXPECT_EQ(verdict(copies.last()), row.copies.last());
        }
        close();
        EXPECT_EQ(auroraRating(dbPath), row.rating);
        EXPECT_FALSE(QFileInfo::exists(dbPath + ".part"));
        if (row.kept) {
            EXPECT_FALSE(QFileInfo::exists(kept + "-wal"));
            EXPECT_EQ(auroraRating(kept), row.kept);
        }
    }

    // A link to a library on a disk that is not there now is no new library to make: the link stays.
    QDir(dataDir).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(dataDir));
    ASSERT_TRUE(QFile::link(scratch.path() + "/unmounted/library.db", dbPath));
    open();
    close();
    EXPECT_TRUE(QFileInfo(dbPath).isSymLink());
}

TEST_F(LibraryBackup, DamagedBackupsAreRefusedAndTheLiveLibraryStays)
{
    Lib& lib = openSeeded();
    ASSERT_TRUE(rateAurora(dbPath, 100));
    ASSERT_TRUE(backUp(lib));
    const QString good = stampedBackup();
    const QByteArray goodBytes = [&] {
        QFile file(good);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    ASSERT_GT(goodBytes.size(), 1000);
    ASSERT_TRUE(rateAurora(dbPath, 60));

    const auto write = [&](const QString& name, const QByteArray& bytes) {
        const QString path = scratch.path() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    };
    const QString half = write("half.db.gz", goodBytes.left(goodBytes.size() / 2));
    QByteArray noise(256 * 1024, '\0');
    QRandomGenerator(51).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    const QString random = write("random.db.gz", noise);
    const QString textFile = write("notes.txt", QByteArray("some notes, not a library\n").repeated(1000));
    ASSERT_TRUE(runTool("gzip", { "-k", textFile }, {}));
    // A whole backup of a library made by a newer version.
    const QString newer = scratch.path() + "/newer.db";
    {
        Database db;
        ASSERT_TRUE(db.open(newer));
        ASSERT_TRUE(db.ensureSchema());
        ASSERT_TRUE(db.exec("UPDATE library_meta SET value = '2' WHERE key = 'schema_version'"));
    }
    ASSERT_TRUE(runTool("gzip", { "-k", newer }, {}));

    for (const QString& bad : { half, random, textFile + ".gz", newer + ".gz", scratch.path() + "/missing.db.gz" }) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(restore(lib, bad));
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(dataFolderFiles(), (QStringList { "library.db", "library.db-shm", "library.db-wal" }));
    }
    close();
    open();
    EXPECT_EQ(auroraRating(dbPath), "60");
    EXPECT_FALSE(QFileInfo::exists(dbPath + ".pre-restore"));

    // zlib reads a file that is not compressed as it is: a plain library file restores.
    const QString plain = scratch.path() + "/plain.db";
    ASSERT_TRUE(runTool("gunzip", { "-c", good }, plain));
    EXPECT_TRUE(restore(*library, plain));
    close();
    open();
    EXPECT_EQ(auroraRating(dbPath), "100");
}

// A backup is a copy a restore takes: one of a damaged file fails, adds nothing, moves no date and prunes
// nothing, so the good backups from before the damage stay. The library then says the file is damaged, and
// leaves it as it is for the restore.
TEST_F(LibraryBackup, BackupOfADamagedLibraryFailsAndTheGoodOnesStay)
{
    Lib& lib = openSeeded();
    lib.setBackupRetentionDays(1);
    ASSERT_TRUE(backUp(lib));
    const QString good = backupsDir + "/library-20200101-0000.db.gz";
    ASSERT_TRUE(QFile::rename(stampedBackup(), good));
    ASSERT_TRUE(setAge(good, 3 * day));
    ASSERT_TRUE(stampLastBackup(dbPath));
    const QString lastBackup = meta("last_backup");
    close();
    ASSERT_TRUE(kvr::test::library::damageLibrary(dbPath, kvr::test::library::Damage::FlippedTablePage));
    const QByteArray damaged = [&] {
        QFile file(dbPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();

    Lib& reopened = open();
    // No check of the whole file at the start: it opens.
    EXPECT_EQ(reopened.lastError(), "");
    QSignalSpy errorChanged(&reopened, &Lib::errorChanged);
    const QStringList before = backupFolder();
    EXPECT_FALSE(backUp(reopened));
    EXPECT_EQ(backupFolder(), before);
    EXPECT_EQ(reopened.lastError(),
        "The library file is damaged; it is left untouched. Restore a backup in Library Folders & Settings.");
    EXPECT_EQ(errorChanged.count(), 1);
    EXPECT_TRUE(reopened.counts().value("tracks").toLongLong() == 0) << "the connection is closed";
    EXPECT_FALSE(backUp(reopened));
    EXPECT_EQ(backupFolder(), before);
    close();
    EXPECT_EQ(meta("last_backup"), lastBackup);
    const QByteArray after = [&] {
        QFile file(dbPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_TRUE(after == damaged);

    // The good backup from before the damage restores.
    Lib& last = open();
    EXPECT_TRUE(restore(last, good));
    close();
    open();
    EXPECT_EQ(library->lastError(), "");
    EXPECT_EQ(auroraRating(dbPath), "100");
}

TEST_F(LibraryBackup, BackupWhileAScanWrites)
{
    const QString music = scratch.path() + "/Music";
    ASSERT_TRUE(QDir().mkpath(music));
    // 3000 small files: the pass, whose written files are committed in groups, lasts well past its first progress
    // report however fast the machine.
    ASSERT_TRUE(segment(music,
        { "-f", "lavfi", "-i", "anoisesrc=d=1800:r=8000:a=0.5:seed=51", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "16k",
            "-segment_time", "0.6" },
        "a%04d.mp3"));
    for (const QString& name : QDir(music).entryList(QDir::Files))
        ASSERT_TRUE(setAge(music + "/" + name, 60));

    Lib& lib = open();
    // A slow start of the pass can outlast the start-up maintenance's delay.
    ASSERT_TRUE(stampLastBackup(dbPath));
    ASSERT_TRUE(lib.addFolder(music));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return lib.scanning() && lib.scanStatus().value("processed").toInt() > 0; }, 60000));
    int during = 0;
    int round = 0;
    while (lib.scanning() && during < 3) {
        ASSERT_TRUE(backUp(lib));
        const QString backup = stampedBackup();
        EXPECT_EQ(checkedByTools(backup, scratch.path()), "ok") << "round " << round;
        // Out of the stamped names, so that the next round's copy is the only stamped one even when the minute
        // changed in between.
        ASSERT_TRUE(QFile::rename(backup, backupsDir + QStringLiteral("/library-round%1.db.gz").arg(round)));
        ++round;
        // Counted only when the pass was still writing after the copy was taken.
        if (lib.scanning())
            ++during;
        QTest::qWait(200);
    }
    EXPECT_GE(during, 1);
}

// The state the moment hooks below share with the test's thread.
std::atomic<int> windowTicks { 0 };
std::atomic<std::thread::id> hookThread {};
std::atomic<bool> turnedWhileHeld { false };
std::atomic<int> heldAt { -1 };
std::atomic<int> holdAt { -1 };

// Waits on the backup's worker until ready() or a minute has passed; true when ready() came.
template <typename Ready> bool holdUntil(Ready ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds the backup once its copy is checked until the window's thread has handled more timer ticks: a
// backup that ran on that thread would hold it for the whole minute and find no tick.
void holdUntilTheWindowTurns(kvr::ui::library::BackupMoment moment)
{
    hookThread = std::this_thread::get_id();
    if (moment != kvr::ui::library::BackupMoment::Copied)
        return;
    const int ticks = windowTicks;
    turnedWhileHeld = holdUntil([ticks] { return windowTicks >= ticks + 5; });
}

// Holds the backup at the moment asked for until it is cancelled.
void holdUntilCancelled(kvr::ui::library::BackupMoment moment)
{
    if (int(moment) != holdAt)
        return;
    heldAt = int(moment);
    holdUntil([] { return kvr::ui::library::backupCancelRequested(); });
}

// Clears the moment seam also when a case fails half-way.
struct MomentHook {
    explicit MomentHook(kvr::ui::library::BackupMomentHook hook) { kvr::ui::library::setBackupMomentHook(hook); }
    ~MomentHook() { kvr::ui::library::setBackupMomentHook(nullptr); }
};

// Back Up Now returns at once; the copy, its check and its compression run on a worker while the window's
// thread goes on with its events, and the outcome arrives as a signal. The longest gap between the window's
// timer ticks is printed (the benchmarks measure it on a large library).
TEST_F(LibraryBackup, BackupRunsOffTheWindowThreadAndSignalsItsOutcome)
{
    ASSERT_TRUE(SeedLibrary::write(dbPath, scratch.path() + "/media"));
    ASSERT_TRUE(stampLastBackup(dbPath));
    Lib& lib = open();
    QSignalSpy finished(&lib, &Lib::backupFinished);
    QSignalSpy running(&lib, &Lib::backupRunningChanged);
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(16);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        ++windowTicks;
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    MomentHook hook(holdUntilTheWindowTurns);
    clock.start();
    ticks.start();

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(lib.backupNow());
    EXPECT_TRUE(lib.backupRunning());
    EXPECT_EQ(running.count(), 1);
    EXPECT_FALSE(lib.backupNow()) << "one backup at a time";
    EXPECT_TRUE(finished.isEmpty());
    ASSERT_TRUE(finished.wait(120000));
    ticks.stop();
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_FALSE(lib.backupRunning());
    EXPECT_EQ(running.count(), 2);
    EXPECT_NE(hookThread.load(), std::this_thread::get_id());
    EXPECT_TRUE(turnedWhileHeld);
    std::printf("longest gap between the window's timer ticks during the backup: %lld ms\n", longest);

    const QStringList files = backupFolder();
    ASSERT_EQ(files.size(), 1) << files.join(' ').toStdString();
    EXPECT_TRUE(isStamped(files[0])) << files[0].toStdString();
    EXPECT_EQ(checkedByTools(backupsDir + "/" + files[0], scratch.path()), "ok");
    EXPECT_GE(meta("last_backup").toLongLong(), before);
}

// The player quits while a backup runs: the backup stops at its next stage, and no copy, no part-written file
// and no backup of it is left; the older backups, the date of the last one and the library stay as they were.
TEST_F(LibraryBackup, QuitDuringABackupLeavesNothingOfIt)
{
    using kvr::ui::library::BackupMoment;
    ASSERT_TRUE(SeedLibrary::write(dbPath, scratch.path() + "/media"));
    ASSERT_TRUE(padLibrary(dbPath));
    ASSERT_TRUE(stampLastBackup(dbPath));
    const QString lastBackup = meta("last_backup");
    const QString older = writeOlderBackup();
    MomentHook hook(holdUntilCancelled);
    for (const BackupMoment moment :
        { BackupMoment::Copying, BackupMoment::Copied, BackupMoment::Compressing, BackupMoment::Renaming }) {
        SCOPED_TRACE(int(moment));
        holdAt = int(moment);
        heldAt = -1;
        Lib& lib = open();
        lib.setBackupRetentionDays(1);
        QSignalSpy finished(&lib, &Lib::backupFinished);
        ASSERT_TRUE(lib.backupNow());
        ASSERT_TRUE(QTest::qWaitFor([&] { return heldAt == int(moment); }, 120000));
        close();
        EXPECT_TRUE(finished.isEmpty());
        EXPECT_EQ(backupFolder(), QStringList { QFileInfo(older).fileName() });
        EXPECT_EQ(meta("last_backup"), lastBackup);
        EXPECT_EQ(text(dbPath, "PRAGMA integrity_check"), "ok");
    }
}

// Holds the backup at the moment asked for until it is cancelled and then until the test lets it go: a worker
// stuck in one step for longer than a quit waits.
std::atomic<bool> letGo { false };
void holdPastTheCancel(kvr::ui::library::BackupMoment moment)
{
    if (int(moment) != holdAt)
        return;
    heldAt = int(moment);
    holdUntil([] { return kvr::ui::library::backupCancelRequested() && letGo; });
}

// A quit that ends the process (the library is never deleted) during the copy or the compression: what the
// backup wrote is gone when the quit's call returns, whether the worker ended in the time the quit gives it or
// not, and nothing of it comes back once a stuck worker goes on.
TEST_F(LibraryBackup, QuitThatEndsTheProcessLeavesNothingOfTheBackup)
{
    using kvr::ui::library::BackupMoment;
    ASSERT_TRUE(SeedLibrary::write(dbPath, scratch.path() + "/media"));
    ASSERT_TRUE(padLibrary(dbPath));
    ASSERT_TRUE(stampLastBackup(dbPath));
    const QString older = writeOlderBackup();
    const struct {
        BackupMoment moment;
        kvr::ui::library::BackupMomentHook hook;
        bool workerEndsInTime;
    } table[] = {
        { BackupMoment::Copying, holdUntilCancelled, true },
        { BackupMoment::Copying, holdPastTheCancel, false },
        { BackupMoment::Compressing, holdUntilCancelled, true },
        { BackupMoment::Compressing, holdPastTheCancel, false },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << int(row.moment) << (row.workerEndsInTime ? " ends" : " stuck"));
        MomentHook hook(row.hook);
        holdAt = int(row.moment);
        heldAt = -1;
        letGo = false;
        Lib& lib = open();
        lib.holdStartup();
        ASSERT_TRUE(lib.backupNow());
        ASSERT_TRUE(QTest::qWaitFor([&] { return heldAt == int(row.moment); }, 120000));
        ASSERT_NE(backupFolder(), QStringList { QFileInfo(older).fileName() }) << "the backup has written nothing";

        // A worker that ends in time reports nothing left running; on a busy machine it may not get its turn.
        const bool leftRunning = lib.cancelWorkForExit();
        if (!row.workerEndsInTime) {
            EXPECT_TRUE(leftRunning);
        }
        EXPECT_EQ(backupFolder(), QStringList { QFileInfo(older).fileName() });
        letGo = true;
        close();
        EXPECT_EQ(backupFolder(), QStringList { QFileInfo(older).fileName() });
    }
    EXPECT_EQ(text(dbPath, "PRAGMA integrity_check"), "ok");
}

// Writes through another connection between the steps of the online copy, as a scan commits its groups: the
// copy neither starts over nor takes them in, and the backup holds the library as it was when it began.
std::atomic<int> stepWrites { 0 };
QString stepWritesPath;
void writeBetweenSteps(kvr::ui::library::BackupMoment moment)
{
    if (moment != kvr::ui::library::BackupMoment::Copying || stepWrites >= 10)
        return;
    const int n = ++stepWrites;
    Database db;
    if (!db.open(stepWritesPath))
        return;
    Statement rate = db.prepare("INSERT OR REPLACE INTO source_ratings(source_id, rating) "
                                "SELECT id, ?1 FROM items WHERE title = 'Aurora'");
    rate.bindInt64(1, n * 10);
    Statement mark = db.prepare("INSERT OR REPLACE INTO library_meta(key, value) VALUES('written-between-steps', ?1)");
    mark.bindInt64(1, n);
    if (rate.run() && mark.run())
        return;
    std::fprintf(stderr, "the write between copy steps failed\n");
}

TEST_F(LibraryBackup, WritesBetweenCopyStepsLeaveTheBackupAsItBegan)
{
    ASSERT_TRUE(SeedLibrary::write(dbPath, scratch.path() + "/media"));
    ASSERT_TRUE(padLibrary(dbPath));
    ASSERT_TRUE(stampLastBackup(dbPath));
    const QString ratingBefore = auroraRating(dbPath);
    stepWrites = 0;
    stepWritesPath = dbPath;
    MomentHook hook(writeBetweenSteps);
    Lib& lib = open();
    lib.holdStartup();
    ASSERT_TRUE(backUp(lib));
    EXPECT_EQ(stepWrites, 10);
    EXPECT_EQ(meta("written-between-steps"), "10");
    EXPECT_EQ(auroraRating(dbPath), "100");

    const QString backup = stampedBackup();
    EXPECT_EQ(checkedByTools(backup, scratch.path()), "ok");
    const QString plain = scratch.path() + "/checked.db";
    EXPECT_EQ(auroraRating(plain), ratingBefore);
    EXPECT_EQ(text(plain, "SELECT value FROM library_meta WHERE key = 'written-between-steps'"), "<none>");
    EXPECT_EQ(text(plain, "SELECT COUNT(*) FROM sources WHERE uri LIKE '/padding/%'"), "20000");
}

// One run of the probe's backup, read line by line.
class BackupRun {
public:
    explicit BackupRun(const QString& dbPath, const QString& stopAt = {})
    {
        QStringList args { "backup", dbPath };
        if (!stopAt.isEmpty())
            args << "--stop-at" << stopAt;
        process_.setProgram(QStringLiteral(KVR_LIBRARY_SCAN_PROBE));
        process_.setArguments(args);
        process_.start();
    }
    ~BackupRun() { kill(); }

    // Reads lines until one equals `line`; false when the process ends first.
    bool waitFor(const QByteArray& line)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (std::chrono::steady_clock::now() < deadline) {
            while (process_.canReadLine()) {
                if (process_.readLine().trimmed() == line)
                    return true;
            }
            if (process_.state() == QProcess::NotRunning && !process_.canReadLine())
                return false;
            process_.waitForReadyRead(1000);
        }
        return false;
    }
    void kill()
    {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished(30000);
        }
    }
    QByteArray errors() { return process_.readAllStandardError(); }

private:
    QProcess process_;
};

// A library file of over 50 MB (110,000 sources), whose backup and restore take a while. The extra tags are
// JSON text as the scanner writes them: random bytes, which no library holds, made every compression on the
// backup's worker three times the work.
bool writeLargeLibrary(const QString& path)
{
    Database db;
    return db.open(path) && db.ensureSchema()
        && db.exec("INSERT INTO sources(uri, kind, size_bytes, extra_json) "
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 110000) "
                   "SELECT '/music/' || i || '-' || hex(randomblob(16)) || '.mp3', 'audio', i, "
                   "printf('{\"encoder\":\"LAME3.100\",\"bitrate\":%d,\"comment\":\"%s\",\"lyrics\":\"%.290c\"}', "
                   "i * 7, hex(randomblob(4)), 'l') FROM n");
}

// What tells two large libraries apart.
const QString fingerprintSql = "SELECT COUNT(*) || ':' || SUM(size_bytes) || ':' || SUM(length(extra_json)) "
                               "|| ':' || MAX(uri) FROM sources";

TEST_F(LibraryBackup, KilledBackupsLeaveTheLibraryAndEveryListedBackupWhole)
{
    ASSERT_TRUE(writeLargeLibrary(dbPath));
    ASSERT_GE(QFileInfo(dbPath).size(), 50'000'000);
    const QString fingerprint = text(dbPath, fingerprintSql);

    {
        BackupRun run(dbPath);
        ASSERT_TRUE(run.waitFor("backup ok")) << run.errors().toStdString();
    }
    for (const char* moment : { "copying", "copied", "compressing", "renaming" }) {
        SCOPED_TRACE(moment);
        {
            BackupRun run(dbPath, moment);
            ASSERT_TRUE(run.waitFor(QByteArray("moment ") + moment)) << run.errors().toStdString();
            run.kill();
        }
        EXPECT_EQ(text(dbPath, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(text(dbPath, fingerprintSql), fingerprint);

        Lib& lib = open();
        const QVariantList listed = lib.backups();
        ASSERT_FALSE(listed.isEmpty());
        for (const QVariant& backup : listed) {
            const QString file = backup.toMap().value("file").toString();
            EXPECT_TRUE(file.endsWith(".db.gz")) << file.toStdString();
            EXPECT_TRUE(restore(lib, file)) << file.toStdString();
            ASSERT_TRUE(QFile::remove(dbPath + ".restore"));
        }
        close();
    }

    // The next backup clears what the killed ones left.
    BackupRun run(dbPath);
    ASSERT_TRUE(run.waitFor("backup ok")) << run.errors().toStdString();
    for (const QString& name : backupFolder())
        EXPECT_TRUE(isStamped(name)) << name.toStdString();
}

// Restore returns at once: the gunzip and the check of the backup run on a worker, a backup may run beside it,
// and the outcome arrives as a signal. The library's deletion stops a restore under way and leaves nothing of it;
// a quit that ends the process does not wait, and the next start removes the part file it left.
TEST_F(LibraryBackup, RestoreRunsOnAWorkerAndAQuitLeavesNothingOfIt)
{
    ASSERT_TRUE(writeLargeLibrary(dbPath));
    ASSERT_TRUE(stampLastBackup(dbPath));
    const QString fingerprint = text(dbPath, fingerprintSql);
    Lib& lib = open();
    ASSERT_TRUE(backUp(lib));
    const QString good = stampedBackup();
    const auto restoreFiles = [&] { return dataFolderFiles().filter(".restore"); };

    QSignalSpy finished(&lib, &Lib::restoreFinished);
    QSignalSpy running(&lib, &Lib::restoreRunningChanged);
    QSignalSpy backedUp(&lib, &Lib::backupFinished);
    ASSERT_TRUE(lib.restoreBackup(good));
    EXPECT_TRUE(lib.restoreRunning());
    EXPECT_EQ(running.count(), 1);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dbPath + ".restore"));
    EXPECT_FALSE(lib.restoreBackup(good)) << "one restore at a time";
    EXPECT_TRUE(lib.backupNow());
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1 && backedUp.count() == 1; }, 240000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(backedUp.at(0).at(0).toBool());
    EXPECT_FALSE(lib.restoreRunning());
    EXPECT_EQ(running.count(), 2);
    EXPECT_EQ(notices, std::vector<QString> { "The library will be restored the next time the player starts" });
    EXPECT_EQ(restoreFiles(), QStringList { "library.db.restore" });
    EXPECT_EQ(text(dbPath + ".restore", fingerprintSql), fingerprint);
    ASSERT_TRUE(QFile::remove(dbPath + ".restore"));

    {
        SCOPED_TRACE("deleted while it runs");
        QSignalSpy ended(&open(), &Lib::restoreFinished);
        ASSERT_TRUE(library->restoreBackup(good));
        close();
        EXPECT_TRUE(ended.isEmpty());
        EXPECT_EQ(restoreFiles(), QStringList());
    }
    {
        SCOPED_TRACE("a quit that ends the process");
        ASSERT_TRUE(open().restoreBackup(good));
        // The quit waits for none of it: the restore is left, or it ended at the cancel (a worker that reaches its
        // next check at once may end before the look).
        library->cancelWorkForExit();
        close();
        QFile part(dbPath + ".restore.part");
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write("what a process that ended mid-restore left");
        part.close();
        open();
        EXPECT_EQ(restoreFiles(), QStringList());
        EXPECT_EQ(text(dbPath, fingerprintSql), fingerprint);
    }
}

} // namespace

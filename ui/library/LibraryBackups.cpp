#include "ui/library/LibraryBackups.h"

#include "ui/PostedCall.h"
#include "ui/library/BackupFiles.h"
#include "ui/library/Library.h"
#include "ui/library/Statement.h"
#include "ui/library/WorkerThread.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

#include <unistd.h>

#include <memory>
#include <vector>

namespace kvr::ui::library {

namespace {

constexpr unsigned restoreChunk = 1 << 16;
constexpr qint64 secondsPerDay = 86400;

const QString backupPattern = QStringLiteral("library-*.db.gz");

QFileInfoList backupFiles(const QString& dir, QDir::SortFlags sort)
{
    return QDir(dir).entryInfoList({ backupPattern }, QDir::Files | QDir::CaseSensitive, sort);
}

// Ends a check whose backup was cancelled: SQLite calls it every few thousand steps of the statement.
int stopWhenCancelled(void* cancelled)
{
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

QString firstText(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    QString text;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        if (const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)))
            text = QString::fromUtf8(value, sqlite3_column_bytes(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
}

// Why the open library file is no library this version can use; empty when it is one.
QString damageOf(sqlite3* db)
{
    if (const QString verdict = firstText(db, "PRAGMA integrity_check"); verdict != QLatin1String("ok")) {
        return QStringLiteral("integrity_check: %1")
            .arg(verdict.isEmpty() ? QString::fromUtf8(sqlite3_errmsg(db)) : verdict.left(200));
    }
    if (const QString version = firstText(db, "SELECT value FROM library_meta WHERE key='schema_version'");
        version != QString::number(Database::schemaVersion))
        return QStringLiteral("schema version %1").arg(version.isEmpty() ? QStringLiteral("none") : version);
    return {};
}

enum class RestoreOutcome { Restored, Failed, Cancelled };

// Decompresses the backup at source beside the library as "<dbPath>.restore", which the next start swaps in:
// written under another name and renamed only once checked, so the swap takes only a whole file. Stops between
// chunks, or within the check, once cancel is set; what it wrote is removed then, and a process that ends
// first leaves only the part file, which the next start removes.
RestoreOutcome prepareRestore(const QString& source, const QString& dbPath, const std::atomic<bool>& cancel)
{
    const QString restore = dbPath + QStringLiteral(".restore");
    const QString part = restore + QStringLiteral(".part");

    GzipStream in;
    if (!in.open(source, "rbe")) {
        qWarning() << "library: restore failed: cannot open" << source;
        return RestoreOutcome::Failed;
    }
    QFile out(part);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "library: restore failed: cannot create" << part << out.errorString();
        return RestoreOutcome::Failed;
    }
    std::vector<char> chunk(restoreChunk);
    bool ok = true;
    while (!cancel) {
        const int got = in.read(chunk.data(), restoreChunk);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (out.write(chunk.data(), got) != got) {
            ok = false;
            break;
        }
    }
    // zlib reports a stream cut short only here.
    ok = in.close() == Z_OK && ok;
    ok = ok && !cancel && out.flush() && ::fsync(out.handle()) == 0;
    out.close();
    if (!ok && !cancel) {
        qWarning() << "library: restore failed: cannot read" << source << "or write" << part;
    } else if (QString why; ok && !checkLibraryFile(part, &why, &cancel)) {
        // A cancel interrupts the check, which then proves nothing about the file.
        if (!cancel)
            qWarning().noquote() << "library: restore failed:" << source
                                 << "holds no library this version can use:" << why;
        ok = false;
    } else if (ok && (cancel || !renameOver(part, restore))) {
        if (!cancel)
            qWarning() << "library: restore failed: cannot rename" << part << "to" << restore;
        ok = false;
    }
    if (ok)
        return RestoreOutcome::Restored;
    QFile::remove(part);
    if (cancel) {
        qInfo().noquote() << "library: restore cancelled; nothing of it is left";
        return RestoreOutcome::Cancelled;
    }
    return RestoreOutcome::Failed;
}

// Whether the log beside the library file at path holds nothing: the file alone is then the whole library.
bool logIsEmpty(const QString& path)
{
    const QFileInfo log(path + QStringLiteral("-wal"));
    return !log.exists() || log.size() == 0;
}

// Folds the log of the library at dbPath into its file, on a connection of its own, as SQLite's last connection
// does when it closes; true when no log with anything in it is left. Call it before anything else opens the file.
bool foldLog(const QString& dbPath)
{
    if (logIsEmpty(dbPath))
        return true;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return logIsEmpty(dbPath);
}

} // namespace

bool checkLibraryFile(const QString& path, QString* why, const std::atomic<bool>* cancelled)
{
    // Immutable: read without locks, log or shared-memory index, so the check leaves nothing beside the file.
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded() + "?immutable=1";
    sqlite3* db = nullptr;
    QString reason;
    if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        reason = QStringLiteral("cannot open it: %1").arg(QString::fromUtf8(db ? sqlite3_errmsg(db) : ""));
    } else {
        // The connection's own handler watches the flag: an interrupt from another thread that lands just before
        // the statement starts is lost, and the whole check would run on.
        if (cancelled)
            sqlite3_progress_handler(db, 4096, stopWhenCancelled, const_cast<std::atomic<bool>*>(cancelled));
        reason = damageOf(db);
    }
    sqlite3_close(db);
    if (why)
        *why = reason;
    return reason.isEmpty();
}

void swapInRestoredDatabase(const QString& dbPath)
{
    // Whatever a restore that died mid-way wrote is of no use to anyone.
    QFile::remove(dbPath + QStringLiteral(".restore.part"));
    const QString restore = dbPath + QStringLiteral(".restore");
    if (!QFileInfo::exists(restore))
        return;
    const QString wal = dbPath + QStringLiteral("-wal");
    const QString kept = dbPath + QStringLiteral(".pre-restore");
    const QString keptWal = kept + QStringLiteral("-wal");
    const auto removeKept = [&] {
        // An older kept copy goes with its log: left behind, that log would pair with the copy replacing it.
        return removeIfPresent(keptWal) && removeIfPresent(kept + QStringLiteral("-shm")) && removeIfPresent(kept);
    };

    // The library keeps its name until the restored file takes it over in one rename, so whoever reads or copies
    // it meanwhile finds the one library or the other, whole. That needs the file to hold the library without its
    // log; the kept copy is then a second name of the same file.
    if (QFileInfo::exists(dbPath) && foldLog(dbPath)) {
        if (!removeKept()) {
            qWarning() << "library: cannot put the library aside for the restore; it stays in use";
            return;
        }
        if (::link(QFile::encodeName(dbPath).constData(), QFile::encodeName(kept).constData()) == 0) {
            // The log is empty and the index describes the previous file: neither may pair with the restored one.
            QFile::remove(wal);
            QFile::remove(dbPath + QStringLiteral("-shm"));
            if (!renameOver(restore, dbPath)) {
                QFile::remove(kept);
                qWarning() << "library: cannot move the restored library into place; the next start tries again";
                return;
            }
            qInfo() << "library: restored the prepared backup; the previous library is kept as" << kept;
            return;
        }
        // A file system without hard links: the library is moved aside as below.
    }

    // A log that cannot be folded in, or a swap a start left half-done: the library moves aside with its log, and
    // for a moment its name holds nothing.
    bool movedLive = false;
    if (QFileInfo::exists(dbPath)) {
        if (!removeKept() || !renameOver(dbPath, kept)) {
            qWarning() << "library: cannot put the library aside for the restore; it stays in use";
            return;
        }
        movedLive = true;
    }
    // Its own step, so that a start that died right after the database moved still moves the log after it.
    bool movedWal = false;
    if (QFileInfo::exists(wal)) {
        if (!renameOver(wal, keptWal)) {
            // Never leave the log beside the restored file: put the database back with it.
            renameOver(kept, dbPath);
            qWarning() << "library: cannot put the library's log aside for the restore; the library stays in use";
            return;
        }
        movedWal = true;
    }
    QFile::remove(dbPath + QStringLiteral("-shm"));
    if (!renameOver(restore, dbPath)) {
        if (movedLive || movedWal) {
            renameOver(kept, dbPath);
            if (movedWal)
                renameOver(keptWal, wal);
        }
        qWarning() << "library: cannot move the restored library into place; the next start tries again";
        return;
    }
    qInfo() << "library: restored the prepared backup; the previous library is kept as" << kept;
}

void createNewLibraryWhole(const QString& dbPath)
{
    const QString part = dbPath + QStringLiteral(".part");
    const auto removePart = [&part] {
        for (const char* suffix : { "", "-journal", "-wal", "-shm" })
            QFile::remove(part + QLatin1String(suffix));
    };
    // What a start that died while making one left.
    removePart();
    // Nothing yet, or the empty file SQLite leaves when a reader opens the name before the library is made. A link,
    // even one to nothing (a library on a disk that is not there now), is the user's and stays.
    const QFileInfo file(dbPath);
    if (file.isSymLink() || (file.exists() && !(file.isFile() && file.size() == 0 && logIsEmpty(dbPath))))
        return;

    bool made = false;
    {
        Database fresh;
        made = fresh.open(part) && fresh.ensureSchema();
    }
    // Closed as its only connection, the new file has taken in its log.
    made = made && logIsEmpty(part) && syncFile(part);
    if (made) {
        // Beside no library, a log or an index can only be stale, and a log paired with the new file would damage it.
        QFile::remove(dbPath + QStringLiteral("-wal"));
        QFile::remove(dbPath + QStringLiteral("-shm"));
        made = renameOver(part, dbPath);
    }
    if (!made) {
        removePart();
        qWarning() << "library: cannot make the new library beside" << dbPath << "; it is made in place";
    }
}

bool Library::backupNow()
{
    // One at a time; a library that is not open has nothing to copy.
    if (backupWorker)
        return false;
    if (!db.isOpen()) {
        qWarning() << "library: backup failed: the library is not open";
        return false;
    }
    // The last one's thread ended long ago: joining it costs nothing now.
    endedBackup.reset();
    // The worker calls back as its last act, on its own thread: the outcome is posted here. With this object as
    // context, an outcome still queued when it is deleted is dropped with it.
    backupWorker = std::make_unique<BackupWorker>(dbPath, backupsDir,
        [this](BackupWorker::Outcome outcome) { postCall(this, [this, outcome] { onBackupFinished(outcome); }); });
    emit backupRunningChanged();
    return true;
}

void Library::onBackupFinished(BackupWorker::Outcome outcome)
{
    // The worker has handed over its outcome and is at its end; it is joined by the next backup (or the
    // destructor), not here, where a busy machine could keep this thread waiting for the worker's last turn.
    endedBackup = std::move(backupWorker);
    const bool saved = outcome == BackupWorker::Outcome::Saved;
    if (saved) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        Statement record = db.prepare("INSERT OR REPLACE INTO library_meta(key, value) VALUES('last_backup', ?1)");
        record.bindText(1, QString::number(now));
        record.run();
        record.finalize();
        // Only after a good backup: a run of failures never thins out the backups that still work.
        const qint64 cutoff = now - qint64(backupDays) * secondsPerDay;
        for (const QFileInfo& backup : backupFiles(backupsDir, QDir::NoSort)) {
            if (backup.lastModified().toSecsSinceEpoch() < cutoff)
                QFile::remove(backup.absoluteFilePath());
        }
    } else if (outcome == BackupWorker::Outcome::Damaged) {
        setAsideDamagedFile();
    }
    emit backupRunningChanged();
    emit backupFinished(saved);
}

QVariantList Library::backups() const
{
    QVariantList list;
    for (const QFileInfo& backup : backupFiles(backupsDir, QDir::Time)) {
        list.append(QVariantMap {
            { QStringLiteral("file"), backup.absoluteFilePath() },
            { QStringLiteral("date"),
                backup.lastModified().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) },
            { QStringLiteral("size"), qlonglong(backup.size()) },
        });
    }
    return list;
}

bool Library::restoreBackup(const QString& file)
{
    // One at a time; the settings window keeps its Restore buttons disabled meanwhile. Without a scanner the
    // library belongs to another process of the player, which would find its file replaced under it.
    if (restoreWorker || !scanner)
        return false;
    // The last one's thread ended long ago: joining it costs nothing now.
    endedRestore.reset();
    // The gunzip and the check of a large library take long: they run on a worker, whose outcome is posted
    // here (with this object as context, one still queued when it is deleted is dropped with it). A cancelled
    // restore is a quit's, and nobody waits for its outcome any more.
    restoreWorker = std::make_unique<WorkerThread>(
        "kvr-restore", [this, source = localPath(file), dbPath = dbPath](const std::atomic<bool>& cancel) {
            const RestoreOutcome outcome = prepareRestore(source, dbPath, cancel);
            if (outcome != RestoreOutcome::Cancelled) {
                const bool restored = outcome == RestoreOutcome::Restored;
                postCall(this, [this, restored] { onRestoreFinished(restored); });
            }
        });
    emit restoreRunningChanged();
    return true;
}

void Library::onRestoreFinished(bool restored)
{
    // Joined by the next restore or the destructor: the worker may not have returned yet.
    endedRestore = std::move(restoreWorker);
    if (restored)
        emit notice(tr("The library will be restored the next time the player starts"));
    emit restoreRunningChanged();
    emit restoreFinished(restored);
}

} // namespace kvr::ui::library

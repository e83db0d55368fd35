#include "ui/library/BackupWorker.h"

#include "engine/LeftThreads.h"

#include "ui/library/BackupFiles.h"
#include "ui/library/GzipStream.h"
#include "ui/library/LibraryBackups.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

namespace kvr::ui::library {

namespace {

constexpr qint64 compressChunk = 1 << 20;
// Pages the online copy takes per step (1 MiB at the default page size): a cancel waits for one step at most.
constexpr int copyStepPages = 256;
// Below normal: the window's thread wins every tie with the backup.
constexpr int workerNice = 10;

// A backup still being written. Never listed or pruned; the next backup removes what a dead one left.
const QString partPattern = QStringLiteral("library-*.db.gz.part");

// Set by tests while no backup runs; read on the worker.
std::atomic<BackupMomentHook> momentHook { nullptr };
// The cancel flag of the backup the calling thread runs, for a hook that holds it.
thread_local const std::atomic<bool>* runningCancel = nullptr;

void reach(BackupMoment moment)
{
    if (const BackupMomentHook hook = momentHook)
        hook(moment);
}

// The online copy with the companions SQLite may leave beside it. A rollback journal left by a copy that
// died would be taken for a hot journal of the next copy and played back into it.
void removeCopy(const QString& tmp)
{
    for (const char* suffix : { "", "-journal", "-wal", "-shm" })
        QFile::remove(tmp + QLatin1String(suffix));
}

void removeParts(const QString& dir)
{
    for (const QString& name : QDir(dir).entryList({ partPattern }, QDir::Files | QDir::CaseSensitive))
        QFile::remove(dir + QLatin1Char('/') + name);
}

QString sqliteError(sqlite3* db)
{
    return QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
}

// Copies source into target a few hundred pages at a time, seeing cancel between the steps. The source holds
// one read transaction across all of them (BEGIN takes no snapshot; its first read does): the copy is the one
// state of the library it began with, however long it takes, and a scanner's commits in between neither
// restart it nor, in a long scan, keep it from ever ending. The error text; empty when done or cancelled.
QString copyInSteps(sqlite3* source, sqlite3* target, const std::atomic<bool>& cancel, bool& cancelled)
{
    if (sqlite3_exec(source, "BEGIN; SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
        return QStringLiteral("cannot read the library: %1").arg(sqliteError(source));
    QString error;
    if (sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main")) {
        int stepped = SQLITE_OK;
        while (!(cancelled = cancel.load())) {
            stepped = sqlite3_backup_step(backup, copyStepPages);
            if (stepped != SQLITE_OK)
                break;
            reach(BackupMoment::Copying);
        }
        sqlite3_backup_finish(backup);
        if (!cancelled && stepped != SQLITE_DONE)
            error = sqliteError(target);
    } else {
        error = sqliteError(target);
    }
    sqlite3_exec(source, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
}

// The online copy from a read connection of its own, without the window's connection.
BackupWorker::Outcome onlineCopy(const QString& dbPath, const QString& tmp, const std::atomic<bool>& cancel)
{
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    QString error;
    bool cancelled = false;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = QStringLiteral("cannot open the library: %1").arg(sqliteError(source));
    } else if (sqlite3_open_v2(tmp.toUtf8().constData(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        error = QStringLiteral("cannot create the copy: %1").arg(sqliteError(target));
    } else {
        sqlite3_busy_timeout(source, 5000);
        error = copyInSteps(source, target, cancel, cancelled);
    }
    sqlite3_close(target);
    sqlite3_close(source);
    if (cancelled)
        return BackupWorker::Outcome::Cancelled;
    if (!error.isEmpty()) {
        qWarning().noquote() << "library: backup failed: the online copy into" << tmp << "did not complete:" << error;
        return BackupWorker::Outcome::Failed;
    }
    return BackupWorker::Outcome::Saved;
}

// The online copy at tmp as one gzip stream at level 6 into part; Cancelled between chunks once asked.
BackupWorker::Outcome compress(const QString& tmp, const QString& part, const std::atomic<bool>& cancel)
{
    using Outcome = BackupWorker::Outcome;
    QFile in(tmp);
    if (!in.open(QIODevice::ReadOnly)) {
        qWarning() << "library: backup failed: cannot read" << tmp << in.errorString();
        return Outcome::Failed;
    }
    GzipStream out;
    if (!out.open(part, "wb6e")) {
        qWarning() << "library: backup failed: cannot create" << part;
        return Outcome::Failed;
    }
    std::vector<char> chunk(compressChunk);
    Outcome outcome = Outcome::Saved;
    bool first = true;
    for (;;) {
        if (cancel) {
            outcome = Outcome::Cancelled;
            break;
        }
        const qint64 got = in.read(chunk.data(), compressChunk);
        if (got <= 0) {
            outcome = got == 0 ? Outcome::Saved : Outcome::Failed;
            break;
        }
        if (out.write(chunk.data(), static_cast<unsigned>(got)) != got) {
            outcome = Outcome::Failed;
            break;
        }
        if (std::exchange(first, false))
            reach(BackupMoment::Compressing);
    }
    const int closed = out.close();
    if (outcome == Outcome::Saved && closed != Z_OK) {
        qWarning() << "library: backup failed: closing" << part << "gave zlib error" << closed;
        outcome = Outcome::Failed;
    } else if (outcome == Outcome::Failed) {
        qWarning() << "library: backup failed: writing" << part;
    }
    return outcome;
}

} // namespace

void setBackupMomentHook(BackupMomentHook hook)
{
    momentHook = hook;
}

bool backupCancelRequested()
{
    return runningCancel && *runningCancel;
}

BackupWorker::BackupWorker(QString dbPath, QString backupsDir, Finished finished)
    : dbPath_(std::move(dbPath))
    , backupsDir_(std::move(backupsDir))
    , finished_(std::move(finished))
    , thread_([this] { run(); })
{
}

BackupWorker::~BackupWorker()
{
    cancel();
    if (thread_.joinable())
        thread_.join();
}

void BackupWorker::run()
{
    pthread_setname_np(pthread_self(), "kvr-backup");
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), workerNice);
    runningCancel = &cancel_;
    Outcome outcome = Outcome::Failed;
    try {
        outcome = backUp();
    } catch (const std::exception& e) {
        qWarning().noquote() << "library: backup failed:" << e.what();
    } catch (...) {
        qWarning().noquote() << "library: backup failed";
    }
    if (outcome == Outcome::Cancelled)
        qInfo().noquote() << "library: backup cancelled; nothing of it is left";
    runningCancel = nullptr;
    try {
        if (finished_)
            finished_(outcome);
    } catch (...) {
        qWarning().noquote() << "library: the backup's result could not be handed over";
    }
    std::lock_guard lock(endMutex_);
    ended_ = true;
    endedChanged_.notify_all();
    if (left_)
        kvr::engine::noteLeftThreadEnded();
}

bool BackupWorker::cancelForExit(int boundMs)
{
    cancel();
    {
        std::unique_lock lock(endMutex_);
        if (endedChanged_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return ended_; }))
            return true;
    }
    // The worker is stuck in a step longer than a quit can wait: what it wrote goes now. It sees the cancel
    // before it would write anything new, and the process ends right after.
    {
        std::lock_guard lock(endMutex_);
        if (!ended_ && !left_) {
            left_ = true;
            kvr::engine::noteThreadLeft();
        }
    }
    removeCopy(backupsDir_ + QStringLiteral("/tmp-backup.db"));
    removeParts(backupsDir_);
    return false;
}

BackupWorker::Outcome BackupWorker::backUp()
{
    QDir().mkpath(backupsDir_);
    const QString tmp = backupsDir_ + QStringLiteral("/tmp-backup.db");
    removeCopy(tmp);
    removeParts(backupsDir_);
    if (cancel_)
        return Outcome::Cancelled;
    if (const Outcome copied = onlineCopy(dbPath_, tmp, cancel_); copied != Outcome::Saved) {
        removeCopy(tmp);
        return copied;
    }
    const QString target = backupsDir_
        + QStringLiteral("/library-%1.db.gz")
              .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm")));
    const QString part = target + QStringLiteral(".part");
    Outcome outcome = compressCopy(tmp, part);
    if (outcome == Outcome::Saved) {
        reach(BackupMoment::Renaming);
        if (cancel_) {
            outcome = Outcome::Cancelled;
        } else if (!renameOver(part, target)) {
            // Replaces a backup of the same minute only now that the new one is whole.
            qWarning() << "library: backup failed: cannot rename" << part << "to" << target;
            outcome = Outcome::Failed;
        }
    }
    if (outcome != Outcome::Saved)
        QFile::remove(part);
    return outcome;
}

BackupWorker::Outcome BackupWorker::compressCopy(const QString& tmp, const QString& part)
{
    // The copy holds the live file's pages as they are: one a restore would refuse is no backup, and saving
    // it would let the good ones age out behind it. Checked on its own connection, before compression; a
    // cancel interrupts the check, which then proves nothing about the file.
    QString why;
    Outcome outcome = Outcome::Saved;
    if (cancel_) {
        outcome = Outcome::Cancelled;
    } else if (!checkLibraryFile(tmp, &why, &cancel_)) {
        outcome = cancel_ ? Outcome::Cancelled : Outcome::Damaged;
        if (outcome == Outcome::Damaged)
            qWarning().noquote() << "library: backup failed: the library file is damaged:" << why;
    }
    if (outcome == Outcome::Saved) {
        reach(BackupMoment::Copied);
        outcome = compress(tmp, part, cancel_);
    }
    removeCopy(tmp);
    if (outcome == Outcome::Saved && !syncFile(part)) {
        qWarning() << "library: backup failed: cannot flush" << part;
        outcome = Outcome::Failed;
    }
    return outcome;
}

} // namespace kvr::ui::library

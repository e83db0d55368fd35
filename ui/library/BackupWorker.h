#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

namespace kvr::ui::library {

// Points of a backup at which a test can stop the process: the online copy is complete and checked, the
// compression has written its first chunk, and the finished file is about to take its final name.
enum class BackupMoment { Copied, Compressing, Renaming };

// Test seam, unset in the player: the hook runs on the backup's worker at each BackupMoment.
using BackupMomentHook = void (*)(BackupMoment moment);
void setBackupMomentHook(BackupMomentHook hook);
// For a moment hook that holds the worker: true once the backup it runs in has been asked to stop.
bool backupCancelRequested();

// One backup of the library file on a thread of its own ("kvr-backup"), so that the window never waits for it:
// the online copy from a read connection of its own (one step over all pages, so one consistent state while the
// scanner writes), the check a restore makes, the compression into "<name>.part" and, once that is on the disk,
// the rename to its final name. It touches no QObject: the owner learns the outcome from the callback, which the
// worker calls once, as its last act.
class BackupWorker {
public:
    enum class Outcome {
        Saved,
        Failed,
        // The copy failed the check: the library file itself is damaged.
        Damaged,
        Cancelled,
    };
    using Finished = std::function<void(Outcome outcome)>;

    // Starts the backup of the library at dbPath into backupsDir.
    BackupWorker(QString dbPath, QString backupsDir, Finished finished);
    // Cancels the backup and joins the worker.
    ~BackupWorker();
    BackupWorker(const BackupWorker&) = delete;
    BackupWorker& operator=(const BackupWorker&) = delete;

    // Stops the backup between its stages: a check under way is interrupted, the compression stops before its
    // next chunk, and what the backup wrote is removed. The online copy, one step, runs to its end first.
    void cancel() { cancel_ = true; }

private:
    void run();
    Outcome backUp();
    // The copy checked and compressed into part, flushed to the disk; the copy is removed in every case.
    Outcome compressCopy(const QString& tmp, const QString& part);

    const QString dbPath_;
    const QString backupsDir_;
    const Finished finished_;
    std::atomic<bool> cancel_ { false };
    std::thread thread_;
};

} // namespace kvr::ui::library

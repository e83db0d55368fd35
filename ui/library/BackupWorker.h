#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kvr::ui::library {

// Points of a backup at which a test can stop the process: between two steps of the online copy, the copy is
// complete and checked, the compression has written its first chunk, and the finished file is about to take its
// final name.
enum class BackupMoment { Copying, Copied, Compressing, Renaming };

// Test seam, unset in the player: the hook runs on the backup's worker at each BackupMoment.
using BackupMomentHook = void (*)(BackupMoment moment);
void setBackupMomentHook(BackupMomentHook hook);
// For a moment hook that holds the worker: true once the backup it runs in has been asked to stop.
bool backupCancelRequested();

// One backup of the library file on a thread of its own ("kvr-backup"), so that the window never waits for it:
// the online copy from a read connection of its own (in steps, under one read transaction, so one consistent
// state while the scanner writes), the check a restore makes, the compression into "<name>.part" and, once that is on
// the disk, the rename to its final name. It touches no QObject: the owner learns the outcome from the callback, which
// the worker calls once, as its last act.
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

    // Stops the backup where it stands: the online copy before its next step, a check under way at once, the
    // compression before its next chunk; what the backup wrote is removed.
    void cancel() { cancel_ = true; }
    // For a quit that ends the process: cancels, and waits up to boundMs for the worker to end, which removes
    // what it wrote. Past the bound the copy and the part file are removed here, and the worker is left to the
    // process's end. True when the worker has ended.
    bool cancelForExit(int boundMs);

private:
    void run();
    Outcome backUp();
    // The copy checked and compressed into part, flushed to the disk; the copy is removed in every case.
    Outcome compressCopy(const QString& tmp, const QString& part);

    const QString dbPath_;
    const QString backupsDir_;
    const Finished finished_;
    std::atomic<bool> cancel_ { false };
    // Set by the worker as its last act.
    std::mutex endMutex_;
    std::condition_variable endedChanged_;
    bool ended_ = false;
    // Left to the process's end by a quit that could not wait for it; counted until it returns.
    bool left_ = false;
    std::thread thread_;
};

} // namespace kvr::ui::library

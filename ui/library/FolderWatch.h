#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

class QThread;

namespace kvr::ui::library {

// The library folders as the file system shows them, looked at on a thread of its own ("kvr-lib-watch"): whether
// each folder is there, the watches on it and on its subfolders, and above each folder that is not there a watch on
// the nearest folder that is, where it would come back. Every call that touches those paths (a stat, a walk, a
// watch, which looks the path up) runs here: a folder on a mount that stopped answering holds this thread, never the
// window's. The owner talks to it through queued calls and signals only.
class FolderWatch : public QObject {
    Q_OBJECT

public:
    // Beyond this many subdirectories the hourly maintenance and the rescan interval keep the library current.
    static constexpr int watchLimit = 2000;

    // Made on the owner's thread and moved to its own with start.
    FolderWatch();
    ~FolderWatch() override;

    // Starts the thread and moves this object to it.
    void start();
    // Ends the thread: a walk under way stops at its next folder. Waits at most boundMs: true when the thread has
    // ended and this object may be deleted. False when a call holds it: it is then left, counted among the
    // process's left threads until it returns, and this object must never be deleted.
    bool end(int boundMs);

    // The folders to watch below roots, the roots first (at most watchLimit of them); any thread.
    static QStringList foldersToWatch(const QStringList& roots, const std::atomic<bool>& stop);

public slots:
    // Looks at the folders roots (on this object's thread): folderLooked for each as it answers, the watches put up
    // where they differ, then looked with the serial and the folders that are not there.
    void look(const QStringList& roots, quint64 serial);

signals:
    void folderLooked(quint64 serial, const QString& root, bool reachable);
    void looked(quint64 serial, const QStringList& unreachable);
    // A watched library folder or subfolder changed.
    void directoryChanged(const QString& path);
    // A folder above one that was not there changed: it may be back.
    void returnChanged();

private:
    void watchFolders(const QStringList& paths);
    void watchForReturns(const QStringList& unreachable);

    QThread* thread_ = nullptr;
    QFileSystemWatcher* watcher_ = nullptr;
    // Separate from watcher_: a change above a library folder is never a directory to scan.
    QFileSystemWatcher* returnWatcher_ = nullptr;
    std::atomic<bool> stop_ { false };
};

} // namespace kvr::ui::library

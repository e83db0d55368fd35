#include "ui/library/FolderWatch.h"

#include "engine/LeftThreads.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QThread>

namespace kvr::ui::library {

FolderWatch::FolderWatch() = default;

FolderWatch::~FolderWatch()
{
    delete thread_;
}

void FolderWatch::start()
{
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("kvr-lib-watch"));
    moveToThread(thread_);
    thread_->start();
}

bool FolderWatch::end(int boundMs)
{
    if (!thread_ || thread_->isFinished())
        return true;
    stop_ = true;
    QThread* owner = QThread::currentThread();
    // The watches go on their own thread (their notifiers live there), and this object comes back to its owner's.
    QMetaObject::invokeMethod(
        this,
        [this, owner] {
            delete watcher_;
            watcher_ = nullptr;
            delete returnWatcher_;
            returnWatcher_ = nullptr;
            moveToThread(owner);
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (thread_->wait(QDeadlineTimer(boundMs)))
        return true;
    engine::noteThreadLeft();
    QObject::connect(thread_, &QThread::finished, [] { engine::noteLeftThreadEnded(); });
    return false;
}

QStringList FolderWatch::foldersToWatch(const QStringList& roots, const std::atomic<bool>& stop)
{
    QStringList paths;
    for (const QString& root : roots) {
        paths.push_back(root);
        // Hidden directories are left out and symbolic links to folders are neither followed nor watched, as
        // the scan does not enter them: a change seen through one would start a pass over the folder it names.
        QDirIterator walk(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (paths.size() < watchLimit && !stop && walk.hasNext()) {
            walk.next();
            if (!walk.fileInfo().isSymLink())
                paths.push_back(walk.filePath());
        }
    }
    return paths;
}

void FolderWatch::look(const QStringList& roots, quint64 serial)
{
    if (!watcher_) {
        watcher_ = new QFileSystemWatcher(this);
        returnWatcher_ = new QFileSystemWatcher(this);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &FolderWatch::directoryChanged);
        connect(returnWatcher_, &QFileSystemWatcher::directoryChanged, this, &FolderWatch::returnChanged);
    }
    QStringList reachable;
    QStringList unreachable;
    for (const QString& root : roots) {
        if (stop_)
            return;
        const bool there = QFileInfo(root).isDir();
        (there ? reachable : unreachable).push_back(root);
        emit folderLooked(serial, root, there);
    }
    const QStringList paths = foldersToWatch(reachable, stop_);
    if (stop_)
        return;
    watchFolders(paths);
    watchForReturns(unreachable);
    emit looked(serial, unreachable);
}

void FolderWatch::watchFolders(const QStringList& paths)
{
    // Only the difference: each pass ends here, and taking thousands of watches down to put them up again took a
    // tenth of a second.
    const QStringList watched = watcher_->directories();
    const QSet<QString> wanted(paths.cbegin(), paths.cend());
    QStringList gone;
    for (const QString& path : watched) {
        if (!wanted.contains(path))
            gone.push_back(path);
    }
    if (!gone.isEmpty())
        watcher_->removePaths(gone);
    const QSet<QString> kept(watched.cbegin(), watched.cend());
    QStringList added;
    for (const QString& path : paths) {
        if (!kept.contains(path))
            added.push_back(path);
    }
    if (added.isEmpty())
        return;
    // inotify watches one directory at a time; past the user's watch limit the kernel refuses the rest.
    const QStringList refused = watcher_->addPaths(added);
    if (!refused.isEmpty())
        qWarning().noquote() << "library: could not watch" << refused.size() << "folders; periodic scans cover them";
}

void FolderWatch::watchForReturns(const QStringList& unreachable)
{
    // A folder that comes back appears as an entry of the nearest folder above it that exists. (A file system
    // mounted there shows no entry change; the hourly maintenance looks for those.)
    QSet<QString> above;
    for (const QString& path : unreachable) {
        QString parent = QDir::cleanPath(path);
        do
            parent = QFileInfo(parent).path();
        while (!stop_ && !QFileInfo(parent).isDir() && parent != QFileInfo(parent).path());
        above.insert(parent);
    }
    const QStringList watched = returnWatcher_->directories();
    if (QSet<QString>(watched.cbegin(), watched.cend()) == above)
        return;
    if (!watched.isEmpty())
        returnWatcher_->removePaths(watched);
    if (!above.isEmpty())
        returnWatcher_->addPaths(QStringList(above.cbegin(), above.cend()));
}

} // namespace kvr::ui::library

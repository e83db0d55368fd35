#include "platform/PathKey.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryScanner.h"
#include "ui/library/Statement.h"
#include "ui/PostedCall.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <sqlite3.h>

#include <utility>

namespace kvr::ui::library {

namespace {

// Beyond this many subdirectories the hourly maintenance and the rescan interval keep the library current.
constexpr int watchLimit = 2000;

// A path or URL from the user as the path stored for a folder.
QString folderPath(const QString& pathOrUrl)
{
    return QDir::toNativeSeparators(QDir::cleanPath(Library::localPath(pathOrUrl)));
}

} // namespace

bool Library::addFolder(const QString& pathOrUrl)
{
    if (refuseWhenClosed())
        return false;
    const QString path = folderPath(pathOrUrl);
    if (path.isEmpty() || !QFileInfo(path).isDir()) {
        emit notice(tr("Not a folder: %1").arg(path));
        return false;
    }
    // Keys end in "/" so that "/x/Musical" does not count as inside "/x/Music"; letter case is kept, as
    // Linux keeps it: "/x/music" is another folder.
    const QString key = platform::pathKey(path);
    for (const QString& folder : folderPaths()) {
        const QString other = platform::pathKey(folder);
        if (key.startsWith(other)) {
            emit notice(tr("%1 is already inside a library folder").arg(path));
            return false;
        }
        if (other.startsWith(key))
            emit notice(tr("%1 contains an existing library folder; it now covers it").arg(path));
    }
    Statement insert = db.prepare("INSERT OR IGNORE INTO library_folders(path) VALUES(?1)");
    insert.bindText(1, path);
    insert.run();
    emit foldersChanged();
    // The folder count and the folder view are content too.
    bumpRevision();
    requestFullScan();
    return true;
}

void Library::removeFolder(const QString& path)
{
    if (refuseWhenClosed())
        return;
    Statement remove = db.prepare("DELETE FROM library_folders WHERE path = ?1");
    remove.bindText(1, path);
    remove.run();
    emit foldersChanged();
    bumpRevision();
    requestFullScan();
}

void Library::excludeFolder(const QString& pathOrUrl)
{
    if (refuseWhenClosed())
        return;
    Statement insert = db.prepare("INSERT OR IGNORE INTO excluded_folders(path) VALUES(?1)");
    insert.bindText(1, folderPath(pathOrUrl));
    insert.run();
    emit foldersChanged();
    requestFullScan();
}

void Library::includeFolder(const QString& path)
{
    if (refuseWhenClosed())
        return;
    Statement remove = db.prepare("DELETE FROM excluded_folders WHERE path = ?1");
    remove.bindText(1, path);
    remove.run();
    emit foldersChanged();
    requestFullScan();
}

QVariantList Library::folders() const
{
    // Every bound reader asks on each foldersChanged, and each read counts the folders' items: the rows are read
    // once per state of the content (a revision, a folder change, a write of this connection).
    const qint64 changes = db.handle() ? qint64(sqlite3_total_changes(db.handle())) : 0;
    if (foldersCache.valid && foldersCache.revision == revision_ && foldersCache.generation == countsGeneration
        && foldersCache.changes == changes)
        return foldersCache.rows;
    // The counts move only with the content: a pass that wrote no item (it stamps its last full scan) has the
    // rows read again without counting every item once more.
    const bool countsCurrent
        = foldersCache.valid && foldersCache.revision == revision_ && foldersCache.changes == changes;
    QHash<qint64, qint64> items = countsCurrent ? foldersCache.items : QHash<qint64, qint64>();
    QVariantList result;
    Statement select = db.prepare("SELECT id, path, enabled, last_full_scan FROM library_folders ORDER BY path");
    Statement count;
    while (select.next()) {
        const qint64 id = select.columnInt64(0);
        if (!items.contains(id)) {
            if (!count.isValid())
                count = db.prepare("SELECT COUNT(*) FROM sources WHERE folder_id = ?1 AND available = 1");
            count.reset();
            count.bindInt64(1, id);
            items.insert(id, count.next() ? count.columnInt64(0) : 0);
        }
        const QString path = select.columnText(1);
        result.push_back(QVariantMap {
            { QStringLiteral("id"), id },
            { QStringLiteral("path"), path },
            { QStringLiteral("enabled"), select.columnInt64(2) != 0 },
            { QStringLiteral("lastScan"), select.columnInt64(3) },
            { QStringLiteral("items"), items.value(id) },
            { QStringLiteral("online"), QFileInfo(path).isDir() },
        });
    }
    count.reset();
    foldersCache = { true, revision_, countsGeneration, changes, result, items };
    return result;
}

QStringList Library::folderPaths() const
{
    QStringList result;
    Statement select = db.prepare("SELECT path FROM library_folders ORDER BY path");
    while (select.next())
        result.push_back(select.columnText(0));
    return result;
}

QStringList Library::excludedFolders() const
{
    QStringList result;
    Statement select = db.prepare("SELECT path FROM excluded_folders ORDER BY path");
    while (select.next())
        result.push_back(select.columnText(0));
    return result;
}

bool Library::rewatchFolders()
{
    QSet<QString> missing;
    QStringList roots;
    // Paths only: the item counts of folders() cost seconds on a large library, and none is needed here.
    for (const QString& root : folderPaths()) {
        if (QFileInfo(root).isDir())
            roots.push_back(root);
        else
            missing.insert(root);
    }
    const bool changed = missing != unreachable;
    unreachable = missing;
    watchForReturns();
    // Walking a large tree held the window for a tenth of a second at the end of every pass: the walk runs on a
    // worker, one at a time. A look asked meanwhile walks again once it is back, as its list is out of date.
    if (folderWalker) {
        walkAgain = true;
        return changed;
    }
    endedFolderWalker.reset();
    folderWalker = std::make_unique<WorkerThread>("kvr-lib-watch", [this, roots](const std::atomic<bool>& cancel) {
        const QStringList paths = foldersToWatch(roots, cancel);
        if (!cancel)
            postCall(this, [this, paths] { onFoldersWalked(paths); });
    });
    return changed;
}

QStringList Library::foldersToWatch(const QStringList& roots, const std::atomic<bool>& cancel)
{
    QStringList paths;
    for (const QString& root : roots) {
        paths.push_back(root);
        // Hidden directories are left out and symbolic links to folders are neither followed nor watched, as
        // the scan does not enter them: a change seen through one would start a pass over the folder it names.
        QDirIterator walk(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (paths.size() < watchLimit && !cancel && walk.hasNext()) {
            walk.next();
            if (!walk.fileInfo().isSymLink())
                paths.push_back(walk.filePath());
        }
    }
    return paths;
}

void Library::onFoldersWalked(const QStringList& paths)
{
    // Its thread ends as soon as this is posted: it is joined with the next walk.
    endedFolderWalker = std::move(folderWalker);
    if (std::exchange(walkAgain, false)) {
        rewatchFolders();
        return;
    }
    watchFolders(paths);
}

void Library::watchFolders(const QStringList& paths)
{
    // Only the difference: each pass ends here, and taking thousands of watches down to put them up again held
    // the window for a tenth of a second.
    const QStringList watched = watcher.directories();
    const QSet<QString> wanted(paths.cbegin(), paths.cend());
    QStringList gone;
    for (const QString& path : watched) {
        if (!wanted.contains(path))
            gone.push_back(path);
    }
    if (!gone.isEmpty())
        watcher.removePaths(gone);
    const QSet<QString> kept(watched.cbegin(), watched.cend());
    QStringList added;
    for (const QString& path : paths) {
        if (!kept.contains(path))
            added.push_back(path);
    }
    if (added.isEmpty())
        return;
    // inotify watches one directory at a time; past the user's watch limit the kernel refuses the rest.
    const QStringList refused = watcher.addPaths(added);
    if (!refused.isEmpty())
        qWarning().noquote() << "library: could not watch" << refused.size() << "folders; periodic scans cover them";
}

QSet<QString> Library::unreachableFolders() const
{
    QSet<QString> missing;
    Statement select = db.prepare("SELECT path FROM library_folders");
    while (select.next()) {
        const QString path = select.columnText(0);
        if (!QFileInfo(path).isDir())
            missing.insert(path);
    }
    return missing;
}

void Library::watchForReturns()
{
    // A folder that comes back appears as an entry of the nearest folder above it that exists. (A file
    // system mounted there shows no entry change; the hourly maintenance looks for those.)
    QSet<QString> above;
    for (const QString& path : std::as_const(unreachable)) {
        QString parent = QDir::cleanPath(path);
        do
            parent = QFileInfo(parent).path();
        while (!QFileInfo(parent).isDir() && parent != QFileInfo(parent).path());
        above.insert(parent);
    }
    const QStringList watched = returnWatcher.directories();
    if (QSet<QString>(watched.cbegin(), watched.cend()) == above)
        return;
    if (!watched.isEmpty())
        returnWatcher.removePaths(watched);
    if (!above.isEmpty())
        returnWatcher.addPaths(QStringList(above.cbegin(), above.cend()));
}

void Library::checkReachability()
{
    const QSet<QString> now = unreachableFolders();
    if (now == unreachable) {
        // A folder on the way down may have appeared, or the watched one gone.
        watchForReturns();
        return;
    }
    // No pass is asked for here: a mount point appears empty a moment before its file system is mounted
    // on it, and a pass then would mark every item of the folder missing. The next full pass reconciles.
    rewatchFolders();
    emit foldersChanged();
}

void Library::onDirectoryChanged(const QString& path)
{
    pendingDirs.insert(path);
    watchTimer.start();
}

void Library::rescanPendingDirectories()
{
    // Without a connection (a refused or damaged file) nothing is scanned into it.
    if (!scanner || !db.isOpen() || pendingDirs.isEmpty())
        return;
    scanner->requestPaths(QStringList(pendingDirs.cbegin(), pendingDirs.cend()));
    pendingDirs.clear();
}

} // namespace kvr::ui::library

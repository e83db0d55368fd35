#include "platform/PathKey.h"
#include "ui/library/FolderWatch.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryScanner.h"
#include "ui/library/Statement.h"
#include "ui/PostedCall.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <utility>

namespace kvr::ui::library {

namespace {

// The texts of the first column of a query's rows, in order.
QStringList paths(Database& db, const char* sql)
{
    QStringList result;
    Statement select = db.prepare(sql);
    while (select.next())
        result.push_back(select.columnText(0));
    return result;
}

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
    if (path.isEmpty()) {
        emit notice(tr("Not a folder: %1").arg(path));
        return false;
    }
    const std::optional<bool> isDir
        = pathCalls.ask<bool>(path, std::function<bool()>([path] { return QFileInfo(path).isDir(); }));
    if (!isDir) {
        emit notice(tr("%1 is not answering; add it once it answers").arg(path));
        return false;
    }
    if (!*isDir) {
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
            // As the last look at the folders found it: a stat here would hold the window on a silent mount.
            { QStringLiteral("online"), !unreachable.contains(path) },
        });
    }
    count.reset();
    foldersCache = { true, revision_, countsGeneration, changes, result, items };
    return result;
}

QStringList Library::excludedFolders() const
{
    return paths(db, "SELECT path FROM excluded_folders ORDER BY path");
}

void Library::rewatchFolders()
{
    if (!folderWatch)
        return;
    // One look at a time: a look held by a silent mount must not pile others up behind it.
    if (lookRunning) {
        lookAgain = true;
        return;
    }
    lookRunning = true;
    lookAnswered.clear();
    const quint64 serial = ++lookSerial;
    QMetaObject::invokeMethod(
        folderWatch, [watch = folderWatch, roots = folderPaths(), serial] { watch->look(roots, serial); });
    lookTimer.start();
}

void Library::onFolderLooked(quint64 serial, const QString& root, bool reachable)
{
    if (serial != lookSerial)
        return;
    lookAnswered.insert(root);
    // A folder that answers after the look was late shows as it is at once.
    if (!lookTimer.isActive()) {
        QSet<QString> now = unreachable;
        if (reachable)
            now.remove(root);
        else
            now.insert(root);
        setUnreachable(now);
    }
}

void Library::onLooked(quint64 serial, const QStringList& missing)
{
    if (serial != lookSerial)
        return;
    lookTimer.stop();
    lookRunning = false;
    setUnreachable(QSet<QString>(missing.cbegin(), missing.cend()));
    if (std::exchange(lookAgain, false))
        rewatchFolders();
}

void Library::onLookLate()
{
    if (!lookRunning)
        return;
    // The folders the look has not told of yet do not answer: they show as unreachable until they do.
    QSet<QString> now;
    for (const QString& root : folderPaths()) {
        if (!lookAnswered.contains(root) || unreachable.contains(root))
            now.insert(root);
    }
    qWarning().noquote() << "library:" << (now - QSet<QString>(lookAnswered)).size()
                         << "folders do not answer; shown as unreachable until they do";
    setUnreachable(now);
}

void Library::setUnreachable(const QSet<QString>& folders)
{
    if (folders == unreachable)
        return;
    // No pass is asked for here: a mount point appears empty a moment before its file system is mounted on it,
    // and a pass then would mark every item of the folder missing. The next full pass reconciles.
    unreachable = folders;
    emit foldersChanged();
}

QStringList Library::folderPaths() const
{
    return paths(db, "SELECT path FROM library_folders ORDER BY path");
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

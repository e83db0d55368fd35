/*
 * Lists a folder off the window's thread and shows the result as a list model with four roles.
 * Each change of folder, filters or file display calls refresh, which numbers the request in
 * serial_ and hands the listing to PathCalls. take drops any answer whose number is no longer the
 * latest, so only the last request reaches entries_. A listing slower than answerWithin empties
 * the rows and sets NotAnswering, and its answer, when it comes, still lands through take unless a
 * newer request was made.
 */
#include "qml/dialogs/FolderListing.h"

#include <QDir>
#include <QFileInfo>

namespace kvr::qml {

FolderListing::FolderListing(QObject* parent)
    : QAbstractListModel(parent)
{
}

void FolderListing::setFolder(const QUrl& folder)
{
    if (folder == folder_)
        return;
    folder_ = folder;
    emit folderChanged();
    // The rows of the folder left must not be taken for the new one's while it is listed.
    clear();
    refresh();
}

void FolderListing::setNameFilters(const QStringList& filters)
{
    if (filters == nameFilters_)
        return;
    nameFilters_ = filters;
    emit nameFiltersChanged();
    refresh();
}

void FolderListing::setShowFiles(bool show)
{
    if (show == showFiles_)
        return;
    showFiles_ = show;
    emit showFilesChanged();
    refresh();
}

void FolderListing::refresh()
{
    // The number is taken before the path check, so even an empty folder outdates any listing
    // still under way.
    const quint64 serial = ++serial_;
    const QString path = folder_.isLocalFile() ? folder_.toLocalFile() : QString();
    if (path.isEmpty()) {
        // A folder URL that is not local lists as nothing, at once, and ends in Null.
        take(serial, Listing {});
        return;
    }
    setStatus(Loading);
    calls_.askLater<Listing>(
        path, [path, filters = nameFilters_, files = showFiles_] { return list(path, filters, files); },
        [this, serial](const Listing& listing) { take(serial, listing); },
        [this, serial] {
            // Only the latest request, still loading, may be cleared; the late time-out of an
            // outdated one changes nothing.
            if (serial != serial_ || status_ != Loading)
                return;
            // What an earlier listing found there is not known to be there now.
            clear();
            setStatus(NotAnswering);
        },
        answerWithin);
}

FolderListing::Listing FolderListing::list(const QString& path, const QStringList& nameFilters, bool showFiles)
{
    Listing listing;
    // A path that is no folder gives an empty listing with isFolder false, which take turns into
    // Null.
    listing.isFolder = QFileInfo(path).isDir();
    if (!listing.isFolder)
        return listing;
    // Folders whatever their names; files by the filters, which match without regard to case (camera files in
    // capitals match "*.mp4" too).
    QDir folder(path);
    folder.setNameFilters(nameFilters);
    const QDir::Filters filter = QDir::AllDirs | QDir::NoDotAndDotDot | (showFiles ? QDir::Files : QDir::Filters());
    const QFileInfoList found = folder.entryInfoList(filter, QDir::Name | QDir::DirsFirst | QDir::IgnoreCase);
    listing.entries.reserve(found.size());
    for (const QFileInfo& entry : found)
        listing.entries.push_back(Entry { entry.fileName(), entry.isDir(), entry.isDir() ? 0 : entry.size() });
    return listing;
}

void FolderListing::take(quint64 serial, const Listing& listing)
{
    if (serial != serial_)
        return;
    const int before = count();
    beginResetModel();
    entries_ = listing.entries;
    endResetModel();
    // Only an empty list staying empty skips countChanged; a reset to the same number of other
    // rows still announces it.
    if (count() != before || before > 0)
        emit countChanged();
    setStatus(listing.isFolder ? Ready : Null);
}

void FolderListing::clear()
{
    if (entries_.isEmpty())
        return;
    beginResetModel();
    entries_.clear();
    endResetModel();
    emit countChanged();
}

void FolderListing::setStatus(Status status)
{
    if (status == status_)
        return;
    status_ = status;
    emit statusChanged();
}

QVariant FolderListing::get(int index, const QString& role) const
{
    const QHash<int, QByteArray> roles = roleNames();
    // An unknown role name gives -1 and so an undefined value; an index outside the rows gets one
    // from data.
    const int key = roles.key(role.toUtf8(), -1);
    if (key < 0)
        return {};
    return data(this->index(index), key);
}

int FolderListing::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant FolderListing::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Entry& entry = entries_[index.row()];
    switch (role) {
    case FileNameRole:
        return entry.name;
    case FileUrlRole: {
        // Built from folder_ as it is now, joining folder and name the same way FileUrls::fileUrl
        // does.
        QString path = folder_.toLocalFile();
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        return QUrl::fromLocalFile(path + entry.name);
    }
    case FileIsDirRole:
        return entry.isDir;
    case FileSizeRole:
        return entry.size;
    default:
        return {};
    }
}

QHash<int, QByteArray> FolderListing::roleNames() const
{
    return {
        { FileNameRole, "fileName" },
        { FileUrlRole, "fileUrl" },
        { FileIsDirRole, "fileIsDir" },
        { FileSizeRole, "fileSize" },
    };
}

} // namespace kvr::qml

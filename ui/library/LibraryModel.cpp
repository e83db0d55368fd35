#include "ui/library/LibraryModel.h"

#include "ui/library/Library.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <vector>

namespace kvr::ui::library {

namespace {

QString text(const QVariantMap& row, const char* key)
{
    return row.value(QLatin1String(key)).toString();
}

bool isSeasonsView(const QVariantMap& params)
{
    return params.value(QStringLiteral("view")).toString() == QLatin1String("seasons");
}

} // namespace

LibraryModel::LibraryModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

LibraryModel::~LibraryModel() = default;

QObject* LibraryModel::library() const
{
    return library_.data();
}

void LibraryModel::setLibrary(QObject* object)
{
    Library* next = qobject_cast<Library*>(object);
    if (next == library_)
        return;
    if (library_)
        disconnect(library_, nullptr, this, nullptr);
    library_ = next;
    if (next) {
        connect(next, &Library::contentChanged, this, &LibraryModel::onLibraryContentChanged);
        connect(next, &Library::playlistsChanged, this, &LibraryModel::onLibraryPlaylistsChanged);
    }
    emit libraryChanged();
    reload();
}

void LibraryModel::setParams(const QVariantMap& params)
{
    if (params == params_)
        return;
    params_ = params;
    emit paramsChanged();
    reload();
}

void LibraryModel::reload()
{
    beginResetModel();
    rows.clear();
    total_ = 0;
    if (library_) {
        loadedRevision = library_->revision();
        rows = library_->queryPage(params_, 0, pageSize, &total_);
    }
    endResetModel();
    emit totalChanged();
}

void LibraryModel::refresh()
{
    if (!library_) {
        reload();
        return;
    }
    // As many rows as were loaded, so that the rows in view stay loaded and no page is asked again at once.
    const int loaded = std::max(count(), int(pageSize));
    const int wanted = (loaded + pageSize - 1) / pageSize * pageSize;
    loadedRevision = library_->revision();
    int total = 0;
    const QVariantList next = library_->queryPage(params_, 0, wanted, &total);
    emit aboutToRefresh();
    mergeRows(next);
    total_ = std::max(total, count());
    emit totalChanged();
    emit refreshed();
}

QString LibraryModel::rowKey(const QVariantMap& row)
{
    // What a row stands for: an item by its id (a playlist entry outside the library by its uri), a folder by
    // its path, a group by its name and album artist. Read for every loaded row at each change: the field names
    // are made once.
    static const QString type = QStringLiteral("type");
    static const QString id = QStringLiteral("id");
    static const QString uri = QStringLiteral("uri");
    static const QString path = QStringLiteral("path");
    static const QString name = QStringLiteral("name");
    static const QString sub = QStringLiteral("sub");
    const QString kind = row.value(type).toString();
    if (kind == QLatin1String("item")) {
        const QVariant itemId = row.value(id);
        return itemId.isValid() ? QLatin1Char('i') + itemId.toString() : QLatin1Char('u') + row.value(uri).toString();
    }
    if (kind == QLatin1String("folder"))
        return QLatin1Char('f') + row.value(path).toString();
    return QLatin1Char('g') + row.value(name).toString() + QChar(0) + row.value(sub).toString();
}

std::vector<LibraryModel::MergeStep> LibraryModel::planMerge(
    const QVariantList& next, const std::vector<QString>& oldKeys, const std::vector<QString>& newKeys) const
{
    // How many of each key are still to come in either list (a playlist can hold one entry twice), and where
    // each key stands.
    QHash<QString, int> behind;
    QHash<QString, int> ahead;
    QHash<QString, qsizetype> oldAt;
    QHash<QString, qsizetype> newAt;
    for (size_t k = 0; k < oldKeys.size(); ++k) {
        ++behind[oldKeys[k]];
        oldAt.insert(oldKeys[k], qsizetype(k));
    }
    for (size_t k = 0; k < newKeys.size(); ++k) {
        ++ahead[newKeys[k]];
        newAt.insert(newKeys[k], qsizetype(k));
    }
    // Walks both lists: the list being changed holds the new rows before `at` and the old rows from i on.
    std::vector<MergeStep> steps;
    int at = 0;
    size_t i = 0;
    qsizetype j = 0;
    const auto step = [&](MergeStep::Kind kind, size_t oldEnd, qsizetype newEnd) {
        const int n = kind == MergeStep::Remove ? int(oldEnd - i) : int(newEnd - j);
        if (kind == MergeStep::Change && !steps.empty() && steps.back().kind == MergeStep::Change
            && steps.back().at + steps.back().count == at)
            steps.back().count += n;
        else if (kind != MergeStep::Keep)
            steps.push_back({ kind, at, n, j });
        for (; i < oldEnd; ++i)
            --behind[oldKeys[i]];
        for (; j < newEnd; ++j)
            --ahead[newKeys[size_t(j)]];
        if (kind != MergeStep::Remove)
            at += n;
    };
    while (i < oldKeys.size() || j < next.size()) {
        const bool oldLeft = i < oldKeys.size();
        const bool newLeft = j < next.size();
        if (oldLeft && newLeft && oldKeys[i] == newKeys[size_t(j)]) {
            if (rows.at(qsizetype(i)) != next.at(j))
                step(MergeStep::Change, i + 1, j + 1);
            else
                step(MergeStep::Keep, i + 1, j + 1);
            continue;
        }
        if (oldLeft && ahead.value(oldKeys[i]) <= 0) {
            size_t end = i + 1;
            while (end < oldKeys.size() && ahead.value(oldKeys[end]) <= 0)
                ++end;
            step(MergeStep::Remove, end, j);
            continue;
        }
        if (newLeft && (!oldLeft || behind.value(newKeys[size_t(j)]) <= 0)) {
            qsizetype end = j + 1;
            while (end < next.size() && (!oldLeft || behind.value(newKeys[size_t(end)]) <= 0))
                ++end;
            step(MergeStep::Insert, i, end);
            continue;
        }
        // Both rows are in the other list further on: the one that moved further goes out and in again.
        if (newAt.value(oldKeys[i]) - j >= oldAt.value(newKeys[size_t(j)]) - qsizetype(i))
            step(MergeStep::Remove, i + 1, j);
        else
            step(MergeStep::Insert, i, j + 1);
    }
    return steps;
}

void LibraryModel::mergeRows(const QVariantList& next)
{
    std::vector<QString> oldKeys;
    std::vector<QString> newKeys;
    for (const QVariant& row : std::as_const(rows))
        oldKeys.push_back(rowKey(row.toMap()));
    for (const QVariant& row : next)
        newKeys.push_back(rowKey(row.toMap()));
    const std::vector<MergeStep> steps = planMerge(next, oldKeys, newKeys);
    // A few changes are told as they are: rows that stay keep their place (and their delegates) and are told
    // only when their values changed. Many (a scan's pass adds rows all through a list) would cost a view more
    // in signals than rebuilding its rows: the rows then take their new values where they stand, as one change
    // of the layout that keeps the view's delegates and its place.
    constexpr size_t mostSteps = 32;
    if (steps.size() <= mostSteps) {
        for (const MergeStep& s : steps) {
            if (s.kind == MergeStep::Change) {
                for (int k = 0; k < s.count; ++k)
                    rows[s.at + k] = next.at(s.from + k);
                emit dataChanged(index(s.at), index(s.at + s.count - 1));
            } else if (s.kind == MergeStep::Remove) {
                beginRemoveRows(QModelIndex(), s.at, s.at + s.count - 1);
                rows.erase(rows.begin() + s.at, rows.begin() + s.at + s.count);
                endRemoveRows();
            } else {
                beginInsertRows(QModelIndex(), s.at, s.at + s.count - 1);
                for (int k = 0; k < s.count; ++k)
                    rows.insert(s.at + k, next.at(s.from + k));
                endInsertRows();
            }
        }
        return;
    }
    relayoutRows(next, newKeys);
}

void LibraryModel::relayoutRows(const QVariantList& next, const std::vector<QString>& newKeys)
{
    // The count changes at the end, then every row takes its new value; persistent indexes follow their rows.
    const int newCount = int(next.size());
    if (newCount > count()) {
        beginInsertRows(QModelIndex(), count(), newCount - 1);
        rows.append(next.mid(count()));
        endInsertRows();
    }
    const QList<QPersistentModelIndex> parents;
    emit layoutAboutToBeChanged(parents, QAbstractItemModel::VerticalSortHint);
    QHash<QString, int> newRow;
    for (size_t k = newKeys.size(); k-- > 0;)
        newRow.insert(newKeys[k], int(k));
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    for (const QModelIndex& old : before) {
        const int row = newRow.value(rowKey(rows.at(old.row()).toMap()), -1);
        after << (row >= 0 ? index(row) : QModelIndex());
    }
    const int oldCount = count();
    for (int k = 0; k < newCount; ++k)
        rows[k] = next.at(k);
    changePersistentIndexList(before, after);
    emit layoutChanged(parents, QAbstractItemModel::VerticalSortHint);
    if (oldCount > newCount) {
        beginRemoveRows(QModelIndex(), newCount, oldCount - 1);
        rows.erase(rows.begin() + newCount, rows.end());
        endRemoveRows();
    }
}

int LibraryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

bool LibraryModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && library_ && count() < total_;
}

void LibraryModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    // Only the first page counts the whole list; later pages keep the total it gave.
    const QVariantList page = library_->queryPage(params_, count(), pageSize);
    if (!page.isEmpty()) {
        beginInsertRows(QModelIndex(), count(), count() + static_cast<int>(page.size()) - 1);
        rows.append(page);
        endInsertRows();
    } else {
        // The list shrank since it was counted: what is loaded is all there is.
        total_ = count();
    }
    emit totalChanged();
}

QVariant LibraryModel::data(const QModelIndex& index, int role) const
{
    if (index.row() < 0 || index.column() < 0 || index.model() != this || index.row() >= count())
        return QVariant();
    const QVariantMap row = rows.at(index.row()).toMap();
    switch (role) {
    case RowRole:
        return row;
    case ItemIdRole:
        return row.value(QStringLiteral("id"));
    case RowTypeRole:
        return row.value(QStringLiteral("type"));
    case Qt::DisplayRole:
    case TitleRole:
        return titleFor(row, params_);
    case SubtitleRole:
        return subtitleFor(row, params_);
    case CoverRole: {
        const QString key = text(row, "cover_key");
        return key.isEmpty() ? QString() : QStringLiteral("image://library/") + key;
    }
    case UriRole:
        return row.value(QStringLiteral("uri"));
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> LibraryModel::roleNames() const
{
    return {
        { RowRole, "row" },
        { ItemIdRole, "itemId" },
        { RowTypeRole, "rowType" },
        { TitleRole, "title" },
        { SubtitleRole, "subtitle" },
        { CoverRole, "cover" },
        { UriRole, "uri" },
    };
}

QVariantMap LibraryModel::get(int row) const
{
    if (row < 0 || row >= count())
        return {};
    return rows.at(row).toMap();
}

QVariantList LibraryModel::idsAt(const QVariantList& rowNumbers) const
{
    QVariantList ids;
    for (const QVariant& number : rowNumbers) {
        const QVariantMap row = get(number.toInt());
        const QVariant id = row.value(QStringLiteral("id"));
        if (text(row, "type") == QLatin1String("item") && id.isValid())
            ids.push_back(id);
    }
    return ids;
}

QStringList LibraryModel::urisAt(const QVariantList& rowNumbers) const
{
    QStringList uris;
    for (const QVariant& number : rowNumbers) {
        const QVariantMap row = get(number.toInt());
        if (text(row, "type") == QLatin1String("item"))
            uris.push_back(text(row, "uri"));
    }
    return uris;
}

QString LibraryModel::titleFor(const QVariantMap& row, const QVariantMap& params)
{
    QString title = text(row, "type") == QLatin1String("item") ? text(row, "title") : text(row, "name");
    if (title.isEmpty() && row.contains(QStringLiteral("uri")))
        title = QFileInfo(text(row, "uri")).completeBaseName();
    if (title.isEmpty())
        return isSeasonsView(params) ? tr("Specials") : tr("Unknown");
    if (isSeasonsView(params) && text(row, "type") == QLatin1String("group"))
        return tr("Season %1").arg(title);
    return title;
}

QString LibraryModel::subtitleFor(const QVariantMap& row, const QVariantMap& params)
{
    static const QString separator = QStringLiteral(" \u00b7 ");
    const QString type = text(row, "type");
    if (type == QLatin1String("group")) {
        QStringList parts;
        if (const QString sub = text(row, "sub"); !sub.isEmpty())
            parts << sub;
        if (row.value(QStringLiteral("year")).toInt() >= 1
            && params.value(QStringLiteral("view")).toString() != QLatin1String("years"))
            parts << text(row, "year");
        parts << countText(row.value(QStringLiteral("count")).toLongLong());
        return parts.join(separator);
    }
    if (type == QLatin1String("folder"))
        return countText(row.value(QStringLiteral("count")).toLongLong());
    if (text(row, "category") == QLatin1String("episode")) {
        QString subtitle = text(row, "show");
        const QVariant season = row.value(QStringLiteral("season"));
        if (season.isValid() && !season.isNull())
            subtitle += separator
                + QStringLiteral("S%1E%2")
                      .arg(season.toInt(), 2, 10, QLatin1Char('0'))
                      .arg(row.value(QStringLiteral("episode")).toInt(), 2, 10, QLatin1Char('0'));
        return subtitle;
    }
    QStringList parts;
    for (const char* key : { "artist", "album" }) {
        if (const QString value = text(row, key); !value.isEmpty())
            parts << value;
    }
    const int height = row.value(QStringLiteral("height")).toInt();
    if (parts.isEmpty() && text(row, "kind") == QLatin1String("video") && height > 0)
        parts << QStringLiteral("%1p").arg(height);
    if (row.value(QStringLiteral("year")).toInt() > 0)
        parts << text(row, "year");
    return parts.join(separator);
}

QString LibraryModel::countText(qint64 count)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QLatin1String("item") : QLatin1String("items"));
}

void LibraryModel::onLibraryContentChanged()
{
    if (library_ && library_->revision() != loadedRevision)
        refresh();
}

void LibraryModel::onLibraryPlaylistsChanged()
{
    if (params_.value(QStringLiteral("view")).toString() == QLatin1String("playlist"))
        refresh();
}

} // namespace kvr::ui::library

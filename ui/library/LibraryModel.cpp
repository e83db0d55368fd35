#include "ui/library/LibraryModel.h"

#include "ui/library/Library.h"

#include <QFileInfo>
#include <QHash>
#include <QScopedValueRollback>

#include <algorithm>
#include <iterator>
#include <utility>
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
    otherKeys.clear();
    keysBeforeRefresh.clear();
    movedRows.clear();
    total_ = 0;
    if (library_) {
        loadedRevision = library_->revision();
        const QVariantList page = library_->queryPage(params_, 0, pageSize, &total_);
        rows.reserve(size_t(page.size()));
        for (const QVariant& row : page)
            rows.push_back(makeRow(row.toMap()));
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
    Library::ListHead head = library_->queryHead(params_, wanted, &total);
    std::vector<qint64> newKeys;
    if (head.items) {
        newKeys = std::move(head.ids);
    } else {
        newKeys.reserve(size_t(head.rows.size()));
        for (const QVariant& row : std::as_const(head.rows))
            newKeys.push_back(keyOf(row.toMap()));
    }
    emit aboutToRefresh();
    keysBeforeRefresh.clear();
    keysBeforeRefresh.reserve(rows.size());
    for (const Row& row : rows)
        keysBeforeRefresh.push_back(row.key);
    movedRows.clear();
    mergeRows(newKeys, head.items ? nullptr : &head.rows);
    total_ = std::max(total, count());
    emit totalChanged();
    emit refreshed();
}

LibraryModel::Row LibraryModel::makeRow(const QVariantMap& map)
{
    return { keyOf(map), map, false, false };
}

qint64 LibraryModel::keyOf(const QVariantMap& map)
{
    // A library item by its id, which is never below 1; any other row by what it stands for, numbered from -1
    // down, so that the lists are compared as numbers.
    static const QString type = QStringLiteral("type");
    static const QString id = QStringLiteral("id");
    if (map.value(type).toString() == QLatin1String("item")) {
        bool ok = false;
        const qint64 itemId = map.value(id).toLongLong(&ok);
        if (ok && itemId > 0)
            return itemId;
    }
    const QString key = rowKey(map);
    const auto known = otherKeys.constFind(key);
    if (known != otherKeys.cend())
        return *known;
    const qint64 next = -qint64(otherKeys.size()) - 1;
    otherKeys.insert(key, next);
    return next;
}

QString LibraryModel::rowKey(const QVariantMap& row)
{
    // What a row that is not a library item stands for: a playlist entry outside the library by its uri, a
    // folder by its path, a group by its name and album artist.
    static const QString type = QStringLiteral("type");
    static const QString uri = QStringLiteral("uri");
    static const QString path = QStringLiteral("path");
    static const QString name = QStringLiteral("name");
    static const QString sub = QStringLiteral("sub");
    const QString kind = row.value(type).toString();
    if (kind == QLatin1String("item"))
        return QLatin1Char('u') + row.value(uri).toString();
    if (kind == QLatin1String("folder"))
        return QLatin1Char('f') + row.value(path).toString();
    return QLatin1Char('g') + row.value(name).toString() + QChar(0) + row.value(sub).toString();
}

std::vector<LibraryModel::MergeStep> LibraryModel::planMerge(
    const std::vector<qint64>& oldKeys, const std::vector<qint64>& newKeys)
{
    if (oldKeys == newKeys)
        return {};
    // How many of each key are still to come in either list (a playlist can hold one entry twice), and where
    // each key stands.
    QHash<qint64, int> behind;
    QHash<qint64, int> ahead;
    QHash<qint64, qsizetype> oldAt;
    QHash<qint64, qsizetype> newAt;
    behind.reserve(qsizetype(oldKeys.size()));
    oldAt.reserve(qsizetype(oldKeys.size()));
    ahead.reserve(qsizetype(newKeys.size()));
    newAt.reserve(qsizetype(newKeys.size()));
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
    size_t j = 0;
    const auto step = [&](MergeStep::Kind kind, size_t oldEnd, size_t newEnd) {
        const int n = kind == MergeStep::Remove ? int(oldEnd - i) : int(newEnd - j);
        if (kind != MergeStep::Keep)
            steps.push_back({ kind, at, n, qsizetype(j) });
        for (; i < oldEnd; ++i)
            --behind[oldKeys[i]];
        for (; j < newEnd; ++j)
            --ahead[newKeys[j]];
        if (kind != MergeStep::Remove)
            at += n;
    };
    while (i < oldKeys.size() || j < newKeys.size()) {
        const bool oldLeft = i < oldKeys.size();
        const bool newLeft = j < newKeys.size();
        if (oldLeft && newLeft && oldKeys[i] == newKeys[j]) {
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
        if (newLeft && (!oldLeft || behind.value(newKeys[j]) <= 0)) {
            size_t end = j + 1;
            while (end < newKeys.size() && (!oldLeft || behind.value(newKeys[end]) <= 0))
                ++end;
            step(MergeStep::Insert, i, end);
            continue;
        }
        // Both rows are in the other list further on: the one that moved further goes out and in again.
        if (newAt.value(oldKeys[i]) - qsizetype(j) >= oldAt.value(newKeys[j]) - qsizetype(i))
            step(MergeStep::Remove, i + 1, j);
        else
            step(MergeStep::Insert, i, j + 1);
    }
    return steps;
}

void LibraryModel::mergeRows(const std::vector<qint64>& newKeys, const QVariantList* newRows)
{
    const std::vector<MergeStep> steps = planMerge(keysBeforeRefresh, newKeys);
    // A few changes are told as they are: rows that stay keep their place (and their delegates). Many (a scan's
    // pass adds rows all through a list) would cost a view more in signals than rebuilding its rows: the rows
    // then take their new places as one change of the layout that keeps the view's delegates and its place.
    constexpr size_t mostSteps = 32;
    if (steps.size() > mostSteps) {
        relayoutRows(newKeys, newRows);
        return;
    }
    for (const MergeStep& s : steps) {
        if (s.kind == MergeStep::Remove) {
            beginRemoveRows(QModelIndex(), s.at, s.at + s.count - 1);
            rows.erase(rows.begin() + s.at, rows.begin() + s.at + s.count);
            endRemoveRows();
            continue;
        }
        std::vector<Row> added(size_t(s.count));
        for (int k = 0; k < s.count; ++k) {
            Row& row = added[size_t(k)];
            row.key = newKeys[size_t(s.from + k)];
            if (newRows)
                row.map = newRows->at(s.from + k).toMap();
            else
                row.stale = true;
        }
        beginInsertRows(QModelIndex(), s.at, s.at + s.count - 1);
        rows.insert(rows.begin() + s.at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        endInsertRows();
    }
    updateValues(newRows);
}

void LibraryModel::relayoutRows(const std::vector<qint64>& newKeys, const QVariantList* newRows)
{
    const auto rowFor = [&](size_t k, const QHash<qint64, size_t>& oldRow) {
        Row row;
        row.key = newKeys[k];
        if (newRows) {
            row.map = newRows->at(qsizetype(k)).toMap();
            return row;
        }
        // The values it had, shown until they are read again.
        if (const auto old = oldRow.constFind(row.key); old != oldRow.cend())
            row.map = rows[*old].map;
        row.stale = true;
        return row;
    };
    // The count grows first, then every row takes its new place; persistent indexes follow their rows.
    const size_t newCount = newKeys.size();
    if (newCount > rows.size()) {
        beginInsertRows(QModelIndex(), count(), int(newCount) - 1);
        for (size_t k = rows.size(); k < newCount; ++k)
            rows.push_back(rowFor(k, {}));
        endInsertRows();
    }
    const QList<QPersistentModelIndex> parents;
    emit layoutAboutToBeChanged(parents, QAbstractItemModel::VerticalSortHint);
    QHash<qint64, int> newRow;
    newRow.reserve(qsizetype(newCount));
    for (size_t k = newCount; k-- > 0;)
        newRow.insert(newKeys[k], int(k));
    QHash<qint64, size_t> oldRow;
    oldRow.reserve(qsizetype(rows.size()));
    for (size_t k = rows.size(); k-- > 0;)
        oldRow.insert(rows[k].key, k);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    for (const QModelIndex& old : before) {
        const int row = newRow.value(rows[size_t(old.row())].key, -1);
        after << (row >= 0 ? index(row) : QModelIndex());
    }
    std::vector<Row> next;
    next.reserve(rows.size());
    for (size_t k = 0; k < newCount; ++k)
        next.push_back(rowFor(k, oldRow));
    // Rows past the new end stay until they are removed below.
    for (size_t k = newCount; k < rows.size(); ++k)
        next.push_back(std::move(rows[k]));
    const int oldCount = count();
    rows = std::move(next);
    changePersistentIndexList(before, after);
    emit layoutChanged(parents, QAbstractItemModel::VerticalSortHint);
    if (oldCount > int(newCount)) {
        beginRemoveRows(QModelIndex(), int(newCount), oldCount - 1);
        rows.resize(newCount);
        endRemoveRows();
    }
}

void LibraryModel::updateValues(const QVariantList* newRows)
{
    if (!newRows) {
        // Values not read: any row may have changed. The rows a view was handed are told in one signal over
        // their span, so that a view asks again for those it shows, and only those are read.
        int first = -1;
        int last = -1;
        for (size_t k = 0; k < rows.size(); ++k) {
            Row& row = rows[k];
            if (row.shown) {
                first = first < 0 ? int(k) : first;
                last = int(k);
            }
            row.stale = true;
            row.shown = false;
        }
        if (first >= 0)
            emit dataChanged(index(first), index(last));
        return;
    }
    // Values given (groups, folders, playlists): the rows that changed are told, in runs; many runs as one.
    std::vector<std::pair<int, int>> runs;
    for (size_t k = 0; k < rows.size() && qsizetype(k) < newRows->size(); ++k) {
        QVariantMap next = newRows->at(qsizetype(k)).toMap();
        if (rows[k].map == next)
            continue;
        rows[k].map = std::move(next);
        rows[k].stale = false;
        if (!runs.empty() && runs.back().second == int(k) - 1)
            runs.back().second = int(k);
        else
            runs.emplace_back(int(k), int(k));
    }
    constexpr size_t mostRuns = 32;
    if (runs.size() > mostRuns)
        runs = { { runs.front().first, runs.back().second } };
    for (const auto& [first, last] : runs)
        emit dataChanged(index(first), index(last));
}

const LibraryModel::Row& LibraryModel::rowAt(int row) const
{
    if (rows[size_t(row)].stale)
        readAround(row);
    Row& found = rows[size_t(row)];
    found.shown = true;
    return found;
}

void LibraryModel::readAround(int row) const
{
    // A view asks for its rows one at a time as it builds or updates them: the stale rows of a page around the
    // first one asked are read in one go.
    const int first = std::max(0, row - pageSize / 2);
    const int end = std::min(count(), first + pageSize);
    std::vector<size_t> at;
    std::vector<qint64> ids;
    for (int k = first; k < end; ++k) {
        if (rows[size_t(k)].stale) {
            at.push_back(size_t(k));
            ids.push_back(rows[size_t(k)].key);
        }
    }
    const QVariantList read = library_ ? library_->itemsByIds(ids) : QVariantList();
    for (size_t i = 0; i < at.size(); ++i) {
        Row& stale = rows[at[i]];
        stale.stale = false;
        // An item gone since its id was listed keeps what it showed until the next change takes it out.
        if (qsizetype(i) < read.size() && read.at(qsizetype(i)).isValid())
            stale.map = read.at(qsizetype(i)).toMap();
        else if (stale.map.isEmpty())
            stale.map = { { QStringLiteral("type"), QStringLiteral("item") }, { QStringLiteral("id"), stale.key } };
    }
}

int LibraryModel::rowAfterRefresh(int oldRow) const
{
    if (oldRow < 0 || size_t(oldRow) >= keysBeforeRefresh.size())
        return -1;
    if (movedRows.empty()) {
        // The n-th row of a key before is the n-th row of that key now (a playlist may hold an entry twice).
        QHash<qint64, std::vector<int>> now;
        for (size_t k = 0; k < rows.size(); ++k)
            now[rows[k].key].push_back(int(k));
        QHash<qint64, size_t> taken;
        movedRows.resize(keysBeforeRefresh.size(), -1);
        for (size_t k = 0; k < keysBeforeRefresh.size(); ++k) {
            const auto places = now.constFind(keysBeforeRefresh[k]);
            size_t& n = taken[keysBeforeRefresh[k]];
            if (places != now.cend() && n < places->size())
                movedRows[k] = (*places)[n++];
        }
    }
    return movedRows[size_t(oldRow)];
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
    // A listener that asks for more while the page is being put in would get the same page again.
    if (!canFetchMore(parent) || fetching)
        return;
    const QScopedValueRollback<bool> busy(fetching, true);
    // Only the first page counts the whole list; later pages keep the total it gave.
    const QVariantList page = library_->queryPage(params_, count(), pageSize);
    if (!page.isEmpty()) {
        std::vector<Row> added;
        added.reserve(size_t(page.size()));
        for (const QVariant& row : page)
            added.push_back(makeRow(row.toMap()));
        beginInsertRows(QModelIndex(), count(), count() + static_cast<int>(page.size()) - 1);
        rows.insert(rows.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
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
    const QVariantMap& row = rowAt(index.row()).map;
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
    return rowAt(row).map;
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

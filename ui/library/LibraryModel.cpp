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

// The lowest and highest of the keys in lists ({1, 0} when they hold none).
std::pair<qint64, qint64> keyRange(std::initializer_list<const std::vector<qint64>*> lists)
{
    bool any = false;
    qint64 lowest = 1;
    qint64 highest = 0;
    for (const std::vector<qint64>* list : lists) {
        if (list->empty())
            continue;
        const auto [low, high] = std::minmax_element(list->begin(), list->end());
        lowest = any ? std::min(lowest, *low) : *low;
        highest = any ? std::max(highest, *high) : *high;
        any = true;
    }
    return { lowest, highest };
}

// A value per row key. Keys are mostly dense (item ids, and the other rows' keys from -1 down): a flat table over
// their range then, a hash when they are too sparse for one; comparing long lists through a hash cost most of a
// refresh.
template <typename T> class KeyTable {
public:
    KeyTable(qint64 lowest, qint64 highest, size_t keys)
    {
        if (lowest <= highest && quint64(highest - lowest) < 4 * quint64(keys) + 4096) {
            low = lowest;
            flat.assign(size_t(highest - lowest) + 1, T {});
        } else {
            hash.reserve(qsizetype(keys));
        }
    }
    // A key within the range the table was made for.
    T& operator[](qint64 key) { return flat.empty() ? hash[key] : flat[size_t(key - low)]; }
    // Any key; T's default for one not in the table.
    T value(qint64 key) const
    {
        if (flat.empty())
            return hash.value(key);
        return key < low || quint64(key - low) >= flat.size() ? T {} : flat[size_t(key - low)];
    }

private:
    qint64 low = 0;
    std::vector<T> flat;
    QHash<qint64, T> hash;
};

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
    entryKeys.clear();
    lastOtherKey = 0;
    keysBeforeRefresh.clear();
    movedRows.clear();
    total_ = 0;
    playlistView = params_.value(QStringLiteral("view")).toString() == QLatin1String("playlist");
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

int LibraryModel::count() const
{
    if (merging.active)
        return int(merging.merged.size() + rows.size() - merging.taken);
    return int(rows.size());
}

void LibraryModel::refresh()
{
    if (!library_) {
        reload();
        return;
    }
    // No page is put in before the changes are: they are worked out for the rows loaded now.
    const QScopedValueRollback<bool> busy(refreshing, true);
    loadedRevision = library_->revision();
    keysBeforeRefresh.clear();
    keysBeforeRefresh.reserve(rows.size());
    for (const Row& row : rows)
        keysBeforeRefresh.push_back(row.key);
    std::vector<qint64> newKeys;
    QVariantList newRows;
    int total = 0;
    const bool values = readHead(newKeys, newRows, total);
    emit aboutToRefresh();
    movedRows.clear();
    const std::vector<MergeStep> steps = planMerge(keysBeforeRefresh, newKeys);
    // A few changes are told as they are. Of many (a scan's pass puts rows all through a list) only those that reach
    // a row a view holds are: each run of changes between such rows goes as one block, which takes out the loaded
    // rows it spans and puts them back with the new ones among them. The rows a view holds then stay where they are,
    // and do not move change by change (each change moves every row a view holds below it).
    constexpr size_t mostSteps = 32;
    const bool many = steps.size() > mostSteps;
    // Without values any row may have changed; with many changes, which rows a view holds is asked.
    if (!values || many)
        askViewsAgain(!values);
    mergeRows(steps, newKeys, values ? &newRows : nullptr, many);
    if (values)
        updateValues(newRows);
    total_ = std::max(total, count());
    emit totalChanged();
    emit refreshed();
}

bool LibraryModel::readHead(std::vector<qint64>& newKeys, QVariantList& newRows, int& total)
{
    // Whole pages, at least as many rows as were loaded: the rows in view stay loaded, and no page is asked again
    // at once.
    const int loaded = std::max(count(), int(pageSize));
    const int pages = (loaded + pageSize - 1) / pageSize * pageSize;
    const auto [lowest, highest] = keyRange({ &keysBeforeRefresh });
    KeyTable<int> loadedKeys(lowest, highest, keysBeforeRefresh.size());
    for (const qint64 key : keysBeforeRefresh)
        ++loadedKeys[key];
    // The keys of the head's rows, and the rows themselves when the list gives them (true).
    const auto read = [&](int wanted) {
        Library::ListHead head = library_->queryHead(params_, wanted, &total);
        newKeys.clear();
        newRows.clear();
        if (head.items) {
            newKeys = std::move(head.ids);
            return false;
        }
        if (head.entries) {
            newKeys.reserve(size_t(head.uris.size()));
            for (const QString& uri : std::as_const(head.uris))
                newKeys.push_back(entryKey(uri));
            return false;
        }
        newKeys.reserve(size_t(head.rows.size()));
        for (const QVariant& row : std::as_const(head.rows))
            newKeys.push_back(keyOf(row.toMap()));
        newRows = std::move(head.rows);
        return true;
    };
    bool values = false;
    size_t lastFound = 0;
    for (int wanted = pages, round = 0;; ++round) {
        values = read(wanted);
        if (newKeys.size() < size_t(wanted))
            break;
        // Loaded rows not in the head are gone, or were pushed past its end by rows put in above them.
        KeyTable<int> left = loadedKeys;
        size_t found = 0;
        size_t end = 0;
        for (size_t k = 0; k < newKeys.size(); ++k) {
            if (left.value(newKeys[k]) > 0) {
                --left[newKeys[k]];
                ++found;
                end = k + 1;
            }
        }
        const size_t missing = keysBeforeRefresh.size() - found;
        if (missing == 0 || (round > 0 && found <= lastFound)) {
            // Read past the loaded rows: the head ends with the last of them.
            const size_t keep = std::max(end, size_t(pages));
            if (round > 0 && keep < newKeys.size()) {
                newKeys.resize(keep);
                if (values)
                    newRows.resize(qsizetype(keep));
            }
            break;
        }
        // The head grows by as many rows, and by as many more as were put in among as many in the head.
        lastFound = found;
        wanted += int(missing + missing * (newKeys.size() - found) / std::max(found, size_t(1)) + 1);
    }
    return values;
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
    static const QString uri = QStringLiteral("uri");
    if (playlistView)
        return entryKey(map.value(uri).toString());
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
    otherKeys.insert(key, --lastOtherKey);
    return lastOtherKey;
}

qint64 LibraryModel::entryKey(const QString& uri)
{
    const auto known = entryKeys.constFind(uri);
    if (known != entryKeys.cend())
        return *known;
    entryKeys.insert(uri, --lastOtherKey);
    return lastOtherKey;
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
    const auto [lowest, highest] = keyRange({ &oldKeys, &newKeys });
    const size_t keys = oldKeys.size() + newKeys.size();
    KeyTable<int> behind(lowest, highest, keys);
    KeyTable<int> ahead(lowest, highest, keys);
    KeyTable<qsizetype> oldAt(lowest, highest, keys);
    KeyTable<qsizetype> newAt(lowest, highest, keys);
    for (size_t k = 0; k < oldKeys.size(); ++k) {
        ++behind[oldKeys[k]];
        oldAt[oldKeys[k]] = qsizetype(k);
    }
    for (size_t k = 0; k < newKeys.size(); ++k) {
        ++ahead[newKeys[k]];
        newAt[newKeys[k]] = qsizetype(k);
    }
    // Walks both lists: the list being changed holds the new rows before `at` and the old rows from i on.
    std::vector<MergeStep> steps;
    int at = 0;
    size_t i = 0;
    size_t j = 0;
    const auto step = [&](MergeStep::Kind kind, size_t oldEnd, size_t newEnd) {
        const int n = kind == MergeStep::Remove ? int(oldEnd - i) : int(newEnd - j);
        if (kind != MergeStep::Keep)
            steps.push_back({ kind, at, n, qsizetype(j), int(i) });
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
            size_t end = 1;
            while (i + end < oldKeys.size() && j + end < newKeys.size() && oldKeys[i + end] == newKeys[j + end])
                ++end;
            step(MergeStep::Keep, i + end, j + end);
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

void LibraryModel::mergeRows(
    const std::vector<MergeStep>& steps, const std::vector<qint64>& newKeys, const QVariantList* newRows, bool blocks)
{
    if (steps.empty())
        return;
    const std::vector<int> held = blocks ? heldRows() : std::vector<int>();
    // The rows are put together once, in order: the new list's so far, then the loaded ones not reached yet.
    merging.active = true;
    merging.merged.reserve(newKeys.size());
    size_t nextHeld = 0;
    for (size_t s = 0; s < steps.size();) {
        // The run of changes from here that reaches no held row goes as one block.
        size_t e = s;
        int oldEnd = steps[s].oldAt;
        while (nextHeld < held.size() && held[nextHeld] < steps[s].oldAt)
            ++nextHeld;
        for (; blocks && e < steps.size(); ++e) {
            const int stepEnd = steps[e].oldAt + (steps[e].kind == MergeStep::Remove ? steps[e].count : 0);
            if (nextHeld < held.size() && held[nextHeld] < stepEnd)
                break;
            oldEnd = stepEnd;
        }
        if (e - s > 1) {
            replaceBlock(steps, s, e, oldEnd, newKeys, newRows);
            s = e;
            continue;
        }
        const MergeStep& step = steps[s++];
        keepUntil(step.at);
        if (step.kind == MergeStep::Remove) {
            beginRemoveRows(QModelIndex(), step.at, step.at + step.count - 1);
            merging.taken += size_t(step.count);
            endRemoveRows();
            continue;
        }
        beginInsertRows(QModelIndex(), step.at, step.at + step.count - 1);
        for (int k = 0; k < step.count; ++k)
            merging.merged.push_back(newRow(newKeys, newRows, step.from + k));
        endInsertRows();
    }
    keepUntil(count());
    rows.swap(merging.merged);
    merging = {};
}

void LibraryModel::keepUntil(int at)
{
    while (merging.merged.size() < size_t(at))
        merging.merged.push_back(std::move(rows[merging.taken++]));
}

void LibraryModel::replaceBlock(const std::vector<MergeStep>& steps, size_t begin, size_t end, int oldEnd,
    const std::vector<qint64>& newKeys, const QVariantList* newRows)
{
    // The loaded rows from the first step's place to oldEnd go, and the block takes their place: those of them
    // that stay, with their values, and the new ones among them. Copied: the rows that go are still read while
    // they are told to go.
    keepUntil(steps[begin].at);
    const size_t oldBegin = merging.taken;
    std::vector<Row> block;
    size_t old = oldBegin;
    for (size_t s = begin; s < end; ++s) {
        for (; old < size_t(steps[s].oldAt); ++old)
            block.push_back(rows[old]);
        if (steps[s].kind == MergeStep::Remove) {
            old += size_t(steps[s].count);
            continue;
        }
        for (int k = 0; k < steps[s].count; ++k)
            block.push_back(newRow(newKeys, newRows, steps[s].from + k));
    }
    for (; old < size_t(oldEnd); ++old)
        block.push_back(rows[old]);
    // The block goes in before the rows it replaces go: were they to go first, the block would go in right against
    // the held row after them, and a view would take it as put in where it shows that row (and push its rows away).
    const int at = int(merging.merged.size());
    if (!block.empty()) {
        beginInsertRows(QModelIndex(), at, at + int(block.size()) - 1);
        std::move(block.begin(), block.end(), std::back_inserter(merging.merged));
        endInsertRows();
    }
    if (size_t(oldEnd) > oldBegin) {
        const int from = int(merging.merged.size());
        beginRemoveRows(QModelIndex(), from, from + oldEnd - int(oldBegin) - 1);
        merging.taken = size_t(oldEnd);
        endRemoveRows();
    }
}

LibraryModel::Row LibraryModel::newRow(const std::vector<qint64>& newKeys, const QVariantList* newRows, qsizetype k)
{
    Row row;
    row.key = newKeys[size_t(k)];
    if (newRows)
        row.map = newRows->at(k).toMap();
    else
        row.stale = true;
    return row;
}

std::vector<int> LibraryModel::heldRows() const
{
    // The rows a view holds (it was asked for them again just now) and those a persistent index holds, in order.
    std::vector<int> held;
    for (size_t k = 0; k < rows.size(); ++k) {
        if (rows[k].shown)
            held.push_back(int(k));
    }
    const QModelIndexList persistent = persistentIndexList();
    if (!persistent.isEmpty()) {
        for (const QModelIndex& index : persistent)
            held.push_back(index.row());
        std::sort(held.begin(), held.end());
        held.erase(std::unique(held.begin(), held.end()), held.end());
    }
    return held;
}

void LibraryModel::askViewsAgain(bool stale)
{
    // The rows a view was handed since the last change are told in one signal over their span: a view asks again
    // for those it shows, and only those are then marked as handed out (and, when their values may have changed,
    // read again).
    int first = -1;
    int last = -1;
    for (size_t k = 0; k < rows.size(); ++k) {
        Row& row = rows[k];
        if (row.shown) {
            first = first < 0 ? int(k) : first;
            last = int(k);
        }
        row.stale = row.stale || stale;
        row.shown = false;
    }
    if (first >= 0)
        emit dataChanged(index(first), index(last));
}

void LibraryModel::updateValues(const QVariantList& newRows)
{
    // The rows that changed are told, in runs; many runs as one.
    std::vector<std::pair<int, int>> runs;
    for (size_t k = 0; k < rows.size() && qsizetype(k) < newRows.size(); ++k) {
        QVariantMap next = newRows.at(qsizetype(k)).toMap();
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

LibraryModel::Row& LibraryModel::rowRef(int row) const
{
    if (!merging.active)
        return rows[size_t(row)];
    const size_t done = merging.merged.size();
    return size_t(row) < done ? merging.merged[size_t(row)] : rows[merging.taken + size_t(row) - done];
}

const LibraryModel::Row& LibraryModel::rowAt(int row) const
{
    if (rowRef(row).stale)
        readAround(row);
    Row& found = rowRef(row);
    found.shown = true;
    return found;
}

void LibraryModel::readAround(int row) const
{
    // A view asks for its rows one at a time as it builds or updates them: the stale rows of a screenful or two
    // around the first one asked are read in one go (each is a look-up of its own, so no more than a view shows).
    constexpr int readRows = 64;
    const int first = std::max(0, row - readRows / 2);
    const int end = std::min(count(), first + readRows);
    if (playlistView) {
        readEntries(first, end);
        return;
    }
    std::vector<int> at;
    std::vector<qint64> ids;
    for (int k = first; k < end; ++k) {
        if (rowRef(k).stale) {
            at.push_back(k);
            ids.push_back(rowRef(k).key);
        }
    }
    const QVariantList read = library_ ? library_->itemsByIds(ids) : QVariantList();
    for (size_t i = 0; i < at.size(); ++i) {
        Row& stale = rowRef(at[i]);
        stale.stale = false;
        // An item gone since its id was listed keeps what it showed until the next change takes it out.
        if (qsizetype(i) < read.size() && read.at(qsizetype(i)).isValid())
            stale.map = read.at(qsizetype(i)).toMap();
        else if (stale.map.isEmpty())
            stale.map = { { QStringLiteral("type"), QStringLiteral("item") }, { QStringLiteral("id"), stale.key } };
    }
}

void LibraryModel::readEntries(int first, int end) const
{
    // A playlist's rows stand where its entries stand in the list last read, so the stale ones are read as the
    // page of entries at their places; an entry found elsewhere (a change still on its way) keeps what it showed.
    while (first < end && !rowRef(first).stale)
        ++first;
    while (end > first && !rowRef(end - 1).stale)
        --end;
    if (first >= end)
        return;
    const QVariantList read = library_ ? library_->queryPage(params_, first, end - first) : QVariantList();
    static const QString uri = QStringLiteral("uri");
    for (int k = first; k < end; ++k) {
        Row& stale = rowRef(k);
        if (!stale.stale)
            continue;
        stale.stale = false;
        const QVariantMap entry = read.value(k - first).toMap();
        if (entryKeys.value(entry.value(uri).toString()) == stale.key)
            stale.map = entry;
        else if (stale.map.isEmpty())
            stale.map = { { QStringLiteral("type"), QStringLiteral("item") } };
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
    // Not while a refresh reads the list again: its total comes at its end.
    return !parent.isValid() && library_ && !refreshing && count() < total_;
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

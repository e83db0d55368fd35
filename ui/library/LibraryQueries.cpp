#include "platform/PathKey.h"
#include "ui/library/Library.h"
#include "ui/library/Statement.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMap>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace kvr::ui::library {

namespace {

const QString defaultOrder
    = QStringLiteral("artist COLLATE NOCASE, album COLLATE NOCASE, disc_number, track_number, title COLLATE NOCASE");

// The item views: their own clause (empty for none) and their order.
struct ItemView {
    const char* name;
    const char* clause;
    const char* order;
};

const ItemView itemViews[] = {
    { "tracks", "kind = 'audio'", nullptr },
    { "videos", "kind = 'video'", "title COLLATE NOCASE" },
    { "movies", "category = 'movie'", "title COLLATE NOCASE" },
    { "episodes", "category = 'episode'", "show COLLATE NOCASE, season, episode, title" },
    { "recent", "date_added >= strftime('%s','now') - 30*86400", "date_added DESC, id DESC" },
    { "played", "last_played IS NOT NULL", "last_played DESC" },
    { "most", "play_count > 0", "play_count DESC, last_played DESC" },
    { "top", "rating > 0", "rating DESC, play_count DESC" },
    { "search", nullptr, "kind, title COLLATE NOCASE" },
    { "missing", nullptr, "kind, title COLLATE NOCASE" },
};

const ItemView* findItemView(const QString& view)
{
    for (const ItemView& v : itemViews)
        if (view == QLatin1String(v.name))
            return &v;
    return nullptr;
}

QString whereText(const Library::ClauseList& where)
{
    return where.clauses.join(QStringLiteral(" AND "));
}

// Binds the clause values to 1..n and returns n + 1, the next free placeholder.
int bindAll(Statement& st, const QVariantList& values)
{
    int index = 1;
    for (const QVariant& value : values)
        st.bindValue(index++, value);
    return index;
}

// The page of a list built whole in memory (folders).
QVariantList slice(const QVariantList& rows, int offset, int limit, int* total)
{
    if (total)
        *total = int(rows.size());
    if (offset < 0)
        offset = 0;
    if (offset >= rows.size() || limit <= 0)
        return {};
    return rows.mid(offset, limit);
}

// A group's values are packed into one buffer as they are read (a type byte, then 8 bytes of number or a
// length and the text as SQLite stores it, UTF-8): one QVariant and QString per value of thousands of groups
// cost more than the grouping itself, and a page unpacks only its own.
enum CellType : char { NullCell, IntegerCell, FloatCell, TextCell };

void packCell(QByteArray& buffer, const Statement& row, int index)
{
    const auto number = [&buffer](CellType type, const void* bytes) {
        buffer.append(char(type));
        buffer.append(static_cast<const char*>(bytes), 8);
    };
    switch (row.columnType(index)) {
    case SQLITE_NULL:
        buffer.append(char(NullCell));
        break;
    case SQLITE_INTEGER: {
        const qint64 n = row.columnInt64(index);
        number(IntegerCell, &n);
        break;
    }
    case SQLITE_FLOAT: {
        const double d = row.columnDouble(index);
        number(FloatCell, &d);
        break;
    }
    default: {
        const QByteArrayView text = row.columnUtf8(index);
        const qint32 size = qint32(text.size());
        buffer.append(char(TextCell));
        buffer.append(reinterpret_cast<const char*>(&size), sizeof size);
        buffer.append(text);
        break;
    }
    }
}

// The count values packed at start, as Statement::columnValue would give them.
QVariantList unpackCells(const QByteArray& buffer, qsizetype start, qsizetype count)
{
    QVariantList values;
    values.reserve(count);
    const char* at = buffer.constData() + start;
    for (qsizetype i = 0; i < count; ++i) {
        const char type = *at++;
        if (type == IntegerCell || type == FloatCell) {
            qint64 n = 0;
            double d = 0;
            std::memcpy(type == IntegerCell ? static_cast<void*>(&n) : static_cast<void*>(&d), at, 8);
            values.push_back(type == IntegerCell ? QVariant(qlonglong(n)) : QVariant(d));
            at += 8;
        } else if (type == TextCell) {
            qint32 size = 0;
            std::memcpy(&size, at, sizeof size);
            at += sizeof size;
            // A stored '' stays apart from NULL, as in columnText.
            values.push_back(QVariant(size ? QString::fromUtf8(at, size) : QString(QLatin1StringView(""))));
            at += size;
        } else {
            values.push_back(QVariant());
        }
    }
    return values;
}

// How many lists are kept: the view on screen, the one before it, and a few the view asks ids of.
constexpr size_t cachedLists = 4;

} // namespace

const QString Library::itemColumns = QStringLiteral(
    "id, uri, kind, available, duration_us, title, artist, album_artist, album, year, genre, composer, "
    "track_number, disc_number, show, season, episode, category, rating, play_count, last_played, date_added, "
    "cover_key, width, height, audio_codec, primary_codec, bitrate, low_confidence");

const QHash<QString, Library::GroupView>& Library::groupViews()
{
    static const QHash<QString, GroupView> views {
        { QStringLiteral("artists"),
            { QStringLiteral("artist"), QString(), QStringLiteral("kind='audio' AND artist IS NOT NULL"),
                QStringLiteral("name COLLATE NOCASE") } },
        { QStringLiteral("albums"),
            { QStringLiteral("album"), QStringLiteral(", album_artist AS sub, MAX(year) AS year"),
                // Names that differ only in case, and one name under several album artists, keep one order.
                QStringLiteral("kind='audio' AND album IS NOT NULL"),
                QStringLiteral("name COLLATE NOCASE, name, sub") } },
        { QStringLiteral("genres"),
            { QStringLiteral("genre"), QString(), QStringLiteral("genre IS NOT NULL"),
                QStringLiteral("name COLLATE NOCASE") } },
        { QStringLiteral("years"),
            { QStringLiteral("year"), QString(), QStringLiteral("year IS NOT NULL AND kind='audio'"),
                QStringLiteral("name DESC") } },
        { QStringLiteral("composers"),
            { QStringLiteral("composer"), QString(), QStringLiteral("composer IS NOT NULL AND composer <> ''"),
                QStringLiteral("name COLLATE NOCASE") } },
        { QStringLiteral("shows"),
            { QStringLiteral("show"), QStringLiteral(", MAX(year) AS year"),
                QStringLiteral("category='episode' AND show IS NOT NULL"), QStringLiteral("name COLLATE NOCASE") } },
        { QStringLiteral("seasons"),
            { QStringLiteral("season"), QString(), QStringLiteral("category='episode'"), QStringLiteral("name") } },
    };
    return views;
}

const QHash<QString, QString>& Library::sortOrders()
{
    static const QHash<QString, QString> orders {
        { QStringLiteral("title"), QStringLiteral("title COLLATE NOCASE") },
        { QStringLiteral("artist"), QStringLiteral("artist COLLATE NOCASE, album, track_number") },
        { QStringLiteral("album"), QStringLiteral("album COLLATE NOCASE, disc_number, track_number") },
        { QStringLiteral("year"), QStringLiteral("year") },
        { QStringLiteral("duration"), QStringLiteral("duration_us") },
        { QStringLiteral("rating"), QStringLiteral("rating") },
        { QStringLiteral("plays"), QStringLiteral("play_count") },
        { QStringLiteral("added"), QStringLiteral("date_added") },
        { QStringLiteral("played"), QStringLiteral("last_played") },
    };
    return orders;
}

void Library::equalsClause(ClauseList& where, const QVariantMap& key, const QString& name, const QString& column)
{
    const auto it = key.constFind(name);
    if (it == key.constEnd())
        return;
    where.clauses << QStringLiteral("%1 IS ? COLLATE NOCASE").arg(column);
    where.values << it.value();
}

void Library::applyFilters(ClauseList& where, const QVariantMap& filters)
{
    if (filters.isEmpty())
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto add = [&where](const char* clause, const QVariantList& values = {}) {
        where.clauses << QString::fromLatin1(clause);
        where.values << values;
    };
    const auto number = [&filters](const char* name) { return filters.value(QString::fromLatin1(name)).toInt(); };

    const QVariant genre = filters.value(QStringLiteral("genre"));
    if (!genre.toString().isEmpty())
        add("genre = ? COLLATE NOCASE", { genre });
    if (const int from = number("yearFrom"); from > 0)
        add("year >= ?", { from });
    if (const int to = number("yearTo"); to > 0)
        add("year <= ?", { to });
    if (const int stars = number("minRating"); stars > 0)
        add("rating >= ?", { stars * 20 });
    const QString format = filters.value(QStringLiteral("format")).toString();
    if (format == QLatin1String("lossless"))
        add("(audio_codec IN ('flac','alac','wavpack','ape','tta') OR audio_codec LIKE 'pcm%')");
    else if (format == QLatin1String("lossy"))
        add("kind = 'audio' AND NOT (audio_codec IN ('flac','alac','wavpack','ape','tta') OR audio_codec LIKE 'pcm%')");
    else if (format == QLatin1String("video"))
        add("kind = 'video'");
    else if (format == QLatin1String("audio"))
        add("kind = 'audio'");
    if (const int min = number("bitrateMin"); min > 0)
        add("bitrate >= ?", { qint64(min) * 1000 });
    if (const int max = number("bitrateMax"); max > 0)
        add("bitrate <= ?", { qint64(max) * 1000 });
    const QVariant folderId = filters.value(QStringLiteral("folderId"));
    if (folderId.toLongLong() > 0)
        add("folder_id = ?", { folderId });
    if (const int days = number("addedDays"); days > 0)
        add("date_added >= ?", { now - qint64(days) * 86400 });
    if (const int days = number("playedDays"); days > 0)
        add("last_played >= ?", { now - qint64(days) * 86400 });
    if (filters.value(QStringLiteral("unplayed")).toBool())
        add("play_count = 0");
}

QVariantMap Library::rowToMap(const Statement& row)
{
    QVariantMap map;
    const int columns = row.columnCount();
    for (int i = 0; i < columns; ++i)
        map.insert(row.columnName(i), row.columnValue(i));
    map.insert(QStringLiteral("type"), QStringLiteral("item"));
    return map;
}

QVariantList Library::queryPage(const QVariantMap& params, int offset, int limit, int* total)
{
    const ListCache* items = nullptr;
    QVariantList rows = readPage(params, offset, limit, total, items);
    return items ? itemRows(items->ids, offset, limit) : rows;
}

Library::ListHead Library::queryHead(const QVariantMap& params, int limit, int* total)
{
    ListHead head;
    if (db.isOpen() && params.value(QStringLiteral("view")).toString() == QLatin1String("playlist")) {
        // The uris alone: the rows' values are read for the pages a view shows.
        const qint64 playlistId
            = params.value(QStringLiteral("key")).toMap().value(QStringLiteral("playlist")).toLongLong();
        head.entries = true;
        Statement entries
            = db.prepare("SELECT uri FROM playlist_items WHERE playlist_id = ?1 ORDER BY position LIMIT ?2");
        entries.bindInt64(1, playlistId).bindInt64(2, std::max(limit, 0));
        while (entries.next())
            head.uris.push_back(entries.columnText(0));
        if (total)
            *total = playlistCount(playlistId);
        return head;
    }
    const ListCache* items = nullptr;
    head.rows = readPage(params, 0, limit, total, items);
    if (items) {
        head.items = true;
        const size_t end = std::min(items->ids.size(), size_t(std::max(limit, 0)));
        head.ids.assign(items->ids.begin(), items->ids.begin() + qsizetype(end));
    }
    return head;
}

QVariantList Library::itemsByIds(const std::vector<qint64>& ids)
{
    QVariantList rows;
    if (!db.isOpen())
        return QVariantList(qsizetype(ids.size()));
    if (!rowById.isValid())
        rowById = db.prepare(QStringLiteral("SELECT %1 FROM items WHERE id = ?1").arg(itemColumns));
    rows.reserve(qsizetype(ids.size()));
    for (const qint64 id : ids) {
        rowById.reset();
        rowById.bindInt64(1, id);
        rows.push_back(rowById.next() ? QVariant(rowToMap(rowById)) : QVariant());
    }
    rowById.reset();
    return rows;
}

QVariantList Library::readPage(const QVariantMap& params, int offset, int limit, int* total, const ListCache*& items)
{
    items = nullptr;
    if (!db.isOpen())
        return {};

    const QString view = params.contains(QStringLiteral("view")) ? params.value(QStringLiteral("view")).toString()
                                                                 : QStringLiteral("tracks");
    const QVariantMap key = params.value(QStringLiteral("key")).toMap();

    ClauseList where = parseSearch(params.value(QStringLiteral("search")).toString());
    const qsizetype searchClauses = where.clauses.size();
    applyFilters(where, params.value(QStringLiteral("filters")).toMap());
    where.clauses << (view == QLatin1String("missing") ? QStringLiteral("available = 0")
                                                       : QStringLiteral("available = 1"));
    for (const char* name : { "artist", "album", "album_artist", "genre", "composer", "show" })
        equalsClause(where, key, QString::fromLatin1(name), QString::fromLatin1(name));
    for (const char* name : { "year", "season" }) {
        const auto it = key.constFind(QString::fromLatin1(name));
        if (it == key.constEnd())
            continue;
        where.clauses << QStringLiteral("%1 IS ?").arg(QLatin1String(name));
        where.values << it.value();
    }

    if (const auto group = groupViews().constFind(view); group != groupViews().constEnd())
        return groupPage(view, *group, key, where, offset, limit, total);
    if (view == QLatin1String("folders"))
        return slice(folderRows(key.value(QStringLiteral("folder")).toString(), where), offset, limit, total);
    if (view == QLatin1String("playlist"))
        return playlistPage(key.value(QStringLiteral("playlist")).toLongLong(), offset, limit, total);

    QString order = defaultOrder;
    const ItemView* item = findItemView(view);
    if (item) {
        if (item->clause)
            where.clauses << QString::fromLatin1(item->clause);
        if (item->order)
            order = QString::fromLatin1(item->order);
    }
    // A search of full-text terms alone, in the search view's own order, with nothing but the availability
    // besides: its first pages need not sort every item it matches.
    const bool titleOrdered = view == QLatin1String("search") && !where.fullText.empty()
        && where.clauses.size() == searchClauses + 1 && db.hasSortKeys();
    if (key.contains(QStringLiteral("album")))
        order = QStringLiteral("disc_number, track_number, title COLLATE NOCASE");
    // Only texts of the fixed table reach the SQL; any other "sort" keeps the view's order.
    if (const auto sort = sortOrders().constFind(params.value(QStringLiteral("sort")).toString());
        sort != sortOrders().constEnd()) {
        order = *sort;
        if (params.value(QStringLiteral("desc")).toBool())
            order += QStringLiteral(" DESC");
    }

    const size_t need = limit < 0 ? std::numeric_limits<size_t>::max() : size_t(std::max(offset, 0)) + size_t(limit);
    const bool byTitle = titleOrdered && order == QLatin1String(item->order);
    const ListCache& list = itemList(where, order, byTitle, need, total != nullptr);
    if (total)
        *total = list.complete ? int(list.ids.size()) : list.total;
    items = &list;
    return {};
}

const Library::ListCache& Library::itemList(
    const ClauseList& where, const QString& order, bool byTitle, size_t need, bool fresh)
{
    // The view's order is worked out once for the whole list, over the ids alone, and every page is cut from
    // it: a page of its own would sort the whole view again for each 200 rows, and count it besides. An order
    // an index gives is read only as far as the pages ask, and counted on its own.
    // Ties fall in the order the library first saw the files, whichever way SQLite reads the list.
    const QString condition = whereText(where);
    ListCache& list
        = cachedList(QStringLiteral("SELECT id FROM %1 WHERE %2 ORDER BY %3, id").arg(itemSource(), condition, order),
            where.values, fresh, [&](ListCache& entry) {
                if (byTitle && readSearchList(where.fullText, order, need, entry))
                    return;
                entry.matches = {};
                const bool ordered = indexOrdered(entry.sql);
                entry.ids = readIds(entry, ordered ? need : std::numeric_limits<size_t>::max());
                entry.complete = !ordered || entry.ids.size() < need;
                if (entry.complete)
                    return;
                Statement count
                    = db.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(itemSource(), condition));
                bindAll(count, entry.values);
                entry.total = count.next() ? int(count.columnInt64(0)) : 0;
            });
    // Deeper pages read on, past what they ask, so that scrolling to the end walks the order a few times only.
    if (!list.complete && need > list.ids.size()) {
        const size_t further = list.ids.size() > std::numeric_limits<size_t>::max() / 4
            ? std::numeric_limits<size_t>::max()
            : std::max(need, list.ids.size() * 4);
        if (list.matches.empty())
            readFurther(list, further);
        else
            walkSearchList(list, further);
    }
    return list;
}

bool Library::indexOrdered(const QString& sql)
{
    // Whether SQLite reads the list in its order (from an index) rather than sorting it whole first; only then
    // does a list's beginning cost less than all of it.
    const auto known = indexOrders.constFind(sql);
    if (known != indexOrders.cend())
        return *known;
    Statement plan = db.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
    bool ordered = plan.isValid();
    while (plan.next())
        ordered = ordered && !plan.columnText(3).contains(QLatin1String("TEMP B-TREE"));
    ordered = ordered && !plan.failed();
    if (indexOrders.size() > 64)
        indexOrders.clear();
    indexOrders.insert(sql, ordered);
    return ordered;
}

std::vector<qint64> Library::readIds(const ListCache& entry, size_t limit)
{
    const bool all = limit == std::numeric_limits<size_t>::max();
    Statement select = db.prepare(all ? entry.sql : entry.sql + QStringLiteral(" LIMIT ?"));
    const int next = bindAll(select, entry.values);
    if (!all)
        select.bindInt64(next, qint64(std::min(limit, size_t(std::numeric_limits<qint64>::max()))));
    std::vector<qint64> ids;
    while (select.next())
        ids.push_back(select.columnInt64(0));
    return ids;
}

void Library::readFurther(ListCache& entry, size_t limit)
{
    std::vector<qint64> read = readIds(entry, limit);
    if (read.size() >= entry.ids.size() && std::equal(entry.ids.begin(), entry.ids.end(), read.begin())) {
        entry.complete = read.size() < limit;
        entry.ids = std::move(read);
        return;
    }
    // Written since the list was begun (a scan's commit): the pages given keep their rows, and the rest are the
    // list's rows after the last one given, none twice. Rows now before it show at the next revision.
    if (limit != std::numeric_limits<size_t>::max())
        read = readIds(entry, std::numeric_limits<size_t>::max());
    QSet<qint64> given;
    for (const qint64 id : entry.ids)
        given.insert(id);
    auto from = entry.ids.empty() ? read.begin() : std::find(read.begin(), read.end(), entry.ids.back());
    from = from == read.end() ? read.begin() : from;
    for (auto it = from; it != read.end(); ++it) {
        if (!given.contains(*it))
            entry.ids.push_back(*it);
    }
    entry.complete = true;
}

bool Library::readSearchList(const FullTextGroups& groups, const QString& order, size_t need, ListCache& entry)
{
    // The matches, the unavailable items and the walk all read one state of the file.
    const bool ownTransaction = sqlite3_get_autocommit(db.handle()) && db.exec("BEGIN");
    const auto finish = [&](bool done) {
        if (ownTransaction)
            db.exec("COMMIT");
        return done;
    };
    Statement range = db.prepare("SELECT (SELECT min(id) FROM sources), (SELECT max(id) FROM sources)");
    if (!range.next())
        return finish(false);
    if (range.isNull(1))
        return finish(true);
    const qint64 lowest = range.columnInt64(0);
    const qint64 highest = range.columnInt64(1);
    range.finalize();
    // Bits of the ids: a few kilobytes for any library that has not seen millions of files come and go.
    constexpr qint64 mostIds = qint64(1) << 24;
    if (lowest < 0 || highest >= mostIds)
        return finish(false);

    std::vector<quint64> matches(size_t(highest / 64 + 1), 0);
    bool countable = true;
    if (!matchSearchGroups(groups, highest, matches, countable) || !dropUnavailable(matches))
        return finish(false);

    size_t matched = 0;
    for (const quint64 bits : matches)
        matched += size_t(std::popcount(bits));
    entry.matches = std::move(matches);
    entry.total = int(matched);
    // Walking the order finds the first need of matched ids after about need * items / matched steps; sorting the
    // matched items costs some times more per item than a step, so a few matches are better sorted.
    const double items = double(highest - lowest + 1);
    if (countable && 4.0 * double(matched) * double(matched) < double(need) * items)
        return finish(sortMatches(order, entry));
    walkSearchList(entry, countable ? need : std::numeric_limits<size_t>::max());
    return finish(true);
}

bool Library::matchSearchGroups(
    const FullTextGroups& groups, qint64 highest, std::vector<quint64>& matches, bool& countable)
{
    const size_t words = matches.size();
    if (!matchIds.isValid())
        matchIds = db.prepare("SELECT rowid FROM search WHERE search MATCH ?1");
    std::vector<quint64> term(words);
    // A full-text query's matches, as bits; false when the index refused it (the full query then says why).
    const auto readQuery = [&](const QString& query) {
        std::fill(term.begin(), term.end(), 0);
        matchIds.reset();
        matchIds.bindText(1, query);
        while (matchIds.next()) {
            const qint64 id = matchIds.columnInt64(0);
            if (id >= 0 && id <= highest)
                term[size_t(id / 64)] |= quint64(1) << (id % 64);
        }
        const bool read = matchIds.isValid() && !matchIds.failed();
        matchIds.reset();
        return read;
    };

    std::vector<quint64> group(words);
    for (const std::vector<FullTextTerm>& terms : groups) {
        // A group's terms are read a few at a time, the index intersecting and subtracting their lists itself,
        // so that only the group's own matches come out of it; once nothing is left the rest of the terms (a
        // pasted text's) are not read at all.
        QStringList required;
        QStringList excluded;
        for (const FullTextTerm& t : terms)
            (t.negated ? excluded : required) << QLatin1Char('(') + t.query + QLatin1Char(')');
        if (!required.isEmpty()) {
            constexpr qsizetype termsPerQuery = 4;
            bool any = true;
            for (qsizetype first = 0; first < required.size() && any; first += termsPerQuery) {
                QString query = QLatin1Char('(') + required.mid(first, termsPerQuery).join(QStringLiteral(" AND "))
                    + QLatin1Char(')');
                if (first == 0) {
                    for (const QString& t : std::as_const(excluded))
                        query += QStringLiteral(" NOT ") + t;
                }
                if (!readQuery(query))
                    return false;
                any = false;
                for (size_t w = 0; w < words; ++w) {
                    group[w] = first == 0 ? term[w] : group[w] & term[w];
                    any = any || group[w];
                }
            }
            for (size_t w = 0; w < words && any; ++w)
                matches[w] |= group[w];
            continue;
        }
        // A group of negated terms alone also matches ids no item has: only a walk to the end counts its items.
        std::fill(group.begin(), group.end(), ~quint64(0));
        countable = false;
        for (const FullTextTerm& t : terms) {
            if (!readQuery(t.query))
                return false;
            for (size_t w = 0; w < words; ++w)
                group[w] &= ~term[w];
        }
        for (size_t w = 0; w < words; ++w)
            matches[w] |= group[w];
    }
    return true;
}

bool Library::dropUnavailable(std::vector<quint64>& matches)
{
    // The view shows available items only. Named, as SQLite's statistics know nothing of the index and would
    // have it read every item; a file that could not be given it is read whole.
    Statement unavailable
        = db.prepareQuiet("SELECT id FROM sources INDEXED BY idx_sources_unavailable WHERE available IS NOT 1");
    if (!unavailable.isValid())
        unavailable = db.prepare("SELECT id FROM sources WHERE available IS NOT 1");
    const qint64 highest = qint64(matches.size()) * 64 - 1;
    while (unavailable.next()) {
        const qint64 id = unavailable.columnInt64(0);
        if (id >= 0 && id <= highest)
            matches[size_t(id / 64)] &= ~(quint64(1) << (id % 64));
    }
    return !unavailable.failed();
}

bool Library::sortMatches(const QString& order, ListCache& entry)
{
    QByteArray ids = "[";
    for (size_t w = 0; w < entry.matches.size(); ++w) {
        for (quint64 bits = entry.matches[w]; bits; bits &= bits - 1) {
            if (ids.size() > 1)
                ids += ',';
            ids += QByteArray::number(qint64(w * 64) + std::countr_zero(bits));
        }
    }
    ids += ']';
    Statement select = db.prepare(QStringLiteral("SELECT id FROM %1 WHERE id IN (SELECT value FROM json_each(?1)) "
                                                 "AND available = 1 ORDER BY %2, id")
                                      .arg(itemSource(), order));
    select.bindText(1, QString::fromLatin1(ids));
    while (select.next())
        entry.ids.push_back(select.columnInt64(0));
    if (select.failed())
        return false;
    entry.matches = {};
    return true;
}

void Library::walkSearchList(ListCache& entry, size_t need)
{
    // The search view's order, kind then title then id, is the order of the index of the available items'
    // titles (the matches are available items only).
    if (!titleWalk.isValid())
        titleWalk = db.prepare("SELECT id FROM sources WHERE available = 1 ORDER BY kind, sk_title COLLATE NOCASE, id");
    entry.ids.clear();
    const qint64 highest = qint64(entry.matches.size()) * 64 - 1;
    while (entry.ids.size() < need && titleWalk.next()) {
        const qint64 id = titleWalk.columnInt64(0);
        if (id >= 0 && id <= highest && (entry.matches[size_t(id / 64)] >> (id % 64) & 1))
            entry.ids.push_back(qint64(id));
    }
    entry.complete = entry.ids.size() < need;
    // A statement left open would hold its read of the file.
    titleWalk.reset();
    if (entry.complete)
        entry.matches = {};
}

QString Library::itemSource() const
{
    return db.hasSortKeys() ? Database::keyedItems() : QStringLiteral("items");
}

Library::ListCache& Library::cachedList(
    const QString& sql, const QVariantList& values, bool fresh, const std::function<void(ListCache&)>& read)
{
    // Another connection's commit (the scanner's) moves data_version; this connection's own writes move its
    // change count.
    qint64 dataVersion = 0;
    {
        Statement version = db.prepare("PRAGMA data_version");
        if (version.next())
            dataVersion = version.columnInt64(0);
    }
    const qint64 changes = sqlite3_total_changes(db.handle());
    const auto found = std::find_if(
        lists.begin(), lists.end(), [&](const ListCache& entry) { return entry.sql == sql && entry.values == values; });
    if (found != lists.end()) {
        // Later pages keep to the list their total was counted from until the revision moves, so that rows a
        // scan adds meanwhile neither repeat nor skip rows across pages.
        const bool current = found->revision == revision_
            && (!fresh || (found->dataVersion == dataVersion && found->changes == changes));
        if (current) {
            std::rotate(lists.begin(), found, found + 1);
            return lists.front();
        }
        lists.erase(found);
    }
    ListCache entry;
    entry.sql = sql;
    entry.values = values;
    entry.revision = revision_;
    entry.dataVersion = dataVersion;
    entry.changes = changes;
    read(entry);
    lists.insert(lists.begin(), std::move(entry));
    if (lists.size() > cachedLists)
        lists.pop_back();
    return lists.front();
}

QVariantList Library::itemRows(const std::vector<qint64>& ids, int offset, int limit)
{
    QVariantList rows;
    const size_t first = size_t(std::max(offset, 0));
    // A negative limit is no limit, as in SQL.
    const size_t end = limit < 0 ? ids.size() : std::min(ids.size(), first + size_t(limit));
    if (first >= end)
        return rows;
    if (!rowById.isValid())
        rowById = db.prepare(QStringLiteral("SELECT %1 FROM items WHERE id = ?1").arg(itemColumns));
    rows.reserve(qsizetype(end - first));
    for (size_t i = first; i < end; ++i) {
        rowById.reset();
        rowById.bindInt64(1, ids[i]);
        if (rowById.next())
            rows.push_back(rowToMap(rowById));
    }
    rowById.reset();
    return rows;
}

QVariantList Library::groupPage(const QString& view, const GroupView& group, const QVariantMap& key, ClauseList& where,
    int offset, int limit, int* total)
{
    where.clauses << group.clause;
    const QString condition = whereText(where);
    // Albums are grouped by their name in its order too (which splits no group: names that are equal are
    // equal without case), so that an index in that order gives the groups in the list's order.
    const QString groupBy
        = view == QLatin1String("albums") ? QStringLiteral("album COLLATE NOCASE, album, album_artist") : group.column;
    // The groups are read whole once (a few thousand rows at most) and pages sliced from them: a count and a
    // page of their own would each group the whole view again. Groups an index gives in order are read only
    // as far as the pages ask, and counted on their own.
    const QString sql = QStringLiteral("SELECT %1 AS name, COUNT(*) AS count, MAX(cover_key) AS cover_key, "
                                       "SUM(duration_us) AS duration_us%2 FROM %6 WHERE %3 GROUP BY %4 ORDER BY %5")
                            .arg(group.column, group.extra, condition, groupBy, group.order, itemSource());
    const size_t need = size_t(std::max(offset, 0)) + size_t(std::max(limit, 0));
    ListCache& list = cachedList(sql, where.values, total != nullptr, [&](ListCache& entry) {
        const bool ordered = indexOrdered(entry.sql);
        readGroups(entry, ordered ? need : std::numeric_limits<size_t>::max());
        entry.complete = !ordered || entry.groupStarts.size() < need;
        if (entry.complete)
            return;
        Statement count = db.prepare(QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM %1 WHERE %2 GROUP BY %3)")
                                         .arg(itemSource(), condition, groupBy));
        bindAll(count, entry.values);
        entry.total = count.next() ? int(count.columnInt64(0)) : 0;
    });
    if (!list.complete && need > list.groupStarts.size()) {
        // Read on from the start, past what the page asks; should the groups read so far have changed since (a
        // scan's commit), the whole list is read instead.
        const QByteArray before = list.groupCells;
        const size_t further = std::max(need, list.groupStarts.size() * 4);
        readGroups(list, further);
        list.complete = list.groupStarts.size() < further;
        if (!list.complete && !list.groupCells.startsWith(before)) {
            readGroups(list, std::numeric_limits<size_t>::max());
            list.complete = true;
        }
    }
    if (total)
        *total = list.complete ? int(list.groupStarts.size()) : list.total;
    const size_t groups = list.groupStarts.size();
    QVariantList rows;
    const size_t first = size_t(std::max(offset, 0));
    if (first >= groups || limit <= 0)
        return rows;
    const size_t end = std::min(groups, first + size_t(limit));
    const qsizetype nameColumn = list.columns.indexOf(QStringLiteral("name"));
    const qsizetype subColumn = list.columns.indexOf(QStringLiteral("sub"));
    rows.reserve(qsizetype(end - first));
    QVariantList cells;
    for (size_t g = first; g < end; ++g) {
        cells = unpackCells(list.groupCells, list.groupStarts[g], list.columns.size());
        QVariantMap row;
        for (qsizetype i = 0; i < list.columns.size(); ++i)
            row.insert(list.columns[i], cells[i]);
        QVariantMap groupKey;
        const QVariant name = nameColumn >= 0 ? cells[nameColumn] : QVariant();
        if (view == QLatin1String("albums")) {
            groupKey.insert(QStringLiteral("album"), name);
            groupKey.insert(QStringLiteral("album_artist"), subColumn >= 0 ? cells[subColumn] : QVariant());
        } else if (view == QLatin1String("seasons")) {
            // A season of a show keeps the show, so its episodes are that show's only.
            groupKey = key;
            groupKey.insert(QStringLiteral("season"), name);
        } else {
            groupKey.insert(group.column, name);
        }
        row.insert(QStringLiteral("type"), QStringLiteral("group"));
        row.insert(QStringLiteral("groupKey"), groupKey);
        rows.push_back(row);
    }
    return rows;
}

void Library::readGroups(ListCache& entry, size_t limit)
{
    const bool all = limit == std::numeric_limits<size_t>::max();
    Statement page = db.prepare(all ? entry.sql : entry.sql + QStringLiteral(" LIMIT ?"));
    const int next = bindAll(page, entry.values);
    if (!all)
        page.bindInt64(next, qint64(std::min(limit, size_t(std::numeric_limits<int>::max()))));
    entry.columns.clear();
    entry.groupCells.clear();
    entry.groupStarts.clear();
    const int columns = page.columnCount();
    for (int i = 0; i < columns; ++i)
        entry.columns << page.columnName(i);
    while (page.next()) {
        entry.groupStarts.push_back(entry.groupCells.size());
        for (int i = 0; i < columns; ++i)
            packCell(entry.groupCells, page, i);
    }
}

QVariantList Library::folderRows(const QString& folder, ClauseList& where)
{
    QVariantList rows;
    if (folder.isEmpty()) {
        for (const QVariant& entry : folders()) {
            QVariantMap row = entry.toMap();
            row.insert(QStringLiteral("type"), QStringLiteral("folder"));
            row.insert(QStringLiteral("name"), row.value(QStringLiteral("path")));
            row.insert(QStringLiteral("count"), row.value(QStringLiteral("items")));
            rows.push_back(row);
        }
        return rows;
    }

    // Everything below the folder is the range [prefix, prefix with its closing "/" raised to "0"): exact and
    // case-sensitive like the file system, served by the uri index, with no pattern characters to escape.
    const QString prefix = platform::pathKey(folder);
    QString end = prefix;
    end.back() = QLatin1Char('0');
    where.clauses << QStringLiteral("uri >= ? AND uri < ?");
    where.values << prefix << end;
    Statement select
        = db.prepare(QStringLiteral("SELECT %1 FROM items WHERE %2 ORDER BY uri").arg(itemColumns, whereText(where)));
    bindAll(select, where.values);

    QMap<QString, qlonglong> subfolders;
    QVariantList items;
    while (select.next()) {
        const QString rel = select.columnText(1).mid(prefix.size());
        const qsizetype slash = rel.indexOf(QLatin1Char('/'));
        if (slash <= 0)
            items.push_back(rowToMap(select));
        else
            ++subfolders[rel.left(slash)];
    }
    for (auto it = subfolders.cbegin(); it != subfolders.cend(); ++it) {
        rows.push_back(QVariantMap {
            { QStringLiteral("type"), QStringLiteral("folder") },
            { QStringLiteral("name"), it.key() },
            { QStringLiteral("path"), prefix + it.key() },
            { QStringLiteral("count"), it.value() },
        });
    }
    rows.append(items);
    return rows;
}

int Library::playlistCount(qint64 playlistId)
{
    Statement count = db.prepare("SELECT COUNT(*) FROM playlist_items WHERE playlist_id = ?1");
    count.bindInt64(1, playlistId);
    return count.next() ? int(count.columnInt64(0)) : 0;
}

QVariantList Library::playlistPage(qint64 playlistId, int offset, int limit, int* total)
{
    if (total)
        *total = playlistCount(playlistId);
    if (limit <= 0)
        return {};
    // Only the page's entries, each looked up through the uri index (a join with the items view would make
    // SQLite build the whole view), and only an entry outside the library looked for on disk.
    Statement entries = db.prepare(
        "SELECT position, uri FROM playlist_items WHERE playlist_id = ?1 ORDER BY position LIMIT ?2 OFFSET ?3");
    entries.bindInt64(1, playlistId).bindInt64(2, limit).bindInt64(3, std::max(offset, 0));
    Statement lookup = db.prepare("SELECT id, kind, title, artist, album, duration_us, cover_key, rating, play_count, "
                                  "available FROM items WHERE uri = ?1");
    QVariantList rows;
    while (entries.next()) {
        const QString uri = entries.columnText(1);
        lookup.reset();
        lookup.bindText(1, uri);
        const bool inLibrary = lookup.next();
        QString title = inLibrary ? lookup.columnText(2) : QString();
        if (title.isEmpty())
            title = QFileInfo(localPath(uri)).completeBaseName();
        rows.push_back(QVariantMap {
            { QStringLiteral("type"), QStringLiteral("item") },
            { QStringLiteral("position"), entries.columnInt64(0) },
            { QStringLiteral("uri"), uri },
            { QStringLiteral("id"), inLibrary ? QVariant(lookup.columnInt64(0)) : QVariant() },
            { QStringLiteral("kind"), inLibrary ? lookup.columnText(1) : QString() },
            { QStringLiteral("title"), title },
            { QStringLiteral("artist"), inLibrary ? lookup.columnText(3) : QString() },
            { QStringLiteral("album"), inLibrary ? lookup.columnText(4) : QString() },
            { QStringLiteral("duration_us"), inLibrary ? lookup.columnInt64(5) : qint64(0) },
            { QStringLiteral("cover_key"), inLibrary ? lookup.columnText(6) : QString() },
            { QStringLiteral("rating"), inLibrary ? lookup.columnInt64(7) : qint64(0) },
            { QStringLiteral("play_count"), inLibrary ? lookup.columnInt64(8) : qint64(0) },
            // A library item answers for itself (a file the scanner found gone stays unavailable); only an
            // entry outside the library is looked for on disk, beside the window (one that does not answer, on a
            // silent mount, shows as unavailable).
            { QStringLiteral("available"), inLibrary ? lookup.columnInt64(9) != 0 : entryExists(localPath(uri)) },
        });
    }
    return rows;
}

QVariantList Library::idsForQuery(const QVariantMap& params)
{
    QVariantList ids;
    for (const QVariant& entry : queryPage(params, 0, 100000)) {
        const QVariantMap row = entry.toMap();
        const QVariant id = row.value(QStringLiteral("id"));
        if (row.value(QStringLiteral("type")).toString() == QLatin1String("item") && id.isValid())
            ids.push_back(id);
    }
    return ids;
}

} // namespace kvr::ui::library

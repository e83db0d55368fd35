/*
 * Tests of Library::queryPage and Library::idsForQuery over the seeded library. Each test may
 * first write rows through its own db connection, then opens the library and asks for pages with a
 * parameter map. The map's keys include view, key, sort, desc, search and filters. Results are
 * checked as titles, names, ids, totals and group fields, against fixed lists or against reference
 * SQL run over the items view. Later tests check several further behaviours: pages after the first
 * follow the list the counted first page fixed, long pasted searches are cut with one log note,
 * and the sk_ key columns are added to a file that lacks them and kept in step with every kind of
 * write.
 */
#include "tests/support/TestSupport.h"
#include "tests/ui/library/SeedLibrary.h"
#include "tests/ui/library/SeededLibraryTest.h"
#include "tests/ui/library/StoredKeys.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/Statement.h"

#include <QDir>
#include <QFile>
#include <QJSEngine>
#include <QStandardPaths>
#include <QStringList>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using kvr::test::SeedLibrary;
using kvr::test::library::keysDifferingFromView;
using kvr::ui::library::Database;
using kvr::ui::library::Library;
using kvr::ui::library::Statement;

namespace {

// Builds a QVariantMap from a braced list of pairs; because insert overwrites, a key given twice
// keeps its last value.
QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap result;
    for (const auto& [k, v] : entries)
        result.insert(k, v);
    return result;
}

// Reads one column of a result row as a string; a missing column and a NULL one both come back as
// an empty string.
QString field(const QVariant& row, const char* name)
{
    return row.toMap().value(QString::fromLatin1(name)).toString();
}

// Collects the title of each row in the order given, so a whole list can be compared with one
// EXPECT_EQ.
QStringList titles(const QVariantList& rows)
{
    QStringList out;
    for (const QVariant& row : rows)
        out << field(row, "title");
    return out;
}

// Same as titles but for the name column, which group and folder rows carry in place of a title.
QStringList names(const QVariantList& rows)
{
    QStringList out;
    for (const QVariant& row : rows)
        out << field(row, "name");
    return out;
}

// The seeded library, opened by a Library as the application opens it; extra sources may be written before.
class LibraryQuery : public kvr::test::library::SeededLibraryTest {
protected:
    // An available audio source with nothing but its uri, below the media root.
    void addSource(const QString& relativePath)
    {
        // Inserts through the test's db connection rather than through the Library, so the row
        // arrives as another writer's would. With no track row behind it, the item has no title.
        Statement insert = db.prepare(
            "INSERT INTO sources(uri, kind, available, folder_id, date_added) VALUES(?1, 'audio', 1, NULL, 0)");
        insert.bindText(1, SeedLibrary::uri(root, relativePath));
        // ASSERT_TRUE inside a void helper only returns from the helper, so the calling test goes
        // on after a failed insert.
        ASSERT_TRUE(insert.run());
    }

    // Thin wrapper over queryPage. The total is written only when a pointer is passed: tests that
    // pass nullptr later see their -1 untouched. The default limit of 200 covers every seeded list
    // in one page.
    QVariantList page(const QVariantMap& params, int* total = nullptr, int offset = 0, int limit = 200)
    {
        return library->queryPage(params, offset, limit, total);
    }
};

// Every item and group-filtered view is listed in full, and both the order and the total are
// compared.
TEST_F(LibraryQuery, ItemViewsListTheirRowsInOrder)
{
    open();
    // The tracks view's default order, which the reference SQL in a later test gives as artist,
    // album, disc number, track number, then title, all case-insensitive.
    const QStringList tracks { "demo take", "Rain Loop", "Kite Runner", "River Song", "Porch Light",
        "Interview with Mira", "Low Tide", "Salt Wind", "Café Noir", "Lighthouse", "Sunburn", "Night Bus",
        "Still Water", "Glacier", "Birch", "Tide Pool", "Evening Tide", "Aurora", "Polar Night", "Ice Road", "Thaw",
        "Meltwater", "Blue Hour", "Tangerine", "Late Set" };
    struct Case {
        QVariantMap params;
        QStringList expected; // the whole list, in order
        int total;
    };
    // The first four cases all give the default tracks order: no params, an empty sort, desc
    // without a sort, and a sort text that names no key. So an unknown or empty sort falls back to
    // the view's order and desc is not applied on its own.
    const Case cases[] = {
        { {}, tracks, 25 },
        { map({ { "view", "tracks" }, { "sort", "" } }), tracks, 25 },
        { map({ { "view", "tracks" }, { "desc", true } }), tracks, 25 },
        { map({ { "view", "tracks" }, { "sort", "title; DROP TABLE sources" }, { "desc", true } }), tracks, 25 },
        { map({ { "view", "missing" } }), { "Lost Chord", "Vanished" }, 2 },
        { map({ { "view", "videos" } }),
            { "Bioluminescence", "birthday 2024", "Bread", "Glass City", "Night Shift", "Noodles", "Paper Moon Rising",
                "Soup", "The Abyss Returns", "The Long Road", "The Trench", "Vents", "Whale Fall" },
            13 },
        { map({ { "view", "movies" } }), { "Glass City", "Night Shift", "Paper Moon Rising", "The Long Road" }, 4 },
        { map({ { "view", "episodes" } }),
            { "The Trench", "Bioluminescence", "Whale Fall", "Vents", "The Abyss Returns", "Bread", "Soup", "Noodles" },
            8 },
        { map({ { "view", "recent" } }),
            { "Night Bus", "Sunburn", "Kite Runner", "Paper Moon Rising", "demo take", "birthday 2024" }, 6 },
        { map({ { "view", "played" } }),
            { "Kite Runner", "Aurora", "Café Noir", "The Trench", "Polar Night", "The Long Road" }, 6 },
        { map({ { "view", "most" } }),
            { "Aurora", "Café Noir", "Polar Night", "Kite Runner", "The Trench", "The Long Road" }, 6 },
        { map({ { "view", "top" } }),
            { "Aurora", "The Long Road", "Café Noir", "The Trench", "Blue Hour", "Still Water" }, 6 },
        { map({ { "view", "tracks" }, { "key", map({ { "album", "northern lights" } }) } }),
            { "Aurora", "Polar Night", "Ice Road", "Thaw", "Meltwater" }, 5 },
        { map({ { "view", "tracks" }, { "key", map({ { "year", 2021 } }) } }),
            { "Low Tide", "Salt Wind", "Café Noir", "Lighthouse" }, 4 },
        { map({ { "view", "search" }, { "search", "lanterns" }, { "filters", map({ { "format", "lossless" } }) } }),
            { "Aurora", "Ice Road", "Meltwater", "Polar Night", "Thaw" }, 5 },
    };
    for (const Case& c : cases) {
        int total = -1;
        // Streaming the params as a QVariant string labels which case failed.
        EXPECT_EQ(titles(page(c.params, &total)), c.expected) << QVariant(c.params).toString().toStdString();
        EXPECT_EQ(total, c.total);
    }

    // Every available item, audio before video, by title; an unknown view uses the default order.
    int total = -1;
    // A search with empty text lists every available item, so its total is the seeded item count
    // minus the unavailable ones.
    const QVariantList all = page(map({ { "view", "search" }, { "search", "" } }), &total);
    EXPECT_EQ(total, SeedLibrary::itemCount - SeedLibrary::unavailableCount);
    ASSERT_EQ(all.size(), total);
    // The first four titles come in title order, and index 25 is the first video: all 25 audio
    // items precede the videos.
    EXPECT_EQ(titles(all.mid(0, 4)), QStringList({ "Aurora", "Birch", "Blue Hour", "Café Noir" }));
    EXPECT_EQ(titles(all.mid(25)).first(), "Bioluminescence");
    EXPECT_EQ(field(all[0], "type"), "item");
    // An item row is its 29 columns plus the added type field.
    EXPECT_EQ(all[0].toMap().size(), 30) << "29 columns and the type";
    // Year arrives as a 64-bit integer, the type SQLite integers are read back as.
    EXPECT_EQ(all[0].toMap().value("year").typeId(), QMetaType::LongLong);
    // The fifth row has no artist, and a NULL column is left as an invalid QVariant rather than an
    // empty string.
    EXPECT_FALSE(all[4].toMap().value("artist").isValid()) << "NULL reads as an invalid value";
    // A view name the library does not know still lists every available item.
    EXPECT_EQ(page(map({ { "view", "bogus" } }), &total).size(), total);
    EXPECT_EQ(total, SeedLibrary::itemCount - SeedLibrary::unavailableCount);

    // The user's text in "sort" reached no SQL.
    Statement count = db.prepare("SELECT COUNT(*) FROM sources");
    ASSERT_TRUE(count.next());
    EXPECT_EQ(count.columnInt64(0), SeedLibrary::itemCount);
}

// Each sort key is checked by the first and last of the 25 tracks. A nullptr end is not checked.
TEST_F(LibraryQuery, SortKeysOrderTheView)
{
    open();
    struct Case {
        const char* sort;
        bool desc;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        { "title", false, "Aurora", "Tide Pool" },
        { "title", true, "Tide Pool", "Aurora" },
        { "duration", false, "demo take", "Interview with Mira" },
        { "duration", true, "Interview with Mira", "demo take" },
        { "rating", true, "Aurora", nullptr },
        { "plays", true, "Aurora", nullptr },
        { "played", true, "Kite Runner", nullptr },
        { "year", false, nullptr, nullptr },
    };
    for (const Case& c : cases) {
        // Every case must still list all 25 tracks; sorting reorders and never drops rows.
        const QStringList list = titles(page(map({ { "view", "tracks" }, { "sort", c.sort }, { "desc", c.desc } })));
        ASSERT_EQ(list.size(), 25) << c.sort;
        if (c.first) {
            EXPECT_EQ(list.first(), c.first) << c.sort << " desc " << c.desc;
        }
        if (c.last) {
            EXPECT_EQ(list.last(), c.last) << c.sort << " desc " << c.desc;
        }
    }
    // Year ascending: items without a year first, Grandpa Joe's 1972 tapes next.
    const QVariantList byYear = page(map({ { "view", "tracks" }, { "sort", "year" } }));
    // In ascending year order the rows without a year come first, as SQLite sorts NULL before any
    // number.
    EXPECT_FALSE(byYear[0].toMap().value("year").isValid());
    // Index 3 holds the first 1972 track, so exactly three tracks lack a year.
    EXPECT_EQ(byYear[3].toMap().value("year").toInt(), 1972);
}

// Each filter map is applied to the search view over all 38 available items. Since 38 fits in one
// page of 200, the list size must equal the total.
TEST_F(LibraryQuery, FiltersAddTheirClauses)
{
    open();
    struct Case {
        QVariantMap filters;
        QStringList expected; // sorted titles; empty: only the count is checked
        int total;
    };
    // The first case, an empty map, gives all 38. The cases "Lossy" (wrong case) and "yearFrom
    // soon" with a list for minRating also give all 38: a value the filter does not accept adds no
    // clause rather than matching nothing.
    const Case cases[] = {
        { {}, {}, 38 },
        { map({ { "genre", "jazz" } }), {}, 7 },
        { map({ { "yearFrom", 2022 } }), { "Kite Runner", "Night Bus", "Paper Moon Rising", "Sunburn" }, 4 },
        { map({ { "yearTo", 1999 } }), { "Glass City", "Porch Light", "River Song" }, 3 },
        { map({ { "yearFrom", 2019 }, { "yearTo", 2019 } }), {}, 5 },
        { map({ { "minRating", 4 } }), { "Aurora", "Café Noir", "The Long Road", "The Trench" }, 4 },
        { map({ { "format", "lossless" } }), {}, 10 },
        // Videos carry lossy audio too; the filter's "lossy" is about music.
        { map({ { "format", "lossy" } }), {}, 15 },
        { map({ { "format", "video" } }), {}, 13 },
        { map({ { "format", "audio" } }), {}, 25 },
        { map({ { "format", "Lossy" } }), {}, 38 },
        { map({ { "bitrateMin", 1000 } }), {}, 15 },
        { map({ { "bitrateMax", 100 } }), { "Interview with Mira", "Rain Loop" }, 2 },
        { map({ { "folderId", 2 } }), {}, 13 },
        { map({ { "addedDays", 4 } }), { "Kite Runner", "Night Bus", "Sunburn" }, 3 },
        { map({ { "playedDays", 3 } }), { "Aurora", "Café Noir", "Kite Runner" }, 3 },
        { map({ { "unplayed", true } }), {}, 32 },
        { map({ { "yearFrom", "soon" }, { "minRating", QVariantList() } }), {}, 38 },
    };
    for (const Case& c : cases) {
        int total = -1;
        QStringList list = titles(page(map({ { "view", "search" }, { "filters", c.filters } }), &total));
        const std::string what = QVariant(c.filters).toString().toStdString();
        EXPECT_EQ(total, c.total) << what;
        EXPECT_EQ(list.size(), c.total) << what;
        // The search view orders by kind and then title, so the titles are sorted before they are
        // compared with the alphabetical expectations.
        list.sort();
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(list, c.expected) << what;
        }
    }

    // applyFilters is called directly on an empty ClauseList, to see the SQL it builds.
    Library::ClauseList where;
    Library::applyFilters(where, map({ { "minRating", 3 }, { "bitrateMin", 320 }, { "genre", "Rock" } }));
    // The clauses come out as genre, rating, bitrate. The map's own key order is bitrateMin,
    // genre, minRating, so the clause order is the filter's own, not the map's.
    EXPECT_EQ(where.clauses, QStringList({ "genre = ? COLLATE NOCASE", "rating >= ?", "bitrate >= ?" }));
    // Values are converted to stored units: minRating 3 becomes 60, and bitrateMin 320 becomes
    // 320000. The genre text is kept as given and matched with NOCASE.
    EXPECT_EQ(where.values, QVariantList({ "Rock", 60, qint64(320000) }));
}

// Grouping views list one row per group, and each group's key, fed back to an item view, lists
// exactly the items it counts.
TEST_F(LibraryQuery, GroupKeysListTheirGroup)
{
    // A Deep Sea episode without a season, so the show has a NULL season beside its numbered ones.
    ASSERT_TRUE(db.exec("UPDATE videos SET season = NULL WHERE title = 'Whale Fall'"));
    open();

    // Albums are listed by name, each row of type group with sub, year, count, cover_key and a
    // groupKey map.
    const QVariantList albums = page(map({ { "view", "albums" } }));
    EXPECT_EQ(names(albums),
        QStringList({ "Fjord", "Harbour Songs", "Kind of Orange", "Northern Lights", "Old Tapes", "Summer Mix" }));
    const QVariantMap summer = albums[5].toMap();
    EXPECT_EQ(summer.value("type").toString(), "group");
    EXPECT_EQ(summer.value("sub").toString(), "Various Artists");
    EXPECT_EQ(summer.value("year").toInt(), 2023);
    EXPECT_EQ(summer.value("count").toInt(), 3);
    EXPECT_EQ(
        summer.value("groupKey").toMap(), map({ { "album", "Summer Mix" }, { "album_artist", "Various Artists" } }));
    EXPECT_EQ(albums[3].toMap().value("cover_key").toString(), "cover-northern-lights");

    // Years are listed newest first, unlike the item views' NULL-first ascending year sort.
    EXPECT_EQ(names(page(map({ { "view", "years" } }))),
        QStringList({ "2023", "2021", "2020", "2019", "2017", "2010", "1972" }));

    const QVariantList seasons = page(map({ { "view", "seasons" }, { "key", map({ { "show", "Deep Sea" } }) } }));
    ASSERT_EQ(seasons.size(), 3);
    // The NULL season is listed before seasons 1 and 2, and its name is left invalid.
    EXPECT_FALSE(seasons[0].toMap().value("name").isValid()) << "the NULL season first";
    EXPECT_EQ(names(seasons).mid(1), QStringList({ "1", "2" }));
    for (const QVariant& season : seasons)
        EXPECT_EQ(season.toMap().value("groupKey").toMap().value("show").toString(), "Deep Sea");
    // Feeding the NULL season's groupKey back as the key lists only the item whose season was
    // cleared, so a null key value matches rows with no value.
    EXPECT_EQ(titles(page(map({ { "view", "episodes" }, { "key", seasons[0].toMap().value("groupKey") } }))),
        QStringList({ "Whale Fall" }));

    // Every group of every grouping view, fed back as the key of its item view, lists as many items as it counts.
    const std::pair<const char*, const char*> views[]
        = { { "artists", "tracks" }, { "albums", "tracks" }, { "genres", "search" }, { "years", "tracks" },
              { "composers", "search" }, { "shows", "episodes" }, { "seasons", "episodes" } };
    for (const auto& [groupView, itemView] : views) {
        int total = -1;
        const QVariantList groups = page(map({ { "view", groupView } }), &total);
        // More than one group is required, so that the inner loop checks several keys and not just
        // one.
        EXPECT_GT(groups.size(), 1) << groupView;
        EXPECT_EQ(total, groups.size()) << groupView;
        for (const QVariant& group : groups) {
            const QVariantMap row = group.toMap();
            int items = -1;
            // Only the total is used here: it must equal the count the group row gave.
            page(map({ { "view", itemView }, { "key", row.value("groupKey") } }), &items);
            EXPECT_EQ(items, row.value("count").toInt())
                << groupView << " " << row.value("name").toString().toStdString();
        }
        // Group rows carry no item ids, so idsForQuery on a grouping view gives an empty list.
        EXPECT_TRUE(library->idsForQuery(map({ { "view", groupView } })).isEmpty()) << "groups have no ids";
    }
}

// Album names that differ only in case, and one name under two album artists, come in one order whatever
// the plan; every page of the albums list, the first, later ones and those past the end, is a slice of it.
TEST_F(LibraryQuery, AlbumPagesSliceOneOrderWithEditedNames)
{
    // Two edits give two albums whose names differ only in case. Both edits are made through the
    // library before any list is read.
    Library& lib = open();
    // Looks up an item id by exact title through the test's scalar query.
    const auto id = [this](const char* title) {
        return scalar("SELECT id FROM items WHERE title = ?1", { QString::fromUtf8(title) }).toLongLong();
    };
    lib.editMetadata({ id("Low Tide") }, map({ { "album", "old tapes" } }));
    lib.editMetadata({ id("Salt Wind") }, map({ { "album", "Old Tapes" } }));

    int total = -1;
    const QVariantList whole = page(map({ { "view", "albums" } }), &total);
    QStringList groups;
    for (const QVariant& row : whole)
        groups << field(row, "name") + " / " + field(row, "sub");
    // The order is album name case-insensitive, then the exact name, then album artist; the
    // reference SQL in a later test has the same ORDER BY. "Old Tapes" therefore comes before "old
    // tapes", and the two "Old Tapes" rows are split by album artist.
    EXPECT_EQ(groups,
        QStringList({ "Fjord / Nordlys", "Harbour Songs / Mira Sol", "Kind of Orange / Trio Azul",
            "Northern Lights / The Lanterns", "Old Tapes / Grandpa Joe", "Old Tapes / Mira Sol", "old tapes / Mira Sol",
            "Summer Mix / Various Artists" }));
    ASSERT_EQ(total, 8);
    EXPECT_EQ(
        whole[6].toMap().value("groupKey").toMap(), map({ { "album", "old tapes" }, { "album_artist", "Mira Sol" } }));

    // Each page is given as offset, limit, whether the total is asked for, and the expected slice
    // of the whole list as start and size.
    const struct {
        int offset;
        int limit;
        bool counted;
        int first;
        int size;
    } pages[] = {
        { 0, 3, true, 0, 3 },
        { 3, 3, false, 3, 3 },
        { 6, 3, false, 6, 2 },
        { 8, 3, false, 8, 0 },
        { 100, 200, true, 100, 0 },
        { -4, 2, true, 0, 2 },
        { 2, 0, false, 2, 0 },
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(testing::Message() << "offset " << p.offset << " limit " << p.limit);
        int pageTotal = -1;
        const QVariantList rows
            = page(map({ { "view", "albums" } }), p.counted ? &pageTotal : nullptr, p.offset, p.limit);
        // QList::mid with a start past the end gives an empty list, which is what the pages past
        // the end must return.
        EXPECT_EQ(rows, whole.mid(p.first, p.size));
        // Pages read without a total pointer must leave pageTotal at -1.
        EXPECT_EQ(pageTotal, p.counted ? 8 : -1);
    }
}

// A key value of null matches rows where that column is NULL, whichever form the null takes in the
// map.
TEST_F(LibraryQuery, NullKeysListTheRowsWithoutAValue)
{
    open();
    QJSEngine engine;
    // QJSEngine turns a JavaScript object with a null member into a map, as a key coming from QML
    // would arrive. The assertion confirms the season entry survives the conversion.
    const QVariantMap fromQml = engine.evaluate("({show: 'Kitchen Diaries', season: null})").toVariant().toMap();
    ASSERT_TRUE(fromQml.contains("season"));
    // The three null forms: an invalid QVariant, a QVariant holding std::nullptr_t, and the map
    // converted from JavaScript.
    const QVariantMap keys[] = {
        map({ { "show", "Kitchen Diaries" }, { "season", QVariant() } }),
        map({ { "show", "Kitchen Diaries" }, { "season", QVariant::fromValue(nullptr) } }),
        fromQml,
    };
    for (const QVariantMap& key : keys) {
        int total = -1;
        EXPECT_EQ(titles(page(map({ { "view", "episodes" }, { "key", key } }), &total)),
            QStringList({ "Bread", "Soup", "Noodles" }));
        EXPECT_EQ(total, 3);
    }
    // Without a show: every episode without a season.
    EXPECT_EQ(page(map({ { "view", "episodes" }, { "key", map({ { "season", QVariant() } }) } })).size(), 3);
}

TEST_F(LibraryQuery, FolderViewGivesSubfoldersThenItems)
{
    // The folder names hold the LIKE wildcards % and _, names differing only in case, and a
    // sibling Odd0 whose name starts with Odd.
    for (const char* path : { "Odd/50%/x.mp3", "Odd/50 percent/y.mp3", "Odd/a_b/z.mp3", "Odd/axb/w.mp3",
             "Odd/Rock/a.mp3", "Odd/rock/b.mp3", "Odd/top.mp3", "Odd0/beside.mp3" })
        addSource(path);
    open();

    int total = -1;
    // At the top level the Music folder comes first, and its count is one less than the seeded
    // audio count.
    const QVariantList top = page(map({ { "view", "folders" } }), &total);
    EXPECT_EQ(total, 2);
    ASSERT_EQ(top.size(), 2);
    EXPECT_EQ(field(top[0], "type"), "folder");
    EXPECT_EQ(field(top[0], "name"), root + "/Music");
    EXPECT_EQ(top[0].toMap().value("count").toInt(), SeedLibrary::audioCount - 1);

    const QVariantList odd
        = page(map({ { "view", "folders" }, { "key", map({ { "folder", root + "/Odd" } }) } }), &total);
    // Six subfolders and top.mp3 make 7. beside.mp3 in Odd0 is not counted, so a folder key does
    // not match a sibling whose name merely extends it.
    EXPECT_EQ(total, 7);
    // Subfolders come in byte order: space before %, upper case before lower case and before the
    // underscore. Rock and rock stay two folders.
    EXPECT_EQ(names(odd.mid(0, 6)), QStringList({ "50 percent", "50%", "Rock", "a_b", "axb", "rock" }));
    EXPECT_EQ(field(odd[1], "path"), root + "/Odd/50%");
    EXPECT_EQ(odd[1].toMap().value("count").toInt(), 1);
    EXPECT_EQ(field(odd[6], "type"), "item");
    EXPECT_EQ(field(odd[6], "uri"), root + "/Odd/top.mp3");

    // If % or _ were taken as wildcards, "50%" and "a_b" would also list "50 percent" and "axb".
    // Each folder must list only its own file, and the key with a trailing slash works the same.
    const std::pair<const char*, const char*> exact[] = {
        { "Odd/50%", "Odd/50%/x.mp3" },
        { "Odd/a_b", "Odd/a_b/z.mp3" },
        { "Odd/Rock", "Odd/Rock/a.mp3" },
        { "Odd/rock/", "Odd/rock/b.mp3" },
    };
    for (const auto& [folder, only] : exact) {
        const QVariantList rows
            = page(map({ { "view", "folders" }, { "key", map({ { "folder", root + "/" + folder } }) } }), &total);
        ASSERT_EQ(rows.size(), 1) << folder;
        EXPECT_EQ(field(rows[0], "uri"), root + "/" + only);
        EXPECT_EQ(total, 1);
    }

    // Search narrows the items and the counts; the ids are those directly inside.
    const QVariantList music = page(
        map({ { "view", "folders" }, { "key", map({ { "folder", root + "/Music" } }) }, { "search", "lanterns" } }));
    // With a search, only subfolders holding a match remain, and their counts shrink to the
    // matching items.
    EXPECT_EQ(names(music), QStringList({ "Singles", "The Lanterns" }));
    EXPECT_EQ(music[1].toMap().value("count").toInt(), 5);
    // idsForQuery on a folder gives the ids of the items directly inside it.
    EXPECT_EQ(
        library->idsForQuery(map({ { "view", "folders" }, { "key", map({ { "folder", root + "/Music/Singles" } }) } }))
            .size(),
        4);

    // An offset equal to the folder's total gives no rows, while the total still reads 7.
    EXPECT_TRUE(
        page(map({ { "view", "folders" }, { "key", map({ { "folder", root + "/Odd" } }) } }), &total, 7).isEmpty());
    EXPECT_EQ(total, 7);
}

// The playlist view keeps its stored order; search, filters and sort in the params change nothing.
TEST_F(LibraryQuery, PlaylistViewKeepsItsOrderAndAvailability)
{
    // The entry outside the library exists on disk.
    ASSERT_TRUE(QDir().mkpath(root + "/Elsewhere"));
    QFile outside(root + "/Elsewhere/not in library.mp3");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    open();

    const QVariantMap params = map({ { "view", "playlist" }, { "key", map({ { "playlist", 1 } }) }, { "search", "zzz" },
        { "filters", map({ { "format", "video" } }) }, { "sort", "title" } });
    int total = -1;
    const QVariantList rows = page(params, &total);
    // "zzz" and the video filter would match none of these entries, yet all five are listed, in
    // playlist position order.
    EXPECT_EQ(total, 5);
    EXPECT_EQ(titles(rows), QStringList({ "Aurora", "The Long Road", "Kite Runner", "not in library", "Lost Chord" }));
    ASSERT_EQ(rows.size(), 5);
    // The outside entry has no id and a rating of 0. Its position of 3 is the same as its index in
    // the list.
    const QVariantMap outsideRow = rows[3].toMap();
    EXPECT_FALSE(outsideRow.value("id").isValid());
    EXPECT_TRUE(outsideRow.value("available").toBool()) << "a file outside the library is looked for on disk";
    EXPECT_EQ(outsideRow.value("rating").toInt(), 0);
    EXPECT_EQ(outsideRow.value("position").toInt(), 3);
    EXPECT_FALSE(rows[4].toMap().value("available").toBool()) << "the library's unavailable item stays unavailable";
    EXPECT_TRUE(rows[0].toMap().value("available").toBool());
    EXPECT_EQ(rows[0].toMap().value("rating").toInt(), 100);
    EXPECT_EQ(rows[0].toMap().value("play_count").toInt(), 12);

    // Once the file is removed, the next query reports the entry unavailable, so availability is
    // looked up at query time.
    QFile::remove(outside.fileName());
    EXPECT_FALSE(page(params)[3].toMap().value("available").toBool());
    // Paging works on the playlist too: offset 3 with limit 1 gives just the outside entry.
    EXPECT_EQ(titles(page(params, &total, 3, 1)), QStringList({ "not in library" }));
    EXPECT_TRUE(page(params, &total, 5, 200).isEmpty());
    EXPECT_EQ(total, 5);
    // idsForQuery skips the entry without an id, leaving 4, and keeps playlist order: the first id
    // is that of row 0.
    EXPECT_EQ(library->idsForQuery(params).size(), 4);
    EXPECT_EQ(library->idsForQuery(params).first(), rows[0].toMap().value("id"));
}

TEST_F(LibraryQuery, PagesSliceAndIdsStopAtTheCap)
{
    open();
    int total = -1;
    // An offset equal to the total gives an empty page while still reporting 25.
    EXPECT_TRUE(page({}, &total, 25).isEmpty());
    EXPECT_EQ(total, 25);
    // Offset 23 with limit 10 is cut to the last two tracks.
    EXPECT_EQ(titles(page({}, &total, 23, 10)), QStringList({ "Tangerine", "Late Set" }));
    total = -1;
    // The cut also applies to groups: offset 100 gives no album rows, and the total is still 6.
    EXPECT_TRUE(page(map({ { "view", "albums" } }), &total, 100).isEmpty());
    EXPECT_EQ(total, 6);

    // A recursive CTE adds 150000 audio sources, which is more than idsForQuery returns.
    ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
                        "INSERT INTO sources(uri, kind, available, date_added) "
                        "SELECT '/bulk/' || i || '.mp3', 'audio', 1, 0 FROM n"));
    const QVariantList ids = library->idsForQuery(map({ { "view", "tracks" }, { "sort", "added" } }));
    // idsForQuery stops at 100000 ids, however many rows the query matches.
    EXPECT_EQ(ids.size(), 100000);
}

// Pages after the first are cut from the list the first one counted, so a scan that writes between two pages
// neither repeats nor skips rows; the next reload (a page with its total) reads the list again.
TEST_F(LibraryQuery, LaterPagesKeepToTheCountedListAndAReloadSeesNewRows)
{
    open();
    int total = -1;
    const QStringList whole = titles(page({}, &total));
    ASSERT_EQ(total, 25);
    // This first page is read with its total, which fixes the list that later pages are cut from.
    const QVariantList first = page({}, &total, 0, 10);
    // Written by another connection, as the scanner writes: no title, so it sorts first.
    addSource("Music/new.mp3");
    // The rest is read without a total, so it continues the list fixed by the first page: the new
    // row neither appears nor pushes a row back to be repeated.
    const QVariantList rest = page({}, nullptr, 10, 100);
    EXPECT_EQ(titles(first) + titles(rest), whole);

    // Reading a page with its total again re-reads the list, which now has 26 rows with the new
    // source at the front.
    EXPECT_EQ(page({}, &total, 0, 10).size(), 10);
    EXPECT_EQ(total, 26);
    EXPECT_EQ(field(page({}, nullptr, 0, 1).value(0), "uri"), SeedLibrary::uri(root, "Music/new.mp3"));
}

// The lists read only as far as their pages ask (an index gives their order) list what the whole ordered query
// over the items view lists, with its total, however their pages are read: a library a first scan made, every
// item added today, with albums whose names differ only in case and ties of title.
TEST_F(LibraryQuery, ListsReadInPartsFollowTheWholeOrderedQuery)
{
    // Adds 600 sources. Every fifth is a video, those with i % 13 == 0 are unavailable, and
    // date_added is now minus 0 to 2 seconds. It then adds an audio copy of each, titled Echo and
    // dated now. Their album names are "echo", "Echo" or "ECHO" plus a number, so names tie but
    // for case. The album artist is Band for ids divisible by 3 and NULL otherwise.
    ASSERT_TRUE(db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO sources(uri, kind, available, date_added) SELECT '/bulk/' || i || '.mka', "
        "CASE WHEN i % 5 = 0 THEN 'video' ELSE 'audio' END, i % 13 <> 0, strftime('%s','now') - (i % 3) FROM n;"
        "INSERT INTO sources(uri, kind, available, date_added, u_title, u_album, u_album_artist) SELECT '/bulk/a' || "
        "id || '.mka', 'audio', 1, strftime('%s','now'), 'Echo', CASE id % 4 WHEN 0 THEN 'echo ' || (id % 50) "
        "WHEN 1 THEN 'Echo ' || (id % 50) ELSE 'ECHO ' || (id % 70) END, CASE WHEN id % 3 = 0 THEN 'Band' END "
        "FROM sources WHERE uri LIKE '/bulk/%';"));
    open();
    struct Case {
        QVariantMap params;
        // The reference query has %1 where the availability condition is substituted.
        const char* reference; // over the items view; %1 the availability
    };
    const Case cases[] = {
        { map({ { "view", "recent" } }),
            "SELECT id FROM items WHERE %1 AND date_added >= strftime('%s','now') - 30*86400 "
            "ORDER BY date_added DESC, id DESC" },
        { map({ { "view", "search" } }), "SELECT id FROM items WHERE %1 ORDER BY kind, title COLLATE NOCASE, id" },
        { map({ { "view", "tracks" } }),
            "SELECT id FROM items WHERE %1 AND kind = 'audio' ORDER BY artist COLLATE NOCASE, album COLLATE NOCASE, "
            "disc_number, track_number, title COLLATE NOCASE, id" },
        { map({ { "view", "videos" } }),
            "SELECT id FROM items WHERE %1 AND kind = 'video' ORDER BY title COLLATE NOCASE, id" },
        { map({ { "view", "tracks" }, { "sort", "added" }, { "desc", true } }),
            "SELECT id FROM items WHERE %1 AND kind = 'audio' ORDER BY date_added DESC, id" },
        { map({ { "view", "albums" } }),
            "SELECT album || ' / ' || IFNULL(album_artist, '') || ' / ' || COUNT(*) FROM items WHERE %1 AND "
            "kind = 'audio' AND album IS NOT NULL GROUP BY album, album_artist ORDER BY album COLLATE NOCASE, album, "
            "album_artist" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QVariant(c.params).toString().toStdString());
        // Album rows are compared by name, album artist and count, as the reference SQL
        // concatenates them; item rows are compared by id.
        const bool groups = c.params.value("view") == "albums";
        const auto keys = [groups](const QVariantList& rows) {
            QStringList out;
            for (const QVariant& row : rows)
                out << (groups ? field(row, "name") + " / " + field(row, "sub") + " / " + field(row, "count")
                               : field(row, "id"));
            return out;
        };
        QStringList expected;
        // Runs the reference query with available = 1, the same availability rule the views apply.
        Statement select = db.prepare(QString::fromLatin1(c.reference).arg("available = 1"));
        while (select.next())
            expected << select.columnText(0);
        ASSERT_FALSE(select.failed());
        // More than 120 rows ensures the reading below spans at least four pages of 40.
        ASSERT_GT(expected.size(), 120);

        // Read as the list model reads it: the first page with the total, then the next ones.
        library->setRating({ qlonglong(1) }, 3);
        int total = -1;
        QStringList listed = keys(page(c.params, &total, 0, 40));
        EXPECT_EQ(total, expected.size());
        // Pages of 40 are read until the offset passes the total, so the last, short or empty,
        // page is read too.
        for (int offset = 40; offset < total + 40; offset += 40)
            listed += keys(page(c.params, nullptr, offset, 40));
        EXPECT_EQ(listed, expected);
        // A deep page first, and the whole list at once.
        library->setRating({ qlonglong(1) }, 4);
        // A deep page is asked for first with its total, without reading the pages before it.
        EXPECT_EQ(keys(page(c.params, &total, 100, 25)), expected.mid(100, 25));
        EXPECT_EQ(total, expected.size());
        if (!groups) {
            library->setRating({ qlonglong(1) }, 2);
            // A limit of -1 asks for the whole list in one call; this is checked only for item
            // views.
            EXPECT_EQ(keys(page(c.params, &total, 0, -1)), expected);
        }
    }

    // Rows written between two pages of such a list: those before the rows given show at the next reload, the
    // rest follow, none twice and none left out.
    const QVariantMap recent = map({ { "view", "recent" } });
    int total = -1;
    const QVariantList given = page(recent, &total, 0, 40);
    ASSERT_TRUE(db.exec("INSERT INTO sources(uri, kind, available, date_added, u_title) VALUES('/bulk/new.mka', "
                        "'audio', 1, strftime('%s','now') + 5, 'Newest')"));
    QVariantList rest;
    for (int offset = 40; offset < total + 40; offset += 40)
        rest += page(recent, nullptr, offset, 40);
    QSet<QString> seen;
    // No id may appear twice across the first page and the pages read after the insert.
    for (const QVariant& row : given + rest) {
        EXPECT_FALSE(seen.contains(field(row, "id"))) << field(row, "id").toStdString();
        seen.insert(field(row, "id"));
    }
    // The number of distinct ids equals the total counted before the insert, so the new row is not
    // among the later pages and no row was skipped.
    EXPECT_EQ(seen.size(), total);
    // A reload with its total puts the new row first.
    EXPECT_EQ(titles(page(recent, &total, 0, 1)), QStringList { "Newest" });
}

// A search is listed as the whole ordered query over the items view lists it, however its pages are read and
// whichever way the library reads them: many matches with ties of title in every case, a few, none, negated
// terms, OR, phrases, fields, a cut pasted text, and unavailable items among them.
TEST_F(LibraryQuery, SearchPagesFollowTheWholeOrderedQuery)
{
    // 600 more items, a fifth of them videos, one in thirteen unavailable, titles that tie but for case.
    ASSERT_TRUE(db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO sources(uri, kind, available, date_added) SELECT '/bulk/' || i || '.mkv', "
        "CASE WHEN i % 5 = 0 THEN 'video' ELSE 'audio' END, i % 13 <> 0, 0 FROM n;"
        "INSERT INTO tracks(source_id, title) SELECT id, CASE id % 4 WHEN 0 THEN 'echo valley' WHEN 1 THEN "
        "'Echo Valley' WHEN 2 THEN 'ECHO ' || (id % 7) END FROM sources WHERE uri LIKE '/bulk/%' AND kind = 'audio';"
        "INSERT INTO videos(source_id, title, category) SELECT id, CASE WHEN id % 3 = 0 THEN 'Echo' ELSE 'amber "
        "echo' END, 'movie' FROM sources WHERE uri LIKE '/bulk/%' AND kind = 'video';"
        "INSERT INTO search(rowid, title, artist, path) SELECT s.id, IFNULL(COALESCE(t.title, v.title), ''), "
        "CASE WHEN s.id % 3 = 0 THEN 'amber band' ELSE 'quartz' END, s.uri FROM sources s LEFT JOIN tracks t ON "
        "t.source_id = s.id LEFT JOIN videos v ON v.source_id = s.id WHERE s.uri LIKE '/bulk/%';"));
    open();
    // Pasted texts, cut after their first terms: every term matching, and one in the middle that matches nothing.
    QString pasted;
    QString pastedMiss;
    // pasted repeats "echo valley" 40 times. pastedMiss repeats "echo amber" but has "zzqx" at i
    // == 5, which matches nothing, so if the terms up to that word are read no row matches.
    for (int i = 0; i < 40; ++i) {
        pasted += QStringLiteral("echo valley ");
        pastedMiss += i == 5 ? QStringLiteral("zzqx ") : QStringLiteral("echo amber ");
    }

    // pastedMiss.left(40) ends at "echo amb" plus... precisely: each "echo amber " is 11
    // characters, so 40 characters are three whole pairs (33) and "echo am". The cut falls before
    // zzqx and leaves a partial last term.
    const QString texts[] = { "echo", "valley", "ech", "Echo Valley", "\"echo valley\"", "echo -valley",
        "echo NOT valley", "valley OR amber", "amber echo", "-echo", "-echo -quartz", "title:echo",
        "artist:amber OR aurora", "aurora", "lanterns", "zzqx", "echo year:2019", "\"echo valley", pasted, pastedMiss,
        pastedMiss.left(40) };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.left(40).toStdString());
        // parseSearch gives WHERE clauses with positional values. ANDed with availability and
        // ordered as the search view orders, they make the reference list for each text.
        const Library::ClauseList where = Library::parseSearch(text);
        QStringList clauses = where.clauses;
        clauses << "available = 1";
        Statement select = db.prepare(
            "SELECT id FROM items WHERE " + clauses.join(" AND ") + " ORDER BY kind, title COLLATE NOCASE, id");
        // SQLite parameters are numbered from 1, hence i + 1.
        for (int i = 0; i < where.values.size(); ++i)
            select.bindValue(i + 1, where.values[i]);
        QVariantList expected;
        while (select.next())
            expected << select.columnInt64(0);
        ASSERT_FALSE(select.failed());

        const QVariantMap params = map({ { "view", "search" }, { "search", text } });
        const auto ids = [](const QVariantList& rows) {
            QVariantList out;
            for (const QVariant& row : rows)
                out << row.toMap().value("id").toLongLong();
            return out;
        };
        // Read as the list model reads it: the first page with the total, then the next ones.
        int total = -1;
        QVariantList listed = ids(page(params, &total, 0, 40));
        // The total must match the reference count even for texts that match no row.
        EXPECT_EQ(total, expected.size());
        for (int offset = 40; offset < total + 40; offset += 40)
            listed += ids(page(params, nullptr, offset, 40));
        EXPECT_EQ(listed, expected);
        // A deep page first, after a change, and the whole list at once.
        library->setRating({ qlonglong(1) }, 3);
        total = -1;
        EXPECT_EQ(ids(page(params, &total, 300, 25)), expected.mid(300, 25));
        EXPECT_EQ(total, expected.size());
        library->setRating({ qlonglong(1) }, 4);
        // A limit of -1 must give the whole reference list in one page.
        EXPECT_EQ(ids(page(params, &total, 0, -1)), expected);
    }
}

// A pasted page of text is read up to a sane number of terms: the search still finds what those terms match,
// and the log says once that the rest was left out, however often the list is paged and reloaded.
TEST_F(LibraryQuery, LongPastedSearchIsCutWithOneNote)
{
    // The handler is a captureless lambda so it converts to the QtMessageHandler function pointer;
    // hence the collected messages live in a static rather than a capture.
    static QStringList notes;
    notes.clear();
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
              // Only messages that mention "search text" are kept, so unrelated log output does
              // not change the count.
              if (m.contains(QLatin1String("search text")))
                  notes << m;
          });
    open();
    // More different words than are read (repeated ones count once), each a prefix of a word of Aurora's.
    QString words;
    // Every prefix of the five words gives 6 + 8 + 8 + 6 + 9 = 37 terms per round.
    for (const QString word : { "aurora", "lanterns", "northern", "lights", "favourite" }) {
        for (qsizetype length = 1; length <= word.size(); ++length)
            words += word.left(length) + ' ';
    }
    QString text;
    for (int i = 0; i < 48; ++i)
        text += words;
    // 48 rounds of 37 terms give 1776, far more than are read.
    ASSERT_EQ(text.split(' ', Qt::SkipEmptyParts).size(), 1776);
    // The second text starts with an unmatched quote, which the test's closing comment says sends
    // it down the word-by-word reading.
    for (const QString& pasted : { text, QStringLiteral("\"") + text }) {
        SCOPED_TRACE(pasted.left(20).toStdString());
        int total = -1;
        const QVariantMap params = map({ { "view", "search" }, { "search", pasted } });
        // The terms read are all prefixes of words of one item, so only Aurora matches.
        EXPECT_EQ(titles(page(params, &total)), QStringList { "Aurora" });
        EXPECT_EQ(total, 1);
        // A reload with its total and a later page without one should log no further note for the
        // same text.
        page(params, &total);
        page(params, nullptr, 200);
    }
    // The previous handler is restored before the count is asserted, so a failure here leaves
    // later logging as it was.
    qInstallMessageHandler(previous);
    // One note per text: the parsed one and the word-by-word one (an odd quote).
    EXPECT_EQ(notes.size(), 2) << notes.join('\n').toStdString();
}

TEST_F(LibraryQuery, ClosedLibraryLeavesTheTotal)
{
    // A database file that is not one: the library stays closed.
    db.close();
    QFile file(dataDir + "/library.db");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // 4096 bytes of 'x' do not form a SQLite header, so the library cannot open this file as a
    // database.
    file.write(QByteArray(4096, 'x'));
    file.close();
    // The WAL and shared-memory files are removed, so nothing of the earlier database is read back
    // from them.
    QFile::remove(dataDir + "/library.db-wal");
    QFile::remove(dataDir + "/library.db-shm");
    open();
    // The total is preset to 7; a query on the closed library gives no rows and leaves it
    // unwritten.
    int total = 7;
    EXPECT_TRUE(page({}, &total).isEmpty());
    EXPECT_EQ(total, 7);
}

} // namespace

namespace {

// Reads the id of each row as a 64-bit integer; a row without an id gives 0.
QList<qint64> ids(const QVariantList& rows)
{
    QList<qint64> out;
    for (const QVariant& row : rows)
        out << row.toMap().value(QStringLiteral("id")).toLongLong();
    return out;
}

} // namespace

// A file written by a build that stores no keys opens with them added and filled, keeps its version and gives
// the lists the items view gives; every kind of write after that keeps them in step, and an edit moves its
// item in the order.
TEST_F(LibraryQuery, StoredKeysAreAddedToAnOlderFileAndFollowEveryWrite)
{
    // The file as such a build leaves it: no key columns, triggers or their indexes.
    QStringList strip;
    // Three queries generate the statements that bring the file back to a state without stored
    // keys. They drop every trigger, drop the idx_sk_ indexes and idx_albums_artist, and drop
    // every sk_ column. ESCAPE '\' makes the underscore literal, since _ alone is a LIKE wildcard.
    for (const char* sql : { "SELECT 'DROP TRIGGER ' || name FROM sqlite_master WHERE type = 'trigger'",
             "SELECT 'DROP INDEX ' || name FROM sqlite_master WHERE name LIKE 'idx\\_sk\\_%' ESCAPE '\\' OR name = "
             "'idx_albums_artist'",
             "SELECT 'ALTER TABLE sources DROP COLUMN ' || name FROM pragma_table_info('sources') WHERE name LIKE "
             "'sk\\_%' ESCAPE '\\'" }) {
        Statement select = db.prepare(sql);
        while (select.next())
            strip << select.columnText(0);
    }
    // There must be more than 17 statements: the 17 sk_ columns checked after open, plus at least
    // one trigger or index.
    ASSERT_GT(strip.size(), 17);
    for (const QString& sql : strip)
        ASSERT_TRUE(exec(sql.toUtf8().constData())) << sql.toStdString();
    // The stripped file is confirmed to have no sk columns left before the library opens it.
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('sources') WHERE name LIKE 'sk%'"), "0");

    // The lists as the view orders them, read before the keys exist.
    struct List {
        QVariantMap params;
        const char* sql;
    };
    // Reference orders read from the items view before the keys exist. They cover the default
    // tracks view, episodes, search sorted by year descending, and the top view.
    const List lists[] = {
        { {},
            "SELECT id FROM items WHERE available = 1 AND kind = 'audio' ORDER BY artist COLLATE NOCASE, album "
            "COLLATE NOCASE, disc_number, track_number, title COLLATE NOCASE, id" },
        { map({ { "view", "episodes" } }),
            "SELECT id FROM items WHERE available = 1 AND category = 'episode' ORDER BY show COLLATE NOCASE, season, "
            "episode, title, id" },
        { map({ { "view", "search" }, { "sort", "year" }, { "desc", true } }),
            "SELECT id FROM items WHERE available = 1 ORDER BY year DESC, id" },
        { map({ { "view", "top" } }),
            "SELECT id FROM items WHERE available = 1 AND rating > 0 ORDER BY rating DESC, play_count DESC, id" },
    };
    std::vector<QList<qint64>> expected;
    for (const List& list : lists) {
        QList<qint64> listIds;
        Statement select = db.prepare(list.sql);
        while (select.next())
            listIds << select.columnInt64(0);
        expected.push_back(listIds);
    }

    // Opening the stripped file adds the key columns back and fills them.
    Library& lib = open();
    // The stored schema version still reads 1 after the keys are added.
    EXPECT_EQ(scalar("SELECT value FROM library_meta WHERE key = 'schema_version'"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('sources') WHERE name LIKE 'sk\\_%' ESCAPE '\\'"), "17");
    // keysDifferingFromView counts rows whose stored keys disagree with the items view; it must
    // stay 0 after every write below.
    EXPECT_EQ(keysDifferingFromView(db), 0);
    for (size_t i = 0; i < std::size(lists); ++i) {
        SCOPED_TRACE(lists[i].sql);
        int total = -1;
        // Lists read after open use the stored keys yet must match the orders read before the keys
        // existed.
        EXPECT_EQ(ids(page(lists[i].params, &total)), expected[i]);
        EXPECT_EQ(total, expected[i].size());
    }
    const QVariantList albums = page(map({ { "view", "albums" } }));
    EXPECT_EQ(names(albums),
        (QStringList { "Fjord", "Harbour Songs", "Kind of Orange", "Northern Lights", "Old Tapes", "Summer Mix" }));

    // Every writer, each followed by the check: the library's own edits, plays, ratings and removals, and
    // writes of another connection as the scanner makes them (new and re-read files, names, covers).
    const qlonglong lowTide = scalar("SELECT id FROM items WHERE title = 'Low Tide'").toLongLong();
    const qsizetype before = titles(page({})).indexOf("Low Tide");
    // An artist edit through the library must move the track in the list, so its key is rewritten
    // with it.
    lib.editMetadata({ lowTide }, map({ { "artist", "Aardvark" } }));
    const QStringList moved = titles(page({}));
    EXPECT_LT(moved.indexOf("Low Tide"), before) << "an edited artist moves its track up";
    // Low Tide lands directly after Rain Loop, the last track without an artist, since NULL
    // artists sort first.
    EXPECT_EQ(moved.indexOf("Low Tide"), moved.indexOf("Rain Loop") + 1) << "right after the tracks without artist";
    lib.editMetadata({ lowTide }, map({ { "artist", "Zz Last" } }));
    // Renamed to "Zz Last", the track moves to the end of the default order.
    EXPECT_EQ(titles(page({})).last(), "Low Tide");
    EXPECT_EQ(keysDifferingFromView(db), 0);
    const qlonglong aurora = scalar("SELECT id FROM items WHERE title = 'Aurora'").toLongLong();
    // Ratings, plays and tags written through the library each get a check below.
    lib.setRating({ aurora }, 1);
    lib.recordPlay(uri("Music/Mira Sol/Harbour Songs/02 Salt Wind.mp3"), 60000000);
    lib.setTags({ aurora }, QStringLiteral("night"), true);
    EXPECT_EQ(keysDifferingFromView(db), 0);
    // Direct SQL writes, each checked at once. They cover renames and deletes in the related
    // tables, tracks and videos re-read, bare new rows filled in stages, rows inserted under ids
    // that other tables already reference, a row with a stored key already set, and a track moved
    // between sources.
    const struct {
        const char* what;
        const char* sql;
    } writes[] = {
        { "artist renamed", "UPDATE artists SET name = 'Lanterns, The' WHERE name = 'The Lanterns'" },
        { "album cover", "UPDATE albums SET cover_key = 'new-cover' WHERE title = 'Fjord'" },
        { "genre renamed", "UPDATE genres SET name = 'Cool Jazz' WHERE name = 'Jazz'" },
        { "show renamed", "UPDATE shows SET title = 'Deeper Sea' WHERE title = 'Deep Sea'" },
        { "track re-read", "UPDATE tracks SET title = 'Aurora Borealis', disc_number = 3 WHERE title = 'Aurora'" },
        { "video re-read", "UPDATE videos SET season = 9 WHERE title LIKE '%S1E1%' OR episode = 1" },
        { "new file",
            "INSERT INTO sources(uri, kind, available, date_added) VALUES('/elsewhere/x.mp3', 'audio', 1, 0)" },
        { "its tags",
            "INSERT INTO tracks(source_id, title, artist_id) SELECT id, 'X', (SELECT MIN(id) FROM artists) "
            "FROM sources WHERE uri = '/elsewhere/x.mp3'" },
        // New files as the scanner writes them: the bare row, its columns, then its track.
        { "bare new file", "INSERT INTO sources(uri, date_added) VALUES('/elsewhere/bare.mp3', 0)" },
        { "its columns",
            "UPDATE sources SET kind = 'audio', available = 1, duration_us = 5 WHERE uri = '/elsewhere/bare.mp3'" },
        { "its album and track",
            "INSERT INTO albums(title) VALUES('Bare Album'); INSERT INTO tracks(source_id, title, album_id, genre_id, "
            "year, track_number, disc_number, composer) SELECT s.id, 'Bare', al.id, (SELECT MIN(id) FROM genres), "
            "1999, 4, 2, 'Someone' FROM sources s, albums al WHERE s.uri = '/elsewhere/bare.mp3' AND al.title = "
            "'Bare Album'" },
        { "album artist and cover",
            "UPDATE albums SET primary_artist_id = (SELECT MAX(id) FROM artists), cover_key = 'bare-cover' WHERE "
            "title = 'Bare Album'" },
        // New rows that are not bare: their own values, or rows of other tables left under their id.
        { "new file with its own values",
            "INSERT INTO sources(uri, u_title, u_artist, u_year, cover_key, date_added) VALUES('/elsewhere/own.mp3', "
            "'Own', 'Self', 2001, 'own-cover', 0)" },
        { "new file under an id with plays and a rating",
            "INSERT INTO play_stats(source_id, play_count, last_played) VALUES(90001, 4, 1000); INSERT INTO "
            "source_ratings(source_id, rating) VALUES(90001, 80); INSERT INTO sources(id, uri) VALUES(90001, "
            "'/elsewhere/stats.mp3')" },
        { "new file under an id with a track",
            "PRAGMA foreign_keys = OFF; INSERT INTO tracks(source_id, title, year) VALUES(90002, 'Left', 1980); "
            "PRAGMA foreign_keys = ON; INSERT INTO sources(id, uri) VALUES(90002, '/elsewhere/left.mp3')" },
        { "new file under an id with a video",
            "PRAGMA foreign_keys = OFF; INSERT INTO videos(source_id, title, show_id, season, episode, category) "
            "VALUES(90003, 'Ep', (SELECT MIN(id) FROM shows), 2, 3, 'episode'); PRAGMA foreign_keys = ON; INSERT "
            "INTO sources(id, uri) VALUES(90003, '/elsewhere/ep.mkv')" },
        { "new file with a stored key already set",
            "INSERT INTO sources(uri, sk_title) VALUES('/elsewhere/stale.mp3', 'Stale')" },
        { "track moved to another source",
            "UPDATE tracks SET source_id = (SELECT id FROM sources WHERE uri = '/elsewhere/own.mp3') WHERE source_id "
            "= (SELECT id FROM sources WHERE uri = '/elsewhere/bare.mp3')" },
        { "video's show and category", "UPDATE videos SET show_id = NULL, category = 'movie' WHERE source_id = 90003" },
        { "ratings cleared", "DELETE FROM source_ratings" },
        { "album gone", "DELETE FROM albums WHERE title = 'Bare Album'" },
        { "artist gone", "DELETE FROM artists WHERE id = (SELECT MIN(id) FROM artists)" },
        { "stats cleared", "DELETE FROM play_stats" },
        { "source gone", "DELETE FROM sources WHERE uri = '/elsewhere/x.mp3'" },
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.what);
        // exec runs each statement list as a whole; the check after it finds any row whose keys
        // the write left out of step.
        ASSERT_TRUE(exec(write.sql));
        EXPECT_EQ(keysDifferingFromView(db), 0);
    }
    // Removing a source through the library must leave no stale keys behind.
    lib.removeSources({ aurora });
    EXPECT_EQ(keysDifferingFromView(db), 0);
}

#include "tests/support/TestSupport.h"
#include "tests/ui/library/SeedLibrary.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryModel.h"
#include "ui/library/Statement.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using kvr::test::SeedLibrary;
using kvr::ui::library::Database;
using kvr::ui::library::Library;
using kvr::ui::library::LibraryModel;
using kvr::ui::library::Statement;

namespace {

QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap result;
    for (const auto& [k, v] : entries)
        result.insert(k, v);
    return result;
}

// A Library whose revision a test can raise, as an edit does.
class EditedLibrary : public Library {
public:
    using Library::bumpRevision;
};

std::vector<std::string> column(const LibraryModel& model, int role)
{
    std::vector<std::string> out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.push_back(model.data(model.index(row), role).toString().toStdString());
    return out;
}

std::string text(const LibraryModel& model, int row, int role)
{
    return model.data(model.index(row), role).toString().toStdString();
}

// Checks the model with Qt's model tester for as long as it lives, and counts what the tester reports.
// Qt 6.4's tester takes a reset for a change still in flight when its own checks fetch more rows inside
// it, so a checked model is reset only before the tester is made.
class ModelCheck {
public:
    explicit ModelCheck(LibraryModel& model)
    {
        failures = 0;
        previous = qInstallMessageHandler(&ModelCheck::handle);
        tester = std::make_unique<QAbstractItemModelTester>(
            &model, QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    ~ModelCheck()
    {
        tester.reset();
        qInstallMessageHandler(previous);
    }
    static int failures;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (context.category && qstrcmp(context.category, "qt.modeltest") == 0)
            ++failures;
        if (previous)
            previous(type, context, message);
    }
    static QtMessageHandler previous;
    std::unique_ptr<QAbstractItemModelTester> tester;
};
int ModelCheck::failures = 0;
QtMessageHandler ModelCheck::previous = nullptr;

// Follows a model's rows through its insert and remove signals: each row is the loaded row it was, or a new one.
// At the end the rows the signals kept must be the rows they were, in the model's order now, and as many.
class RowReplay {
public:
    explicit RowReplay(LibraryModel& model)
        : model(model)
    {
        for (int row = 0; row < model.rowCount(); ++row)
            origins.push_back(row);
        QObject::connect(
            &model, &QAbstractItemModel::rowsInserted, &context, [this](const QModelIndex&, int first, int last) {
                origins.insert(origins.begin() + first, size_t(last - first + 1), -1);
                EXPECT_EQ(int(origins.size()), this->model.rowCount());
            });
        QObject::connect(
            &model, &QAbstractItemModel::rowsRemoved, &context, [this](const QModelIndex&, int first, int last) {
                origins.erase(origins.begin() + first, origins.begin() + last + 1);
                EXPECT_EQ(int(origins.size()), this->model.rowCount());
            });
    }
    // before: the rows' ids when the replay began.
    void check(const std::vector<std::string>& before) const
    {
        ASSERT_EQ(int(origins.size()), model.rowCount());
        for (size_t row = 0; row < origins.size(); ++row) {
            if (origins[row] >= 0) {
                EXPECT_EQ(model.data(model.index(int(row)), LibraryModel::ItemIdRole).toString().toStdString(),
                    before.at(size_t(origins[row])))
                    << "row " << row;
            }
        }
    }

private:
    LibraryModel& model;
    QObject context;
    std::vector<int> origins;
};

// A fresh data directory for the Library; the seeded library is written there unless a test fills its own.
class LibraryModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(media.isValid());
        dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        ASSERT_TRUE(dataDir.startsWith(QString::fromStdString(kvr::test::scratchDirectory().string())));
        QDir(dataDir).removeRecursively();
        QDir().mkpath(dataDir);
    }

    void TearDown() override
    {
        library.reset();
        db.close();
    }

    EditedLibrary& openSeeded()
    {
        EXPECT_TRUE(SeedLibrary::write(dataDir + "/library.db", media.path()));
        library = std::make_unique<EditedLibrary>();
        library->waitUntilOpen();
        EXPECT_TRUE(db.open(dataDir + "/library.db"));
        return *library;
    }

    // An empty library with `count` audio items titled "Track 0001" on, written beside the Library's own
    // connection, as the scanner writes.
    EditedLibrary& openWithTracks(int count)
    {
        library = std::make_unique<EditedLibrary>();
        library->waitUntilOpen();
        EXPECT_TRUE(db.open(library->databasePath()));
        addTracks(1, count);
        return *library;
    }

    void addTracks(int first, int count)
    {
        ASSERT_TRUE(db.exec("BEGIN"));
        Statement insert = db.prepare("INSERT INTO sources(uri, kind, available, u_title, date_added) "
                                      "VALUES(?1, 'audio', 1, ?2, 0)");
        for (int n = first; n < first + count; ++n) {
            const QString title = QStringLiteral("Track %1").arg(n, 4, 10, QLatin1Char('0'));
            insert.bindText(1, media.path() + "/" + title + ".mp3").bindText(2, title);
            ASSERT_TRUE(insert.run());
            insert.reset();
        }
        ASSERT_TRUE(db.exec("COMMIT"));
    }

    // Songs with the given titles, or with them taken out, as a scan's pass writes and removes them.
    void addTitles(const QStringList& titles)
    {
        ASSERT_TRUE(db.exec("BEGIN"));
        Statement insert = db.prepare("INSERT INTO sources(uri, kind, available, u_title, date_added) "
                                      "VALUES(?1, 'audio', 1, ?2, 0)");
        for (const QString& title : titles) {
            insert.bindText(1, media.path() + "/" + title + ".mp3").bindText(2, title);
            ASSERT_TRUE(insert.run());
            insert.reset();
        }
        ASSERT_TRUE(db.exec("COMMIT"));
    }

    void removeTitles(const QStringList& titles)
    {
        Statement remove = db.prepare("DELETE FROM sources WHERE u_title = ?1");
        for (const QString& title : titles) {
            remove.bindText(1, title);
            ASSERT_TRUE(remove.run());
            remove.reset();
        }
    }

    // A library and its files made anew.
    void startAgain()
    {
        library.reset();
        db.close();
        QDir(dataDir).removeRecursively();
        QDir().mkpath(dataDir);
    }

    QTemporaryDir media;
    QString dataDir;
    Database db;
    std::unique_ptr<EditedLibrary> library;
};

TEST_F(LibraryModelTest, PagesThroughALongListCountingOnlyOnTheFirstPage)
{
    EditedLibrary& lib = openWithTracks(500);
    LibraryModel model;
    QSignalSpy totals(&model, &LibraryModel::totalChanged);
    EXPECT_FALSE(model.canFetchMore({})) << "nothing to fetch without a library";

    model.setLibrary(&lib);
    model.setParams(map({ { "view", "tracks" } }));
    EXPECT_EQ(model.total(), 500);
    EXPECT_EQ(model.count(), 200);
    EXPECT_EQ(text(model, 0, LibraryModel::TitleRole), "Track 0001");
    {
        // The tester fetches pages of its own as it checks.
        ModelCheck check(model);
        while (model.canFetchMore({}))
            model.fetchMore({});
        EXPECT_EQ(ModelCheck::failures, 0);
    }
    EXPECT_EQ(model.count(), 500);
    EXPECT_EQ(model.total(), 500);
    EXPECT_EQ(text(model, 499, Qt::DisplayRole), "Track 0500");
    EXPECT_FALSE(model.canFetchMore(model.index(0))) << "rows have no children";

    // The list shrinks by ten rows under a loaded first page, without a new revision. Later pages keep the
    // first page's total (a page that counted again would bring it down at once); the empty page at the end
    // sets it to what is loaded and ends the fetching.
    model.reload();
    EXPECT_EQ(model.count(), 200) << "a reload starts again from the first page";
    ASSERT_TRUE(db.exec("DELETE FROM sources WHERE u_title > 'Track 0490'"));
    totals.clear();
    model.fetchMore({});
    model.fetchMore({});
    EXPECT_EQ(totals.count(), 2);
    EXPECT_EQ(model.count(), 490);
    EXPECT_EQ(model.total(), 500);
    totals.clear();
    ASSERT_TRUE(model.canFetchMore({}));
    model.fetchMore({});
    EXPECT_EQ(model.count(), 490);
    EXPECT_EQ(model.total(), 490);
    EXPECT_EQ(totals.count(), 1);
    EXPECT_FALSE(model.canFetchMore({}));
}

TEST_F(LibraryModelTest, TitlesAndSubtitles)
{
    const QVariantMap none;
    const QVariantMap seasons = map({ { "view", "seasons" } });
    const QVariantMap years = map({ { "view", "years" } });
    struct Case {
        const char* what;
        QVariantMap row;
        QVariantMap params;
        QString title;
        QString subtitle;
    };
    const QString dot = QStringLiteral(" \u00b7 ");
    const Case cases[] = {
        { "season without a number", map({ { "type", "group" }, { "name", QVariant() }, { "count", 2 } }), seasons,
            "Specials", "2 items" },
        { "numbered season", map({ { "type", "group" }, { "name", 3 }, { "count", 1 } }), seasons, "Season 3",
            "1 item" },
        { "item in the seasons view keeps its title", map({ { "type", "item" }, { "title", "Pilot" } }), seasons,
            "Pilot", "" },
        { "nothing at all", map({ { "type", "item" } }), none, "Unknown", "" },
        { "item title wins over name", map({ { "type", "item" }, { "title", "T" }, { "name", "N" } }), none, "T", "" },
        { "group shows its name", map({ { "type", "group" }, { "title", "T" }, { "name", "N" }, { "count", 0 } }), none,
            "N", "0 items" },
        { "playlist entry without a title",
            map({ { "type", "item" }, { "id", QVariant() }, { "uri", "/music/Elsewhere/live.set.flac" } }), none,
            "live.set", "" },
        { "episode",
            map({ { "type", "item" }, { "title", "E5" }, { "category", "episode" }, { "show", "Deep Sea" },
                { "season", 1 }, { "episode", 5 }, { "year", 2020 } }),
            none, "E5", "Deep Sea" + dot + "S01E05" },
        { "episode of no show",
            map({ { "type", "item" }, { "category", "episode" }, { "season", 1 }, { "episode", 5 },
                { "uri", "/v/e.mkv" } }),
            none, "e", dot + "S01E05" },
        { "episode without a season",
            map({ { "type", "item" }, { "category", "episode" }, { "show", "Kitchen Diaries" }, { "episode", 2 },
                { "season", QVariant() } }),
            none, "Unknown", "Kitchen Diaries" },
        { "video without artist and album",
            map({ { "type", "item" }, { "kind", "video" }, { "height", 720 }, { "year", 2019 } }), none, "Unknown",
            "720p" + dot + "2019" },
        { "video without height or year", map({ { "type", "item" }, { "kind", "video" }, { "height", 0 } }), none,
            "Unknown", "" },
        { "track",
            map({ { "type", "item" }, { "kind", "audio" }, { "artist", "Mira Sol" }, { "album", "Harbour" },
                { "year", 2021 }, { "height", 1080 } }),
            none, "Unknown", "Mira Sol" + dot + "Harbour" + dot + "2021" },
        { "video with an artist never shows its height",
            map({ { "type", "item" }, { "kind", "video" }, { "artist", "A" }, { "height", 1080 } }), none, "Unknown",
            "A" },
        { "album group",
            map({ { "type", "group" }, { "name", "Fjord" }, { "sub", "Nordlys" }, { "year", 2017 }, { "count", 4 } }),
            none, "Fjord", "Nordlys" + dot + "2017" + dot + "4 items" },
        { "year group leaves the year out",
            map({ { "type", "group" }, { "name", 2017 }, { "year", 2017 }, { "count", 1 } }), years, "2017", "1 item" },
        { "folder", map({ { "type", "folder" }, { "name", "Music" }, { "count", 0 } }), none, "Music", "0 items" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibraryModel::titleFor(c.row, c.params).toStdString(), c.title.toStdString()) << c.what;
        EXPECT_EQ(LibraryModel::subtitleFor(c.row, c.params).toStdString(), c.subtitle.toStdString()) << c.what;
    }
}

TEST_F(LibraryModelTest, RolesOfTheSeededLibrary)
{
    EditedLibrary& lib = openSeeded();
    LibraryModel model;
    model.setLibrary(&lib);

    model.setParams(map({ { "view", "seasons" }, { "key", map({ { "show", "Deep Sea" } }) } }));
    {
        ModelCheck check(model);
        EXPECT_EQ(ModelCheck::failures, 0);
    }
    EXPECT_EQ(column(model, LibraryModel::TitleRole), std::vector<std::string>({ "Season 1", "Season 2" }));
    EXPECT_EQ(column(model, LibraryModel::SubtitleRole), std::vector<std::string>({ "3 items", "2 items" }));
    EXPECT_EQ(text(model, 0, LibraryModel::RowTypeRole), "group");

    model.setParams(map({ { "view", "episodes" }, { "key", map({ { "show", "Deep Sea" }, { "season", 1 } }) } }));
    EXPECT_EQ(column(model, LibraryModel::SubtitleRole),
        std::vector<std::string>({ "Deep Sea \u00b7 S01E01", "Deep Sea \u00b7 S01E02", "Deep Sea \u00b7 S01E03" }));

    model.setParams(map({ { "view", "albums" } }));
    const std::vector<std::string> covers = column(model, LibraryModel::CoverRole);
    EXPECT_EQ(std::count(covers.begin(), covers.end(), "image://library/cover-northern-lights"), 1);
    EXPECT_EQ(std::count(covers.begin(), covers.end(), ""), int(covers.size()) - 1)
        << "albums without a cover key have no cover";

    model.setParams(map({ { "view", "playlist" }, { "key", map({ { "playlist", 1 } }) } }));
    ASSERT_EQ(model.count(), 5);
    const QVariantMap aurora = model.get(0);
    EXPECT_EQ(model.data(model.index(0), LibraryModel::RowRole).toMap(), aurora);
    EXPECT_EQ(model.data(model.index(0), LibraryModel::ItemIdRole), aurora.value("id"));
    EXPECT_EQ(model.data(model.index(0), LibraryModel::UriRole), aurora.value("uri"));
    EXPECT_EQ(text(model, 3, LibraryModel::TitleRole), "not in library");
    EXPECT_FALSE(model.data(model.index(0), Qt::DecorationRole).isValid());
    EXPECT_FALSE(model.data(model.index(5), LibraryModel::TitleRole).isValid());
    EXPECT_EQ(model.roleNames().value(LibraryModel::CoverRole), "cover");
    EXPECT_EQ(model.roleNames().size(), 7);

    EXPECT_TRUE(model.get(-1).isEmpty());
    EXPECT_TRUE(model.get(model.count()).isEmpty());
    // Entry 3 lies outside the library (no id); entry 4 is the library's unavailable item.
    EXPECT_EQ(model.idsAt({ 4, 3, 0, 99, -1 }), QVariantList({ model.get(4).value("id"), aurora.value("id") }));
    EXPECT_EQ(
        model.urisAt({ 3, 0 }), QStringList({ model.get(3).value("uri").toString(), aurora.value("uri").toString() }));
    EXPECT_EQ(model.get(3).value("uri").toString(), SeedLibrary::uri(media.path(), "Elsewhere/not in library.mp3"));

    model.setParams(map({ { "view", "artists" } }));
    EXPECT_TRUE(model.idsAt({ 0, 1 }).isEmpty()) << "groups have no ids";
    EXPECT_TRUE(model.urisAt({ 0, 1 }).isEmpty());
    model.setParams(map({ { "view", "folders" } }));
    ASSERT_EQ(model.count(), 2);
    EXPECT_EQ(text(model, 0, LibraryModel::RowTypeRole), "folder");
    EXPECT_TRUE(model.idsAt({ 0, 1 }).isEmpty());
    EXPECT_TRUE(model.urisAt({ 0, 1 }).isEmpty());
}

TEST_F(LibraryModelTest, ReloadsOnlyWhenSomethingChanged)
{
    EditedLibrary& lib = openSeeded();
    LibraryModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy refreshes(&model, &LibraryModel::refreshed);
    QSignalSpy paramsChanges(&model, &LibraryModel::paramsChanged);
    QSignalSpy libraryChanges(&model, &LibraryModel::libraryChanged);

    model.setLibrary(&lib);
    EXPECT_EQ(libraryChanges.count(), 1);
    model.setLibrary(&lib);
    EXPECT_EQ(libraryChanges.count(), 1) << "the same library again";
    const QVariantMap tracks = map({ { "view", "tracks" }, { "search", "aurora" } });
    model.setParams(tracks);
    ASSERT_EQ(model.count(), 1);
    resets.clear();
    paramsChanges.clear();

    model.setParams(QVariantMap(tracks));
    EXPECT_EQ(paramsChanges.count(), 0);
    EXPECT_EQ(resets.count(), 0);

    emit lib.contentChanged();
    EXPECT_EQ(refreshes.count(), 0) << "no new revision";
    emit lib.playlistsChanged();
    EXPECT_EQ(refreshes.count(), 0) << "not a playlist view";
    lib.bumpRevision();
    EXPECT_EQ(refreshes.count(), 1);
    EXPECT_EQ(resets.count(), 0) << "a new revision is read in place";

    model.setParams(map({ { "view", "playlist" }, { "key", map({ { "playlist", 1 } }) } }));
    resets.clear();
    refreshes.clear();
    emit lib.playlistsChanged();
    EXPECT_EQ(refreshes.count(), 1);
    EXPECT_EQ(resets.count(), 0);

    // Anything but a Library counts as none.
    QObject other;
    model.setLibrary(&other);
    EXPECT_EQ(model.library(), nullptr);
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(model.total(), 0);
    refreshes.clear();
    lib.bumpRevision();
    emit lib.playlistsChanged();
    EXPECT_EQ(resets.count(), 1) << "the switch to no library resets";
    EXPECT_EQ(refreshes.count(), 0) << "the old library's signals are no longer followed";

    // A library that goes away leaves a model that fetches nothing and reloads empty.
    model.setParams(map({ { "view", "tracks" } }));
    model.setLibrary(&lib);
    ASSERT_GT(model.count(), 0);
    library.reset();
    EXPECT_EQ(model.library(), nullptr);
    EXPECT_FALSE(model.canFetchMore({}));
    model.reload();
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(model.total(), 0);
}

// A change of the library reads the list again in place: the rows loaded stay loaded (no page is asked again
// as the view refills), rows that stay keep their place as persistent indexes see it, and the result is the
// list a fresh model shows.
TEST_F(LibraryModelTest, NewRevisionKeepsTheLoadedRowsInPlace)
{
    EditedLibrary& lib = openWithTracks(500);
    LibraryModel model;
    model.setLibrary(&lib);
    model.setParams(map({ { "view", "tracks" } }));
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    ModelCheck check(model);
    while (model.canFetchMore({}))
        model.fetchMore({});
    ASSERT_EQ(model.count(), 500);
    const QPersistentModelIndex shown = model.index(420);
    const QPersistentModelIndex removed = model.index(300);
    ASSERT_EQ(shown.data(LibraryModel::TitleRole).toString(), "Track 0421");

    // New rows above and below, one removed, one retitled in place, one moved to the end.
    addTracks(2001, 3);
    ASSERT_TRUE(db.exec("INSERT INTO sources(uri, kind, available, u_title, date_added) VALUES('/m/a.mp3', "
                        "'audio', 1, 'Track 0100a', 0), ('/m/b.mp3', 'audio', 1, 'Track 0000', 0)"));
    ASSERT_TRUE(db.exec("DELETE FROM sources WHERE u_title = 'Track 0301'"));
    ASSERT_TRUE(db.exec("UPDATE sources SET u_title = 'Track 0421 (live)' WHERE u_title = 'Track 0421'"));
    ASSERT_TRUE(db.exec("UPDATE sources SET u_title = 'Track 9999' WHERE u_title = 'Track 0002'"));
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    lib.bumpRevision();

    EXPECT_EQ(resets.count(), 0);
    EXPECT_GT(inserts.count(), 0);
    EXPECT_EQ(ModelCheck::failures, 0);
    EXPECT_EQ(model.total(), 504);
    EXPECT_EQ(model.count(), 504) << "as many rows as were loaded, and the new ones among them";
    ASSERT_TRUE(shown.isValid());
    EXPECT_EQ(shown.row(), 420);
    EXPECT_EQ(shown.data(LibraryModel::TitleRole).toString(), "Track 0421 (live)");
    EXPECT_FALSE(removed.isValid());
    EXPECT_EQ(text(model, 503, LibraryModel::TitleRole), "Track 9999");

    LibraryModel fresh;
    fresh.setLibrary(&lib);
    fresh.setParams(map({ { "view", "tracks" } }));
    while (fresh.canFetchMore({}))
        fresh.fetchMore({});
    EXPECT_EQ(column(model, LibraryModel::TitleRole), column(fresh, LibraryModel::TitleRole));
    EXPECT_EQ(column(model, LibraryModel::ItemIdRole), column(fresh, LibraryModel::ItemIdRole));

    // New rows all through the list (a scan's pass), more than a few changes: still no reset, and no change of the
    // whole layout (a view would keep row numbers, not rows); a persistent index follows its row.
    ASSERT_TRUE(db.exec("BEGIN"));
    for (int n = 10; n < 500; n += 10)
        ASSERT_TRUE(db.exec(QStringLiteral("INSERT INTO sources(uri, kind, available, u_title, date_added) VALUES("
                                           "'/m/%1.mp3', 'audio', 1, 'Track %2b', 0)")
                                .arg(n)
                                .arg(n, 4, 10, QLatin1Char('0'))
                                .toUtf8()
                                .constData()));
    ASSERT_TRUE(db.exec("COMMIT"));
    QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
    lib.bumpRevision();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(layouts.count(), 0);
    EXPECT_EQ(ModelCheck::failures, 0);
    EXPECT_EQ(model.count(), 504 + 49);
    ASSERT_TRUE(shown.isValid());
    EXPECT_EQ(shown.data(LibraryModel::TitleRole).toString(), "Track 0421 (live)");
    EXPECT_EQ(shown.row(), 420 + 42);
    fresh.reload();
    while (fresh.canFetchMore({}))
        fresh.fetchMore({});
    EXPECT_EQ(column(model, LibraryModel::ItemIdRole), column(fresh, LibraryModel::ItemIdRole));

    // Two pages loaded of a longer list stay two pages, and paging goes on from there.
    LibraryModel paged;
    paged.setLibrary(&lib);
    paged.setParams(map({ { "view", "tracks" } }));
    paged.fetchMore({});
    ASSERT_EQ(paged.count(), 400);
    addTracks(3001, 1);
    lib.bumpRevision();
    EXPECT_EQ(paged.count(), 400);
    EXPECT_EQ(paged.total(), 554);
    while (paged.canFetchMore({}))
        paged.fetchMore({});
    LibraryModel all;
    all.setLibrary(&lib);
    all.setParams(map({ { "view", "tracks" } }));
    while (all.canFetchMore({}))
        all.fetchMore({});
    EXPECT_EQ(column(paged, LibraryModel::ItemIdRole), column(all, LibraryModel::ItemIdRole));
}

// Deep in a long list a new revision compares the list by its ids and reads values only where they are asked
// for: the rows a view was handed are told to ask again (and then show the new values), the rows around them keep
// their places, and any row shows its new values once it is asked for.
TEST_F(LibraryModelTest, NewRevisionDeepInALongListShowsChangedValuesWhereAsked)
{
    EditedLibrary& lib = openWithTracks(3000);
    LibraryModel model;
    model.setLibrary(&lib);
    model.setParams(map({ { "view", "tracks" } }));
    while (model.canFetchMore({}))
        model.fetchMore({});
    ASSERT_EQ(model.count(), 3000);
    // A view that shows rows 2500 to 2539 has read them.
    for (int row = 2500; row < 2540; ++row)
        ASSERT_EQ(text(model, row, LibraryModel::TitleRole),
            QStringLiteral("Track %1").arg(row + 1, 4, 10, QLatin1Char('0')).toStdString());
    const QPersistentModelIndex shown = model.index(2510);
    ModelCheck check(model);

    // A new file that sorts first, one retitled among the rows in view and one far from them.
    ASSERT_TRUE(db.exec("INSERT INTO sources(uri, kind, available, u_title, date_added) VALUES('/m/first.mp3', "
                        "'audio', 1, 'Track 0000', 0)"));
    ASSERT_TRUE(db.exec("UPDATE sources SET u_title = 'Track 2520 (live)' WHERE u_title = 'Track 2520'"));
    ASSERT_TRUE(db.exec("UPDATE sources SET u_title = 'Track 0100 (edit)' WHERE u_title = 'Track 0100'"));
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    lib.bumpRevision();

    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(ModelCheck::failures, 0);
    EXPECT_EQ(model.total(), 3001);
    EXPECT_EQ(model.count(), 3001) << "every loaded row stays loaded, and the one put in above them";
    ASSERT_TRUE(shown.isValid());
    EXPECT_EQ(shown.row(), 2511) << "the row in view follows the row put in above it";
    // Told before the row goes in, where the rows in view stood then.
    for (int row = 2500; row < 2540; ++row) {
        const bool told = std::any_of(changes.begin(), changes.end(), [&](const QList<QVariant>& signal) {
            return signal.at(0).toModelIndex().row() <= row && row <= signal.at(1).toModelIndex().row();
        });
        EXPECT_TRUE(told) << "row " << row << " in view is asked for again";
    }
    EXPECT_EQ(text(model, 2520, LibraryModel::TitleRole), "Track 2520 (live)");
    EXPECT_EQ(text(model, 100, LibraryModel::TitleRole), "Track 0100 (edit)");
    EXPECT_EQ(text(model, 0, LibraryModel::TitleRole), "Track 0000");
    EXPECT_EQ(model.get(3000).value("title").toString(), "Track 3000");
    EXPECT_FALSE(model.canFetchMore({}));

    LibraryModel fresh;
    fresh.setLibrary(&lib);
    fresh.setParams(map({ { "view", "tracks" } }));
    while (fresh.canFetchMore({}))
        fresh.fetchMore({});
    EXPECT_EQ(column(model, LibraryModel::TitleRole), column(fresh, LibraryModel::TitleRole));
    EXPECT_EQ(column(model, LibraryModel::ItemIdRole), column(fresh, LibraryModel::ItemIdRole));
    EXPECT_EQ(model.get(2600), fresh.get(2600));

    // Where each row went, for a view that carries its selection across: the row put in above moves all by one;
    // a removed row is gone.
    ASSERT_TRUE(db.exec("DELETE FROM sources WHERE u_title = 'Track 0002'"));
    lib.bumpRevision();
    EXPECT_EQ(model.rowAfterRefresh(0), 0);
    EXPECT_EQ(model.rowAfterRefresh(2), -1);
    EXPECT_EQ(model.rowAfterRefresh(3), 2);
    EXPECT_EQ(model.rowAfterRefresh(3000), 2999);
    EXPECT_EQ(model.rowAfterRefresh(3001), -1);
    EXPECT_EQ(ModelCheck::failures, 0);
}

QString trackTitle(int n, const char* suffix = "")
{
    return QStringLiteral("Track %1%2").arg(n, 4, 10, QLatin1Char('0')).arg(QLatin1String(suffix));
}

// Titles after the n-th track for n in [from, to) in steps of step: each sorts right after that track.
QStringList titlesAfter(int from, int to, int step, const char* suffix)
{
    QStringList titles;
    for (int n = from; n < to; n += step)
        titles << trackTitle(n, suffix);
    return titles;
}

// Two pages of a long list loaded, the row near their end selected (Track 0396, row 395 of 400) and the rows
// around it in view, then a change of the library: rows put in above the selection, below it, around it, past
// the loaded rows, some taken out, the selected row taken out, and over a hundred changes at once. Every loaded
// row that is still in the list stays loaded (their number grows by the rows put in above the last of them),
// the selection follows its row as the view carries it (rowAfterRefresh), and the rows in view keep theirs
// (persistent indexes, which views and selections hold); never a reset or a change of the whole layout.
TEST_F(LibraryModelTest, SelectionNearTheLoadedEndStaysThroughAChange)
{
    struct Case {
        const char* name;
        QStringList added;
        QStringList removed;
        int count; // rows loaded after the change
        int selected; // where the selected row stands after it, -1 when it is gone
    };
    const Case cases[] = {
        { "rows put in above", { trackTitle(10, "a"), trackTitle(200, "a"), trackTitle(395, "a") }, {}, 403, 398 },
        { "rows put in below, still among the loaded", { trackTitle(397, "a"), trackTitle(399, "a") }, {}, 402, 395 },
        { "rows put in around", { trackTitle(300, "a"), trackTitle(396, "a"), trackTitle(400, "a") }, {}, 402, 396 },
        { "rows put in past the loaded rows", { trackTitle(400, "a"), trackTitle(700, "a") }, {}, 400, 395 },
        { "rows taken out above and put in", titlesAfter(1, 6, 1, "a"),
            { trackTitle(100), trackTitle(200), trackTitle(300) }, 402, 397 },
        { "the selected row taken out", {}, { trackTitle(396) }, 400, -1 },
        { "131 at once",
            titlesAfter(3, 303, 3, "z") + titlesAfter(397, 400, 1, "z") + titlesAfter(500, 1000, 20, "z")
                + titlesAfter(1, 4, 1, "y"),
            {}, 506, 498 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAgain();
        EditedLibrary& lib = openWithTracks(1000);
        LibraryModel model;
        model.setLibrary(&lib);
        model.setParams(map({ { "view", "tracks" } }));
        model.fetchMore({});
        ASSERT_EQ(model.count(), 400);
        // The rows as they were, read by a model of their own (reading them here would mark them as in view).
        std::vector<std::string> before;
        {
            LibraryModel other;
            other.setLibrary(&lib);
            other.setParams(map({ { "view", "tracks" } }));
            other.fetchMore({});
            before = column(other, LibraryModel::ItemIdRole);
        }
        const QPersistentModelIndex selected = model.index(395);
        ASSERT_EQ(selected.data(LibraryModel::TitleRole).toString(), trackTitle(396));
        std::vector<std::pair<QPersistentModelIndex, QString>> inView;
        for (int row = 380; row < 400; ++row)
            inView.emplace_back(model.index(row), model.index(row).data(LibraryModel::TitleRole).toString());
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
        // (Qt's model tester would fetch pages of its own here: the rows are followed through the signals.)
        RowReplay replay(model);

        addTitles(c.added);
        removeTitles(c.removed);
        lib.bumpRevision();

        replay.check(before);
        EXPECT_EQ(resets.count(), 0);
        EXPECT_EQ(layouts.count(), 0);
        EXPECT_EQ(model.total(), 1000 + c.added.size() - c.removed.size());
        EXPECT_EQ(model.count(), c.count);
        EXPECT_EQ(model.rowAfterRefresh(395), c.selected);
        EXPECT_EQ(selected.isValid() ? selected.row() : -1, c.selected);
        if (c.selected >= 0) {
            EXPECT_EQ(text(model, c.selected, LibraryModel::TitleRole), trackTitle(396).toStdString());
        }
        for (const auto& [index, title] : inView) {
            EXPECT_EQ(index.isValid(), !c.removed.contains(title)) << title.toStdString();
            if (index.isValid()) {
                EXPECT_EQ(index.data(LibraryModel::TitleRole).toString(), title);
            }
        }

        // The rows are the list's head as a model made now reads it.
        LibraryModel fresh;
        fresh.setLibrary(&lib);
        fresh.setParams(map({ { "view", "tracks" } }));
        while (fresh.count() < model.count() && fresh.canFetchMore({}))
            fresh.fetchMore({});
        std::vector<std::string> ids = column(fresh, LibraryModel::ItemIdRole);
        ids.resize(size_t(model.count()));
        EXPECT_EQ(column(model, LibraryModel::ItemIdRole), ids);
    }
}

// A playlist of 30,000 entries, nine in ten of them library items and the others files outside the library (a
// few of them on disk): the view pages through it, each page with the entries' values, and a change reads the
// rows again in place, values and all, where a view asks for them.
TEST_F(LibraryModelTest, LongPlaylistPagesAndFollowsChanges)
{
    EditedLibrary& lib = openWithTracks(30000);
    ASSERT_TRUE(QDir().mkpath(media.path() + "/Elsewhere"));
    for (const int n : { 9, 29999 }) {
        QFile file(media.path() + QStringLiteral("/Elsewhere/%1.mp3").arg(n));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(db.exec("BEGIN; INSERT INTO playlists(name, created, modified) VALUES('Long', 0, 0);"));
    Statement entry = db.prepare("INSERT INTO playlist_items(playlist_id, position, uri) VALUES(1, ?1, ?2)");
    const auto uriAt = [&](int n) {
        return n % 10 == 9 ? media.path() + QStringLiteral("/Elsewhere/%1.mp3").arg(n)
                           : media.path() + "/" + trackTitle(30000 - n) + ".mp3";
    };
    for (int n = 0; n < 30000; ++n) {
        entry.bindInt64(1, n).bindText(2, uriAt(n));
        ASSERT_TRUE(entry.run());
        entry.reset();
    }
    ASSERT_TRUE(db.exec("COMMIT"));

    LibraryModel model;
    model.setLibrary(&lib);
    model.setParams(map({ { "view", "playlist" }, { "key", map({ { "playlist", 1 } }) } }));
    EXPECT_EQ(model.total(), 30000);
    EXPECT_EQ(model.count(), 200);
    while (model.canFetchMore({}))
        model.fetchMore({});
    ASSERT_EQ(model.count(), 30000);
    struct Entry {
        int row;
        const char* title;
        bool inLibrary;
        bool available;
    };
    const Entry entries[] = {
        { 0, "Track 30000", true, true },
        { 9, "9", false, true },
        { 19, "19", false, false },
        { 29998, "Track 0002", true, true },
        { 29999, "29999", false, true },
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.row);
        const QVariantMap row = model.get(e.row);
        EXPECT_EQ(row.value("uri").toString(), uriAt(e.row));
        EXPECT_EQ(row.value("position").toInt(), e.row);
        EXPECT_EQ(text(model, e.row, LibraryModel::TitleRole), e.title);
        EXPECT_EQ(row.value("id").isValid(), e.inLibrary);
        EXPECT_EQ(row.value("available").toBool(), e.available);
    }

    // Deep in the list, the rows in view; then a change of the library: a file outside it comes in (scanned),
    // an item is retitled, and an entry above the view is taken out of the playlist.
    const QPersistentModelIndex shown = model.index(29990);
    ASSERT_EQ(shown.data(LibraryModel::TitleRole).toString(), "Track 0010");
    for (int row = 29980; row < 30000; ++row)
        model.index(row).data(LibraryModel::TitleRole);
    ModelCheck check(model);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    ASSERT_TRUE(db.exec(QStringLiteral("INSERT INTO sources(uri, kind, available, u_title, date_added) VALUES('%1', "
                                       "'audio', 1, 'Found Later', 0)")
                            .arg(uriAt(29989))
                            .toUtf8()
                            .constData()));
    ASSERT_TRUE(db.exec("UPDATE sources SET u_title = 'Track 0009 (live)' WHERE u_title = 'Track 0009'"));
    lib.bumpRevision();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(text(model, 29989, LibraryModel::TitleRole), "Found Later");
    EXPECT_TRUE(model.get(29989).value("id").isValid());
    EXPECT_EQ(text(model, 29991, LibraryModel::TitleRole), "Track 0009 (live)");
    EXPECT_EQ(shown.row(), 29990);

    lib.removeFromPlaylist(1, { 100 });
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(model.total(), 29999);
    EXPECT_EQ(model.count(), 29999);
    ASSERT_TRUE(shown.isValid());
    EXPECT_EQ(shown.row(), 29989) << "the row in view follows the entry taken out above it";
    EXPECT_EQ(shown.data(LibraryModel::TitleRole).toString(), "Track 0010");
    EXPECT_EQ(model.get(29988).value("position").toInt(), 29988) << "entries after it are numbered again";
    EXPECT_EQ(ModelCheck::failures, 0);
}

} // namespace

// What a long list costs the window's thread when the library changes under it: a refresh that puts 2,000 new
// songs among 27,000 loaded rows, the end of a pass over a library of 1,000 folders, and a playlist of 30,000
// entries read again after a change and paged through. Run by kvr_bench_library_stall (modes "inserts",
// "passend" and "playlist").
#pragma once

#include "bench/LibraryBackupGaps.h"
#include "bench/LibraryRefreshStalls.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <vector>

namespace kvr::bench {

// The thread CPU of work(), in milliseconds.
inline double cpuOf(const std::function<void()>& work)
{
    const double before = threadCpuMs();
    work();
    return threadCpuMs() - before;
}

inline void printFigures(
    const char* name, const std::vector<double>& values, const char* anchorName, const std::vector<double>& anchor)
{
    std::printf("%s: %.1f ms\n", name, median(values));
    std::printf("%s: %.1f ms\n", anchorName, median(anchor));
    std::printf("%s_ratio: %.3f\n", name, median(values) / std::max(median(anchor), 0.001));
    std::fprintf(stderr, "%s rounds:", name);
    for (size_t i = 0; i < values.size(); ++i)
        std::fprintf(stderr, " %.1f (anchor %.1f)", values[i], anchor[i]);
    std::fprintf(stderr, "\n");
}

// 2,000 songs by as many artists, so that they fall all through the Songs view, written beside the library's
// connection as a scanner's pass writes them; or, with add false, those songs taken out again.
inline bool spreadSongs(kvr::ui::library::Database& side, bool add)
{
    if (!add)
        return side.exec("DELETE FROM tracks WHERE source_id IN (SELECT id FROM sources WHERE uri LIKE "
                         "'/home/user/Music/New/%'); DELETE FROM sources WHERE uri LIKE '/home/user/Music/New/%';");
    return side.exec(R"sql(BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO sources(uri, folder_id, kind, available, date_added, size_bytes, mtime)
SELECT '/home/user/Music/New/' || i || '.flac', 1, 'audio', 1, strftime('%s','now'), 1, 1 FROM n;
INSERT INTO tracks(source_id, title, artist_id, album_artist_id, album_id, track_number, disc_number)
SELECT id, 'New song ' || id, 1 + id % 3000, 1 + id % 3000, 1 + id % 10000, 1, 1 FROM sources
WHERE uri LIKE '/home/user/Music/New/%';
COMMIT;)sql");
}

// The Songs view of a 30,000-song library loaded to 27,000 rows and shown at its last loaded row; a refresh that
// finds 2,000 new songs all through it (and the rows in view kept), against the anchor of reading as many rows
// afresh (a reload and its pages); interleaved, medians of rounds.
inline void insertsRefresh(int rounds)
{
    ShownSongs songs;
    if (!songs.open())
        return;
    kvr::ui::library::Database& side = songs.side;
    kvr::ui::library::LibraryModel& model = songs.model;
    RowList& shown = songs.shown;
    constexpr int loaded = 27000;
    std::vector<double> refresh, anchor;
    for (int round = 0; round < rounds; ++round) {
        if (!spreadSongs(side, false))
            return;
        anchor.push_back(cpuOf([&] {
            model.reload();
            shown.fetchTo(model, loaded);
            shown.settle();
        }));
        QCoreApplication::processEvents();
        if (!spreadSongs(side, true))
            return;
        const int before = model.count();
        refresh.push_back(cpuOf([&] {
            songs.library->bumpRevision();
            shown.settle();
        }));
        QCoreApplication::processEvents();
        std::fprintf(
            stderr, "inserts round %d: %d rows loaded, %d after the refresh\n", round + 1, before, model.count());
    }
    printFigures("library_inserts_refresh_cpu", refresh, "library_inserts_reload_anchor_cpu", anchor);
    std::printf("library_inserts_load: %s\n", qPrintable(loadAverage()));
}

// 1,000 folders below one library folder: 40 of artists, 24 albums in each, and in each album a dozen files and a
// cover, as a music collection has them (none a media file, so that the passes stay short).
inline bool makeFolderTree(const QString& root)
{
    for (int artist = 0; artist < 40; ++artist) {
        for (int album = 0; album < 24; ++album) {
            const QString dir = root + QStringLiteral("/Artist %1/Album %2").arg(artist).arg(album);
            if (!QDir().mkpath(dir))
                return false;
            for (int track = 0; track <= 12; ++track) {
                QFile file(dir + (track ? QStringLiteral("/%1 Track.txt").arg(track) : QStringLiteral("/cover.jpg")));
                if (!file.open(QIODevice::WriteOnly))
                    return false;
            }
        }
    }
    return true;
}

// The folders below root, walked as the library walks them to watch them: what the end of a pass cost the
// window's thread when the walk ran there.
inline int walkFolders(const QString& root)
{
    int folders = 0;
    QDirIterator walk(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        if (!walk.fileInfo().isSymLink())
            ++folders;
    }
    return folders;
}

// Runs one full pass of library and waits a second past its end, for whatever the end hands back.
inline void runPass(kvr::ui::library::Library& library)
{
    QEventLoop loop;
    bool started = false;
    const auto connection = QObject::connect(&library, &kvr::ui::library::Library::scanChanged, &loop, [&] {
        started = started || library.scanning();
        if (started && !library.scanning())
            QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    });
    QTimer::singleShot(0, &loop, [&] { library.scanNow(); });
    loop.exec();
    QObject::disconnect(connection);
}

// The window's thread over a full pass of a library folder holding 1,000 folders and no media (its end is what
// is left of it there), against the anchor of walking those folders on that thread; interleaved, medians.
inline void passEnd(int rounds)
{
    using kvr::ui::library::Library;
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(dataDir).removeRecursively();
    QDir().mkpath(dataDir);
    const QString root = QFileInfo(dataDir).absolutePath() + QStringLiteral("/folders");
    QDir(root).removeRecursively();
    if (!makeFolderTree(root)) {
        std::fprintf(stderr, "cannot make the folders\n");
        return;
    }
    Library library;
    library.holdStartup();
    QEventLoop added;
    QObject::connect(&library, &Library::scanChanged, &added, [&] {
        if (!library.scanning())
            QTimer::singleShot(1000, &added, &QEventLoop::quit);
    });
    if (!library.addFolder(root))
        return;
    added.exec();
    std::vector<double> pass, anchor;
    int folders = 0;
    for (int round = 0; round < rounds; ++round) {
        anchor.push_back(cpuOf([&] { folders = walkFolders(root); }));
        pass.push_back(cpuOf([&] { runPass(library); }));
    }
    std::fprintf(stderr, "pass end: %d folders\n", folders);
    printFigures("library_pass_end_cpu", pass, "library_pass_end_walk_anchor_cpu", anchor);
    std::printf("library_pass_end_load: %s\n", qPrintable(loadAverage()));
}

// A playlist of 30,000 entries, nine in ten of them library items and one in ten files outside the library.
inline qint64 makeLongPlaylist(kvr::ui::library::Database& side)
{
    if (!side.exec(R"sql(BEGIN;
INSERT INTO playlists(name, created, modified) VALUES('Long', 0, 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29999)
INSERT INTO playlist_items(playlist_id, position, uri, source_id)
SELECT (SELECT MAX(id) FROM playlists), i, CASE WHEN i % 10 = 9 THEN '/home/user/Elsewhere/' || i || '.mp3'
  ELSE (SELECT uri FROM sources WHERE id = 1 + i) END, NULL FROM n;
COMMIT;)sql"))
        return 0;
    kvr::ui::library::Statement select = side.prepare("SELECT id FROM playlists WHERE name = 'Long'");
    return select.next() ? select.columnInt64(0) : 0;
}

// A library view of a playlist of 30,000 entries, loaded whole and shown at its end: a change of the library,
// and the last page fetched as it is scrolled to; against the same for the Songs view of 30,000 songs (its
// list read by ids); interleaved, medians of rounds.
inline void playlistView(int rounds)
{
    using kvr::ui::library::LibraryModel;
    ShownSongs songs;
    if (!songs.open())
        return;
    const qint64 playlist = makeLongPlaylist(songs.side);
    if (playlist <= 0) {
        std::fprintf(stderr, "cannot make the playlist\n");
        return;
    }
    LibraryModel& model = songs.model;
    RowList& shown = songs.shown;
    const QVariantMap playlistParams { { "view", "playlist" }, { "key", QVariantMap { { "playlist", playlist } } } };
    const QVariantMap songParams { { "view", "tracks" } };
    constexpr int entries = 30000;
    std::vector<double> change, changeAnchor, page, pageAnchor;
    for (int round = 0; round < rounds; ++round) {
        for (const QVariantMap* params : { &songParams, &playlistParams }) {
            const bool anchorView = params == &songParams;
            model.setParams(*params);
            QCoreApplication::processEvents();
            // Without scrolling the list, which would ask for the last page itself.
            while (model.count() < entries - LibraryModel::pageSize && model.canFetchMore({}))
                model.fetchMore({});
            const int before = model.count();
            (anchorView ? pageAnchor : page).push_back(cpuOf([&] {
                model.fetchMore({});
                shown.settle();
            }));
            if (model.count() != before + LibraryModel::pageSize) {
                std::fprintf(stderr, "the last page was not read: %d rows, then %d\n", before, model.count());
                return;
            }
            shown.fetchTo(model, entries);
            (anchorView ? changeAnchor : change).push_back(cpuOf([&] {
                songs.library->bumpRevision();
                shown.settle();
            }));
            QCoreApplication::processEvents();
            std::fprintf(stderr, "playlist round %d (%s): %d rows of %d\n", round + 1,
                anchorView ? "songs" : "playlist", model.count(), model.total());
            model.setParams({});
        }
    }
    printFigures("library_playlist_change_cpu", change, "library_playlist_change_songs_anchor_cpu", changeAnchor);
    printFigures("library_playlist_page_cpu", page, "library_playlist_page_songs_anchor_cpu", pageAnchor);
    std::printf("library_playlist_load: %s\n", qPrintable(loadAverage()));
}

} // namespace kvr::bench

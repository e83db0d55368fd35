// What a change of a large library costs the window's thread: a new revision under a list read deep, and a
// scan pass that finds nothing new. Run by kvr_bench_library_stall (modes "refresh" and "unchanged").
#pragma once

#include "bench/LibraryBackupGaps.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryModel.h"
#include "ui/library/Statement.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace kvr::bench {

// A library whose revision the bench raises itself, as an edit or the end of a pass does.
class RevisedLibrary : public kvr::ui::library::Library {
public:
    using Library::bumpRevision;
};

inline double threadCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

inline QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readLine()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The library's rows in a list as the browser draws them (offscreen), kept at the end of what is loaded.
class RowList {
public:
    bool show(kvr::ui::library::LibraryModel& model)
    {
        static const char* const qml = R"qml(
import QtQuick
ListView {
    width: 800
    height: 600
    delegate: Rectangle {
        required property int index
        required property string title
        required property string subtitle
        required property string cover
        width: ListView.view.width
        height: 40
        color: index % 2 ? "#121419" : "transparent"
        Text { x: 52; y: 4; text: title; color: "white"; elide: Text.ElideRight; width: 500 }
        Text { x: 52; y: 22; text: subtitle; color: "grey"; font.pixelSize: 11; elide: Text.ElideRight; width: 500 }
    }
}
)qml";
        QQmlComponent component(&engine);
        component.setData(qml, QUrl());
        list.reset(qobject_cast<QQuickItem*>(component.create()));
        if (!list) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            return false;
        }
        list->setParentItem(window.contentItem());
        list->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
        window.resize(800, 600);
        window.show();
        return true;
    }
    // Fetches to rows rows and shows the last of them.
    void fetchTo(kvr::ui::library::LibraryModel& model, int rows)
    {
        while (model.count() < rows && model.canFetchMore({}))
            model.fetchMore({});
        QMetaObject::invokeMethod(list.get(), "positionViewAtEnd");
        QCoreApplication::processEvents();
    }
    // Lays the list out for the model as it is now, as the next frame would.
    void settle() { list->ensurePolished(); }

private:
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> list;
};

// A song written beside the library's connection, as the scanner writes one, filed under an artist in the
// middle of the list.
inline bool addSong(kvr::ui::library::Database& side, int n)
{
    const QString sql = QStringLiteral(
        "INSERT INTO sources(uri, folder_id, kind, available, date_added, size_bytes, mtime) VALUES('/home/user/Music/"
        "New/%1.flac', 1, 'audio', 1, strftime('%s','now'), 1, 1); INSERT INTO tracks(source_id, title, artist_id, "
        "album_artist_id, album_id, track_number, disc_number) VALUES(last_insert_rowid(), 'New song %1', 1500, 1500, "
        "1500, 1, 1);")
                            .arg(n);
    return side.exec(sql.toUtf8().constData());
}

// The synthetic library of 33,333 items (30,000 songs and 3,333 videos) in a fresh data directory, a connection
// beside it for the writes a pass would make, and its Songs view shown in a list. The folders do not exist: the
// start-up pass, which would mark them missing, is held.
struct ShownSongs {
    kvr::ui::library::Database side;
    std::unique_ptr<RevisedLibrary> library;
    kvr::ui::library::LibraryModel model;
    RowList shown;

    bool open()
    {
        const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir(dataDir).removeRecursively();
        QDir().mkpath(dataDir);
        const QString libraryPath = dataDir + QStringLiteral("/library.db");
        if (!buildSyntheticLibrary(libraryPath, 33333) || !side.open(libraryPath)) {
            std::fprintf(stderr, "cannot build the library\n");
            return false;
        }
        library = std::make_unique<RevisedLibrary>();
        library->holdStartup();
        model.setLibrary(library.get());
        model.setParams({ { "view", "tracks" } });
        return shown.show(model);
    }
};

// The thread CPU of a refresh with 200, 5,000 and 30,000 rows of the Songs view of a 30,000-song library
// loaded and shown, one new song each time, against the anchor of reading as many rows afresh (a reload and
// its pages); interleaved, medians of rounds. Then the longest gap of the window's thread around such a
// refresh with 30,000 rows loaded, and of an idle stretch as long.
inline void refreshCosts(int rounds)
{
    ShownSongs songs;
    if (!songs.open())
        return;
    kvr::ui::library::Database& side = songs.side;
    RevisedLibrary& library = *songs.library;
    kvr::ui::library::LibraryModel& model = songs.model;
    RowList& shown = songs.shown;
    int added = 0;
    for (const int rows : { 200, 5000, 30000 }) {
        std::vector<double> refresh, anchor;
        for (int round = 0; round < rounds; ++round) {
            // A: the same rows read afresh.
            double before = threadCpuMs();
            model.reload();
            shown.fetchTo(model, rows);
            anchor.push_back(threadCpuMs() - before);
            // B: a new song and a revision; the list is read again where it stands.
            if (!addSong(side, ++added))
                return;
            before = threadCpuMs();
            library.bumpRevision();
            refresh.push_back(threadCpuMs() - before);
            QCoreApplication::processEvents();
        }
        std::printf("library_refresh_cpu_%d: %.1f ms\n", rows, median(refresh));
        std::printf("library_refresh_anchor_cpu_%d: %.1f ms\n", rows, median(anchor));
        std::printf("library_refresh_ratio_%d: %.3f\n", rows, median(refresh) / std::max(median(anchor), 0.001));
    }
    // The window's thread around one refresh with 30,000 rows loaded, and idle for as long (the anchor).
    std::vector<double> gaps, idle;
    for (int round = 0; round < rounds; ++round) {
        shown.fetchTo(model, 30000);
        idle.push_back(double(watchIdle(1000).worstMs));
        if (!addSong(side, ++added))
            return;
        gaps.push_back(double(watchWindow([&](QEventLoop& loop) {
            QTimer::singleShot(200, &loop, [&] { library.bumpRevision(); });
            QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        }).worstMs));
    }
    std::printf("library_refresh_gap_30000: %.0f ms\n", *std::max_element(gaps.begin(), gaps.end()));
    std::printf("library_refresh_gap_idle: %.0f ms\n", *std::max_element(idle.begin(), idle.end()));
    std::printf("library_refresh_load: %s\n", qPrintable(loadAverage()));
}

// Makes the synthetic library's files, empty, below root, and points the library at them: a full pass finds
// every file as the library has it.
inline bool placeSyntheticFiles(const QString& libraryPath, const QString& root)
{
    kvr::ui::library::Database db;
    if (!db.open(libraryPath))
        return false;
    const QString move = QStringLiteral("UPDATE sources SET uri = '%1' || substr(uri, 11); UPDATE library_folders "
                                        "SET path = '%1' || substr(path, 11);")
                             .arg(root);
    if (!db.exec(move.toUtf8().constData()) || !db.exec("BEGIN"))
        return false;
    std::vector<std::pair<qint64, QString>> files;
    {
        kvr::ui::library::Statement select = db.prepare("SELECT id, uri FROM sources");
        while (select.next())
            files.emplace_back(select.columnInt64(0), select.columnText(1));
    }
    kvr::ui::library::Statement stamp = db.prepare("UPDATE sources SET size_bytes = 0, mtime = ?2 WHERE id = ?1");
    QString lastDir;
    for (const auto& [id, uri] : files) {
        const QString dir = QFileInfo(uri).path();
        if (dir != lastDir && !QDir().mkpath(dir))
            return false;
        lastDir = dir;
        QFile file(uri);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.close();
        stamp.bindInt64(1, id).bindInt64(2, QFileInfo(uri).lastModified().toSecsSinceEpoch());
        stamp.run();
        stamp.reset();
    }
    return db.exec("COMMIT");
}

// A full pass over a 100,000-item library whose files are all as it has them, with the Songs view shown and
// the sidebar's readers bound (the counts at each contentChanged, the folder rows at each foldersChanged):
// the longest gap of the window's thread over the pass, against an idle stretch as long before it;
// interleaved rounds, the worst of each.
inline void unchangedPass(int rounds)
{
    using kvr::ui::library::Library;
    using kvr::ui::library::LibraryModel;
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(dataDir).removeRecursively();
    QDir().mkpath(dataDir);
    const QString libraryPath = dataDir + QStringLiteral("/library.db");
    const QString root = QFileInfo(dataDir).absolutePath() + QStringLiteral("/media");
    if (!buildSyntheticLibrary(libraryPath) || !placeSyntheticFiles(libraryPath, root)) {
        std::fprintf(stderr, "cannot build the library and its files\n");
        return;
    }
    std::vector<double> gaps, idle, walls;
    int revisions = 0;
    int folderReads = 0;
    double passMs = 20000;
    for (int round = 0; round < rounds; ++round) {
        idle.push_back(double(watchIdle(int(passMs)).worstMs));
        Library library;
        library.holdStartup();
        LibraryModel model;
        model.setLibrary(&library);
        model.setParams({ { "view", "tracks" } });
        RowList shown;
        if (!shown.show(model))
            return;
        QObject::connect(&library, &Library::contentChanged, &library, [&] { library.counts(); });
        QObject::connect(&library, &Library::foldersChanged, &library, [&] {
            library.folders();
            ++folderReads;
        });
        // The sidebar and the settings window read the folder rows as the window is made.
        library.folders();
        const int revision = library.revision();
        bool started = false;
        const WindowGaps pass = watchWindow([&](QEventLoop& loop) {
            QObject::connect(&library, &Library::scanChanged, &loop, [&] {
                started = started || library.scanning();
                if (started && !library.scanning())
                    QTimer::singleShot(200, &loop, &QEventLoop::quit);
            });
            library.scanNow();
        });
        revisions += library.revision() - revision;
        passMs = pass.wallMs;
        gaps.push_back(double(pass.worstMs));
        walls.push_back(pass.wallMs / 1000);
        std::fprintf(stderr, "unchanged pass %d: worst gap %lld ms over %.1f s (idle before: %.0f ms); %s\n", round + 1,
            pass.worstMs, pass.wallMs / 1000, idle.back(),
            qPrintable(library.scanStatus().value("processed").toString() + " files"));
    }
    std::printf("library_unchanged_pass_gap: %.0f ms\n", *std::max_element(gaps.begin(), gaps.end()));
    std::printf("library_unchanged_pass_gap_idle: %.0f ms\n", *std::max_element(idle.begin(), idle.end()));
    std::printf("library_unchanged_pass_wall: %.1f s\n", median(walls));
    std::printf("library_unchanged_pass_revisions: %d\n", revisions);
    std::printf("library_unchanged_pass_folder_reads: %d\n", folderReads);
    std::printf("library_unchanged_pass_load: %s\n", qPrintable(loadAverage()));
}

} // namespace kvr::bench

// How long a first scan, and a backup of a large library, keep the GUI thread from its events.
//
//     kvr_bench_library_stall [file count, default 2000]
//     kvr_bench_library_stall backup [rounds, default 3]
//     kvr_bench_library_stall restore [rounds, default 3]
//     kvr_bench_library_stall writeback [rounds, default 3]
//     kvr_bench_library_stall refresh [rounds, default 3]
//     kvr_bench_library_stall unchanged [rounds, default 3]
//     kvr_bench_library_stall inserts|passend|playlist [rounds, default 3]
//
// Makes the files once (nine in ten short MP3 files, one in ten short MKV files with a video track, over 100
// folders), then runs, interleaved and twice each, a full first pass of the real Library object into a fresh
// database:
//   anchor  the library alone;
//   view    with a LibraryModel of the Songs view ({"view": "tracks"}) bound to it, shown in a list (offscreen,
//           a delegate shaped as the library's rows) kept at its last row, as a user who scrolled to the end
//           sees it, and the counts read twice at every contentChanged, as the sidebar's bindings read them;
//   reset   the same, with the model reset and its pages asked again at every contentChanged (what the model
//           did before it read changes in place): the anchor of the view's reload.
// A 16 ms timer on the GUI thread measures every gap between its ticks; a gap over 50 ms is a stall (the GUI
// watchdog's measure). Prints per mode the worst stall, the total stalled time and the number of stalls
// (the worse of the two runs), the pass's wall time, and the longest gap from the pass's end until the view
// has read the list again (library_stall_reload_<mode>). Then, with the list read to its end, a hundred more
// files are moved in and a second pass finds them: its longest gap (library_stall_rescan_worst_<mode>) and the
// gap of the reload at its end (library_stall_rescan_reload_<mode>), the case of a library already browsed.
// Then (or, with "backup", only this) on a synthetic library of 100,000 items, rounds of: an idle stretch (the
// anchor), a Back Up Now, and the daily backup of the start-up work of a Library just opened, each watched by
// the same timer; prints per kind the median and the worst of each round's longest gap
// (library_stall_backup_idle, library_stall_backup_now, library_stall_backup_daily, each also "_max").
// "restore" restores a backup of that library, "writeback" writes an artist edit back into twelve FLAC files of
// half a minute each (writeTagsToFiles), each in rounds interleaved with an idle stretch as long as the last one
// (the anchor); prints the median and worst longest gap of each (library_stall_restore, library_stall_writeback,
// their idle anchors library_stall_restore_idle and library_stall_writeback_idle, each also "_max"), the
// one-minute load average at the end (library_stall_restore_load, library_stall_writeback_load), and, for the
// write-back, the same files written one after another on the GUI thread (library_stall_writeback_gui, what
// the edit dialog did before).
// "refresh" and "unchanged" measure a new revision under a list read deep and a pass that finds nothing new
// (LibraryRefreshStalls.h). "inserts", "passend" and "playlist" measure the thread CPU of a refresh with 2,000
// new rows among 27,000 loaded, of a pass's end over 1,000 folders, and of a 30,000-entry playlist view per change
// and per page (LibraryListPlaces.h).
#include "bench/LibraryBackupGaps.h"
#include "bench/LibraryBenchFiles.h"
#include "bench/LibraryListPlaces.h"
#include "bench/LibraryRefreshStalls.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryModel.h"
#include "ui/library/Statement.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

using kvr::ui::library::Database;
using kvr::ui::library::Library;
using kvr::ui::library::LibraryModel;

namespace {

struct Stalls {
    qint64 worstMs = 0;
    qint64 totalMs = 0;
    int count = 0;
    double passSeconds = 0;
    qint64 reloadMs = 0;
    // The second pass, over the library already read and shown to its end, that finds a hundred new files.
    qint64 rescanWorstMs = 0;
    qint64 rescanReloadMs = 0;
};

enum class Mode { Anchor, View, Reset };
const char* const modeNames[] = { "anchor", "view", "reset" };

// A list of the library's rows as the library view draws them: a cover, a title and a subtitle per row.
const char* const listQml = R"qml(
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
        Image { x: 12; y: 5; width: 30; height: 30; source: cover !== "" ? cover + "/64" : ""; asynchronous: true }
        Text { x: 52; y: 4; text: title; color: "white"; elide: Text.ElideRight; width: 500 }
        Text { x: 52; y: 22; text: subtitle; color: "grey"; font.pixelSize: 11; elide: Text.ElideRight; width: 500 }
    }
}
)qml";

// The model shown in a list that keeps its last rows in view: every change of the list reads it to the end.
struct ShownList {
    LibraryModel model;
    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* list = nullptr;

    ~ShownList() { delete list; }
    bool show()
    {
        QQmlComponent component(&engine);
        component.setData(listQml, QUrl());
        list = qobject_cast<QQuickItem*>(component.create());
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
    void toEnd()
    {
        while (model.canFetchMore({}))
            model.fetchMore({});
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
    }
};

// One full first pass of a new library over mediaRoot, in one of the modes, then a second one after the
// extra folder was moved in.
Stalls runPass(const QString& mediaRoot, const QString& extra, Mode mode)
{
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(dataDir).removeRecursively();
    QDir().mkpath(dataDir);

    Stalls stalls;
    Library library;
    {
        // Backed up just now, as a library in use is: the day's backup at the start-up shot is not measured here.
        kvr::ui::library::Database side;
        if (side.open(library.databasePath()))
            side.exec("INSERT OR REPLACE INTO library_meta(key, value) VALUES('last_backup', strftime('%s','now'))");
    }
    std::unique_ptr<ShownList> shown;
    if (mode != Mode::Anchor) {
        shown = std::make_unique<ShownList>();
        if (!shown->show())
            return stalls;
        LibraryModel* model = &shown->model;
        model->setLibrary(&library);
        model->setParams({ { "view", "tracks" } });
        if (mode == Mode::Reset) {
            QObject::disconnect(&library, &Library::contentChanged, model, nullptr);
            QObject::connect(&library, &Library::contentChanged, model, [model] { model->reload(); });
        }
        QObject::connect(&library, &Library::contentChanged, &library, [&library, &shown] {
            shown->toEnd();
            library.counts();
            library.counts();
        });
    }

    QElapsedTimer clock;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(16);
    qint64 last = 0;
    int phase = 0; // the first pass, then the second
    // From a pass's end: the gaps until a tick after the list was read again.
    bool afterPass = false;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const qint64 gap = now - last;
        last = now;
        if (phase == 1)
            stalls.rescanWorstMs = std::max(stalls.rescanWorstMs, gap);
        if (afterPass) {
            afterPass = false;
            (phase == 0 ? stalls.reloadMs : stalls.rescanReloadMs) = gap;
            if (phase++ == 1 || !QDir().rename(extra, mediaRoot + "/extra")) {
                QCoreApplication::exit(0);
                return;
            }
            library.scanNow();
            return;
        }
        if (gap > 50 && phase == 0) {
            stalls.worstMs = std::max(stalls.worstMs, gap);
            stalls.totalMs += gap;
            ++stalls.count;
        }
    });

    bool started = false;
    QElapsedTimer pass;
    QObject::connect(&library, &Library::scanChanged, [&] {
        if (library.scanning() && !started) {
            started = true;
            pass.start();
        }
        if (!library.scanning() && started) {
            started = false;
            if (phase == 0)
                stalls.passSeconds = pass.nsecsElapsed() / 1e9;
            // The pass's end reads the list again (contentChanged follows this signal); the next tick ends it.
            afterPass = true;
        }
    });
    clock.start();
    ticks.start();
    // The folder's own pass, asked at once; the start-up pass 3 s later finds nothing new.
    library.addFolder(mediaRoot);
    QCoreApplication::exec();
    QDir().rename(mediaRoot + "/extra", extra);
    return stalls;
}

// Back Up Now and the daily backup of the start-up work, on a library of 100,000 items, interleaved with an idle
// stretch as long as the last backup (the anchor); per kind the median and the worst of the longest gaps.
void backupStalls(int rounds)
{
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(dataDir).removeRecursively();
    QDir().mkpath(dataDir);
    const QString libraryPath = dataDir + QStringLiteral("/library.db");
    if (!kvr::bench::buildSyntheticLibrary(libraryPath)) {
        std::fprintf(stderr, "cannot build the library\n");
        return;
    }
    {
        // The folders do not exist here: the start-up work would mark every item missing.
        Database db;
        if (!db.open(libraryPath) || !db.exec("DELETE FROM library_folders"))
            return;
    }
    std::vector<qint64> anchor, now, daily;
    double lastWall = 2000;
    for (int round = 0; round < rounds; ++round) {
        anchor.push_back(kvr::bench::watchIdle(int(lastWall)).worstMs);
        {
            Library library;
            library.holdStartup();
            const kvr::bench::WindowGaps gaps
                = kvr::bench::watchBackup(library, [&library] { return library.backupNow(); });
            now.push_back(gaps.worstMs);
            lastWall = gaps.wallMs;
        }
        {
            Database db;
            if (!db.open(libraryPath) || !db.exec("DELETE FROM library_meta WHERE key = 'last_backup'"))
                return;
        }
        {
            Library library;
            library.holdStartup();
            daily.push_back(kvr::bench::watchBackup(library, [&library] {
                library.startupAfter(0);
                return true;
            }).worstMs);
        }
        std::fprintf(stderr, "backup round %d: idle %lld ms, Back Up Now %lld ms, daily %lld ms (backup %.0f ms)\n",
            round + 1, anchor.back(), now.back(), daily.back(), lastWall);
    }
    const auto print = [](const char* name, std::vector<qint64> values) {
        std::sort(values.begin(), values.end());
        std::printf("library_stall_backup_%s: %lld ms\n", name, values[values.size() / 2]);
        std::printf("library_stall_backup_%s_max: %lld ms\n", name, values.back());
    };
    print("idle", anchor);
    print("now", now);
    print("daily", daily);
}

void printGaps(const char* name, std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    std::printf("library_stall_%s: %lld ms\n", name, values[values.size() / 2]);
    std::printf("library_stall_%s_max: %lld ms\n", name, values.back());
}

void printLoad(const char* name)
{
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        std::printf("library_stall_%s_load: %s\n", name, loadavg.readAll().split(' ').value(0).constData());
}

// Restores a backup of the library of 100,000 items, interleaved with an idle stretch as long as the last restore.
void restoreStalls(int rounds)
{
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(dataDir).removeRecursively();
    QDir().mkpath(dataDir);
    const QString libraryPath = dataDir + QStringLiteral("/library.db");
    Database db;
    if (!kvr::bench::buildSyntheticLibrary(libraryPath) || !db.open(libraryPath)
        || !db.exec("DELETE FROM library_folders")
        || !db.exec("INSERT OR REPLACE INTO library_meta(key, value) VALUES('last_backup', strftime('%s','now'))")) {
        std::fprintf(stderr, "cannot build the library\n");
        return;
    }
    db.close();
    Library library;
    library.holdStartup();
    bool saved = false;
    QObject::connect(&library, &Library::backupFinished, [&saved](bool ok) { saved = ok; });
    kvr::bench::watchBackup(library, [&library] { return library.backupNow(); });
    if (!saved || library.backups().isEmpty()) {
        std::fprintf(stderr, "cannot back the library up\n");
        return;
    }
    const QString backup = library.backups().value(0).toMap().value(QStringLiteral("file")).toString();
    std::vector<qint64> anchor, restore;
    double lastWall = 2000;
    for (int round = 0; round < rounds; ++round) {
        anchor.push_back(kvr::bench::watchIdle(int(lastWall)).worstMs);
        bool restored = false;
        const kvr::bench::WindowGaps gaps = kvr::bench::watchWindow([&](QEventLoop& loop) {
            QObject::connect(&library, &Library::restoreFinished, &loop, [&](bool ok) {
                restored = ok;
                loop.quit();
            });
            if (!library.restoreBackup(backup))
                loop.quit();
        });
        QFile::remove(libraryPath + QStringLiteral(".restore"));
        if (!restored) {
            std::fprintf(stderr, "the restore failed\n");
            return;
        }
        restore.push_back(gaps.worstMs);
        lastWall = gaps.wallMs;
        std::fprintf(stderr, "restore round %d: idle %lld ms, restore %lld ms (restore %.0f ms)\n", round + 1,
            anchor.back(), restore.back(), lastWall);
    }
    printGaps("restore_idle", anchor);
    printGaps("restore", restore);
    printLoad("restore");
}

// Twelve FLAC files of half a minute, each with an artist the user edited.
QVariantList writeBackItems(const QString& root, Library& library)
{
    const QString first = root + QStringLiteral("/song01.flac");
    QDir().mkpath(root);
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=30:c=pink:r=44100:a=0.2:seed=5",
            "-ac", "2", "-c:a", "flac", "-metadata", "title=Song", "-metadata", "artist=Old Artist", "-metadata",
            "album=Old Album", first });
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0)
        return {};
    Database db;
    if (!db.open(library.databasePath()))
        return {};
    QVariantList ids;
    for (int i = 1; i <= 12; ++i) {
        const QString path = root + QStringLiteral("/song%1.flac").arg(i, 2, 10, QLatin1Char('0'));
        if (i > 1 && !QFile::copy(first, path))
            return {};
        kvr::ui::library::Statement insert
            = db.prepare("INSERT INTO sources(uri, kind, u_artist) VALUES(?1, 'audio', 'New Artist')");
        insert.bindText(1, path);
        if (!insert.run())
            return {};
        ids << qlonglong(sqlite3_last_insert_rowid(db.handle()));
    }
    return ids;
}

// The twelve files written back on the worker, interleaved with an idle stretch as long as the last write-back
// and with the same files written on the GUI thread.
void writeBackStalls(const QString& root, int rounds)
{
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(dataDir).removeRecursively();
    QDir().mkpath(dataDir);
    Library library;
    library.holdStartup();
    const QVariantList ids = writeBackItems(root + QStringLiteral("/writeback"), library);
    if (ids.size() != 12) {
        std::fprintf(stderr, "cannot make the files\n");
        return;
    }
    std::vector<qint64> anchor, worker, gui;
    double lastWall = 2000;
    for (int round = 0; round < rounds; ++round) {
        anchor.push_back(kvr::bench::watchIdle(int(lastWall)).worstMs);
        int failures = 0;
        const kvr::bench::WindowGaps gaps = kvr::bench::watchWindow([&](QEventLoop& loop) {
            QObject::connect(&library, &Library::tagsWritten, &loop, [&](int, const QStringList& errors) {
                failures = int(errors.size());
                loop.quit();
            });
            library.writeTagsToFiles(ids);
        });
        worker.push_back(gaps.worstMs);
        lastWall = gaps.wallMs;
        const kvr::bench::WindowGaps onGui = kvr::bench::watchWindow([&](QEventLoop& loop) {
            QTimer::singleShot(20, &loop, [&] {
                for (const QVariant& id : ids)
                    failures += library.writeTagsToFile(id.toLongLong()).isEmpty() ? 0 : 1;
                loop.quit();
            });
        });
        gui.push_back(onGui.worstMs);
        if (failures > 0) {
            std::fprintf(stderr, "%d files were not written\n", failures);
            return;
        }
        std::fprintf(stderr, "write-back round %d: idle %lld ms, worker %lld ms, GUI thread %lld ms (%.0f ms)\n",
            round + 1, anchor.back(), worker.back(), gui.back(), lastWall);
    }
    printGaps("writeback_idle", anchor);
    printGaps("writeback", worker);
    printGaps("writeback_gui", gui);
    printLoad("writeback");
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
    // A list drawn without a display or a GPU.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("kvr-bench-library-stall"));
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // The modes that measure one thing in rounds.
    const std::pair<const char*, void (*)(int)> modes[] = {
        { "refresh", kvr::bench::refreshCosts },
        { "unchanged", kvr::bench::unchangedPass },
        { "inserts", kvr::bench::insertsRefresh },
        { "passend", kvr::bench::passEnd },
        { "playlist", kvr::bench::playlistView },
        { "backup", backupStalls },
        { "restore", restoreStalls },
    };
    for (const auto& [name, run] : modes) {
        if (argc > 1 && QByteArray(argv[1]) == name) {
            run(rounds);
            return 0;
        }
    }
    if (argc > 1 && QByteArray(argv[1]) == "writeback") {
        writeBackStalls(dir.path(), rounds);
        return 0;
    }
    const int count = argc > 1 ? std::max(20, std::atoi(argv[1])) : 2000;

    const QString root = dir.path();
    const QStringList audio = kvr::bench::makeAudio(root + "/a", count - count / 10, false);
    const QStringList video = kvr::bench::makeVideo(root + "/v", count / 10);
    if (audio.isEmpty() || video.isEmpty()) {
        std::fprintf(stderr, "cannot make the media files\n");
        return 1;
    }
    // One library folder holding both sets.
    const QString mediaRoot = root + "/media";
    QDir().mkpath(mediaRoot);
    if (!QDir().rename(root + "/a/media", mediaRoot + "/a") || !QDir().rename(root + "/v/media", mediaRoot + "/v"))
        return 1;
    // A hundred more, moved in for each run's second pass.
    if (kvr::bench::makeAudio(root + "/x", 100, false).isEmpty())
        return 1;
    const QString extra = root + "/x/media";

    Stalls worst[3];
    qint64 reloadWorst[3] = {};
    qint64 rescanWorst[3] = {};
    qint64 rescanReloadWorst[3] = {};
    for (int run = 0; run < 6; ++run) {
        const Mode mode = Mode(run % 3);
        const Stalls s = runPass(mediaRoot, extra, mode);
        Stalls& w = worst[run % 3];
        if (s.totalMs >= w.totalMs)
            w = s;
        reloadWorst[run % 3] = std::max(reloadWorst[run % 3], s.reloadMs);
        rescanWorst[run % 3] = std::max(rescanWorst[run % 3], s.rescanWorstMs);
        rescanReloadWorst[run % 3] = std::max(rescanReloadWorst[run % 3], s.rescanReloadMs);
        std::fprintf(stderr,
            "run %d (%s): worst %lld ms, total %lld ms, %d stalls, pass %.1f s, reload %lld ms; second pass: worst "
            "%lld ms, reload %lld ms\n",
            run + 1, modeNames[run % 3], s.worstMs, s.totalMs, s.count, s.passSeconds, s.reloadMs, s.rescanWorstMs,
            s.rescanReloadMs);
    }
    for (int i = 0; i < 3; ++i) {
        std::printf("library_stall_worst_%s: %lld ms\n", modeNames[i], worst[i].worstMs);
        std::printf("library_stall_total_%s: %lld ms\n", modeNames[i], worst[i].totalMs);
        std::printf("library_stall_count_%s: %d\n", modeNames[i], worst[i].count);
        std::printf("library_stall_pass_%s: %.1f s\n", modeNames[i], worst[i].passSeconds);
        std::printf("library_stall_reload_%s: %lld ms\n", modeNames[i], reloadWorst[i]);
        std::printf("library_stall_rescan_worst_%s: %lld ms\n", modeNames[i], rescanWorst[i]);
        std::printf("library_stall_rescan_reload_%s: %lld ms\n", modeNames[i], rescanReloadWorst[i]);
    }
    backupStalls(3);
    restoreStalls(3);
    writeBackStalls(root, 3);
    return 0;
}

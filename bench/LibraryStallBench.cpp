// How long a first scan, and a backup of a large library, keep the GUI thread from its events.
//
//     kvr_bench_library_stall [file count, default 2000]
//     kvr_bench_library_stall backup [rounds, default 3]
//     kvr_bench_library_stall refresh [rounds, default 5]
//     kvr_bench_library_stall unchanged [rounds, default 3]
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
// "refresh" and "unchanged" measure a new revision under a list read deep and a pass that finds nothing new
// (LibraryRefreshStalls.h).
#include "bench/LibraryBackupGaps.h"
#include "bench/LibraryBenchFiles.h"
#include "bench/LibraryRefreshStalls.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryModel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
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
    if (argc > 1 && QByteArray(argv[1]) == "refresh") {
        kvr::bench::refreshCosts(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
        return 0;
    }
    if (argc > 1 && QByteArray(argv[1]) == "unchanged") {
        kvr::bench::unchangedPass(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
        return 0;
    }
    if (argc > 1 && QByteArray(argv[1]) == "backup") {
        backupStalls(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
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
    return 0;
}

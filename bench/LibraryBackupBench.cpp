// The cost of a backup of a large library, and what the window's thread sees of it.
//
//     kvr_bench_library_backup [rounds]
//
// Builds once, in a temporary folder, a synthetic library of 100,000 items through the real schema (one in
// ten a video, 3,000 artists, 10,000 albums, 40 genres, the search rows made as the scanner makes them, a
// tenth of the items played and rated), then runs, interleaved (copy, check, copy, check, ...), the online
// copy a backup makes (Database::backupTo into a fresh file) and the check every copy now passes
// (checkLibraryFile: integrity_check and the schema version, on a connection of its own). Then, interleaved
// with an idle stretch as long as the last backup (the anchor), whole backups through the Library's Back Up
// Now while a 16 ms timer on the window's thread measures the longest gap between its ticks. Prints:
//   library_file_mb             the size of the library file;
//   backup_copy_ms              median of the online copies;
//   backup_check_ms             median of the checks of those copies;
//   backup_check_ratio          the check over the copy;
//   backup_now_wall_ms          median time from Back Up Now to its result signal;
//   backup_now_gui_gap_ms       median over the backups of the longest gap on the window's thread;
//   backup_now_gui_gap_max_ms   the longest of those;
//   backup_idle_gui_gap_ms      median over the idle stretches of their longest gap (the anchor).
#include "bench/LibraryBackupGaps.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryBackups.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using kvr::ui::library::Database;
using kvr::ui::library::Library;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The online copy and its check, interleaved, on their own: what the worker spends its time on.
bool copyAndCheck(const QString& libraryPath, const QString& copyPath, int rounds)
{
    Database db;
    if (!db.open(libraryPath) || !db.ensureSchema())
        return false;
    std::vector<double> copies;
    std::vector<double> checks;
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(copyPath);
        auto start = Clock::now();
        if (!db.backupTo(copyPath)) {
            std::fprintf(stderr, "the online copy failed\n");
            return false;
        }
        copies.push_back(msSince(start));
        start = Clock::now();
        QString why;
        if (!kvr::ui::library::checkLibraryFile(copyPath, &why)) {
            std::fprintf(stderr, "the copy failed its check: %s\n", qPrintable(why));
            return false;
        }
        checks.push_back(msSince(start));
    }
    const double copy = median(copies);
    const double check = median(checks);
    std::printf("backup_copy_ms: %.0f ms\n", copy);
    std::printf("backup_check_ms: %.0f ms\n", check);
    std::printf("backup_check_ratio: %.2f\n", copy > 0 ? check / copy : 0.0);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("kvr-bench-library-backup"));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dataDir);
    // Where the Library looks for its file, so that Back Up Now copies this one.
    const QString libraryPath = dataDir + QStringLiteral("/library.db");
    const QString copyPath = dir.filePath(QStringLiteral("tmp-backup.db"));
    if (!kvr::bench::buildSyntheticLibrary(libraryPath)) {
        std::fprintf(stderr, "cannot build the library\n");
        return 1;
    }
    std::printf("library_file_mb: %.1f MB\n", double(QFileInfo(libraryPath).size()) / (1024.0 * 1024.0));
    if (!copyAndCheck(libraryPath, copyPath, rounds))
        return 1;
    QFile::remove(copyPath);

    Library library;
    library.holdStartup();
    std::vector<double> worst;
    std::vector<double> anchors;
    std::vector<double> walls;
    double lastWall = 2000;
    for (int round = 0; round < rounds; ++round) {
        anchors.push_back(double(kvr::bench::watchIdle(int(lastWall)).worstMs));
        const kvr::bench::WindowGaps backup
            = kvr::bench::watchBackup(library, [&library] { return library.backupNow(); });
        worst.push_back(double(backup.worstMs));
        walls.push_back(backup.wallMs);
        lastWall = backup.wallMs;
    }
    std::printf("backup_now_wall_ms: %.0f ms\n", median(walls));
    std::printf("backup_now_gui_gap_ms: %.0f ms\n", median(worst));
    std::printf("backup_now_gui_gap_max_ms: %.0f ms\n", *std::max_element(worst.begin(), worst.end()));
    std::printf("backup_idle_gui_gap_ms: %.0f ms\n", median(anchors));
    return 0;
}

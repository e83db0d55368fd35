// A stand-alone process around the library scanner and backups, for tests that must kill or crash a pass:
//
//     kvr_library_scan_probe scan <library file> [--covers <dir>] [--abort-on <file name>] [--hang-on <file name>]
//                                 [--quit-on <file name>] [--nice <n>]
//     kvr_library_scan_probe backup <library file> [--stop-at copying|copied|compressing|renaming]
//     kvr_library_scan_probe writeback <library file> <item id>...
//
// "scan" opens the library file (creating the schema when the file is new), runs one full pass of
// LibraryScanner over the folders stored in it, prints "processed N" for every progress report and
// "finished processed N added A updated U removed R leftout L" at the end, and exits 0. The covers go to
// --covers, by default the folder "covers" beside the library file. With --abort-on, the probe call calls
// abort() on a file of that name (the file name without its folder), the way a decoder crash ends the player;
// with --hang-on it prints "reading <file name>" and waits there for good, to be killed. With --quit-on the
// reading waits there too, and the process quits under it as the player does when it ends: cancelForExit, then
// "quit left" (or "quit ended" when no pass ran any more) and _exit(0). --nice gives the scanner thread another
// nice value than the player's lowest priority.
//
// "backup" constructs the Library (its file is where the application-data location puts it, which must be
// the library file given) and makes one backup with backupNow, waiting for its result. It prints "moment
// copying" between the steps of the online copy, and "moment copied", "moment compressing" and "moment renaming"
// as the backup reaches those points; with --stop-at it then waits there for good, to be killed. At the end it
// prints "backup ok" or "backup failed".
// "writeback" constructs the Library the same way and writes the tags of the items given into their files with
// writeTagsToFiles, printing "started" once it has asked and "written E" (E the number of failures) at the end.
// SIGTERM quits it as it quits the player: the event loop ends, cancelWorkForExit runs, the Library is deleted
// unless work still runs, "quit" is printed, and the process ends with _exit(0).
// Exit codes: 0 done, 1 the library file cannot be opened, 2 bad arguments, 3 the backup failed.
#include "engine/convert/MediaProbe.h"
#include "ui/library/Database.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryBackups.h"
#include "ui/library/LibraryScanner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStringList>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

using kvr::ui::library::BackupMoment;
using kvr::ui::library::Database;
using kvr::ui::library::Library;
using kvr::ui::library::LibraryScanner;
using kvr::ui::library::ScanStatus;

namespace {

int usage()
{
    std::fprintf(stderr,
        "usage: kvr_library_scan_probe scan <library file> [--covers <dir>] [--abort-on <file name>]\n"
        "                                   [--hang-on <file name>] [--quit-on <file name>] [--nice <n>]\n"
        "       kvr_library_scan_probe backup <library file> [--stop-at copying|copied|compressing|renaming]\n"
        "       kvr_library_scan_probe writeback <library file> <item id>...\n");
    return 2;
}

const char* momentName(BackupMoment moment)
{
    switch (moment) {
    case BackupMoment::Copying:
        return "copying";
    case BackupMoment::Copied:
        return "copied";
    case BackupMoment::Compressing:
        return "compressing";
    case BackupMoment::Renaming:
        return "renaming";
    }
    return "?";
}

// The moment the backup is held at; empty for none.
QByteArray stopAt;

void announce(BackupMoment moment)
{
    std::printf("moment %s\n", momentName(moment));
    std::fflush(stdout);
    if (stopAt == momentName(moment)) {
        for (;;)
            ::pause();
    }
}

int backup(const QString& libraryPath)
{
    Library library;
    if (QFileInfo(library.databasePath()).absoluteFilePath() != QFileInfo(libraryPath).absoluteFilePath()) {
        std::fprintf(stderr, "the library lives at %s\n", qPrintable(library.databasePath()));
        return 2;
    }
    if (!library.lastError().isEmpty()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(libraryPath));
        return 1;
    }
    // No start-up work of its own: the one backup is the one asked for here.
    library.holdStartup();
    kvr::ui::library::setBackupMomentHook(announce);
    bool ok = false;
    QObject::connect(&library, &Library::backupFinished, [&ok](bool saved) {
        ok = saved;
        QCoreApplication::quit();
    });
    if (library.backupNow())
        QCoreApplication::exec();
    std::printf("backup %s\n", ok ? "ok" : "failed");
    std::fflush(stdout);
    return ok ? 0 : 3;
}

// The library at the player's place, or null (with the exit code in code) when it is elsewhere or cannot open.
std::unique_ptr<Library> openLibrary(const QString& libraryPath, int& code)
{
    auto library = std::make_unique<Library>();
    if (QFileInfo(library->databasePath()).absoluteFilePath() != QFileInfo(libraryPath).absoluteFilePath()) {
        std::fprintf(stderr, "the library lives at %s\n", qPrintable(library->databasePath()));
        code = 2;
        return nullptr;
    }
    if (!library->lastError().isEmpty()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(libraryPath));
        code = 1;
        return nullptr;
    }
    // No start-up work of its own: only what is asked here runs.
    library->holdStartup();
    return library;
}

int termPipe[2] = { -1, -1 };

void onTerm(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(termPipe[0], &byte, 1);
}

int writeBack(const QString& libraryPath, const QVariantList& ids)
{
    int code = 0;
    std::unique_ptr<Library> library = openLibrary(libraryPath, code);
    if (!library)
        return code;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, termPipe) != 0)
        return 1;
    QSocketNotifier term(termPipe[1], QSocketNotifier::Read);
    QObject::connect(&term, &QSocketNotifier::activated, [] { QCoreApplication::exit(1); });
    std::signal(SIGTERM, onTerm);
    QObject::connect(library.get(), &Library::tagsWritten, [](int, const QStringList& errors) {
        std::printf("written %d\n", int(errors.size()));
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    library->writeTagsToFiles(ids);
    std::printf("started\n");
    std::fflush(stdout);
    if (QCoreApplication::exec() == 0)
        return 0;
    // As the player ends: work that still runs keeps the object alive to the process's end.
    if (!library->cancelWorkForExit())
        library.reset();
    else
        (void)library.release();
    std::printf("quit\n");
    std::fflush(stdout);
    ::_exit(0);
}

int scan(const QString& libraryPath, QString coversDir, const QString& abortOn, const QString& hangOn,
    const QString& quitOn, int nice)
{
    {
        Database db;
        if (!db.open(libraryPath) || !db.ensureSchema()) {
            std::fprintf(stderr, "cannot open %s\n", qPrintable(libraryPath));
            return 1;
        }
    }
    if (coversDir.isEmpty())
        coversDir = QFileInfo(libraryPath).absoluteDir().filePath(QStringLiteral("covers"));
    QDir().mkpath(coversDir);

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool quitting = false;
    ScanStatus last;
    LibraryScanner::Probe probe
        = [&, abortOn, hangOn, quitOn](const std::string& path, std::shared_ptr<kvr::engine::VideoFrame>& cover) {
              const QString name = QFileInfo(QString::fromStdString(path)).fileName();
              if (!abortOn.isEmpty() && name == abortOn)
                  std::abort();
              if ((!hangOn.isEmpty() && name == hangOn) || (!quitOn.isEmpty() && name == quitOn)) {
                  std::printf("reading %s\n", qPrintable(name));
                  std::fflush(stdout);
                  {
                      std::lock_guard lock(mutex);
                      quitting = name == quitOn;
                  }
                  ended.notify_all();
                  for (;;)
                      ::pause();
              }
              return kvr::engine::probeMedia(path, cover);
          };
    {
        LibraryScanner scanner(
            libraryPath, coversDir,
            [](const ScanStatus& status) {
                std::printf("processed %d\n", status.processed);
                std::fflush(stdout);
            },
            [&](const ScanStatus& status) {
                std::lock_guard lock(mutex);
                last = status;
                done = true;
                ended.notify_all();
            },
            probe, nice);
        scanner.requestFullScan();
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return done || quitting; });
        if (quitting) {
            lock.unlock();
            const bool left = scanner.cancelForExit();
            std::printf("quit %s\n", left ? "left" : "ended");
            std::fflush(stdout);
            ::_exit(0);
        }
    }
    std::printf("finished processed %d added %d updated %d removed %d leftout %d\n", last.processed, last.added,
        last.updated, last.removed, last.leftOut);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A deliberate abort() is the expected end of some runs: no core file for it.
    const rlimit noCore { 0, 0 };
    setrlimit(RLIMIT_CORE, &noCore);

    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() >= 3 && args[0] == QLatin1String("writeback")) {
        QCoreApplication::setOrganizationName("Kestrune");
        QCoreApplication::setApplicationName("Kestrune Media Player");
        QVariantList ids;
        for (const QString& id : args.mid(2))
            ids << id.toLongLong();
        return writeBack(args[1], ids);
    }
    if (args.size() >= 2 && args[0] == QLatin1String("backup")) {
        // The names the player gives itself: they place the library in the application-data location.
        QCoreApplication::setOrganizationName("Kestrune");
        QCoreApplication::setApplicationName("Kestrune Media Player");
        if (args.size() == 4 && args[2] == QLatin1String("--stop-at"))
            stopAt = args[3].toUtf8();
        else if (args.size() != 2)
            return usage();
        if (!stopAt.isEmpty() && stopAt != "copying" && stopAt != "copied" && stopAt != "compressing"
            && stopAt != "renaming")
            return usage();
        return backup(args[1]);
    }
    if (args.size() < 2 || args[0] != QLatin1String("scan"))
        return usage();
    QString covers;
    QString abortOn;
    QString hangOn;
    QString quitOn;
    int nice = LibraryScanner::kThreadNice;
    for (qsizetype i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return usage();
        if (args[i] == QLatin1String("--covers"))
            covers = args[i + 1];
        else if (args[i] == QLatin1String("--abort-on"))
            abortOn = args[i + 1];
        else if (args[i] == QLatin1String("--hang-on"))
            hangOn = args[i + 1];
        else if (args[i] == QLatin1String("--quit-on"))
            quitOn = args[i + 1];
        else if (args[i] == QLatin1String("--nice"))
            nice = args[i + 1].toInt();
        else
            return usage();
    }
    return scan(args[1], covers, abortOn, hangOn, quitOn, nice);
}

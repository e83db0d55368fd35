// The cost of a library scan against its floor, the media probe alone, on the same files in the same run.
//
//     kvr_bench_library_scan [audio file count, default 10000]
//
// Makes three sets of files in a temporary folder, each spread over 100 folders and a minute old: short MP3
// files of noise without covers (the count given), the same with an embedded cover (a fifth of it), and short
// MKV files with a video track (a tenth of it). For each set it prints the median of three interleaved runs
// (scan, probe loop, scan, probe loop, ...) of:
//   library_scan_<set>        a full first pass into a fresh database, covers and video frames included;
//   probe_floor_<set>         probeMedia over the same files in a tight loop on one thread;
//   library_scan_ratio_<set>  the first over the second;
// and library_rescan_unchanged, a second full pass over the audio set, which reads nothing.
// Where the wall time of each side went, from the kernel's accounting of the thread that does the work (medians):
//   scan_cpu_<set>, scan_queued_<set>, scan_blocked_<set>    running, runnable but waiting for a CPU, asleep
//   scan_cpu_kernel_<set>                                    the part of the running time spent in the kernel
//   probe_cpu_<set>, ...                                     the same for the probe loop's thread
// The probe loop runs at the scanner thread's priority, so that both see the same share of a busy machine.
// KVR_BENCH_SETS (names separated by commas, e.g. "audio") runs only those sets, for a run under a profiler.
#include "bench/LibraryBenchFiles.h"
#include "engine/convert/MediaProbe.h"
#include "ui/library/Database.h"
#include "ui/library/LibraryScanner.h"
#include "ui/library/Statement.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>
#include <thread>

using kvr::ui::library::Database;
using kvr::ui::library::LibraryScanner;
using kvr::ui::library::ScanStatus;
using kvr::ui::library::Statement;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread's time on a CPU and runnable in the run queue, in seconds, as the scheduler counts them.
struct ThreadTimes {
    double cpu = 0;
    double queued = 0;
    double system = 0;
};

ThreadTimes threadTimes()
{
    ThreadTimes times;
    if (FILE* file = std::fopen("/proc/thread-self/schedstat", "r")) {
        unsigned long long run = 0;
        unsigned long long wait = 0;
        if (std::fscanf(file, "%llu %llu", &run, &wait) == 2) {
            times.cpu = double(run) / 1e9;
            times.queued = double(wait) / 1e9;
        }
        std::fclose(file);
    }
    rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) == 0)
        times.system = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    return times;
}

// Where one side's wall time went: on a CPU, waiting for one, and asleep (I/O, locks, timed waits).
struct Split {
    double wall = 0;
    double cpu = 0;
    double queued = 0;
    double system = 0;
};

Split splitOf(double wall, ThreadTimes start, ThreadTimes end)
{
    return Split { wall, end.cpu - start.cpu, end.queued - start.queued, end.system - start.system };
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One full pass over the library at dbPath: its wall time in seconds and how the scan thread spent it (from the
// pass's first report to its finished report, both made on that thread), and the finished report.
Split timePass(const QString& dbPath, const QString& covers, ScanStatus& result)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool started = false;
    ThreadTimes first;
    ThreadTimes last;
    LibraryScanner scanner(
        dbPath, covers,
        [&](const ScanStatus&) {
            if (!started) {
                first = threadTimes();
                started = true;
            }
        },
        [&](const ScanStatus& status) {
            last = threadTimes();
            std::lock_guard lock(mutex);
            result = status;
            done = true;
            ended.notify_all();
        });
    const Clock::time_point start = Clock::now();
    scanner.requestFullScan();
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
    return splitOf(secondsSince(start), first, last);
}

void printSplit(const char* side, const char* set, const std::vector<Split>& runs)
{
    std::vector<double> cpu;
    std::vector<double> queued;
    std::vector<double> blocked;
    std::vector<double> system;
    for (const Split& run : runs) {
        cpu.push_back(run.cpu);
        system.push_back(run.system);
        queued.push_back(run.queued);
        blocked.push_back(std::max(0.0, run.wall - run.cpu - run.queued));
    }
    std::printf("%s_cpu_%s: %.3f s\n", side, set, median(cpu));
    std::printf("%s_cpu_kernel_%s: %.3f s\n", side, set, median(system));
    std::printf("%s_queued_%s: %.3f s\n", side, set, median(queued));
    std::printf("%s_blocked_%s: %.3f s\n", side, set, median(blocked));
}

bool freshLibrary(const QString& dbPath, const QString& covers, const QString& mediaRoot)
{
    for (const char* suffix : { "", "-wal", "-shm" })
        QFile::remove(dbPath + suffix);
    QDir(covers).removeRecursively();
    QDir().mkpath(covers);
    Database db;
    if (!db.open(dbPath) || !db.ensureSchema())
        return false;
    Statement folder = db.prepare("INSERT INTO library_folders(path, enabled) VALUES(?1, 1)");
    folder.bindText(1, mediaRoot);
    return folder.run();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    struct Set {
        const char* name;
        int count;
        std::function<QStringList(const QString&, int)> make;
    };
    const Set sets[] = {
        { "audio", count, [](const QString& root, int n) { return kvr::bench::makeAudio(root, n, false); } },
        { "audio_covers", std::max(10, count / 5),
            [](const QString& root, int n) { return kvr::bench::makeAudio(root, n, true); } },
        { "video", std::max(10, count / 10),
            [](const QString& root, int n) { return kvr::bench::makeVideo(root, n); } },
    };
    const QStringList chosen = qEnvironmentVariable("KVR_BENCH_SETS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    double rescan = 0;
    for (const Set& set : sets) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(set.name)))
            continue;
        const QString root = dir.path() + "/" + set.name;
        const QString mediaRoot = root + "/media";
        const QString dbPath = root + "/library.db";
        const QString covers = root + "/covers";
        const Clock::time_point making = Clock::now();
        const QStringList files = set.make(root, set.count);
        if (files.isEmpty()) {
            std::fprintf(stderr, "cannot make the %s files\n", set.name);
            return 1;
        }
        std::fprintf(stderr, "made %d %s files in %.1f s\n", set.count, set.name, secondsSince(making));

        std::vector<Split> scans;
        std::vector<Split> floors;
        for (int run = 0; run < 3; ++run) {
            if (!freshLibrary(dbPath, covers, mediaRoot))
                return 1;
            ScanStatus status;
            scans.push_back(timePass(dbPath, covers, status));
            if (status.added != set.count)
                std::fprintf(stderr, "first pass %d added %d of %d files\n", run + 1, status.added, set.count);

            std::thread loop([&] {
                setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
                const ThreadTimes first = threadTimes();
                const Clock::time_point start = Clock::now();
                size_t tracks = 0;
                for (const QString& file : files)
                    tracks += kvr::engine::probeMedia(file.toUtf8().toStdString()).tracks.size();
                const double wall = secondsSince(start);
                floors.push_back(splitOf(wall, first, threadTimes()));
                if (tracks < static_cast<size_t>(set.count))
                    std::fprintf(stderr, "the probe found %zu tracks in %d files\n", tracks, set.count);
            });
            loop.join();
        }
        const auto walls = [](const std::vector<Split>& runs) {
            std::vector<double> values;
            for (const Split& run : runs)
                values.push_back(run.wall);
            return median(values);
        };
        const double scan = walls(scans);
        const double floor = walls(floors);
        std::printf("library_scan_%s: %.3f s\n", set.name, scan);
        std::printf("probe_floor_%s: %.3f s\n", set.name, floor);
        std::printf("library_scan_ratio_%s: %.2f x\n", set.name, scan / floor);
        printSplit("scan", set.name, scans);
        printSplit("probe", set.name, floors);
        std::fflush(stdout);

        if (rescan == 0) {
            std::vector<double> rescans;
            for (int run = 0; run < 3; ++run) {
                ScanStatus status;
                rescans.push_back(timePass(dbPath, covers, status).wall);
                if (status.added + status.updated != 0)
                    std::fprintf(stderr, "the unchanged pass wrote %d files\n", status.added + status.updated);
            }
            rescan = median(rescans);
            std::printf("library_rescan_unchanged: %.3f s\n", rescan);
        }
    }
    return 0;
}

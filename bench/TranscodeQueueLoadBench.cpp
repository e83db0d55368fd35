// The cost of loading the conversion queue file at start-up when it holds many jobs to renumber.
//
//     kvr_bench_transcode_queue_load
//
// Prints, measured in this run, the median of 7 loads each (interleaved, A B A B):
//   transcode_queue_load_renumber_ms  a 4,000-job file whose first job holds id 2147483646 and whose others hold
//                                     none: every other job gets a fresh id from the lowest free one up;
//   transcode_queue_load_plain_ms     its anchor: the same 4,000 jobs holding ids 1 to 4,000 (the same parsing
//                                     and list, nothing to renumber);
//   transcode_queue_load_ratio        the first over the second.
#include "ui/convert/TranscodeQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <vector>

namespace {

constexpr int kJobs = 4000;
constexpr int kRounds = 7;

QByteArray queueFile(bool renumber)
{
    QJsonArray array;
    for (int i = 0; i < kJobs; ++i) {
        const int id = renumber ? (i == 0 ? 2147483646 : 0) : i + 1;
        array.append(QJsonObject {
            { QStringLiteral("id"), id },
            { QStringLiteral("input"), QStringLiteral("/media/clips/clip-%1.mkv").arg(i) },
            { QStringLiteral("output"), QStringLiteral("/media/out/clip-%1.mp4").arg(i) },
            { QStringLiteral("settings"), QJsonObject { { QStringLiteral("container"), QStringLiteral("mp4") } } },
            { QStringLiteral("state"), QStringLiteral("pending") },
        });
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// One start-up's load of the given file, in milliseconds (writing the file is not timed).
double loadMs(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return -1;
    file.close();
    const auto start = std::chrono::steady_clock::now();
    const auto queue = std::make_unique<kvr::ui::TranscodeQueue>();
    const auto end = std::chrono::steady_clock::now();
    if (queue->jobs().size() != kJobs)
        return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir data;
    if (!data.isValid())
        return 1;
    // The queue file and the settings live in the user's folders: point them at the temporary one.
    qputenv("XDG_DATA_HOME", (data.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (data.path() + "/config").toUtf8());
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("kvr-bench-transcode-queue-load"));
    // Paused, so that no job is ever started.
    QSettings().setValue(QStringLiteral("convert/paused"), true);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/transcode_queue.json");

    const QByteArray renumber = queueFile(true);
    const QByteArray plain = queueFile(false);
    std::vector<double> renumberMs, plainMs;
    for (int round = 0; round < kRounds; ++round) {
        renumberMs.push_back(loadMs(path, renumber));
        plainMs.push_back(loadMs(path, plain));
        if (renumberMs.back() < 0 || plainMs.back() < 0) {
            std::fprintf(stderr, "transcode_queue_load: the queue file did not load\n");
            return 1;
        }
    }
    const double a = median(renumberMs);
    const double b = median(plainMs);
    std::printf("transcode_queue_load_renumber_ms: %.2f ms\n", a);
    std::printf("transcode_queue_load_plain_ms: %.2f ms\n", b);
    std::printf("transcode_queue_load_ratio: %.2f x\n", a / b);
    return 0;
}

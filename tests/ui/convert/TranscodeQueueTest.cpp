/*
 * Exercises the conversion queue through its public calls: output names built from a pattern and a
 * destination, collision handling against files on disk and names held by queued jobs, the JSON
 * queue file in the app data folder, the "convert/" settings, probing and capabilities, and
 * moving, cancelling, retrying and removing jobs. Every case runs on a fixture that deletes the
 * queue file, clears the "convert" settings group, stores the queue as paused and hands out a
 * fresh folder, so nothing from one case reaches the next. Helpers read jobs as variant maps from
 * jobs(), keyed by "id", "input", "output", "state" and similar. Other helpers write or read the
 * queue file directly, so reload and malformed-file paths can be driven without a queue. Many
 * cases build a second queue to check what the first one persisted.
 */
#include "ui/convert/TranscodeQueue.h"
#include "engine/convert/Transcoder.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/convert/TranscodeQueueTestFiles.h"
#include "tests/ui/GTestQtPrinters.h"
#include "ui/convert/TranscodeSettings.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace kvr::ui;
namespace fs = std::filesystem;

namespace {

using kvr::test::freshDir;
using kvr::test::q;

// Creates or truncates the file with one byte. That is enough for the queue to see an existing
// input or a taken output name; the contents never matter.
void touch(const fs::path& path)
{
    std::ofstream(path, std::ios::binary) << "x";
}

QString queueFile()
{
    // The tests assume the queue persists here: they delete, hand-write and compare this exact
    // file.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/transcode_queue.json");
}

// Writes raw bytes rather than JSON, so malformed or hand-built files can be fed to the next queue
// that is constructed. The folder is created first because the app data folder need not exist yet.
void writeQueueFile(const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(queueFile()).absolutePath());
    QFile file(queueFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readQueueFile()
{
    QFile file(queueFile());
    // A missing or unreadable file reads as empty bytes. The round-trip case rejects that with its
    // non-empty check.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QVariantMap jobAt(const TranscodeQueue& queue, int index)
{
    // QList::value gives an empty QVariant for an out-of-range index. This therefore returns an
    // empty map instead of failing, and the checks then see empty strings.
    return queue.jobs().value(index).toMap();
}

// Job ids in list order. Most cases compare these lists to check ordering, renumbering and which
// jobs a reload kept.
QList<int> ids(const TranscodeQueue& queue)
{
    QList<int> list;
    for (const QVariant& job : queue.jobs())
        list.append(job.toMap().value(QStringLiteral("id")).toInt());
    return list;
}

// Once registered as the "file" scheme handler, this object collects the URLs that
// QDesktopServices would open. The folder-opening case can then check them without launching
// anything. open has to stay a slot because the handler is invoked by name.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

// Every case starts without a queue file and without "convert/" settings, paused, so that no job is ever
// started by a queue here, and with a folder of its own.
class TranscodeQueueTest : public testing::Test {
protected:
    // The group is removed before "convert/paused" is written, because removing it afterwards
    // would wipe the pause. While paused, added jobs stay "pending" unless a case cancels them.
    void SetUp() override
    {
        QFile::remove(queueFile());
        QSettings settings;
        settings.remove(QStringLiteral("convert"));
        settings.setValue(QStringLiteral("convert/paused"), true);
        folder = freshDir("queue");
    }

    // Used by cases that build several queues in a loop. It drops the file the previous
    // iteration's queue saved, so the new queue starts empty and index 0 is the job just added.
    std::unique_ptr<TranscodeQueue> freshQueue()
    {
        QFile::remove(queueFile());
        return std::make_unique<TranscodeQueue>();
    }

    // One fresh directory per case; inputs and outputs are placed in it.
    fs::path folder;
};

using TranscodeQueueNames = TranscodeQueueTest;
using TranscodeQueueCollisions = TranscodeQueueTest;
using TranscodeQueueFile = TranscodeQueueTest;
using TranscodeQueueSettings = TranscodeQueueTest;
using TranscodeQueueProbe = TranscodeQueueTest;
using TranscodeQueueJobs = TranscodeQueueTest;

} // namespace

// The planned name, and the one a queued job gets, for each placeholder and folder rule. "out/" stands for
// another folder given as a "file:" URL, "url:" for an input given as one.
TEST_F(TranscodeQueueNames, PlansOutputsFromThePatternAndFolder)
{
    // Second destination, reached by the "out/" prefix in the rows below.
    const fs::path other = freshDir("elsewhere");
    // planned is what plannedOutput returns, and queued is the output the added job gets; the two
    // differ only in the last row. Quality is clamped when named: 9 names like 3 ("best"), -4 like
    // 0 ("fastest"), and 2 is "balanced".
    const struct {
        const char* tag;
        const char* input;
        const char* pattern; // null keeps the default
        QVariantMap settings;
        const char* planned;
        const char* queued;
    } cases[] = {
        { "default", "clip.mkv", nullptr, { { "container", "mp4" } }, "clip_converted.mp4", "clip_converted.mp4" },
        { "input url", "url:clip.mkv", nullptr, {}, "clip_converted.mp4", "clip_converted.mp4" },
        { "destination url", "clip.mkv", nullptr, { { "destination", "out/" } }, "out/clip_converted.mp4",
            "out/clip_converted.mp4" },
        { "no dot", "clip.mkv", "{name}", {}, "clip.mp4", "clip.mp4" },
        { "format and quality", "clip.mkv", "{name}_{format}_{quality}", { { "videoCodec", "h264" }, { "quality", 3 } },
            "clip_h264_best.mp4", "clip_h264_best.mp4" },
        { "audio only", "clip.mkv", "{name}_{format}_{quality}",
            { { "videoCodec", "none" }, { "audioCodec", "mp3" }, { "container", "mp3" }, { "quality", 2 } },
            "clip_mp3_balanced.mp3", "clip_mp3_balanced.mp3" },
        { "quality above", "clip.mkv", "{name}_{quality}", { { "quality", 9 } }, "clip_best.mp4", "clip_best.mp4" },
        { "quality below", "clip.mkv", "{name}_{quality}", { { "quality", -4 } }, "clip_fastest.mp4",
            "clip_fastest.mp4" },
        { "last dot only", "clip.part1.mkv", nullptr, {}, "clip.part1_converted.mp4", "clip.part1_converted.mp4" },
        { "output is the input", "clip.mp4", "{name}.{ext}", { { "container", "mp4" } }, "clip.mp4",
            "clip_converted.mp4" },
    };
    // Turns a row's relative name into an absolute path. For example "out/clip_converted.mp4"
    // becomes other/clip_converted.mp4; any other name is taken under folder.
    auto resolve = [&](const QString& text) {
        return text.startsWith(QLatin1String("out/")) ? q(other / text.mid(4).toStdString())
                                                      : q(folder / text.toStdString());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        QString input = QString::fromUtf8(c.input);
        // A "url:" row names the same local file but hands it to the queue as a file: URL. The
        // stored input must still come back as a plain path, as the last check of the loop
        // requires.
        const bool asUrl = input.startsWith(QLatin1String("url:"));
        if (asUrl)
            input = input.mid(4);
        // No output file is written while paused, and freshQueue drops the earlier rows' jobs.
        // Rows that share an output name such as clip_converted.mp4 therefore do not collide.
        touch(folder / input.toStdString());
        const QString text = asUrl ? QUrl::fromLocalFile(resolve(input)).toString() : resolve(input);
        QVariantMap settings = c.settings;
        // The destination is replaced by a file: URL of the second folder, so a URL destination
        // has to be accepted as well.
        if (settings.value(QStringLiteral("destination")).toString() == QLatin1String("out/"))
            settings[QStringLiteral("destination")] = QUrl::fromLocalFile(q(other)).toString();

        auto queue = freshQueue();
        // The pattern is a stored setting: every row sets its own.
        queue->setFilenamePattern(QString::fromUtf8(c.pattern ? c.pattern : kDefaultFilenamePattern));
        // When the planned output would be the input itself, plannedOutput still reports clip.mp4,
        // but the queued job is given clip_converted.mp4 instead.
        EXPECT_EQ(queue->plannedOutput(text, settings), resolve(QString::fromUtf8(c.planned)));
        // addJobs returns how many jobs it added: one input, one job.
        ASSERT_EQ(queue->addJobs({ text }, settings), 1);
        EXPECT_EQ(jobAt(*queue, 0).value(QStringLiteral("output")).toString(), resolve(QString::fromUtf8(c.queued)));
        EXPECT_EQ(jobAt(*queue, 0).value(QStringLiteral("input")).toString(), resolve(input));
    }
}

// clip_converted.mp4 and its "(2)" copy exist on disk, so rename mode gives "(3)". The second call
// gives no collision key and still gets a numbered name, "(4)", because the pending job already
// holds "(3)".
TEST_F(TranscodeQueueCollisions, RenamesPastExistingFiles)
{
    touch(folder / "clip.mkv");
    touch(folder / "clip_converted.mp4");
    touch(folder / "clip_converted (2).mp4");
    TranscodeQueue queue;
    ASSERT_EQ(queue.addJobs({ q(folder / "clip.mkv") }, { { "collision", "rename" } }), 1);
    EXPECT_EQ(jobAt(queue, 0).value(QStringLiteral("output")).toString(), q(folder / "clip_converted (3).mp4"));
    // A pending job's output is taken too, and the number grows from the first taken name, never nesting.
    ASSERT_EQ(queue.addJobs({ q(folder / "clip.mkv") }, {}), 1);
    EXPECT_EQ(jobAt(queue, 1).value(QStringLiteral("output")).toString(), q(folder / "clip_converted (4).mp4"));
}

// Two inputs of one call that plan the same name: the first job counts when the second is named.
TEST_F(TranscodeQueueCollisions, SettlesTwoInputsOfOneCall)
{
    // Both inputs plan clip_converted.mp4. No output file exists, so only the first job's name
    // decides what the second one gets.
    touch(folder / "clip.mkv");
    touch(folder / "clip.mov");
    // added is the count addJobs reports. Skip drops the second input rather than renaming it, and
    // overwrite lets both jobs share the one output.
    const struct {
        const char* mode;
        int added;
        const char* second;
    } cases[] = {
        { "rename", 2, "clip_converted (2).mp4" },
        { "skip", 1, nullptr },
        { "overwrite", 2, "clip_converted.mp4" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new queue per mode, so the previous mode's jobs do not hold the name.
        auto queue = freshQueue();
        EXPECT_EQ(
            queue->addJobs({ q(folder / "clip.mkv"), q(folder / "clip.mov") }, { { "collision", c.mode } }), c.added);
        ASSERT_EQ(queue->jobs().size(), c.added);
        EXPECT_EQ(jobAt(*queue, 0).value(QStringLiteral("output")).toString(), q(folder / "clip_converted.mp4"));
        if (c.second) {
            EXPECT_EQ(jobAt(*queue, 1).value(QStringLiteral("output")).toString(), q(folder / c.second));
        }
    }
}

// Finished jobs no longer hold their output name.
TEST_F(TranscodeQueueCollisions, OnlyPendingAndRunningJobsHoldAName)
{
    // After cancel the first job stays listed, which puts the second at index 1. It no longer
    // holds clip_converted.mp4, so skip mode still adds the second input under that same name.
    touch(folder / "clip.mkv");
    TranscodeQueue queue;
    ASSERT_EQ(queue.addJobs({ q(folder / "clip.mkv") }, {}), 1);
    queue.cancel(jobAt(queue, 0).value(QStringLiteral("id")).toInt());
    ASSERT_EQ(queue.addJobs({ q(folder / "clip.mkv") }, { { "collision", "skip" } }), 1);
    EXPECT_EQ(jobAt(queue, 1).value(QStringLiteral("output")).toString(), q(folder / "clip_converted.mp4"));
}

// Outputs are the same when they are one file, whatever the text: a link to the folder is the folder (and the
// input reached through it is the input), a link to nowhere takes its name, and names that differ only in letter
// case are two names on a file system that tells them apart.
TEST_F(TranscodeQueueCollisions, OutputsAreComparedAsFiles)
{
    // link points at out, self at folder itself, and out/dangling.mp4 at a path that does not
    // exist. All rows share one queue, so each job's output stays held for the rows after it.
    fs::create_directories(folder / "out");
    fs::create_directory_symlink(folder / "out", folder / "link");
    fs::create_directory_symlink(folder, folder / "self");
    fs::create_symlink(folder / "nowhere", folder / "out" / "dangling.mp4");
    touch(folder / "clip.mp4");
    // Here the pattern travels inside the job settings as "filenamePattern", unlike the stored
    // pattern, and the destination is a plain path.
    const auto settings = [&](const char* destination, const char* pattern) {
        return QVariantMap { { "destination", q(folder / destination) }, { "filenamePattern", pattern } };
    };
    // Traced in order: out/x.mp4 is free; link/x.mp4 is that same file, so it gets "(2)"; X.mp4 is
    // a separate name on a case-sensitive file system; link/clip.mp4 is free; out/clip.mp4 is now
    // held by the row before, so it gets "(2)"; self/clip.mp4 is the input itself, so it takes the
    // _converted name; dangling.mp4 exists as a link, so it gets "(2)". Outputs keep the path text
    // as given, through link or self.
    const struct {
        const char* destination;
        const char* pattern;
        const char* output;
    } cases[] = {
        { "out", "x.{ext}", "out/x.mp4" },
        { "link", "x.{ext}", "link/x (2).mp4" },
        { "out", "X.{ext}", "out/X.mp4" },
        { "link", "{name}.{ext}", "link/clip.mp4" },
        { "out", "{name}.{ext}", "out/clip (2).mp4" },
        { "self", "{name}.{ext}", "self/clip_converted.mp4" },
        { "out", "dangling.{ext}", "out/dangling (2).mp4" },
    };
    TranscodeQueue queue;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + " " + c.pattern);
        // Index of the job this row adds, since the jobs accumulate.
        const int before = queue.jobs().size();
        ASSERT_EQ(queue.addJobs({ q(folder / "clip.mp4") }, settings(c.destination, c.pattern)), 1);
        EXPECT_EQ(jobAt(queue, before).value(QStringLiteral("output")).toString(), q(folder / c.output));
    }
}

// The inner block destroys the queue. The file it leaves must already be in compact form and list
// each job's keys in sorted order, and a new queue must read the same jobs back.
TEST_F(TranscodeQueueFile, RoundTripKeepsJobsInCompactSortedJson)
{
    touch(folder / "a.mkv");
    touch(folder / "b.mkv");
    // Mixes list, bool, int and nested map values. JSON hands numbers back as doubles, which the
    // checks after the reload allow for.
    const QVariantMap settings { { "container", "mkv" }, { "videoCodec", "h264" }, { "audioCodec", "opus" },
        { "audioStreams", QVariantList { 1, 3 } }, { "quality", 3 }, { "keepCover", false },
        { "nested", QVariantMap { { "x", "y z" } } } };
    QList<int> before;
    {
        TranscodeQueue queue;
        ASSERT_EQ(queue.addJobs({ q(folder / "a.mkv"), q(folder / "b.mkv") }, settings), 2);
        // One cancelled job, so a non-pending state and its error text are persisted as well.
        queue.cancel(jobAt(queue, 1).value(QStringLiteral("id")).toInt());
        before = ids(queue);
    }
    const QByteArray bytes = readQueueFile();
    ASSERT_FALSE(bytes.isEmpty());
    // Equal only if the bytes were written compactly: serialising the parsed document compactly
    // must reproduce them exactly.
    EXPECT_EQ(bytes, QJsonDocument::fromJson(bytes).toJson(QJsonDocument::Compact));
    const QList<QByteArray> keys {
        "\"error\":", "\"id\":", "\"input\":", "\"output\":", "\"settings\":", "\"state\":"
    };
    // Each key is searched from where the previous one was found, so the keys must occur in this
    // alphabetical order. A missing key gives -1 and fails the check.
    qsizetype at = 0;
    for (const QByteArray& key : keys) {
        const qsizetype next = bytes.indexOf(key, at);
        EXPECT_GT(next, at - 1) << key.toStdString() << " in " << bytes.toStdString();
        at = next;
    }

    TranscodeQueue reloaded;
    EXPECT_EQ(ids(reloaded), before);
    const QVariantMap first = jobAt(reloaded, 0);
    EXPECT_EQ(first.value(QStringLiteral("input")).toString(), q(folder / "a.mkv"));
    EXPECT_EQ(first.value(QStringLiteral("output")).toString(), q(folder / "a_converted.mkv"));
    EXPECT_EQ(first.value(QStringLiteral("state")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(jobAt(reloaded, 1).value(QStringLiteral("state")).toString(), QStringLiteral("cancelled"));
    EXPECT_EQ(jobAt(reloaded, 1).value(QStringLiteral("error")).toString(), QStringLiteral("Cancelled"));
    const QVariantMap stored = reloaded.jobSettings(before[0]);
    // The ints come back as the doubles 1.0 and 3.0, and toTranscodeOptions below still turns them
    // into the ints 1 and 3.
    EXPECT_EQ(stored.value(QStringLiteral("audioStreams")).toList(), (QVariantList { 1.0, 3.0 }));
    EXPECT_EQ(stored.value(QStringLiteral("nested")).toMap().value(QStringLiteral("x")), QStringLiteral("y z"));
    // The output path is arbitrary here; only the stored settings are under test.
    const kvr::engine::TranscodeOptions options = toTranscodeOptions(q(folder / "a.mkv"), q(folder / "a.out"), stored);
    EXPECT_EQ(options.audioStreams, (std::vector<int> { 1, 3 }));
    EXPECT_EQ(options.quality, 3);
    EXPECT_FALSE(options.keepCover);
}

// Truncated JSON, an object instead of an array, and an empty file each leave the new queue with
// no jobs and nothing pending.
TEST_F(TranscodeQueueFile, MalformedFileGivesAnEmptyQueue)
{
    for (const char* content : { "[{\"id\":1,", "{\"id\":1,\"state\":\"pending\"}", "" }) {
        SCOPED_TRACE(content);
        writeQueueFile(content);
        TranscodeQueue queue;
        EXPECT_TRUE(queue.jobs().isEmpty());
        EXPECT_EQ(queue.pending(), 0);
    }
}

// A stored running job runs again from the start; a done one shows its end; a job without a state stays listed
// and is only moved by retry or remove.
TEST_F(TranscodeQueueFile, ReadsStoredStates)
{
    // Job 1 was stored while running, job 2 as done, and job 3 has no state key.
    writeQueueFile(R"([{"id":1,"input":"/m/a.mkv","output":"/m/a.mp4","settings":{},"state":"running"},)"
                   R"({"id":2,"input":"/m/b.mkv","output":"/m/b.mp4","settings":{},"state":"done"},)"
                   R"({"id":3,"input":"/m/c.mkv","output":"/m/c.mp4","settings":{}}])");
    TranscodeQueue queue;
    ASSERT_EQ(queue.jobs().size(), 3);
    // Running reloads as pending with its progress back at 0, and done keeps progress 1.0. The
    // stateless job reads back an empty state and is not counted as pending, so pending() is 1.
    EXPECT_EQ(jobAt(queue, 0).value(QStringLiteral("state")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(jobAt(queue, 0).value(QStringLiteral("progress")).toDouble(), 0.0);
    EXPECT_EQ(jobAt(queue, 1).value(QStringLiteral("progress")).toDouble(), 1.0);
    EXPECT_EQ(jobAt(queue, 2).value(QStringLiteral("state")).toString(), QString());
    EXPECT_EQ(queue.pending(), 1);
    EXPECT_EQ(queue.running(), 0);

    // clearFinished drops the done job 2 but keeps the stateless job 3, which retry then makes
    // pending.
    queue.clearFinished();
    EXPECT_EQ(ids(queue), (QList<int> { 1, 3 }));
    queue.retry(3);
    EXPECT_EQ(jobAt(queue, 1).value(QStringLiteral("state")).toString(), QStringLiteral("pending"));

    // A second file and queue: remove is the other way out for a stateless job, after which the
    // file is rewritten as an empty array.
    writeQueueFile(R"([{"id":4,"input":"/m/d.mkv","output":"/m/d.mp4","settings":{}}])");
    TranscodeQueue second;
    second.remove(4);
    EXPECT_TRUE(second.jobs().isEmpty());
    EXPECT_EQ(readQueueFile(), QByteArray("[]"));
}

// Two jobs of one id would share a worker and its end report: duplicate, zero and negative ids get the next free
// ids, after every stored one, and new jobs come after those.
TEST_F(TranscodeQueueFile, RenumbersDuplicateAndZeroIds)
{
    // Stored ids in order are 3, 3 again, 0, none, -2, 7 and a non-object entry. The first 3 and
    // the 7 keep their ids. The rest take ids after the largest stored one, 7, in queue order: 8,
    // 9, 10, 11 and 12, so even the non-object entry stays listed. The added job then gets 13.
    writeQueueFile(R"([{"id":3,"state":"pending"},{"id":3,"state":"pending"},{"id":0,"state":"pending"},)"
                   R"({"state":"done"},{"id":-2,"state":"failed"},{"id":7,"state":"pending"},"not an object"])");
    touch(folder / "clip.mkv");
    TranscodeQueue queue;
    EXPECT_EQ(ids(queue), (QList<int> { 3, 8, 9, 10, 11, 7, 12 }));
    ASSERT_EQ(queue.addJobs({ q(folder / "clip.mkv") }, {}), 1);
    EXPECT_EQ(ids(queue).last(), 13);
    // Each id now reaches its own job.
    queue.cancel(8);
    EXPECT_EQ(jobAt(queue, 0).value(QStringLiteral("state")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(jobAt(queue, 1).value(QStringLiteral("state")).toString(), QStringLiteral("cancelled"));
}

// Ids at the end of the int's range leave no room for the next: every job stays, each with an id of its own that
// is positive, and a job added later still gets a fresh one.
TEST_F(TranscodeQueueFile, IdsAtTheEndOfTheRangeNeverWrap)
{
    touch(folder / "clip.mkv");
    // The first row holds the largest int, so nothing above it is free. The second leaves just one
    // id above 2147483646 for the zero. The third mixes -1, a repeated 2147483646 and the maximum.
    // Only distinctness and positivity are checked, not which ids are given.
    const struct {
        const char* file;
        int jobs;
    } rows[] = {
        { R"([{"id":2147483647,"state":"pending"}])", 1 },
        { R"([{"id":2147483646,"state":"pending"},{"id":0,"state":"pending"}])", 2 },
        { R"([{"id":-1,"state":"pending"},{"id":2147483647,"state":"done"},{"id":2147483646,"state":"failed"},)"
          R"({"id":1,"state":"pending"},{"id":2147483646,"state":"pending"}])",
            5 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        writeQueueFile(row.file);
        TranscodeQueue queue;
        ASSERT_EQ(queue.jobs().size(), row.jobs);
        ASSERT_EQ(queue.addJobs({ q(folder / "clip.mkv") }, {}), 1);
        const QList<int> all = ids(queue);
        // Building a set drops duplicates, so equal sizes mean every id is distinct.
        EXPECT_EQ(QSet<int>(all.begin(), all.end()).size(), all.size()) << ::testing::PrintToString(all);
        for (const int id : all)
            EXPECT_GT(id, 0) << ::testing::PrintToString(all);
        // Each id reaches its own job, the added one too.
        queue.cancel(all.last());
        EXPECT_EQ(
            jobAt(queue, int(all.size()) - 1).value(QStringLiteral("state")).toString(), QStringLiteral("cancelled"));
        // The job at index 0 is stored as pending in every row, so the cancel must leave it
        // untouched.
        EXPECT_EQ(jobAt(queue, 0).value(QStringLiteral("state")).toString(), QStringLiteral("pending"));
    }
}

// Thousands of jobs to renumber after one holding the last id: each gets the lowest id no job holds, in queue order,
// and a job added later the next one.
TEST_F(TranscodeQueueFile, ManyJobsToRenumberGetTheLowestFreeIds)
{
    // 4000 jobs in all: index 0 holds 2147483646 and is done, indices 100 and 200 store 50, index
    // 300 stores -5, and every other index stores 0.
    const int jobs = 4000;
    QJsonArray array { QJsonObject { { QStringLiteral("id"), 2147483646 }, { QStringLiteral("state"), "done" } } };
    for (int i = 1; i < jobs; ++i) {
        // Job 100 holds 50 (from the start: no job before it gets 50), job 200 repeats it, job 300's is invalid.
        const int id = i == 100 || i == 200 ? 50 : i == 300 ? -5 : 0;
        array.append(QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("state"), "pending" } });
    }
    writeQueueFile(QJsonDocument(array).toJson(QJsonDocument::Compact));
    // Expected ids follow the rule under test. Index 0 keeps its id and index 100 keeps 50 as its
    // first holder. Every other index takes the next counter value from 1, skipping 50: index 49
    // gets 49, index 50 gets 51, and index 200's repeated 50 just takes the next free id.
    QList<int> expected { 2147483646 };
    int next = 1;
    for (int i = 1; i < jobs; ++i) {
        if (i == 100) {
            expected.append(50);
            continue;
        }
        // 50 belongs to index 100 from the start, so the counter steps over it.
        next += next == 50 ? 1 : 0;
        expected.append(next++);
    }
    touch(folder / "clip.mkv");
    TranscodeQueue queue;
    EXPECT_EQ(ids(queue), expected);
    ASSERT_EQ(queue.addJobs({ q(folder / "clip.mkv") }, {}), 1);
    // The loop hands out 1 to 3999 without 50, which leaves next at 4000. The added job takes that
    // lowest free id rather than one above 2147483646.
    EXPECT_EQ(ids(queue).last(), next);
}

TEST_F(TranscodeQueueSettings, ReadsAndStoresTheConvertKeys)
{
    // The stored concurrency is clamped on read to 1..4: 0 and -3 read as 1, and 9 reads as 4.
    for (const auto& [stored, read] : { std::pair { 3, 3 }, { 0, 1 }, { -3, 1 }, { 9, 4 } }) {
        SCOPED_TRACE(stored);
        QSettings().setValue(QStringLiteral("convert/concurrency"), stored);
        EXPECT_EQ(TranscodeQueue().concurrency(), read);
    }

    TranscodeQueue queue;
    // settingsChanged fires only when a value actually changes. This block repeats the current
    // values: 12 clamps to the stored 4, and the pattern trimmed of its spaces equals the default.
    // So none of these calls emits.
    QSignalSpy changed(&queue, &TranscodeQueue::settingsChanged);
    queue.setPaused(true); // as stored by the set-up
    queue.setConcurrency(4); // as stored last
    queue.setConcurrency(12);
    queue.setKeepPartial(false);
    queue.setFilenamePattern(QStringLiteral("  {name}_converted.{ext} "));
    EXPECT_EQ(changed.count(), 0);

    // Three real changes, three signals. The pattern is stored trimmed.
    queue.setConcurrency(1);
    queue.setKeepPartial(true);
    queue.setFilenamePattern(QStringLiteral(" {name}-x "));
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(queue.filenamePattern(), QStringLiteral("{name}-x"));
    // A pattern that is blank once trimmed reverts to the default, which counts as a change from
    // "{name}-x".
    queue.setFilenamePattern(QStringLiteral(" \t "));
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(queue.filenamePattern(), QStringLiteral("{name}_converted.{ext}"));

    // The values reached QSettings under the "convert/" keys.
    const QSettings settings;
    EXPECT_EQ(settings.value(QStringLiteral("convert/pattern")).toString(), QStringLiteral("{name}_converted.{ext}"));
    EXPECT_EQ(settings.value(QStringLiteral("convert/concurrency")).toInt(), 1);
    EXPECT_TRUE(settings.value(QStringLiteral("convert/keepPartial")).toBool());
}

TEST_F(TranscodeQueueSettings, LastSettingsSurviveANewQueue)
{
    // addJobs records the settings it was given as the last settings and emits settingsChanged
    // once. A new queue reads them back unchanged, list, string and double included.
    touch(folder / "clip.mkv");
    const QVariantMap settings { { "container", "mkv" }, { "audioStreams", QVariantList { 2, 1 } },
        { "subtitles", "burn" }, { "fps", 29.97 } };
    {
        TranscodeQueue queue;
        QSignalSpy changed(&queue, &TranscodeQueue::settingsChanged);
        queue.addJobs({ q(folder / "clip.mkv") }, settings);
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(queue.lastSettings(), settings);
    }
    EXPECT_EQ(TranscodeQueue().lastSettings(), settings);
}

// Each key with its default and bounds; what the queue file gives back as doubles reads the same.
using Options = kvr::engine::TranscodeOptions;

TEST_F(TranscodeQueueSettings, MapsTheSettingsToTheEngineRequest)
{
    // An empty map gives every default, and the paths pass through as given.
    const kvr::engine::TranscodeOptions defaults = toTranscodeOptions(QStringLiteral("/in/a b.mkv"), "/out/c.mp4", {});
    EXPECT_EQ(defaults.input, "/in/a b.mkv");
    EXPECT_EQ(defaults.output, "/out/c.mp4");
    EXPECT_EQ(defaults.container, "mp4");
    EXPECT_EQ(defaults.videoCodec, "h264");
    EXPECT_EQ(defaults.audioCodec, "aac");
    EXPECT_EQ(defaults.quality, 2);
    EXPECT_EQ(defaults.subtitleStream, -1);
    EXPECT_TRUE(defaults.keepMetadata);
    EXPECT_TRUE(defaults.keepCover);

    // Each row sets one key and reads one field back as an int. Quality clamps to 0..3. rateMode
    // matches only the exact lowercase word, so "TwoPass" gives 0. The subtitle names map to 0
    // through 3. Negative kbps and fps become 0, and a non-numeric height becomes 0. Doubles such
    // as 2500.0 and 3.0 read as their ints.
    const struct {
        const char* key;
        QVariant value;
        int (*field)(const Options&);
        int expected;
    } cases[] = {
        { "quality", 9, [](const Options& o) { return o.quality; }, 3 },
        { "quality", -4, [](const Options& o) { return o.quality; }, 0 },
        { "quality", 1.0, [](const Options& o) { return o.quality; }, 1 },
        { "rateMode", "twopass", [](const Options& o) { return o.rateMode; }, 2 },
        { "rateMode", "TwoPass", [](const Options& o) { return o.rateMode; }, 0 },
        { "rateMode", "bitrate", [](const Options& o) { return o.rateMode; }, 1 },
        { "subtitles", "copy", [](const Options& o) { return o.subtitles; }, 1 },
        { "subtitles", "convert", [](const Options& o) { return o.subtitles; }, 2 },
        { "subtitles", "burn", [](const Options& o) { return o.subtitles; }, 3 },
        { "subtitles", "none", [](const Options& o) { return o.subtitles; }, 0 },
        { "videoKbps", -5, [](const Options& o) { return o.videoKbps; }, 0 },
        { "videoKbps", 2500.0, [](const Options& o) { return o.videoKbps; }, 2500 },
        { "maxHeight", "tall", [](const Options& o) { return o.maxHeight; }, 0 },
        { "audioChannels", 6, [](const Options& o) { return o.audioChannels; }, 6 },
        { "fps", -1, [](const Options& o) { return static_cast<int>(o.fps); }, 0 },
        { "subtitleStream", 3.0, [](const Options& o) { return o.subtitleStream; }, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.toString().toStdString());
        // Empty input and output; only the one key matters.
        EXPECT_EQ(c.field(toTranscodeOptions({}, {}, { { c.key, c.value } })), c.expected);
    }
}

TEST_F(TranscodeQueueProbe, LabelsTracksForTheDialog)
{
    // Probes fixture files for the labels the dialog shows per track. A titled track reads as
    // title, language and codec. Untitled ones show their language, or "Track" and the id when
    // there is none.
    TranscodeQueue queue;
    const QVariantMap commentary = queue.probe(q(kvr::test::fixture("commentary.mkv")));
    EXPECT_TRUE(commentary.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(commentary.value(QStringLiteral("hasVideo")).toBool());
    EXPECT_GT(commentary.value(QStringLiteral("durationUs")).toLongLong(), 500000);
    const QVariantList audio = commentary.value(QStringLiteral("audio")).toList();
    ASSERT_EQ(audio.size(), 1);
    EXPECT_EQ(audio[0].toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Commentary · eng  (aac)"));
    // Track ids are not list positions: the only audio track is 1 and the only subtitle is 2.
    EXPECT_EQ(audio[0].toMap().value(QStringLiteral("id")).toInt(), 1);
    const QVariantList subtitles = commentary.value(QStringLiteral("subtitles")).toList();
    ASSERT_EQ(subtitles.size(), 1);
    EXPECT_EQ(subtitles[0].toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Track 2  (subrip)"));
    EXPECT_EQ(subtitles[0].toMap().value(QStringLiteral("id")).toInt(), 2);
    EXPECT_FALSE(subtitles[0].toMap().value(QStringLiteral("bitmap")).toBool());

    // Given as a "file:" URL, as the dialog's file picker hands it over.
    const QVariantMap multi = queue.probe(QUrl::fromLocalFile(q(kvr::test::fixture("multi.mkv"))).toString());
    const QVariantList multiSubtitles = multi.value(QStringLiteral("subtitles")).toList();
    ASSERT_EQ(multiSubtitles.size(), 1);
    EXPECT_EQ(multiSubtitles[0].toMap().value(QStringLiteral("label")).toString(), QStringLiteral("eng  (subrip)"));
    EXPECT_EQ(multi.value(QStringLiteral("audio")).toList().size(), 2);

    // A missing file still yields a map, with ok false and empty track lists.
    const QVariantMap missing = queue.probe(q(folder / "missing.mkv"));
    EXPECT_FALSE(missing.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(missing.value(QStringLiteral("hasVideo")).toBool());
    EXPECT_TRUE(missing.value(QStringLiteral("audio")).toList().isEmpty());
    EXPECT_TRUE(missing.value(QStringLiteral("subtitles")).toList().isEmpty());
}

// The engine's first answer runs test encodes for seconds: the queue asks for it on a worker, so the first read
// returns at once, empty, and the lists follow with capabilitiesChanged.
TEST_F(TranscodeQueueProbe, CapabilitiesAndCodecChecksComeFromTheEngine)
{
    // The first read is empty. The test then waits up to 120 seconds for capabilitiesChanged and
    // expects exactly one emission.
    TranscodeQueue queue;
    QSignalSpy announced(&queue, &TranscodeQueue::capabilitiesChanged);
    EXPECT_TRUE(queue.capabilities().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return announced.count() > 0; }, 120000));
    EXPECT_EQ(announced.count(), 1);
    const QVariantMap caps = queue.capabilities();
    // Each list must equal the engine's own list, in the same order, converted to QString.
    const kvr::engine::TranscodeCapabilities& engineCaps = kvr::engine::Transcoder::capabilities();
    const struct {
        const char* key;
        const std::vector<std::string>& names;
    } lists[] = { { "video", engineCaps.videoCodecs }, { "audio", engineCaps.audioCodecs },
        { "containers", engineCaps.containers }, { "hardware", engineCaps.hardwareEncoders } };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.key);
        QStringList expected;
        for (const std::string& name : list.names)
            expected.append(QString::fromStdString(name));
        EXPECT_EQ(caps.value(QString::fromUtf8(list.key)).toStringList(), expected);
    }
    EXPECT_TRUE(caps.value(QStringLiteral("video")).toStringList().contains(QStringLiteral("h264")));
    EXPECT_TRUE(caps.value(QStringLiteral("containers")).toStringList().contains(QStringLiteral("mp4")));

    // checkCodecs returns a message for a combination the container refuses and an empty string
    // for one it accepts.
    EXPECT_EQ(queue.checkCodecs(QStringLiteral("webm"), QStringLiteral("h264"), QStringLiteral("opus")),
        QStringLiteral("WebM allows only VP9 or AV1 video"));
    EXPECT_EQ(queue.checkCodecs(QStringLiteral("mp4"), QStringLiteral("h264"), QStringLiteral("aac")), QString());
}

TEST_F(TranscodeQueueJobs, ListsJobsWithTheirSummary)
{
    touch(folder / "clip.mkv");
    // Besides the stored fields, a job map carries display fields. summary joins the upper-cased
    // container with the video and audio codecs, name is the output's file name, eta is -1 before
    // anything runs, and passes is 1 here.
    TranscodeQueue queue;
    QSignalSpy changed(&queue, &TranscodeQueue::jobsChanged);
    ASSERT_EQ(queue.addJobs({ q(folder / "clip.mkv") },
                  { { "container", "mp4" }, { "videoCodec", "h264" }, { "audioCodec", "aac" } }),
        1);
    // At least one jobsChanged; the exact count is not pinned.
    EXPECT_GE(changed.count(), 1);
    const QVariantMap job = jobAt(queue, 0);
    EXPECT_EQ(job.value(QStringLiteral("summary")).toString(), QStringLiteral("MP4 · h264 / aac"));
    EXPECT_EQ(job.value(QStringLiteral("name")).toString(), QStringLiteral("clip_converted.mp4"));
    EXPECT_EQ(job.value(QStringLiteral("state")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(job.value(QStringLiteral("eta")).toDouble(), -1.0);
    EXPECT_EQ(job.value(QStringLiteral("passes")).toInt(), 1);
    EXPECT_EQ(queue.pending(), 1);
    EXPECT_EQ(queue.running(), 0);

    // jobSettings returns the given settings plus the input, and an empty map for an unknown id
    // such as 999.
    const QVariantMap settings = queue.jobSettings(job.value(QStringLiteral("id")).toInt());
    EXPECT_EQ(settings.value(QStringLiteral("input")).toString(), q(folder / "clip.mkv"));
    EXPECT_EQ(settings.value(QStringLiteral("container")).toString(), QStringLiteral("mp4"));
    EXPECT_TRUE(queue.jobSettings(999).isEmpty());
}

TEST_F(TranscodeQueueJobs, MovesCancelsRetriesAndClears)
{
    for (const char* name : { "a.mkv", "b.mkv", "c.mkv" })
        touch(folder / name);
    TranscodeQueue queue;
    ASSERT_EQ(queue.addJobs({ q(folder / "a.mkv"), q(folder / "b.mkv"), q(folder / "c.mkv") }, {}), 3);
    const QList<int> start = ids(queue);

    // move takes an offset that is clamped to the list, so -100 brings the last job to the front.
    queue.move(start[2], -100);
    EXPECT_EQ(ids(queue), (QList<int> { start[2], start[0], start[1] }));
    // The last job moved further back: nothing changes, nothing is announced or saved.
    QFile::remove(queueFile());
    QSignalSpy changed(&queue, &TranscodeQueue::jobsChanged);
    queue.move(start[1], 1);
    // An unknown id is ignored as well.
    queue.move(999, -1);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(QFile::exists(queueFile()));

    queue.cancel(start[0]);
    EXPECT_EQ(changed.count(), 1);
    queue.retry(start[1]); // pending: left alone
    EXPECT_EQ(changed.count(), 1);
    // Cancel, then retry, puts start[1], now at index 2, back to pending with its error cleared.
    queue.cancel(start[1]);
    queue.retry(start[1]);
    EXPECT_EQ(queue.jobs().value(2).toMap().value(QStringLiteral("state")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(queue.jobs().value(2).toMap().value(QStringLiteral("error")).toString(), QString());

    // Only the cancelled start[0] is finished, so only it is dropped.
    queue.clearFinished();
    EXPECT_EQ(ids(queue), (QList<int> { start[2], start[1] }));
    queue.remove(start[2]);
    EXPECT_EQ(ids(queue), (QList<int> { start[1] }));
    // A new queue reads the saved file and finds the same single job.
    TranscodeQueue reloaded;
    EXPECT_EQ(ids(reloaded), (QList<int> { start[1] }));
}

TEST_F(TranscodeQueueJobs, OpensTheOutputFolder)
{
    // Routes file: URLs to OpenedUrls so the folder open can be observed. The test never creates
    // "sub", yet the URL opened is that folder, and the unknown id 999 opens nothing.
    touch(folder / "clip.mkv");
    const fs::path other = freshDir("out folder");
    OpenedUrls opened;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    TranscodeQueue queue;
    queue.addJobs({ q(folder / "clip.mkv") }, { { "destination", q(other / "sub") } });
    queue.openOutputFolder(ids(queue).value(0));
    queue.openOutputFolder(999);
    // Unregistered before the assertions, so a failing ASSERT cannot leave the handler pointing at
    // this local object once it is destroyed.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(q(other / "sub")));
}

#include "TranscodeQueueTest.moc"

// The files conversions leave at their outputs, for every container the converter offers, on every kind of file
// system a player meets (local; without file locks, as some network file systems are; without rename, as some
// FUSE and object-store file systems are), through every way a conversion ends: to its end, by a signal, and by a
// crash of the player with the queue's jobs taken up again at its next start.
#include "engine/convert/Transcoder.h"
#include "tests/app/ConversionProcess.h"
#include "tests/app/PlayerProcessFixture.h"
#include "tests/platform/BusHarness.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"
#include "ui/convert/TranscodeQueue.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kvr::test::conversion;
using kvr::test::waitUntil;

namespace {

// One row per kind of output file: how the 30 s fixture is converted into it.
struct Container {
    const char* name;
    const char* input;
    const char* extension;
    QStringList args; // the command line's codec options
    QVariantMap settings; // the queue's
    int pictures; // 0 for sound only
};

const std::vector<Container>& containers()
{
    static const std::vector<Container> rows {
        { "Matroska", "outputs-30s.mkv", "mkv", { "--vcodec", "copy", "--acodec", "copy" },
            { { "container", "mkv" }, { "videoCodec", "copy" }, { "audioCodec", "copy" } }, 300 },
        { "MP4 with fast start", "outputs-30s.mkv", "mp4", { "--vcodec", "copy", "--acodec", "copy" },
            { { "container", "mp4" }, { "videoCodec", "copy" }, { "audioCodec", "copy" } }, 300 },
        { "MOV", "outputs-30s.mkv", "mov", { "--vcodec", "copy", "--acodec", "copy" },
            { { "container", "mov" }, { "videoCodec", "copy" }, { "audioCodec", "copy" } }, 300 },
        { "M4A", "outputs-30s.mkv", "m4a", { "--vcodec", "none", "--acodec", "copy" },
            { { "container", "m4a" }, { "videoCodec", "none" }, { "audioCodec", "copy" } }, 0 },
        { "WebM", "outputs-30s.webm", "webm", { "--vcodec", "copy", "--acodec", "copy" },
            { { "container", "webm" }, { "videoCodec", "copy" }, { "audioCodec", "copy" } }, 300 },
        { "two-pass MP4", "outputs-30s.mkv", "mp4", { "--vcodec", "mpeg4", "--two-pass", "--acodec", "copy" },
            { { "container", "mp4" }, { "videoCodec", "mpeg4" }, { "rateMode", "twopass" }, { "audioCodec", "copy" },
                { "quality", 0 } },
            300 },
    };
    return rows;
}

// Where the outputs go.
enum class Place { Local, WithoutLocks, WithoutRename, WithoutRenameOrLocks };

std::string placeName(const testing::TestParamInfo<Place>& info)
{
    static const char* const names[] = { "Local", "WithoutLocks", "WithoutRename", "WithoutRenameOrLocks" };
    return names[static_cast<int>(info.param)];
}

void PrintTo(Place place, std::ostream* out)
{
    *out << placeName({ place, 0 });
}

bool locks(Place place)
{
    return place == Place::Local || place == Place::WithoutRename;
}

bool renames(Place place)
{
    return place == Place::Local || place == Place::WithoutLocks;
}

// An output folder of the kind the test is for, and the environment of the players that write there.
class OutputPlace {
public:
    explicit OutputPlace(Place place, const std::string& name)
        : place_(place)
    {
        base_ = kvr::test::scratchDirectory() / name;
        fs::remove_all(base_);
        fs::create_directories(base_ / "folder");
        if (!renames(place)) {
            mount_ = std::make_unique<kvr::test::StallingMount>(
                base_ / "folder", kvr::test::StallingMount::Kind::WritableWithoutRename);
            dir_ = mount_->mountPoint();
        } else {
            dir_ = base_ / "folder";
        }
    }
    // Empty when it is there; else why not (the test skips).
    std::string unavailable() const
    {
        if (!locks(place_) && !fs::exists(KVR_NO_FILE_LOCKS))
            return "the library that refuses file locks was not built: " KVR_NO_FILE_LOCKS;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (!locks(place_))
            return "the library that refuses file locks cannot be preloaded beside a sanitizer's runtime";
#endif
        return mount_ ? mount_->unavailable() : std::string();
    }
    const fs::path& dir() const
    {
        return dir_;
    }
    // A local folder beside it, for the test's own files.
    const fs::path& base() const
    {
        return base_;
    }
    QProcessEnvironment environment(QProcessEnvironment env) const
    {
        if (!locks(place_))
            env.insert("LD_PRELOAD", QStringLiteral(KVR_NO_FILE_LOCKS));
        return env;
    }

private:
    Place place_;
    std::unique_ptr<kvr::test::StallingMount> mount_;
    fs::path base_;
    fs::path dir_;
};

const std::string kOlder = "an older file, which must not be lost";

void writeOlder(const fs::path& file)
{
    std::ofstream(file, std::ios::binary) << kOlder;
}

std::string startsWith(const std::string& text, const std::string& prefix)
{
    return text.substr(0, std::min(text.size(), prefix.size()));
}

class CommandLineOutputs : public testing::TestWithParam<Place> { };

} // namespace

// The command line into every container, on every kind of file system: to a free name and over an older file, to
// its end or stopped by SIGTERM half-way (its input a pipe that holds half the film). A
// "done" is a file that decodes whole at its length; an older file is replaced only by such a file; where the
// file system cannot move a finished file into place, the conversion fails with that move's own error; nothing
// temporary is left.
TEST_P(CommandLineOutputs, EveryContainerEndsWholeOrLeavesTheOlderFile)
{
    const Place place = GetParam();
    const OutputPlace output(place, "outputs-" + placeName({ place, 0 }));
    if (!output.unavailable().empty())
        GTEST_SKIP() << output.unavailable();
    const fs::path& dir = output.dir();
    const QProcessEnvironment env = output.environment(headlessEnvironment());
    for (const Container& row : containers()) {
        const fs::path source = kvr::test::fixture(row.input);
        const struct {
            const char* name;
            bool overOlder;
            bool signalled;
        } events[] = { { "to a free name", false, false }, { "over an older file", true, false },
            { "SIGTERM to a free name", false, true }, { "SIGTERM over an older file", true, true } };
        for (const auto& event : events) {
            SCOPED_TRACE(std::string(row.name) + ", " + event.name);
            const bool overOlder = event.overOlder;
            const bool signalled = event.signalled;
            const fs::path out = dir / (std::string("out.") + row.extension);
            fs::remove(out);
            if (overOlder)
                writeOlder(out);
            const std::string film = kvr::test::readFile(source);
            std::unique_ptr<HalfFilledPipe> pipe;
            if (signalled) {
                fs::remove(output.base() / "half");
                pipe = std::make_unique<HalfFilledPipe>(output.base() / "half", film);
            }
            QProcess p;
            const QString input = QString::fromStdString((pipe ? pipe->path : source).string());
            startConversion(
                p, QStringList { "--convert", input, "--to", QString::fromStdString(out.string()) } + row.args, env);
            ASSERT_TRUE(p.waitForStarted(30000 * kSlowdown));
            if (signalled) {
                // Writing: its file (or the older file) is held under its lock, or a file of its own is beside it.
                ASSERT_TRUE(waitUntil(
                    [&] {
                        return kvr::engine::Transcoder::outputBeingWritten(out.string())
                            || !kvr::test::partFiles(dir).empty() || p.state() == QProcess::NotRunning;
                    },
                    120000 * kSlowdown));
                ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
                ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
            }
            ASSERT_TRUE(p.waitForFinished(120000 * kSlowdown));
            const std::string said = p.readAllStandardError().toStdString();
            EXPECT_TRUE(kvr::test::partFiles(dir).empty()) << said;
            if (signalled) {
                EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << said;
                EXPECT_EQ(endOf(said, 26), "convert: FAILED cancelled\n") << said;
                if (overOlder)
                    EXPECT_EQ(kvr::test::readFile(out), kOlder);
                else
                    EXPECT_FALSE(fs::exists(out));
                continue;
            }
            // A result lands in place by a move where it is written beside an older file, and wherever the file
            // system has no locks to keep two writers of one name apart.
            if (renames(place) || (!overOlder && locks(place))) {
                EXPECT_EQ(p.exitCode(), 0) << said;
                EXPECT_EQ(endOf(said, 14), "convert: done\n") << said;
                EXPECT_EQ(kvr::test::wholeMediaProblem(out, 30.0, row.pictures), "");
                continue;
            }
            EXPECT_EQ(p.exitCode(), 2) << said;
            const std::string failed = said.substr(said.rfind("convert: FAILED"));
            EXPECT_EQ(startsWith(failed, "convert: FAILED output: cannot move " + out.string() + "."),
                "convert: FAILED output: cannot move " + out.string() + ".")
                << said;
            const std::string moveError = " to " + out.string() + " (Operation not permitted)\n";
            EXPECT_EQ(endOf(failed, moveError.size()), moveError) << said;
            if (overOlder)
                EXPECT_EQ(kvr::test::readFile(out), kOlder);
            else
                EXPECT_FALSE(fs::exists(out));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, CommandLineOutputs,
    testing::Values(Place::Local, Place::WithoutLocks, Place::WithoutRename, Place::WithoutRenameOrLocks), placeName);

namespace {

// The queue's jobs as the player stored them.
QJsonArray storedJobs()
{
    QFile file(kvr::test::queueFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

uint64_t inodeOf(const fs::path& file)
{
    struct stat info { };
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ApplicationCrashedConversions : public testing::TestWithParam<Place> { };

} // namespace

// A player killed (SIGKILL) while four jobs of its queue convert, each into another container and under another
// name rule, and started again: every job's result stands under the name it was given, a whole file at its length,
// and no job takes another name or skips its own output. A job that was writing its file in place recorded it as
// its own the moment it made it, and writes it again in place. An older file a job was to overwrite stays until a
// whole result replaces it. Where the file system cannot move a result into place, the job fails once with that
// move's error. Only files written beside an output by the killed player are left.
TEST_P(ApplicationCrashedConversions, EveryJobEndsUnderItsOwnNameAtTheNextStart)
{
    const Place place = GetParam();
    const OutputPlace output(place, "crash-" + placeName({ place, 0 }));
    if (!output.unavailable().empty())
        GTEST_SKIP() << output.unavailable();
    // The inputs stop answering half-way until the player has been killed.
    const fs::path inputs = output.base() / "inputs";
    fs::create_directories(inputs);
    uintmax_t smallest = UINTMAX_MAX;
    for (const char* name : { "outputs-30s.mkv", "outputs-30s.webm" }) {
        fs::copy_file(kvr::test::fixture(name), inputs / name);
        smallest = std::min(smallest, fs::file_size(inputs / name));
    }
    kvr::test::StallingMount view(inputs);
    if (!view.unavailable().empty())
        GTEST_SKIP() << view.unavailable();

    struct Job {
        const Container* container;
        QString rule;
        bool older; // an older file is at its name
        fs::path out;
        bool inPlace = false;
        uint64_t partialInode = 0;
    };
    const int offset = 4 * static_cast<int>(place);
    std::vector<Job> jobs;
    const struct {
        const char* rule;
        bool older;
    } rules[] = { { "rename", false }, { "skip", false }, { "overwrite", true }, { "overwrite", false } };
    for (int i = 0; i < 4; ++i)
        jobs.push_back({ &containers()[static_cast<size_t>(offset + i) % containers().size()], rules[i].rule,
            rules[i].older, {} });

    QFile::remove(kvr::test::queueFile());
    QSettings().setValue(QStringLiteral("convert/paused"), true);
    QSettings().setValue(QStringLiteral("convert/concurrency"), 4);
    {
        kvr::ui::TranscodeQueue stored;
        for (size_t i = 0; i < jobs.size(); ++i) {
            Job& job = jobs[i];
            job.out = output.dir() / ("job-" + std::to_string(i) + "." + job.container->extension);
            if (job.older)
                writeOlder(job.out);
            QVariantMap settings = job.container->settings;
            settings.insert("destination", QString::fromStdString(output.dir().string()));
            settings.insert("filenamePattern", QString::fromStdString(job.out.filename().string()));
            settings.insert("collision", job.rule);
            ASSERT_EQ(
                stored.addJobs({ QString::fromStdString(view.path(job.container->input).string()) }, settings), 1);
            ASSERT_EQ(stored.jobs().at(static_cast<int>(i)).toMap().value("output").toString().toStdString(),
                job.out.string());
            job.inPlace = locks(place) && !job.older;
        }
    }
    QSettings().setValue(QStringLiteral("convert/paused"), false);
    view.stall(static_cast<long long>(smallest / 2));

    const QProcessEnvironment env = output.environment(QProcessEnvironment::systemEnvironment());
    QProcess player;
    player.setProcessEnvironment(env);
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(QStringLiteral(KVR_PLAYER_EXE), {});
    // Every job writing: in place with its file recorded in the queue file, else a file of its own beside its name.
    const auto writing = [&](const Job& job, const QJsonObject& stored) {
        if (job.inPlace)
            return stored.value("made").toString().endsWith(":partial") && fs::exists(job.out);
        for (const fs::path& part : kvr::test::partFiles(output.dir()))
            if (part.string().rfind(job.out.string() + ".", 0) == 0)
                return true;
        return false;
    };
    const bool allWriting = waitUntil(
        [&] {
            const QJsonArray stored = storedJobs();
            for (size_t i = 0; i < jobs.size(); ++i)
                if (!writing(jobs[i], stored.at(static_cast<int>(i)).toObject()))
                    return false;
            return player.state() == QProcess::Running;
        },
        120000 * kSlowdown);
    for (Job& job : jobs)
        job.partialInode = job.inPlace ? inodeOf(job.out) : 0;
    ::kill(static_cast<pid_t>(player.processId()), SIGKILL);
    // A read the file system has taken waits for its answer even through SIGKILL; the process runs nothing more.
    view.unstall();
    ASSERT_TRUE(player.waitForFinished(60000 * kSlowdown));
    ASSERT_TRUE(allWriting) << QJsonDocument(storedJobs()).toJson().toStdString();
    const std::vector<fs::path> leftByTheCrash = kvr::test::partFiles(output.dir());

    const size_t logged = kvr::test::readFile(kvr::test::playerLog()).size();
    QProcess again;
    again.setProcessEnvironment(env);
    again.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    again.start(QStringLiteral(KVR_PLAYER_EXE), {});
    const bool ended = waitUntil(
        [&] {
            const QJsonArray stored = storedJobs();
            for (const QJsonValue& job : stored) {
                const QString state = job.toObject().value("state").toString();
                if (state != "done" && state != "failed")
                    return false;
            }
            return !stored.isEmpty();
        },
        240000 * kSlowdown);
    again.terminate();
    EXPECT_TRUE(again.waitForFinished(60000 * kSlowdown));
    const QJsonArray stored = storedJobs();
    ASSERT_TRUE(ended) << QJsonDocument(stored).toJson().toStdString();

    const std::string log = kvr::test::playerLogSince(logged);
    std::vector<fs::path> expected = leftByTheCrash;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        const QJsonObject record = stored.at(static_cast<int>(i)).toObject();
        SCOPED_TRACE(std::string(job.container->name) + " under " + job.rule.toStdString()
            + (job.older ? " over an older file" : ""));
        EXPECT_EQ(record.value("output").toString().toStdString(), job.out.string());
        // One run a try: a file system without locks says so at each, and a move that fails ends the job.
        EXPECT_LE(count(log, "cannot lock " + job.out.string() + " ("), 1) << log;
        if (fs::exists(job.out))
            expected.push_back(job.out);
        if (!renames(place) && (!locks(place) || job.older)) {
            EXPECT_EQ(record.value("state").toString(), "failed");
            EXPECT_EQ(startsWith(record.value("error").toString().toStdString(), "output: cannot move "),
                "output: cannot move ");
            EXPECT_EQ(count(log, " to " + job.out.string() + " (Operation not permitted)"), 1) << log;
            if (job.older)
                EXPECT_EQ(kvr::test::readFile(job.out), kOlder);
            else
                EXPECT_FALSE(fs::exists(job.out));
            continue;
        }
        EXPECT_EQ(record.value("state").toString(), "done") << record.value("error").toString().toStdString();
        EXPECT_EQ(kvr::test::wholeMediaProblem(job.out, 30.0, job.container->pictures), "");
        if (job.inPlace) {
            EXPECT_EQ(inodeOf(job.out), job.partialInode) << "not written again in place";
        }
    }
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(output.dir()))
        if (entry.path().filename() != ".mounted")
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(Application, ApplicationCrashedConversions,
    testing::Values(Place::Local, Place::WithoutLocks, Place::WithoutRename, Place::WithoutRenameOrLocks), placeName);

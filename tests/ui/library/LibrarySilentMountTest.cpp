// A library folder on a mount that stops answering as a whole (tests/support/StallingMount.h: a stat, a look-up, a
// listing all wait): the library's start, its look at the folders and its start-up scan never hold the window; the
// folder shows as not reachable; and a quit leaves the scan and the look that wait there, counted, within its bound.
#include "engine/LeftThreads.h"
#include "tests/support/LoopGaps.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"
#include "ui/library/Library.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <unistd.h>

using kvr::ui::library::Library;

namespace {

constexpr int kGenerousMs = 30000;

bool online(const Library& library)
{
    const QVariantList rows = library.folders();
    return !rows.isEmpty() && rows.first().toMap().value(QStringLiteral("online")).toBool();
}

// A folder of the test's own, name, holding one film at relative (its folders made).
std::filesystem::path folderWithClip(const char* name, const char* relative)
{
    namespace fs = std::filesystem;
    const fs::path source = kvr::test::scratchDirectory() / name;
    fs::remove_all(source);
    fs::create_directories((source / relative).parent_path());
    fs::copy_file(kvr::test::fixture("clip.mp4"), source / relative);
    return source;
}

QVariantList videoIds(Library& library)
{
    return library.idsForQuery({ { QStringLiteral("view"), QStringLiteral("videos") } });
}

} // namespace

TEST(LibrarySilentMount, AFolderThatStopsAnsweringHoldsNeitherTheWindowNorTheQuit)
{
    namespace fs = std::filesystem;
    const kvr::test::Watchdog watchdog("library on a silent mount", std::chrono::seconds(120));
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    const fs::path source = folderWithClip("library-silent-source", "Sub/Clip.mp4");
    const kvr::test::StallingMount mount(source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    const QString folder = QString::fromStdString(mount.path("").string());
    {
        Library first(nullptr, 0);
        first.waitUntilOpen();
        ASSERT_TRUE(first.addFolder(folder));
        // The pass addFolder asked for has ended once it stamped the folder.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QVariantList rows = first.folders();
                return !rows.isEmpty() && rows.first().toMap().value(QStringLiteral("lastScan")).toLongLong() > 0
                    && !first.scanning();
            },
            kGenerousMs));
    }

    mount.stallAll();
    kvr::test::LoopGaps gaps;
    // Left to the process's end below: its threads wait on the mount and report to it.
    auto* library = new Library(nullptr, 0);
    library->waitUntilOpen();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !online(*library); }, kGenerousMs)) << "shown as not reachable";
    // The start-up scan comes 3 s after the start and waits on the mount too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return library->scanning(); }, kGenerousMs));
    QTest::qWait(500);
    std::printf("longest window gap with the folder silent: %lld ms\n", static_cast<long long>(gaps.longest));
    EXPECT_LT(gaps.longest, 400);

    QElapsedTimer quitting;
    quitting.start();
    const bool left = library->cancelWorkForExit();
    std::printf("the library's work cut for the quit: %lld ms\n", static_cast<long long>(quitting.elapsed()));
    EXPECT_TRUE(left) << "the scan and the look wait on the mount";
    EXPECT_LT(quitting.elapsed(), 1000);
    EXPECT_GE(kvr::engine::leftThreadsRunning(), 1);

    mount.unstall();
    EXPECT_TRUE(QTest::qWaitFor([] { return kvr::engine::leftThreadsRunning() == 0; }, kGenerousMs));
}

// A file deleted while its mount does not answer: the window goes on and says so, and the file goes to the trash, and
// out of the library, once the mount answers.
TEST(LibrarySilentMount, AFileDeletedWhileItsMountIsSilentGoesOnceItAnswers)
{
    namespace fs = std::filesystem;
    const kvr::test::Watchdog watchdog("library delete on a silent mount", std::chrono::seconds(120));
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    const fs::path source = folderWithClip("library-delete-source", "Clip.mp4");
    const kvr::test::StallingMount mount(source, kvr::test::StallingMount::Kind::Writable);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    Library library(nullptr, 0);
    library.waitUntilOpen();
    ASSERT_TRUE(library.addFolder(QString::fromStdString(mount.path("").string())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return videoIds(library).size() == 1 && !library.scanning(); }, kGenerousMs));
    const QVariantList ids = videoIds(library);
    QSignalSpy notices(&library, &Library::notice);

    mount.stallAll();
    QString said;
    {
        kvr::test::LoopGaps gaps;
        said = library.deleteFiles(ids);
        std::printf("longest window gap while deleting: %lld ms\n", static_cast<long long>(gaps.now()));
        EXPECT_LT(gaps.now(), 400);
    }
    EXPECT_EQ(said, "Not answering: Clip.mp4; moved to the trash once it answers");
    EXPECT_FALSE(library.item(ids.first().toLongLong()).isEmpty()) << "kept until the file has gone";

    mount.unstall();
    EXPECT_TRUE(QTest::qWaitFor([&] { return library.item(ids.first().toLongLong()).isEmpty(); }, kGenerousMs));
    EXPECT_FALSE(fs::exists(source / "Clip.mp4"));
    EXPECT_TRUE(fs::exists(source / (".Trash-" + std::to_string(::getuid())) / "files" / "Clip.mp4"));
    EXPECT_EQ(notices.count(), 0) << notices.value(0).value(0).toString().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([] { return kvr::engine::leftThreadsRunning() == 0; }, kGenerousMs));
}

// Cancel while a pass waits on a folder of a mount that stopped answering: the pass is left to end on its own, the
// library shows no scan at once, and the next scan runs once the mount answers.
TEST(LibrarySilentMount, CancelLeavesAScanThatWaitsOnTheMount)
{
    namespace fs = std::filesystem;
    const kvr::test::Watchdog watchdog("library cancel on a silent mount", std::chrono::seconds(120));
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    const fs::path source = folderWithClip("library-cancel-source", "Sub/Clip.mp4");
    const kvr::test::StallingMount mount(source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    Library library(nullptr, 0);
    library.waitUntilOpen();
    ASSERT_TRUE(library.addFolder(QString::fromStdString(mount.path("").string())));
    const auto scanned = [&] { return videoIds(library).size() == 1 && !library.scanning(); };
    ASSERT_TRUE(QTest::qWaitFor(scanned, kGenerousMs));

    mount.stallAll();
    library.scanNow();
    // The pass itself waits on the mount (the folder watch's look can be what holds it first).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return library.scanning() && kvr::test::threadSleepsIn(0, "kvr-libscan", "request_wait_answer"); },
        kGenerousMs));
    kvr::test::LoopGaps gaps;
    QElapsedTimer cancelling;
    cancelling.start();
    library.cancelScan();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !library.scanning(); }, kGenerousMs));
    std::printf("scan shown as ended %lld ms after the cancel; longest window gap: %lld ms\n",
        static_cast<long long>(cancelling.elapsed()), static_cast<long long>(gaps.now()));
    EXPECT_LT(cancelling.elapsed(), 2000);
    EXPECT_LT(gaps.now(), 400);
    EXPECT_GE(kvr::engine::leftThreadsRunning(), 1) << "the pass that waits was left";

    mount.unstall();
    EXPECT_TRUE(QTest::qWaitFor([] { return kvr::engine::leftThreadsRunning() == 0; }, kGenerousMs));
    // The next pass runs on a scanner of its own, and finds the file still there.
    QSignalSpy reports(&library, &Library::scanChanged);
    library.scanNow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports.count() > 0 && scanned(); }, kGenerousMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return online(library); }, kGenerousMs));
}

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
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

using kvr::ui::library::Library;

namespace {

constexpr int kGenerousMs = 30000;

bool online(const Library& library)
{
    const QVariantList rows = library.folders();
    return !rows.isEmpty() && rows.first().toMap().value(QStringLiteral("online")).toBool();
}

} // namespace

TEST(LibrarySilentMount, AFolderThatStopsAnsweringHoldsNeitherTheWindowNorTheQuit)
{
    namespace fs = std::filesystem;
    const kvr::test::Watchdog watchdog("library on a silent mount", std::chrono::seconds(120));
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    const fs::path source = kvr::test::scratchDirectory() / "library-silent-source";
    fs::create_directories(source / "Sub");
    fs::copy_file(kvr::test::fixture("clip.mp4"), source / "Sub" / "Clip.mp4", fs::copy_options::overwrite_existing);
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

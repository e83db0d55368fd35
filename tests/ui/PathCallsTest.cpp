// Calls on paths the user named, made beside the window: a path on a mount that stopped answering costs the asker
// the wait for an answer once, the files beside it nothing, and the answer still comes, late, once the mount
// answers; the threads left meanwhile are counted until they end.
#include "engine/LeftThreads.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"
#include "ui/PathCalls.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

using kvr::ui::PathCalls;

TEST(PathCalls, ASilentMountCostsOneWaitAndItsAnswersComeLate)
{
    namespace fs = std::filesystem;
    const fs::path source = kvr::test::scratchDirectory() / "path-calls-source";
    fs::create_directories(source);
    for (const char* name : { "a.mkv", "b.mkv" })
        std::ofstream(source / name) << "x";
    const kvr::test::StallingMount mount(source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    QObject owner;
    PathCalls calls(&owner);
    const auto isFile = [](const QString& path) { return [path] { return QFileInfo(path).isFile(); }; };
    const QString local = QString::fromStdString(source.string()) + QStringLiteral("/a.mkv");
    const QString a = QString::fromStdString(mount.path("a.mkv").string());
    const QString b = QString::fromStdString(mount.path("b.mkv").string());

    EXPECT_EQ(calls.ask<bool>(a, isFile(a)), std::optional<bool>(true)) << "an answering mount answers";
    mount.stallAll();
    std::optional<bool> late;
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(calls.ask<bool>(a, isFile(a), [&late](bool answer) { late = answer; }), std::nullopt);
    const qint64 first = waited.restart();
    EXPECT_EQ(calls.ask<bool>(b, isFile(b)), std::nullopt);
    const qint64 beside = waited.elapsed();
    std::printf("first look: %lld ms, the file beside it: %lld ms\n", static_cast<long long>(first),
        static_cast<long long>(beside));
    EXPECT_GE(first, PathCalls::answerWithin.count() - 5);
    EXPECT_LT(first, 2 * PathCalls::answerWithin.count() + 200);
    EXPECT_LT(beside, PathCalls::besideWithin.count() + 100) << "a file beside one left waiting waits a moment only";
    EXPECT_TRUE(PathCalls::held(a));
    EXPECT_TRUE(PathCalls::held(b));
    EXPECT_EQ(calls.ask<bool>(local, isFile(local)), std::optional<bool>(true)) << "other paths still answer";
    EXPECT_GE(kvr::engine::leftThreadsRunning(), 2);

    mount.unstall();
    EXPECT_TRUE(QTest::qWaitFor([&] { return late.has_value(); }, 20000));
    EXPECT_EQ(late, std::optional<bool>(true));
    EXPECT_TRUE(QTest::qWaitFor([] { return kvr::engine::leftThreadsRunning() == 0; }, 20000));
    EXPECT_FALSE(PathCalls::held(a));
    EXPECT_FALSE(PathCalls::held(b));
}

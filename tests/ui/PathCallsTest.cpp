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
#include <functional>
#include <optional>

using kvr::ui::PathCalls;

namespace {

// a.mkv and b.mkv in a local folder, seen through a mount that can stop answering, and calls owned here.
struct MountedFiles {
    explicit MountedFiles(const char* folder)
        : source(made(folder))
        , mount(source)
    {
    }
    static std::filesystem::path made(const char* folder)
    {
        const std::filesystem::path source = kvr::test::scratchDirectory() / folder;
        std::filesystem::create_directories(source);
        for (const char* name : { "a.mkv", "b.mkv" })
            std::ofstream(source / name) << "x";
        return source;
    }
    QString local(const char* name) const { return QString::fromStdString((source / name).string()); }
    QString mounted(const char* name) const { return QString::fromStdString(mount.path(name).string()); }

    const std::filesystem::path source;
    const kvr::test::StallingMount mount;
    QObject owner;
    PathCalls calls { &owner };
};

std::function<bool()> isFile(const QString& path)
{
    return [path] { return QFileInfo(path).isFile(); };
}

} // namespace

TEST(PathCalls, ASilentMountCostsOneWaitAndItsAnswersComeLate)
{
    MountedFiles files("path-calls-source");
    const kvr::test::StallingMount& mount = files.mount;
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    PathCalls& calls = files.calls;
    const QString local = files.local("a.mkv");
    const QString a = files.mounted("a.mkv");
    const QString b = files.mounted("b.mkv");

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

// Asked without waiting: the asker goes on at once, the path counts as not answering only once the call outlasts its
// moment (a quick answer never marks it), and the answer comes once the mount answers.
TEST(PathCalls, AnUnwaitedCallMarksItsPathOnlyOnceItOutlastsItsMoment)
{
    MountedFiles files("path-calls-later");
    const kvr::test::StallingMount& mount = files.mount;
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    PathCalls& calls = files.calls;
    const QString local = files.local("a.mkv");
    const QString a = files.mounted("a.mkv");
    constexpr std::chrono::milliseconds moment { 300 };

    std::optional<bool> localAnswer;
    bool localSlow = false;
    calls.askLater<bool>(
        local, isFile(local), [&](bool answer) { localAnswer = answer; }, [&] { localSlow = true; }, moment);
    EXPECT_TRUE(QTest::qWaitFor([&] { return localAnswer.has_value(); }, 20000));
    EXPECT_EQ(localAnswer, std::optional<bool>(true));

    mount.stallAll();
    std::optional<bool> answer;
    bool slow = false;
    QElapsedTimer asked;
    asked.start();
    calls.askLater<bool>(
        a, isFile(a), [&](bool late) { answer = late; }, [&] { slow = true; }, moment);
    EXPECT_LT(asked.elapsed(), 1000) << "nothing waits for it";
    EXPECT_FALSE(PathCalls::held(a)) << "not before its moment";
    EXPECT_TRUE(QTest::qWaitFor([&] { return slow; }, 20000));
    EXPECT_GE(asked.elapsed(), moment.count() - 5);
    EXPECT_TRUE(PathCalls::held(a));
    EXPECT_FALSE(answer.has_value());

    mount.unstall();
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 20000));
    EXPECT_EQ(answer, std::optional<bool>(true));
    EXPECT_TRUE(QTest::qWaitFor([] { return kvr::engine::leftThreadsRunning() == 0; }, 20000));
    EXPECT_FALSE(PathCalls::held(a));
    EXPECT_FALSE(localSlow) << "a quick answer is never slow";
}

// Long subtitle files with the bridge on a real session: read once, off the window's thread, shown when read; a later
// choice, a stop or the bridge's end gives a read up at once.
#include "tests/ui/bridge/BridgeTestPlayer.h"
#include "tests/ui/GTestQtPrinters.h"

#include "engine/PrivateDirectory.h"
#include "tests/support/LibassRenderGate.h"
#include "tests/support/LongSubtitleScripts.h"
#include "tests/support/qt/WindowProbe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace kvr::test;
using State = MediaSessionBridge::State;

namespace {

constexpr int kGenerousMs = 60000;

bool openPaused(Player& p, const QString& entry)
{
    p.bridge->restorePlaylist({ entry }, -1);
    return p.bridge->openEntry(0) && p.waitFor(State::Playing) && p.pauseNow();
}

int loadsLogged()
{
    const std::string log = readFile(kvr::engine::privateDirectory() / "kvr.log");
    int n = 0;
    for (size_t at = log.find("events from external file"); at != std::string::npos;
         at = log.find("events from external file", at + 1))
        ++n;
    return n;
}

// A 600-event script of nested \t chains (38 MB), written once.
QString nestedScript()
{
    static const QString path = [] {
        const QString file = scratchPath(QStringLiteral("nested-600.ass"));
        writeScript(QFile::encodeName(file).toStdString(), nestedAnimationScript(600));
        return file;
    }();
    return path;
}

// Waits until libass has taken no event for half a second: no read is under way. False when reads go on for `ms`.
bool readsGoQuiet(int ms = 10000)
{
    QElapsedTimer waited;
    waited.start();
    long seen = libassEventsTaken();
    QElapsedTimer still;
    still.start();
    while (waited.elapsed() < ms) {
        QTest::qWait(20);
        const long now = libassEventsTaken();
        if (now != seen) {
            seen = now;
            still.restart();
        } else if (still.elapsed() >= 500) {
            return true;
        }
    }
    return false;
}

bool readUnderWay()
{
    const long before = libassEventsTaken();
    return QTest::qWaitFor([&] { return libassEventsTaken() > before; }, kGenerousMs);
}

// Each event libass takes in costs this much for the body of a test.
struct SlowEvents {
    explicit SlowEvents(long ms) { setLibassEventCostMs(ms); }
    ~SlowEvents() { setLibassEventCostMs(0); }
};

} // namespace

// A short file, two 25 MB scripts added, then switches between files not in the renderer: each is read once (one load
// in the log where adding read it twice), the window's thread turns on meanwhile (the longest gap is reported, not
// judged: speed is the bench's), and the window shows each file once it is read.
TEST(MediaSessionBridge, LongSubtitleFilesAreReadOnceOffTheWindowsThread)
{
    const QString small = scratchPath(QStringLiteral("short-file.srt"));
    writeScript(QFile::encodeName(small).toStdString(), "1\n00:00:00,000 --> 00:00:30,000\nA short file\n\n");
    const QString longA = scratchPath(QStringLiteral("long-a.ass"));
    const QString longB = scratchPath(QStringLiteral("long-b.ass"));
    writeScript(QFile::encodeName(longA).toStdString(), ordinaryLongScript(25'000'000, "File A, line "));
    writeScript(QFile::encodeName(longB).toStdString(), ordinaryLongScript(25'000'000, "File B, line "));

    Player p;
    ASSERT_TRUE(openPaused(p, fixturePath("thirty-seconds.mp4")));
    OsdLog osd(*p.bridge);
    const struct {
        const char* what;
        std::function<void(MediaSessionBridge&)> ask;
        QString said;
        int track;
    } steps[] = {
        { "add a short file", [&](MediaSessionBridge& b) { b.loadSubtitleFile(small); }, "Subtitles: short-file.srt",
            100000 },
        { "add 25 MB", [&](MediaSessionBridge& b) { b.loadSubtitleFile(longA); }, "Subtitles: long-a.ass", 100001 },
        { "add another 25 MB", [&](MediaSessionBridge& b) { b.loadSubtitleFile(longB); }, "Subtitles: long-b.ass",
            100002 },
        { "switch to 25 MB", [](MediaSessionBridge& b) { b.selectSubtitleTrack(100001); },
            "Subtitles: long-a.ass  (external)", 100001 },
        { "switch to the short file", [](MediaSessionBridge& b) { b.selectSubtitleTrack(100000); },
            "Subtitles: short-file.srt  (external)", 100000 },
    };
    WindowProbe window;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const int loads = loadsLogged();
        const int shownBefore = p.bridge->currentSubtitleTrack();
        osd.texts.clear();
        window.start();
        QElapsedTimer asked;
        asked.start();
        step.ask(*p.bridge);
        const qint64 returnedMs = asked.elapsed();
        // Until it is read, what was shown stays.
        EXPECT_EQ(p.bridge->currentSubtitleTrack(), shownBefore);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !osd.texts.isEmpty(); }, kGenerousMs));
        const qint64 shownMs = asked.elapsed();
        window.tick();
        const double longestMs = window.longestGapMs;
        EXPECT_EQ(osd.texts, QStringList { step.said });
        EXPECT_EQ(p.bridge->currentSubtitleTrack(), step.track);
        EXPECT_EQ(loadsLogged(), loads + 1) << "read once";
        std::printf("%s: the call returned in %lld ms, shown after %lld ms; the window's thread held at most %lld ms "
                    "and spent %.0f ms of CPU\n",
            step.what, static_cast<long long>(returnedMs), static_cast<long long>(shownMs),
            static_cast<long long>(longestMs), window.cpuMs());
    }
    EXPECT_EQ(p.bridge->subtitleTracks().size(), 3);
    EXPECT_EQ(p.bridge->state(), State::Paused);
}

// A read under way (each event made slow, so that one lasts tens of seconds) is given up by whatever comes after it:
// another choice, another file, a stop, the bridge's end. Nothing of it is shown or told, and libass stops taking its
// events at once.
TEST(MediaSessionBridge, AReadIsGivenUpByALaterChoiceAStopOrTheEnd)
{
    const QString nested = nestedScript();
    const QString small = scratchPath(QStringLiteral("given-up-short.srt"));
    writeScript(QFile::encodeName(small).toStdString(), "1\n00:00:00,000 --> 00:00:30,000\nA short file\n\n");
    const struct {
        const char* what;
        std::function<void(Player&)> after;
        QStringList said;
        State state;
    } rows[] = {
        { "subtitles off", [](Player& p) { p.bridge->selectSubtitleTrack(-1); }, { "Subtitles off" }, State::Paused },
        { "another file", [&](Player& p) { p.bridge->loadSubtitleFile(small); }, { "Subtitles: given-up-short.srt" },
            State::Paused },
        { "stop", [](Player& p) { p.bridge->stop(); }, {}, State::Idle },
        { "the bridge's end", [](Player& p) { p.bridge.reset(); }, {}, State::Idle },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Player p;
        ASSERT_TRUE(openPaused(p, fixturePath("thirty-seconds.mp4")));
        OsdLog osd(*p.bridge);
        const int loads = loadsLogged();
        SlowEvents slow(20);
        p.bridge->loadSubtitleFile(nested);
        ASSERT_TRUE(readUnderWay());
        QElapsedTimer after;
        after.start();
        row.after(p);
        const qint64 returnedMs = after.elapsed();
        EXPECT_TRUE(readsGoQuiet()) << "the read went on";
        // The file that came after is read and shown; the one given up never is.
        if (!row.said.isEmpty()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !osd.texts.isEmpty(); }, kGenerousMs));
        }
        QTest::qWait(100);
        EXPECT_EQ(osd.texts, row.said);
        EXPECT_EQ(loadsLogged(), loads + (row.said.size() == 1 && row.said[0].startsWith("Subtitles: ") ? 1 : 0));
        if (p.bridge) {
            EXPECT_EQ(p.bridge->state(), row.state);
            for (const QVariant& track : p.bridge->subtitleTracks())
                EXPECT_NE(track.toMap().value("path").toString(), nested);
        }
        std::printf("%s: returned in %lld ms\n", row.what, static_cast<long long>(returnedMs));
        EXPECT_LT(returnedMs, 5000) << "waited for the read";
    }
}

// The 600-event nested \t sidecar beside a medium is loaded by the open itself: a stop during that load shows idle at
// once, and the engine lets the load go within moments (it would take half a minute here). The same medium opened
// again with ordinary speed plays with the sidecar shown.
TEST(MediaSessionBridge, StopDuringALongSidecarLoadIsNotHeld)
{
    const QString dir = scratchPath(QStringLiteral("nested-sidecar"));
    QDir().mkpath(dir);
    const QString medium = dir + QStringLiteral("/Movie.mp4");
    QFile::remove(medium);
    ASSERT_TRUE(QFile::copy(fixturePath("thirty-seconds.mp4"), medium));
    QFile::remove(dir + QStringLiteral("/Movie.ass"));
    ASSERT_TRUE(QFile::copy(nestedScript(), dir + QStringLiteral("/Movie.ass")));

    Player p;
    p.bridge->restorePlaylist({ medium }, -1);
    {
        SlowEvents slow(50);
        ASSERT_TRUE(p.bridge->openEntry(0));
        ASSERT_TRUE(readUnderWay());
        QElapsedTimer stopped;
        stopped.start();
        p.bridge->stop();
        EXPECT_EQ(p.bridge->state(), State::Idle);
        EXPECT_TRUE(QTest::qWaitFor([&] { return p.session.state() == kvr::engine::PlayerState::Idle; }, 10000))
            << "the engine went on loading";
        std::printf("the engine was idle %lld ms after the stop\n", static_cast<long long>(stopped.elapsed()));
        EXPECT_TRUE(readsGoQuiet());
    }
    EXPECT_NE(readFile(kvr::engine::privateDirectory() / "kvr.log").find("not loaded: the load was given up"),
        std::string::npos);

    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.bridge->state() == State::Playing; }, kGenerousMs));
    EXPECT_EQ(p.bridge->currentSubtitleTrack(), 100000);
}

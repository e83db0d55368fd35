#include "ui/bridge/MediaSessionBridge.h"

#include "engine/MediaSession.h"
#include "engine/PrivateDirectory.h"
#include "platform/audio/VirtualEndpoint.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"
#include "tests/ui/GTestQtPrinters.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

using kvr::ui::MediaSessionBridge;
using State = MediaSessionBridge::State;
using namespace kvr::test;

TEST(MediaSessionBridge, ErrorTextsFollowTheRulesInOrder)
{
    const QString found = "The file could not be found.";
    const QString denied = "Access to the file was denied.";
    const QString notMedia = "This is not a media file the player can read.";
    const QString badAddress = "This kind of address is not supported.";
    const QString nothingPlayable = "The file contains no playable audio or video.";
    const QString noOutput = "No audio output device is available.";
    const QString codec = "The file uses a codec the player cannot decode.";
    const struct {
        QString raw;
        QString expected;
    } rows[] = {
        { "", "" },
        { "No such file or directory", found },
        { "Demuxer: NO SUCH FILE OR DIRECTORY", found },
        { "Permission denied", denied },
        { "Invalid data found when processing input", notMedia },
        { "Protocol not found", badAddress },
        { "No audio or video stream", nothingPlayable },
        { "AudioOutput: no render endpoint", noOutput },
        { "AudioDecoder open failed", codec },
        { "VideoDecoder open failed", codec },
        { "Connection refused", "The stream could not be reached (Connection refused)." },
        { "Connection timed out", "The stream could not be reached (Connection timed out)." },
        { "Operation TIMED OUT", "The stream could not be reached (Operation TIMED OUT)." },
        { "Server returned 404 Not Found", "The stream could not be reached (Server returned 404 Not Found)." },
        // The first rule that holds decides.
        { "Permission denied; Invalid data", denied },
        { "No such file: connection reset", found },
        { "AudioOutput: invalid data", notMedia },
        { "AudioOutput: connection lost", noOutput },
        // "audiooutput" counts only at the beginning.
        { "Demuxer: AudioOutput: busy", "The media could not be played (Demuxer: AudioOutput: busy)." },
        { "Demuxer: AudioOutput: timed out", "The stream could not be reached (Demuxer: AudioOutput: timed out)." },
        { "Something ELSE %1 went wrong", "The media could not be played (Something ELSE %1 went wrong)." },
    };
    for (const auto& row : rows)
        EXPECT_EQ(MediaSessionBridge::errorText(row.raw), row.expected) << row.raw.toStdString();
}

TEST(MediaSessionBridge, FormatTime)
{
    const struct {
        qint64 us;
        const char* text;
    } rows[] = {
        { 0, "0:00" },
        { 999'999, "0:00" },
        { 65'000'000, "1:05" },
        { 599'000'000, "9:59" },
        { 3'599'999'999, "59:59" },
        { 3'600'000'000, "1:00:00" },
        { 3'725'000'000, "1:02:05" },
        { 36'005'000'000, "10:00:05" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(MediaSessionBridge::formatTime(row.us), row.text) << row.us;
}

TEST(MediaSessionBridge, NextIndexInOrder)
{
    const struct {
        int count;
        int index;
        int repeat;
        bool shuffle;
        int expected;
    } rows[] = {
        { 0, -1, MediaSessionBridge::RepeatAll, false, -1 },
        { 3, -1, MediaSessionBridge::RepeatOff, false, 0 },
        { 3, 0, MediaSessionBridge::RepeatOff, false, 1 },
        { 3, 2, MediaSessionBridge::RepeatOff, false, -1 },
        { 3, 2, MediaSessionBridge::RepeatOne, false, -1 },
        { 3, 2, MediaSessionBridge::RepeatAll, false, 0 },
        // One entry: shuffle has nothing to pick from and follows the order.
        { 1, 0, MediaSessionBridge::RepeatOff, true, -1 },
        { 1, 0, MediaSessionBridge::RepeatAll, true, 0 },
    };
    for (const auto& row : rows) {
        MediaSessionBridge bridge;
        QStringList entries;
        for (int i = 0; i < row.count; ++i)
            entries << QStringLiteral("/media/%1.mp3").arg(i);
        bridge.restorePlaylist(entries, row.index);
        bridge.setRepeatMode(row.repeat);
        bridge.setShuffle(row.shuffle);
        EXPECT_EQ(bridge.nextIndex(), row.expected)
            << row.count << " entries at " << row.index << " repeat " << row.repeat << " shuffle " << row.shuffle;
    }
}

TEST(MediaSessionBridge, ShufflePlaysEveryEntryOnceThenStopsOrStartsOver)
{
    Player p;
    p.bridge->setPlayPlaylist(false);
    p.bridge->setShuffle(true);
    QStringList entries;
    for (int i = 0; i < 4; ++i)
        entries << scratchPath(QStringLiteral("missing-%1.mp4").arg(i));
    p.bridge->restorePlaylist(entries, -1);

    ASSERT_TRUE(p.bridge->openEntry(2));
    QList<int> picks;
    for (int i = 0; i < 3; ++i) {
        const int next = p.bridge->nextIndex();
        ASSERT_GE(next, 0);
        picks << next;
        ASSERT_TRUE(p.bridge->openEntry(next));
    }
    std::sort(picks.begin(), picks.end());
    EXPECT_EQ(picks, (QList<int> { 0, 1, 3 }));
    EXPECT_EQ(p.bridge->nextIndex(), -1);

    p.bridge->setRepeatMode(MediaSessionBridge::RepeatAll);
    const int current = p.bridge->playlistIndex();
    for (int i = 0; i < 50; ++i) {
        const int next = p.bridge->nextIndex();
        EXPECT_TRUE(next >= 0 && next < 4 && next != current) << next;
    }
}

TEST(MediaSessionBridge, TickRunsOnlyWhileMediaIsLoaded)
{
    Player p;
    QSignalSpy ticks(p.bridge.get(), &MediaSessionBridge::clockUsChanged);
    p.bridge->restorePlaylist({ scratchPath("missing.mp4"), fixturePath("clip.mp4") }, -1);
    p.bridge->setPlayPlaylist(false);

    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(p.waitFor(State::Error));
    QTest::qWait(350);
    EXPECT_EQ(ticks.count(), 0) << "no tick while opening or after a failed open";

    ASSERT_TRUE(p.bridge->openEntry(1));
    ASSERT_TRUE(p.waitFor(State::Playing));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 2; }, 1000));
    ASSERT_TRUE(p.pauseNow());
    ticks.clear();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 2; }, 1000)) << "the tick goes on while paused";

    p.bridge->stop();
    EXPECT_EQ(p.bridge->state(), State::Idle);
    QTest::qWait(50);
    ticks.clear();
    QTest::qWait(350);
    EXPECT_EQ(ticks.count(), 0) << "no tick after stop";
    EXPECT_EQ(p.bridge->playlistIndex(), 1) << "stop keeps the playlist and its index";
}

// The end of media comes from the engine's own report, or from the clock passing a known duration by 3 s;
// `played` then carries the duration, or the clock when the duration is unknown.
TEST(MediaSessionBridge, EndOfMediaIsDecidedByTheTick)
{
    const struct {
        const char* fixture;
        qint64 minClockAtEnd; // engine clock when the end was acted on
        qint64 maxClockAtEnd;
        bool playedIsClock;
    } rows[] = {
        // 3 s of content, duration stated correctly: the engine's report ends it.
        { "clip.mp4", 2'900'000, 4'500'000, false },
        // 6 s of content stated as 1 s: ends once the clock passes 4 s, long before the content runs out.
        { "short-duration.mkv", 4'000'000, 5'500'000, false },
        // 6 s of content, no stated duration: only the engine's report can end it.
        { "no-duration.mkv", 5'800'000, 7'500'000, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fixture);
        Player p;
        const QString path = fixturePath(row.fixture);
        p.bridge->restorePlaylist({ path }, -1);
        qint64 clockAtEnd = -1;
        qint64 durationAtEnd = -1;
        QList<QPair<QString, qlonglong>> reports;
        QObject::connect(
            p.bridge.get(), &MediaSessionBridge::played, p.bridge.get(), [&](const QString& file, qlonglong us) {
                reports.append({ file, us });
                clockAtEnd = p.session.clockUs();
                durationAtEnd = p.session.durationUs();
            });

        ASSERT_TRUE(p.bridge->openEntry(0));
        ASSERT_TRUE(p.waitFor(State::Playing));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 12000));
        ASSERT_TRUE(p.waitFor(State::Idle, 3000)) << "nothing follows the last entry: the player stops";
        QTest::qWait(300);

        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports[0].first, path);
        EXPECT_GE(clockAtEnd, row.minClockAtEnd);
        EXPECT_LE(clockAtEnd, row.maxClockAtEnd);
        if (row.playedIsClock) {
            EXPECT_LE(durationAtEnd, 0);
            EXPECT_NEAR(reports[0].second, clockAtEnd, 200'000);
        } else {
            EXPECT_GT(durationAtEnd, 0);
            EXPECT_EQ(reports[0].second, durationAtEnd);
        }
        EXPECT_EQ(p.bridge->playlistIndex(), 0);
    }
}

// The way from an entry to the next, with the old medium's end, the bridge's tick and the next entry's open forced
// into each order (the open stopped before it takes the engine, or inside it): the next entry plays, or the user is
// told why it cannot, every time, and the old medium's end is acted on once.
TEST(MediaSessionBridge, TheNextEntryPlaysOrSaysWhyWhateverTheOrderOfEndTickAndOpen)
{
    using Hold = MediaSessionBridge::OpenHold;
    struct Case {
        const char* order;
        bool nextPressed; // the user goes on a moment before the end, rather than the end leading there
        Hold hold; // where the open waits while the tick comes
    };
    const Case cases[] = {
        { "end, tick, open", false, Hold::BeforeEngine },
        { "next, end, tick, open", true, Hold::BeforeEngine },
        { "end, open, tick inside it", false, Hold::InsideOpen },
        { "end, open, tick", false, Hold::None },
    };
    const auto tick = [](Player& p) { QMetaObject::invokeMethod(p.bridge.get(), "onTickTimer", Qt::DirectConnection); };
    // One order and one next entry; a failed assertion ends only this run.
    const auto run = [&](const Case& c, bool missing) {
        Player p;
        OsdLog osd(*p.bridge);
        QSignalSpy failures(p.bridge.get(), &MediaSessionBridge::openFailed);
        const QString next = missing ? scratchPath("missing.mp4") : fixturePath("thirty-seconds.mp4");
        p.bridge->restorePlaylist({ fixturePath("clip.mp4"), next }, -1);
        // Reported at the end, or when the user leaves after half of it.
        int firstReported = 0;
        QObject::connect(p.bridge.get(), &MediaSessionBridge::played, p.bridge.get(),
            [&](const QString& path, qlonglong) { firstReported += path == fixturePath("clip.mp4") ? 1 : 0; });
        ASSERT_TRUE(p.bridge->openEntry(0));
        ASSERT_TRUE(p.waitFor(State::Playing));
        ASSERT_TRUE(p.seekTo(2'000'000));

        p.bridge->holdOpensForTests(c.hold);
        if (c.nextPressed)
            p.bridge->playNext();
        else
            ASSERT_TRUE(QTest::qWaitFor([&] { return p.bridge->playlistIndex() == 1; }, 10000)) << "never ended";
        if (c.hold == Hold::BeforeEngine) {
            // The replaced medium plays on to its end and past the engine's hold-off (unless the bridge stops it),
            // and the ticks see it.
            ASSERT_EQ(p.session.currentUrl(), fixture("clip.mp4").string());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return p.session.state() != kvr::engine::PlayerState::Playing || p.session.reachedEnd(); },
                10000));
        } else if (c.hold == Hold::InsideOpen) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return p.session.state() == kvr::engine::PlayerState::Opening; }, 10000));
        } else {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return p.bridge->state() == State::Error
                        || (p.bridge->state() == State::Playing && p.bridge->currentFile() == next);
                },
                10000));
        }
        tick(p);
        tick(p);
        p.bridge->holdOpensForTests(Hold::None);

        if (missing) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return failures.count() > 0; }, 10000)) << "no word of the failure";
            EXPECT_EQ(failures.first().at(1).toString(),
                "MediaSessionBridge: open failed: " + next + ": The file could not be found.");
            EXPECT_TRUE(osd.texts.contains("missing.mp4: The file could not be found."))
                << osd.texts.join('|').toStdString();
        } else {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return p.bridge->state() == State::Playing && p.bridge->currentFile() == next; }, 10000))
                << "the next entry is not played: " << int(p.bridge->state()) << ", entry " << p.bridge->playlistIndex()
                << ", " << osd.texts.join('|').toStdString();
            tick(p);
            EXPECT_EQ(p.bridge->state(), State::Playing);
            EXPECT_EQ(failures.count(), 0);
        }
        EXPECT_EQ(p.bridge->playlistIndex(), 1);
        EXPECT_EQ(firstReported, 1) << "the first entry's end was acted on again";
    };
    for (const bool missing : { false, true }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.order << (missing ? ", next entry missing" : ""));
            run(c, missing);
        }
    }
}

// A 3-minute entry: left before half of it nothing is reported (and the position is kept for resuming); left
// after half of it the position is reported, once.
TEST(MediaSessionBridge, PlayedIsReportedOncePerEntryWhenLeftLateEnough)
{
    Player p;
    OsdLog osd(*p.bridge);
    const QString path = fixturePath("three-minutes.mkv");
    p.bridge->restorePlaylist({ path }, -1);
    QList<qlonglong> played;
    QObject::connect(p.bridge.get(), &MediaSessionBridge::played, p.bridge.get(),
        [&](const QString&, qlonglong us) { played << us; });

    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(p.waitFor(State::Playing));
    ASSERT_TRUE(p.seekTo(80'000'000));
    p.bridge->stop();
    EXPECT_TRUE(played.isEmpty()) << "1:20 of 3:00 is not played";
    const int64_t resumeAt = p.bridge->resumePositionFor(path);
    EXPECT_GE(resumeAt, 80'000'000);
    EXPECT_LT(resumeAt, 81'000'000);

    // Opening it again resumes there and says so.
    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(p.waitFor(State::Playing));
    ASSERT_TRUE(QTest::qWaitFor([&] { return osd.texts.contains("Resumed at 1:20"); }, 2000))
        << osd.texts.join('|').toStdString();
    EXPECT_GE(p.bridge->clockUs(), 80'000'000);

    ASSERT_TRUE(p.seekTo(91'000'000));
    p.bridge->saveResumePosition();
    ASSERT_EQ(played.size(), 1);
    EXPECT_GE(played[0], 91'000'000);
    EXPECT_LT(played[0], 92'000'000);
    p.bridge->stop();
    EXPECT_EQ(played.size(), 1) << "once per opened entry";
    EXPECT_GE(p.bridge->resumePositionFor(path), 91'000'000);
}

TEST(MediaSessionBridge, FailedEntryIsNamedAndSkippedAfterADelay)
{
    Player p;
    OsdLog osd(*p.bridge);
    p.bridge->restorePlaylist({ scratchPath("missing.mp4"), fixturePath("clip.mp4") }, -1);

    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !osd.texts.isEmpty(); }, 5000));
    QElapsedTimer sinceError;
    sinceError.start();
    EXPECT_EQ(osd.texts, QStringList { "missing.mp4: The file could not be found." });
    EXPECT_EQ(p.bridge->lastError(), "The file could not be found.");

    QTest::qWait(1100);
    EXPECT_EQ(p.bridge->playlistIndex(), 0) << "the skip waits 1.5 s";
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.bridge->playlistIndex() == 1; }, 2000));
    EXPECT_GE(sinceError.elapsed(), 1400);
    EXPECT_TRUE(p.waitFor(State::Playing));
    EXPECT_EQ(osd.texts.size(), 1);
}

// An audio file whose decoder refuses the rate its header gives is named with the reason, then left for the next.
TEST(MediaSessionBridge, RefusedSampleRateIsShownAndTheNextEntryPlays)
{
    Player p;
    OsdLog osd(*p.bridge);
    p.bridge->restorePlaylist({ fixturePath("tone-1048575hz.flac"), fixturePath("clip.mp4") }, -1);

    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !osd.texts.isEmpty(); }, 5000));
    EXPECT_EQ(osd.texts,
        QStringList { "tone-1048575hz.flac: The media could not be played (Audio not played: sample rate 1048575 Hz "
                      "is outside 1000-768000 Hz)." });
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.bridge->playlistIndex() == 1; }, 5000));
    EXPECT_TRUE(p.waitFor(State::Playing));
}

TEST(MediaSessionBridge, ChoosingAnotherEntryCancelsTheSkip)
{
    Player p;
    OsdLog osd(*p.bridge);
    p.bridge->restorePlaylist({ fixturePath("garbage.mp4"), fixturePath("clip.mp4"), fixturePath("clip.mp4") }, -1);

    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !osd.texts.isEmpty(); }, 5000));
    EXPECT_EQ(osd.texts[0], "garbage.mp4: This is not a media file the player can read.");
    ASSERT_TRUE(p.bridge->openEntry(2));
    ASSERT_TRUE(p.waitFor(State::Playing));
    QTest::qWait(2000);
    EXPECT_EQ(p.bridge->playlistIndex(), 2);
}

TEST(MediaSessionBridge, ConsecutiveFailuresStopBeforeGoingRound)
{
    Player p;
    OsdLog osd(*p.bridge);
    p.bridge->setRepeatMode(MediaSessionBridge::RepeatAll);
    osd.texts.clear();
    p.bridge->restorePlaylist({ scratchPath("a.mp4"), fixturePath("garbage.mp4"), scratchPath("c.mp4") }, -1);
    QList<int> opened;
    QObject::connect(p.bridge.get(), &MediaSessionBridge::playlistChanged, p.bridge.get(),
        [&] { opened << p.bridge->playlistIndex(); });

    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return osd.texts.size() == 3; }, 8000)) << osd.texts.join('|').toStdString();
    QTest::qWait(2500);
    EXPECT_EQ(opened, (QList<int> { 0, 1, 2 }));
    EXPECT_EQ(p.bridge->playlistIndex(), 2);
    EXPECT_EQ(p.bridge->state(), State::Error);
    EXPECT_EQ(osd.texts,
        (QStringList { "a.mp4: The file could not be found.",
            "garbage.mp4: This is not a media file the player can read.", "c.mp4: The file could not be found." }));
}

// Whatever the window shows (or fails to show), the log keeps one line with the entry and the reason.
TEST(MediaSessionBridge, FailedOpenLogsTheEntryAndTheTextShown)
{
    const QString text = scratchPath("notes.mp4");
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Just some notes, no film.\n");
    }
    const QString empty = scratchPath("empty-folder");
    ASSERT_TRUE(QDir().mkpath(empty));
    // A port that was just free: nothing listens there any more, the connection is refused.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QString refused = QStringLiteral("http://127.0.0.1:%1/x.mp4").arg(port);
    const QString withPassword = QStringLiteral("http://me:secret@127.0.0.1:%1/x.mp4").arg(port);

    const struct {
        QString added;
        QString logged; // the entry as the log names it
        QString shown; // the start of the text; empty: the bridge's lastError, which must be set
    } rows[] = {
        { scratchPath("nope.mp4"), scratchPath("nope.mp4"), "The file could not be found." },
        { fixturePath("garbage.mp4"), fixturePath("garbage.mp4"), "This is not a media file" },
        { text, text, "This is not a media file" },
        { refused, refused, "The stream could not be reached (" },
        { withPassword, QStringLiteral("http://***@127.0.0.1:%1/x.mp4").arg(port),
            "The stream could not be reached (" },
        { empty, empty, "No media files in that folder" },
    };
    const std::filesystem::path log = kvr::engine::privateDirectory() / "kvr.log";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.added.toStdString());
        Player p;
        QSignalSpy failed(p.bridge.get(), &MediaSessionBridge::openFailed);
        const qsizetype before = readFile(log).size();
        p.bridge->addToPlaylist(row.added);
        ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() > 0; }, 15000));
        QTest::qWait(200);
        const QString shown = p.bridge->state() == State::Error ? p.bridge->lastError() : row.shown;
        EXPECT_TRUE(shown.startsWith(row.shown)) << shown.toStdString();
        const QString line = "MediaSessionBridge: open failed: " + row.logged + ": " + shown;

        const QString added = QString::fromStdString(readFile(log).substr(size_t(before)));
        EXPECT_EQ(added.count("open failed"), 1) << added.toStdString();
        EXPECT_TRUE(added.contains(line + '\n')) << added.toStdString();
        EXPECT_FALSE(added.contains("secret")) << added.toStdString();
        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed[0][0].toString(), row.added);
        EXPECT_EQ(failed[0][1].toString(), line);
    }
}

TEST(MediaSessionBridge, NonAsciiFileNameOpensAndPlays)
{
    const QString path = scratchPath(QStringLiteral("café 東京.mp4"));
    ASSERT_TRUE(QFile::copy(fixturePath("clip.mp4"), path));
    Player p;
    p.bridge->restorePlaylist({ path }, -1);
    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(p.waitFor(State::Playing)) << p.bridge->lastError().toStdString();
    EXPECT_EQ(p.bridge->currentFile(), path);
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.bridge->clockUs() > 300'000; }, 3000));
}

namespace {

} // namespace

TEST(MediaSessionBridge, TransportIsDroppedWhileAnOpenHoldsTheEngine)
{
    StalledOpen stalled;
    ASSERT_TRUE(stalled.start());
    MediaSessionBridge& bridge = *stalled.p.bridge;
    OsdLog osd(bridge);
    QSignalSpy clock(&bridge, &MediaSessionBridge::clockUsChanged);

    QElapsedTimer timer;
    timer.start();
    bridge.play();
    bridge.pause();
    bridge.togglePlayPause();
    bridge.seekUs(1'000'000);
    bridge.seekFraction(0.5);
    bridge.seekRelative(1'000'000);
    bridge.stepFrame(true);
    EXPECT_LT(timer.elapsed(), 500);
    EXPECT_EQ(bridge.state(), State::Opening);
    EXPECT_TRUE(osd.texts.isEmpty());
    EXPECT_EQ(clock.count(), 0);

    timer.restart();
    bridge.stop();
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(bridge.state(), State::Idle);
    // The open thread lets the server go and closes the engine after it, then goes; nothing waited for it.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return stalled.p.session.state() == kvr::engine::PlayerState::Idle
                && kvr::test::countThreadsNamed("kvr-open") == 0;
        },
        10000));
    // What the thread posted on its way is handled before the look at the messages.
    QCoreApplication::processEvents();
    EXPECT_EQ(bridge.state(), State::Idle);
    EXPECT_TRUE(osd.texts.isEmpty()) << "stopping an open is not an error: " << osd.texts.join('|').toStdString();
}

TEST(MediaSessionBridge, DestroyingDuringAStalledOpenLeavesNoThread)
{
    StalledOpen stalled;
    ASSERT_TRUE(stalled.start());
    EXPECT_EQ(kvr::test::countThreadsNamed("kvr-open"), 1);
    QElapsedTimer timer;
    timer.start();
    stalled.p.bridge.reset();
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(kvr::test::countThreadsNamed("kvr-open"), 0);
}

// Requests given one after another faster than the open thread serves them, as a hurried user or a playlist
// does: whatever the thread has taken when the next one comes, the last request decides what the engine holds
// and what the window shows, and nothing asked before it comes back later.
TEST(MediaSessionBridge, RequestsInQuickSuccessionEndAsTheLastSays)
{
    enum class Step { OpenFirst, OpenSecond, Stop, Next, Seek, EngineBusy };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool playing; // the second entry at the end, else nothing
    } table[] = {
        { "open-stop", { Step::OpenFirst, Step::Stop }, false },
        { "open-open", { Step::OpenFirst, Step::OpenSecond }, true },
        { "open-stop-open", { Step::OpenFirst, Step::Stop, Step::OpenSecond }, true },
        { "open-open-stop", { Step::OpenFirst, Step::OpenSecond, Step::Stop }, false },
        { "open-stop-stop", { Step::OpenFirst, Step::Stop, Step::Stop }, false },
        { "open-next-stop", { Step::OpenFirst, Step::Next, Step::Stop }, false },
        { "opening-stop", { Step::OpenFirst, Step::EngineBusy, Step::Stop }, false },
        { "opening-next", { Step::OpenFirst, Step::EngineBusy, Step::Next }, true },
        { "opening-stop-open", { Step::OpenFirst, Step::EngineBusy, Step::Stop, Step::OpenSecond }, true },
        { "open-seek-stop", { Step::OpenFirst, Step::Seek, Step::Stop }, false },
        { "opening-stop-seek-open", { Step::OpenFirst, Step::EngineBusy, Step::Stop, Step::Seek, Step::OpenSecond },
            true },
    };
    const QString first = fixturePath("thirty-seconds.mp4");
    const QString second = fixturePath("clip.mp4");
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Player p;
        MediaSessionBridge& bridge = *p.bridge;
        bridge.restorePlaylist({ first, second }, -1);
        // What the window's bindings show: the state read at the bridge's last notice of a change.
        State shown = bridge.state();
        QObject::connect(&bridge, &MediaSessionBridge::stateChanged, [&] { shown = bridge.state(); });
        for (const Step step : row.steps) {
            switch (step) {
            case Step::OpenFirst:
                ASSERT_TRUE(bridge.openEntry(0));
                // The file asked for shows while the engine may still hold another.
                EXPECT_EQ(bridge.currentFile(), first);
                break;
            case Step::OpenSecond:
                ASSERT_TRUE(bridge.openEntry(1));
                break;
            case Step::Stop:
                bridge.stop();
                EXPECT_EQ(bridge.state(), State::Idle);
                break;
            case Step::Next:
                bridge.playNext();
                EXPECT_EQ(bridge.state(), State::Opening);
                break;
            case Step::Seek:
                bridge.seekUs(5'000'000);
                break;
            case Step::EngineBusy:
                // The open thread has taken the open: the engine works on it.
                ASSERT_TRUE(
                    QTest::qWaitFor([&] { return p.session.state() != kvr::engine::PlayerState::Idle; }, 10000));
                break;
            }
        }
        if (row.playing) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return shown == State::Playing && bridge.state() == State::Playing
                        && p.session.currentUrl() == fixture("clip.mp4");
                },
                30000))
                << "state " << int(bridge.state()) << ", engine holds '" << p.session.currentUrl() << "'";
            EXPECT_EQ(bridge.currentFile(), second);
            EXPECT_EQ(bridge.playlistIndex(), 1);
            // Shown as playing, it is described and remembered as played.
            EXPECT_EQ(bridge.recentFiles().value(0), second);
        } else {
            // Once the open thread has gone, nothing can change what the engine holds.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return p.session.state() == kvr::engine::PlayerState::Idle
                        && kvr::test::countThreadsNamed("kvr-open") == 0;
                },
                30000))
                << "engine state " << int(p.session.state());
            QCoreApplication::processEvents();
            EXPECT_EQ(bridge.state(), State::Idle);
            EXPECT_FALSE(bridge.hasMedia());
            EXPECT_EQ(countThreadsNamed("kvr-demux"), 0);
        }
        EXPECT_EQ(shown, bridge.state()) << "the window was not told of the last change";
    }
}

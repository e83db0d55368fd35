/*
 * Drives an AirPlayController against an AirPlayReceiver on loopback and checks both what goes
 * over the wire and what the controller reports. On the wire that means paths, headers, bodies and
 * number formatting; on the controller side, its states, positions and signals. Each test builds a
 * Rig: the receiver, a controller aimed at the receiver's port with a fast poll interval, and
 * spies on its signals. The receiver records every request and can be told per path to delay,
 * refuse or stay silent. Waits use QTest::qWaitFor, which runs the event loop so replies are
 * delivered while the test waits, and the checks then compare the recorded requests and spy
 * contents.
 */
#include "tests/support/TestSupport.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/LoopbackHttpServer.h"
#include "tests/ui/cast/QuickChanges.h"
#include "tests/ui/cast/AirPlayReceiver.h"
#include "ui/cast/AirPlayController.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>
#include <tuple>
#include <sys/socket.h>

using kvr::test::AirPlayReceiver;
using kvr::ui::cast::AirPlayController;
using kvr::ui::cast::CastController;
using kvr::ui::cast::CastDevice;
using kvr::ui::cast::LoadRequest;

namespace {

// Upper bound for every wait. A wait ends as soon as its condition holds, so this large value only
// costs time when a test is failing.
constexpr int kWaitMs = 20000;
// Poll interval given to each Rig's controller. pollingHasStopped and several timed waits are
// multiples of it, so changing it rescales those windows.
constexpr int kPollMs = 50;

// The receiver's name appears verbatim in the expected notices and failure messages below, so
// renaming it means updating every message. Port 0 is passed by AddressesPortZeroOn7000.
CastDevice receiverAt(quint16 port)
{
    CastDevice d;
    d.id = "airplay:test";
    d.type = 1;
    d.name = "Bedroom TV";
    d.address = QHostAddress(QHostAddress::LocalHost);
    // The test's receiver, on this machine's loopback where the test reached it.
    d.reachedOnThisMachine = true;
    d.port = port;
    return d;
}

// Defaults give a 120 s item starting at 0 and not live. The URL is fixed here, and tests that
// check percent-encoding overwrite it.
LoadRequest request(double startSeconds = 0.0, double durationSeconds = 120.0, bool liveConversion = false)
{
    LoadRequest r;
    r.url = QUrl("http://127.0.0.1:8080/media/1.mp4");
    r.contentType = "video/mp4";
    r.title = "Clip";
    r.startSeconds = startSeconds;
    r.durationSeconds = durationSeconds;
    r.liveConversion = liveConversion;
    return r;
}

// A controller on a test receiver, polling fast, with a spy on every signal.
struct Rig {
    AirPlayReceiver receiver;
    AirPlayController controller { receiverAt(receiver.port()) };
    QSignalSpy connected { &controller, &CastController::connected };
    QSignalSpy statusChanged { &controller, &CastController::statusChanged };
    QSignalSpy ended { &controller, &CastController::ended };
    QSignalSpy failed { &controller, &CastController::failed };
    QSignalSpy notice { &controller, &CastController::notice };

    // A short interval keeps the waits on poll counts and on state changes quick.
    Rig() { controller.setPollInterval(kPollMs); }

    bool waitForState(int state)
    {
        // Returns false only after kWaitMs without the state being reached.
        return QTest::qWaitFor([&] { return controller.state() == state; }, kWaitMs);
    }
    bool waitForRequests(const QByteArray& path, int count)
    {
        // As the /rate and /scrub checks show, requestsTo files requests by path while each entry
        // keeps its query string, so counts here include every query variant.
        return QTest::qWaitFor([&] { return receiver.requestsTo(path).size() >= count; }, kWaitMs);
    }
    // No poll goes out any more: polls already on their way land before a request sent after them (the
    // barrier), then several poll intervals pass without a new one.
    bool pollingHasStopped()
    {
        // The seek to the current position is the barrier request; the count taken first makes the
        // wait look for one more /scrub than before.
        const int barriers = static_cast<int>(receiver.requestsTo("/scrub").size());
        controller.seek(controller.position());
        if (!waitForRequests("/scrub", barriers + 1))
            return false;
        // Two intervals let polls that were already in flight land before counting. Six more
        // intervals follow; with kPollMs 50 that is 300 ms, in which a running poll timer would
        // have sent several new /playback-info requests.
        QTest::qWait(kPollMs * 2);
        const qsizetype polls = receiver.requestsTo("/playback-info").size();
        QTest::qWait(kPollMs * 6);
        return receiver.requestsTo("/playback-info").size() == polls;
    }
    // Loaded and reported playing at least once.
    bool startPlaying(const LoadRequest& r = request())
    {
        controller.load(r);
        // Waits for Playing, which the controller only reaches once a poll answer has reported
        // playing, not merely after the /play is sent.
        return waitForState(CastController::Playing);
    }
};

QString failure(const QSignalSpy& spy)
{
    // Takes the first argument of the latest emission as text, or an empty string if the signal
    // never fired. Used for both failed and notice.
    return spy.isEmpty() ? QString() : spy.last().at(0).toString();
}

} // namespace

TEST(AirPlayController, EveryRequestCarriesTheSessionIdAndUserAgent)
{
    Rig rig;
    ASSERT_TRUE(rig.receiver.isListening());
    rig.controller.connectDevice();
    // QSignalSpy::wait only sees a new emission, so if connected fired before the wait began, the
    // size check accepts that.
    ASSERT_TRUE(rig.connected.wait(kWaitMs) || rig.connected.size() == 1);
    rig.controller.load(request(30, 120));
    // Waiting for a first poll puts /play and /playback-info in the record before the control
    // calls below are issued back to back.
    ASSERT_TRUE(rig.waitForRequests("/playback-info", 1));
    rig.controller.pause();
    rig.controller.play();
    rig.controller.seek(10);
    rig.controller.setVolume(0.5);
    rig.controller.stop();
    ASSERT_TRUE(rig.waitForRequests("/stop", 1));
    EXPECT_TRUE(rig.pollingHasStopped());
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    // The /volume request may still be travelling after /stop arrived, so it gets its own wait
    // before the headers are inspected.
    ASSERT_TRUE(rig.waitForRequests("/volume", 1));

    // The pattern requires an uppercase hexadecimal UUID with hyphens: 8-4-4-4-12 characters, 36
    // in all.
    const QString id = rig.controller.sessionId();
    EXPECT_TRUE(
        QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(id).hasMatch())
        << id.toStdString();
    QSet<QByteArray> paths;
    for (const AirPlayReceiver::Request& r : rig.receiver.requests()) {
        // Drops the query so that the set holds one entry per endpoint.
        paths.insert(r.path.split('?').value(0));
        EXPECT_EQ(r.headers.value("x-apple-session-id"), id.toLatin1()) << r.path.toStdString();
        EXPECT_EQ(r.headers.value("user-agent"), QByteArray("MediaControl/1.0")) << r.path.toStdString();
        // Only /play carries a content type. For the others, value() on a missing header yields an
        // empty QByteArray, which is what is expected.
        EXPECT_EQ(r.headers.value("content-type"), r.path == "/play" ? QByteArray("text/parameters") : QByteArray())
            << r.path.toStdString();
    }
    // Exactly these seven endpoints: any extra request kind would make the sets differ.
    EXPECT_EQ(
        paths, (QSet<QByteArray> { "/server-info", "/play", "/playback-info", "/rate", "/scrub", "/volume", "/stop" }));
    EXPECT_EQ(rig.receiver.requestsTo("/server-info").value(0).method, QByteArray("GET"));
    EXPECT_EQ(rig.receiver.requestsTo("/play").value(0).method, QByteArray("POST"));
    // The first /rate is the pause, a rate of 0 written with six decimals.
    EXPECT_EQ(rig.receiver.requestsTo("/rate").value(0).path, QByteArray("/rate?value=0.000000"));
    // The play still waiting behind the pause when the stop came was dropped by it.
    EXPECT_EQ(rig.receiver.requestsTo("/rate").size(), 1);

    // A second controller for the same device gets a fresh id of the same length, so ids are per
    // controller, not per device.
    AirPlayController other(receiverAt(rig.receiver.port()));
    EXPECT_NE(other.sessionId(), id);
    EXPECT_EQ(other.sessionId().size(), 36);
}

TEST(AirPlayController, AddressesPortZeroOn7000)
{
    // Binds the receiver to 7000 itself, so the device's port 0 can only reach it if the
    // controller substitutes 7000.
    AirPlayReceiver receiver(7000);
    if (!receiver.isListening())
        GTEST_SKIP() << "port 7000 is taken on this machine";
    AirPlayController controller(receiverAt(0));
    QSignalSpy connected(&controller, &CastController::connected);
    controller.connectDevice();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected.size() == 1; }, kWaitMs));
    // Exactly one /server-info request shows the connect was made once, to 7000.
    EXPECT_EQ(receiver.requestsTo("/server-info").size(), 1);
}

TEST(AirPlayController, PlayBodyGivesTheStartAsAFractionOfTheDuration)
{
    struct Case {
        double start, duration;
        bool live;
        const char* fraction;
        double shownPosition;
    };
    // Fraction is start over duration, limited to 1: 30/120 gives 0.250000, 200/120 gives 1.67 and
    // is sent as 1.000000 while 200 is still shown. A live conversion sends 0 and shows 0. A
    // duration of 0 sends 0 but still shows the start of 30.
    const Case cases[] = {
        { 30, 120, false, "0.250000", 30 },
        { 200, 120, false, "1.000000", 200 },
        { 30, 120, true, "0.000000", 0 },
        { 30, 0, false, "0.000000", 30 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction + std::string(c.live ? " live" : ""));
        Rig rig;
        LoadRequest r = request(c.start, c.duration, c.live);
        // Spaces and non-ASCII letters travel percent-encoded.
        r.url = QUrl("http://127.0.0.1:8080/media/Été 2.mp4?t=a b");
        rig.controller.load(r);
        // State, position and duration are set on load itself, before any answer, so these hold
        // immediately.
        EXPECT_EQ(rig.controller.state(), CastController::Loading);
        EXPECT_EQ(rig.controller.position(), c.shownPosition);
        EXPECT_EQ(rig.controller.duration(), c.duration);
        ASSERT_TRUE(rig.waitForRequests("/play", 1));
        // The body has two lines, each ending in a line feed. "É" travels as the UTF-8 bytes
        // %C3%89, "é" as %C3%A9, and spaces as %20 in both path and query.
        EXPECT_EQ(rig.receiver.requestsTo("/play").value(0).body,
            QByteArray("Content-Location: http://127.0.0.1:8080/media/%C3%89t%C3%A9%202.mp4?t=a%20b\n"
                       "Start-Position: ")
                + c.fraction + "\n");
    }
}

TEST(AirPlayController, ReceiverFetchesTheEncodedUrl)
{
    kvr::test::LoopbackHttpServer media;
    // The media server only knows the percent-encoded path, so any other spelling of the URL would
    // not return this body.
    media.serveFile("/media/%C3%89t%C3%A9%202.mp4", "not really a movie");
    Rig rig;
    rig.receiver.fetchMedia = true;
    LoadRequest r = request();
    // Resolving an absolute path keeps the media server's scheme, host and port and replaces only
    // the path.
    r.url = media.url(QString()).resolved(QUrl("/media/Été 2.mp4"));
    rig.controller.load(r);
    // fetchStatus stays below 0 until the receiver's fetch has completed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver.fetchStatus >= 0; }, kWaitMs));
    EXPECT_EQ(rig.receiver.fetchStatus, 200);
    EXPECT_EQ(rig.receiver.fetchedBody, QByteArray("not really a movie"));
}

TEST(AirPlayController, SeekAndVolumeWriteFixedNumbersUnderAnyLocale)
{
    // German writes decimals with a comma, so this shows the numbers in requests do not follow the
    // C locale or the Qt default locale.
    for (const char* locale : { "C", "de_DE.UTF-8" }) {
        SCOPED_TRACE(locale);
        const std::string before = std::setlocale(LC_ALL, nullptr);
        if (!std::setlocale(LC_ALL, locale))
            GTEST_SKIP() << locale << " is not installed";
        // Both locales are saved and are restored at the end of each iteration, so later tests run
        // unaffected.
        const QLocale defaultLocale;
        QLocale::setDefault(QLocale(QString::fromLatin1(locale).section('.', 0, 0)));

        // The Rig is built after switching, so the controller runs entirely under the tested
        // locale.
        Rig rig;
        // Seeking while idle updates the position and the status clock locally without emitting
        // statusChanged.
        rig.controller.seek(12.3456);
        EXPECT_EQ(rig.controller.position(), 12.3456);
        EXPECT_TRUE(rig.controller.statusClock().isValid());
        EXPECT_EQ(rig.statusChanged.size(), 0);
        // Each tuple holds the requested level, the level kept after limiting to 0–1, and the path
        // expected with three decimals; for example 1.4 is kept as 1.0 and sent as 1.000.
        const QList<std::tuple<double, double, QByteArray>> levels = { { 0.5, 0.5, "/volume?volume=0.500" },
            { 1.4, 1.0, "/volume?volume=1.000" }, { -0.2, 0.0, "/volume?volume=0.000" } };
        int sent = 0;
        for (const auto& [level, kept, path] : levels) {
            rig.controller.setVolume(level);
            EXPECT_EQ(rig.controller.volume(), kept);
            // Each level is waited for before the next one is set, so every value is actually sent
            // rather than replacing one still waiting.
            ASSERT_TRUE(rig.waitForRequests("/volume", ++sent));
            EXPECT_EQ(rig.receiver.requestsTo("/volume").last().path, path);
        }
        EXPECT_TRUE(rig.waitForRequests("/scrub", 1));
        // 12.3456 at three decimals rounds to 12.346.
        EXPECT_EQ(rig.receiver.requestsTo("/scrub").value(0).path, QByteArray("/scrub?position=12.346"));
        EXPECT_EQ(rig.statusChanged.size(), 0);
        EXPECT_EQ(rig.notice.size(), 0);

        QLocale::setDefault(defaultLocale);
        std::setlocale(LC_ALL, before.c_str());
    }
}

// A receiver applies requests in the order they arrive, and concurrent ones travel on parallel connections, so
// quick changes go one at a time per kind, a newer one replacing one still waiting: the receiver ends at the
// newest, not at whichever overtook it.
TEST(AirPlayController, QuickChangesLeaveTheReceiverAtTheNewest)
{
    Rig rig;
    AirPlayReceiver::Override late;
    // With 300 ms delays, changes made right after one another find an earlier request of their
    // kind still unanswered.
    late.delayMs = 300;
    for (const QByteArray path : { "/rate", "/scrub", "/volume" })
        rig.receiver.set(path, late);
    // Lists the paths in the order the receiver recorded them.
    const auto sentTo = [&](const QByteArray& path) {
        QList<QByteArray> sent;
        for (const AirPlayReceiver::Request& r : rig.receiver.requestsTo(path))
            sent.append(r.path);
        return sent;
    };

    kvr::test::makeQuickChanges(rig.controller);
    // The values the controller holds after the batch are the ones its second request of each kind
    // carries below.
    EXPECT_EQ(rig.controller.position(), 30.0);
    EXPECT_EQ(rig.controller.volume(), 0.6);
    for (const QByteArray path : { "/rate", "/scrub", "/volume" })
        ASSERT_TRUE(rig.waitForRequests(path, 2)) << path.constData();
    // A second batch after the first answers yields exactly one more request per kind, the third
    // in each list.
    kvr::test::makeLastChanges(rig.controller);
    for (const QByteArray path : { "/rate", "/scrub", "/volume" })
        ASSERT_TRUE(rig.waitForRequests(path, 3)) << path.constData();
    EXPECT_EQ(sentTo("/rate"),
        (QList<QByteArray> { "/rate?value=1.000000", "/rate?value=1.000000", "/rate?value=0.000000" }));
    EXPECT_EQ(sentTo("/scrub"),
        (QList<QByteArray> { "/scrub?position=10.000", "/scrub?position=30.000", "/scrub?position=40.000" }));
    EXPECT_EQ(sentTo("/volume"),
        (QList<QByteArray> { "/volume?volume=0.200", "/volume?volume=0.600", "/volume?volume=0.800" }));
    EXPECT_EQ(rig.notice.size(), 0);
}

TEST(AirPlayController, RefusedVolumeIsANoticeAndKeepsTheLevel)
{
    // Both a 403 and a 500 produce a notice rather than a failure.
    for (int status : { 403, 500 }) {
        Rig rig;
        rig.receiver.answerWith("/volume", status);
        rig.controller.setVolume(0.3);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.notice.size() == 1; }, kWaitMs));
        EXPECT_EQ(failure(rig.notice), "Bedroom TV does not accept volume changes over AirPlay 1 — use its remote");
        // The level stays at the 0.3 that was asked for; it is not reverted after the refusal.
        EXPECT_EQ(rig.controller.volume(), 0.3);
        EXPECT_EQ(rig.failed.size(), 0);
        // The state is untouched because nothing was loaded.
        EXPECT_EQ(rig.controller.state(), CastController::Idle);
    }
}

TEST(AirPlayController, ConnectsOnAnyHttpAnswer)
{
    for (int status : { 200, 403, 404 }) {
        Rig rig;
        rig.receiver.answerWith("/server-info", status);
        rig.controller.connectDevice();
        // State is Connecting as soon as connectDevice returns, before any answer; any status
        // among 200, 403 and 404 then leads to connected and Idle.
        EXPECT_EQ(rig.controller.state(), CastController::Connecting);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.connected.size() == 1; }, kWaitMs)) << status;
        EXPECT_EQ(rig.controller.state(), CastController::Idle);
        EXPECT_EQ(rig.failed.size(), 0);
    }
}

TEST(AirPlayController, ConnectWithoutAnswerFails)
{
    // A refused connection and a receiver that accepts but stays silent past the transfer timeout.
    for (bool silent : { false, true }) {
        SCOPED_TRACE(silent ? "silent" : "refused");
        // Only the silent case needs a receiver. The pointer keeps it alive until the iteration's
        // controller has failed.
        std::unique_ptr<Rig> rig;
        quint16 port = 0;
        if (silent) {
            rig = std::make_unique<Rig>();
            rig->receiver.set("/server-info", { 0, true });
            port = rig->receiver.port();
        } else {
            // For the refused case, a free loopback port is used.
            port = static_cast<quint16>(kvr::test::freeLoopbackPort(SOCK_STREAM));
        }
        AirPlayController controller(receiverAt(port));
        QSignalSpy connected(&controller, &CastController::connected);
        QSignalSpy failed(&controller, &CastController::failed);
        controller.connectDevice();
        ASSERT_TRUE(QTest::qWaitFor([&] { return failed.size() == 1; }, kWaitMs));
        // Both cases give the same message and end in Error without connected.
        EXPECT_EQ(failure(failed), "Bedroom TV did not answer");
        EXPECT_EQ(controller.state(), CastController::Error);
        EXPECT_EQ(connected.size(), 0);
    }
}

TEST(AirPlayController, RefusedPlayFailsNamingTheStatus)
{
    const QString refusal = "Bedroom TV refused to play (HTTP %1). Its AirPlay settings must allow access to "
                            "everyone on the same network without a password; receivers that require pairing "
                            "need AirPlay 2, which is not supported yet.";
    struct Case {
        AirPlayReceiver::Override how;
        QString message;
    };
    // 401, 403 and 470 share the access message with the status filled in. A 500 gets the generic
    // message, and the last override yields the generic one with status 0.
    const Case cases[] = {
        { { 401 }, refusal.arg(401) },
        { { 403 }, refusal.arg(403) },
        { { 470 }, refusal.arg(470) },
        { { 500 }, "Bedroom TV could not start playback (HTTP 500)" },
        { { 0, false, true }, "Bedroom TV could not start playback (HTTP 0)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        Rig rig;
        rig.receiver.set("/play", c.how);
        rig.controller.load(request(30, 120));
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.failed.size() == 1; }, kWaitMs));
        EXPECT_EQ(failure(rig.failed), c.message);
        EXPECT_EQ(rig.controller.state(), CastController::Error);
        // The failure clears the position of 30 set on load.
        EXPECT_EQ(rig.controller.position(), 0.0);
        // No poll is sent for a play that was refused.
        EXPECT_TRUE(rig.receiver.requestsTo("/playback-info").isEmpty());
    }
}

TEST(AirPlayController, PollsReportPlayingPausedAndBuffering)
{
    Rig rig;
    ASSERT_TRUE(rig.startPlaying(request(60, 120)));
    // A start of 60 in 120 is sent as 0.500000.
    EXPECT_EQ(rig.receiver.startPosition, QByteArray("0.500000"));
    // The receiver advances while playing, so only a window around 60 is checked.
    EXPECT_NEAR(rig.controller.position(), 60.0, 10.0);
    EXPECT_EQ(rig.controller.duration(), 120.0);

    rig.controller.pause();
    ASSERT_TRUE(rig.waitForState(CastController::Paused));
    rig.controller.seek(90);
    // Seeking while paused reaches 90 and keeps the state Paused.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.controller.position() == 90.0; }, kWaitMs));
    EXPECT_EQ(rig.controller.state(), CastController::Paused);
    rig.controller.play();
    ASSERT_TRUE(rig.waitForState(CastController::Playing));
    EXPECT_GE(rig.controller.position(), 90.0);

    // readyToPlay false in every layout a receiver may write keeps it buffering.
    using Layout = AirPlayReceiver::Layout;
    // The same rig is reused, each layout switching Buffering in and back out of Playing.
    for (Layout layout : { Layout::Tab, Layout::LineFeed, Layout::Spaces, Layout::CrLf, Layout::Inline }) {
        SCOPED_TRACE(static_cast<int>(layout));
        rig.receiver.layout = layout;
        rig.receiver.setReady(false);
        ASSERT_TRUE(rig.waitForState(CastController::Buffering));
        rig.receiver.setReady(true);
        ASSERT_TRUE(rig.waitForState(CastController::Playing));
    }
    EXPECT_EQ(rig.ended.size(), 0);
    EXPECT_EQ(rig.failed.size(), 0);
}

TEST(AirPlayController, EndIsReportedOnceAfterPlaying)
{
    Rig rig;
    // With media of 3 s starting at 1.5 s, the receiver runs out after about 1.5 s of playing.
    rig.receiver.mediaDuration = 3.0;
    // Starts half-way: the receiver runs out of media after a second and a half and drops the duration.
    ASSERT_TRUE(rig.startPlaying(request(1.5, 3.0)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.ended.size() == 1; }, kWaitMs));
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    // Polling has stopped: no further answer changes anything.
    EXPECT_TRUE(rig.pollingHasStopped());
    // After the end, still only one ended signal and no failure.
    EXPECT_EQ(rig.ended.size(), 1);
    EXPECT_EQ(rig.failed.size(), 0);
}

// A duration that cannot be one is a damaged answer: the cast plays on, and only a real 0 ends it.
TEST(AirPlayController, OutOfRangeDurationDoesNotEndTheCast)
{
    Rig rig;
    ASSERT_TRUE(rig.startPlaying(request(0, 120)));
    // Infinity, NaN, a huge value and a negative value are each rejected.
    for (const char* text : { "inf", "nan", "1e308", "-5" }) {
        SCOPED_TRACE(text);
        rig.receiver.durationText = text;
        const int answered = rig.receiver.playbackInfoAnswers;
        // Four more answers plus one interval give the controller time to have handled the damaged
        // value before the state and duration are checked.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver.playbackInfoAnswers >= answered + 4; }, kWaitMs));
        QTest::qWait(kPollMs);
        EXPECT_EQ(rig.controller.state(), CastController::Playing);
        EXPECT_EQ(rig.controller.duration(), 120.0);
        EXPECT_EQ(rig.ended.size(), 0);
    }
    // A real 0, after playing, ends the cast.
    rig.receiver.durationText = "0";
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.ended.size() == 1; }, kWaitMs));
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
}

TEST(AirPlayController, NoDurationBeforePlayingIsBuffering)
{
    Rig rig;
    // The receiver now answers without a duration. Before any playing report this means the item
    // has not started, not that it has ended.
    rig.receiver.loadOnPlay = false;
    rig.controller.load(request(0, 120));
    ASSERT_TRUE(rig.waitForState(CastController::Buffering));
    // Five polls in Buffering show it does not drift into an end.
    ASSERT_TRUE(rig.waitForRequests("/playback-info", 5));
    EXPECT_EQ(rig.controller.state(), CastController::Buffering);
    EXPECT_EQ(rig.ended.size(), 0);
}

TEST(AirPlayController, FifthFailedPollInARowFails)
{
    Rig rig;
    ASSERT_TRUE(rig.startPlaying());
    // Answers of 200 still on their way may land after the switch; every status up to the failure is Playing.
    QList<int> states;
    QObject::connect(&rig.controller, &CastController::statusChanged, &rig.controller,
        [&] { states.append(rig.controller.state()); });
    int answersAtFailure = 0;
    QObject::connect(&rig.controller, &CastController::failed, &rig.controller,
        [&] { answersAtFailure = rig.receiver.playbackInfoAnswers; });
    // Counted before the switch to 503, so the difference at the failure counts every answer since
    // then, including 200s still in flight.
    const int answersBefore = rig.receiver.playbackInfoAnswers;
    rig.receiver.answerWith("/playback-info", 503);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.failed.size() == 1; }, kWaitMs));
    EXPECT_EQ(failure(rig.failed), "Bedroom TV stopped answering");
    EXPECT_EQ(rig.controller.state(), CastController::Error);
    // At least five answers arrived by the failure, matching the fifth failed poll in a row.
    EXPECT_GE(answersAtFailure - answersBefore, 5);
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.takeLast(), CastController::Error);
    EXPECT_EQ(states.count(CastController::Playing), states.size());
    EXPECT_TRUE(rig.pollingHasStopped());
    EXPECT_EQ(rig.failed.size(), 1);
}

TEST(AirPlayController, OneGoodPollRestartsTheFailureCount)
{
    Rig rig;
    ASSERT_TRUE(rig.startPlaying());
    for (int round = 0; round < 3; ++round) {
        rig.receiver.answerWith("/playback-info", 503);
        const int answered = rig.receiver.playbackInfoAnswers;
        // Two 503 answers per round, then back to normal. Across three rounds that is six
        // failures, so without a reset the fifth, in round three, would fail the cast.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver.playbackInfoAnswers >= answered + 2; }, kWaitMs));
        rig.receiver.clear("/playback-info");
        rig.statusChanged.clear();
        // A statusChanged after clearing shows a good answer was processed before the next round
        // starts.
        ASSERT_TRUE(rig.statusChanged.wait(kWaitMs) || !rig.statusChanged.isEmpty());
    }
    EXPECT_EQ(rig.failed.size(), 0);
    EXPECT_EQ(rig.controller.state(), CastController::Playing);
}

TEST(AirPlayController, LateAnswerForTheOldItemIsDropped)
{
    // After load a late playing report for the previous item would set hasPlayed, and the new item's first
    // answer without a duration would then read as the end. After stop it would show Playing for good.
    for (bool viaStop : { false, true }) {
        SCOPED_TRACE(viaStop ? "stop" : "load");
        Rig rig;
        ASSERT_TRUE(rig.startPlaying());
        AirPlayReceiver::Override slow;
        slow.delayMs = 500;
        // A 500 ms delay keeps the last answer for the old item in flight across the stop or load.
        rig.receiver.set("/playback-info", slow);
        const int asked = rig.receiver.requestsTo("/playback-info").size();
        ASSERT_TRUE(rig.waitForRequests("/playback-info", asked + 1));
        rig.receiver.loadOnPlay = false;
        rig.receiver.clear("/playback-info");
        // Counted after the slow request is recorded, so reaching this many answers means every
        // request sent for the old item has been answered.
        const int slowAsked = rig.receiver.requestsTo("/playback-info").size();
        if (viaStop)
            rig.controller.stop();
        else
            rig.controller.load(request(0, 60));
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver.playbackInfoAnswers >= slowAsked; }, kWaitMs));
        // A refused volume change answered after the slow answers went out: once its notice is in, they are too.
        rig.receiver.answerWith("/volume", 500);
        rig.controller.setVolume(0.5);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.notice.size() == 1; }, kWaitMs));
        if (!viaStop) {
            // And the new item's own answers follow.
            rig.statusChanged.clear();
            // Three status changes after the notice show the new item's own answers arriving after
            // the stale ones.
            ASSERT_TRUE(QTest::qWaitFor([&] { return rig.statusChanged.size() >= 3; }, kWaitMs));
        }
        EXPECT_EQ(rig.ended.size(), 0);
        // The new item, answered without a duration, is Buffering; after stop the state stays
        // Idle.
        EXPECT_EQ(rig.controller.state(), viaStop ? CastController::Idle : CastController::Buffering);
    }
}

TEST(AirPlayController, StopAndDisconnect)
{
    Rig rig;
    ASSERT_TRUE(rig.startPlaying(request(30, 120)));
    rig.controller.stop();
    // Stop sets Idle and resets position to 0 at once, without waiting for the /stop answer.
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    EXPECT_EQ(rig.controller.position(), 0.0);
    ASSERT_TRUE(rig.waitForRequests("/stop", 1));
    EXPECT_TRUE(rig.pollingHasStopped());
    EXPECT_EQ(rig.controller.state(), CastController::Idle);

    ASSERT_TRUE(rig.startPlaying(request(30, 120)));
    rig.controller.disconnectDevice();
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    // Disconnecting also sends a /stop, the second one seen.
    ASSERT_TRUE(rig.waitForRequests("/stop", 2));
    EXPECT_TRUE(rig.pollingHasStopped());

    // A connect still unanswered when the session closes reports nothing.
    rig.receiver.set("/server-info", { 0, false, true });
    rig.controller.connectDevice();
    rig.controller.disconnectDevice();
    ASSERT_TRUE(rig.waitForRequests("/server-info", 1));
    // 300 ms after the unanswered connect, neither connected nor failed may have fired.
    QTest::qWait(300);
    EXPECT_EQ(rig.failed.size(), 0);
    EXPECT_EQ(rig.connected.size(), 0);
}

// On a receiver that answers 600 ms late, nothing asked before a Stop or a disconnect reaches it after the
// /stop, and a disconnected controller polls no more.
TEST(AirPlayController, NothingAskedBeforeStopReachesTheReceiverAfterIt)
{
    for (bool disconnect : { false, true }) {
        SCOPED_TRACE(disconnect ? "disconnect" : "stop");
        Rig rig;
        ASSERT_TRUE(rig.startPlaying());
        AirPlayReceiver::Override late;
        late.delayMs = 600;
        // /stop is delayed too, so hasRequestsToFinish stays true across the whole cut-off.
        for (const QByteArray path : { "/rate", "/scrub", "/stop" })
            rig.receiver.set(path, late);
        // Only requests recorded after this index are compared.
        const qsizetype before = rig.receiver.requests().size();
        rig.controller.pause();
        rig.controller.play();
        rig.controller.seek(10);
        rig.controller.seek(20);
        if (disconnect)
            rig.controller.disconnectDevice();
        else
            rig.controller.stop();
        // Right after stop or disconnect, requests are still pending, so the controller reports
        // work left.
        EXPECT_TRUE(rig.controller.hasRequestsToFinish());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.controller.hasRequestsToFinish(); }, kWaitMs));
        // Anything still coming would be sent at once now; give it time to land.
        QTest::qWait(kPollMs * 8);

        QList<QByteArray> control;
        for (qsizetype i = before; i < rig.receiver.requests().size(); ++i) {
            const QByteArray path = rig.receiver.requests().at(i).path;
            // Polls are skipped so that only control requests are compared.
            if (!path.startsWith("/playback-info"))
                control.append(path);
        }
        // Pause (rate 0) and the first seek were sent at once. The play and the seek to 20, still
        // waiting behind them, never go out, and /stop comes last.
        EXPECT_EQ(control, (QList<QByteArray> { "/rate?value=0.000000", "/scrub?position=10.000", "/stop" }));
        EXPECT_FALSE(rig.controller.isPolling());
        EXPECT_EQ(rig.controller.state(), CastController::Idle);
        EXPECT_TRUE(rig.failed.isEmpty());
    }
}

// The cast session as the player's remote: loads, transport and the position arithmetic against real
// controllers and the loopback test receivers, with the real player bridge.
#include "engine/LeftThreads.h"
#include "tests/support/LoopGaps.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"
#include "tests/ui/cast/AirPlayReceiver.h"
#include "tests/ui/cast/ChromecastReceiver.h"
#include "tests/ui/cast/SoapRenderer.h"
#include "tests/ui/LoopbackHttpServer.h"
#include "ui/cast/AirPlayController.h"
#include "ui/cast/CastController.h"
#include "ui/cast/CastSession.h"
#include "tests/ui/cast/CastSessionTestSupport.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>

using kvr::engine::PlayerState;
using kvr::test::AirPlayReceiver;
using kvr::test::ChromecastReceiver;
using kvr::test::closedPort;
using kvr::test::diagnosticTexts;
using kvr::test::fixturePath;
using kvr::test::Player;
using kvr::test::SoapRenderer;
using kvr::ui::MediaSessionBridge;
using kvr::ui::cast::AirPlayController;
using kvr::ui::cast::CastController;
using kvr::ui::cast::CastSession;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kIdle = 0;
constexpr int kOpening = 1;
constexpr int kPlaying = 3;
constexpr int kPaused = 4;

bool waitFor(const std::function<bool()>& condition, int ms = kWaitMs)
{
    return QTest::qWaitFor(condition, ms);
}

// A player with a cast session and an AirPlay test receiver that the session knows by address.
struct Remote {
    Player p;
    AirPlayReceiver receiver;
    std::unique_ptr<CastSession> cast;
    std::unique_ptr<QSignalSpy> notice;
    QString id;
    QString name = QStringLiteral("AirPlay at 127.0.0.1");

    Remote()
    {
        QSettings().remove("cast");
        QSettings().remove("resume");
        p.bridge->setPlayPlaylist(false);
        cast = std::make_unique<CastSession>(p.bridge.get());
        notice = std::make_unique<QSignalSpy>(cast.get(), &CastSession::notice);
        id = QStringLiteral("airplay:manual-127.0.0.1:%1").arg(receiver.port());
        cast->addManual("airplay", QStringLiteral("127.0.0.1:%1").arg(receiver.port()));
        waitFor([&] { return cast->discovery().device(id) != nullptr; });
    }

    // Starts the cast; with wait, until the player is handed over.
    bool start(bool wait = true)
    {
        cast->start(id);
        if (auto* airPlay = qobject_cast<AirPlayController*>(cast->controller()))
            airPlay->setPollInterval(100);
        return !wait || waitFor([&] { return cast->status() == "Connected" && p.bridge->casting(); });
    }
    // Casts to the DLNA renderer "Loft" instead, described by `descriptions`, until the player is handed over.
    bool startOnLoft(kvr::test::LoopbackHttpServer& descriptions, SoapRenderer& renderer)
    {
        descriptions.answer("/desc.xml", 200, kvr::test::loftDescription(renderer.url("/avt")));
        cast->addManual("dlna", descriptions.url("/desc.xml").toString());
        if (!waitFor([&] { return cast->discovery().device("dlna:uuid:loft") != nullptr; }))
            return false;
        cast->start("dlna:uuid:loft");
        return waitFor([&] { return cast->status() == "Connected" && p.bridge->casting(); });
    }
    // The /play requests the receiver has had.
    qsizetype plays() const { return receiver.requestsTo("/play").size(); }
    bool waitPlays(qsizetype n)
    {
        return waitFor([&] { return plays() >= n && !cast->busy(); });
    }
    // Scripts the receiver's clock and waits until the controller has polled it.
    bool receiverAt(double seconds, double duration, double rate = 0.0)
    {
        receiver.setPlaying(seconds, rate, duration);
        return waitFor([&] {
            CastController* c = cast->controller();
            return c && c->state() == (rate > 0 ? CastController::Playing : CastController::Paused)
                && qAbs(c->position() - seconds) < (rate > 0 ? 5.0 : 1e-9) && c->duration() == duration;
        });
    }
    QString lastNotice() const { return notice->isEmpty() ? QString() : notice->last().at(0).toString(); }
};

} // namespace

TEST(CastSessionRemote, WithoutAReceiverItIsAtRest)
{
    QSettings().remove("cast");
    Player p;
    CastSession cast(p.bridge.get());
    QSignalSpy notice(&cast, &CastSession::notice);
    cast.load(fixturePath("hundred-seconds.mp4"), 0);
    cast.play();
    cast.pause();
    cast.seek(5'000'000);
    cast.setVolume(0.3);
    cast.stopPlayback();
    EXPECT_EQ(cast.position(), 0);
    EXPECT_EQ(cast.duration(), 0);
    EXPECT_EQ(cast.volume(), 1.0);
    EXPECT_EQ(cast.state(), kIdle);
    EXPECT_TRUE(cast.mode().isEmpty());
    EXPECT_TRUE(notice.isEmpty());
    EXPECT_TRUE(cast.diagnostics().isEmpty());
}

// The receiver's clock is moved onto the source's time line while a conversion that began in the middle
// plays, and held to the source's length; a stream without a known length takes the receiver's.
TEST(CastSessionRemote, PositionAndDurationFollowTheReceiver)
{
    Remote r;
    ASSERT_TRUE(r.start());

    const QString stream = QStringLiteral("http://127.0.0.1:%1/live/show.mp4").arg(closedPort());
    r.cast->load(stream, 0);
    ASSERT_TRUE(r.waitPlays(1));
    EXPECT_EQ(r.receiver.contentLocation, stream.toUtf8()) << "a network stream goes as it is";
    EXPECT_EQ(r.cast->mode(), "direct");
    ASSERT_TRUE(r.receiverAt(30.0, 300.0));
    EXPECT_EQ(r.cast->position(), 30'000'000);
    EXPECT_EQ(r.cast->duration(), 300'000'000);
    EXPECT_EQ(r.cast->state(), kPaused);
    EXPECT_EQ(r.p.bridge->clockUs(), 30'000'000);
    EXPECT_EQ(r.p.bridge->durationUs(), 300'000'000);

    // Vorbis goes to AirPlay as a conversion, which starts where the load asks for.
    r.cast->load(fixturePath("ten-minutes-five-seconds.mkv"), 600'000'000);
    ASSERT_TRUE(r.waitPlays(2));
    EXPECT_EQ(r.cast->mode(), "transcode");
    ASSERT_TRUE(r.receiverAt(4.0, 60.0));
    EXPECT_EQ(r.cast->position(), 604'000'000);
    ASSERT_TRUE(r.receiverAt(10.0, 60.0));
    // The probed length: 605 s and the encoder's last frame.
    const qint64 length = r.cast->duration();
    EXPECT_NEAR(double(length), 605e6, 0.1e6);
    EXPECT_EQ(r.cast->position(), length) << "held to the file's length";
    EXPECT_EQ(r.p.bridge->durationUs(), length);

    // Playing, the position runs on from the receiver's last report.
    ASSERT_TRUE(r.receiverAt(1.0, 60.0, 1.0));
    EXPECT_EQ(r.cast->state(), kPlaying);
    const qint64 first = r.cast->position();
    EXPECT_GE(first, 600'000'000);
    EXPECT_TRUE(waitFor([&] { return r.cast->position() > first; }));
}

TEST(CastSessionRemote, SeeksAreHeldToTheFileAndRestartAConversion)
{
    Remote r;
    ASSERT_TRUE(r.start());
    const QString file = fixturePath("hundred-seconds.mp4");
    r.p.bridge->restorePlaylist({ file }, -1);
    ASSERT_TRUE(r.p.bridge->openEntry(0));
    ASSERT_TRUE(r.waitPlays(1));
    EXPECT_EQ(r.cast->mode(), "direct");
    EXPECT_TRUE(
        diagnosticTexts(*r.cast).contains("hundred-seconds.mp4: direct — h264/aac in mp4 plays on the receiver as is"))
        << diagnosticTexts(*r.cast).join('\n').toStdString();
    ASSERT_TRUE(r.receiverAt(20.0, 100.0, 1.0));

    const struct {
        qint64 us;
        const char* scrub;
    } seeks[] = { { 500'000'000, "/scrub?position=99.000" }, { -5'000'000, "/scrub?position=0.000" },
        { 42'000'000, "/scrub?position=42.000" } };
    for (const auto& s : seeks) {
        SCOPED_TRACE(s.scrub);
        const qsizetype before = r.receiver.requestsTo("/scrub").size();
        r.cast->seek(s.us);
        ASSERT_TRUE(waitFor([&] { return r.receiver.requestsTo("/scrub").size() > before; }));
        EXPECT_EQ(r.receiver.requestsTo("/scrub").last().path, s.scrub);
    }
    EXPECT_EQ(r.plays(), 1) << "a direct load only moves the receiver";
    EXPECT_FALSE(diagnosticTexts(*r.cast).join('\n').contains("Restarting"));

    // The same file to a receiver that always gets a conversion: the seek restarts the stream there.
    r.cast->setAlwaysTranscode(r.id, true);
    r.notice->clear();
    ASSERT_TRUE(r.p.bridge->openEntry(0));
    ASSERT_TRUE(waitFor([&] { return r.cast->mode() == "transcode"; })) << "once the file has been read";
    EXPECT_EQ(r.lastNotice(),
        "Converting for " + r.name + " (transcoding requested) — uses more CPU; quality depends on the source");
    ASSERT_TRUE(r.waitPlays(2));
    const QByteArray firstStream = r.receiver.contentLocation;
    r.cast->seek(42'000'000);
    EXPECT_TRUE(diagnosticTexts(*r.cast).contains("Restarting the stream at 42.0 s"));
    EXPECT_EQ(r.cast->mode(), "transcode");
    ASSERT_TRUE(r.waitPlays(3));
    EXPECT_NE(r.receiver.contentLocation, firstStream) << "a new stream";
    EXPECT_EQ(r.receiver.startPosition.toDouble(), 0.0) << "which the receiver plays from its start";
    ASSERT_TRUE(r.receiverAt(0.0, 58.0));
    EXPECT_EQ(r.cast->position(), 42'000'000);
    EXPECT_EQ(r.cast->duration(), 100'000'000);
}

// Opening from the start of a load until the controller has it; connecting without a source is no open.
TEST(CastSessionRemote, StateWhileALoadIsPrepared)
{
    Remote r;
    r.receiver.set("/server-info", AirPlayReceiver::Override { 0, false, false, 1500 });
    ASSERT_TRUE(r.start(false));
    ASSERT_EQ(r.cast->controller()->state(), CastController::Connecting);
    EXPECT_EQ(r.cast->state(), kIdle);
    EXPECT_TRUE(r.cast->busy());

    r.cast->load(fixturePath("hundred-seconds.mp4"), 0);
    ASSERT_EQ(r.plays(), 0);
    EXPECT_EQ(r.cast->state(), kOpening);
    EXPECT_TRUE(r.cast->busy());
    r.cast->play();
    r.cast->pause();
    ASSERT_TRUE(waitFor([&] { return r.plays() == 1; }));
    EXPECT_TRUE(r.receiver.requestsTo("/rate").isEmpty()) << "play and pause are dropped while loading";
    EXPECT_EQ(diagnosticTexts(*r.cast).filter(QRegularExpression("^Loading http://127\\.0\\.0\\.1:\\d+/")).size(), 1);
    EXPECT_EQ(r.cast->status(), "Loading…");

    ASSERT_TRUE(waitFor([&] { return r.cast->state() == kPlaying; }));
    EXPECT_FALSE(r.cast->busy());
    r.cast->pause();
    ASSERT_TRUE(waitFor([&] { return !r.receiver.requestsTo("/rate").isEmpty(); }));
    EXPECT_EQ(r.receiver.requestsTo("/rate").last().path, "/rate?value=0.000000");
}

// Stopping while a load waits for the receiver drops that load: nothing starts playing afterwards.
TEST(CastSessionRemote, StopWhileALoadIsPreparedLoadsNothing)
{
    Remote r;
    r.receiver.set("/server-info", AirPlayReceiver::Override { 0, false, false, 1000 });
    ASSERT_TRUE(r.start(false));
    r.cast->setAlwaysTranscode(r.id, true);
    r.cast->load(fixturePath("hundred-seconds.mp4"), 0);
    ASSERT_EQ(r.cast->state(), kOpening);
    r.cast->stopPlayback();
    EXPECT_EQ(r.cast->state(), kIdle);
    ASSERT_TRUE(waitFor([&] { return r.cast->status() == "Connected"; }));
    QTest::qWait(1000);
    EXPECT_EQ(r.plays(), 0);
    EXPECT_EQ(diagnosticTexts(*r.cast).filter("Loading ").size(), 0);
}

// A cast that ends while a load is prepared leaves nothing behind for the next one.
TEST(CastSessionRemote, AnEndedCastLeavesNoLoadBehind)
{
    const std::pair<const char*, std::function<void(Remote&)>> ends[] = {
        { "an unreadable file",
            [](Remote& r) {
                r.p.bridge->restorePlaylist({ fixturePath("garbage.mp4") }, -1);
                r.p.bridge->openEntry(0);
                ASSERT_TRUE(waitFor([&] { return !r.cast->active(); }));
            } },
        { "stop while preparing",
            [](Remote& r) {
                r.cast->stop();
                r.cast->start(r.id);
                r.cast->load(fixturePath("hundred-seconds.mp4"), 0);
                ASSERT_EQ(r.cast->state(), kOpening);
                r.cast->stop();
            } },
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        Remote r;
        ASSERT_TRUE(r.start());
        r.receiver.set("/server-info", AirPlayReceiver::Override { 0, false, false, 1500 });
        ASSERT_NO_FATAL_FAILURE(end(r));
        EXPECT_FALSE(r.cast->active());
        EXPECT_FALSE(r.p.bridge->casting());

        r.cast->start(r.id);
        ASSERT_EQ(r.cast->controller()->state(), CastController::Connecting);
        EXPECT_EQ(r.cast->state(), kIdle) << "not Opening";
        ASSERT_TRUE(waitFor([&] { return r.cast->status() == "Connected"; }));
        EXPECT_FALSE(r.cast->busy());
        EXPECT_EQ(r.cast->state(), kIdle);
        EXPECT_EQ(r.cast->position(), 0);
        EXPECT_EQ(r.cast->duration(), 0);
        EXPECT_EQ(r.plays(), 0);
    }
}

// Also a named pipe nobody writes to: opened to probe it, it would hold the window until a writer came.
TEST(CastSessionRemote, AnUnreadableFileEndsTheCast)
{
    const std::string pipe = (kvr::test::scratchDirectory() / "pipe.mp4").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const QString& source : { fixturePath("garbage.mp4"), QString::fromStdString(pipe) }) {
        SCOPED_TRACE(source.toStdString());
        const QString said = QFileInfo(source).fileName() + " cannot be read";
        Remote r;
        ASSERT_TRUE(r.start());
        r.p.bridge->restorePlaylist({ source }, -1);
        r.p.bridge->openEntry(0);
        ASSERT_TRUE(waitFor([&] { return !r.cast->lastError().isEmpty(); }));
        EXPECT_EQ(r.cast->lastError(), said);
        EXPECT_EQ(r.lastNotice(), said);
        EXPECT_FALSE(r.cast->active());
        EXPECT_FALSE(r.p.bridge->casting());
        QTest::qWait(300);
        EXPECT_EQ(r.p.session.state(), PlayerState::Idle) << "no local resume";
        EXPECT_EQ(r.plays(), 0);
    }
}

// The media's folder stops answering as a whole (every call waits: a stat, an open, a read). A load from it holds
// neither the window nor Stop nor a local item cast meanwhile, it says so, and once the folder answers the loads that
// were superseded meanwhile send nothing to the receiver. A session that goes while such a load waits goes at once.
// A subtitle file beside an item that stops answering alone holds nothing either.
TEST(CastSessionRemote, ALoadFromASilentMountHoldsNothing)
{
    const kvr::test::Watchdog watchdog("cast from a silent mount", std::chrono::seconds(150));
    const kvr::test::StallingMount mount(kvr::test::folderOfCopies("cast-silent-source", "hundred-seconds.mp4",
        { "Film.mp4", "Other.mp4", "Other.srt", "Third.mp4", "Third.srt" }));
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    const QString film = QString::fromStdString(mount.path("Film.mp4").string());
    const QString other = QString::fromStdString(mount.path("Other.mp4").string());
    const QString third = QString::fromStdString(mount.path("Third.mp4").string());
    const QString local = fixturePath("clip.mp4");
    const QString waiting = "Other.mp4 is not answering; the cast waits for it";

    qint64 controlGap = 0;
    {
        Remote r;
        ASSERT_TRUE(r.start());
        {
            kvr::test::LoopGaps gaps;
            r.cast->load(film, 0);
            ASSERT_TRUE(r.waitPlays(1));
            controlGap = gaps.now();
        }
        EXPECT_EQ(r.cast->mode(), "direct");

        // Only the subtitle file beside an item stops answering: the item goes without it (AirPlay would have it
        // burned into the picture).
        r.p.bridge->setAutoLoadSubtitles(true);
        mount.stallFile("Third.srt");
        r.cast->load(third, 0);
        ASSERT_TRUE(r.waitPlays(2));
        EXPECT_EQ(r.cast->mode(), "direct");
        EXPECT_TRUE(diagnosticTexts(*r.cast).contains(
            "Subtitles: the files beside Third.mp4 are not answering — none is sent"));

        mount.stallAll();
        qint64 gap = 0;
        {
            kvr::test::LoopGaps gaps;
            r.cast->load(other, 0);
            ASSERT_TRUE(waitFor([&] { return r.lastNotice() == waiting; })) << r.lastNotice().toStdString();
            gap = gaps.now();
        }
        std::printf("longest window gap: %lld ms loading from the mount answering, %lld ms silent\n",
            static_cast<long long>(controlGap), static_cast<long long>(gap));
        EXPECT_LT(gap, controlGap + 200);
        EXPECT_TRUE(mount.held());
        EXPECT_EQ(r.cast->state(), kOpening);
        EXPECT_EQ(r.cast->status(), "Other.mp4 is not answering");
        EXPECT_TRUE(diagnosticTexts(*r.cast).contains("Other.mp4 is not answering; the load waits for it"));

        // A local item meanwhile, then the silent one again and Stop.
        r.cast->load(local, 0);
        ASSERT_TRUE(r.waitPlays(3));
        EXPECT_TRUE(
            diagnosticTexts(*r.cast).contains("clip.mp4: direct — h264/aac in mp4 plays on the receiver as is"));
        const QByteArray played = r.receiver.contentLocation;
        r.notice->clear();
        r.cast->load(other, 0);
        EXPECT_EQ(r.cast->state(), kOpening);
        ASSERT_TRUE(waitFor([&] { return r.lastNotice() == waiting; }));
        r.p.bridge->stop();
        EXPECT_EQ(r.cast->state(), kIdle);
        EXPECT_FALSE(r.cast->busy());
        EXPECT_EQ(r.cast->status(), "Connected");

        mount.unstall();
        ASSERT_TRUE(waitFor([] { return kvr::engine::leftThreadsRunning() == 0; }));
        // Their answers are on their way to the window's thread now.
        QTest::qWait(500);
        EXPECT_EQ(r.plays(), 3);
        EXPECT_EQ(r.receiver.contentLocation, played);
        EXPECT_TRUE(diagnosticTexts(*r.cast).filter("Other.mp4:").isEmpty())
            << diagnosticTexts(*r.cast).join('\n').toStdString();
    }
    {
        SCOPED_TRACE("the session goes while a load waits");
        Remote r;
        ASSERT_TRUE(r.start());
        mount.stallAll();
        r.cast->load(other, 0);
        ASSERT_TRUE(waitFor([&] { return mount.held(); }));
        QElapsedTimer ending;
        ending.start();
        r.cast.reset();
        EXPECT_LT(ending.elapsed(), 500);
        mount.unstall();
        ASSERT_TRUE(waitFor([] { return kvr::engine::leftThreadsRunning() == 0; }));
        QTest::qWait(200);
        EXPECT_EQ(r.plays(), 0);
    }
}

// A renderer without a rendering control service gets no volume command; the user is told.
TEST(CastSessionRemote, AReceiverWithoutVolumeControlIsNamed)
{
    SoapRenderer renderer;
    kvr::test::LoopbackHttpServer descriptions;
    Remote r;
    ASSERT_TRUE(r.startOnLoft(descriptions, renderer));
    r.notice->clear();
    r.p.bridge->setVolume(0.5);
    ASSERT_EQ(r.notice->size(), 1);
    EXPECT_EQ(r.lastNotice(), "Loft does not offer volume control");
    EXPECT_EQ(r.cast->volume(), 1.0);
    QTest::qWait(300);
    for (const SoapRenderer::Request& request : renderer.requests())
        EXPECT_NE(request.action, "SetVolume");
}

// A Matroska file with text subtitles to the Cast v2 receiver, then on to AirPlay mid-play, then stopped.
TEST(CastSessionRemote, CastsToChromecastAndSwitchesToAirPlay)
{
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend for Qt";
    ChromecastReceiver chromecast(fixturePath("kvr-test-receiver.pem"));
    // The player prefers English subtitles: multi.mkv's text track goes along.
    QSettings().setValue("prefs/subtitleLanguage", "eng");
    Remote r;
    QSettings().remove("prefs/subtitleLanguage");
    const QString castAt = QStringLiteral("127.0.0.1:%1").arg(chromecast.port());
    const QString castId = "chromecast:manual-" + castAt;
    r.cast->addManual("chromecast", castAt);
    ASSERT_TRUE(waitFor([&] { return r.cast->discovery().device(castId) != nullptr; }));
    r.cast->start(castId);
    ASSERT_TRUE(waitFor([&] { return r.cast->status() == "Connected" && r.p.bridge->casting(); }));

    const QString file = fixturePath("multi.mkv");
    r.p.bridge->restorePlaylist({ file }, -1);
    ASSERT_TRUE(r.p.bridge->openEntry(0));
    using Cast = ChromecastReceiver;
    ASSERT_TRUE(waitFor([&] { return !chromecast.messagesOfType(Cast::kMedia, "LOAD").isEmpty(); }));
    const QJsonObject media = chromecast.messagesOfType(Cast::kMedia, "LOAD").last().json.value("media").toObject();
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(r.cast->server().port());
    EXPECT_TRUE(media.value("contentId").toString().startsWith(base))
        << media.value("contentId").toString().toStdString();
    const QJsonArray tracks = media.value("tracks").toArray();
    ASSERT_EQ(tracks.size(), 1);
    EXPECT_EQ(tracks[0].toObject().value("trackContentType").toString(), "text/vtt");
    EXPECT_TRUE(tracks[0].toObject().value("trackContentId").toString().startsWith(base));
    EXPECT_TRUE(
        diagnosticTexts(*r.cast).filter(QRegularExpression("^Subtitles sent as WebVTT \\(\\d+ cues bytes\\)$")).size()
        == 1);
    ASSERT_TRUE(waitFor([&] { return r.p.bridge->state() == MediaSessionBridge::State::Playing; }));

    // The receiver is 1.5 s in when the user switches.
    QJsonObject entry { { "mediaSessionId", chromecast.mediaSessionId() }, { "playerState", "PLAYING" },
        { "currentTime", 1.5 }, { "media", QJsonObject { { "contentId", media.value("contentId") } } } };
    chromecast.sendMediaStatus(entry);
    ASSERT_TRUE(waitFor([&] { return r.cast->position() >= 1'500'000; }));
    r.cast->start(r.id);
    if (auto* airPlay = qobject_cast<AirPlayController*>(r.cast->controller()))
        airPlay->setPollInterval(100);
    EXPECT_TRUE(r.p.bridge->casting());
    ASSERT_TRUE(r.waitPlays(1));
    EXPECT_TRUE(r.p.bridge->casting());
    EXPECT_EQ(r.cast->deviceId(), r.id);
    EXPECT_EQ(r.p.bridge->currentEntry(), file);
    ASSERT_TRUE(r.receiverAt(0.0, 10.0));
    EXPECT_GE(r.cast->position(), 1'500'000) << "the same source at the old position";
    EXPECT_LT(r.cast->position(), 3'000'000);

    ASSERT_TRUE(r.receiverAt(0.2, 10.0, 1.0));
    r.cast->stop();
    ASSERT_TRUE(waitFor([&] { return !r.receiver.requestsTo("/stop").isEmpty(); }));
    EXPECT_EQ(r.receiver.requestsTo("/stop").last().method, "POST");
    EXPECT_FALSE(r.p.bridge->casting());
}

// A seek and at once the next item, again and again, on a renderer behind a slow link that holds each request
// a random time and, once a fetch got 404, ignores every later item (as a real one did): the previous item is
// still served when the seek makes the renderer open it again, and the next one plays every time.
TEST(CastSessionRemote, SeekThenNextOnASlowRendererPlaysTheNextItem)
{
    SoapRenderer renderer;
    renderer.strict = true;
    kvr::test::LoopbackHttpServer descriptions;
    Remote r;
    ASSERT_TRUE(r.startOnLoft(descriptions, renderer));

    const QString file = fixturePath("hundred-seconds.mp4");
    const auto lastUri = [&] {
        const QByteArray body = renderer.requestsFor("SetAVTransportURI").last().body;
        const qsizetype from = body.indexOf("<CurrentURI>") + 12;
        return body.mid(from, body.indexOf("</CurrentURI>") - from);
    };
    const auto playingItem = [&](qsizetype loads) {
        return waitFor([&] {
            return renderer.requestsFor("SetAVTransportURI").size() == loads && renderer.currentUri == lastUri()
                && renderer.transportState == "PLAYING" && r.cast->controller()
                && !r.cast->controller()->hasRequestsToFinish();
        });
    };
    r.cast->load(file, 0);
    ASSERT_TRUE(playingItem(1));
    renderer.slowMs = { 100, 900 };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        r.cast->seek(30'000'000);
        r.cast->load(file, 0);
        ASSERT_TRUE(playingItem(round + 2));
        ASSERT_FALSE(renderer.broken);
    }
    for (const QByteArray& fetch : renderer.fetches)
        EXPECT_FALSE(fetch.startsWith("404 ")) << fetch.constData();
    for (const QString& line : diagnosticTexts(*r.cast))
        EXPECT_FALSE(line.endsWith("-> 404")) << line.toStdString();
    // Only the item playing is still published.
    EXPECT_EQ(r.cast->server().entryCount(), 1);
}

// Stop Casting while a load's Play or a Seek is still on its way to a renderer behind a slow link: the renderer
// fetches the item when it applies them, before the Stop reaches it. The item is still served then (a 404 would
// leave a real renderer refusing every later item), and goes once the Stop has been answered.
TEST(CastSessionRemote, StopWithAPlayOrSeekOnTheWireGivesNo404)
{
    const struct {
        const char* name;
        bool seek;
    } rows[] = { { "the load's Play", false }, { "a Seek", true } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SoapRenderer renderer;
        renderer.strict = true;
        kvr::test::LoopbackHttpServer descriptions;
        Remote r;
        ASSERT_TRUE(r.startOnLoft(descriptions, renderer));
        const QString file = fixturePath("hundred-seconds.mp4");
        if (row.seek) {
            r.cast->load(file, 0);
            ASSERT_TRUE(waitFor([&] {
                return renderer.transportState == "PLAYING" && !r.cast->controller()->hasRequestsToFinish()
                    && r.cast->state() == kPlaying;
            }));
        }
        renderer.slowMs = { 600, 600 };
        const QByteArray onTheWire = row.seek ? "Seek" : "Play";
        if (row.seek)
            r.cast->seek(30'000'000);
        else
            r.cast->load(file, 0);
        ASSERT_TRUE(waitFor([&] { return renderer.requestsFor(onTheWire).size() == 1; }));
        const qsizetype fetchesBefore = renderer.fetches.size();
        r.cast->stop();
        EXPECT_FALSE(r.p.bridge->casting());

        ASSERT_TRUE(waitFor([&] { return r.cast->server().entryCount() == 0; }));
        EXPECT_EQ(renderer.applied().last(), "Stop");
        EXPECT_EQ(renderer.transportState, "STOPPED");
        ASSERT_GT(renderer.fetches.size(), fetchesBefore)
            << "the renderer fetched the item when " << onTheWire.constData();
        for (const QByteArray& fetch : renderer.fetches)
            EXPECT_FALSE(fetch.startsWith("404 ")) << fetch.constData();
        EXPECT_FALSE(renderer.broken);
    }
}

// Two quick presses of the play/pause key while the receiver answers slowly: its state changes only with the
// status asked for after the pause was answered, so the second press goes by what the first asked for. One
// pause and one play reach the receiver, and once it has shown that, a third press pauses again.
TEST(CastSessionRemote, TwoTogglesInsideOneSlowAnswerSendOnePause)
{
    const struct {
        const char* name;
        bool dlna;
    } rows[] = { { "AirPlay", false }, { "DLNA", true } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SoapRenderer renderer;
        renderer.strict = true;
        kvr::test::LoopbackHttpServer descriptions;
        Remote r;
        MediaSessionBridge& bridge = *r.p.bridge;
        bridge.restorePlaylist({ fixturePath("hundred-seconds.mp4") }, -1);
        if (row.dlna) {
            ASSERT_TRUE(r.startOnLoft(descriptions, renderer));
            ASSERT_TRUE(bridge.openEntry(0));
            ASSERT_TRUE(waitFor([&] { return renderer.transportState == "PLAYING"; }));
        } else {
            ASSERT_TRUE(r.start());
            ASSERT_TRUE(bridge.openEntry(0));
            ASSERT_TRUE(r.waitPlays(1));
            ASSERT_TRUE(r.receiverAt(0.2, 100.0, 1.0));
        }
        ASSERT_TRUE(waitFor([&] { return bridge.state() == MediaSessionBridge::State::Playing; }));

        // Each request, polls too, answered 800 ms late.
        if (row.dlna) {
            renderer.slowMs = { 800, 800 };
        } else {
            r.receiver.set("/rate", AirPlayReceiver::Override { 0, false, false, 800 });
            r.receiver.set("/playback-info", AirPlayReceiver::Override { 0, false, false, 800 });
        }
        const auto sent = [&] {
            QList<QByteArray> requests;
            if (row.dlna) {
                for (const SoapRenderer::Request& request : renderer.requests())
                    if (request.action == "Pause" || request.action == "Play")
                        requests.append(request.action);
            } else {
                for (const AirPlayReceiver::Request& request : r.receiver.requestsTo("/rate"))
                    requests.append(request.path.endsWith("value=0.000000") ? "Pause" : "Play");
            }
            return requests;
        };
        const qsizetype before = sent().size();
        const auto since = [&] { return sent().mid(before); };
        bridge.togglePlayPause();
        ASSERT_TRUE(waitFor([&] { return since().size() == 1; }));
        bridge.togglePlayPause();
        ASSERT_TRUE(waitFor([&] { return since().size() == 2; }));
        EXPECT_EQ(since(), (QList<QByteArray> { "Pause", "Play" }));

        // Once the receiver has shown the play, the next press pauses.
        ASSERT_TRUE(waitFor(
            [&] { return r.cast->requestedState() < 0 && r.cast->controller()->state() == CastController::Playing; }));
        bridge.togglePlayPause();
        ASSERT_TRUE(waitFor([&] { return since().size() == 3; }));
        EXPECT_EQ(since(), (QList<QByteArray> { "Pause", "Play", "Pause" }));
    }
}

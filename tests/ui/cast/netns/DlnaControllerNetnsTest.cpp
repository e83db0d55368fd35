// The DLNA controller against a real renderer: gmediarender in the peer's namespace (renderer-peer.sh) fetches
// the media from our media server in this one. Each case gets a fresh renderer (a renderer reused right after
// an item ended may ignore the next one). Run only through scripts/netns-run.sh (ctest: DlnaControllerNetns.*).
#include "tests/support/TestSupport.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/cast/netns/RendererQueries.h"
#include "ui/cast/CastServer.h"
#include "ui/cast/DlnaController.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using kvr::ui::cast::CastController;
using kvr::ui::cast::CastDevice;
using kvr::ui::cast::CastServer;
using kvr::ui::cast::DlnaController;
using kvr::ui::cast::LoadRequest;

namespace {

constexpr int kWaitMs = 30000;

#define REQUIRE_NETNS()                                                                                                \
    if (kvr::test::netnsPeer().empty())                                                                                \
    GTEST_SKIP() << "runs only inside the network namespace harness (scripts/netns-run.sh)"

CastDevice renderer()
{
    const QString base = QStringLiteral("http://%1:49494").arg(QString::fromStdString(kvr::test::netnsPeer()));
    CastDevice d;
    d.id = "dlna:test";
    d.type = 2;
    d.name = "KvrTest";
    d.address = QHostAddress(QString::fromStdString(kvr::test::netnsPeer()));
    d.port = 49494;
    d.avTransportUrl = QUrl(base + "/upnp/control/rendertransport1");
    d.renderingControlUrl = QUrl(base + "/upnp/control/rendercontrol1");
    return d;
}

// Our media server for the renderer, a connected controller and spies on what they report.
struct Rig {
    CastServer server;
    DlnaController controller { renderer() };
    QSignalSpy served { &server, &CastServer::requestServed };
    QSignalSpy connected { &controller, &CastController::connected };
    QSignalSpy ended { &controller, &CastController::ended };
    QSignalSpy failed { &controller, &CastController::failed };
    QSignalSpy notice { &controller, &CastController::notice };

    bool start()
    {
        QString error;
        if (!server.start(QHostAddress(QString::fromStdString(kvr::test::netnsPeer())), &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        controller.connectDevice();
        return QTest::qWaitFor([&] { return !connected.isEmpty() || !failed.isEmpty(); }, kWaitMs)
            && connected.size() == 1;
    }
    LoadRequest publish(const std::string& fixture, const QString& mime, bool video)
    {
        LoadRequest r;
        EXPECT_TRUE(std::filesystem::exists(kvr::test::fixture(fixture))) << fixture;
        r.url = server.publishFile(QString::fromStdString(kvr::test::fixture(fixture).string()), mime);
        r.contentType = mime;
        r.title = QString::fromStdString(fixture);
        r.video = video;
        return r;
    }
    bool waitForState(int state)
    {
        return QTest::qWaitFor(
                   [&] { return controller.state() == state || controller.state() == CastController::Error; }, kWaitMs)
            && controller.state() == state;
    }
    bool rendererFetched() const
    {
        for (const QList<QVariant>& line : served)
            if (line.at(0).toString().startsWith("GET ") && !line.at(0).toString().contains(" -> 4"))
                return true;
        return false;
    }
    std::string failure() const
    {
        return failed.isEmpty() ? std::string() : failed.last().at(0).toString().toStdString();
    }
};

// The renderer's own answer to GetPositionInfo, asked directly: its transport state and RelTime in seconds
// (-1 when it did not answer).
struct RendererPosition {
    QString state;
    double seconds = -1;
};

RendererPosition rendererPosition(QNetworkAccessManager& network)
{
    RendererPosition at;
    const QUrl control = renderer().avTransportUrl;
    at.state = kvr::test::soapValue(
        kvr::test::askRenderer(network, control, QStringLiteral("GetTransportInfo")), "CurrentTransportState");
    const QString relTime
        = kvr::test::soapValue(kvr::test::askRenderer(network, control, QStringLiteral("GetPositionInfo")), "RelTime");
    if (!relTime.isEmpty())
        at.seconds = DlnaController::parseHms(relTime).value_or(-1.0);
    return at;
}

} // namespace

// A cast that starts in the middle of a 60 s clip: the renderer, which says PLAYING while it still loads the item
// and ignores a seek meanwhile, is found playing near 30 s without having played its way there from 0:00.
TEST(DlnaControllerNetns, StartsAtTheStartPosition)
{
    REQUIRE_NETNS();
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.failure();
    LoadRequest r = rig.publish("sixty-seconds.mp4", "video/mp4", true);
    r.startSeconds = 30.0;
    r.durationSeconds = 60.0;
    rig.controller.load(r);
    ASSERT_TRUE(rig.waitForState(CastController::Playing)) << rig.failure();

    QNetworkAccessManager network;
    RendererPosition at;
    // The furthest it played short of the start: from 0:00 it would pass every second on the way there.
    double furthestShort = 0.0;
    // Long enough for a renderer playing from 0:00 to get there too, so that such a start fails below.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            at = rendererPosition(network);
            if (at.state != "PLAYING")
                return false;
            if (at.seconds >= 28.0)
                return true;
            furthestShort = std::max(furthestShort, at.seconds);
            return false;
        },
        2 * kWaitMs))
        << "the renderer is at " << at.seconds << " s, " << at.state.toStdString();
    EXPECT_LE(at.seconds, 40.0);
    // A moment of the beginning may play while a seek is on its way; never most of the way to the start.
    EXPECT_LT(furthestShort, 10.0);
    std::printf("renderer at %.1f s, furthest short of it %.1f s\n", at.seconds, furthestShort);
    EXPECT_TRUE(rig.failed.isEmpty()) << rig.failure();
}

TEST(DlnaControllerNetns, PlaysAnMp3ToItsEnd)
{
    REQUIRE_NETNS();
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.failure();
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.controller.volume() == 1.0; }, kWaitMs));

    rig.controller.load(rig.publish("six-seconds.mp3", "audio/mpeg", false));
    EXPECT_EQ(rig.controller.state(), CastController::Loading);
    ASSERT_TRUE(rig.waitForState(CastController::Playing)) << rig.failure();
    EXPECT_TRUE(rig.rendererFetched());
    // The position advances from poll to poll.
    const double first = rig.controller.position();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.controller.position() >= first + 1.0; }, kWaitMs))
        << "stuck at " << rig.controller.position();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.ended.isEmpty(); }, kWaitMs)) << rig.failure();
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    EXPECT_FALSE(rig.controller.isPolling());

    // Pause while stopped is refused with a UPnP fault: a notice, nothing else.
    rig.controller.pause();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.notice.isEmpty(); }, kWaitMs));
    EXPECT_EQ(rig.notice.at(0).at(0).toString().toStdString(),
        "KvrTest refused Pause: UPnP error 501 Transition to PAUSE not allowed; allowed=PLAY [HTTP 500]");
    QTest::qWait(2000);
    EXPECT_EQ(rig.ended.size(), 1);
    EXPECT_EQ(rig.notice.size(), 1);
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    EXPECT_TRUE(rig.failed.isEmpty()) << rig.failure();
}

TEST(DlnaControllerNetns, SeeksStopsAndReportsARefusedPause)
{
    REQUIRE_NETNS();
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.failure();
    LoadRequest r = rig.publish("thirty-seconds.mp4", "video/mp4", true);
    rig.controller.load(r);
    ASSERT_TRUE(rig.waitForState(CastController::Playing)) << rig.failure();
    EXPECT_TRUE(rig.rendererFetched());

    // RelTime jumps to the target: far past what playing on would reach meanwhile.
    rig.controller.seek(20.0);
    QSignalSpy status(&rig.controller, &CastController::statusChanged);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !status.isEmpty() && rig.controller.position() >= 20.0 && rig.controller.position() < 29.0; },
        kWaitMs))
        << "at " << rig.controller.position();

    rig.controller.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.controller.isPolling(); }, kWaitMs));
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    EXPECT_DOUBLE_EQ(rig.controller.position(), 0.0);

    rig.controller.pause();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.notice.isEmpty(); }, kWaitMs));
    // After a stop the renderer names SEEK among the allowed transitions too.
    const QString refused = rig.notice.at(0).at(0).toString();
    EXPECT_TRUE(
        refused.startsWith("KvrTest refused Pause: UPnP error 501 Transition to PAUSE not allowed; allowed=PLAY"))
        << refused.toStdString();
    EXPECT_TRUE(refused.endsWith(" [HTTP 500]")) << refused.toStdString();
    QTest::qWait(1500);
    EXPECT_TRUE(rig.ended.isEmpty());
    EXPECT_TRUE(rig.failed.isEmpty()) << rig.failure();
}

TEST(DlnaControllerNetns, PlaysMpegTs)
{
    REQUIRE_NETNS();
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.failure();
    rig.controller.load(rig.publish("four-seconds.ts", "video/mp2t", true));
    ASSERT_TRUE(rig.waitForState(CastController::Playing)) << rig.failure();
    EXPECT_TRUE(rig.rendererFetched());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.ended.isEmpty(); }, kWaitMs)) << rig.failure();
    EXPECT_EQ(rig.ended.size(), 1);
}

// Discovery on a real network, against peers in a second namespace. Run only through scripts/netns-run.sh
// (ctest: CastDiscoveryNetns.*); anywhere else every case skips, so nothing is ever sent on this machine's own
// interfaces.
#include "tests/support/TestSupport.h"
#include "ui/cast/CastDiscovery.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using kvr::ui::cast::CastDevice;
using kvr::ui::cast::CastDiscovery;

namespace {

constexpr int kWaitMs = 30000;

#define REQUIRE_NETNS()                                                                                                \
    if (kvr::test::netnsPeer().empty())                                                                                \
    GTEST_SKIP() << "runs only inside the network namespace harness (scripts/netns-run.sh)"

// The 65-byte burst datagrams the listener in the peer's namespace recorded from this namespace.
int burstsHeard()
{
    const QByteArray expected
        = CastDiscovery::buildQuery({ { "_googlecast", "_tcp", "local" }, { "_airplay", "_tcp", "local" } }, 12, 0)
              .mid(2)
              .toHex();
    const std::string self = std::string(std::getenv("KVR_NETNS_SELF") ? std::getenv("KVR_NETNS_SELF") : "") + ":";
    std::string text = kvr::test::readFile(kvr::test::netnsDirectory() / "queries.log");
    // A line still being written is counted next time.
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream log(text);
    int count = 0;
    std::string sender, hex;
    int length = 0;
    while (log >> sender >> length >> hex) {
        if (sender.rfind(self, 0) != 0)
            continue;
        EXPECT_EQ(length, 65) << "only burst queries are sent: " << hex;
        EXPECT_EQ(QByteArray::fromStdString(hex).mid(4), expected) << hex;
        ++count;
    }
    return count;
}

} // namespace

TEST(CastDiscoveryNetns, Mdns)
{
    REQUIRE_NETNS();
    // The namespace's veth is the one usable interface: lo has no multicast flag.
    const auto interfaces = CastDiscovery::usableInterfaces();
    ASSERT_EQ(interfaces.size(), 1);
    EXPECT_EQ(interfaces.first().name(), "kvr-veth-a");

    CastDiscovery discovery;
    discovery.start();
    EXPECT_EQ(discovery.openSocketCount(), 2) << "one mDNS and one SSDP socket on the veth";

    const QString castId = QStringLiteral("chromecast:7f3a9c2e51b04d6a");
    const QString airPlayId = QStringLiteral("airplay:AA:BB:CC:DD:EE:01");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return discovery.device(castId) != nullptr && discovery.device(airPlayId) != nullptr; }, kWaitMs))
        << "receivers heard: " << discovery.devices().size();

    const QHostAddress peer(QString::fromStdString(kvr::test::netnsPeer()));
    const CastDevice cast = *discovery.device(castId);
    EXPECT_EQ(cast.type, 0);
    EXPECT_EQ(cast.name, "Den Speaker");
    EXPECT_EQ(cast.model, "Chromecast Audio");
    EXPECT_EQ(cast.port, 8009);
    EXPECT_EQ(cast.address, peer);
    EXPECT_FALSE(cast.manual);

    const CastDevice airPlay = *discovery.device(airPlayId);
    EXPECT_EQ(airPlay.type, 1);
    EXPECT_EQ(airPlay.name, "Mr. Smith's TV");
    EXPECT_EQ(airPlay.model, "AppleTV3,2");
    EXPECT_EQ(airPlay.port, 7000);
    EXPECT_EQ(airPlay.address, peer);
    // The same answer places "Aimed TV" on this machine's own address: heard whole, never listed, so no
    // connection can go there.
    const QString aimed = CastDiscovery::nameKey({ "Aimed TV", "_airplay", "_tcp", "local" });
    ASSERT_TRUE(discovery.pendingServices().contains(aimed));
    EXPECT_EQ(discovery.pendingServices().value(aimed).port, 7011);
    EXPECT_EQ(discovery.device(QStringLiteral("airplay:AA:BB:CC:DD:EE:0A")), nullptr);
    const QHostAddress self(QString::fromLocal8Bit(qgetenv("KVR_NETNS_SELF")));
    EXPECT_TRUE(CastDiscovery::isThisMachine(self));
    EXPECT_FALSE(CastDiscovery::isThisMachine(peer));
    for (const CastDevice& device : discovery.devices())
        EXPECT_NE(device.address, self) << device.name.toStdString();
    EXPECT_EQ(discovery.devices().size(), 2);

    // Asking again opens no second set of sockets.
    discovery.start();
    EXPECT_EQ(discovery.openSocketCount(), 2);
}

TEST(CastDiscoveryNetns, Bursts)
{
    REQUIRE_NETNS();
    constexpr int kIntervalMs = 400;

    // Switched off, a registry opens nothing and sends nothing; the count at the end shows nothing arrived.
    qputenv("KESTRUNE_CAST_DISCOVERY", "off");
    {
        CastDiscovery off;
        off.setQueryInterval(kIntervalMs);
        int offSent = 0;
        off.setQueryObserver([&](const QByteArray&) { ++offSent; });
        off.start();
        off.rescan(true);
        EXPECT_EQ(off.openSocketCount(), 0);
        EXPECT_FALSE(off.queryTimerActive());
        EXPECT_EQ(offSent, 0);
    }
    qputenv("KESTRUNE_CAST_DISCOVERY", "on");

    CastDiscovery discovery;
    discovery.setQueryInterval(kIntervalMs);
    int sent = 0;
    discovery.setQueryObserver([&](const QByteArray& datagram) {
        EXPECT_EQ(datagram.size(), 65);
        ++sent;
    });

    // start: three bursts, then the timer stops.
    discovery.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !discovery.queryTimerActive(); }, kWaitMs));
    EXPECT_EQ(sent, 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return burstsHeard() >= 3; }, kWaitMs)) << burstsHeard();

    // rescan(true): one now and one per interval for as long as it lasts.
    discovery.rescan(true);
    EXPECT_EQ(sent, 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent >= 4 + 4; }, kWaitMs)) << sent;
    EXPECT_TRUE(discovery.queryTimerActive());

    // rescan(false): the two bursts still owed, then none.
    discovery.rescan(false);
    const int atStop = sent;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !discovery.queryTimerActive(); }, kWaitMs));
    EXPECT_EQ(sent, atStop + 2);

    ASSERT_TRUE(QTest::qWaitFor([&] { return burstsHeard() >= sent; }, kWaitMs)) << burstsHeard() << " of " << sent;
    // Nothing follows once the timer has stopped, and nothing reached the listener that was not sent.
    QTest::qWait(4 * kIntervalMs);
    EXPECT_EQ(burstsHeard(), sent);
    EXPECT_FALSE(discovery.queryTimerActive());
}

TEST(CastDiscoveryNetns, Ssdp)
{
    REQUIRE_NETNS();
    const QString uuid
        = QString::fromStdString(kvr::test::readFile(kvr::test::netnsDirectory() / "renderer-uuid")).trimmed();
    ASSERT_FALSE(uuid.isEmpty()) << "the renderer peer writes its UUID";
    const QString id = QStringLiteral("dlna:uuid:") + uuid;

    CastDiscovery discovery;
    QSignalSpy failed(&discovery, &CastDiscovery::manualFailed);
    discovery.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return discovery.device(id) != nullptr; }, kWaitMs))
        << "receivers heard: " << discovery.devices().size();

    const QHostAddress peer(QString::fromStdString(kvr::test::netnsPeer()));
    const CastDevice renderer = *discovery.device(id);
    // The renderer takes the next port when its own is busy: LOCATION says which.
    const QUrl description = renderer.descriptionUrl;
    EXPECT_EQ(description.scheme(), "http");
    EXPECT_EQ(QHostAddress(description.host()), peer);
    EXPECT_EQ(description.path(), "/description.xml");
    EXPECT_GE(description.port(), 49494);
    const QString base = QStringLiteral("http://%1:%2").arg(peer.toString()).arg(description.port());
    EXPECT_EQ(renderer.type, 2);
    EXPECT_EQ(renderer.name, "KvrTest");
    EXPECT_TRUE(renderer.model.contains("gmediarender")) << renderer.model.toStdString();
    EXPECT_EQ(renderer.address, peer);
    EXPECT_EQ(renderer.port, description.port());
    EXPECT_EQ(renderer.avTransportUrl, QUrl(base + "/upnp/control/rendertransport1"));
    EXPECT_EQ(renderer.renderingControlUrl, QUrl(base + "/upnp/control/rendercontrol1"));
    EXPECT_FALSE(renderer.manual);
    EXPECT_EQ(discovery.devices().size(), 1);

    // Added by hand from its description URL it is the same renderer, now kept as manual.
    discovery.addManual(2, description.toString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return discovery.device(id)->manual || !failed.isEmpty(); }, kWaitMs));
    ASSERT_TRUE(failed.isEmpty()) << failed.first().first().toString().toStdString();
    EXPECT_EQ(discovery.devices().size(), 1);
    EXPECT_EQ(discovery.manualDevices().size(), 1);
    EXPECT_EQ(discovery.device(id)->avTransportUrl, renderer.avTransportUrl);
}

// A renderer on this machine, described on this machine's own LAN address, may name this machine's addresses,
// loopback too, found or entered by hand: the user reached it there. (From another machine neither is taken:
// DlnaControllerNetns.ControlAddressesOnThisMachineOnlyFromThisMachine.)
TEST(CastDiscoveryNetns, ThisMachinesDescriptionMayNameItsOwnAddresses)
{
    REQUIRE_NETNS();
    const QHostAddress self(QString::fromLocal8Bit(std::getenv("KVR_NETNS_SELF")));
    ASSERT_FALSE(self.isNull());
    QTcpServer server;
    ASSERT_TRUE(server.listen(self, 0));
    QByteArray body;
    QObject::connect(&server, &QTcpServer::newConnection, [&server, &body] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &body] {
                if (!socket->readAll().contains("\r\n\r\n"))
                    return;
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
        }
    });
    const auto describe = [&body](const QString& control) {
        body = QStringLiteral("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                              "<friendlyName>Here</friendlyName><UDN>uuid:neighbour</UDN><serviceList><service>"
                              "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
                              "<controlURL>%1</controlURL></service></serviceList></device></root>")
                   .arg(control)
                   .toUtf8();
    };
    const QUrl url(QStringLiteral("http://%1:%2/desc.xml").arg(self.toString()).arg(server.serverPort()));
    const QString id = QStringLiteral("dlna:uuid:neighbour");
    const struct {
        const char* name;
        QString control;
    } rows[] = {
        { "loopback", QStringLiteral("http://127.0.0.1:%1/avt").arg(server.serverPort()) },
        { "its LAN address", QStringLiteral("http://%1:%2/avt").arg(self.toString()).arg(server.serverPort()) },
    };
    for (const auto& row : rows) {
        for (const bool manual : { false, true }) {
            SCOPED_TRACE(std::string(row.name) + (manual ? ", entered by hand" : ", found"));
            describe(row.control);
            CastDiscovery discovery;
            QSignalSpy failed(&discovery, &CastDiscovery::manualFailed);
            if (manual)
                discovery.addManual(2, url.toString());
            else
                discovery.fetchDescription(url, QStringLiteral("uuid:neighbour::urn:x"), false);
            ASSERT_TRUE(QTest::qWaitFor([&] { return discovery.device(id) != nullptr || !failed.isEmpty(); }, kWaitMs));
            ASSERT_NE(discovery.device(id), nullptr) << failed.first().first().toString().toStdString();
            EXPECT_EQ(discovery.device(id)->avTransportUrl, QUrl(row.control));
        }
    }
}

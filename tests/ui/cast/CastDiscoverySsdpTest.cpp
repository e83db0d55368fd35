// SSDP answers and UPnP device descriptions without multicast: answers are fed to the registry as bytes, and
// descriptions are served by a loopback HTTP server.
#include "tests/support/TestSupport.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/LoopbackHttpServer.h"
#include "tests/ui/cast/DiscoveryRegistry.h"
#include "ui/cast/CastDiscovery.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdio>
#include <limits>
#include <optional>

using kvr::test::LoopbackHttpServer;
using kvr::ui::cast::CastDevice;
using kvr::ui::cast::CastDiscovery;

namespace {

// Upper bound in milliseconds for each QTest::qWaitFor below. Loopback answers normally arrive
// long before it, so it only limits how long a failing test hangs.
constexpr int kWaitMs = 20000;
// 127.0.0.1. It is used both as the sender of the SSDP answers fed in and as the address that
// listed renderers are expected to carry.
const QHostAddress kLoopback(QHostAddress::LocalHost);

using Registry = kvr::test::DiscoveryRegistry;

// A loopback port where nothing listens: connections to it are refused.
quint16 closedPort()
{
    // Listening on port 0 lets the system pick a free port. The probe closes when it goes out of
    // scope at return, so the returned port is free but nothing is listening on it.
    QTcpServer probe;
    probe.listen(kLoopback, 0);
    return probe.serverPort();
}

// A device description; %P in the text stands for the loopback server's port.
QByteArray description(const QString& text, quint16 port)
{
    // The copy is needed because QString::replace edits in place. Every %P is replaced, so the
    // port can be used both in URLBase and in control URLs.
    return QString(text).replace(QLatin1String("%P"), QString::number(port)).toUtf8();
}

// Builds one version 1 <service> element of the given kind. For example, service("AVTransport",
// "/avt") gives serviceType urn:schemas-upnp-org:service:AVTransport:1 with controlURL /avt.
QString service(const char* kind, const QString& controlUrl)
{
    return QStringLiteral("<service><serviceType>urn:schemas-upnp-org:service:%1:1</serviceType>"
                          "<serviceId>urn:upnp-org:serviceId:%1</serviceId><controlURL>%2</controlURL></service>")
        .arg(QLatin1String(kind), controlUrl);
}

// Wraps device elements, and optionally URLBase, in the UPnP device-1-0 root element. It adds
// nothing else, so each case controls where URLBase falls.
QString root(const QString& inside)
{
    return QStringLiteral("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">%1</root>")
        .arg(inside);
}

// The fields go before serviceList. A deviceList is written only when embedded is non-empty, so
// passing another device() result nests a renderer inside this one.
QString device(const QString& fields, const QString& services, const QString& embedded = {})
{
    return QStringLiteral("<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>%1"
                          "<serviceList>%2</serviceList>%3</device>")
        .arg(fields, services,
            embedded.isEmpty() ? QString() : QStringLiteral("<deviceList>%1</deviceList>").arg(embedded));
}

// What the renderer in the namespace tests answers, shortened: URLBase after the device, root-relative URLs.
QString rendererLike(const QString& base)
{
    // The UDN here makes the expected id dlna:uuid:5e1f. The three services give root-relative
    // AVTransport and RenderingControl control URLs.
    return root(device(QStringLiteral("<friendlyName>KvrTest</friendlyName>"
                                      "<manufacturer>Ivo Clarysse, Henner Zeller</manufacturer>"
                                      "<modelName>gmediarender</modelName><UDN>uuid:5e1f</UDN>"),
                    service("AVTransport", "/upnp/control/rendertransport1")
                        + service("ConnectionManager", "/upnp/control/renderconnmgr1")
                        + service("RenderingControl", "/upnp/control/rendercontrol1"))
        + QStringLiteral("<URLBase>%1</URLBase>").arg(base));
}

// The document up to the service of this kind, as a transfer cut short would leave it.
QString cutBefore(const QString& xml, const char* kind)
{
    // If the service is absent, indexOf returns -1 and QString::left with a negative count returns
    // the whole string, so a missing kind cuts nothing.
    return xml.left(
        xml.indexOf(QStringLiteral("<service><serviceType>urn:schemas-upnp-org:service:%1").arg(QLatin1String(kind))));
}

// A complete search answer: CRLF line ends and an empty line at the end. Its default USN has the
// "::" form, so only the part before "::" is the device's own name.
QByteArray answer(const QString& location, const QString& usn = QStringLiteral("uuid:5e1f::urn:x"))
{
    return QStringLiteral("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\nLOCATION: %1\r\n"
                          "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: %2\r\n\r\n")
        .arg(location, usn)
        .toUtf8();
}

} // namespace

// The search datagram must match byte for byte, including the kernel release that uname reports,
// placed after "Linux/" in USER-AGENT.
TEST(CastDiscoverySsdp, SearchDatagramNamesLinux)
{
    // Zero-initialised so that the release field ends in NUL even if uname fills less of it.
    utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    // QByteArray built from a char array stops at the first NUL. The NUL padding of
    // utsname::release is therefore never copied, and the check for '\0' below guards exactly
    // that.
    const QByteArray expected = QByteArray("M-SEARCH * HTTP/1.1\r\n"
                                           "HOST: 239.255.255.250:1900\r\n"
                                           "MAN: \"ssdp:discover\"\r\n"
                                           "MX: 2\r\n"
                                           "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
                                           "USER-AGENT: Linux/")
        + QByteArray(system.release) + " UPnP/1.1 KestruneMediaPlayer/1.0\r\n\r\n";
    const QByteArray datagram = CastDiscovery::ssdpSearchDatagram();
    EXPECT_EQ(datagram, expected);
    EXPECT_FALSE(datagram.contains("Windows"));
    EXPECT_FALSE(datagram.contains('\0'));
}

// Table of SSDP answers, each with the sender it came from and what parseSsdpAnswer must extract,
// or that it must drop the answer.
TEST(CastDiscoverySsdp, AnswerHeaderTable)
{
    const QString at = QStringLiteral("http://192.168.1.20:49494/description.xml");
    // An empty location means the answer must be rejected; usn is only compared for accepted
    // answers.
    struct Case {
        const char* what;
        QByteArray datagram;
        const char* sender;
        QString location; // empty: dropped
        QString usn;
    };
    // Accepted answers show header names matched without regard to case, LF as well as CRLF line
    // ends, blanks around names and values trimmed, a later header replacing an earlier one, a
    // status line of any kind, and a line that starts with ':' ignored. Rejected answers have a
    // LOCATION host other than the sender, a host name, a scheme other than http, a public or IPv6
    // sender, or a missing or empty LOCATION.
    const Case cases[] = {
        { "renderer's answer", answer(at), "192.168.1.20", at, "uuid:5e1f::urn:x" },
        { "Location", "HTTP/1.1 200 OK\r\nLocation: " + at.toUtf8() + "\r\nUsn: uuid:a\r\n\r\n", "192.168.1.20", at,
            "uuid:a" },
        { "location, LF only", "HTTP/1.1 200 OK\nlocation:" + at.toUtf8() + "\nusn:uuid:b\n", "192.168.1.20", at,
            "uuid:b" },
        { "leading blanks", "HTTP/1.1 200 OK\r\n   LOCATION :  " + at.toUtf8() + "  \r\n\t USN: uuid:c \r\n",
            "192.168.1.20", at, "uuid:c" },
        { "later line replaces earlier",
            "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.20:1/old.xml\r\nUSN: uuid:old\r\nLOCATION: " + at.toUtf8()
                + "\r\nUSN: uuid:new\r\n",
            "192.168.1.20", at, "uuid:new" },
        { "status and other headers ignored", "NOTIFY * HTTP/1.1\r\n:LOCATION: x\r\nLOCATION: " + at.toUtf8() + "\r\n",
            "192.168.1.20", at, "" },
        { "IPv4-mapped sender", answer(at), "::ffff:192.168.1.20", at, "uuid:5e1f::urn:x" },
        { "loopback", answer("http://127.0.0.1:8080/d.xml"), "127.0.0.1", "http://127.0.0.1:8080/d.xml",
            "uuid:5e1f::urn:x" },
        { "LOCATION on another machine", answer("http://192.168.1.21:49494/description.xml"), "192.168.1.20", {}, {} },
        { "LOCATION names a host", answer("http://tv.local:49494/description.xml"), "192.168.1.20", {}, {} },
        // At the sender's address but not over http: it would not reach the sender at all.
        { "LOCATION over file:", answer("file://192.168.1.20/etc/passwd"), "192.168.1.20", {}, {} },
        { "LOCATION over qrc:", answer("qrc://192.168.1.20/qt/qml/Kestrune/MediaPlayer/Main.qml"), "192.168.1.20", {},
            {} },
        { "LOCATION over https", answer("https://192.168.1.20:49494/description.xml"), "192.168.1.20", {}, {} },
        { "public sender", answer("http://8.8.8.8/d.xml"), "8.8.8.8", {}, {} },
        { "IPv6 sender", answer("http://[fe80::1]/d.xml"), "fe80::1", {}, {} },
        { "no LOCATION", "HTTP/1.1 200 OK\r\nUSN: uuid:a\r\n\r\n", "192.168.1.20", {}, {} },
        { "empty LOCATION", "HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n", "192.168.1.20", {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = CastDiscovery::parseSsdpAnswer(c.datagram, QHostAddress(QString::fromLatin1(c.sender)));
        if (c.location.isEmpty()) {
            EXPECT_FALSE(read.has_value());
            continue;
        }
        ASSERT_TRUE(read.has_value());
        // Compared as QUrl, so the check is on the parsed URL and not on its exact spelling.
        EXPECT_EQ(read->location, QUrl(c.location));
        EXPECT_EQ(read->usn, c.usn);
    }
}

// One renderer answers several times. The description must be fetched on the first answer and
// again only once a minute has passed since that fetch, while every answer still refreshes
// lastSeenMs.
TEST(CastDiscoverySsdp, OneFetchPerMinutePerLocation)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    // URLBase points back at this server, so the control URLs resolve onto its port.
    server.answer("/description.xml", 200, description(rendererLike("http://127.0.0.1:%P/"), server.port()));
    const QString location = server.url("/description.xml").toString();
    Registry r;

    r.discovery.receiveSsdp(answer(location), kLoopback);
    // The fetch runs asynchronously, so the test waits until the device appears under the id taken
    // from its UDN.
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.discovery.device("dlna:uuid:5e1f") != nullptr; }, kWaitMs));
    EXPECT_EQ(r.changed.size(), 1);
    // descriptionFetches maps each LOCATION string to the registry time of its last fetch, which
    // is r.now when the first answer arrived.
    EXPECT_EQ(r.discovery.descriptionFetches().value(location), r.now);
    const qint64 first = r.now;

    // Ten seconds later: no fetch, only a fresher renderer, and nothing to announce.
    r.now += 10000;
    r.discovery.receiveSsdp(answer(location), kLoopback);
    // At now + 10000 the answer only refreshes lastSeenMs. The fetch time stays at first, so no
    // second request is made.
    EXPECT_EQ(r.discovery.device("dlna:uuid:5e1f")->lastSeenMs, r.now);
    EXPECT_EQ(r.discovery.descriptionFetches().value(location), first);

    // From another sender it counts for nothing.
    r.discovery.receiveSsdp(answer(location), QHostAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(r.discovery.device("dlna:uuid:5e1f")->lastSeenMs, r.now);

    // A minute after the first fetch the description is read again; the server then counts two requests, so
    // the answer at ten seconds fetched nothing.
    r.now = first + 60000;
    r.discovery.receiveSsdp(answer(location), kLoopback);
    EXPECT_EQ(r.discovery.descriptionFetches().value(location), r.now);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() >= 2; }, kWaitMs));
    // The extra 100 ms gives any third request time to arrive before the count is checked as
    // exactly two.
    QTest::qWait(100);
    EXPECT_EQ(server.requests().size(), 2);
    // The second description is the same as the first, so nothing new is announced and only one
    // device is listed.
    EXPECT_EQ(r.changed.size(), 1);
    EXPECT_EQ(r.discovery.devices().size(), 1);
}

// The fetch table is bounded by kMaxFetchEntries. The entry with the oldest fetch time is dropped
// to make room, and a dropped LOCATION is fetched again when it next answers.
TEST(CastDiscoverySsdp, FetchTableKeepsTheNewest)
{
    // Nothing listens on the port: every fetch fails at once, which holds its LOCATION back all the same.
    const quint16 port = closedPort();
    Registry r;
    auto location = [port](int i) { return QStringLiteral("http://127.0.0.1:%1/d%2.xml").arg(port).arg(i); };
    // kMaxFetchEntries + 1 distinct locations, d0 through dN, one more than the table holds.
    for (int i = 0; i <= CastDiscovery::kMaxFetchEntries; ++i) {
        r.discovery.receiveSsdp(answer(location(i)), kLoopback);
        // Each answer gets its own time, so d0 is unambiguously the oldest and d1 the next oldest.
        ++r.now;
    }
    const auto& fetches = r.discovery.descriptionFetches();
    EXPECT_EQ(fetches.size(), CastDiscovery::kMaxFetchEntries);
    EXPECT_FALSE(fetches.contains(location(0)));
    EXPECT_TRUE(fetches.contains(location(1)));
    EXPECT_TRUE(fetches.contains(location(CastDiscovery::kMaxFetchEntries)));
    // The one let go is fetched again when it answers, and the oldest left makes room.
    r.discovery.receiveSsdp(answer(location(0)), kLoopback);
    EXPECT_EQ(fetches.value(location(0)), r.now);
    EXPECT_FALSE(fetches.contains(location(1)));
    EXPECT_EQ(fetches.size(), CastDiscovery::kMaxFetchEntries);
    // Every one of these fetches failed against a closed port, but for renderers found by search a
    // failure is not reported.
    EXPECT_EQ(r.failed.size(), 0) << "discovered renderers never report";
}

// Table of served descriptions passed to fetchDescription, checking the id, name, model and
// resolved control URLs, or the rejection message when no usable AVTransport remains.
TEST(CastDiscoverySsdp, DescriptionTable)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    const QString friendly = QStringLiteral("<friendlyName>Lounge TV</friendlyName>");
    const QString udn = QStringLiteral("<UDN>uuid:tv-1</UDN>");
    const QString named
        = friendly + QStringLiteral("<manufacturer>Acme</manufacturer><modelName>Screen 2</modelName>") + udn;
    const QString rc = service("RenderingControl", QStringLiteral("/rc"));
    // usn and manual are passed to fetchDescription along with the URL. When id is empty the
    // description must be rejected, and the remaining fields go unused.
    struct Case {
        const char* what;
        QString path;
        QString xml;
        QString usn;
        bool manual;
        QString id; // empty: rejected
        QString name;
        QString model;
        QString avTransport;
        QString renderingControl;
    };
    // Relative control URLs resolve against URLBase wherever it appears, or against the
    // description URL when there is none. The id is dlna: plus the UDN, else the USN before "::",
    // else the whole USN, else the description URL. The name falls back to the host address, and
    // the model joins the trimmed manufacturer and modelName. Within embedded devices the first
    // name and UDN are kept, but the inner manufacturer and the last usable AVTransport are taken.
    const Case cases[] = {
        { "URLBase with relative and rooted control URLs", "/a/desc.xml",
            root(QStringLiteral("<URLBase>http://127.0.0.1:%P/base/</URLBase>")
                + device(named, service("AVTransport", "ctl/avt") + rc)),
            {}, true, "dlna:uuid:tv-1", "Lounge TV", "Acme Screen 2", "http://127.0.0.1:%P/base/ctl/avt",
            "http://127.0.0.1:%P/rc" },
        { "relative to the description without URLBase", "/b/desc.xml",
            root(device(named, service("AVTransport", "avt") + service("RenderingControl", "../rc"))), {}, true,
            "dlna:uuid:tv-1", "Lounge TV", "Acme Screen 2", "http://127.0.0.1:%P/b/avt", "http://127.0.0.1:%P/rc" },
        { "URLBase after the device, as renderers write it", "/c/desc.xml",
            rendererLike(QStringLiteral("http://127.0.0.1:%P/other/")), {}, true, "dlna:uuid:5e1f", "KvrTest",
            "Ivo Clarysse, Henner Zeller gmediarender", "http://127.0.0.1:%P/upnp/control/rendertransport1",
            "http://127.0.0.1:%P/upnp/control/rendercontrol1" },
        { "absolute control URL on another local port", "/d/desc.xml",
            root(device(named, service("AVTransport", "http://127.0.0.1:1234/avt"))), {}, true, "dlna:uuid:tv-1",
            "Lounge TV", "Acme Screen 2", "http://127.0.0.1:1234/avt", {} },
        { "embedded renderer: root's name and UDN, last AVTransport wins", "/e/desc.xml",
            root(device(friendly + udn, service("AVTransport", "/first"),
                device(QStringLiteral("<friendlyName>Inner</friendlyName><manufacturer>Inner Co</manufacturer>"
                                      "<UDN>uuid:inner</UDN>"),
                    service("AVTransport", "/inner/avt") + rc))),
            {}, true, "dlna:uuid:tv-1", "Lounge TV", "Inner Co", "http://127.0.0.1:%P/inner/avt",
            "http://127.0.0.1:%P/rc" },
        { "no UDN: USN before ::", "/f/desc.xml", root(device(friendly, service("AVTransport", "/avt"))),
            "uuid:f00::urn:schemas-upnp-org:device:MediaRenderer:1", false, "dlna:uuid:f00", "Lounge TV", {},
            "http://127.0.0.1:%P/avt", {} },
        { "no UDN: whole USN without ::", "/g/desc.xml", root(device(friendly, service("AVTransport", "/avt"))),
            "uuid:g00", false, "dlna:uuid:g00", "Lounge TV", {}, "http://127.0.0.1:%P/avt", {} },
        { "no UDN, no USN: the description URL", "/h/desc.xml", root(device(friendly, service("AVTransport", "/avt"))),
            {}, true, "dlna:http://127.0.0.1:%P/h/desc.xml", "Lounge TV", {}, "http://127.0.0.1:%P/avt", {} },
        { "no friendlyName, manufacturer only", "/i/desc.xml",
            root(device(QStringLiteral("<manufacturer> Acme </manufacturer>") + udn, service("AVTransport", "/avt"))),
            {}, true, "dlna:uuid:tv-1", "127.0.0.1", "Acme", "http://127.0.0.1:%P/avt", {} },
        { "model name only", "/j/desc.xml",
            root(device(QStringLiteral("<modelName>Screen 2</modelName>") + udn, service("AVTransport", "/avt"))), {},
            true, "dlna:uuid:tv-1", "127.0.0.1", "Screen 2", "http://127.0.0.1:%P/avt", {} },
        { "XML error after the services: what was read counts", "/k/desc.xml",
            root(device(named, service("AVTransport", "/avt"))).replace("</root>", "<oops></root>"), {}, true,
            "dlna:uuid:tv-1", "Lounge TV", "Acme Screen 2", "http://127.0.0.1:%P/avt", {} },
        { "ConnectionManager and RenderingControl only", "/l/desc.xml",
            root(device(named, service("ConnectionManager", "/cm") + rc)), {}, true, {}, {}, {}, {}, {} },
        { "cut off before its AVTransport service", "/m/desc.xml",
            cutBefore(root(device(named, rc + service("AVTransport", "/avt"))), "AVTransport"), {}, true, {}, {}, {},
            {}, {} },
        { "AVTransport on a public address", "/n/desc.xml",
            root(device(named, service("AVTransport", "http://203.0.113.9/avt") + rc)), {}, true, {}, {}, {}, {}, {} },
        { "URLBase on a public address", "/o/desc.xml",
            root(QStringLiteral("<URLBase>http://203.0.113.9:80/</URLBase>")
                + device(named, service("AVTransport", "/avt"))),
            {}, true, {}, {}, {}, {}, {} },
        { "AVTransport behind a host name", "/p/desc.xml",
            root(device(named, service("AVTransport", "http://localhost:%P/avt"))), {}, true, {}, {}, {}, {}, {} },
        { "AVTransport over https", "/q/desc.xml",
            root(device(named, service("AVTransport", "https://127.0.0.1:%P/avt"))), {}, true, {}, {}, {}, {}, {} },
        { "a public AVTransport does not replace a local one", "/r/desc.xml",
            root(device(named, service("AVTransport", "/avt") + service("AVTransport", "http://203.0.113.9/avt"))), {},
            true, "dlna:uuid:tv-1", "Lounge TV", "Acme Screen 2", "http://127.0.0.1:%P/avt", {} },
    };
    // The server's port is known only at run time, so %P is replaced in the XML and in every
    // expected value alike.
    const auto port = QString::number(server.port());
    auto withPort = [&](QString text) { return text.replace(QLatin1String("%P"), port); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own path, so one server answers every case and counts each request.
        server.answer(c.path.toUtf8(), 200, withPort(c.xml).toUtf8());
        // A fresh registry for each case keeps devices and failures from leaking between cases.
        Registry r;
        const QUrl url = server.url(c.path);
        r.discovery.fetchDescription(url, c.usn, c.manual);
        if (c.id.isEmpty()) {
            ASSERT_TRUE(r.settle(0, 0));
            // The rejection names the exact URL that was fetched.
            EXPECT_EQ(r.lastFailure(),
                QStringLiteral("%1 is not a DLNA media renderer (no AVTransport service)").arg(url.toString()));
            EXPECT_TRUE(r.discovery.devices().isEmpty());
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !r.discovery.devices().isEmpty(); }, kWaitMs))
            << r.lastFailure().toStdString();
        ASSERT_EQ(r.discovery.devices().size(), 1);
        const CastDevice d = r.discovery.devices().first();
        EXPECT_EQ(d.id, withPort(c.id));
        EXPECT_EQ(d.type, 2);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.model, c.model);
        // Address and port come from the description URL, not from the control URLs. In case d,
        // AVTransport is on port 1234 while the port is still the server's.
        EXPECT_EQ(d.address, kLoopback);
        EXPECT_EQ(d.port, server.port());
        EXPECT_EQ(d.avTransportUrl, QUrl(withPort(c.avTransport)));
        EXPECT_EQ(d.renderingControlUrl, QUrl(withPort(c.renderingControl)));
        EXPECT_EQ(d.descriptionUrl, url);
        EXPECT_EQ(d.manual, c.manual);
        EXPECT_EQ(d.lastSeenMs, r.now);
        EXPECT_EQ(r.failed.size(), 0);
    }
    // Each description was fetched once, with a plain GET.
    EXPECT_EQ(server.requests().size(), qsizetype(std::size(cases)));
    for (const auto& request : server.requests())
        EXPECT_EQ(request.method, "GET");

    // A description URL without a port is on port 80; nothing is fetched to learn that.
    const auto port80 = CastDiscovery::readDescription(
        root(device(named, service("AVTransport", "/avt"))).toUtf8(), QUrl("http://192.168.1.20/desc.xml"), {}, false);
    ASSERT_TRUE(port80.has_value());
    EXPECT_EQ(port80->port, 80);
    EXPECT_EQ(port80->address, QHostAddress(QStringLiteral("192.168.1.20")));
    EXPECT_EQ(port80->avTransportUrl, QUrl("http://192.168.1.20/avt"));
}

// A description from the network may not name this machine's loopback as a control address, whether found by
// search or entered by hand: the player would send its requests to whatever listens there. One served from
// loopback may.
TEST(CastDiscoverySsdp, LoopbackControlUrlsOnlyFromLoopback)
{
    // Every case is run both found by search and entered by hand, with the same outcome expected.
    const QString named = QStringLiteral("<friendlyName>Lounge TV</friendlyName><UDN>uuid:tv-1</UDN>");
    const QString lan = QStringLiteral("http://192.168.1.20:49152/desc.xml");
    struct Case {
        const char* what;
        QString description;
        QString xml;
        QString avTransport; // empty: rejected
        QString renderingControl;
    };
    const Case cases[] = {
        { "LAN description, 127.0.0.1", lan, root(device(named, service("AVTransport", "http://127.0.0.1:8080/avt"))),
            {}, {} },
        { "LAN description, elsewhere in 127/8", lan,
            root(device(named, service("AVTransport", "http://127.45.6.7:8080/avt"))), {}, {} },
        { "LAN description, ::1", lan, root(device(named, service("AVTransport", "http://[::1]:8080/avt"))), {}, {} },
        { "LAN description, loopback as a mapped IPv6 address", lan,
            root(device(named, service("AVTransport", "http://[::ffff:127.0.0.1]:8080/avt"))), {}, {} },
        { "LAN description, loopback URLBase", lan,
            root(QStringLiteral("<URLBase>http://127.0.0.1:8080/</URLBase>")
                + device(named, service("AVTransport", "/avt"))),
            {}, {} },
        { "LAN description, only its volume control on loopback", lan,
            root(device(
                named, service("AVTransport", "/avt") + service("RenderingControl", "http://127.0.0.1:8080/rc"))),
            "http://192.168.1.20:49152/avt", {} },
        { "LAN description, a LAN control address", lan,
            root(device(named, service("AVTransport", "http://192.168.1.21:8080/avt"))), "http://192.168.1.21:8080/avt",
            {} },
        { "loopback description, 127.0.0.1", "http://127.0.0.1:49152/desc.xml",
            root(device(
                named, service("AVTransport", "http://127.0.0.1:8080/avt") + service("RenderingControl", "/rc"))),
            "http://127.0.0.1:8080/avt", "http://127.0.0.1:49152/rc" },
    };
    for (const Case& c : cases) {
        for (const bool manual : { false, true }) {
            SCOPED_TRACE(std::string(c.what) + (manual ? ", entered by hand" : ", found"));
            // No USN is given; only the description URL's host decides whether loopback control
            // URLs are allowed.
            const auto found = CastDiscovery::readDescription(c.xml.toUtf8(), QUrl(c.description), {}, manual);
            if (c.avTransport.isEmpty()) {
                EXPECT_FALSE(found.has_value());
                continue;
            }
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->avTransportUrl, QUrl(c.avTransport));
            EXPECT_EQ(found->renderingControlUrl, QUrl(c.renderingControl));
        }
    }

    // Fetched from loopback, found and entered by hand alike, the renderer is listed with its loopback control.
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    // The served AVTransport uses the server's own port, so the expected URL is
    // server.url("/avt").
    server.answer("/desc.xml", 200,
        description(root(device(named, service("AVTransport", "http://127.0.0.1:%P/avt"))), server.port()));
    for (const bool manual : { false, true }) {
        SCOPED_TRACE(manual ? "entered by hand" : "found");
        Registry r;
        // addManual takes the typed text, and fetchDescription takes the URL with a USN; both
        // paths must end with the same listed control URL.
        if (manual)
            r.discovery.addManual(2, server.url("/desc.xml").toString());
        else
            r.discovery.fetchDescription(server.url("/desc.xml"), QStringLiteral("uuid:tv-1::urn:x"), false);
        ASSERT_TRUE(r.settle(0, 0));
        ASSERT_EQ(r.discovery.devices().size(), 1) << r.lastFailure().toStdString();
        EXPECT_EQ(r.discovery.devices().first().avTransportUrl, server.url("/avt"));
    }
}

// Each bad manual entry must produce exactly one failure and no announcement. There are three
// kinds of message: refused before any fetch, no answer with a reason in parentheses, or not a
// renderer.
TEST(CastDiscoverySsdp, ManualRendererFailures)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    const QString refused = QStringLiteral("Enter the renderer's description URL on your local network");
    const QString noAnswer = QStringLiteral("No DLNA renderer answered at %1 (");
    const QString notRenderer = QStringLiteral("%1 is not a DLNA media renderer (no AVTransport service)");
    // A well-formed description with ConnectionManager and RenderingControl but no AVTransport.
    server.answer("/services.xml", 200,
        root(device(QStringLiteral("<UDN>uuid:x</UDN>"),
                 service("ConnectionManager", "/cm") + service("RenderingControl", "/rc")))
            .toUtf8());
    server.redirect("/moved.xml", 302, "/services.xml");
    // Unlike /moved.xml, this redirect carries a text body. That body is what gets read, and it
    // has no AVTransport service.
    server.redirect("/moved-page.xml", 301, "/services.xml", "Moved Permanently. Go to /services.xml");
    // 2 << 20 is 2097152 bytes, 2 MiB, above the 1 MiB limit named in the size failure below.
    server.answer("/huge.xml", 200, QByteArray(2 << 20, ' '));
    server.answer("/empty.xml", 200, {});
    // The server accepts the request but never answers, so only the transfer timeout ends the
    // fetch.
    server.hang("/silent.xml");

    struct Case {
        const char* what;
        QString text;
        // A message with %1 gets the fetched URL; one ending in "(" is checked only as a prefix,
        // because the reason after it varies.
        QString message; // %1: the URL fetched; a message ending in "(" is the start of the text
    };
    const QString closed = QStringLiteral("http://127.0.0.1:%1/description.xml").arg(closedPort());
    // Host names, public addresses and blank text are refused; the text without a scheme is turned
    // into http by QUrl::fromUserInput. Transport failures, an empty body, a redirect without a
    // body, an oversized body and a timeout all give no answer, while bodies that parse but lack
    // AVTransport give not a renderer.
    const Case cases[] = {
        { "host name", QStringLiteral("http://tv.local:49494/description.xml"), refused },
        { "host name without scheme", QStringLiteral("example-tv:49152/desc.xml"), refused },
        { "public address", QStringLiteral("http://8.8.8.8/description.xml"), refused },
        { "empty", QStringLiteral("  "), refused },
        { "closed port", closed, noAnswer },
        { "not found", server.url("/absent.xml").toString(), noAnswer },
        { "empty body", server.url("/empty.xml").toString(), noAnswer },
        { "redirect without body", server.url("/moved.xml").toString(), noAnswer },
        { "2 MiB description", server.url("/huge.xml").toString(), noAnswer },
        { "silent server: the transfer times out", server.url("/silent.xml").toString(), noAnswer },
        { "no AVTransport service", server.url("/services.xml").toString(), notRenderer },
        { "redirect with a page", server.url("/moved-page.xml").toString(), notRenderer },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Registry r;
        r.discovery.addManual(2, c.text);
        ASSERT_TRUE(r.settle(0, 0));
        ASSERT_EQ(r.failed.size(), 1);
        EXPECT_EQ(r.changed.size(), 0);
        // Builds the URL the same way from the trimmed text. For "  " that is empty, which is
        // harmless because the refused message has no %1.
        const QString url = QUrl::fromUserInput(c.text.trimmed()).toString();
        const QString expected = c.message.contains(QLatin1String("%1")) ? c.message.arg(url) : c.message;
        if (expected.endsWith(QLatin1Char('('))) {
            EXPECT_TRUE(r.lastFailure().startsWith(expected)) << r.lastFailure().toStdString();
            EXPECT_TRUE(r.lastFailure().endsWith(QLatin1Char(')'))) << r.lastFailure().toStdString();
            // Greater than the prefix plus one character means at least one character of reason
            // sits between "(" and ")".
            EXPECT_GT(r.lastFailure().size(), expected.size() + 1) << "the reason is given";
        } else {
            EXPECT_EQ(r.lastFailure(), expected);
        }
    }
    // A peer that sends more than 1 MiB without a length and never closes fails for its size, not as a stall.
    QTcpServer endless;
    ASSERT_TRUE(endless.listen(kLoopback));
    QObject::connect(&endless, &QTcpServer::newConnection, [&endless] {
        QTcpSocket* socket = endless.nextPendingConnection();
        // The socket is a child of the server, so it lives until endless is destroyed and stays
        // open for the whole fetch.
        socket->write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<root>" + QByteArray(2 << 20, ' '));
    });
    {
        Registry r;
        const QString url = QStringLiteral("http://127.0.0.1:%1/description.xml").arg(endless.serverPort());
        r.discovery.addManual(2, url);
        ASSERT_TRUE(r.settle(0, 0));
        EXPECT_EQ(r.lastFailure(),
            QStringLiteral("No DLNA renderer answered at %1 (the description is larger than 1 MiB)").arg(url));
    }

    // Redirects were not followed: the description they point at was asked for by its own case only.
    qsizetype services = 0;
    // Only the "no AVTransport service" case asked for /services.xml. Both redirect cases read
    // their own 3xx response and never followed Location.
    for (const auto& request : server.requests())
        services += request.path == "/services.xml";
    EXPECT_EQ(services, 1);
}

// Two manual renderers serve the same XML without a UDN. Each id falls back to dlna: plus its own
// description URL, so both are kept and each is announced.
TEST(CastDiscoverySsdp, ManualRenderersWithoutUdnAreKeptApart)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    const QByteArray xml
        = root(device(QStringLiteral("<friendlyName>Speaker</friendlyName>"), service("AVTransport", "/avt"))).toUtf8();
    server.answer("/one.xml", 200, xml);
    server.answer("/two.xml", 200, xml);
    Registry r;
    r.discovery.addManual(2, server.url("/one.xml").toString());
    r.discovery.addManual(2, server.url("/two.xml").toString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.discovery.manualDevices().size() == 2; }, kWaitMs))
        << r.lastFailure().toStdString();
    for (const char* path : { "/one.xml", "/two.xml" }) {
        const QUrl url = server.url(QString::fromLatin1(path));
        const CastDevice* found = r.discovery.device(QStringLiteral("dlna:") + url.toString());
        ASSERT_NE(found, nullptr) << path;
        EXPECT_EQ(found->descriptionUrl, url);
        EXPECT_TRUE(found->manual);
    }
    EXPECT_EQ(r.changed.size(), 2);
}

// Restored manual renderers are listed from their stored fields before any fetch. After fetching,
// the one that answers is replaced by its description's id and fields, while the one that fails is
// reported but stays.
TEST(CastDiscoverySsdp, RestoredRenderersAreListedAtOnce)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.answer("/up.xml", 200, description(rendererLike("http://127.0.0.1:%P/"), server.port()));

    CastDevice down;
    down.id = QStringLiteral("dlna:uuid:off");
    down.type = 2;
    down.name = QStringLiteral("Bedroom TV");
    down.address = kLoopback;
    // closedPort gives a description URL that nothing answers, so this renderer's fetch fails.
    down.descriptionUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/description.xml").arg(closedPort()));
    down.port = quint16(down.descriptionUrl.port());
    // Stored under an id the renderer no longer has: its description replaces the stand-in.
    CastDevice up;
    // The stored id differs from the UDN that the served description carries, uuid:5e1f.
    up.id = QStringLiteral("dlna:uuid:old");
    up.type = 2;
    up.name = QStringLiteral("Old name");
    up.address = kLoopback;
    up.port = server.port();
    up.descriptionUrl = server.url("/up.xml");

    Registry r;
    r.discovery.restoreManual({ down, up });
    // Both are listed before anything answered.
    for (const CastDevice& stored : { down, up }) {
        SCOPED_TRACE(stored.id.toStdString());
        const CastDevice* found = r.discovery.device(stored.id);
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->manual);
        EXPECT_EQ(found->name, stored.name);
        EXPECT_EQ(found->address, stored.address);
        EXPECT_EQ(found->port, stored.port);
        EXPECT_EQ(found->descriptionUrl, stored.descriptionUrl);
    }

    // Both outcomes are awaited together, since the failed fetch and the successful one finish in
    // either order.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return r.failed.size() == 1 && r.discovery.device("dlna:uuid:5e1f") != nullptr; }, kWaitMs));
    EXPECT_TRUE(r.lastFailure().startsWith(
        QStringLiteral("No DLNA renderer answered at %1 (").arg(down.descriptionUrl.toString())));
    // The old id is gone once the description gives uuid:5e1f, so the renderer is not listed
    // twice.
    EXPECT_EQ(r.discovery.device("dlna:uuid:old"), nullptr);
    const CastDevice refreshed = *r.discovery.device("dlna:uuid:5e1f");
    EXPECT_EQ(refreshed.name, "KvrTest");
    EXPECT_TRUE(refreshed.manual);
    EXPECT_EQ(refreshed.avTransportUrl, server.url("/upnp/control/rendertransport1"));

    // Another receiver turns up: what the session stores next still holds the renderer that is off.
    CastDevice other;
    other.id = QStringLiteral("chromecast:abc");
    other.name = QStringLiteral("Den");
    other.address = QHostAddress(QStringLiteral("192.168.1.40"));
    other.port = 8009;
    // A non-manual device is added. manualDevices must return only the two manual renderers,
    // including the one whose fetch failed.
    r.discovery.upsertDevice(other);
    QStringList manualIds;
    for (const CastDevice& d : r.discovery.manualDevices())
        manualIds << d.id;
    // Sorted because manualDevices gives no order that the test relies on.
    manualIds.sort();
    EXPECT_EQ(manualIds, QStringList({ "dlna:uuid:5e1f", "dlna:uuid:off" }));
}

// A renderer added by hand that then answers a search is still fetched, since the manual fetch is
// not counted in the search throttle. It keeps its manual flag, stays one device, and is announced
// only once.
TEST(CastDiscoverySsdp, ManualRendererFoundBySearchStaysManual)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.answer("/description.xml", 200, description(rendererLike("http://127.0.0.1:%P/"), server.port()));
    const QUrl url = server.url("/description.xml");
    Registry r;
    r.discovery.addManual(2, url.toString());
    ASSERT_TRUE(r.settle(0, 0));
    ASSERT_NE(r.discovery.device("dlna:uuid:5e1f"), nullptr) << r.lastFailure().toStdString();

    // One second later, well inside a minute, yet a second request follows. This shows the manual
    // fetch did not hold the LOCATION back.
    r.now += 1000;
    r.discovery.receiveSsdp(answer(url.toString()), kLoopback);
    // Waits for the search fetch to reach the server, then for lastSeenMs to move to the new time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 2; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.discovery.device("dlna:uuid:5e1f")->lastSeenMs == r.now; }, kWaitMs));
    EXPECT_TRUE(r.discovery.device("dlna:uuid:5e1f")->manual);
    EXPECT_EQ(r.discovery.devices().size(), 1);
    EXPECT_EQ(r.changed.size(), 1);
}

// A description made to be costly to read, within the answer bound (a renderer's own elements followed by 1 MB of
// tags nested in each other, or side by side, inside its device or its name) is read no further than any
// description goes: it costs the window's thread no more than 100 ms and the process a few MiB more than an
// ordinary one, and what came before the junk still counts.
TEST(CastDiscoverySsdp, ACostlyDescriptionIsReadNoFurtherThanOneGoes)
{
    const QString fields = QStringLiteral("<friendlyName>Den</friendlyName><UDN>uuid:den</UDN>");
    const QString services = service("AVTransport", "/avt");
    // Repeats the tag until at least 1,000,000 characters. "<a>" needs 333,334 copies, giving
    // 1,000,002 characters, and "<a/>" needs exactly 250,000.
    const auto repeated = [](const char* tag) {
        QString junk;
        while (junk.size() < 1'000'000)
            junk += QLatin1String(tag);
        return junk;
    };
    struct Case {
        const char* what;
        QByteArray body;
    };
    // The ordinary case must stay first, because its time and memory rise are the baseline the
    // later cases are compared against.
    const Case cases[] = {
        { "ordinary", root(device(fields, services)).toUtf8() },
        { "nested tags after the services", root(device(fields, services) + repeated("<a>")).toUtf8() },
        { "tags side by side after the services", root(device(fields, services) + repeated("<a/>")).toUtf8() },
        { "nested tags in the name",
            root(device(fields, services) + "<friendlyName>" + repeated("<a>") + "</friendlyName>").toUtf8() },
    };
    // readDescription is called with bytes directly, so no server is needed, and the LAN URL only
    // sets address, port and base.
    const QUrl url(QStringLiteral("http://192.168.1.20:49152/desc.xml"));
    qint64 ordinaryMs = 0;
    int64_t ordinaryKiB = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The quickest of three: the machine's own pauses come and go, the reader's cost stays.
        qint64 tookMs = std::numeric_limits<qint64>::max();
        int64_t riseKiB = 0;
        std::optional<kvr::ui::cast::CastDevice> read;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer took;
            // peakRiseKiB runs the lambda and reports its memory peak. The last of the three runs'
            // rise is kept, while time takes the quickest run.
            riseKiB = kvr::test::peakRiseKiB([&] {
                took.start();
                read = CastDiscovery::readDescription(c.body, url, {}, false);
                tookMs = std::min(tookMs, took.elapsed());
            });
        }
        std::printf("description, %s: %lld ms, peak rise %lld KiB\n", c.what, static_cast<long long>(tookMs),
            static_cast<long long>(riseKiB));
        // Even with the junk, the name and AVTransport read before it must come through.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->name, "Den");
        EXPECT_EQ(read->avTransportUrl, QUrl("http://192.168.1.20:49152/avt"));
        // Only the ordinary body is under 10000 bytes; it records the baseline and skips the
        // comparisons.
        if (c.body.size() < 10000) {
            ordinaryMs = tookMs;
            ordinaryKiB = riseKiB;
            continue;
        }
        if (!kvr::test::sanitizedForThreads) {
            // At most 100 ms over the ordinary read, checked only when the build is not sanitised
            // for threads.
            EXPECT_LE(tookMs, ordinaryMs + 100);
        }
        if (kvr::test::sizesMeasurable) {
            // 4096 KiB is 4 MiB of extra peak memory, checked only where sizes can be measured.
            EXPECT_LE(riseKiB, ordinaryKiB + 4096);
        }
    }
}

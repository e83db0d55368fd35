// Receivers on the network that answer the player's requests with redirects to a service on the player's own
// loopback, refuse them or never answer (redirecting-receivers.py in the peer's namespace), and a real renderer
// the user reached on loopback (loopback-renderer.sh, started here). Casts run through the cast session, whose
// log, last error and on-screen messages the user reads. Run only through scripts/netns-run.sh (ctest:
// DlnaControllerNetns.*, AirPlayControllerNetns.*).
#include "tests/support/TestSupport.h"
#include "tests/ui/cast/CastSessionTestSupport.h"
#include "tests/ui/cast/netns/RendererQueries.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/cast/AirPlayController.h"
#include "ui/cast/CastSession.h"
#include "ui/cast/DlnaController.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>

using kvr::ui::MediaSessionBridge;
using kvr::ui::cast::AirPlayController;
using kvr::ui::cast::CastController;
using kvr::ui::cast::CastDevice;
using kvr::ui::cast::CastSession;
using kvr::ui::cast::DlnaController;

namespace {

constexpr int kWaitMs = 30000;

#define REQUIRE_NETNS()                                                                                                \
    if (kvr::test::netnsPeer().empty())                                                                                \
    GTEST_SKIP() << "runs only inside the network namespace harness (scripts/netns-run.sh)"

bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, kWaitMs);
}

QString peer()
{
    return QString::fromStdString(kvr::test::netnsPeer());
}

QString media()
{
    return QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string());
}

// One command to redirecting-receivers.py, and its one-line answer. The event loop runs meanwhile: the peer may
// be fetching from our media server.
QString command(const QString& line)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(peer()), 7302);
    if (!waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
        return QStringLiteral("no connection: ") + socket.errorString();
    socket.write(line.toUtf8() + '\n');
    if (!waitFor([&] { return socket.canReadLine(); }))
        return QStringLiteral("no answer");
    return QString::fromUtf8(socket.readLine()).trimmed();
}

int redirected(const QString& request)
{
    return command(QStringLiteral("redirected ") + request).toInt();
}

// The transport state of the renderer (0) or of the AirPlay receiver (1), as the peer holds it.
QString receiverState(int which)
{
    return command(QStringLiteral("state")).split(QLatin1Char(' ')).value(which);
}

// A service on the player's own machine that nothing from the network may reach: it counts every connection.
// On loopback unless given one of this machine's other addresses.
struct LoopbackService {
    QTcpServer server;
    int connections = 0;

    explicit LoopbackService(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0)
    {
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++connections;
                socket->abort();
                socket->deleteLater();
            }
        });
        EXPECT_TRUE(server.listen(address, port)) << server.errorString().toStdString();
    }
    QString url(const QString& path) const
    {
        return QStringLiteral("http://%1:%2%3")
            .arg(server.serverAddress().toString())
            .arg(server.serverPort())
            .arg(path);
    }
};

// A cast session with one receiver, entered by hand as the user would.
struct Rig {
    CastSession* cast = nullptr;
    QString id;

    Rig(const QString& type, const QString& entry, const QString& deviceId)
        : id(deviceId)
    {
        QSettings().remove("cast");
        QSettings().setValue("cast/discoverOnStart", false);
        cast = new CastSession(nullptr);
        cast->addManual(type, entry);
    }
    ~Rig() { delete cast; }

    bool found() const
    {
        return waitFor([&] { return cast->discovery().device(id) != nullptr; });
    }
    // Connects; false when the cast ended instead.
    bool start()
    {
        cast->start(id);
        if (!waitFor([&] { return !cast->active() || cast->status() == "Connected"; }) || !cast->active())
            return false;
        // Polls every 200 ms, so five failed ones take a second.
        if (auto* dlna = qobject_cast<DlnaController*>(cast->controller()))
            dlna->setPollInterval(200);
        if (auto* airPlay = qobject_cast<AirPlayController*>(cast->controller()))
            airPlay->setPollInterval(200);
        return true;
    }
    int state() const { return cast->controller() ? cast->controller()->state() : -1; }
    bool waitForState(int wanted)
    {
        return waitFor([&] { return state() == wanted || !cast->active(); }) && state() == wanted;
    }
    bool loadAndPlay()
    {
        cast->load(media(), 0);
        return waitForState(CastController::Playing);
    }
    bool logged(const QString& text) const
    {
        for (const QString& line : cast->diagnostics())
            if (line.contains(text))
                return true;
        return false;
    }
    std::string log() const { return cast->diagnostics().join('\n').toStdString(); }
};

// What each request of the table takes: when the cast sends it (connecting; loading; a command once connected or
// once playing), how many redirects the peer must have sent before the outcome counts (a poll that goes on must
// go on after more than five), whether the cast ends when it fails, and whether the last error then names the
// redirect (a poll that fails five times in a row says the receiver stopped answering).
enum class When { Connecting, Loading, Connected, Playing };

struct RedirectCase {
    const char* request;
    When when;
    void (*command)(CastSession&);
    int times;
    bool ends;
    bool errorNamesRedirect = false;
};

void nothing(CastSession&) { }
void pause(CastSession& cast)
{
    cast.pause();
}
void seek(CastSession& cast)
{
    cast.seek(12'000'000);
}
void stop(CastSession& cast)
{
    cast.stopPlayback();
}
void halfVolume(CastSession& cast)
{
    cast.setVolume(0.5);
}

// Every case with every redirect status: the peer answers that request with it, pointing at a service on this
// machine's loopback. The service hears nothing, the cast log names the redirect and its target, and the cast
// ends or goes on as it does when that request fails in any other way.
void runRedirectTable(Rig& rig, const QList<RedirectCase>& cases)
{
    LoopbackService service;
    ASSERT_TRUE(rig.found()) << rig.log();
    for (const RedirectCase& c : cases) {
        for (const int status : { 301, 302, 307, 308 }) {
            SCOPED_TRACE(std::string(c.request) + " answered " + std::to_string(status));
            const QString request = QString::fromLatin1(c.request);
            const QString target = service.url(QStringLiteral("/private/%1/%2").arg(request).arg(status));
            ASSERT_EQ(command("reset"), "ok");
            ASSERT_EQ(command(QStringLiteral("redirect %1 %2 %3").arg(request).arg(status).arg(target)), "ok");
            rig.cast->clearDiagnostics();

            if (rig.start()) {
                if (c.when == When::Loading)
                    rig.cast->load(media(), 0);
                if (c.when == When::Playing) {
                    ASSERT_TRUE(rig.loadAndPlay()) << rig.log();
                }
                c.command(*rig.cast);
            }
            EXPECT_TRUE(waitFor([&] { return rig.logged("redirect to " + target); })) << rig.log();
            EXPECT_TRUE(waitFor([&] { return redirected(request) >= c.times; })) << redirected(request);
            EXPECT_EQ(service.connections, 0) << rig.log();
            if (c.ends) {
                ASSERT_TRUE(waitFor([&] { return !rig.cast->active(); })) << rig.log();
                EXPECT_FALSE(rig.cast->lastError().isEmpty());
                if (c.errorNamesRedirect) {
                    EXPECT_TRUE(rig.cast->lastError().contains("redirect to " + target))
                        << rig.cast->lastError().toStdString();
                    EXPECT_FALSE(rig.cast->lastError().contains("HTTP 0")) << rig.cast->lastError().toStdString();
                }
            } else {
                EXPECT_TRUE(rig.cast->active()) << rig.log();
                EXPECT_NE(rig.state(), CastController::Error) << rig.log();
            }
            rig.cast->stop();
        }
    }
}

// How the peer answers a Stop, and what the user is told of it after "<name> did not stop: ".
struct RefusedStop {
    QString script;
    QString why;
};

// The refusals of a Stop: each redirect status pointing at a service on this machine, a refusal with 500, a
// final status outside 2xx without a body, no answer at all, and answers that never arrive whole (a byte every
// 4 s, half and then nothing, or half and then the end of the connection). bound: the controller's transfer timeout, in
// whole seconds; refusal: how it tells a 500.
QList<RefusedStop> refusedStops(const LoopbackService& service, const QString& stop, int bound, const QString& refusal)
{
    QList<RefusedStop> cases;
    for (const int status : { 301, 302, 307, 308 }) {
        const QString target = service.url(QStringLiteral("/private/stop/%1").arg(status));
        cases.append({ QStringLiteral("redirect %1 %2 %3").arg(stop).arg(status).arg(target),
            QStringLiteral("redirect to %1 [HTTP %2]").arg(target).arg(status) });
    }
    cases.append({ QStringLiteral("refuse %1 500").arg(stop), refusal });
    cases.append({ QStringLiteral("refuse %1 199").arg(stop), QStringLiteral("HTTP 199") });
    cases.append({ QStringLiteral("silence %1").arg(stop), QStringLiteral("no answer within %1 s").arg(bound) });
    for (const char* cut : { "trickle", "half" }) {
        cases.append({ QStringLiteral("%1 %2").arg(QLatin1String(cut), stop),
            QStringLiteral("no complete answer within %1 s").arg(bound) });
    }
    cases.append({ QStringLiteral("cut %1").arg(stop), QStringLiteral("the answer was cut off") });
    return cases;
}

// The user stops casting while the receiver plays, and the receiver does not carry out the Stop: the receiver
// plays on, and the log, the last error and the on-screen message say that it did not stop and why, once its
// answer is in (one that does not come whole once the Stop's bound has passed); "Stopped casting" is never
// said. Prints how long after the click the user was told.
void runRefusedStopTable(
    Rig& rig, const LoopbackService& service, const QList<RefusedStop>& cases, int which, const QString& name)
{
    ASSERT_TRUE(rig.found()) << rig.log();
    for (const RefusedStop& c : cases) {
        SCOPED_TRACE(c.script.toStdString());
        ASSERT_EQ(command("reset"), "ok");
        ASSERT_EQ(command(c.script), "ok");
        rig.cast->clearDiagnostics();
        ASSERT_TRUE(rig.start()) << rig.log();
        ASSERT_TRUE(rig.loadAndPlay()) << rig.log();
        ASSERT_EQ(receiverState(which), "PLAYING");

        QSignalSpy notices(rig.cast, &CastSession::notice);
        QElapsedTimer clicked;
        clicked.start();
        rig.cast->stop();
        const QString told = QStringLiteral("%1 did not stop: %2").arg(name, c.why);
        ASSERT_TRUE(waitFor([&] { return rig.cast->lastError() == told; }))
            << rig.cast->lastError().toStdString() << "\n"
            << rig.log();
        std::cout << "stop-outcome " << c.script.section(QLatin1Char(' '), 0, 0).toStdString() << ": "
                  << clicked.elapsed() << " ms\n";
        ASSERT_FALSE(notices.isEmpty());
        EXPECT_EQ(notices.last().first().toString(), told);
        const QStringList lines = kvr::test::diagnosticTexts(*rig.cast);
        EXPECT_EQ(lines.count(told), 1) << rig.log();
        EXPECT_FALSE(lines.contains("Stopped casting")) << rig.log();
        EXPECT_EQ(receiverState(which), "PLAYING");
        EXPECT_EQ(service.connections, 0);
        EXPECT_FALSE(rig.cast->active());
    }
}

// One value of the renderer's answer to an AVTransport action, asked at its control address.
QString askRenderer(const QUrl& control, const QString& action, const QString& value)
{
    QNetworkAccessManager network;
    return kvr::test::soapValue(kvr::test::askRenderer(network, control, action), value);
}

// loopback-renderer.sh, run in this namespace for the length of a test and ended as it began.
struct LoopbackRenderer {
    QProcess process;
    QByteArray output;

    bool start()
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("/bin/bash"),
            { QStringLiteral(KVR_SOURCE_DIR "/tests/ui/cast/netns/loopback-renderer.sh") });
        return waitFor([&] {
            output += process.readAll();
            return output.contains("ready") || process.state() == QProcess::NotRunning;
        }) && process.state() == QProcess::Running;
    }
    ~LoopbackRenderer()
    {
        // Its renderer and link end with it, on the signal it traps.
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
    }
};

} // namespace

TEST(DlnaControllerNetns, RedirectsAreFailedRequests)
{
    REQUIRE_NETNS();
    Rig rig(QStringLiteral("dlna"), QStringLiteral("http://%1:49600/description.xml").arg(peer()),
        QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90"));
    const QList<RedirectCase> cases = {
        // The connection's first call, the load's two calls: each failure ends the cast.
        { "GetTransportInfo", When::Connecting, nothing, 1, true, true },
        { "SetAVTransportURI", When::Loading, nothing, 1, true, true },
        { "Play", When::Loading, nothing, 1, true, true },
        // A refused command is told and the cast goes on.
        { "Pause", When::Playing, pause, 1, false },
        { "Seek", When::Playing, seek, 1, false },
        { "Stop", When::Playing, stop, 1, false },
        // The transport state still answers, so the poll never fails five times in a row: the cast goes on.
        { "GetPositionInfo", When::Loading, nothing, 6, false },
    };
    runRedirectTable(rig, cases);
}

TEST(AirPlayControllerNetns, RedirectsAreFailedRequests)
{
    REQUIRE_NETNS();
    Rig rig(QStringLiteral("airplay"), QStringLiteral("%1:7000").arg(peer()),
        QStringLiteral("airplay:manual-%1:7000").arg(peer()));
    const QList<RedirectCase> cases = {
        // No answer to the connection, to the load, or to five polls in a row ends the cast.
        { "/server-info", When::Connecting, nothing, 1, true, true },
        { "/play", When::Loading, nothing, 1, true, true },
        { "/playback-info", When::Loading, nothing, 5, true },
        // The answers to the transport commands are not waited for; volume is refused with a notice.
        { "/rate", When::Playing, pause, 1, false },
        { "/scrub", When::Playing, seek, 1, false },
        { "/stop", When::Playing, stop, 1, false },
        { "/volume", When::Connected, halfVolume, 1, false },
    };
    runRedirectTable(rig, cases);
}

TEST(DlnaControllerNetns, ARefusedStopIsShownAsRefused)
{
    REQUIRE_NETNS();
    Rig rig(QStringLiteral("dlna"), QStringLiteral("http://%1:49600/description.xml").arg(peer()),
        QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90"));
    LoopbackService service;
    runRefusedStopTable(rig, service,
        refusedStops(service, QStringLiteral("Stop"), 6, QStringLiteral("UPnP error 501 Action Failed [HTTP 500]")), 0,
        QStringLiteral("Redirector"));
}

TEST(AirPlayControllerNetns, ARefusedStopIsShownAsRefused)
{
    REQUIRE_NETNS();
    Rig rig(QStringLiteral("airplay"), QStringLiteral("%1:7000").arg(peer()),
        QStringLiteral("airplay:manual-%1:7000").arg(peer()));
    LoopbackService service;
    runRefusedStopTable(rig, service,
        refusedStops(service, QStringLiteral("/stop"), 8, QStringLiteral("HTTP 500 Internal Server Error")), 1,
        QStringLiteral("AirPlay at %1").arg(peer()));
}

namespace {

// What the user is told of a Stop the receiver carries out: "Stopped casting", once the answer is in, and no
// alarm, also where a renderer answers "Transition not available" because it plays nothing (a load it never
// started, the Stop the release sends after a refused load), and the refusal of that load stays the message.
// stop and load: the request names of the controller's Stop and load; which: the receiver, as for
// receiverState. The DLNA renderer refuses every Stop while it plays nothing (strict), as many televisions do.
void runAnsweredStopTable(Rig& rig, const QString& stop, const QString& load, int which)
{
    ASSERT_TRUE(rig.found()) << rig.log();
    enum class Row { AnsweredLate, WhileLoading, AfterARefusedLoad };
    for (const Row row : { Row::AnsweredLate, Row::WhileLoading, Row::AfterARefusedLoad }) {
        SCOPED_TRACE(int(row));
        ASSERT_EQ(command("reset"), "ok");
        ASSERT_EQ(command("strict Stop"), "ok");
        rig.cast->clearDiagnostics();
        ASSERT_TRUE(rig.start()) << rig.log();
        QPointer<CastController> controller = rig.cast->controller();
        QElapsedTimer clicked;
        if (row == Row::AnsweredLate) {
            ASSERT_TRUE(rig.loadAndPlay()) << rig.log();
            ASSERT_EQ(command(QStringLiteral("slow %1 2").arg(stop)), "ok");
            clicked.start();
            rig.cast->stop();
            // Not before the receiver said so.
            EXPECT_FALSE(rig.logged("Stopped casting")) << rig.log();
        } else if (row == Row::WhileLoading) {
            ASSERT_EQ(command(QStringLiteral("slow %1 2").arg(load)), "ok");
            rig.cast->load(media(), 0);
            ASSERT_TRUE(waitFor([&] { return redirected(load) >= 1; }));
            clicked.start();
            rig.cast->stop();
        } else {
            ASSERT_EQ(command(QStringLiteral("refuse %1 500").arg(load)), "ok");
            rig.cast->load(media(), 0);
            ASSERT_TRUE(waitFor([&] { return !rig.cast->active(); })) << rig.log();
        }
        if (row != Row::AfterARefusedLoad) {
            ASSERT_TRUE(waitFor([&] { return rig.logged("Stopped casting"); })) << rig.log();
            std::cout << "stop-confirmed " << int(row) << ": " << clicked.elapsed() << " ms\n";
            EXPECT_TRUE(rig.cast->lastError().isEmpty()) << rig.cast->lastError().toStdString();
        }
        const QString refusal = rig.cast->lastError();
        EXPECT_EQ(refusal.isEmpty(), row != Row::AfterARefusedLoad) << refusal.toStdString();
        // The controller lives until its Stop has been answered.
        ASSERT_TRUE(waitFor([&] { return controller.isNull(); })) << rig.log();
        EXPECT_EQ(rig.cast->lastError(), refusal);
        EXPECT_FALSE(rig.logged("did not stop")) << rig.log();
        EXPECT_TRUE(waitFor([&] { return receiverState(which) != "PLAYING"; })) << receiverState(which).toStdString();
        // The renderer did answer these Stops with 701.
        if (which == 0 && row != Row::AnsweredLate) {
            EXPECT_GE(redirected("Stop"), 1);
        }
    }
}

// The receiver answers a Stop with its status line at once and then a byte every 4 s. It has taken the Stop: the
// next Cast to it is not held until that answer ends or is given up, it plays as the first one did, and the
// Stop's outcome is still told in the log, as the earlier cast's: never as the playing cast's last error. Prints how
// long each Cast took from the click to playing.
void castAgainAfterATrickledStop(Rig& rig, const QString& stop, int which, const QString& name)
{
    ASSERT_TRUE(rig.found()) << rig.log();
    ASSERT_EQ(command("reset"), "ok");
    ASSERT_EQ(command(QStringLiteral("trickle %1").arg(stop)), "ok");
    rig.cast->clearDiagnostics();
    QElapsedTimer clicked;
    clicked.start();
    ASSERT_TRUE(rig.start()) << rig.log();
    ASSERT_TRUE(rig.loadAndPlay()) << rig.log();
    const qint64 first = clicked.elapsed();
    rig.cast->stop();
    clicked.restart();
    ASSERT_TRUE(rig.start()) << rig.log();
    ASSERT_TRUE(rig.loadAndPlay()) << rig.log();
    std::cout << "cast-to-playing first: " << first << " ms, after a trickled stop: " << clicked.elapsed() << " ms\n";
    EXPECT_EQ(receiverState(which), "PLAYING");

    const QString told = QStringLiteral("Earlier cast: %1 did not stop: no complete answer within").arg(name);
    ASSERT_TRUE(waitFor([&] { return rig.logged(told); })) << rig.log();
    const QStringList lines = kvr::test::diagnosticTexts(*rig.cast);
    // Whole lines: the second load, and the first Stop's outcome.
    const qsizetype loaded = lines.lastIndexOf(QRegularExpression(QStringLiteral("Loading .* on the receiver")));
    const qsizetype stopTold
        = lines.indexOf(QRegularExpression(QRegularExpression::escape(told) + QStringLiteral(".*")));
    EXPECT_LT(loaded, stopTold) << rig.log();
    EXPECT_TRUE(rig.cast->lastError().isEmpty()) << rig.cast->lastError().toStdString();
    rig.cast->stop();
}

} // namespace

TEST(DlnaControllerNetns, AStopIsToldOnceAnswered)
{
    REQUIRE_NETNS();
    Rig rig(QStringLiteral("dlna"), QStringLiteral("http://%1:49600/description.xml").arg(peer()),
        QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90"));
    runAnsweredStopTable(rig, QStringLiteral("Stop"), QStringLiteral("SetAVTransportURI"), 0);
}

TEST(AirPlayControllerNetns, AStopIsToldOnceAnswered)
{
    REQUIRE_NETNS();
    Rig rig(QStringLiteral("airplay"), QStringLiteral("%1:7000").arg(peer()),
        QStringLiteral("airplay:manual-%1:7000").arg(peer()));
    runAnsweredStopTable(rig, QStringLiteral("/stop"), QStringLiteral("/play"), 1);
}

TEST(DlnaControllerNetns, CastAgainAfterATrickledStopPlays)
{
    REQUIRE_NETNS();
    Rig rig(QStringLiteral("dlna"), QStringLiteral("http://%1:49600/description.xml").arg(peer()),
        QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90"));
    castAgainAfterATrickledStop(rig, QStringLiteral("Stop"), 0, QStringLiteral("Redirector"));
}

TEST(AirPlayControllerNetns, CastAgainAfterATrickledStopPlays)
{
    REQUIRE_NETNS();
    Rig rig(QStringLiteral("airplay"), QStringLiteral("%1:7000").arg(peer()),
        QStringLiteral("airplay:manual-%1:7000").arg(peer()));
    castAgainAfterATrickledStop(rig, QStringLiteral("/stop"), 1, QStringLiteral("AirPlay at %1").arg(peer()));
}

namespace {

// Runs ip with these arguments in the test's namespace; true when it succeeded.
bool ip(const QString& arguments)
{
    return QProcess::execute(QStringLiteral("ip"), arguments.split(QLatin1Char(' '))) == 0;
}

// The description of the renderer that a neighbour serves, with the control addresses at address:port.
QString aimedAt(const QString& address, quint16 port)
{
    return QStringLiteral("http://%1:49600/aimed/%2/%3/avt-rc.xml").arg(peer(), address).arg(port);
}

} // namespace

// A neighbour's description names an address this machine holds, on loopback (up) or on an interface that is
// down, whose address the kernel still delivers here; or one it takes only after the renderer was listed. The
// description is refused, or the Cast click is, and the service listening at that address hears nothing.
TEST(DlnaControllerNetns, AddressesThisMachineHoldsOrGainsAreNeverSentTo)
{
    REQUIRE_NETNS();
    const QString id = QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90");
    constexpr quint16 kPort = 49611;
    ASSERT_TRUE(ip("link add kvr-down0 type veth peer name kvr-down1"));
    const struct {
        const char* address;
        const char* device;
        bool beforeListing;
    } rows[] = {
        { "10.201.0.71", "lo", true },
        { "10.201.0.72", "kvr-down0", true },
        { "10.201.0.73", "lo", false },
        { "10.201.0.74", "kvr-down0", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.address) + " on " + row.device);
        const QString address = QString::fromLatin1(row.address);
        const QString take = QStringLiteral("addr add %1/32 dev %2").arg(address, QLatin1String(row.device));
        ASSERT_EQ(command("reset"), "ok");
        std::unique_ptr<LoopbackService> service;
        if (row.beforeListing) {
            ASSERT_TRUE(ip(take));
            service = std::make_unique<LoopbackService>(QHostAddress(address), kPort);
        }
        Rig rig(QStringLiteral("dlna"), aimedAt(address, kPort), id);
        if (row.beforeListing) {
            EXPECT_TRUE(waitFor([&] { return rig.logged("is not a DLNA media renderer"); })) << rig.log();
            EXPECT_EQ(rig.cast->discovery().device(id), nullptr);
        } else {
            ASSERT_TRUE(rig.found()) << rig.log();
            EXPECT_EQ(rig.cast->discovery().device(id)->avTransportUrl.host(), address);
            ASSERT_TRUE(ip(take));
            service = std::make_unique<LoopbackService>(QHostAddress(address), kPort);
            rig.cast->start(id);
            EXPECT_FALSE(rig.cast->active());
            EXPECT_EQ(rig.cast->lastError(),
                QStringLiteral("Redirector points at this computer (%1): nothing is sent there").arg(address));
        }
        EXPECT_EQ(service->connections, 0) << rig.log();
        EXPECT_TRUE(ip(QStringLiteral("addr del %1/32 dev %2").arg(address, QLatin1String(row.device))));
    }
}

// The renderer's control address moves from the neighbour to this machine while the cast runs (a VPN taking an
// address over, say): nothing more is sent there, and the cast ends saying why.
TEST(DlnaControllerNetns, AnAddressThisMachineTakesOverWhileCastingIsNotSentTo)
{
    REQUIRE_NETNS();
    const QString address = QStringLiteral("10.201.0.79");
    ASSERT_EQ(command("reset"), "ok");
    ASSERT_EQ(command(QStringLiteral("alias add %1").arg(address)), "ok");
    Rig rig(QStringLiteral("dlna"), aimedAt(address, 49600),
        QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90"));
    ASSERT_TRUE(rig.found()) << rig.log();
    ASSERT_TRUE(rig.start()) << rig.log();
    ASSERT_TRUE(rig.loadAndPlay()) << rig.log();

    // A request already under way when the address moves lands wherever the address is by then (the kernel
    // retries its connect, the HTTP stack resends on a kept-alive connection). The move comes between two polls,
    // with the loop held until this machine holds the address, so every request from then on is the player's.
    ASSERT_TRUE(waitFor([&] {
        const QList<QNetworkReply*> replies = rig.cast->controller()->findChildren<QNetworkReply*>();
        return std::none_of(replies.cbegin(), replies.cend(), [](QNetworkReply* r) { return !r->isFinished(); });
    }));
    ASSERT_TRUE(ip(QStringLiteral("addr add %1/32 dev lo").arg(address)));
    LoopbackService service(QHostAddress(address), 49600);
    ASSERT_EQ(command(QStringLiteral("alias del %1").arg(address)), "ok");
    rig.cast->setVolume(0.5);
    rig.cast->pause();
    ASSERT_TRUE(waitFor([&] { return !rig.cast->active(); })) << rig.log();
    const QString why = QStringLiteral("nothing sent to %1, an address of this computer").arg(address);
    EXPECT_TRUE(rig.cast->lastError().contains(why)) << rig.cast->lastError().toStdString();
    EXPECT_TRUE(rig.logged("did not answer SetVolume (" + why)) << rig.log();
    EXPECT_EQ(service.connections, 0) << rig.log();
    EXPECT_TRUE(ip(QStringLiteral("addr del %1/32 dev lo").arg(address)));
}

// A neighbour's description names an address of this machine, its LAN address or loopback, as a control address:
// the player takes neither, and nothing reaches the service listening there. Named for AVTransport, the
// description offers no renderer; named for RenderingControl alone, the renderer plays without volume control.
TEST(DlnaControllerNetns, ControlAddressesOnThisMachineOnlyFromThisMachine)
{
    REQUIRE_NETNS();
    const QString id = QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90");
    for (const char* where : { "self", "loopback" }) {
        const QHostAddress address = QLatin1String(where) == QLatin1String("self")
            ? QHostAddress(QString::fromLocal8Bit(qgetenv("KVR_NETNS_SELF")))
            : QHostAddress(QHostAddress::LocalHost);
        LoopbackService service(address);
        for (const char* services : { "avt-rc", "avt", "rc" }) {
            SCOPED_TRACE(std::string(where) + " " + services);
            ASSERT_EQ(command("reset"), "ok");
            const QString description = QStringLiteral("http://%1:49600/aimed/%2/%3/%4.xml")
                                            .arg(peer(), where)
                                            .arg(service.server.serverPort())
                                            .arg(services);
            Rig rig(QStringLiteral("dlna"), description, id);
            if (QLatin1String(services) != QLatin1String("rc")) {
                EXPECT_TRUE(waitFor([&] { return rig.logged("is not a DLNA media renderer"); })) << rig.log();
                EXPECT_EQ(rig.cast->discovery().device(id), nullptr);
            } else {
                ASSERT_TRUE(rig.found()) << rig.log();
                EXPECT_TRUE(rig.cast->discovery().device(id)->renderingControlUrl.isEmpty());
                ASSERT_TRUE(rig.start()) << rig.log();
                ASSERT_TRUE(rig.loadAndPlay()) << rig.log();
                QSignalSpy notices(rig.cast, &CastSession::notice);
                rig.cast->setVolume(0.5);
                ASSERT_FALSE(notices.isEmpty());
                EXPECT_EQ(notices.last().first().toString(), "Redirector does not offer volume control");
                rig.cast->stop();
            }
            EXPECT_EQ(service.connections, 0) << rig.log();
        }
    }
}

namespace {

// A cast whose load the receiver refused leaves the entry to the next one: a single Cast click plays it on the
// receiver, from where it was to start, with no Play pressed.
void castAfterAFailedLoad(const QString& type, const QString& entry, const QString& id, const QString& load, int which)
{
    ASSERT_EQ(command("reset"), "ok");
    ASSERT_EQ(command(QStringLiteral("refuse %1 500").arg(load)), "ok");
    kvr::test::Player player;
    MediaSessionBridge& bridge = *player.bridge;
    bridge.setPlayPlaylist(false);
    bridge.restorePlaylist({ media() }, -1);
    ASSERT_TRUE(bridge.openEntry(0));
    ASSERT_TRUE(player.waitFor(MediaSessionBridge::State::Playing));
    ASSERT_TRUE(player.seekTo(5'000'000));

    QSettings().remove("cast");
    QSettings().setValue("cast/discoverOnStart", false);
    CastSession cast(&bridge);
    cast.addManual(type, entry);
    ASSERT_TRUE(waitFor([&] { return cast.discovery().device(id) != nullptr; }));
    cast.start(id);
    ASSERT_TRUE(waitFor([&] { return bridge.casting(); })) << cast.diagnostics().join('\n').toStdString();
    ASSERT_TRUE(waitFor([&] { return !cast.active(); })) << cast.diagnostics().join('\n').toStdString();
    EXPECT_FALSE(cast.lastError().isEmpty());
    EXPECT_FALSE(bridge.casting());
    EXPECT_NE(bridge.state(), MediaSessionBridge::State::Playing);

    // The receiver takes loads again; the user clicks Cast once.
    ASSERT_EQ(command("reset"), "ok");
    cast.start(id);
    ASSERT_TRUE(waitFor([&] { return bridge.casting() && bridge.state() == MediaSessionBridge::State::Playing; }))
        << cast.diagnostics().join('\n').toStdString();
    EXPECT_EQ(receiverState(which), "PLAYING");
    EXPECT_TRUE(waitFor([&] { return bridge.clockUs() >= 4'000'000; })) << bridge.clockUs();
    cast.stop();
}

} // namespace

TEST(DlnaControllerNetns, CastAfterAFailedLoadPlays)
{
    REQUIRE_NETNS();
    castAfterAFailedLoad(QStringLiteral("dlna"), QStringLiteral("http://%1:49600/description.xml").arg(peer()),
        QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90"), QStringLiteral("SetAVTransportURI"), 0);
}

TEST(AirPlayControllerNetns, CastAfterAFailedLoadPlays)
{
    REQUIRE_NETNS();
    castAfterAFailedLoad(QStringLiteral("airplay"), QStringLiteral("%1:7000").arg(peer()),
        QStringLiteral("airplay:manual-%1:7000").arg(peer()), QStringLiteral("/play"), 1);
}

// The user stops casting while the receiver loads the next entry: the entry stays loaded and plays here, and one
// Cast click plays it on the receiver.
TEST(DlnaControllerNetns, StopCastingWhileTheNextEntryLoadsKeepsItLoaded)
{
    REQUIRE_NETNS();
    const QString id = QStringLiteral("dlna:uuid:2f0c5d3e-8a41-4b6f-9e27-5c1d0a7b3e90");
    ASSERT_EQ(command("reset"), "ok");
    kvr::test::Player player;
    MediaSessionBridge& bridge = *player.bridge;
    bridge.setPlayPlaylist(false);
    bridge.restorePlaylist({ media(), media() }, -1);
    ASSERT_TRUE(bridge.openEntry(0));
    ASSERT_TRUE(player.waitFor(MediaSessionBridge::State::Playing));

    QSettings().remove("cast");
    QSettings().setValue("cast/discoverOnStart", false);
    CastSession cast(&bridge);
    cast.addManual(QStringLiteral("dlna"), QStringLiteral("http://%1:49600/description.xml").arg(peer()));
    ASSERT_TRUE(waitFor([&] { return cast.discovery().device(id) != nullptr; }));
    const auto castPlaying = [&] { return bridge.casting() && bridge.state() == MediaSessionBridge::State::Playing; };
    cast.start(id);
    ASSERT_TRUE(waitFor(castPlaying)) << cast.diagnostics().join('\n').toStdString();

    ASSERT_EQ(command("slow SetAVTransportURI 2"), "ok");
    bridge.playNext();
    ASSERT_TRUE(waitFor([&] { return redirected("SetAVTransportURI") >= 1; }));
    EXPECT_EQ(bridge.state(), MediaSessionBridge::State::Opening);
    cast.stop();
    EXPECT_FALSE(bridge.casting());
    EXPECT_EQ(bridge.playlistIndex(), 1);
    ASSERT_TRUE(waitFor([&] { return bridge.state() == MediaSessionBridge::State::Playing; })) << int(bridge.state());
    EXPECT_TRUE(bridge.hasMedia());

    cast.start(id);
    ASSERT_TRUE(waitFor(castPlaying)) << cast.diagnostics().join('\n').toStdString();
    EXPECT_EQ(receiverState(0), "PLAYING");
    EXPECT_EQ(bridge.playlistIndex(), 1);
    cast.stop();
}

// The user entered a renderer at 127.0.0.1: its loopback control addresses are taken, and it plays, seeks,
// pauses and stops. The renderer is gmediarender in this namespace, reached through a link on loopback.
TEST(DlnaControllerNetns, RendererEnteredAtLoopbackPlaysPausesSeeksAndStops)
{
    REQUIRE_NETNS();
    LoopbackRenderer renderer;
    ASSERT_TRUE(renderer.start()) << renderer.output.toStdString();
    const QString uuid
        = QString::fromStdString(kvr::test::readFile(kvr::test::netnsDirectory() / "renderer-uuid")).trimmed();
    Rig rig(
        QStringLiteral("dlna"), QStringLiteral("127.0.0.1:49497/description.xml"), QStringLiteral("dlna:uuid:") + uuid);
    ASSERT_TRUE(rig.found()) << rig.log();
    const CastDevice device = *rig.cast->discovery().device(rig.id);
    const QUrl control(QStringLiteral("http://127.0.0.1:49497/upnp/control/rendertransport1"));
    EXPECT_EQ(device.avTransportUrl, control);
    EXPECT_EQ(device.renderingControlUrl, QUrl(QStringLiteral("http://127.0.0.1:49497/upnp/control/rendercontrol1")));

    ASSERT_TRUE(rig.start()) << rig.log();
    EXPECT_EQ(rig.cast->server().listenAddress(), QHostAddress(QHostAddress::LocalHost));
    ASSERT_TRUE(rig.loadAndPlay()) << rig.log();
    EXPECT_TRUE(rig.logged("http: GET media.mp4 127.0.0.1 -> 20")) << rig.log();

    // The renderer's own position jumps to the target, further than playing on could take it meanwhile.
    rig.cast->seek(20'000'000);
    ASSERT_TRUE(waitFor([&] {
        const double at = DlnaController::parseHms(askRenderer(control, "GetPositionInfo", "RelTime")).value_or(-1);
        return at >= 20.0 && at < 29.0;
    })) << rig.log();

    rig.cast->pause();
    ASSERT_TRUE(rig.waitForState(CastController::Paused)) << rig.log();
    EXPECT_EQ(askRenderer(control, "GetTransportInfo", "CurrentTransportState"), "PAUSED_PLAYBACK");
    rig.cast->play();
    ASSERT_TRUE(rig.waitForState(CastController::Playing)) << rig.log();

    rig.cast->stopPlayback();
    ASSERT_TRUE(waitFor([&] { return askRenderer(control, "GetTransportInfo", "CurrentTransportState") == "STOPPED"; }))
        << rig.log();
    ASSERT_TRUE(rig.waitForState(CastController::Idle)) << rig.log();
    EXPECT_TRUE(rig.cast->active());
    for (const QString& line : rig.cast->diagnostics())
        EXPECT_FALSE(line.contains("did not answer") || line.contains("refused")) << line.toStdString();
    rig.cast->stop();
}

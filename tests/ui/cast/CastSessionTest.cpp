// The cast session against real controllers and the loopback test receivers, with the real player bridge.
#include "tests/support/TestSupport.h"
#include "tests/ui/bridge/BridgeTestPlayer.h"
#include "tests/ui/LoopbackHttpServer.h"
#include "tests/ui/cast/AirPlayReceiver.h"
#include "tests/ui/cast/ChromecastReceiver.h"
#include "tests/ui/cast/SoapRenderer.h"
#include "tests/ui/cast/CastSessionTestSupport.h"
#include "ui/cast/AirPlayController.h"
#include "ui/cast/CastController.h"
#include "ui/cast/CastSession.h"
#include "ui/cast/ChromecastController.h"
#include "ui/cast/DlnaController.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using kvr::engine::PlayerState;
using kvr::test::AirPlayReceiver;
using kvr::test::ChromecastReceiver;
using kvr::test::closedPort;
using kvr::test::fixturePath;
using kvr::test::lastDiagnostic;
using kvr::test::Player;
using kvr::test::SoapRenderer;
using kvr::ui::MediaSessionBridge;
using kvr::ui::cast::AirPlayController;
using kvr::ui::cast::CastController;
using kvr::ui::cast::CastDevice;
using kvr::ui::cast::CastSession;
using kvr::ui::cast::ChromecastController;
using kvr::ui::cast::DlnaController;
using State = MediaSessionBridge::State;

namespace {

constexpr int kWaitMs = 20000;

// Spins the Qt event loop until the condition holds or the time runs out, so the session's timers,
// queued signals and socket traffic keep moving while a test waits; returns whether the condition
// became true.
bool waitFor(const std::function<bool()>& condition, int ms = kWaitMs)
{
    return QTest::qWaitFor(condition, ms);
}

QString airPlayId(quint16 port)
{
    return QStringLiteral("airplay:manual-127.0.0.1:%1").arg(port);
}

// Stores manual receivers as an earlier run would have left them; the next session restores them unprobed.
void storeManual(const QVariantList& devices)
{
    // Writes under the same "cast/manual" key that storedIds reads back; the next session built
    // without a clean group lists these entries.
    QSettings().setValue("cast/manual", devices);
}

// One stored entry in the shape of the manual list: id, type, name, address, port, manual flag and
// an empty description. The id follows the pattern of airPlayId, so airPlayId(port) finds the
// restored receiver.
QVariantMap storedAirPlay(const QString& address, quint16 port, const QString& name)
{
    return { { "id", QStringLiteral("airplay:manual-%1:%2").arg(address).arg(port) }, { "type", "airplay" },
        { "name", name }, { "address", address }, { "port", int(port) }, { "manual", true }, { "description", "" } };
}

QStringList storedIds()
{
    // Gathers the id of each stored manual receiver in stored order; an absent key gives an empty
    // list.
    QStringList ids;
    for (const QVariant& v : QSettings().value("cast/manual").toList())
        ids << v.toMap().value("id").toString();
    return ids;
}

// Gives the first argument of one recorded emission as text. A negative i picks the latest
// emission, and an empty spy gives an empty string instead of indexing out of range.
QString text(const QSignalSpy& spy, qsizetype i = -1)
{
    if (spy.isEmpty())
        return {};
    return spy.at(i < 0 ? spy.size() - 1 : i).at(0).toString();
}

// The diagnostics text after the time stamp.
// Ids of the receivers the device list shows as active.
QStringList activeIds(const CastSession& cast)
{
    // Filters the device maps by their "active" flag; during one cast the tests expect exactly one
    // id here.
    QStringList ids;
    for (const QVariant& v : cast.devices())
        if (v.toMap().value("active").toBool())
            ids << v.toMap().value("id").toString();
    return ids;
}

// A session with a clean "cast" group and every signal recorded.
struct Rig {
    // Declared before the spies, so it is destroyed after them, and the spies never outlive the
    // object they watch in normal destruction.
    std::unique_ptr<CastSession> cast;
    // One spy per session signal; signalCount sums them so a test can check that a call emitted
    // nothing at all.
    std::unique_ptr<QSignalSpy> notice, state, settings, diagnostics, devices;

    // A null bridge serves tests that only touch settings, diagnostics or the device list; clean
    // false keeps the stored "cast" group so the new session reads what storeManual or an earlier
    // Rig left.
    explicit Rig(MediaSessionBridge* bridge, bool clean = true)
    {
        // Removed before construction because the session reads its stored settings while it is
        // built, as the read-back checks in the settings test show.
        if (clean)
            QSettings().remove("cast");
        cast = std::make_unique<CastSession>(bridge);
        // Spies connect only after construction, so nothing emitted while the session is built is
        // counted.
        notice = std::make_unique<QSignalSpy>(cast.get(), &CastSession::notice);
        state = std::make_unique<QSignalSpy>(cast.get(), &CastSession::stateChanged);
        settings = std::make_unique<QSignalSpy>(cast.get(), &CastSession::settingsChanged);
        diagnostics = std::make_unique<QSignalSpy>(cast.get(), &CastSession::diagnosticsChanged);
        devices = std::make_unique<QSignalSpy>(cast.get(), &CastSession::devicesChanged);
    }

    void clearSpies()
    {
        // Clears the recorded emissions so the next expectation counts only the signals of the
        // step under test.
        for (QSignalSpy* spy : { notice.get(), state.get(), settings.get(), diagnostics.get(), devices.get() })
            spy->clear();
    }
    qsizetype signalCount() const
    {
        return notice->size() + state->size() + settings->size() + diagnostics->size() + devices->size();
    }

    // Adds a manual receiver and waits until the registry lists it.
    bool addManual(const QString& type, const QString& address, const QString& id)
    {
        // addManual may list the receiver only after later event-loop work, so the registry is
        // polled for the expected id; a timeout, or an id unlike the one the session builds, gives
        // false.
        cast->addManual(type, address);
        return waitFor([&] { return cast->discovery().device(id) != nullptr; });
    }
    bool waitConnected()
    {
        // The status text is compared literally and polled, since connecting finishes
        // asynchronously.
        return waitFor([&] { return cast->status() == "Connected"; });
    }
};

// A player playing a long fixture.
struct Playing {
    Player p;
    Playing()
    {
        // Clears the "resume" group so nothing stored by an earlier test changes how the fixture
        // opens.
        QSettings().remove("resume");
        p.bridge->setPlayPlaylist(false);
        p.bridge->restorePlaylist({ fixturePath("ten-minutes.mkv") }, -1);
    }
    // Opens entry 0 and waits for the Playing state; false if either step fails.
    bool start() { return p.bridge->openEntry(0) && p.waitFor(State::Playing); }
};

} // namespace

TEST(CastSession, SettingsAreClampedStoredAndAnnounced)
{
    struct Case {
        const char* name;
        std::function<void(CastSession&)> write;
        const char* key;
        QVariant stored;
    };
    // Each case writes one value and names what must be stored: out-of-range values are held to
    // their limits (cacheSeconds 10 becomes 60, 5000 becomes 3600; bitrate -5 becomes 0, 500
    // becomes 100), and "Auto" is stored lower-cased. The "unchanged" case still expects one
    // settingsChanged emission.
    const Case cases[] = {
        { "cacheSeconds 10", [](CastSession& c) { c.setCacheSeconds(10); }, "cacheSeconds", 60 },
        { "cacheSeconds 5000", [](CastSession& c) { c.setCacheSeconds(5000); }, "cacheSeconds", 3600 },
        { "maxBitrateMbps -5", [](CastSession& c) { c.setMaxBitrateMbps(-5); }, "maxBitrateMbps", 0 },
        { "maxBitrateMbps 500", [](CastSession& c) { c.setMaxBitrateMbps(500); }, "maxBitrateMbps", 100 },
        { "maxBitrateMbps unchanged", [](CastSession& c) { c.setMaxBitrateMbps(0); }, "maxBitrateMbps", 0 },
        { "subtitleMode burn", [](CastSession& c) { c.setSubtitleMode("burn"); }, "subtitleMode", "burn" },
        { "subtitleMode Auto", [](CastSession& c) { c.setSubtitleMode("Auto"); }, "subtitleMode", "auto" },
        { "discoverOnStart", [](CastSession& c) { c.setDiscoverOnStart(false); }, "discoverOnStart", false },
        { "enabled off", [](CastSession& c) { c.setEnabled(false); }, "enabled", false },
        { "alwaysTranscode", [](CastSession& c) { c.setAlwaysTranscode("dlna:uuid:1", true); }, "alwaysTranscode",
            QStringList { "dlna:uuid:1" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Rig per case clears the "cast" group, so no case sees another's stored value.
        Rig rig(nullptr);
        c.write(*rig.cast);
        EXPECT_EQ(rig.settings->size(), 1);
        const QVariant stored = QSettings().value(QStringLiteral("cast/") + c.key);
        // String lists are compared as lists; every other value is compared as text both in the
        // store and through the Qt property whose name is the key, so key and property name have
        // to agree.
        if (c.stored.typeId() == QMetaType::QStringList) {
            EXPECT_EQ(stored.toStringList(), c.stored.toStringList());
        } else {
            EXPECT_EQ(stored.toString(), c.stored.toString());
            EXPECT_EQ(rig.cast->property(c.key).toString(), c.stored.toString());
        }
    }

    Rig rig(nullptr);
    // Enabling an already enabled session must not emit settingsChanged.
    rig.cast->setEnabled(true);
    EXPECT_EQ(rig.settings->size(), 0) << "an unchanged setEnabled announces nothing";
    // The new time to live reaches the discovery registry at once; 90 lies inside 60..3600, so it
    // is kept as written.
    rig.cast->setCacheSeconds(90);
    EXPECT_EQ(rig.cast->discovery().timeToLive(), 90);
    // Adding the same id twice stores it once.
    rig.cast->setAlwaysTranscode("a", true);
    rig.cast->setAlwaysTranscode("a", true);
    EXPECT_EQ(QSettings().value("cast/alwaysTranscode").toStringList(), QStringList { "a" });
    EXPECT_TRUE(rig.cast->alwaysTranscode("a"));
    rig.cast->setAlwaysTranscode("a", false);
    EXPECT_FALSE(rig.cast->alwaysTranscode("a"));

    // Stored values are read back, a stored time to live held to its range.
    QSettings().setValue("cast/cacheSeconds", 30);
    QSettings().setValue("cast/subtitleMode", "off");
    // Built with clean false, so it reads the 30 and "off" written above; 30 comes back as 60, the
    // lower limit, both in the property and in discovery.
    Rig stored(nullptr, false);
    EXPECT_EQ(stored.cast->cacheSeconds(), 60);
    EXPECT_EQ(stored.cast->discovery().timeToLive(), 60);
    EXPECT_EQ(stored.cast->subtitleMode(), "off");
}

TEST(CastSession, SwitchedOffBeforeTheStartUpDiscoveryItNeverStarts)
{
    // Straight after construction with casting enabled, the start-up discovery is pending.
    Rig r(nullptr);
    ASSERT_TRUE(r.cast->startupDiscoveryPending());
    // Switching off cancels the pending start-up discovery.
    r.cast->setEnabled(false);
    EXPECT_FALSE(r.cast->startupDiscoveryPending());
    // The window's first frame arms the countdown again only when discovery is still to start by itself.
    r.cast->startDiscoveryAfter(0);
    EXPECT_FALSE(r.cast->startupDiscoveryPending());
    r.cast->setEnabled(true);
    // After switching back on, startDiscoveryAfter still does not arm anything, because the
    // start-up discovery was cancelled rather than left pending.
    r.cast->startDiscoveryAfter(0);
    EXPECT_FALSE(r.cast->startupDiscoveryPending());
}

TEST(CastSession, DiagnosticsKeepTheNewest300Lines)
{
    Rig rig(nullptr);
    // 301 rejected entries, each giving a notice and a log line; the log keeps only the newest
    // 300, so the first entry's line is dropped and all kept lines come from the AirPlay attempts.
    rig.cast->addManual("dlna", "not a renderer");
    for (int i = 0; i < 300; ++i)
        rig.cast->addManual("airplay", "example-tv");
    const QStringList lines = rig.cast->diagnostics();
    ASSERT_EQ(lines.size(), 300);
    EXPECT_EQ(rig.notice->size(), 301);
    // Each kept line is an hh:mm:ss time, two spaces, then the notice text.
    const QRegularExpression form("^\\d\\d:\\d\\d:\\d\\d  Enter an IP address on your local network$");
    for (const QString& line : lines)
        ASSERT_TRUE(form.match(line).hasMatch()) << line.toStdString();
    // 301 lines at once are announced twice: the first at once, the rest together a little later.
    EXPECT_EQ(rig.diagnostics->size(), 1);
    // The second announcement comes from a timer, so the event loop must run before it arrives.
    ASSERT_TRUE(waitFor([&] { return rig.diagnostics->size() == 2; }));

    rig.cast->clearDiagnostics();
    EXPECT_TRUE(rig.cast->diagnostics().isEmpty());
    EXPECT_EQ(rig.diagnostics->size(), 3) << "a clear is announced at once";
    // Waiting two intervals shows that no announcement was still pending after the clear.
    QTest::qWait(2 * CastSession::kDiagnosticsSignalMs);
    EXPECT_EQ(rig.diagnostics->size(), 3) << "nothing is left to announce";
}

// Lines coming in a stream are announced at most once per interval, and the last one always is.
TEST(CastSession, DiagnosticsAreAnnouncedAtMostOncePerInterval)
{
    Rig rig(nullptr);
    QElapsedTimer elapsed;
    elapsed.start();
    QList<qint64> emittedAt;
    // Records when each diagnosticsChanged emission arrives, measured from the start of the test.
    QObject::connect(rig.cast.get(), &CastSession::diagnosticsChanged, [&] { emittedAt << elapsed.elapsed(); });
    QTimer line;
    int added = 0;
    qint64 lastAdded = -1;
    // A timer adds one numbered line per tick, and on the hundredth it notes the time and stops.
    QObject::connect(&line, &QTimer::timeout, [&] {
        rig.cast->appendDiagnostic(QStringLiteral("line %1").arg(++added));
        if (added == 100) {
            lastAdded = elapsed.elapsed();
            line.stop();
        }
    });
    line.start(10);
    ASSERT_TRUE(waitFor([&] { return !line.isActive(); }));
    // An emission at or after the time of the last line shows that the trailing line is announced,
    // not dropped by the throttle.
    ASSERT_TRUE(waitFor([&] { return !emittedAt.isEmpty() && emittedAt.last() >= lastAdded; }))
        << "the last line is announced";
    EXPECT_TRUE(rig.cast->diagnostics().last().endsWith("  line 100"));
    // Consecutive emissions are at least one interval apart, with 5 ms of slack for timer jitter.
    for (qsizetype i = 1; i < emittedAt.size(); ++i)
        EXPECT_GE(emittedAt[i] - emittedAt[i - 1], CastSession::kDiagnosticsSignalMs - 5) << i;
    EXPECT_LE(emittedAt.size(), emittedAt.last() / CastSession::kDiagnosticsSignalMs + 1);
}

TEST(CastSession, ManualReceiversAreListedAndStored)
{
    // Listens on a free loopback port chosen by the system; both manual entries use its address.
    QTcpServer receiver;
    ASSERT_TRUE(receiver.listen(QHostAddress::LocalHost, 0));
    const QString at = QStringLiteral("127.0.0.1:%1").arg(receiver.serverPort());
    const QString castId = "chromecast:manual-" + at;
    const QString airPlayId = "airplay:manual-" + at;
    {
        Rig rig(nullptr);
        // The type text is compared exactly: "AirPlay" is not "airplay".
        ASSERT_TRUE(rig.addManual("AirPlay", at, castId));
        ASSERT_TRUE(rig.addManual("airplay", at, airPlayId));
        // At least one devicesChanged per receiver added.
        EXPECT_GE(rig.devices->size(), 2);
        // Keyed by id so the order of devices() does not matter.
        QMap<QString, QVariantMap> listed;
        for (const QVariant& v : rig.cast->devices())
            listed.insert(v.toMap().value("id").toString(), v.toMap());
        ASSERT_EQ(listed.size(), 2);
        EXPECT_EQ(listed[castId].value("type"), "chromecast");
        EXPECT_EQ(listed[airPlayId].value("type"), "airplay");
        EXPECT_EQ(listed[airPlayId].value("address"), "127.0.0.1");
        EXPECT_EQ(listed[airPlayId].value("port"), int(receiver.serverPort()));
        EXPECT_EQ(listed[airPlayId].value("manual"), true);
        EXPECT_EQ(listed[airPlayId].value("active"), false);
        EXPECT_EQ(listed[airPlayId].value("alwaysTranscode"), false);
        // Sorted because only the set of stored ids is checked, not their order.
        QStringList ids = storedIds();
        ids.sort();
        EXPECT_EQ(ids, (QStringList { airPlayId, castId }));
        // Stored entries carry a "description" key even when it is empty.
        const QVariantMap first = QSettings().value("cast/manual").toList().value(0).toMap();
        EXPECT_TRUE(first.contains("description"));

        // An always-transcode choice shows in the list at once, and only a real change of a listed receiver
        // asks the window to read the list again.
        const auto listedAlwaysTranscode = [&](const QString& id) {
            for (const QVariant& v : rig.cast->devices())
                if (v.toMap().value("id") == id)
                    return v.toMap().value("alwaysTranscode").toBool();
            return false;
        };
        struct Step {
            const char* name;
            QString id;
            bool on;
            qsizetype devicesChanged;
            bool listed;
        };
        // Each step sets the flag, then names how many devicesChanged it should cause and the
        // listed flag afterwards. Only the two real changes of a listed receiver emit
        // devicesChanged; every step, repeats and the unlisted id included, emits settingsChanged
        // once.
        const Step steps[] = {
            { "switched on", airPlayId, true, 1, true },
            { "on again", airPlayId, true, 0, true },
            { "a receiver not listed", "dlna:uuid:elsewhere", true, 0, true },
            { "switched off", airPlayId, false, 1, false },
            { "off again", airPlayId, false, 0, false },
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            rig.clearSpies();
            rig.cast->setAlwaysTranscode(step.id, step.on);
            EXPECT_EQ(rig.devices->size(), step.devicesChanged);
            EXPECT_EQ(rig.settings->size(), 1);
            EXPECT_EQ(listedAlwaysTranscode(airPlayId), step.listed);
        }
        // The Chromecast entry's flag was never touched and stays off.
        EXPECT_FALSE(listedAlwaysTranscode(castId));

        // Removing an entry drops it from both the store and the device list.
        rig.cast->removeManual(castId);
        EXPECT_EQ(storedIds(), QStringList { airPlayId });
        EXPECT_EQ(rig.cast->devices().size(), 1);
    }
    // The next run finds it again without asking the network.
    receiver.close();
    // clean false, so the single stored entry is restored; the listener is already closed, so the
    // entry is listed without the address answering.
    Rig next(nullptr, false);
    ASSERT_EQ(next.cast->devices().size(), 1);
    EXPECT_EQ(next.cast->devices()[0].toMap().value("id"), airPlayId);
    EXPECT_EQ(next.cast->devices()[0].toMap().value("type"), "airplay");
}

TEST(CastSession, StartAndStopDoNothingWhenTheyCannot)
{
    AirPlayReceiver receiver;
    MediaSessionBridge bridge;
    Rig rig(&bridge);
    ASSERT_TRUE(
        rig.addManual("airplay", QStringLiteral("127.0.0.1:%1").arg(receiver.port()), airPlayId(receiver.port())));
    rig.clearSpies();

    // An id the registry does not hold gives only the notice: no state change, no device list
    // change and, as the check after stop shows, no log line.
    rig.cast->start("airplay:manual-10.0.0.9:7000");
    EXPECT_EQ(rig.notice->size(), 1);
    EXPECT_EQ(text(*rig.notice), "That receiver is no longer available");
    EXPECT_EQ(rig.signalCount(), 1) << "only the notice";

    rig.clearSpies();
    // Stopping with no cast under way emits nothing and logs nothing.
    rig.cast->stop();
    EXPECT_EQ(rig.signalCount(), 0);
    EXPECT_TRUE(rig.cast->diagnostics().isEmpty());

    rig.cast->setEnabled(false);
    rig.clearSpies();
    rig.cast->start(airPlayId(receiver.port()));
    rig.cast->start("unknown");
    EXPECT_EQ(rig.signalCount(), 0) << "switched off, start does nothing at all";
    EXPECT_FALSE(rig.cast->active());
    // The receiver received no request while casting was switched off.
    EXPECT_TRUE(receiver.requests().isEmpty());

    rig.cast->setEnabled(true);
    rig.cast->start(airPlayId(receiver.port()));
    ASSERT_TRUE(rig.waitConnected());
    // Kept to show below that a repeated start reuses the same controller.
    CastController* controller = rig.cast->controller();
    rig.clearSpies();
    const QStringList lines = rig.cast->diagnostics();
    // Starting the receiver already in use changes nothing: same controller, no signals, no new
    // log line.
    rig.cast->start(airPlayId(receiver.port()));
    EXPECT_EQ(rig.signalCount(), 0) << "the receiver in use";
    EXPECT_EQ(rig.cast->controller(), controller);
    EXPECT_EQ(rig.cast->diagnostics(), lines);
}

// Local playback goes on until the receiver has answered; then the player is handed over.
TEST(CastSession, CastsToAnAirPlayReceiverOnceItAnswers)
{
    Playing playing;
    ASSERT_TRUE(playing.start());
    MediaSessionBridge& bridge = *playing.p.bridge;
    AirPlayReceiver receiver;
    // Changes how /server-info is answered; the steps below expect a window in which the request
    // has arrived but the session is not yet Connected.
    receiver.set("/server-info", AirPlayReceiver::Override { 0, false, false, 1500 });
    Rig rig(&bridge);
    const QString id = airPlayId(receiver.port());
    ASSERT_TRUE(rig.addManual("airplay", QStringLiteral("127.0.0.1:%1").arg(receiver.port()), id));
    const QString name = QStringLiteral("AirPlay at 127.0.0.1");

    // Right after start, before any reply, the session already reports itself active and busy,
    // with the device's id, name and type, and a "Casting to" notice.
    rig.cast->start(id);
    EXPECT_EQ(lastDiagnostic(*rig.cast),
        QStringLiteral("Connecting to %1 (airplay, 127.0.0.1:%2)").arg(name).arg(receiver.port()));
    EXPECT_EQ(rig.cast->status(), "Connecting…");
    EXPECT_TRUE(rig.cast->active());
    EXPECT_TRUE(rig.cast->busy());
    EXPECT_EQ(rig.cast->deviceId(), id);
    EXPECT_EQ(rig.cast->deviceName(), name);
    EXPECT_EQ(rig.cast->deviceType(), "airplay");
    EXPECT_EQ(text(*rig.notice), "Casting to " + name);
    EXPECT_TRUE(rig.cast->lastError().isEmpty());

    // The request has reached the receiver, yet the bridge is not handed over and the local player
    // still plays.
    ASSERT_TRUE(waitFor([&] { return !receiver.requestsTo("/server-info").isEmpty(); }));
    EXPECT_FALSE(bridge.casting());
    EXPECT_EQ(playing.p.session.state(), PlayerState::Playing);
    // Still unanswered: the local file keeps playing and its clock runs on.
    const qint64 clock = bridge.clockUs();
    // Waits for 200 ms of local clock (the clock counts microseconds) or for the answer; the
    // casting check runs only if the answer had not come, so a quick receiver does not fail the
    // test.
    ASSERT_TRUE(waitFor([&] { return bridge.clockUs() > clock + 200'000 || rig.cast->status() == "Connected"; }));
    if (rig.cast->status() != "Connected") {
        EXPECT_FALSE(bridge.casting());
    }

    // Handed over, the playing file goes on to the receiver at once.
    ASSERT_TRUE(waitFor([&] { return bridge.casting(); }));
    // Exactly one "Connected" line shows the hand-over happened once.
    EXPECT_TRUE(rig.cast->diagnostics().filter(QRegularExpression("  Connected$")).size() == 1);
    // Closed on the bridge's open thread, which the window does not wait for.
    EXPECT_TRUE(waitFor([&] { return playing.p.session.state() == PlayerState::Idle; }));
    // busy clears once the connection is made and the player handed over.
    EXPECT_TRUE(waitFor([&] { return !rig.cast->busy(); }));
    EXPECT_EQ(activeIds(*rig.cast), QStringList { id });
    // The session asked /server-info once only.
    EXPECT_EQ(receiver.requestsTo("/server-info").size(), 1);
}

TEST(CastSession, AReceiverThatDoesNotAnswerLeavesLocalPlaybackAlone)
{
    Playing playing;
    ASSERT_TRUE(playing.start());
    // A port the test expects to refuse connections, so the cast must fail.
    const quint16 port = closedPort();
    // The group is cleared first, then only the Den entry stored, and the Rig keeps it by not
    // cleaning.
    QSettings().remove("cast");
    storeManual({ storedAirPlay("127.0.0.1", port, "Den") });
    Rig rig(playing.p.bridge.get(), false);
    // The stored entry is listed before any network contact.
    ASSERT_EQ(rig.cast->devices().size(), 1);

    rig.cast->start(airPlayId(port));
    // The failure arrives asynchronously, after the connection attempt fails.
    ASSERT_TRUE(waitFor([&] { return !rig.cast->lastError().isEmpty(); }));
    // Error, notice and last log line all use the stored name "Den".
    EXPECT_EQ(rig.cast->lastError(), "Den did not answer");
    EXPECT_EQ(text(*rig.notice), "Den did not answer");
    EXPECT_EQ(lastDiagnostic(*rig.cast), "Den did not answer");
    // After the failure the session holds no controller and shows no active receiver, and the
    // local player goes on.
    EXPECT_EQ(rig.cast->controller(), nullptr);
    EXPECT_FALSE(rig.cast->active());
    EXPECT_TRUE(rig.cast->status().isEmpty());
    EXPECT_TRUE(activeIds(*rig.cast).isEmpty());
    EXPECT_FALSE(playing.p.bridge->casting());
    EXPECT_EQ(playing.p.session.state(), PlayerState::Playing);
    const qint64 clock = playing.p.bridge->clockUs();
    EXPECT_TRUE(waitFor([&] { return playing.p.bridge->clockUs() > clock; }));
}

// stop and switching casting off end the cast alike; the controller outlives its release by two seconds.
TEST(CastSession, EndingACastReleasesTheControllerLater)
{
    // Two ways of ending a cast, each run against a fresh receiver, bridge and session.
    const std::pair<const char*, std::function<void(CastSession&)>> ways[] = {
        { "stop", [](CastSession& c) { c.stop(); } },
        { "setEnabled(false)", [](CastSession& c) { c.setEnabled(false); } },
    };
    for (const auto& [name, end] : ways) {
        SCOPED_TRACE(name);
        AirPlayReceiver receiver;
        MediaSessionBridge bridge;
        Rig rig(&bridge);
        const QString id = airPlayId(receiver.port());
        ASSERT_TRUE(rig.addManual("airplay", QStringLiteral("127.0.0.1:%1").arg(receiver.port()), id));
        rig.cast->start(id);
        ASSERT_TRUE(rig.waitConnected());
        ASSERT_TRUE(bridge.casting());

        // A QPointer turns null when the controller is destroyed, which lets the test observe the
        // moment of deletion.
        QPointer<CastController> controller = rig.cast->controller();
        QElapsedTimer sinceEnd;
        qint64 destroyedAfter = -1;
        // destroyedAfter is measured from just before the cast is ended.
        QObject::connect(controller.data(), &QObject::destroyed, [&] { destroyedAfter = sinceEnd.elapsed(); });
        rig.clearSpies();
        sinceEnd.start();
        end(*rig.cast);

        // Both ways log "Stopped casting" and clear mode, status, active flag and the hand-over.
        EXPECT_EQ(lastDiagnostic(*rig.cast), "Stopped casting");
        EXPECT_FALSE(rig.cast->active());
        EXPECT_FALSE(bridge.casting());
        EXPECT_TRUE(rig.cast->mode().isEmpty());
        EXPECT_TRUE(rig.cast->status().isEmpty());
        EXPECT_TRUE(activeIds(*rig.cast).isEmpty());
        EXPECT_GE(rig.state->size(), 1);
        EXPECT_GE(rig.devices->size(), 1);
        // Right after ending, the controller still exists and is already Idle.
        ASSERT_FALSE(controller.isNull()) << "deleted at once";
        EXPECT_EQ(controller->state(), CastController::Idle);
        ASSERT_TRUE(waitFor([&] { return controller.isNull(); }));
        // Deleted no earlier than the release delay, with 100 ms of slack for timer precision.
        EXPECT_GE(destroyedAfter, CastSession::kReleaseDelayMs - 100);
    }
}

// A neighbour listed a receiver at an address that is this machine's by now (loopback stands for it here): for
// every type, the Cast click sends nothing there, nor does the receiver's controller when asked directly, as it
// is when the address becomes this machine's during the cast.
TEST(CastSession, AReceiverAtAnAddressOfThisMachineIsNotSentTo)
{
    // Counts and drops every connection to the listener; the test expects none at all.
    QTcpServer listener;
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            ++connections;
            socket->abort();
            socket->deleteLater();
        }
    });
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const QString here = QStringLiteral("127.0.0.1");
    // Type 0, 1 and 2 map to the Chromecast, AirPlay and DLNA controllers built below.
    for (const int type : { 0, 1, 2 }) {
        SCOPED_TRACE(type);
        CastDevice device;
        // castDeviceTypeText gives the id prefix for the type.
        device.id = kvr::ui::cast::castDeviceTypeText(type) + QStringLiteral(":neighbour");
        device.type = type;
        device.name = QStringLiteral("Neighbour");
        device.address = QHostAddress(here);
        device.port = listener.serverPort();
        // The DLNA controller also needs its control URLs, pointed at the same loopback address.
        if (type == 2) {
            device.avTransportUrl = QUrl(QStringLiteral("http://%1:%2/avt").arg(here).arg(device.port));
            device.renderingControlUrl = QUrl(QStringLiteral("http://%1:%2/rc").arg(here).arg(device.port));
        }
        MediaSessionBridge bridge;
        Rig rig(&bridge);
        // Put straight into the registry, bypassing addManual.
        rig.cast->discovery().upsertDevice(device);
        rig.cast->start(device.id);
        // The refusal names the device and the address it points at.
        const QString refusal = QStringLiteral("Neighbour points at this computer (127.0.0.1): nothing is sent there");
        EXPECT_FALSE(rig.cast->active());
        EXPECT_EQ(rig.cast->lastError(), refusal);
        EXPECT_EQ(text(*rig.notice), refusal);

        // Each controller is then built directly from the same device, to show it refuses on its
        // own without the session.
        std::unique_ptr<CastController> controller;
        if (type == 0)
            controller = std::make_unique<ChromecastController>(device);
        else if (type == 1)
            controller = std::make_unique<AirPlayController>(device);
        else
            controller = std::make_unique<DlnaController>(device);
        QSignalSpy failed(controller.get(), &CastController::failed);
        controller->connectDevice();
        // failed may already have been emitted inside connectDevice, so the count is checked
        // before waiting.
        ASSERT_TRUE(failed.size() == 1 || failed.wait(kWaitMs));
        // AirPlay's connection failure names no reason of any kind.
        if (type != 1) {
            EXPECT_TRUE(text(failed).contains("127.0.0.1")) << text(failed).toStdString();
        }
    }
    // Delivers any pending newConnection before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(connections, 0);
}

// A controller that fails is released from inside its own signal, and deleted later still.
TEST(CastSession, AFailedControllerIsDeletedAfterItsSignal)
{
    const quint16 port = closedPort();
    QSettings().remove("cast");
    storeManual({ storedAirPlay("127.0.0.1", port, "Den") });
    MediaSessionBridge bridge;
    Rig rig(&bridge, false);
    rig.cast->start(airPlayId(port));
    // The controller exists right after start, before the failure comes in.
    QPointer<CastController> controller = rig.cast->controller();
    ASSERT_FALSE(controller.isNull());
    ASSERT_TRUE(waitFor([&] { return !rig.cast->active(); }));
    // Once the session shows it inactive, the failed controller is released but not yet deleted.
    EXPECT_FALSE(controller.isNull());
    EXPECT_TRUE(waitFor([&] { return controller.isNull(); }));
}

TEST(CastSession, DestroyedWhileCastingOrFailingLeavesTheBridgeFree)
{
    {
        SCOPED_TRACE("while casting");
        AirPlayReceiver receiver;
        Playing playing;
        ASSERT_TRUE(playing.start());
        Rig rig(playing.p.bridge.get());
        const QString id = airPlayId(receiver.port());
        ASSERT_TRUE(rig.addManual("airplay", QStringLiteral("127.0.0.1:%1").arg(receiver.port()), id));
        rig.cast->start(id);
        ASSERT_TRUE(waitFor([&] { return playing.p.bridge->casting(); }));
        // Destroying the session mid-cast hands the bridge back at once.
        rig.cast.reset();
        EXPECT_FALSE(playing.p.bridge->casting());
        // Runs pending deferred deletions now, while the receiver and player in this scope still
        // exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // Destroys the session either from its own notice slot during the failure, or after the
    // failure while the released controller awaits deletion.
    for (bool insideTheSignal : { false, true }) {
        SCOPED_TRACE(insideTheSignal ? "from inside the failure" : "while the failed controller waits");
        const quint16 port = closedPort();
        QSettings().remove("cast");
        storeManual({ storedAirPlay("127.0.0.1", port, "Den") });
        MediaSessionBridge bridge;
        Rig rig(&bridge, false);
        if (insideTheSignal) {
            // Resets the session inside its own notice emission, while the failure is still being
            // handled.
            QObject::connect(rig.cast.get(), &CastSession::notice, [&](const QString& t) {
                if (t == "Den did not answer")
                    rig.cast.reset();
            });
        }
        rig.cast->start(airPlayId(port));
        QPointer<CastController> controller = rig.cast->controller();
        if (insideTheSignal) {
            // Waits until the slot has destroyed the session.
            ASSERT_TRUE(waitFor([&] { return !rig.cast; }));
        } else {
            ASSERT_TRUE(waitFor([&] { return !rig.cast->active(); }));
            ASSERT_FALSE(controller.isNull());
            rig.cast.reset();
            EXPECT_TRUE(controller.isNull()) << "the destructor deletes a controller still waiting";
        }
        // In both cases the controller is deleted eventually and the bridge is not left casting.
        EXPECT_TRUE(waitFor([&] { return controller.isNull(); }));
        EXPECT_FALSE(bridge.casting());
    }
}

// Each receiver type gets its own controller and connects; the Cast v2 type is logged by its protocol's name.
TEST(CastSession, ConnectsToEveryKindOfReceiver)
{
    // The Chromecast receiver needs TLS; without a backend the test fails here with this message.
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend for Qt";
    ChromecastReceiver chromecast(fixturePath("kvr-test-receiver.pem"));
    AirPlayReceiver airPlay;
    SoapRenderer renderer;
    kvr::test::LoopbackHttpServer descriptions;
    // The description server answers /desc.xml with a description pointing at the SOAP renderer's
    // /avt.
    descriptions.answer("/desc.xml", 200, kvr::test::loftDescription(renderer.url("/avt")));

    struct Case {
        const char* type;
        QString address;
        QString id;
        QString name;
        QString typeName;
        QString endpoint;
    };
    const QString castAt = QStringLiteral("127.0.0.1:%1").arg(chromecast.port());
    const QString airPlayAt = QStringLiteral("127.0.0.1:%1").arg(airPlay.port());
    // Each case: the type passed to addManual, the address, the expected id and name, and the type
    // and endpoint logged. The Chromecast type is logged as "cast"; the DLNA receiver is added by
    // description URL, gets its id from the description and logs the description server as its
    // endpoint.
    const Case cases[] = {
        { "chromecast", castAt, "chromecast:manual-" + castAt, "Chromecast at 127.0.0.1", "cast", castAt },
        { "airplay", airPlayAt, "airplay:manual-" + airPlayAt, "AirPlay at 127.0.0.1", "airplay", airPlayAt },
        { "dlna", descriptions.url("/desc.xml").toString(), "dlna:uuid:loft", "Loft", "dlna",
            QStringLiteral("127.0.0.1:%1").arg(descriptions.port()) },
    };
    MediaSessionBridge bridge;
    Rig rig(&bridge);
    for (const Case& c : cases)
        ASSERT_TRUE(rig.addManual(c.type, c.address, c.id)) << c.type;
    // Holds the previous controller to show each switch builds a new one.
    QPointer<CastController> previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Starting another receiver while a cast is active switches to it.
        rig.cast->start(c.id);
        EXPECT_EQ(
            lastDiagnostic(*rig.cast), QStringLiteral("Connecting to %1 (%2, %3)").arg(c.name, c.typeName, c.endpoint));
        ASSERT_TRUE(rig.waitConnected());
        EXPECT_EQ(rig.cast->deviceType(), QString::fromLatin1(c.type));
        EXPECT_EQ(activeIds(*rig.cast), QStringList { c.id });
        EXPECT_TRUE(bridge.casting()) << "switching keeps the player handed over";
        EXPECT_FALSE(previous.isNull() && previous == rig.cast->controller());
        previous = rig.cast->controller();
    }
    rig.cast->stop();
    EXPECT_FALSE(bridge.casting());
}

// A Cast v2 receiver that reconnects says "Connected" again, but the player was handed over once only.
TEST(CastSession, AReconnectHandsNothingOverAgain)
{
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend for Qt";
    ChromecastReceiver receiver(fixturePath("kvr-test-receiver.pem"));
    MediaSessionBridge bridge;
    // Each mediaInfoChanged emission counts as one hand-over.
    QSignalSpy handedOver(&bridge, &MediaSessionBridge::mediaInfoChanged);
    Rig rig(&bridge);
    const QString at = QStringLiteral("127.0.0.1:%1").arg(receiver.port());
    ASSERT_TRUE(rig.addManual("chromecast", at, "chromecast:manual-" + at));
    rig.cast->start("chromecast:manual-" + at);
    ASSERT_TRUE(rig.waitConnected());
    ASSERT_TRUE(bridge.casting());
    ASSERT_EQ(handedOver.size(), 1);

    // Drops the receiver's connection to make the controller reconnect.
    receiver.dropConnection();
    ASSERT_TRUE(
        waitFor([&] { return rig.cast->diagnostics().filter(QRegularExpression("  Connected$")).size() == 2; }));
    // The notice reports the first of three attempts.
    EXPECT_TRUE(text(*rig.notice).contains("reconnecting (1/3)")) << text(*rig.notice).toStdString();
    EXPECT_EQ(rig.cast->diagnostics().filter("reconnecting (1/3)").size(), 1);
    // Still one hand-over, and the cast stays active.
    EXPECT_EQ(handedOver.size(), 1);
    EXPECT_TRUE(bridge.casting());
    EXPECT_TRUE(rig.cast->active());
}

// A Stop's outcome belongs to the cast that sent it. Cast to the same receiver again before it answers, and the new
// cast holds the receiver: the old outcome, refused or confirmed, is a line of the earlier cast in the log, never
// the new cast's last error, alert or "Stopped casting". Cast to another receiver meanwhile, and the first one's
// refusal is told as ever: that one plays on.
TEST(CastSession, AStopsOutcomeBelongsToItsCast)
{
    const QString name = QStringLiteral("AirPlay at 127.0.0.1");
    const QString refused = name + " did not stop: HTTP 500 Test";
    struct Row {
        const char* what;
        int stopStatus; // 0: the receiver's own 200
        bool sameReceiver;
        QString logged;
        bool alert;
    };
    // Cast to the same receiver again, the earlier outcome is logged with an "Earlier cast: "
    // prefix and raises nothing; cast to another receiver, the refusal is logged plainly and
    // alerted.
    const Row rows[] = {
        { "refused, cast again to it", 500, true, "Earlier cast: " + refused, false },
        { "confirmed, cast again to it", 0, true, "Earlier cast: Stopped casting", false },
        { "refused, cast to another", 500, false, refused, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Playing playing;
        ASSERT_TRUE(playing.start());
        AirPlayReceiver first;
        AirPlayReceiver second;
        // Answered after the next Cast has begun.
        first.set("/stop", AirPlayReceiver::Override { row.stopStatus, false, false, 1500 });
        Rig rig(playing.p.bridge.get());
        const QString firstId = airPlayId(first.port());
        const QString secondId = airPlayId(second.port());
        ASSERT_TRUE(rig.addManual("airplay", QStringLiteral("127.0.0.1:%1").arg(first.port()), firstId));
        ASSERT_TRUE(rig.addManual("airplay", QStringLiteral("127.0.0.1:%1").arg(second.port()), secondId));
        // True only while the bridge is handed over and the current controller reports Playing.
        const auto playingOn = [&] {
            return playing.p.bridge->casting() && rig.cast->controller()
                && rig.cast->controller()->state() == CastController::Playing;
        };
        rig.cast->start(firstId);
        ASSERT_TRUE(waitFor(playingOn));
        // Sends the stop whose outcome arrives during the next cast.
        rig.cast->stop();
        ASSERT_EQ(first.requestsTo("/stop").size(), 0) << "not answered yet";
        // The new cast begins while the stop's outcome is still pending.
        rig.cast->start(row.sameReceiver ? firstId : secondId);
        ASSERT_TRUE(waitFor(playingOn));
        // Waits for the row's expected log line, compared without the time stamp.
        ASSERT_TRUE(waitFor([&] { return kvr::test::diagnosticTexts(*rig.cast).contains(row.logged); }))
            << rig.cast->diagnostics().join('\n').toStdString();
        // Collects the text of every notice emitted in this row.
        QStringList notices;
        for (const QList<QVariant>& signal : *rig.notice)
            notices << signal.at(0).toString();
        if (row.alert) {
            EXPECT_EQ(rig.cast->lastError(), refused);
            EXPECT_TRUE(notices.contains(refused)) << notices.join('\n').toStdString();
        } else {
            EXPECT_TRUE(rig.cast->lastError().isEmpty()) << rig.cast->lastError().toStdString();
            EXPECT_TRUE(notices.filter("did not stop").isEmpty()) << notices.join('\n').toStdString();
            const QStringList lines = kvr::test::diagnosticTexts(*rig.cast);
            // Exact matches: the prefixed "Earlier cast: …" lines do not count, so this shows the
            // new cast logged neither a plain refusal nor "Stopped casting".
            EXPECT_FALSE(lines.contains("Stopped casting") || lines.contains(refused))
                << rig.cast->diagnostics().join('\n').toStdString();
        }
        // Whatever the earlier cast's outcome, the new cast stays active and playing.
        EXPECT_TRUE(rig.cast->active());
        EXPECT_TRUE(playingOn());
    }
}

/*
 * Tests DlnaController against SoapRenderer, a scripted UPnP renderer served on the loopback
 * interface, and sends real SOAP requests to it. The checks cover exact request envelopes, time
 * formatting and parsing, XML escaping and DIDL-Lite metadata. They also cover volume, the order
 * of quick changes, state changes driven by polled transport state, the start-position seek,
 * failures and notices, disconnect, slow links and stall detection. Rig builds the renderer first,
 * then a controller aimed at it, then signal spies. Each test sets the renderer's reported fields
 * or per-action overrides, calls the controller, and waits with QTest::qWaitFor for a state or a
 * request count.
 */
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/cast/QuickChanges.h"
#include "tests/ui/cast/SoapRenderer.h"
#include "ui/cast/DlnaController.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using kvr::test::SoapRenderer;
using kvr::ui::cast::CastController;
using kvr::ui::cast::CastDevice;
using kvr::ui::cast::DlnaController;
using kvr::ui::cast::LoadRequest;

namespace {

// Upper bound for every wait; each qWaitFor returns as soon as its condition holds, so this only
// limits how long a failing test hangs.
constexpr int kWaitMs = 20000;
// Poll interval Rig gives the controller; settle() waits eight of these, 400 ms.
constexpr int kPollMs = 50;

// Fixed opening of the DIDL-Lite document up to the item element; expected metadata strings append
// the title, class and res elements after it.
const QString kDidlOpen = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                          "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
                          "<item id=\"1\" parentID=\"0\" restricted=\"1\">";
// protocolInfo fourth field expected for items not marked liveConversion; live items get a
// different string, as DidlItemClassArtistAndDuration shows.
const QString kDirect = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Device whose control URLs point at the given renderer's port. Without volumeControl,
// renderingControlUrl stays unset, and the controller then reports supportsVolume() false.
CastDevice rendererAt(const SoapRenderer& renderer, bool volumeControl = true)
{
    CastDevice d;
    d.id = "dlna:uuid:test";
    d.type = 2;
    d.name = "Den";
    d.address = QHostAddress(QHostAddress::LocalHost);
    // The test's receiver, on this machine's loopback where the test reached it.
    d.reachedOnThisMachine = true;
    d.port = renderer.port();
    // Requests to this URL arrive with path /upnp/control/rendertransport1, which the envelope
    // test checks.
    d.avTransportUrl = renderer.url("/upnp/control/rendertransport1");
    if (volumeControl)
        d.renderingControlUrl = renderer.url("/upnp/control/rendercontrol1");
    return d;
}

// Default duration of 60 s matches the trackDuration "0:01:00" that startPlaying makes the
// renderer report.
LoadRequest audio(double durationSeconds = 60.0)
{
    LoadRequest r;
    r.url = QUrl("http://127.0.0.1:8080/media/1.mp3");
    r.contentType = "audio/mpeg";
    r.title = "Song";
    r.video = false;
    r.durationSeconds = durationSeconds;
    return r;
}

// A controller on a scripted renderer, polling fast, with a spy on every signal.
struct Rig {
    // Polls every kPollMs so that state changes on the renderer are seen within tens of
    // milliseconds.
    explicit Rig(bool volumeControl = true)
        : controller(rendererAt(renderer, volumeControl))
    {
        controller.setPollInterval(kPollMs);
    }

    // Declared before controller, so it is built first; rendererAt reads its port and URLs in the
    // constructor's initializer list, and reordering these members would read an unbuilt renderer.
    SoapRenderer renderer;
    DlnaController controller;
    // Spies come after controller so they attach to a built object; each records every emission
    // with its arguments, and tests read the message text as at(0).at(0).
    QSignalSpy connected { &controller, &CastController::connected };
    QSignalSpy ended { &controller, &CastController::ended };
    QSignalSpy failed { &controller, &CastController::failed };
    QSignalSpy notice { &controller, &CastController::notice };

    // Returns false only after kWaitMs without a match.
    bool waitForState(int state)
    {
        return QTest::qWaitFor([&] { return controller.state() == state; }, kWaitMs);
    }
    // Uses >= so requests beyond the count, such as extra polls, do not make the wait miss.
    bool waitForRequests(const QByteArray& action, int count)
    {
        return QTest::qWaitFor([&] { return renderer.requestsFor(action).size() >= count; }, kWaitMs);
    }
    // The text of an argument in the last request of an action.
    QString argument(const QByteArray& action, const QString& name)
    {
        const QList<SoapRenderer::Request> sent = renderer.requestsFor(action);
        if (sent.isEmpty())
            return {};
        QXmlStreamReader xml(sent.last().body);
        // Returns the first element with that local name, so namespace prefixes such as u: do not
        // matter; an empty string means the action was never sent or had no such element.
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == name)
                return xml.readElementText();
        }
        return {};
    }
    // The renderer is told to report PLAYING at 3 s of 60 s before load, so the first answered
    // poll after loading moves the controller to Playing.
    bool startPlaying(const LoadRequest& r = audio())
    {
        renderer.transportState = "PLAYING";
        renderer.relTime = "0:00:03";
        renderer.trackDuration = "0:01:00";
        controller.load(r);
        return waitForState(CastController::Playing);
    }
    // Polls already on their way are answered, then several intervals pass.
    void settle() { QTest::qWait(kPollMs * 8); }
};

} // namespace

// Metadata is escaped twice: once inside the DIDL (A & B becomes A &amp; B), and again when the
// whole DIDL goes in as text of CurrentURIMetaData (becoming A &amp;amp; B, checked below).
TEST(DlnaController, SetAVTransportUriEnvelopeIsExactAndMetadataEscapedTwice)
{
    Rig rig;
    LoadRequest r;
    r.url = QUrl("http://10.0.0.1:8080/media/a%20b%C3%A9.mp3");
    r.contentType = "audio/mpeg";
    r.title = "A & B";
    r.artist = "Ann";
    r.video = false;
    // 5025.4 s is 1 h 23 min 45.4 s; the expected duration attribute is 1:23:45.000, whole seconds
    // with a .000 suffix.
    r.durationSeconds = 5025.4;
    rig.controller.load(r);
    ASSERT_TRUE(rig.waitForRequests("SetAVTransportURI", 1));

    // The percent-encoded URL goes out exactly as given, both in CurrentURI and in the res
    // element.
    const QString uri = "http://10.0.0.1:8080/media/a%20b%C3%A9.mp3";
    const QString didl = kDidlOpen
        + "<dc:title>A &amp; B</dc:title><upnp:artist>Ann</upnp:artist>"
          "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
          "<res protocolInfo=\"http-get:*:audio/mpeg:"
        + kDirect + "\" duration=\"1:23:45.000\">" + uri + "</res></item></DIDL-Lite>";
    // The body is compared byte for byte, so the XML declaration, the encodingStyle attribute,
    // InstanceID 0 and the order of arguments all matter.
    const QString envelope = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                             "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                             "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                             "<InstanceID>0</InstanceID><CurrentURI>"
        + uri + "</CurrentURI><CurrentURIMetaData>" + didl.toHtmlEscaped()
        + "</CurrentURIMetaData></u:SetAVTransportURI></s:Body></s:Envelope>";
    const SoapRenderer::Request sent = rig.renderer.requestsFor("SetAVTransportURI").at(0);
    EXPECT_EQ(QString::fromUtf8(sent.body), envelope);
    EXPECT_TRUE(sent.body.contains("A &amp;amp; B"));
    EXPECT_EQ(sent.path, QByteArray("/upnp/control/rendertransport1"));
    EXPECT_EQ(sent.headers.value("content-type"), QByteArray("text/xml; charset=\"utf-8\""));
    // SOAPAction is quoted and names the service type and the action, joined by #.
    EXPECT_EQ(sent.headers.value("soapaction"),
        QByteArray("\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\""));

    // Play is sent by the controller itself after SetAVTransportURI, with no call from the test;
    // its body carries Speed 1.
    ASSERT_TRUE(rig.waitForRequests("Play", 1));
    rig.controller.pause();
    ASSERT_TRUE(rig.waitForRequests("Pause", 1));
    EXPECT_EQ(rig.renderer.requestsFor("Pause").at(0).headers.value("soapaction"),
        QByteArray("\"urn:schemas-upnp-org:service:AVTransport:1#Pause\""));
    EXPECT_EQ(rig.renderer.requestsFor("Play").at(0).body,
        QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                   "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                   "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Play "
                   "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
                   "<Speed>1</Speed></u:Play></s:Body></s:Envelope>"));
}

// formatHms drops fractions rather than rounding: 3725.9 becomes 1:02:05 and 59.999 becomes
// 0:00:59. Hours do not wrap (36000 becomes 10:00:00), and negative or NaN input gives 0:00:00.
TEST(DlnaController, HmsFormatsAndParses)
{
    const QList<QPair<double, QString>> formats = { { 0, "0:00:00" }, { 3725.9, "1:02:05" }, { 36000, "10:00:00" },
        { -5, "0:00:00" }, { std::nan(""), "0:00:00" }, { 59.999, "0:00:59" } };
    for (const auto& [seconds, text] : formats)
        EXPECT_EQ(DlnaController::formatHms(seconds), text) << seconds;
    // parseHms returns an empty optional for anything that is not a time, which value_or(-1) turns
    // into -1. Fractional seconds are kept: 0:01:02.500 is 60 + 2.5 = 62.5.
    const QList<QPair<QString, double>> parses
        = { { "1:02:03", 3723 }, { "0:00:07.250", 7.25 }, { "0:01:02.500", 62.5 }, { "x:01:02", 62 },
              // Not a time: the renderer does not know (live streams say NOT_IMPLEMENTED).
              { "NOT_IMPLEMENTED", -1 }, { "12:34", -1 }, { "", -1 }, { "1:2:3:4", -1 },
              // A leading minus belongs to the whole time, and a negative time is not taken; a field with a sign of
              // its own is no time at all.
              { "-0:00:05", -1 }, { "-1:02:03", -1 }, { "0:-01:05", -1 }, { "-0:00:-5", -1 }, { "1:00:-5", -1 },
              { "0:-1:65", -1 }, { "0:00:+5", -1 }, { "--0:00:05", -1 } };
    for (const auto& [text, seconds] : parses)
        EXPECT_DOUBLE_EQ(DlnaController::parseHms(text).value_or(-1), seconds) << text.toStdString();
}

// Expected behaviour of xmlEscape: <, & and double quotes become entities, and a single quote
// stays as it is. An existing entity is escaped again. Control characters below 0x20 are removed
// except tab, newline and carriage return. U+FFFE, U+FFFF and unpaired surrogates are also
// removed, while valid non-ASCII text passes unchanged.
TEST(DlnaController, XmlEscapeDropsWhatXmlCannotHold)
{
    const QList<QPair<QString, QString>> cases = {
        { "a<b & \"c\" 'd'", "a&lt;b &amp; &quot;c&quot; 'd'" },
        { "&amp;", "&amp;amp;" },
        { QString("x") + QChar(0x01) + QChar(0x0B) + QChar(0x0C) + QChar(0x1F) + "y", "xy" },
        { QString("t\tn\nr\r"), QString("t\tn\nr\r") },
        { QString("a") + QChar(0xFFFE) + QChar(0xFFFF) + QChar(0xD800) + "b" + QChar(0xDC00), "ab" },
        { QString::fromUtf8("é \xF0\x9F\x8E\xB5"), QString::fromUtf8("é \xF0\x9F\x8E\xB5") },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(DlnaController::xmlEscape(in), out) << in.toStdString();
}

TEST(DlnaController, DidlItemClassArtistAndDuration)
{
    // Each case varies video, artist, duration and live, and gives the exact markup expected
    // between the title and the closing item tag.
    struct Case {
        bool video;
        QString artist;
        double duration;
        bool live;
        QString expected; // what follows the title
    };
    const QString url = "http://127.0.0.1:8080/media/1.mp3";
    const QString live = "DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    // The artist is escaped and written only when not empty, and duration is written only when
    // positive. The class follows the video flag while the MIME type in protocolInfo still comes
    // from contentType, so a video item here still says audio/mpeg. Live items use the live
    // protocolInfo string.
    const QList<Case> cases = {
        { false, "Ann & Co", 5025.4, false,
            "<upnp:artist>Ann &amp; Co</upnp:artist><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
            "<res protocolInfo=\"http-get:*:audio/mpeg:"
                + kDirect + "\" duration=\"1:23:45.000\">" + url + "</res>" },
        { true, "", 0, false,
            "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"http-get:*:audio/mpeg:" + kDirect + "\">"
                + url + "</res>" },
        { true, "", -1, true,
            "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"http-get:*:audio/mpeg:" + live + "\">"
                + url + "</res>" },
    };
    for (const Case& c : cases) {
        // Starts from the default audio request and overrides only the fields under test; the
        // title stays Song.
        LoadRequest r = audio(c.duration);
        r.video = c.video;
        r.artist = c.artist;
        r.liveConversion = c.live;
        EXPECT_EQ(DlnaController::didlMetadata(r),
            kDidlOpen + "<dc:title>Song</dc:title>" + c.expected + "</item></DIDL-Lite>");
    }
}

// connectDevice switches to Connecting at once and to Idle when connected is emitted. The volume
// read from the renderer on connect is a percentage divided by 100, giving 0.35 here.
TEST(DlnaController, VolumeIsReadOnConnectAndSentAsWholePercent)
{
    Rig rig;
    rig.controller.connectDevice();
    EXPECT_EQ(rig.controller.state(), CastController::Connecting);
    // QSignalSpy::wait only sees emissions that come after it starts, so the size check accepts a
    // signal that had already arrived.
    ASSERT_TRUE(rig.connected.wait(kWaitMs) || rig.connected.size() == 1);
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.controller.volume() == 0.35; }, kWaitMs));

    // Each entry holds the level given, the DesiredVolume text expected and the volume() kept.
    // Levels are clamped to 0..1 and sent as a rounded percent: 0.555 becomes 55.5 and goes out as
    // 56, while volume() keeps 0.555 unrounded. 0.125 becomes 12.5 and goes out as 13. 1.7 clamps
    // to 1.0 and goes out as 100.
    const QList<std::tuple<double, QString, double>> levels
        = { { 0.555, "56", 0.555 }, { 1.7, "100", 1.0 }, { -0.2, "0", 0.0 }, { 0.125, "13", 0.125 } };
    // Each setVolume must add exactly one SetVolume request, so the expected count rises by one
    // per level.
    int sent = 0;
    for (const auto& [level, desired, kept] : levels) {
        rig.controller.setVolume(level);
        EXPECT_DOUBLE_EQ(rig.controller.volume(), kept);
        ASSERT_TRUE(rig.waitForRequests("SetVolume", ++sent));
        EXPECT_EQ(rig.argument("SetVolume", "DesiredVolume"), desired) << level;
        EXPECT_EQ(rig.argument("SetVolume", "Channel"), "Master");
        EXPECT_EQ(rig.renderer.requestsFor("SetVolume").last().path, QByteArray("/upnp/control/rendercontrol1"));
    }

    // With no rendering-control URL, setVolume sends nothing and emits the notice before
    // returning, since it is counted without any wait; volume() stays at 1.0.
    Rig without(false);
    EXPECT_FALSE(without.controller.supportsVolume());
    without.controller.setVolume(0.3);
    ASSERT_EQ(without.notice.size(), 1);
    EXPECT_EQ(without.notice.at(0).at(0).toString(), "Den does not offer volume control");
    EXPECT_DOUBLE_EQ(without.controller.volume(), 1.0);
}

// A renderer applies calls in the order they arrive, and concurrent ones travel on parallel connections, so
// quick changes go one at a time per kind, a newer one replacing one still waiting: the renderer ends at the
// newest, not at whichever overtook it.
TEST(DlnaController, QuickChangesLeaveTheRendererAtTheNewest)
{
    Rig rig;
    SoapRenderer::Override late;
    // Each of these answers is held 300 ms, so later calls are made while earlier ones are still
    // unanswered.
    late.delayMs = 300;
    for (const QByteArray action : { "Play", "Pause", "Seek", "SetVolume" })
        rig.renderer.set(action, late);
    // Per kind, each call's action and the argument that tells it apart.
    const auto sent = [&](const QList<QByteArray>& actions, const QString& argument) {
        QStringList calls;
        for (const SoapRenderer::Request& r : rig.renderer.requests()) {
            if (!actions.contains(r.action))
                continue;
            QString value;
            QXmlStreamReader xml(r.body);
            while (!xml.atEnd()) {
                if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == argument)
                    value = xml.readElementText();
            }
            calls.append(QString::fromLatin1(r.action) + ' ' + value);
        }
        return calls;
    };
    // Play and Pause are counted together because they are one kind; Seek and SetVolume are
    // counted separately.
    const auto waitForCalls = [&](int count) {
        return QTest::qWaitFor(
            [&] {
                return sent({ "Play", "Pause" }, "Speed").size() >= count
                    && rig.renderer.requestsFor("Seek").size() >= count
                    && rig.renderer.requestsFor("SetVolume").size() >= count;
            },
            kWaitMs);
    };

    kvr::test::makeQuickChanges(rig.controller);
    // volume() shows the new level at once, before any SetVolume has been answered.
    EXPECT_DOUBLE_EQ(rig.controller.volume(), 0.6);
    ASSERT_TRUE(waitForCalls(2));
    kvr::test::makeLastChanges(rig.controller);
    ASSERT_TRUE(waitForCalls(3));
    // Each kind gets exactly three calls in the order shown, with no notice or failure along the
    // way.
    EXPECT_EQ(sent({ "Play", "Pause" }, "Speed"), (QStringList { "Play 1", "Play 1", "Pause " }));
    EXPECT_EQ(sent({ "Seek" }, "Target"), (QStringList { "Seek 0:00:10", "Seek 0:00:30", "Seek 0:00:40" }));
    EXPECT_EQ(sent({ "SetVolume" }, "DesiredVolume"), (QStringList { "SetVolume 20", "SetVolume 60", "SetVolume 80" }));
    EXPECT_EQ(rig.notice.size(), 0);
    EXPECT_EQ(rig.failed.size(), 0);
}

TEST(DlnaController, PlaysToTheEndAndTellsAUserStopFromTheEnd)
{
    Rig rig;
    // STOPPED before the item has started changes nothing.
    rig.renderer.transportState = "STOPPED";
    rig.controller.load(audio());
    EXPECT_EQ(rig.controller.state(), CastController::Loading);
    // Three position polls pass while the renderer says STOPPED, and the controller stays in
    // Loading and keeps polling.
    ASSERT_TRUE(rig.waitForRequests("GetPositionInfo", 3));
    EXPECT_EQ(rig.controller.state(), CastController::Loading);
    EXPECT_TRUE(rig.controller.isPolling());

    rig.renderer.transportState = "PLAYING";
    rig.renderer.relTime = "0:00:03";
    rig.renderer.trackDuration = "0:01:00";
    ASSERT_TRUE(rig.waitForState(CastController::Playing));
    EXPECT_DOUBLE_EQ(rig.controller.duration(), 60.0);
    EXPECT_GE(rig.controller.position(), 3.0);
    // A duration the renderer cannot report leaves the last known 60 s in place.
    rig.renderer.trackDuration = "NOT_IMPLEMENTED";
    rig.renderer.transportState = "PAUSED_PLAYBACK";
    ASSERT_TRUE(rig.waitForState(CastController::Paused));
    EXPECT_DOUBLE_EQ(rig.controller.duration(), 60.0);
    // STOPPED after the item has played emits ended once and returns to Idle with polling off.
    // position() keeps the last reported 3 s.
    rig.renderer.transportState = "STOPPED";
    ASSERT_TRUE(rig.ended.wait(kWaitMs) || rig.ended.size() == 1);
    EXPECT_EQ(rig.controller.state(), CastController::Idle);
    EXPECT_DOUBLE_EQ(rig.controller.position(), 3.0);
    EXPECT_FALSE(rig.controller.isPolling());
    // Polls still in flight must not emit a second ended.
    rig.settle();
    EXPECT_EQ(rig.ended.size(), 1);

    // A stop asked for by the user sends Stop and resets position to 0, and it does not emit
    // ended, so the count stays at the 1 from the natural end above.
    ASSERT_TRUE(rig.startPlaying());
    rig.controller.stop();
    ASSERT_TRUE(rig.waitForRequests("Stop", 1));
    rig.renderer.transportState = "STOPPED";
    ASSERT_TRUE(rig.waitForState(CastController::Idle));
    EXPECT_DOUBLE_EQ(rig.controller.position(), 0.0);
    rig.settle();
    EXPECT_EQ(rig.ended.size(), 1);
    EXPECT_FALSE(rig.controller.isPolling());
    EXPECT_TRUE(rig.failed.isEmpty());
}

// The renderer passes through TRANSITIONING after Play and ignores a Seek meanwhile, as real ones do: the start
// position is sought once it reports PLAYING, again while it still stands at 0:00 (some renderers say PLAYING
// while they load the item and lose an accepted Seek then), once more when it plays elsewhere or refused it,
// and given up after the deadline. Only direct media past one second has a start to seek to.
TEST(DlnaController, StartPositionIsSoughtOnceTheRendererPlays)
{
    struct Case {
        const char* name;
        double start;
        bool live;
        QByteArray rendererFrom; // where it reports to play until a seek takes
        int ignoredSeeks; // Seeks the renderer answers and does not carry out
        bool refused; // those answered with a UPnP fault, else as done
        // How long the renderer reports TRANSITIONING after Play; it ignores a Seek during that
        // time.
        int transitionMs;
        // Passed to setStartSeekDeadline; when it is shorter than the transition, the renderer is
        // not playing before the deadline and no seek is sent.
        int deadlineMs;
        int seeks; // sent, each to the start
        QByteArray rendererAt;
    };
    // The start of 90 s is sent as Target 0:01:30 in every seek. Renderer stands at 0:00:00 and
    // drops three seeks: four are sent and the fourth takes. Renderer drops two while playing at
    // 0:00:02: the controller stops after two. Renderer refuses: two seeks are sent, each giving a
    // notice. A start of exactly 1.0 s or a live item: no seek.
    const Case cases[] = {
        { "past one second", 90.0, false, "0:00:00", 0, false, 300, 10000, 1, "0:01:30" },
        { "first seek lost", 90.0, false, "0:00:00", 1, false, 300, 10000, 2, "0:01:30" },
        { "seeks lost before it begins to play", 90.0, false, "0:00:00", 3, false, 300, 10000, 4, "0:01:30" },
        { "seeks refused before it begins to play", 90.0, false, "0:00:00", 3, true, 300, 10000, 2, "0:00:00" },
        { "both seeks lost while it plays", 90.0, false, "0:00:02", 2, false, 300, 10000, 2, "0:00:02" },
        { "renderer slower than the deadline", 90.0, false, "0:00:00", 0, false, 1500, 300, 0, "0:00:00" },
        { "one second", 1.0, false, "0:00:00", 0, false, 300, 10000, 0, "0:00:00" },
        { "live conversion", 90.0, true, "0:00:00", 0, false, 300, 10000, 0, "0:00:00" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.controller.setStartSeekDeadline(c.deadlineMs);
        rig.renderer.relTime = c.rendererFrom;
        rig.renderer.transportState = "STOPPED";
        rig.renderer.playTransitionMs = c.transitionMs;
        if (c.ignoredSeeks > 0) {
            const QByteArray answer = c.refused ? SoapRenderer::fault("710", "Seek mode not supported")
                                                : SoapRenderer::response("Seek", {});
            // The final field limits the override to the first ignoredSeeks Seeks, after which the
            // renderer carries seeks out; refused ones come as HTTP 500 with UPnP fault 710.
            rig.renderer.set("Seek", { c.refused ? 500 : 0, true, answer, false, 0, c.ignoredSeeks });
        }
        LoadRequest r = audio(600);
        r.startSeconds = c.start;
        r.liveConversion = c.live;
        rig.controller.load(r);
        // Right after load, position() reports the requested start before any seek, but 0 for a
        // live item, which is never sought.
        EXPECT_DOUBLE_EQ(rig.controller.position(), c.live ? 0.0 : c.start);
        ASSERT_TRUE(rig.waitForState(CastController::Playing));
        if (c.seeks > 0) {
            ASSERT_TRUE(rig.waitForRequests("Seek", c.seeks));
        }
        // Two settles, 800 ms, give any extra late Seek time to arrive and be counted.
        rig.settle();
        rig.settle();
        const QList<SoapRenderer::Request> seeks = rig.renderer.requestsFor("Seek");
        EXPECT_EQ(seeks.size(), c.seeks);
        for (const SoapRenderer::Request& seek : seeks)
            EXPECT_TRUE(seek.body.contains("<Unit>REL_TIME</Unit><Target>0:01:30</Target>")) << seek.body.toStdString();
        EXPECT_EQ(rig.renderer.relTime, c.rendererAt);
        EXPECT_DOUBLE_EQ(
            rig.controller.position(), DlnaController::parseHms(QString::fromLatin1(c.rendererAt)).value_or(-1));
        EXPECT_EQ(rig.controller.state(), CastController::Playing);
        EXPECT_EQ(rig.notice.size(), c.refused ? c.seeks : 0);
    }
}

TEST(DlnaController, RefusedPauseIsANoticeOnly)
{
    Rig rig;
    ASSERT_TRUE(rig.startPlaying());
    // A UPnP fault with HTTP 500 for Pause.
    rig.renderer.set("Pause", { 500, true, SoapRenderer::fault("701", "Transition not available") });
    rig.controller.pause();
    // The notice text combines the device name, the action, the UPnP error code and description,
    // and the HTTP status.
    ASSERT_TRUE(rig.notice.wait(kWaitMs) || rig.notice.size() == 1);
    EXPECT_EQ(
        rig.notice.at(0).at(0).toString(), "Den refused Pause: UPnP error 701 Transition not available [HTTP 500]");
    // One refused Pause gives exactly one notice, and playback is left as it was.
    rig.settle();
    EXPECT_EQ(rig.notice.size(), 1);
    EXPECT_EQ(rig.controller.state(), CastController::Playing);
    EXPECT_TRUE(rig.failed.isEmpty());
}

TEST(DlnaController, FifthFailedPollInARowFails)
{
    Rig rig;
    ASSERT_TRUE(rig.startPlaying());
    // Four refused polls, then answered ones again: a position request follows only an answered poll. Polls
    // overlap, so one answered before the refusals began may still send its position request; waiting for
    // the fifth poll first rules that out.
    const auto fourRefusedThenAnswered = [&rig] {
        // Polls sent so far, so that the waits below count only the new ones.
        const int polls = static_cast<int>(rig.renderer.requestsFor("GetTransportInfo").size());
        // The next four GetTransportInfo requests get HTTP 503, and later ones are answered
        // normally.
        rig.renderer.set("GetTransportInfo", { 503, true, {}, false, 0, 4 });
        // Five more polls means four refused and one answered; then a fresh GetPositionInfo, which
        // only follows an answered poll, shows the answered one was handled.
        if (!rig.waitForRequests("GetTransportInfo", polls + 5))
            return false;
        return rig.waitForRequests(
            "GetPositionInfo", static_cast<int>(rig.renderer.requestsFor("GetPositionInfo").size()) + 1);
    };
    // Four failures and still playing; the success after them starts the count again.
    ASSERT_TRUE(fourRefusedThenAnswered());
    EXPECT_EQ(rig.controller.state(), CastController::Playing);
    EXPECT_TRUE(rig.failed.isEmpty());
    ASSERT_TRUE(fourRefusedThenAnswered());
    EXPECT_TRUE(rig.failed.isEmpty());
    // Without a count every poll fails, so the fifth failure in a row emits failed, sets Error and
    // stops polling.
    rig.renderer.set("GetTransportInfo", { 503, true, {} });
    ASSERT_TRUE(rig.failed.wait(kWaitMs) || rig.failed.size() == 1);
    EXPECT_EQ(rig.controller.state(), CastController::Error);
    // Only the start and end of the message are checked; the part in parentheses is not fixed by
    // this test.
    EXPECT_TRUE(rig.failed.at(0).at(0).toString().startsWith("Den did not answer GetTransportInfo ("));
    EXPECT_TRUE(rig.failed.at(0).at(0).toString().endsWith(") [HTTP 503]"));
    EXPECT_FALSE(rig.controller.isPolling());
    rig.settle();
    EXPECT_EQ(rig.failed.size(), 1);
    EXPECT_TRUE(rig.notice.isEmpty());
}

TEST(DlnaController, FailedFatalCallFailsAtOnce)
{
    struct Case {
        QByteArray action;
        SoapRenderer::Override how;
        QString message;
    };
    // A failed SetAVTransportURI or Play ends the load at once: one failed signal, state Error, no
    // polling.
    const QList<Case> cases = {
        { "SetAVTransportURI", { 500, true, SoapRenderer::fault("714", "Illegal MIME-type") },
            "Den refused SetAVTransportURI: UPnP error 714 Illegal MIME-type [HTTP 500]" },
        // A fault inside an ordinary 200 answer is a fault all the same.
        { "Play", { 200, true, SoapRenderer::fault("701", "No media") },
            "Den refused Play: UPnP error 701 No media [HTTP 200]" },
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.renderer.set(c.action, c.how);
        rig.controller.load(audio());
        ASSERT_TRUE(rig.failed.wait(kWaitMs) || rig.failed.size() == 1);
        EXPECT_EQ(rig.failed.at(0).at(0).toString(), c.message);
        EXPECT_EQ(rig.controller.state(), CastController::Error);
        EXPECT_FALSE(rig.controller.isPolling());
    }

    Rig silent;
    silent.controller.setPollInterval(kPollMs);
    CastDevice nowhere = rendererAt(silent.renderer);
    nowhere.avTransportUrl = QUrl("http://127.0.0.1:1/upnp/control/rendertransport1");
    // A controller whose transport URL is a loopback port with no renderer; it gets no HTTP answer
    // at all, so its message carries no HTTP status.
    DlnaController refused(nowhere);
    QSignalSpy failed(&refused, &CastController::failed);
    // Connecting starts with GetTransportInfo, whose failure fails the connection at once instead
    // of after five polls.
    refused.connectDevice();
    ASSERT_TRUE(failed.wait(kWaitMs) || failed.size() == 1);
    EXPECT_TRUE(failed.at(0).at(0).toString().startsWith("Den did not answer GetTransportInfo ("));
    EXPECT_FALSE(failed.at(0).at(0).toString().contains("[HTTP"));
    EXPECT_EQ(refused.state(), CastController::Error);
}

TEST(DlnaController, RepliesAreReadByTheirResponseElementOnly)
{
    Rig rig;
    // No response element at all: the handler still runs, with no values.
    rig.renderer.set("GetTransportInfo", { 200, true, "" });
    // Only the CurrentVolume directly under the response element counts: 48 becomes 0.48, and the
    // nested 7 is ignored.
    rig.renderer.set("GetVolume",
        { 200, true,
            SoapRenderer::response(
                "GetVolume", "<CurrentVolume>48</CurrentVolume><Extra><CurrentVolume>7</CurrentVolume></Extra>") });
    rig.controller.connectDevice();
    ASSERT_TRUE(rig.connected.wait(kWaitMs) || rig.connected.size() == 1);
    // Waits for the volume to leave its default of 1.0 before checking the value.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.controller.volume() != 1.0; }, kWaitMs));
    EXPECT_DOUBLE_EQ(rig.controller.volume(), 0.48);

    // Nested markup inside an argument ends the reading: the state is not seen, so nothing changes.
    rig.renderer.clear("GetTransportInfo");
    rig.renderer.set("GetTransportInfo",
        { 200, true,
            SoapRenderer::response(
                "GetTransportInfo", "<CurrentTransportState><b>PLAYING</b></CurrentTransportState>") });
    rig.controller.load(audio());
    // Three position polls pass with the state unread, and the load stays in Loading without
    // failing.
    ASSERT_TRUE(rig.waitForRequests("GetPositionInfo", 3));
    EXPECT_EQ(rig.controller.state(), CastController::Loading);
    EXPECT_TRUE(rig.failed.isEmpty());
}

TEST(DlnaController, LatePlayingOfThePreviousItemIsNotTakenForTheNewOne)
{
    Rig rig;
    ASSERT_TRUE(rig.startPlaying());
    // The renderer's answers to polls now come late; one saying PLAYING is on its way when the next item loads.
    rig.renderer.set("GetTransportInfo", { 0, false, {}, false, 400 });
    const int polls = static_cast<int>(rig.renderer.requestsFor("GetTransportInfo").size());
    // At least one poll is in flight, sent while the renderer still said PLAYING.
    ASSERT_TRUE(rig.waitForRequests("GetTransportInfo", polls + 1));
    rig.renderer.transportState = "STOPPED";
    rig.controller.load(audio());
    // Later polls are answered promptly and report the new STOPPED state.
    rig.renderer.clear("GetTransportInfo");
    // 800 ms is longer than the 400 ms hold, so the late PLAYING answer has arrived by now.
    QTest::qWait(800);
    rig.settle();
    // The late PLAYING is not taken as the new item starting, and the STOPPED that follows does
    // not end it.
    EXPECT_EQ(rig.controller.state(), CastController::Loading);
    EXPECT_TRUE(rig.ended.isEmpty());
    EXPECT_TRUE(rig.controller.isPolling());
}

TEST(DlnaController, ControlCharactersAndEncodedUrlsReachTheRenderer)
{
    Rig rig;
    LoadRequest r = audio();
    // The 0x01 control character is removed and the ampersand escaped, giving Intro &amp; more in
    // the DIDL.
    r.title = QString("Intro") + QChar(0x01) + " & more";
    r.url = QUrl("http://127.0.0.1:8080/media/my%20song%C3%A9.mp3");
    rig.controller.load(r);
    ASSERT_TRUE(rig.waitForRequests("Play", 1));
    EXPECT_TRUE(rig.failed.isEmpty());
    const QByteArray body = rig.renderer.requestsFor("SetAVTransportURI").at(0).body;
    // The whole envelope must parse as XML with no error.
    QXmlStreamReader envelope(body);
    while (!envelope.atEnd())
        envelope.readNext();
    EXPECT_FALSE(envelope.hasError()) << envelope.errorString().toStdString();
    // The argument text is the DIDL after one round of unescaping by the reader, and it must also
    // parse as XML.
    const QString didl = rig.argument("SetAVTransportURI", "CurrentURIMetaData");
    QXmlStreamReader metadata(didl);
    while (!metadata.atEnd())
        metadata.readNext();
    EXPECT_FALSE(metadata.hasError()) << metadata.errorString().toStdString();
    EXPECT_TRUE(didl.contains("<dc:title>Intro &amp; more</dc:title>")) << didl.toStdString();
    EXPECT_EQ(rig.argument("SetAVTransportURI", "CurrentURI"), "http://127.0.0.1:8080/media/my%20song%C3%A9.mp3");
    EXPECT_TRUE(didl.contains(">http://127.0.0.1:8080/media/my%20song%C3%A9.mp3</res>"));
}

TEST(DlnaController, DisconnectStopsTheRendererUnlessIdle)
{
    {
        // Disconnecting an idle controller sends no Stop.
        Rig rig;
        rig.controller.connectDevice();
        ASSERT_TRUE(rig.connected.wait(kWaitMs) || rig.connected.size() == 1);
        rig.controller.disconnectDevice();
        EXPECT_EQ(rig.controller.state(), CastController::Idle);
        rig.settle();
        EXPECT_TRUE(rig.renderer.requestsFor("Stop").isEmpty());
    }
    {
        Rig rig;
        // This override is on SetAVTransportURI, and the controller is still Loading when the
        // disconnect comes.
        rig.renderer.set("SetAVTransportURI", { 0, false, {}, true });
        rig.controller.load(audio());
        ASSERT_TRUE(rig.waitForRequests("SetAVTransportURI", 1));
        EXPECT_EQ(rig.controller.state(), CastController::Loading);
        rig.controller.disconnectDevice();
        // The state turns Idle at once, and Stop goes to the renderer afterwards.
        EXPECT_EQ(rig.controller.state(), CastController::Idle);
        ASSERT_TRUE(rig.waitForRequests("Stop", 1));
    }
    {
        Rig rig;
        ASSERT_TRUE(rig.startPlaying());
        // Paused counts as not idle, so disconnecting stops the renderer and ends polling.
        rig.renderer.transportState = "PAUSED_PLAYBACK";
        ASSERT_TRUE(rig.waitForState(CastController::Paused));
        rig.controller.disconnectDevice();
        EXPECT_EQ(rig.controller.state(), CastController::Idle);
        EXPECT_FALSE(rig.controller.isPolling());
        ASSERT_TRUE(rig.waitForRequests("Stop", 1));
        rig.settle();
        EXPECT_EQ(rig.controller.state(), CastController::Idle);
    }
}

namespace {

// The control actions that reached the renderer from request `from` on, polls left out.
QList<QByteArray> controlActions(const SoapRenderer& renderer, qsizetype from = 0)
{
    QList<QByteArray> actions;
    for (qsizetype i = from; i < renderer.requests().size(); ++i) {
        const QByteArray& action = renderer.requests().at(i).action;
        // These three actions are the polls; every other action is a control call.
        if (action != "GetTransportInfo" && action != "GetPositionInfo" && action != "GetVolume")
            actions.append(action);
    }
    return actions;
}

// A strict renderer that is playing an item, its answers from now on as late as slow says.
bool playOnSlowRenderer(Rig& rig, QPair<int, int> slow)
{
    rig.renderer.strict = true;
    rig.controller.load(audio());
    if (!rig.waitForState(CastController::Playing))
        return false;
    // Answers are held between the two bounds in milliseconds; with a range, each request waits
    // its own time.
    rig.renderer.slowMs = slow;
    // Polls every 50 ms held that long would queue up in the network manager, beyond its transfer timeout.
    rig.controller.setPollInterval(500);
    return true;
}

// Every request the renderer holds has been answered: it holds none longer than 900 ms.
void outlastHeldRequests()
{
    // 1000 ms is longer than the 900 ms largest hold, so every held request has been answered.
    QTest::qWait(1000);
}

} // namespace

// On a link that answers late, each request held a random time (so a later one can overtake an earlier one):
// nothing asked before a Stop or a disconnect reaches the renderer after it, the renderer ends stopped, and a
// disconnected controller polls no more.
TEST(DlnaController, NothingAskedBeforeStopReachesTheRendererAfterIt)
{
    const struct {
        const char* name;
        QPair<int, int> slow;
        bool disconnect;
    } rows[] = {
        { "600 ms, Stop", { 600, 600 }, false },
        { "100-900 ms, Stop", { 100, 900 }, false },
        { "600 ms, disconnect", { 600, 600 }, true },
        { "100-900 ms, disconnect", { 100, 900 }, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        ASSERT_TRUE(playOnSlowRenderer(rig, row.slow));
        // Index of the first request made after playback started, so only the calls below are
        // counted.
        const qsizetype before = rig.renderer.requests().size();
        rig.controller.pause();
        rig.controller.play();
        rig.controller.seek(10);
        rig.controller.seek(20);
        if (row.disconnect)
            rig.controller.disconnectDevice();
        else
            rig.controller.stop();
        // Right after Stop or disconnect, requests are still outstanding.
        EXPECT_TRUE(rig.controller.hasRequestsToFinish());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.controller.hasRequestsToFinish(); }, kWaitMs));
        outlastHeldRequests();
        rig.settle();

        // Of the calls made, only one Pause, one Seek and the Stop reach the renderer; the Play
        // and the other Seek are never sent.
        EXPECT_EQ(controlActions(rig.renderer, before), (QList<QByteArray> { "Pause", "Seek", "Stop" }));
        // applied() is the order in which the renderer carried the calls out, which can differ
        // from arrival order on this link.
        EXPECT_EQ(rig.renderer.applied().last(), "Stop");
        EXPECT_EQ(rig.renderer.transportState, "STOPPED");
        if (row.disconnect) {
            EXPECT_FALSE(rig.controller.isPolling());
            // Index of the last Stop, which must be the very last request: no poll follows a
            // disconnect.
            qsizetype stopAt = 0;
            for (qsizetype i = 0; i < rig.renderer.requests().size(); ++i)
                if (rig.renderer.requests().at(i).action == "Stop")
                    stopAt = i;
            EXPECT_EQ(stopAt, rig.renderer.requests().size() - 1) << "nothing after the Stop, polls neither";
        } else {
            // After a Stop, as opposed to a disconnect, the controller reaches Idle through its
            // polls and then stops polling.
            EXPECT_TRUE(rig.waitForState(CastController::Idle));
            rig.settle();
            EXPECT_FALSE(rig.controller.isPolling());
        }
        EXPECT_TRUE(rig.failed.isEmpty());
    }
}

// Play and at once Stop, again and again on the slow link: the renderer ends stopped every time, and the
// next item still plays.
TEST(DlnaController, PlayThenStopAtOnceLeavesTheRendererStopped)
{
    Rig rig;
    ASSERT_TRUE(playOnSlowRenderer(rig, { 100, 900 }));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Stop is asked for right after Play, while Play may still be held by the slow link.
        rig.controller.play();
        rig.controller.stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.controller.hasRequestsToFinish(); }, kWaitMs));
        // Each round, whatever the delays, the renderer's last carried-out call is Stop.
        EXPECT_EQ(rig.renderer.applied().last(), "Stop");
        EXPECT_EQ(rig.renderer.transportState, "STOPPED");
    }
    // After twenty rounds a new item still loads and plays.
    rig.controller.load(audio());
    ASSERT_TRUE(rig.waitForState(CastController::Playing));
    EXPECT_EQ(rig.renderer.transportState, "PLAYING");
    EXPECT_TRUE(rig.failed.isEmpty());
}

// A renderer that says PLAYING at full speed while its position stands still is worth one notice; one that is
// paused, reports a speed of 0, or reports no position at all (a live stream), is not.
TEST(DlnaController, ARendererThatStopsAdvancingIsNoticedOnce)
{
    // A GetTransportInfo answer that says PLAYING with speed 0.
    const QByteArray stillSpeed = SoapRenderer::response("GetTransportInfo",
        "<CurrentTransportState>PLAYING</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
        "<CurrentSpeed>0</CurrentSpeed>");
    const struct {
        const char* name;
        QByteArray state;
        bool speedZero;
        int notices;
        // startPlaying sets 0:00:03, so the position jumps to 37 s and then stands still, unless a
        // row gives a time that does not parse.
        QByteArray relTime = "0:00:37";
    } rows[] = {
        { "frozen while playing", "PLAYING", false, 1 },
        { "paused", "PAUSED_PLAYBACK", false, 0 },
        { "speed 0", "PLAYING", true, 0 },
        { "no position", "PLAYING", false, 0, "NOT_IMPLEMENTED" },
        { "empty position", "PLAYING", false, 0, "" },
    };
    // Position must stand still for 600 ms while playing before the notice.
    constexpr int kLimitMs = 600;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.controller.setStallLimit(kLimitMs);
        ASSERT_TRUE(rig.startPlaying());
        rig.renderer.relTime = row.relTime;
        rig.renderer.transportState = row.state;
        if (row.speedZero)
            rig.renderer.set("GetTransportInfo", { 0, true, stillSpeed });
        // Well past the limit, by the clock and by the polls answered since.
        QElapsedTimer clock;
        clock.start();
        const qsizetype polls = rig.renderer.requestsFor("GetPositionInfo").size();
        // Over 1800 ms and more than ten answered polls, so a notice that was due has come and a
        // second one would show.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return clock.elapsed() > 3 * kLimitMs && rig.renderer.requestsFor("GetPositionInfo").size() > polls + 10
                    && rig.notice.size() >= row.notices;
            },
            kWaitMs));
        ASSERT_EQ(rig.notice.size(), row.notices);
        if (row.notices > 0) {
            EXPECT_EQ(rig.notice.last().at(0).toString(), DlnaController::stallNotice("Den"));
        }
        // When no position is reported, the position keeps advancing from the last known 3 s.
        // After more than 1.8 s that is above 4.8, hence the bound of 4.5.
        if (!DlnaController::parseHms(QString::fromLatin1(row.relTime))) {
            EXPECT_GT(rig.controller.currentPosition(), 4.5) << "the position runs on from the last one known";
        }
        // Neither a stall nor a missing position changes the state, which follows the reported
        // transport state.
        EXPECT_EQ(rig.controller.state(), row.state == "PLAYING" ? CastController::Playing : CastController::Paused);
        EXPECT_TRUE(rig.failed.isEmpty());
    }
}

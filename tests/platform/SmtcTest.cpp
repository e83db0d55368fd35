/*
 * Tests Smtc as an MPRIS player on a private session bus, driving it through a BusClient. Method
 * calls become Button presses, and setStatus and setMetadata become property values and
 * PropertiesChanged signals. The well-known name is held only while attached. Each test attaches a
 * fresh Controls to a dummy window handle and reads or calls through the fixture's helpers. In the
 * no-bus run, the tests check that attach fails while the other calls do nothing.
 */
#include "platform/Smtc.h"

#include "platform/DesktopEntry.h"
#include "tests/platform/BusHarness.h"

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <QStringList>
#include <QThread>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Controls = kvr::platform::Smtc;
using Button = kvr::platform::Smtc::Button;

// The well-known name, object path and two interfaces that the checks below address.
const QString service = QStringLiteral("org.mpris.MediaPlayer2.kestrune");
const QString path = QStringLiteral("/org/mpris/MediaPlayer2");
const QString root = QStringLiteral("org.mpris.MediaPlayer2");
const QString player = QStringLiteral("org.mpris.MediaPlayer2.Player");

// A stable non-null address to pass to attach as a window; nothing here reads what it points to.
void* windowHandle()
{
    static int window;
    return &window;
}

} // namespace

class Smtc : public testing::Test {
protected:
    void SetUp() override
    {
        if (!kvr::test::withoutBus()) {
            ASSERT_TRUE(kvr::test::privateBusRunning());
        }
    }

    QVariant playerProperty(const QString& name) { return client.property(service, path, player, name); }
    QDBusMessage callPlayer(const QString& method, const QVariantList& arguments = {})
    {
        return client.call(service, path, player, method, arguments);
    }

    kvr::test::BusClient client;
};

TEST_F(Smtc, BusCallsBecomeButtonPressesOnTheGuiThread)
{
    Controls controls;
    std::vector<Button> pressed;
    // Stays true only if every press runs on the application's main thread.
    bool onGuiThread = true;
    controls.setButtonHandler([&](Button button) {
        pressed.push_back(button);
        onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    ASSERT_TRUE(controls.attach(windowHandle()));

    const struct {
        const char* method;
        Button button;
    } cases[] = { { "Play", Button::Play }, { "Pause", Button::Pause }, { "PlayPause", Button::PlayPause },
        { "Stop", Button::Stop }, { "Next", Button::Next }, { "Previous", Button::Previous } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        pressed.clear();
        // Each call must reply and press exactly its own button, and this is checked as soon as
        // the reply returns.
        EXPECT_EQ(callPlayer(QString::fromLatin1(c.method)).type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(pressed, std::vector<Button> { c.button });
    }
    EXPECT_TRUE(onGuiThread);

    // Seeking is accepted and presses nothing; opening an address is refused as not supported.
    pressed.clear();
    // MPRIS seek offsets are 64-bit microseconds, so 5000000 is five seconds.
    EXPECT_EQ(callPlayer(QStringLiteral("Seek"), { qlonglong(5000000) }).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(
        callPlayer(QStringLiteral("SetPosition"),
            { QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/kestrune/MediaPlayer/Track/1"))), qlonglong(0) })
            .type(),
        QDBusMessage::ReplyMessage);
    // The empty string is refused in the same way as real addresses.
    for (const char* uri : { "file:///media/clip.mkv", "https://example.com/live.m3u8", "" }) {
        SCOPED_TRACE(uri);
        const auto reply = callPlayer(QStringLiteral("OpenUri"), { QString::fromLatin1(uri) });
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.NotSupported"));
    }
    // Neither Seek, SetPosition nor OpenUri pressed a button.
    EXPECT_TRUE(pressed.empty());
    // The refusal leaves the object answering.
    EXPECT_EQ(callPlayer(QStringLiteral("Play")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(pressed, std::vector<Button> { Button::Play });
}

TEST_F(Smtc, HandlerMayBeReplacedOrClearedAtAnyTime)
{
    Controls controls;
    ASSERT_TRUE(controls.attach(windowHandle()));
    std::vector<std::string> log;

    // No handler yet: the call still succeeds.
    EXPECT_EQ(callPlayer(QStringLiteral("Play")).type(), QDBusMessage::ReplyMessage);

    // A handler that replaces itself keeps its own state alive until it returns.
    const std::string first = "first handler, long enough to live on the heap";
    // first is captured by value and is too long for std::string's inline buffer. The push_back
    // after setButtonHandler therefore reads it after the running handler has been replaced.
    controls.setButtonHandler([&controls, &log, first](Button) {
        controls.setButtonHandler([&log](Button) { log.push_back("second"); });
        log.push_back(first);
    });
    EXPECT_EQ(callPlayer(QStringLiteral("Next")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(callPlayer(QStringLiteral("Next")).type(), QDBusMessage::ReplyMessage);
    // The first Next runs only the first handler; the replacement takes effect from the second
    // Next.
    EXPECT_EQ(log, (std::vector<std::string> { first, "second" }));

    // An empty handler clears it, so Stop still replies but logs nothing.
    controls.setButtonHandler({});
    EXPECT_EQ(callPlayer(QStringLiteral("Stop")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(Smtc, PlaybackStatusFollowsTheStatusCodes)
{
    Controls controls;
    controls.setStatus(2); // before attaching: nothing
    ASSERT_TRUE(controls.attach(windowHandle()));
    EXPECT_EQ(playerProperty(QStringLiteral("PlaybackStatus")).toString(), QStringLiteral("Stopped"));
    // Listening starts after attach, so every signal counted below comes from the steps.
    client.listen(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));

    // Code 2 maps to Playing and code 3 to Paused. Every other code, including 0, 1, 5 and -1,
    // maps to Stopped.
    const struct {
        int code;
        const char* status;
    } steps[] = { { 2, "Playing" }, { 2, "Playing" }, { 3, "Paused" }, { 1, "Stopped" }, { 0, "Stopped" },
        { 2, "Playing" }, { 5, "Stopped" }, { 3, "Paused" }, { -1, "Stopped" }, { 3, "Paused" } };
    QStringList changes;
    QString shown = QStringLiteral("Stopped");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.code);
        controls.setStatus(step.code);
        EXPECT_EQ(playerProperty(QStringLiteral("PlaybackStatus")).toString(), QString::fromLatin1(step.status));
        // changes records only transitions. Of the ten steps, the second 2 and the 0 after 1
        // repeat a status, so eight signals are expected.
        if (shown != QString::fromLatin1(step.status))
            changes << QString::fromLatin1(step.status);
        shown = QString::fromLatin1(step.status);
    }

    // Signals of one sender arrive in order: once the last change is in, every earlier one is too.
    ASSERT_TRUE(client.waitForSignals(changes.size()));
    // Another 100 ms gives any surplus signal time to arrive, so the exact count below also
    // catches extra ones.
    kvr::test::waitUntil([] { return false; }, 100);
    ASSERT_EQ(client.received.size(), changes.size());
    for (qsizetype i = 0; i < changes.size(); ++i) {
        const auto arguments = client.received[i].arguments();
        ASSERT_EQ(arguments.size(), 3);
        EXPECT_EQ(client.received[i].path(), path);
        EXPECT_EQ(arguments[0].toString(), player);
        const auto changed = kvr::test::busMap(arguments[1]);
        // Each PropertiesChanged names only PlaybackStatus, and its invalidated list is empty.
        EXPECT_EQ(changed.keys(), QStringList { QStringLiteral("PlaybackStatus") });
        EXPECT_EQ(changed.value(QStringLiteral("PlaybackStatus")).toString(), changes[i]);
        EXPECT_TRUE(arguments[2].toStringList().isEmpty());
    }
}

TEST_F(Smtc, MetadataCarriesTitleAndArtistWithTheBusTypesShellsExpect)
{
    Controls controls;
    controls.setMetadata("Too early", "Nobody"); // before attaching: nothing
    ASSERT_TRUE(controls.attach(windowHandle()));
    // The call made before attach left nothing behind, so Metadata is an empty map.
    EXPECT_TRUE(kvr::test::busMap(playerProperty(QStringLiteral("Metadata"))).isEmpty());
    client.listen(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));

    // Checks for exactly three keys and their bus types: the trackid is an object path, the title
    // a string and the artist a string list. Returns the trackid so it can be compared across
    // tracks.
    const auto checkTypes = [](const QVariantMap& metadata, const QString& title, const QStringList& artists) {
        EXPECT_EQ(metadata.size(), 3);
        const auto trackId = metadata.value(QStringLiteral("mpris:trackid"));
        EXPECT_EQ(trackId.metaType(), QMetaType::fromType<QDBusObjectPath>());
        EXPECT_FALSE(trackId.value<QDBusObjectPath>().path().isEmpty());
        const auto titleValue = metadata.value(QStringLiteral("xesam:title"));
        EXPECT_EQ(titleValue.metaType(), QMetaType::fromType<QString>());
        EXPECT_EQ(titleValue.toString(), title);
        const auto artistValue = metadata.value(QStringLiteral("xesam:artist"));
        EXPECT_EQ(artistValue.metaType(), QMetaType::fromType<QStringList>());
        EXPECT_EQ(artistValue.toStringList(), artists);
        return trackId.value<QDBusObjectPath>().path();
    };

    const std::string title = "Nachtstück – Ørsted «live»";
    controls.setMetadata(title, "Émile & the Ünïcode Band");
    const auto first = checkTypes(kvr::test::busMap(playerProperty(QStringLiteral("Metadata"))),
        QString::fromUtf8(title.c_str()), { QStringLiteral("Émile & the Ünïcode Band") });
    controls.setMetadata(title, "Émile & the Ünïcode Band"); // the same again: no change
    controls.setMetadata("Second", "Someone");
    const auto second = checkTypes(kvr::test::busMap(playerProperty(QStringLiteral("Metadata"))),
        QStringLiteral("Second"), { QStringLiteral("Someone") });
    // A new track gets a new trackid.
    EXPECT_NE(first, second);

    // Only two signals are expected, since repeating the same setMetadata sends none.
    ASSERT_TRUE(client.waitForSignals(2));
    kvr::test::waitUntil([] { return false; }, 100);
    ASSERT_EQ(client.received.size(), 2);
    const auto signalled = [&](int i) {
        const auto changed = kvr::test::busMap(client.received[i].arguments().value(1));
        EXPECT_EQ(changed.keys(), QStringList { QStringLiteral("Metadata") });
        return kvr::test::busMap(changed.value(QStringLiteral("Metadata")));
    };
    // The signalled maps carry the same trackids as the earlier property reads.
    EXPECT_EQ(
        checkTypes(signalled(0), QString::fromUtf8(title.c_str()), { QStringLiteral("Émile & the Ünïcode Band") }),
        first);
    EXPECT_EQ(checkTypes(signalled(1), QStringLiteral("Second"), { QStringLiteral("Someone") }), second);
}

TEST_F(Smtc, DescribesThePlayerOnTheBus)
{
    Controls controls;
    ASSERT_TRUE(controls.attach(windowHandle()));

    // Each interface's properties are read in one call, as a shell reads them.
    const auto rootProperties = client.properties(service, path, root);
    const auto playerProperties = client.properties(service, path, player);
    const struct {
        const QVariantMap& properties;
        const char* name;
        QVariant value;
    } expected[] = {
        { rootProperties, "Identity", QStringLiteral("Kestrune Media Player") },
        { rootProperties, "DesktopEntry", QStringLiteral("kestrune") },
        { rootProperties, "CanQuit", false },
        { rootProperties, "CanRaise", false },
        { rootProperties, "HasTrackList", false },
        { playerProperties, "PlaybackStatus", QStringLiteral("Stopped") },
        { playerProperties, "Rate", 1.0 },
        { playerProperties, "MinimumRate", 1.0 },
        { playerProperties, "MaximumRate", 1.0 },
        { playerProperties, "CanPlay", true },
        { playerProperties, "CanPause", true },
        { playerProperties, "CanGoNext", true },
        { playerProperties, "CanGoPrevious", true },
        { playerProperties, "CanControl", true },
        { playerProperties, "CanSeek", false },
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const auto value = e.properties.value(QString::fromLatin1(e.name));
        // The type is compared as well as the value, so a rate sent as an integer or a flag sent
        // as a number fails.
        EXPECT_EQ(value.metaType(), e.value.metaType());
        EXPECT_EQ(value, e.value);
    }
    // Nothing is opened from the bus, so nothing is offered: both lists are there, typed as lists, and empty.
    for (const char* name : { "SupportedUriSchemes", "SupportedMimeTypes" }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(rootProperties.contains(QString::fromLatin1(name)));
        const auto value = rootProperties.value(QString::fromLatin1(name));
        EXPECT_EQ(value.metaType(), QMetaType::fromType<QStringList>());
        EXPECT_TRUE(value.toStringList().isEmpty());
    }
}

TEST_F(Smtc, OwnsTheBusNameWhileAttached)
{
    {
        Controls controls;
        // A null window is refused, and no name is claimed.
        EXPECT_FALSE(controls.attach(nullptr));
        EXPECT_FALSE(client.isRegistered(service));
    }
    {
        Controls controls;
        std::vector<Button> pressed;
        controls.setButtonHandler([&](Button button) { pressed.push_back(button); });
        ASSERT_TRUE(controls.attach(windowHandle()));
        EXPECT_TRUE(client.isRegistered(service));
        // A second attach on the already attached object still succeeds.
        EXPECT_TRUE(controls.attach(windowHandle()));

        // Another player object cannot take the name, and its failure leaves the first one working.
        {
            Controls other;
            // other cannot claim the held name. Its setStatus afterwards must leave the first
            // object's status at Stopped.
            EXPECT_FALSE(other.attach(windowHandle()));
            other.setStatus(2);
        }
        EXPECT_TRUE(client.isRegistered(service));
        EXPECT_EQ(callPlayer(QStringLiteral("Pause")).type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(pressed, std::vector<Button> { Button::Pause });
        EXPECT_EQ(playerProperty(QStringLiteral("PlaybackStatus")).toString(), QStringLiteral("Stopped"));
    }
    // Leaving the scope releases the name, so a new object can attach.
    EXPECT_FALSE(client.isRegistered(service));
    Controls again;
    EXPECT_TRUE(again.attach(windowHandle()));
}

TEST_F(Smtc, WithoutSessionBusAttachFailsAndNothingElseDoes)
{
    // Returns early when runCurrentTestWithoutBus returns true; the checks below expect no session
    // bus.
    if (kvr::test::runCurrentTestWithoutBus())
        return;
    Controls controls;
    // Fails the test if the handler ever runs.
    controls.setButtonHandler([](Button) { FAIL() << "no button can be pressed without a bus"; });
    EXPECT_FALSE(controls.attach(windowHandle()));
    EXPECT_FALSE(controls.attach(windowHandle()));
    // After the failed attaches, both calls must do nothing and return normally.
    controls.setStatus(2);
    controls.setMetadata("Title", "Artist");
}

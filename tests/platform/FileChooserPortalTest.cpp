/*
 * Tests FileChooserPortal against FakePortal on a private session bus. It covers how Qt name
 * filters are split, the options each mode sends and the answer each response code yields. It also
 * covers giving the portal up on an early code 2, ignoring a Response from another sender, and
 * both the no-portal and no-bus paths. The fake's fields are set before ask and read after
 * finished or unavailable fires. Each case builds a fresh chooser but reuses one FakePortal.
 */
#include "platform/FileChooserPortal.h"

#include "tests/platform/BusHarness.h"
#include "tests/platform/FakePortal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <mutex>

namespace {

// The filters as the portal got them: "name:pattern pattern" per filter.
QStringList filtersOf(const kvr::test::FakePortal& portal)
{
    // Each pattern is prefixed with its type number, so a filter reads "M3U8 playlist:0*.m3u8
    // 0*.M3U8".
    QStringList out;
    for (const auto& filter : portal.filters()) {
        QStringList patterns;
        for (const auto& [type, pattern] : filter.patterns)
            patterns << QString::number(type) + pattern;
        out << filter.name + QLatin1Char(':') + patterns.join(QLatin1Char(' '));
    }
    return out;
}

} // namespace

class FileChooserPortal : public testing::Test {
protected:
    void SetUp() override
    {
        if (!kvr::test::withoutBus()) {
            ASSERT_TRUE(kvr::test::privateBusRunning());
        }
    }
};

TEST_F(FileChooserPortal, SplitsNameFilters)
{
    // Expected splits: the last parenthesised group holds the patterns and the rest is the name,
    // so "Tom & Jerry (<b>) (*.mkv)" keeps "(<b>)" in its name. Text with no group gets "*", and a
    // bare group names the filter after its own patterns.
    const struct {
        const char* text;
        const char* name;
        QStringList patterns;
    } cases[] = {
        { "Playlists (*.m3u *.M3U *.pls)", "Playlists", { "*.m3u", "*.M3U", "*.pls" } },
        { "All files (*)", "All files", { "*" } },
        { "Tom & Jerry (<b>) (*.mkv)", "Tom & Jerry (<b>)", { "*.mkv" } },
        { "No patterns", "No patterns", { "*" } },
        { "(*.srt)", "*.srt", { "*.srt" } },
    };
    for (const auto& c : cases) {
        QString name;
        QStringList patterns;
        kvr::platform::splitNameFilter(QString::fromUtf8(c.text), &name, &patterns);
        EXPECT_EQ(name, QString::fromUtf8(c.name)) << c.text;
        EXPECT_EQ(patterns, c.patterns) << c.text;
    }
}

// Each mode asks the portal's method with its options, and the portal's answer comes back as chosen.
TEST_F(FileChooserPortal, AsksThePortalAndTakesItsAnswer)
{
    // ownPath makes the fake answer on a path unrelated to the token, so the folder case also
    // checks that the chooser follows the path from the reply.
    const struct {
        const char* mode;
        const char* method;
        uint response;
        bool ownPath;
        QStringList uris;
        bool accepted;
    } cases[] = {
        { "open", "OpenFile", 0, false, { "file:///home/u/a%20b.mkv" }, true },
        { "openMany", "OpenFile", 0, false, { "file:///x/1.mp4", "file:///x/2.mp4" }, true },
        { "folder", "OpenFile", 0, true, { "file:///x/Music" }, true },
        { "save", "SaveFile", 0, false, { "file:///x/list.m3u8" }, true },
        { "save", "SaveFile", 1, false, {}, false },
        // Code 2 long after asking: the user closed the chooser.
        { "open", "OpenFile", 2, false, {}, false },
    };
    kvr::test::FakePortal portal(QStringLiteral("fake-portal"));
    ASSERT_TRUE(portal.registered);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " answered " + std::to_string(c.response));
        portal.response = c.response;
        portal.uris = c.uris;
        portal.ownPath = c.ownPath;
        kvr::platform::FileChooserPortal chooser;
        // Every answer here counts as a user's, however soon it comes.
        chooser.setProperty("unservedWithinMs", 0);
        QSignalSpy finished(&chooser, &kvr::platform::FileChooserPortal::finished);
        QSignalSpy unavailable(&chooser, &kvr::platform::FileChooserPortal::unavailable);
        // One options map serves every mode, so the checks below show which keys each mode
        // forwards and which it drops.
        const QVariantMap options {
            { QStringLiteral("mode"), QString::fromLatin1(c.mode) },
            { QStringLiteral("title"), QStringLiteral("Save playlist") },
            { QStringLiteral("acceptLabel"), QStringLiteral("Save") },
            { QStringLiteral("nameFilters"), QStringList { QStringLiteral("M3U8 playlist (*.m3u8 *.M3U8)") } },
            { QStringLiteral("currentName"), QStringLiteral("Road Trip.m3u8") },
            { QStringLiteral("currentFolder"), QUrl::fromLocalFile(QStringLiteral("/tmp/a #1")) },
        };
        ASSERT_TRUE(chooser.ask(options));
        EXPECT_TRUE(chooser.busy());
        // One question at a time.
        EXPECT_FALSE(chooser.ask(options));
        // Either signal ends the wait, so an unexpected unavailable fails the checks below instead
        // of timing out.
        ASSERT_TRUE(kvr::test::waitUntil([&] { return finished.size() + unavailable.size() > 0; }, 10000));
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(unavailable.size(), 0);
        // finished carries accepted and uris; any non-zero response gives false with an empty
        // list.
        EXPECT_EQ(finished[0][0].toBool(), c.accepted);
        EXPECT_EQ(finished[0][1].toStringList(), c.uris);
        EXPECT_FALSE(chooser.busy());

        EXPECT_EQ(portal.method, QString::fromLatin1(c.method));
        EXPECT_EQ(portal.title, QStringLiteral("Save playlist"));
        EXPECT_EQ(portal.options.value(QStringLiteral("accept_label")).toString(), QStringLiteral("Save"));
        EXPECT_TRUE(portal.options.value(QStringLiteral("modal")).toBool());
        EXPECT_EQ(filtersOf(portal), QStringList { QStringLiteral("M3U8 playlist:0*.m3u8 0*.M3U8") });
        // current_folder goes as the local path in bytes with a terminating NUL: nine bytes for
        // "/tmp/a #1" plus one, with the space and # not escaped.
        EXPECT_EQ(portal.options.value(QStringLiteral("current_folder")).toByteArray(), QByteArray("/tmp/a #1\0", 10));
        const bool save = portal.method == QLatin1String("SaveFile");
        EXPECT_EQ(portal.options.value(QStringLiteral("current_name")).toString(),
            save ? QStringLiteral("Road Trip.m3u8") : QString());
        EXPECT_EQ(portal.options.value(QStringLiteral("multiple")).toBool(), QByteArray(c.mode) == "openMany");
        EXPECT_EQ(portal.options.value(QStringLiteral("directory")).toBool(), QByteArray(c.mode) == "folder");
        // multiple is sent with every OpenFile mode, true only for openMany, and it is never sent
        // with SaveFile.
        EXPECT_EQ(portal.options.contains(QStringLiteral("multiple")), !save);
    }
}

// A failing backend answers 2 before any chooser can have shown: the portal is given up for the run, with one
// log line. The same code after the chooser could have shown is the user's cancel, and the portal stays.
TEST_F(FileChooserPortal, CodeTwoAtOnceGivesThePortalUp)
{
    // "at once" answers 20 ms after asking, inside the 10000 ms window, so code 2 counts as a
    // failing backend. "late" answers at 400 ms, past the 100 ms window, so code 2 counts as the
    // user's cancel.
    const struct {
        const char* name;
        int delayMs;
        int unservedWithinMs;
        bool givenUp;
    } cases[] = {
        { "at once", 20, 10000, true },
        { "late", 400, 100, false },
    };
    kvr::test::FakePortal portal(QStringLiteral("fake-portal"));
    ASSERT_TRUE(portal.registered);
    portal.response = 2;
    const QVariantMap open { { QStringLiteral("mode"), QStringLiteral("open") } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal.delayMs = c.delayMs;
        kvr::platform::FileChooserPortal chooser;
        chooser.setProperty("unservedWithinMs", c.unservedWithinMs);
        QSignalSpy finished(&chooser, &kvr::platform::FileChooserPortal::finished);
        QSignalSpy unavailable(&chooser, &kvr::platform::FileChooserPortal::unavailable);
        // The bus's own thread may log too.
        static std::mutex sinkLock;
        // Static, so the capture-less lambda can reach them and still convert to the plain
        // function pointer qInstallMessageHandler takes.
        static QStringList logged;
        {
            std::lock_guard<std::mutex> hold(sinkLock);
            logged.clear();
        }
        // Every message goes to logged while waiting. The previous handler is restored before any
        // assertion could return early.
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
                  std::lock_guard<std::mutex> hold(sinkLock);
                  logged << text;
              });
        ASSERT_TRUE(chooser.ask(open));
        const bool answered = kvr::test::waitUntil([&] { return finished.size() + unavailable.size() > 0; }, 10000);
        qInstallMessageHandler(previous);
        ASSERT_TRUE(answered);
        // Copied under the lock, since the bus thread may still be appending.
        const QStringList lines = [] {
            std::lock_guard<std::mutex> hold(sinkLock);
            return logged;
        }();
        EXPECT_EQ(unavailable.size(), c.givenUp ? 1 : 0);
        EXPECT_EQ(finished.size(), c.givenUp ? 0 : 1);
        EXPECT_EQ(chooser.property("unusable").toBool(), c.givenUp);
        // Exactly one line with the prefix when the portal is given up, and none on a cancel.
        EXPECT_EQ(lines.filter(QStringLiteral("FileChooserPortal: ")).size(), c.givenUp ? 1 : 0)
            << lines.join(QLatin1Char('\n')).toStdString();
        // Given up, the next question goes to the own dialog without asking.
        const int questions = portal.questions;
        // Once given up, ask returns false and the fake's count stays. Otherwise a second question
        // reaches the fake and a second finished follows.
        EXPECT_EQ(chooser.ask(open), !c.givenUp);
        if (!c.givenUp) {
            ASSERT_TRUE(kvr::test::waitUntil([&] { return finished.size() > 1; }, 10000));
        }
        EXPECT_EQ(portal.questions, questions + (c.givenUp ? 0 : 1));
    }
}

// Only the portal answers: a Response another client sends on the request path first is not taken.
TEST_F(FileChooserPortal, TakesTheAnswerOnlyFromThePortal)
{
    kvr::test::FakePortal portal(QStringLiteral("fake-portal"));
    ASSERT_TRUE(portal.registered);
    portal.response = 0;
    portal.uris = QStringList { QStringLiteral("file:///x/chosen.mkv") };
    // The one-second delay gives the forged Response time to arrive first.
    portal.delayMs = 1000;
    kvr::platform::FileChooserPortal chooser;
    QSignalSpy finished(&chooser, &kvr::platform::FileChooserPortal::finished);
    ASSERT_TRUE(chooser.ask({ { QStringLiteral("mode"), QStringLiteral("open") } }));
    ASSERT_TRUE(kvr::test::waitUntil([&] { return portal.questions == 1; }, 10000));

    // A separate connection has a different unique name, so its signal on the same path comes from
    // a sender other than the portal.
    kvr::test::BusClient other;
    QDBusMessage forged = QDBusMessage::createSignal(
        portal.requestPath(), QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    forged << 0u << QVariantMap { { QStringLiteral("uris"), QStringList { QStringLiteral("file:///x/forged.sh") } } };
    ASSERT_TRUE(other.bus().send(forged));

    ASSERT_TRUE(kvr::test::waitUntil([&] { return !finished.isEmpty(); }, 10000));
    // The portal's own answer, a second later, is the one taken.
    EXPECT_EQ(finished[0][1].toStringList().join(QLatin1Char(' ')).toStdString(), "file:///x/chosen.mkv");
}

// No portal on the bus: an error reply, and the caller shows its own dialog.
TEST_F(FileChooserPortal, WithoutAPortalReportsUnavailable)
{
    // No FakePortal exists here, so nothing owns the portal's name and the call gets an error
    // reply.
    kvr::platform::FileChooserPortal chooser;
    QSignalSpy finished(&chooser, &kvr::platform::FileChooserPortal::finished);
    QSignalSpy unavailable(&chooser, &kvr::platform::FileChooserPortal::unavailable);
    ASSERT_TRUE(chooser.ask({ { QStringLiteral("mode"), QStringLiteral("open") } }));
    ASSERT_TRUE(kvr::test::waitUntil([&] { return unavailable.size() > 0; }, 10000));
    EXPECT_EQ(finished.size(), 0);
    // busy is cleared along with unavailable, which is what lets the retry below be asked.
    EXPECT_FALSE(chooser.busy());
    // The next question is asked again: a portal may have started since.
    EXPECT_TRUE(chooser.ask({ { QStringLiteral("mode"), QStringLiteral("open") } }));
    ASSERT_TRUE(kvr::test::waitUntil([&] { return unavailable.size() > 1; }, 10000));
}

TEST_F(FileChooserPortal, WithoutASessionBusAsksNothing)
{
    // Returns early when runCurrentTestWithoutBus returns true; the checks below expect no session
    // bus.
    if (kvr::test::runCurrentTestWithoutBus())
        return;
    kvr::platform::FileChooserPortal chooser;
    // With no session bus, ask fails at once instead of reporting unavailable later, and the
    // chooser never becomes busy.
    EXPECT_FALSE(chooser.ask({ { QStringLiteral("mode"), QStringLiteral("save") } }));
    EXPECT_FALSE(chooser.busy());
}

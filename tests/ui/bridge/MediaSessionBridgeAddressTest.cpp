// What the bridge shows of a network address: never the password in it.
#include "tests/ui/bridge/BridgeTestPlayer.h"
#include "tests/ui/GTestQtPrinters.h"

#include "engine/PrivateDirectory.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

using namespace kvr::test;
using State = MediaSessionBridge::State;

// The address as shown: credentials gone, escapes decoded, and the name read as the user would write it.
TEST(MediaSessionBridge, AddressCredentialsStayOffTheScreenAndOutOfTheLog)
{
    QFile clip(fixturePath("clip.mp4"));
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    LoopbackHttpServer server;
    server.serveFile("/Tom%20%26%20Jerry.mp4", clip.readAll(), "user", "secret");
    const QString address = QStringLiteral("http://user:secret@127.0.0.1:%1/Tom%20%26%20Jerry.mp4").arg(server.port());
    const QString shown = QStringLiteral("http://***@127.0.0.1:%1/Tom & Jerry.mp4").arg(server.port());

    Player p;
    OsdLog osd(*p.bridge);
    p.bridge->restorePlaylist({ address }, -1);
    ASSERT_TRUE(p.bridge->openEntry(0) && p.waitFor(State::Playing, 20000)) << p.bridge->lastError().toStdString();
    // It plays: the server only hands the clip out to the signed-in user.
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.bridge->clockUs() > 300'000; }, 10000));

    // The window title falls back on mediaTitle, the "Opening…" text and the status bar on currentFile.
    EXPECT_EQ(p.bridge->mediaTitle(), shown);
    EXPECT_EQ(p.bridge->currentFile(), shown);
    const QVariantMap info = p.bridge->mediaInfo();
    EXPECT_EQ(info.value("path").toString(), shown);
    EXPECT_EQ(info.value("container").toString(), "QuickTime / MOV");
    EXPECT_FALSE(QJsonDocument(QJsonObject::fromVariantMap(info)).toJson().contains("secret"));
    EXPECT_EQ(p.bridge->recentFiles(), QStringList { shown });
    // What the user wrote is kept where it is needed to open the stream again.
    EXPECT_EQ(p.bridge->playlist(), QStringList { address });

    // Reopened from its recent item, the stream signs in again with the stored credentials.
    p.bridge->stop();
    p.bridge->clearPlaylist();
    const qsizetype asked = server.requests().size();
    p.bridge->openRecent(shown);
    ASSERT_TRUE(p.waitFor(State::Playing, 20000)) << p.bridge->lastError().toStdString();
    EXPECT_EQ(p.bridge->playlist(), QStringList { address });
    EXPECT_GT(server.requests().size(), asked);
    EXPECT_EQ(p.bridge->recentFiles(), QStringList { shown });

    for (const QString& text : osd.texts)
        EXPECT_FALSE(text.contains("secret")) << text.toStdString();
    p.bridge->stop();
    const std::string log = readFile(kvr::engine::privateDirectory() / "kvr.log");
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_NE(log.find("Demuxer: opened 'http://***@127.0.0.1:"), std::string::npos) << log;
}

// Escapes are decoded only into readable text, and never before the credentials are taken out.
TEST(MediaSessionBridge, DisplayAddressDecodesEscapesIntoReadableText)
{
    Player p;
    const struct {
        const char* entry;
        const char* shown;
    } cases[] = {
        { "http://host/Tom%20%26%20Jerry.mkv", "http://host/Tom & Jerry.mkv" },
        { "https://host/M%C3%BCnchen%E2%80%94live.ts?x=%2Fa", "https://host/München—live.ts?x=/a" },
        { "rtsp://user:p%40ss%2Fw@host:554/cam%201", "rtsp://***@host:554/cam 1" },
        { "http://us%40er:secret@host/a%40b", "http://***@host/a@b" },
        { "http://host/100%25%20sure", "http://host/100% sure" },
        { "http://host/bad%ZZ%2", "http://host/bad%ZZ%2" },
        { "http://host/latin%E9.mp3", "http://host/latin%E9.mp3" },
        { "http://host/a%0Ab%0D.mp3", "http://host/a%0Ab%0D.mp3" },
        { "http://host/a%E2%80%AEgpj.exe", "http://host/a%E2%80%AEgpj.exe" },
        { "/media/Tom%20%26%20Jerry.mkv", "/media/Tom%20%26%20Jerry.mkv" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(p.bridge->displayAddress(QString::fromUtf8(c.entry)), QString::fromUtf8(c.shown));
    }
}

TEST(MediaSessionBridge, AddressCredentialsStayOutOfMessages)
{
    Player p;
    OsdLog osd(*p.bridge);
    // A refused address is named without its password.
    p.bridge->addToPlaylist("gopher://user:secret@127.0.0.1:1/x");
    EXPECT_EQ(osd.texts, QStringList { "Skipped gopher://***@127.0.0.1:1/x: not a supported address" });

    // A failed open names the address's file part, never the credentials of an address without a path.
    osd.texts.clear();
    p.bridge->restorePlaylist({ "http://user:secret@127.0.0.1:1" }, -1);
    ASSERT_TRUE(p.bridge->openEntry(0));
    ASSERT_TRUE(p.waitFor(State::Error, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !osd.texts.isEmpty(); }, 5000));
    EXPECT_FALSE(osd.texts.join('\n').contains("secret")) << osd.texts.join('\n').toStdString();
}

TEST(MediaSessionBridge, StopEndsAnSrtListenerWaitAtOnce)
{
    const int port = kvr::test::freeLoopbackPort(SOCK_DGRAM);
    Player p;
    OsdLog osd(*p.bridge);
    p.bridge->restorePlaylist({ QStringLiteral("srt://127.0.0.1:%1?mode=listener").arg(port) }, -1);
    ASSERT_TRUE(p.bridge->openEntry(0));
    // The open waits for a caller that never comes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return kvr::test::udpPortTaken(port); }, 10000));
    EXPECT_EQ(p.bridge->state(), State::Opening);

    QElapsedTimer timer;
    timer.start();
    p.bridge->stop();
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(p.bridge->state(), State::Idle);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !kvr::test::udpPortTaken(port); }, 5000));
    EXPECT_TRUE(osd.texts.isEmpty()) << osd.texts.join('|').toStdString();
}

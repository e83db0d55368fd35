// The player quits while it casts: the receiver is stopped by the quit's own teardown, behind a slow link too,
// and one that never answers holds the quit for a bounded time only. The receivers are the loopback test
// receivers of the cast tests, served by the same event loop the teardown runs.
#include "app/Application.h"
#include "app/SharedStores.h"
#include "app/SingleInstance.h"
#include "qml/QmlModule.h"
#include "engine/LeftThreads.h"
#include "tests/app/PlayerProcessFixture.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/LoopbackHttpServer.h"
#include "tests/ui/cast/AirPlayReceiver.h"
#include "tests/ui/cast/CastSessionTestSupport.h"
#include "tests/ui/cast/ChromecastReceiver.h"
#include "tests/ui/cast/PlannedReceiver.h"
#include "tests/ui/cast/SoapRenderer.h"
#include "ui/Actions.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/cast/CastController.h"
#include "ui/cast/CastSession.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSettings>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

using kvr::app::Application;
using kvr::test::AirPlayReceiver;
using kvr::test::ChromecastReceiver;
using kvr::test::SoapRenderer;
using kvr::ui::cast::CastController;
using kvr::ui::cast::CastSession;

namespace {

constexpr int kGenerousMs = 30000;
// The link of the receivers that answer late.
constexpr int kLinkMs = 600;
// The quit's wait for an answer that never comes, less the 5 % a coarse timer may fire early.
constexpr int kWaitedTheBoundMs = CastSession::kQuitStopBoundMs * 9 / 10;

bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, kGenerousMs);
}

QString fixturePath(const char* name)
{
    return QString::fromStdString(kvr::test::fixture(name).string());
}

// The player with its window, casting to a receiver added by address, as the user would.
class CastingPlayer {
public:
    explicit CastingPlayer(kvr::app::SingleInstance* singleInstance = nullptr)
    {
        QSettings().remove("cast");
        QSettings().remove("resume");
        app_ = std::make_unique<Application>(singleInstance);
        started_ = app_->start({}, kvr::qml::mainComponentUrl());
        if (!started_)
            return;
        QQmlContext* context = app_->qmlEngine()->rootContext();
        cast_ = qobject_cast<CastSession*>(context->contextProperty("Cast").value<QObject*>());
        updates_ = context->contextProperty("Updates").value<QObject*>();
    }

    CastSession* cast() const { return cast_; }
    Application& app() const { return *app_; }

    // Adds the receiver, casts the long clip (or media) to it and waits until the receiver reports it playing.
    testing::AssertionResult castTo(
        const QString& type, const QString& address, const QString& id, const QString& media = {})
    {
        if (!started_ || !cast_)
            return testing::AssertionFailure() << "the player did not start";
        // The window's start shares the thread with the test's receivers: on a busy machine their answer may come
        // after the time-out of the look-up, and the user tries again.
        cast_->discovery().setProbeTimeout(kGenerousMs);
        for (int attempt = 0; attempt < 5 && !cast_->discovery().device(id); ++attempt) {
            const int lines = cast_->diagnosticsCount();
            cast_->addManual(type, address);
            waitFor([&] { return cast_->discovery().device(id) || cast_->diagnosticsCount() > lines; });
        }
        if (!cast_->discovery().device(id))
            return failure("the receiver was not added");
        cast_->start(id);
        if (!waitFor([&] { return cast_->status() == "Connected" && app_->bridge()->casting(); }))
            return failure("the receiver did not connect");
        app_->bridge()->restorePlaylist({ media.isEmpty() ? fixturePath("hundred-seconds.mp4") : media }, 0);
        app_->bridge()->openEntry(0);
        if (!waitFor([&] {
                CastController* controller = cast_->controller();
                return controller && controller->state() == CastController::Playing
                    && !controller->hasRequestsToFinish();
            }))
            return failure("the receiver did not play");
        return testing::AssertionSuccess();
    }

    // Quits through "app.quit" and tears the player down as the program does after its event loop; returns how
    // long the cast session's step of the teardown took, in milliseconds. duringTheWait runs in the cast session's
    // step, from its event loop; asTheProgramEnds tears down as the program decides at its end (onlyMemoryLeftAtExit).
    qint64 quit(const std::function<void()>& duringTheWait = {}, bool asTheProgramEnds = false)
    {
        const QMetaObject::Connection saving = QObject::connect(
            qApp, &QCoreApplication::aboutToQuit, qApp, [this] { app_->saveSessionOnQuit(); }, Qt::DirectConnection);
        QTimer::singleShot(0, app_->actions(), [this] { app_->actions()->trigger(QStringLiteral("app.quit")); });
        QCoreApplication::exec();
        QObject::disconnect(saving);
        if (asTheProgramEnds)
            app_->setProcessEndsNext(kvr::app::onlyMemoryLeftAtExit());
        // The update checker goes right before the cast session.
        QElapsedTimer castStep;
        qint64 castStepMs = -1;
        QObject::connect(updates_, &QObject::destroyed, [&castStep, duringTheWait] {
            castStep.start();
            if (duringTheWait)
                QTimer::singleShot(0, duringTheWait);
        });
        QObject::connect(cast_, &QObject::destroyed, [&] { castStepMs = castStep.elapsed(); });
        app_.reset();
        return castStepMs;
    }

private:
    testing::AssertionResult failure(const char* what) const
    {
        CastController* controller = cast_->controller();
        return testing::AssertionFailure() << what << "; status " << cast_->status().toStdString() << ", controller "
                                           << (controller ? controller->state() : -1) << ", diagnostics:\n"
                                           << cast_->diagnostics().join('\n').toStdString();
    }

    std::unique_ptr<Application> app_;
    bool started_ = false;
    CastSession* cast_ = nullptr;
    QObject* updates_ = nullptr;
};

// How a receiver is met at the quit.
struct QuitCase {
    const char* name;
    // The user pauses right before quitting: the Stop waits behind a Pause still on the link.
    bool pauseOnTheWire;
    // The receiver takes the Stop and never answers it.
    bool neverAnswers;
};

const QuitCase kQuitCases[] = {
    { "playing", false, false },
    { "a Pause on the wire", true, false },
    { "never answers", false, true },
};

} // namespace

TEST(ApplicationCastQuit, StopsADlnaRendererBehindASlowLink)
{
    for (const QuitCase& c : kQuitCases) {
        SCOPED_TRACE(c.name);
        SoapRenderer renderer;
        renderer.strict = true;
        kvr::test::LoopbackHttpServer descriptions;
        descriptions.answer("/desc.xml", 200, kvr::test::loftDescription(renderer.url("/avt")));
        CastingPlayer player;
        ASSERT_TRUE(player.castTo("dlna", descriptions.url("/desc.xml").toString(), "dlna:uuid:loft"));
        ASSERT_EQ(renderer.transportState, "PLAYING");

        renderer.slowMs = { kLinkMs, kLinkMs };
        if (c.neverAnswers) {
            SoapRenderer::Override silent;
            silent.silent = true;
            renderer.set("Stop", silent);
        }
        if (c.pauseOnTheWire)
            player.app().bridge()->pause();
        const qint64 castStepMs = player.quit();

        if (c.neverAnswers) {
            EXPECT_EQ(renderer.requestsFor("Stop").size(), 1);
            EXPECT_GE(castStepMs, kWaitedTheBoundMs);
            // Below the controller's own transfer time-out (6 s), which the quit does not wait out.
            EXPECT_LT(castStepMs, 6000);
            continue;
        }
        EXPECT_EQ(renderer.applied().mid(renderer.applied().lastIndexOf("Play") + 1),
            (c.pauseOnTheWire ? QList<QByteArray> { "Pause", "Stop" } : QList<QByteArray> { "Stop" }));
        EXPECT_EQ(renderer.transportState, "STOPPED");
    }
}

TEST(ApplicationCastQuit, StopsAnAirPlayReceiverBehindASlowLink)
{
    for (const QuitCase& c : kQuitCases) {
        SCOPED_TRACE(c.name);
        AirPlayReceiver receiver;
        const QString address = QStringLiteral("127.0.0.1:%1").arg(receiver.port());
        CastingPlayer player;
        ASSERT_TRUE(player.castTo("airplay", address, "airplay:manual-" + address));
        ASSERT_TRUE(receiver.loaded());

        AirPlayReceiver::Override late;
        late.delayMs = kLinkMs;
        for (const char* path : { "/rate", "/stop", "/scrub", "/playback-info" })
            receiver.set(path, late);
        if (c.neverAnswers) {
            AirPlayReceiver::Override silent;
            silent.silent = true;
            receiver.set("/stop", silent);
        }
        if (c.pauseOnTheWire)
            player.app().bridge()->pause();
        const qint64 castStepMs = player.quit();

        ASSERT_EQ(receiver.requestsTo("/stop").size(), 1);
        if (c.neverAnswers) {
            EXPECT_GE(castStepMs, kWaitedTheBoundMs);
            // Below the controller's own transfer time-out (8 s), which the quit does not wait out.
            EXPECT_LT(castStepMs, 8000);
            continue;
        }
        EXPECT_FALSE(receiver.loaded());
        if (c.pauseOnTheWire) {
            ASSERT_FALSE(receiver.requestsTo("/rate").isEmpty());
            EXPECT_EQ(receiver.requestsTo("/rate").last().path, "/rate?value=0.000000");
        }
    }
}

// The player quits while the cast's next entry waits for a mount that stops answering: the load's preparation holds
// neither the quit nor the receiver's Stop, and its answer, once the mount answers, reaches nothing.
TEST(ApplicationCastQuit, AnEntryOnASilentMountDoesNotHoldTheQuit)
{
    const kvr::test::Watchdog watchdog("quit while a cast waits for a silent mount", std::chrono::seconds(120));
    const kvr::test::StallingMount mount(
        kvr::test::folderOfCopies("cast-quit-silent", "hundred-seconds.mp4", { "Film.mp4" }));
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    AirPlayReceiver receiver;
    const QString address = QStringLiteral("127.0.0.1:%1").arg(receiver.port());
    CastingPlayer player;
    ASSERT_TRUE(player.castTo("airplay", address, "airplay:manual-" + address));
    const int leftBefore = kvr::engine::leftThreadsRunning();

    mount.stallAll();
    player.app().bridge()->restorePlaylist({ QString::fromStdString(mount.path("Film.mp4").string()) }, 0);
    player.app().bridge()->openEntry(0);
    ASSERT_TRUE(waitFor([&] { return player.cast()->status() == "Film.mp4 is not answering"; }))
        << player.cast()->status().toStdString();
    QElapsedTimer quitting;
    quitting.start();
    const qint64 castStepMs = player.quit();
    std::printf("quit with the load waiting: %lld ms, the cast's step %lld ms\n",
        static_cast<long long>(quitting.elapsed()), static_cast<long long>(castStepMs));
    EXPECT_LT(castStepMs, CastSession::kQuitStopBoundMs);
    EXPECT_EQ(receiver.requestsTo("/stop").size(), 1);
    EXPECT_EQ(receiver.requestsTo("/play").size(), 1) << "only the entry cast before";

    mount.unstall();
    EXPECT_TRUE(waitFor([&] { return kvr::engine::leftThreadsRunning() <= leftBefore; }));
    QTest::qWait(200);
    EXPECT_EQ(receiver.requestsTo("/play").size(), 1);
}

// The receiver answers the quit's Stop with 300 MB, as fast as the loopback carries them: the quit takes no longer
// than with an ordinary answer (it read the whole answer on the window's thread, and took seconds).
TEST(ApplicationCastQuit, AnOversizedStopAnswerDoesNotHoldTheQuit)
{
    for (const bool airPlay : { true, false }) {
        SCOPED_TRACE(airPlay ? "AirPlay" : "DLNA");
        qint64 ordinaryMs = 0;
        for (const bool oversized : { false, true }) {
            kvr::test::PlannedReceiver receiver;
            ASSERT_TRUE(receiver.isListening());
            kvr::test::LoopbackHttpServer descriptions;
            descriptions.answer("/desc.xml", 200,
                kvr::test::loftDescription(QUrl(QStringLiteral("http://127.0.0.1:%1/avt").arg(receiver.port()))));
            const QString address = QStringLiteral("127.0.0.1:%1").arg(receiver.port());
            CastingPlayer player;
            ASSERT_TRUE(airPlay ? player.castTo("airplay", address, "airplay:manual-" + address)
                                : player.castTo("dlna", descriptions.url("/desc.xml").toString(), "dlna:uuid:loft"));
            const QByteArray stop = airPlay ? "/stop" : "Stop";
            if (oversized)
                receiver.plan(stop,
                    { kvr::test::PlannedReceiver::Delivery::Whole, kvr::test::PlannedReceiver::Framing::Chunked,
                        300'000'000, {}, {} });
            const qint64 castStepMs = player.quit();
            std::printf("%s quit, Stop answered with %s: %lld ms\n", airPlay ? "AirPlay" : "DLNA",
                oversized ? "300 MB" : "an ordinary answer", static_cast<long long>(castStepMs));
            EXPECT_EQ(receiver.received(stop), 1);
            if (!oversized)
                ordinaryMs = castStepMs;
            else
                EXPECT_LE(castStepMs, ordinaryMs + 500);
        }
    }
}

// A Cast v2 receiver gets its STOP as the connection closes; nothing of it is waited for.
TEST(ApplicationCastQuit, StopsAChromecast)
{
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend for Qt";
    ChromecastReceiver receiver(fixturePath("kvr-test-receiver.pem"));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(receiver.port());
    CastingPlayer player;
    ASSERT_TRUE(player.castTo("chromecast", address, "chromecast:manual-" + address));
    player.quit();
    EXPECT_TRUE(waitFor([&] { return !receiver.messagesOfType(ChromecastReceiver::kMedia, "STOP").isEmpty(); }));
    EXPECT_TRUE(waitFor([&] { return !receiver.messagesOfType(ChromecastReceiver::kReceiver, "STOP").isEmpty(); }));
}

// A start made while the quit waits for the receiver finds no channel at once (it would be answered and lose its
// file, and the handed file would reach a player whose windows are gone), runs on its own, and takes the shared
// stores once this player has let them go. The player owns the clipboard, so its teardown deletes everything, as
// the program's does then.
TEST(ApplicationCastQuit, StartDuringTheWaitRunsOnItsOwn)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run under scripts/test.sh";
    SoapRenderer renderer;
    renderer.strict = true;
    kvr::test::LoopbackHttpServer descriptions;
    descriptions.answer("/desc.xml", 200, kvr::test::loftDescription(renderer.url("/avt")));
    kvr::app::SingleInstance single;
    ASSERT_TRUE(single.tryBecomePrimary());
    ASSERT_TRUE(single.isListening());
    CastingPlayer player(&single);
    ASSERT_TRUE(player.castTo("dlna", descriptions.url("/desc.xml").toString(), "dlna:uuid:loft"));
    QGuiApplication::clipboard()->setText(QStringLiteral("copied in the player"));
    ASSERT_TRUE(waitFor([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
    ASSERT_FALSE(kvr::app::onlyMemoryLeftAtExit());
    // The quit waits its whole bound for this receiver.
    SoapRenderer::Override silent;
    silent.silent = true;
    renderer.set("Stop", silent);

    const QString clip = fixturePath("thirty-seconds.mp4");
    CastSession* cast = player.cast();
    QPointer<CastSession> waiting(cast);
    bool ranDuringTheWait = false;
    int handOver = -1;
    int refusal = 0;
    size_t logStart = 0;
    QProcess second;
    // A media key's action queued meanwhile reaches a player that is going: it is dropped.
    QObject* actions = player.app().actions();
    bool actionRan = false;
    player.quit(
        [&, cast] {
            ranDuringTheWait = waiting == cast;
            QMetaObject::invokeMethod(
                actions, [&actionRan] { actionRan = true; }, Qt::QueuedConnection);
            // As a start of this build hands over: connect, write, and wait for the answer (read further below).
            const QByteArray path = QFile::encodeName(kvr::app::SingleInstance::socketPath());
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(), std::min<size_t>(path.size(), sizeof address.sun_path - 1));
            handOver = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(handOver, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                const QByteArray line = "OPEN\t" + clip.toUtf8() + '\n';
                (void)!::write(handOver, line.constData(), static_cast<size_t>(line.size()));
            } else {
                refusal = errno;
            }
            logStart = kvr::test::readFile(kvr::test::playerLog()).size();
            second.start(QStringLiteral(KVR_PLAYER_EXE), { clip });
        },
        true);
    if (handOver >= 0)
        ::close(handOver);

    kvr::test::ErrorText secondSaid { second, {} };
    const bool plays = waitFor([&] {
        return second.state() == QProcess::NotRunning
            || kvr::test::playerLogSince(logStart).find("-> Playing") != std::string::npos;
    });
    const bool running = second.state() != QProcess::NotRunning;
    // The second start has the stores now: this process cannot take them.
    kvr::app::SharedStores stores;
    const bool storesTaken = running && stores.take(0);
    second.terminate();
    ASSERT_TRUE(second.state() == QProcess::NotRunning || second.waitForFinished(kGenerousMs));
    EXPECT_TRUE(ranDuringTheWait);
    EXPECT_FALSE(actionRan);
    EXPECT_TRUE(refusal == ENOENT || refusal == ECONNREFUSED) << std::strerror(refusal);
    ASSERT_TRUE(plays) << secondSaid.text.toStdString() << kvr::test::playerLogSince(logStart);
    EXPECT_TRUE(running) << secondSaid.text.toStdString();
    EXPECT_FALSE(storesTaken);
    EXPECT_FALSE(secondSaid.contains("only plays")) << secondSaid.text.toStdString();
    EXPECT_FALSE(secondSaid.contains("does not answer")) << secondSaid.text.toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << secondSaid.text.toStdString();
}

// The receiver asks for a part of the cast file that its mount does not give (a disk that stopped answering): the
// quit, with the clipboard owned so that it takes the full teardown, is not held by the media server's read of it,
// which is left, counted, and ends once the mount answers.
TEST(ApplicationCastQuit, AFileThatDoesNotAnswerDoesNotHoldTheQuit)
{
    namespace fs = std::filesystem;
    const fs::path source = kvr::test::scratchDirectory() / "cast-quit-silent";
    fs::create_directories(source);
    fs::copy_file(kvr::test::fixture("hundred-seconds.mp4"), source / "Film.mp4", fs::copy_options::overwrite_existing);
    const auto size = static_cast<long long>(fs::file_size(source / "Film.mp4"));
    const kvr::test::StallingMount mount(source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    const int leftBefore = kvr::engine::leftThreadsRunning();
    SoapRenderer renderer;
    renderer.strict = true;
    kvr::test::LoopbackHttpServer descriptions;
    descriptions.answer("/desc.xml", 200, kvr::test::loftDescription(renderer.url("/avt")));
    CastingPlayer player;
    ASSERT_TRUE(player.castTo("dlna", descriptions.url("/desc.xml").toString(), "dlna:uuid:loft",
        QString::fromStdString(mount.path("Film.mp4").string())));
    ASSERT_FALSE(renderer.currentUri.isEmpty());
    QGuiApplication::clipboard()->setText(QStringLiteral("copied in the player"));
    ASSERT_TRUE(waitFor([] { return QGuiApplication::clipboard()->ownsClipboard(); }));

    // Reads of the file's second half wait; the receiver seeks there.
    mount.stall(size / 2);
    const QUrl media = QUrl::fromEncoded(renderer.currentUri);
    QTcpSocket receiver;
    receiver.connectToHost(media.host(), quint16(media.port()));
    ASSERT_TRUE(receiver.waitForConnected(kGenerousMs));
    receiver.write("GET " + media.path(QUrl::FullyEncoded).toLatin1()
        + " HTTP/1.1\r\nRange: bytes=" + QByteArray::number(size / 2 + 1) + "-\r\n\r\n");
    ASSERT_TRUE(waitFor([] { return kvr::test::threadSleepsIn(0, "kvr-castread", "request_wait_answer"); }))
        << "the media server's read never waited on the mount";

    QElapsedTimer quitting;
    quitting.start();
    const qint64 castStepMs = player.quit({}, true);
    const qint64 quitMs = quitting.elapsed();
    std::printf("quit with the cast file's read held: %lld ms (cast step %lld ms)\n", static_cast<long long>(quitMs),
        static_cast<long long>(castStepMs));
    EXPECT_LT(quitMs, 3000);
    EXPECT_GE(kvr::engine::leftThreadsRunning(), leftBefore + 1) << "the read is left, counted";
    mount.unstall();
    EXPECT_TRUE(waitFor([&] { return kvr::engine::leftThreadsRunning() == leftBefore; }));
}

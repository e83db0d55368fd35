// The media server asked for a published file on a mount that stops answering (tests/support/StallingMount.h): the
// window's thread goes on, other files are served meanwhile, the body comes whole once the mount answers, and
// neither the connection's end, a withdrawal, a clear nor the server's end waits for the file: its reader is left,
// counted, and ends once the mount answers.
#include "engine/LeftThreads.h"
#include "tests/support/LoopGaps.h"
#include "tests/support/StallingMount.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/cast/CastServerTestSupport.h"
#include "ui/cast/CastServer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

using kvr::ui::cast::CastServer;
using kvr::ui::cast::GrowingFile;

namespace {

constexpr int kGenerousMs = 30000;
// Long enough to show a window's thread held by the file: the server's wait would be the whole of it.
constexpr int kSilentMs = 1500;

void writeFile(const std::filesystem::path& path, const QByteArray& bytes)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path;
}

template <typename Condition> bool eventually(Condition condition, int ms = kGenerousMs)
{
    return kvr::test::runServerUntil(condition, ms);
}

// A receiver's GET on a socket of the test's own thread, read as it comes.
struct Fetch {
    QTcpSocket socket;
    QByteArray received;

    Fetch(const CastServer& server, const QUrl& url, const QByteArray& range = {})
    {
        socket.connectToHost(server.listenAddress(), server.port());
        if (!socket.waitForConnected(kGenerousMs))
            ADD_FAILURE() << "no connection";
        socket.write("GET " + url.path().toLatin1() + " HTTP/1.1\r\n"
            + (range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n") + "\r\n");
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    }
    bool ended() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    QByteArray body() const
    {
        const qsizetype end = received.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : received.mid(end + 4);
    }
};

// The whole body of url, fetched by another process.
QByteArray curlBody(const QUrl& url)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), { QStringLiteral("-sS"), QStringLiteral("--http1.1"), url.toString() });
    if (!eventually([&] { return curl.state() == QProcess::NotRunning; })) {
        curl.kill();
        curl.waitForFinished();
        ADD_FAILURE() << "curl did not end";
    }
    return curl.readAllStandardOutput();
}

struct Media {
    std::filesystem::path source;
    QByteArray silent = kvr::test::servedPattern(3 * 1024 * 1024 + 321);
    QByteArray answering = kvr::test::servedPattern(1024 * 1024 + 5);
    QString local;
    Media()
    {
        namespace fs = std::filesystem;
        source = kvr::test::scratchDirectory() / "cast-silent-source";
        fs::remove_all(source);
        fs::create_directories(source);
        writeFile(source / "silent.mp4", silent);
        writeFile(source / "answering.mp4", answering);
        local = QString::fromStdString((kvr::test::scratchDirectory() / "cast-local.mp4").string());
        writeFile(local.toStdString(), answering);
    }
};

// How the published file stops answering.
struct Silence {
    const char* name;
    // The whole mount (the open waits), the file alone (the open waits; the mount's other files answer), or only
    // reads past a byte (the head and the first bytes come, then the body waits).
    enum { Mount, File, ReadsPast } kind;
    // Served as a finished conversion's output rather than a plain file.
    bool growing;
};

const Silence kSilences[] = {
    { "the whole mount", Silence::Mount, false },
    { "the file alone", Silence::File, false },
    { "reads past its first MiB", Silence::ReadsPast, false },
    { "a conversion's output on the silent mount", Silence::Mount, true },
};

void silence(const kvr::test::StallingMount& mount, const Silence& how)
{
    if (how.kind == Silence::Mount)
        mount.stallAll();
    else if (how.kind == Silence::File)
        mount.stallFile("silent.mp4");
    else
        mount.stall(1024 * 1024);
}

QUrl publishSilent(CastServer& server, const kvr::test::StallingMount& mount, const Media& media, bool growing)
{
    const QString path = QString::fromStdString(mount.path("silent.mp4").string());
    if (!growing)
        return server.publishFile(path, QString());
    auto file = std::make_shared<GrowingFile>();
    file->path = path;
    file->addWritten(media.silent.size());
    file->finish(false);
    return server.publishGrowingFile(file, QStringLiteral("video/mp2t"), QStringLiteral("ts"));
}

} // namespace

TEST(CastServerSilentMount, AFileThatDoesNotAnswerHoldsNeitherTheWindowNorOtherFiles)
{
    const kvr::test::Watchdog watchdog("cast server on a silent mount", std::chrono::seconds(240));
    const Media media;
    const kvr::test::StallingMount mount(media.source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    CastServer server;
    ASSERT_TRUE(server.start(QHostAddress(QStringLiteral("127.0.0.1"))));
    const QUrl local = server.publishFile(media.local, QString());
    const QUrl answering = server.publishFile(QString::fromStdString(mount.path("answering.mp4").string()), QString());

    // The control: the same fetches with the mount answering.
    qint64 controlGapMs = 0;
    {
        const QUrl url = publishSilent(server, mount, media, false);
        kvr::test::LoopGaps gaps;
        Fetch fetch(server, url);
        ASSERT_TRUE(eventually([&] { return fetch.ended(); }));
        EXPECT_TRUE(curlBody(local) == media.answering);
        controlGapMs = gaps.now();
        EXPECT_TRUE(fetch.body() == media.silent) << "got " << fetch.body().size() << " bytes";
    }
    std::printf("longest window gap, mount answering: %lld ms\n", static_cast<long long>(controlGapMs));

    for (const Silence& how : kSilences) {
        SCOPED_TRACE(how.name);
        const QUrl url = publishSilent(server, mount, media, how.growing);
        silence(mount, how);
        kvr::test::LoopGaps gaps;
        Fetch fetch(server, url);
        ASSERT_TRUE(eventually([&] { return mount.held(); })) << "the file system never held a call";
        // The window's side goes on: other files are served meanwhile, from beside the mount and, where only the
        // file is silent, from the mount itself.
        EXPECT_TRUE(curlBody(local) == media.answering);
        if (how.kind == Silence::File) {
            EXPECT_TRUE(curlBody(answering) == media.answering);
        }
        eventually([] { return false; }, kSilentMs);
        if (how.kind == Silence::ReadsPast) {
            EXPECT_LE(fetch.body().size(), 1024 * 1024) << "no byte the mount has not given";
        } else {
            EXPECT_TRUE(fetch.received.isEmpty()) << "no answer before the file has one";
        }
        EXPECT_FALSE(fetch.ended());
        const qint64 silentGapMs = gaps.now();
        std::printf("%s: longest window gap while silent: %lld ms\n", how.name, static_cast<long long>(silentGapMs));
        EXPECT_LT(silentGapMs, controlGapMs + 200);

        mount.unstall();
        ASSERT_TRUE(eventually([&] { return fetch.ended(); }));
        EXPECT_TRUE(fetch.received.startsWith("HTTP/1.1 200 OK\r\n")) << fetch.received.left(200).toStdString();
        EXPECT_TRUE(fetch.body() == media.silent) << "got " << fetch.body().size() << " bytes";
    }
    EXPECT_TRUE(eventually([] { return kvr::engine::leftThreadsRunning() == 0; }));
}

// What ends a connection whose file does not answer does so at once; the reader it leaves is counted until the mount
// answers.
TEST(CastServerSilentMount, NothingThatEndsAConnectionWaitsForItsFile)
{
    const kvr::test::Watchdog watchdog("cast server ends on a silent mount", std::chrono::seconds(240));
    const Media media;
    const kvr::test::StallingMount mount(media.source);
    if (!mount.unavailable().empty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << mount.unavailable();
    const int leftBefore = kvr::engine::leftThreadsRunning();
    enum class End { PeerLeaves, Withdraw, Clear, ServerGoes };
    const std::pair<const char*, End> ends[] = {
        { "the receiver leaves", End::PeerLeaves },
        { "withdrawn", End::Withdraw },
        { "cleared", End::Clear },
        { "the server goes", End::ServerGoes },
    };
    for (const Silence& how : kSilences) {
        for (const auto& [name, end] : ends) {
            SCOPED_TRACE(std::string(how.name) + ", " + name);
            auto server = std::make_unique<CastServer>();
            ASSERT_TRUE(server->start(QHostAddress(QStringLiteral("127.0.0.1"))));
            const QUrl url = publishSilent(*server, mount, media, how.growing);
            silence(mount, how);
            auto fetch = std::make_unique<Fetch>(*server, url);
            ASSERT_TRUE(eventually([&] { return mount.held() && server->connectionCount() == 1; }));
            QElapsedTimer ending;
            ending.start();
            if (end == End::PeerLeaves)
                fetch->socket.abort();
            else if (end == End::Withdraw)
                server->withdraw({ url.path().section(QLatin1Char('/'), 1, 1) });
            else if (end == End::Clear)
                server->clear();
            else
                server.reset();
            if (server) {
                EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
            }
            const qint64 endMs = ending.elapsed();
            EXPECT_LT(endMs, 1000);
            EXPECT_EQ(kvr::engine::leftThreadsRunning(), leftBefore + 1) << "the reader is left, counted";
            if (end != End::PeerLeaves) {
                EXPECT_TRUE(eventually([&] { return fetch->ended(); })) << "the receiver is cut";
            }
            fetch.reset();
            server.reset();
            mount.unstall();
            EXPECT_TRUE(eventually([&] { return kvr::engine::leftThreadsRunning() == leftBefore; }))
                << "the reader ends once the mount answers";
        }
    }
}

#include "app/SingleInstance.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kvr::app::SingleInstance;

namespace {

QStringList messages;

void collect(QtMsgType, const QMessageLogContext&, const QString& text)
{
    messages.append(text);
}

void setOrUnset(const char* name, const char* value)
{
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// Reads the probe's output lines until one is there or the time-out passes.
QString firstLineOf(QProcess& p, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!p.canReadLine() && t.elapsed() < timeoutMs)
        p.waitForReadyRead(50);
    return QString::fromUtf8(p.readLine()).trimmed();
}

// waitForFinished is false for a process that an event loop has already seen end.
bool ended(QProcess& p, int timeoutMs)
{
    return p.state() == QProcess::NotRunning || p.waitForFinished(timeoutMs);
}

} // namespace

TEST(SingleInstance, ServerNameFromTheUserName)
{
    struct Case {
        const char* username;
        const char* user;
        const char* name;
    };
    const Case table[] = {
        { "alice", "bob", "KestruneMediaPlayer-alice" },
        { nullptr, "bob", "KestruneMediaPlayer-bob" },
        { "", "bob", "KestruneMediaPlayer-bob" },
        { nullptr, nullptr, "KestruneMediaPlayer-user" },
        { "../a/b c", nullptr, "KestruneMediaPlayer-.._a_b_c" },
        { "zoë", nullptr, "KestruneMediaPlayer-zo_" },
    };
    for (const Case& c : table) {
        setOrUnset("USERNAME", c.username);
        setOrUnset("USER", c.user);
        EXPECT_EQ(SingleInstance::serverName().toStdString(), c.name);
        EXPECT_EQ(QFileInfo(SingleInstance::socketPath()).fileName().toStdString(), c.name);
    }
}

TEST(SingleInstance, ParsesTheWireFormat)
{
    const std::pair<QByteArray, QStringList> table[] = {
        { "OPEN\t/a.mkv\nOPEN\thttp://x/y\n", { "/a.mkv", "http://x/y" } },
        { "OPEN\t/with\ttab.mkv\n", { "/with\ttab.mkv" } },
        { "OPEN\t\nOPEN\t/kept.mkv\n", { "/kept.mkv" } },
        { "open\t/lower.mkv\nOPEN /space.mkv\nOPEN\t/kept.mkv\n", { "/kept.mkv" } },
        { "OPEN\t/crlf.mkv\r\n", { "/crlf.mkv\r" } },
        { "\n\nOPEN\t/last-without-end.mkv", { "/last-without-end.mkv" } },
        { "OPEN\t/caf\xc3\xa9.mkv\n", { QString::fromUtf8("/caf\xc3\xa9.mkv") } },
        { "OPEN-ENCODED\t/line%0Abreak.mkv\nOPEN\t/next.mkv\n", { "/line\nbreak.mkv", "/next.mkv" } },
        { "OPEN-ENCODED\t\nOPEN-ENCODED\t%\n", { "%" } },
        // Bytes that are not UTF-8, or a NUL, would open another file: such an entry is skipped.
        { "OPEN\t/bad\xff.mkv\nOPEN-ENCODED\t/bad%FF.mkv\nOPEN-ENCODED\t/cut%00.mkv\nOPEN\t/kept.mkv\n",
            { "/kept.mkv" } },
        { "", {} },
    };
    for (const auto& [bytes, entries] : table)
        EXPECT_EQ(SingleInstance::parseMessage(bytes), entries) << bytes.toStdString();
}

// Every entry arrives whole, whatever bytes it holds; a primary of an earlier build (which splits at each line
// feed and knows only "OPEN") gets every entry without a line break unchanged, and never a piece of one with it.
TEST(SingleInstance, HandOverCarriesEveryEntryWhole)
{
    const QStringList entries { "/a.mkv", "/clip.mp4\nOPEN\t/other.mp4", "/with\ttab.mkv", "/ends-in-cr.mkv\r",
        "/c\rr.mkv", "/percent%0A.mkv", "/\n", QString::fromUtf8("/caf\xc3\xa9.mkv"), "http://x/y?a=1&b=%20" };
    const QByteArray message = SingleInstance::handOverMessage(entries);
    EXPECT_EQ(SingleInstance::parseMessage(message), entries) << message.toStdString();

    QStringList earlier;
    for (const QByteArray& piece : message.split('\n')) {
        const qsizetype tab = piece.indexOf('\t');
        if (tab > 0 && piece.left(tab) == "OPEN" && tab + 1 < piece.size())
            earlier.append(QString::fromUtf8(piece.mid(tab + 1)));
    }
    QStringList withoutLineBreaks;
    for (const QString& entry : entries) {
        if (!entry.contains(u'\n'))
            withoutLineBreaks.append(entry);
    }
    EXPECT_EQ(earlier, withoutLineBreaks);
}

// The real program as the second start, with names that hold a line break, a tab and a carriage return, and one
// whose bytes are not UTF-8: the first three arrive whole, the last is refused with a line that says why, on the
// second start's standard error and to the running player, whose window says it.
TEST(SingleInstance, SecondProcessHandsOverEveryNameWhole)
{
    SingleInstance primary;
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.isListening());
    QSignalSpy spy(&primary, &SingleInstance::filesReceived);
    QSignalSpy refused(&primary, &SingleInstance::namesRefused);

    const QString cwd = QString::fromStdString(kvr::test::scratchDirectory().string());
    const QStringList names { "clip.mp4\nOPEN\tother.mp4", "a\tb.mkv", "cr\r.mkv" };
    QProcess second;
    second.setWorkingDirectory(cwd);
    // A name that is not UTF-8 cannot travel as a QString: the shell makes it.
    second.start(QStringLiteral("/bin/sh"),
        QStringList { "-c", "exec \"$0\" \"$@\" \"$(printf 'bad\\377.mkv')\"", QStringLiteral(KVR_PLAYER_EXE) }
            + names);
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    const QString said = QString::fromUtf8(second.readAllStandardError());
    EXPECT_TRUE(said.contains(QStringLiteral("not opened: \"bad\uFFFD.mkv\": the name is not valid UTF-8")))
        << said.toStdString();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !spy.isEmpty(); }, 20000));
    QTest::qWait(100);
    ASSERT_EQ(spy.size(), 1);
    QStringList expected;
    for (const QString& name : names)
        expected.append(cwd + u'/' + name);
    EXPECT_EQ(spy.at(0).at(0).toStringList(), expected);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(refused.at(0).at(0).toStringList(), QStringList { QStringLiteral("bad\uFFFD.mkv") });
}

TEST(SingleInstance, SecondProcessHandsOverItsFilesAndExits)
{
    SingleInstance primary;
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.isListening());
    QSignalSpy spy(&primary, &SingleInstance::filesReceived);

    const QString cwd = QString::fromStdString(kvr::test::scratchDirectory().string());
    const std::vector<QStringList> launches = { {}, { "a b.mkv", "/media/c.mkv" } };
    for (const QStringList& args : launches) {
        QProcess second;
        second.setWorkingDirectory(cwd);
        second.start(QStringLiteral(KVR_PLAYER_EXE), args);
        // The primary must keep serving its event loop while the second process runs.
        QElapsedTimer t;
        t.start();
        while (second.state() != QProcess::NotRunning && t.elapsed() < 20000)
            QTest::qWait(20);
        ASSERT_EQ(second.state(), QProcess::NotRunning);
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    }
    // The hand-over reaches the primary's event loop after the second process ended; a loaded machine may take
    // its time. Anything sent by the first launch would have come before it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !spy.isEmpty(); }, 20000));
    QTest::qWait(100);
    // Started without files, the second process sends nothing at all.
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.at(0).at(0).toStringList(), (QStringList { cwd + "/a b.mkv", "/media/c.mkv" }));
}

TEST(SingleInstance, TenProcessesAtOnceElectOnePrimary)
{
    constexpr int kProcesses = 10;
    std::vector<std::unique_ptr<QProcess>> procs;
    for (int i = 0; i < kProcesses; ++i) {
        auto p = std::make_unique<QProcess>();
        p->start(QStringLiteral(KVR_PROBE_EXE),
            { QString::number(kProcesses - 1), QStringLiteral("/media/file-%1.mkv").arg(i) });
        procs.push_back(std::move(p));
    }
    int primaries = 0;
    int primaryIndex = -1;
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_TRUE(ended(*procs[i], 30000)) << "process " << i << " did not end";
        EXPECT_EQ(procs[i]->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(procs[i]->exitCode(), 0) << procs[i]->readAllStandardError().toStdString();
        const QString role = firstLineOf(*procs[i], 0);
        if (role == "primary") {
            ++primaries;
            primaryIndex = i;
        } else {
            EXPECT_EQ(role.toStdString(), "secondary");
        }
    }
    ASSERT_EQ(primaries, 1);
    std::set<QString> received;
    while (procs[primaryIndex]->canReadLine()) {
        const QString line = QString::fromUtf8(procs[primaryIndex]->readLine()).trimmed();
        ASSERT_TRUE(line.startsWith("received\t")) << line.toStdString();
        EXPECT_TRUE(received.insert(line.mid(9)).second) << "twice: " << line.toStdString();
    }
    std::set<QString> expected;
    for (int i = 0; i < kProcesses; ++i) {
        if (i != primaryIndex)
            expected.insert(QStringLiteral("/media/file-%1.mkv").arg(i));
    }
    EXPECT_EQ(received, expected);
}

TEST(SingleInstance, StaleSocketOfAKilledPrimaryIsReplaced)
{
    QProcess old;
    old.start(QStringLiteral(KVR_PROBE_EXE), { QStringLiteral("1000") });
    ASSERT_EQ(firstLineOf(old, 20000).toStdString(), "primary");
    old.kill();
    ASSERT_TRUE(ended(old, 10000));
    ASSERT_TRUE(QFileInfo::exists(SingleInstance::socketPath())) << "the killed primary left no socket behind";

    SingleInstance primary;
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.isListening());
    QSignalSpy spy(&primary, &SingleInstance::filesReceived);
    QProcess second;
    second.start(QStringLiteral(KVR_PROBE_EXE), { QStringLiteral("0"), QStringLiteral("/media/next.mkv") });
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList { "/media/next.mkv" });
    ASSERT_TRUE(ended(second, 10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(firstLineOf(second, 0).toStdString(), "secondary");
}

// A primary that cannot listen still runs (and says why) rather than ending the user's launch silently.
TEST(SingleInstance, ListenFailureStillRunsAsPrimary)
{
    ASSERT_TRUE(QDir().mkpath(SingleInstance::socketPath()));
    messages.clear();
    const auto previous = qInstallMessageHandler(&collect);
    SingleInstance primary;
    const bool isPrimary = primary.tryBecomePrimary();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(isPrimary);
    EXPECT_FALSE(primary.isListening());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.first().startsWith("SingleInstance: cannot listen on ")) << messages.first().toStdString();
    EXPECT_TRUE(QFileInfo(SingleInstance::socketPath()).isDir());
}

// A primary of an earlier build reads a hand-over and closes the connection, sending nothing back; it is
// understood as before, with the same bytes, and the second start exits 0.
TEST(SingleInstance, HandOverBytesReachAnEarlierPrimaryUnchanged)
{
    const QString path = SingleInstance::socketPath();
    QLocalServer::removeServer(path);
    QLocalServer earlier;
    earlier.setSocketOptions(QLocalServer::UserAccessOption);
    ASSERT_TRUE(earlier.listen(path));
    QByteArray received;
    QObject::connect(&earlier, &QLocalServer::newConnection, &earlier, [&] {
        while (QLocalSocket* socket = earlier.nextPendingConnection()) {
            socket->waitForReadyRead(500);
            QByteArray bytes = socket->readAll();
            while (socket->waitForReadyRead(50))
                bytes += socket->readAll();
            received += bytes + socket->readAll();
            socket->disconnectFromServer();
            socket->deleteLater();
        }
    });

    const QString cwd = QString::fromStdString(kvr::test::scratchDirectory().string());
    QProcess second;
    second.setWorkingDirectory(cwd);
    second.start(QStringLiteral(KVR_PLAYER_EXE), { "a b.mkv", "/media/c.mkv" });
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(received, "OPEN\t" + (cwd + "/a b.mkv").toUtf8() + "\nOPEN\t/media/c.mkv\n");
}

// A stopped (or hung) primary: the kernel still accepts the connection and takes the bytes, but nobody reads
// them. The second start waits for the primary's close within a bound, then says so and runs on its own.
TEST(SingleInstance, SecondStartBesideAStoppedPrimaryRunsOnItsOwn)
{
    QProcess primary;
    primary.start(QStringLiteral(KVR_PROBE_EXE), { QStringLiteral("1000") });
    ASSERT_EQ(firstLineOf(primary, 20000).toStdString(), "primary");
    const auto primaryPid = static_cast<pid_t>(primary.processId());
    ASSERT_EQ(::kill(primaryPid, SIGSTOP), 0);

    const QString clip = QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string());
    const std::string log = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/kestrune/kvr.log";
    QProcess second;
    second.start(QStringLiteral(KVR_PLAYER_EXE), { clip });
    QByteArray said;
    const bool playing = QTest::qWaitFor(
        [&] {
            said += second.readAllStandardError();
            return second.state() == QProcess::NotRunning
                || (said.contains("does not answer")
                    && QString::fromStdString(kvr::test::readFile(log)).contains("-> Playing"));
        },
        60000);
    const bool ran = second.state() != QProcess::NotRunning;
    second.terminate();
    const bool ended = second.waitForFinished(30000);
    ::kill(primaryPid, SIGKILL);
    primary.waitForFinished(10000);
    ASSERT_TRUE(playing) << said.toStdString() << kvr::test::readFile(log);
    EXPECT_TRUE(ran) << said.toStdString();
    EXPECT_TRUE(said.contains("SingleInstance: the running instance does not answer")) << said.toStdString();
    ASSERT_TRUE(ended);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
}

namespace {

// A connection to the primary's socket as a start makes it; -1 when it cannot connect.
int connectToPrimary()
{
    const QByteArray path = QFile::encodeName(SingleInstance::socketPath());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof(address.sun_path)))
        return -1;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// How the primary closed the connection, with this thread blocked meanwhile: 0 having read everything, the
// error (ECONNRESET) with bytes left unread, -1 when it has not closed within a generous time.
int answerOf(int fd)
{
    pollfd ready { fd, POLLIN | POLLRDHUP, 0 };
    if (::poll(&ready, 1, 30000) <= 0)
        return -1;
    char ignored[64];
    const ssize_t n = ::recv(fd, ignored, sizeof ignored, 0);
    return n == 0 ? 0 : (n < 0 ? errno : -1);
}

} // namespace

// The primary answers a start that waits for its answer, and takes what it sent, large or small. A start that
// closed before its hand-over was read (seen here with the primary stopped meanwhile) gave up and runs on its
// own, so its files are not opened here; a start of an earlier build closes first too, and is treated alike. One
// that sends nothing is no hand-over at all.
TEST(SingleInstance, TakesOnlyAHandOverItsSenderStillWaitsFor)
{
    const QByteArray large = "/media/" + QByteArray(100000, 'x');
    const struct {
        const char* name;
        QByteArray bytes;
        bool closesFirst;
        QStringList taken;
        bool dropped;
    } table[] = {
        { "waiting", "OPEN\t/media/a.mkv\nOPEN\t/media/b.mkv\n", false, { "/media/a.mkv", "/media/b.mkv" }, false },
        { "gave up", "OPEN\t/media/gave-up.mkv\n", true, {}, true },
        { "nothing sent", "", true, {}, false },
        { "large", "OPEN\t" + large + "\n", false, { QString::fromLatin1(large) }, false },
    };
    int expected = 0;
    for (const auto& row : table)
        expected += static_cast<int>(row.taken.size()) + 1;
    QProcess primary;
    primary.start(QStringLiteral(KVR_PROBE_EXE), { QString::number(expected) });
    ASSERT_EQ(firstLineOf(primary, 20000).toStdString(), "primary");
    const auto pid = static_cast<pid_t>(primary.processId());
    int dropped = 0;
    int markers = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Stopped, the primary cannot read before the sender has closed.
        if (row.closesFirst) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
        const int fd = connectToPrimary();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(
            ::send(fd, row.bytes.constData(), static_cast<size_t>(row.bytes.size()), MSG_NOSIGNAL), row.bytes.size());
        if (row.closesFirst) {
            ::close(fd);
            ASSERT_EQ(::kill(pid, SIGCONT), 0);
        } else {
            EXPECT_EQ(answerOf(fd), 0);
            ::close(fd);
        }
        // One connection after the other: once the next hand-over is in, this one has been dealt with.
        const QByteArray marker = "/media/marker-" + QByteArray::number(++markers) + ".mkv";
        const int next = connectToPrimary();
        ASSERT_GE(next, 0);
        const QByteArray line = "OPEN\t" + marker + "\n";
        ASSERT_EQ(::send(next, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL), line.size());
        EXPECT_EQ(answerOf(next), 0);
        ::close(next);
        QStringList received;
        for (;;) {
            const QString got = firstLineOf(primary, 30000);
            ASSERT_TRUE(got.startsWith("received\t")) << got.left(200).toStdString();
            if (got.mid(9) == QString::fromLatin1(marker))
                break;
            received.append(got.mid(9));
        }
        EXPECT_EQ(received, row.taken);
        dropped += row.dropped ? 1 : 0;
    }
    ASSERT_TRUE(ended(primary, 30000));
    const QByteArray said = primary.readAllStandardError();
    EXPECT_EQ(primary.exitCode(), 0) << said.toStdString();
    EXPECT_EQ(said.count("SingleInstance: dropped a hand-over"), dropped) << said.toStdString();
}

// From the quit on, nothing more is taken: what was taken but not yet delivered is not delivered, a later start
// fails to connect at once, and the election is free for it.
TEST(SingleInstance, StopListeningEndsTheChannelAtOnce)
{
    auto primary = std::make_unique<SingleInstance>();
    ASSERT_TRUE(primary->tryBecomePrimary());
    QSignalSpy spy(primary.get(), &SingleInstance::filesReceived);
    const int fd = connectToPrimary();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "OPEN\t/media/late.mkv\n", 20, MSG_NOSIGNAL), 20);
    // Taken by the listener, and its delivery queued for this thread, which has not run it yet.
    EXPECT_EQ(answerOf(fd), 0);
    ::close(fd);
    primary->stopListening();
    EXPECT_FALSE(primary->isListening());
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(spy.isEmpty());

    errno = 0;
    EXPECT_EQ(connectToPrimary(), -1);
    EXPECT_TRUE(errno == ENOENT || errno == ECONNREFUSED) << std::strerror(errno);

    SingleInstance next;
    EXPECT_TRUE(next.tryBecomePrimary());
    EXPECT_TRUE(next.isListening());
    primary.reset();
    // The earlier object's end leaves the new primary's socket alone.
    const int again = connectToPrimary();
    EXPECT_GE(again, 0);
    if (again >= 0)
        ::close(again);
}

// The second start's side, against a primary made of a bare socket: it writes its lines and waits, never closing
// first (a close would read as a start that gave up). Only a close after every byte was read counts as taken; a
// close with bytes still unread is a primary that went away without them, and the start runs on its own.
TEST(SingleInstance, HandOverCountsAsTakenOnlyWhenReadToTheEnd)
{
    const QByteArray path = QFile::encodeName(SingleInstance::socketPath());
    ::unlink(path.constData());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(static_cast<size_t>(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const QByteArray lines = "OPEN\t/media/a.mkv\nOPEN\t/media/b.mkv\n";
    for (const bool readsFirst : { true, false }) {
        SCOPED_TRACE(readsFirst ? "read, then closed" : "closed unread");
        std::atomic<int> taken { -1 };
        std::thread start([&taken] {
            SingleInstance second;
            taken = second.sendToPrimary({ "/media/a.mkv", "/media/b.mkv" }, 500) ? 1 : 0;
        });
        // Whatever happens here, the start's thread ends within its own bounds and is joined.
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int queued = 0;
        const bool arrived = connection >= 0
            && QTest::qWaitFor(
                [&] { return ::ioctl(connection, FIONREAD, &queued) == 0 && queued == lines.size(); }, 30000);
        QByteArray got(queued, '\0');
        if (arrived && readsFirst) {
            EXPECT_EQ(::recv(connection, got.data(), static_cast<size_t>(queued), 0), queued);
        }
        pollfd closed { connection, POLLRDHUP, 0 };
        const bool closedFirst = connection >= 0 && ::poll(&closed, 1, 0) != 0;
        if (connection >= 0)
            ::close(connection);
        start.join();
        ASSERT_TRUE(arrived);
        EXPECT_FALSE(closedFirst);
        EXPECT_EQ(taken.load(), readsFirst ? 1 : 0);
        if (readsFirst) {
            EXPECT_EQ(got, lines);
        }
    }
    ::close(listener);
    ::unlink(path.constData());
}

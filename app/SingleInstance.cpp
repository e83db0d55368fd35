#include "app/SingleInstance.h"

#include "engine/PrivateDirectory.h"
#include "ui/PostedCall.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace kvr::app {
namespace {

// How long a process that cannot take the lock keeps trying to reach its holder, which may still be between
// taking the lock and listening.
constexpr int kReachHolderMs = 5000;
// How long a second start waits for the primary to take its files. The kernel accepts a connection for a primary
// that is stopped or hung, and the bytes written fit in the socket's buffer: only the primary's close, made once
// it has read them, tells that they arrived. A primary busy for a few seconds still gets them, and no twin.
constexpr int kHandOverMs = 5000;
constexpr int kProbeMs = 200;
constexpr int kRetryPauseMs = 20;
// A hand-over's first bytes come within this time, and each further piece within the next.
constexpr int kFirstBytesMs = 500;
constexpr int kMoreBytesMs = 50;
// Bytes left unread until the hand-over is taken, so that a quit meanwhile closes the connection with them still
// there and the sender learns they were not; a sender blocked on a full buffer gets them read from this size on.
constexpr int kUnreadAtMost = 16384;

// The keys of a hand-over's lines: an entry as it is, and an entry percent-encoded (one holding a line break).
const QByteArray kPlainKey = QByteArrayLiteral("OPEN");
const QByteArray kEncodedKey = QByteArrayLiteral("OPEN-ENCODED");
const QByteArray kRefusedKey = QByteArrayLiteral("REFUSED");

QString privateDir()
{
    try {
        const auto dir = engine::privateDirectory();
        return dir.empty() ? QString() : QFile::decodeName(dir.native().c_str());
    } catch (...) {
        return {};
    }
}

bool answers(const QString& path)
{
    QLocalSocket probe;
    probe.connectToServer(path, QIODevice::ReadWrite);
    if (!probe.waitForConnected(kProbeMs))
        return false;
    probe.disconnectFromServer();
    return true;
}

bool socketAddress(const QString& path, sockaddr_un& address)
{
    const QByteArray name = QFile::encodeName(path);
    address = {};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || static_cast<size_t>(name.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    return true;
}

// Waits up to ms for what events asks of fd, or for the wake descriptor. Returns fd's events, 0 when the time
// passed, -1 when woken (or poll failed).
int waitFor(int fd, short events, int wake, int ms)
{
    pollfd fds[2] = { { fd, events, 0 }, { wake, POLLIN, 0 } };
    const QDeadlineTimer deadline(ms);
    for (;;) {
        const int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(deadline.remainingTime()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (wake >= 0 && fds[1].revents != 0))
            return -1;
        return n == 0 ? 0 : fds[0].revents;
    }
}

int unreadBytes(int fd)
{
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 ? queued : 0;
}

// Moves count bytes, already queued, from fd into bytes.
void readQueued(int fd, int count, QByteArray& bytes)
{
    char buffer[4096];
    while (count > 0) {
        const ssize_t n = ::recv(fd, buffer, std::min<size_t>(sizeof buffer, static_cast<size_t>(count)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.append(buffer, n);
        count -= static_cast<int>(n);
    }
}

// What one connection brought.
struct HandOver {
    QByteArray bytes;
    // The sender closed its end before the hand-over was read: it gave up waiting and runs on its own.
    bool givenUp = false;
    // The listener was woken to stop: the connection is closed with what it sent still unread.
    bool abandoned = false;
};

// Reads one hand-over as the sender wrote it: until no byte has come for a moment. The sender closes only once
// it has given up waiting, which its close (seen even with bytes still queued) tells.
HandOver readHandOver(int fd, int wake)
{
    HandOver got;
    int ready = waitFor(fd, POLLIN | POLLRDHUP, wake, kFirstBytesMs);
    int queued = 0;
    while (ready > 0) {
        if (ready & (POLLRDHUP | POLLHUP | POLLERR)) {
            got.givenUp = true;
            readQueued(fd, unreadBytes(fd), got.bytes);
            return got;
        }
        queued = unreadBytes(fd);
        if (queued >= kUnreadAtMost) {
            readQueued(fd, queued, got.bytes);
            queued = 0;
        }
        // Only the sender's close ends the wait early: bytes left unread would end it at once.
        const int more = waitFor(fd, POLLRDHUP, wake, kMoreBytesMs);
        if (more < 0)
            break;
        if (more == 0 && unreadBytes(fd) == queued) {
            readQueued(fd, queued, got.bytes);
            return got;
        }
        ready = more == 0 ? POLLIN : more;
    }
    got.abandoned = ready < 0;
    return got;
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
{
}

SingleInstance::~SingleInstance()
{
    stopListening();
}

QString SingleInstance::serverName()
{
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty())
        user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = QStringLiteral("user");
    // The name becomes a file name: keep it to one harmless path component.
    for (QChar& c : user) {
        const bool safe = c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'.' || c == u'_' || c == u'-');
        if (!safe)
            c = u'_';
    }
    return QStringLiteral("KestruneMediaPlayer-%1").arg(user);
}

QString SingleInstance::socketPath()
{
    const QString dir = privateDir();
    return dir.isEmpty() ? QString() : dir + u'/' + serverName();
}

QStringList SingleInstance::parseMessage(const QByteArray& bytes)
{
    QStringList entries;
    for (const QByteArray& piece : bytes.split('\n')) {
        const qsizetype tab = piece.indexOf('\t');
        if (piece.isEmpty() || tab < 0)
            continue;
        const QByteArray key = piece.left(tab);
        QByteArray value = piece.mid(tab + 1);
        if (key == kEncodedKey)
            value = QByteArray::fromPercentEncoding(value);
        else if (key != kPlainKey)
            continue;
        if (value.isEmpty())
            continue;
        const QString entry = QString::fromUtf8(value);
        // Read as text, a name that is not UTF-8 would open another file (or none), and one cut at a NUL byte
        // another: neither is taken.
        if (entry.toUtf8() != value || value.contains('\0')) {
            qWarning("SingleInstance: skipped a handed-over entry that is not a UTF-8 name");
            continue;
        }
        entries.append(entry);
    }
    return entries;
}

QStringList SingleInstance::parseRefused(const QByteArray& bytes)
{
    QStringList names;
    for (const QByteArray& piece : bytes.split('\n')) {
        if (piece.startsWith(kRefusedKey + '\t'))
            names.append(QString::fromUtf8(QByteArray::fromPercentEncoding(piece.mid(kRefusedKey.size() + 1))));
    }
    return names;
}

QByteArray SingleInstance::handOverMessage(const QStringList& entries, const QStringList& refused)
{
    QByteArray bytes;
    for (const QString& name : refused)
        bytes += kRefusedKey + '\t' + name.toUtf8().toPercentEncoding() + '\n';
    for (const QString& entry : entries) {
        const QByteArray value = entry.toUtf8();
        if (value.contains('\n'))
            bytes += kEncodedKey + '\t' + value.toPercentEncoding() + '\n';
        else
            bytes += kPlainKey + '\t' + value + '\n';
    }
    return bytes;
}

bool SingleInstance::tryBecomePrimary()
{
    const QString path = socketPath();
    if (path.isEmpty()) {
        qWarning("SingleInstance: no private directory; running without the single-instance channel");
        return true;
    }
    if (!lock) {
        lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
        // The primary holds the lock for its whole run: only a dead holder makes it stale, never its age.
        lock->setStaleLockTime(0);
    }
    const QDeadlineTimer deadline(kReachHolderMs);
    for (;;) {
        if (lock->tryLock(0))
            return listenAsPrimary();
        if (lock->error() == QLockFile::PermissionError || lock->error() == QLockFile::UnknownError) {
            qWarning("SingleInstance: cannot take the lock %s; running without the single-instance channel",
                qPrintable(lock->fileName()));
            return true;
        }
        if (answers(path))
            return false;
        if (deadline.hasExpired())
            break;
        QThread::msleep(kRetryPauseMs);
    }
    // Someone holds the lock but never answers (hung, or running without a channel): starting anyway is better
    // than a launch that silently does nothing.
    qWarning("SingleInstance: the running instance does not answer; running without the single-instance channel");
    return true;
}

bool SingleInstance::listenAsPrimary()
{
    const QString path = socketPath();
    // Holding the lock, a socket that still answers belongs to an instance that does not use the lock; leave it be.
    if (answers(path)) {
        lock->unlock();
        return false;
    }
    const auto cannotListen = [&path](const char* why) {
        qWarning("SingleInstance: cannot listen on %s: %s; running without the single-instance channel",
            qPrintable(path), why);
        return true;
    };
    sockaddr_un address;
    if (!socketAddress(path, address))
        return cannotListen("the name is too long");
    // Only now is a left-over socket file known to be stale: removing it earlier could cut off a live primary.
    ::unlink(address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return cannotListen(std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        const int error = errno;
        ::close(fd);
        return cannotListen(std::strerror(error));
    }
    // The directory is private already; the socket is the user's alone as well.
    ::chmod(address.sun_path, 0600);
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(address.sun_path);
        return cannotListen(std::strerror(error));
    }
    listenFd_ = fd;
    try {
        listener_ = std::thread([this] { serve(); });
    } catch (...) {
        ::close(std::exchange(listenFd_, -1));
        ::unlink(address.sun_path);
        for (int& end : wakeFds_)
            ::close(std::exchange(end, -1));
        return cannotListen("no thread for the listener");
    }
    listening_ = true;
    return true;
}

void SingleInstance::serve()
{
    pthread_setname_np(pthread_self(), "kvr-instance");
    try {
        for (;;) {
            const int ready = waitFor(listenFd_, POLLIN, wakeFds_[0], -1);
            if (ready < 0)
                return;
            const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                // Out of descriptors or memory: the connection stays queued; try again a little later.
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED
                    && waitFor(wakeFds_[0], POLLIN, -1, kRetryPauseMs * 5) != 0)
                    return;
                continue;
            }
            const HandOver got = readHandOver(client, wakeFds_[0]);
            // The close is the answer: with every byte read, the sender sees its hand-over taken.
            ::close(client);
            if (got.abandoned)
                return;
            if (got.givenUp) {
                // The start gave up and runs on its own: opening its files here too would play them twice.
                if (!parseMessage(got.bytes).isEmpty())
                    qWarning("SingleInstance: dropped a hand-over whose sender had given up waiting");
                continue;
            }
            const QStringList entries = parseMessage(got.bytes);
            const QStringList refused = parseRefused(got.bytes);
            if (!entries.isEmpty() || !refused.isEmpty())
                ui::postCall(this, [this, entries, refused] { deliver(entries, refused); });
        }
    } catch (...) {
        // Out of memory: the channel stays quiet from now on, and later starts run on their own.
    }
}

void SingleInstance::deliver(const QStringList& entries, const QStringList& refused)
{
    if (!listening_)
        return;
    if (!refused.isEmpty())
        emit namesRefused(refused);
    if (!entries.isEmpty())
        emit filesReceived(entries);
}

void SingleInstance::stopListening()
{
    listening_ = false;
    if (listener_.joinable()) {
        const char wake = 1;
        while (::write(wakeFds_[1], &wake, 1) < 0 && errno == EINTR) { }
        listener_.join();
    }
    if (listenFd_ >= 0) {
        sockaddr_un address;
        if (socketAddress(socketPath(), address))
            ::unlink(address.sun_path);
        // Connections still waiting to be taken are closed with their bytes unread: their senders learn it.
        ::close(listenFd_);
        listenFd_ = -1;
    }
    for (int& fd : wakeFds_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (lock && lock->isLocked())
        lock->unlock();
}

bool SingleInstance::sendToPrimary(const QStringList& entries, int timeoutMs, const QStringList& refused)
{
    if (entries.isEmpty() && refused.isEmpty())
        return true;
    sockaddr_un address;
    if (!socketAddress(socketPath(), address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const auto fail = [fd] {
        ::close(fd);
        return false;
    };
    // A full backlog refuses for now: the primary takes one connection at a time.
    const QDeadlineTimer connecting(timeoutMs);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if ((errno != EAGAIN && errno != EINTR) || connecting.hasExpired())
            return fail();
        QThread::msleep(kRetryPauseMs);
    }
    const QByteArray bytes = handOverMessage(entries, refused);
    // One write as far as the buffer takes it; never a close or a half-close before the answer, which the
    // primary would take for a start that gave up.
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail();
        if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, -1, timeoutMs) <= 0)
            return fail();
    }
    // Nothing comes back: the primary reads and closes. Its close with every byte read is the answer; a close
    // with bytes unread (a reset) is a primary that went away without them.
    const QDeadlineTimer answering(kHandOverMs);
    for (;;) {
        if (waitFor(fd, POLLIN | POLLRDHUP, -1, static_cast<int>(answering.remainingTime())) <= 0)
            return fail();
        char ignored[256];
        const ssize_t n = ::recv(fd, ignored, sizeof ignored, 0);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return fail();
    }
    ::close(fd);
    return true;
}

} // namespace kvr::app

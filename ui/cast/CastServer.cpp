#include "ui/cast/CastServer.h"

#include "ui/cast/ByteRange.h"

#include <QFileInfo>
#include <QList>
#include <QNetworkInterface>
#include <QRandomGenerator>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kvr::ui::cast {

namespace {

// Accepting stops when accept fails (typically no file descriptors left); it is tried again after this.
constexpr int kAcceptResumeMs = 100;
// Bytes of request head kept; one more aborts the connection.
constexpr qsizetype kMaxRequest = 16384;
// The pump reads and writes at most this much at a time, and only while the socket queues less than kMaxQueued.
constexpr qint64 kChunkBytes = 262144;
constexpr qint64 kMaxQueued = 2097152;
// Queued when the kernel's send buffer is full, so that the socket's flush brings the pump back.
constexpr qint64 kWakePieceBytes = 16384;

const QByteArray kFeaturesFinal
    = QByteArrayLiteral("DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
const QByteArray kFeaturesStreaming
    = QByteArrayLiteral("DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000");

void respondOptions(QTcpSocket& socket)
{
    socket.write("HTTP/1.1 204 No Content\r\n"
                 "Access-Control-Allow-Origin: *\r\n"
                 "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
                 "Access-Control-Allow-Headers: Range, Content-Type\r\n"
                 "Content-Length: 0\r\n"
                 "Connection: close\r\n"
                 "\r\n");
    socket.disconnectFromHost();
}

void respondUnsatisfiable(QTcpSocket& socket, qint64 size)
{
    socket.write("HTTP/1.1 416 Range Not Satisfiable\r\n"
                 "Content-Range: bytes */"
        + QByteArray::number(size)
        + "\r\n"
          "Content-Length: 0\r\n"
          "Connection: close\r\n"
          "\r\n");
    socket.disconnectFromHost();
}

// The head of a 200 or 206 answer; size is -1 while a growing file is unfinished. featuresAsked: the request
// asked for the DLNA content features.
QByteArray responseHead(const QString& mimeType, const ByteRange& range, qint64 size, bool featuresAsked)
{
    const QByteArray mime = mimeType.toLatin1();
    const bool text = mime.startsWith("text/");
    QByteArray head;
    head.reserve(512);
    head += range.partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: " + mime + "\r\n";
    if (size >= 0) {
        head += "Content-Length: " + QByteArray::number(range.lastByte - range.start + 1) + "\r\n";
        if (range.partial)
            head += "Content-Range: bytes " + QByteArray::number(range.start) + '-' + QByteArray::number(range.lastByte)
                + '/' + QByteArray::number(size) + "\r\n";
    }
    head += size >= 1 ? "Accept-Ranges: bytes\r\n" : "Accept-Ranges: none\r\n";
    head += "Access-Control-Allow-Origin: *\r\n";
    head += text ? "transferMode.dlna.org: Interactive\r\n" : "transferMode.dlna.org: Streaming\r\n";
    if (featuresAsked || !text)
        head += "contentFeatures.dlna.org: " + (size >= 1 ? kFeaturesFinal : kFeaturesStreaming) + "\r\n";
    head += "Cache-Control: no-cache\r\n"
            "Connection: close\r\n"
            "Server: KestruneMediaPlayer/1.0 UPnP/1.0 DLNADOC/1.50\r\n"
            "\r\n";
    return head;
}

// What a log line names of a target: its part after the token, escaped and cut. The token itself is the key to
// the medium and stays out of the log.
QString loggedTarget(const QByteArray& target)
{
    QByteArray path = target;
    // An absolute-form target: its path only, or the token would reach the log with the host.
    const qsizetype scheme = target.indexOf("://");
    if (!target.startsWith('/') && scheme >= 0) {
        const qsizetype slash = target.indexOf('/', scheme + 3);
        path = slash < 0 ? QByteArray() : target.mid(slash);
    }
    return CastServer::loggable(path.split('/').mid(2).join('/'));
}

// The log line of an answered request: method, the target's name after its token, peer, status and range.
QString servedLine(const QByteArray& method, const QByteArray& target, const QString& peer, const ByteRange& range)
{
    const QString bytes
        = range.partial ? QStringLiteral(" (bytes %1-%2)").arg(range.start).arg(range.lastByte) : QString();
    return QStringLiteral("%1 %2 %3 -> %4%5")
        .arg(CastServer::loggable(method), loggedTarget(target), peer,
            range.partial ? QStringLiteral("206") : QStringLiteral("200"), bytes);
}

// Bytes straight to the socket's descriptor while its queue is empty; what the kernel does not take is queued
// behind. A head sent so leaves the queue empty, and the body's direct sends can follow at once.
void writeDirect(QTcpSocket& socket, const QByteArray& data)
{
    qint64 sent = 0;
    if (socket.bytesToWrite() == 0 && socket.socketDescriptor() >= 0)
        sent = std::max<qint64>(
            ::send(int(socket.socketDescriptor()), data.constData(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT),
            0);
    if (sent < data.size())
        socket.write(data.constData() + sent, data.size() - sent);
}

// Up to n bytes from the reader's pipe to the socket, moved by the kernel: no copy into this process and none
// into the socket's queue, the two copies that cost a byte range most. Returns the bytes the kernel took, 0 at the
// body's end (the reader has closed the pipe), -1 when nothing moved now (an empty pipe or a full send buffer; any
// other refusal copies from now on). Only while the socket's queue is empty, or these bytes would overtake its own.
qint64 spliceToSocket(CastServer::Conn& conn, QTcpSocket& socket, qint64 n)
{
    const int out = int(socket.socketDescriptor());
    const int in = conn.reader->descriptor();
    if (out < 0 || in < 0) {
        conn.sendDirect = false;
        return -1;
    }
    // A splice to a socket has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE, which would end the
    // program. Blocked on this thread around the call, and a SIGPIPE it raised is taken before unblocking.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    const ssize_t sent = ::splice(in, nullptr, out, nullptr, size_t(n), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    const int error = errno;
    if (sent < 0 && error == EPIPE) {
        const timespec now {};
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) { }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (sent >= 0)
        return sent;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
        conn.sendDirect = false;
    return -1;
}

} // namespace

CastServer::CastServer(QObject* parent)
    : QObject(parent)
{
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(kAcceptResumeMs);
    connect(&server, &QTcpServer::newConnection, this, &CastServer::onNewConnection);
    // QTcpServer pauses itself when accept fails and never resumes on its own: without this the receiver
    // could fetch nothing more for the rest of the cast.
    connect(&server, &QTcpServer::acceptError, this, &CastServer::onAcceptError);
    connect(&resumeTimer, &QTimer::timeout, this, [this] {
        if (server.isListening())
            server.resumeAccepting();
    });
}

CastServer::~CastServer()
{
    // Each abort emits disconnected at once, whose handler still needs conns: do it before the members go.
    abortAll();
}

bool CastServer::start(const QHostAddress& receiver, QString* error)
{
    QHostAddress candidate;
    const bool loopbackReceiver = receiver.isLoopback();
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        if (!iface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            // No early exit: the last match in enumeration order wins.
            if (loopbackReceiver && ip.isLoopback())
                candidate = ip;
            else if (entry.prefixLength() >= 1 && receiver.isInSubnet(ip, entry.prefixLength()) && !ip.isLoopback())
                candidate = ip;
        }
    }

    if (candidate.isNull()) {
        if (error)
            *error = tr("This computer has no address on the receiver's network (%1)").arg(receiver.toString());
        return false;
    }
    if (server.isListening() && localAddress == candidate) {
        receiver_ = receiver;
        return true;
    }

    // Accepted connections stay open; only the listening socket moves.
    server.close();
    resumeTimer.stop();
    if (!server.listen(candidate, 0)) {
        if (error)
            *error = tr("Could not start the media server: %1").arg(server.errorString());
        return false;
    }
    localAddress = candidate;
    receiver_ = receiver;
    return true;
}

QUrl CastServer::publishFile(const QString& path, const QString& mimeType)
{
    Entry entry;
    entry.path = path;
    entry.mimeType = mimeType.isEmpty() ? mimeTypeForExtension(path) : mimeType;
    return publish(std::move(entry), QFileInfo(path).suffix().toLower());
}

QUrl CastServer::publishBytes(const QByteArray& body, const QString& mimeType, const QString& extension)
{
    Entry entry;
    entry.body = body;
    entry.mimeType = mimeType;
    return publish(std::move(entry), extension);
}

QUrl CastServer::publishGrowingFile(
    std::shared_ptr<GrowingFile> file, const QString& mimeType, const QString& extension)
{
    Entry entry;
    if (file)
        entry.path = file->path;
    entry.growing = std::move(file);
    entry.mimeType = mimeType;
    return publish(std::move(entry), extension);
}

QUrl CastServer::publish(Entry entry, const QString& extension)
{
    const QString token = newToken();
    const QUrl url = mediaUrl(token, extension);
    entry.published = url.path(QUrl::FullyEncoded).toLatin1();
    entries.insert(token, std::move(entry));
    return url;
}

void CastServer::clear()
{
    entries.clear();
    abortAll();
}

void CastServer::unpublish(const QStringList& tokens)
{
    for (const QString& token : tokens)
        entries.remove(token);
}

void CastServer::withdraw(const QStringList& tokens)
{
    unpublish(tokens);
    QList<QPointer<QTcpSocket>> sockets;
    for (const auto& conn : std::as_const(conns)) {
        if (tokens.contains(conn->token))
            sockets.append(conn->socket);
    }
    // abort() erases from conns at once, hence the snapshot.
    for (const QPointer<QTcpSocket>& socket : std::as_const(sockets)) {
        if (socket)
            socket->abort();
    }
}

void CastServer::abortAll()
{
    // abort() emits disconnected synchronously and its handler erases from conns: walk a snapshot.
    QList<QPointer<QTcpSocket>> sockets;
    sockets.reserve(conns.size());
    for (const auto& conn : std::as_const(conns))
        sockets.append(conn->socket);
    for (const QPointer<QTcpSocket>& socket : std::as_const(sockets)) {
        if (socket)
            socket->abort();
    }
}

QString CastServer::mimeTypeForExtension(const QString& fileName)
{
    static const QHash<QString, QString> table = {
        { QStringLiteral("mp4"), QStringLiteral("video/mp4") },
        { QStringLiteral("m4v"), QStringLiteral("video/mp4") },
        { QStringLiteral("mov"), QStringLiteral("video/quicktime") },
        { QStringLiteral("mkv"), QStringLiteral("video/x-matroska") },
        { QStringLiteral("webm"), QStringLiteral("video/webm") },
        { QStringLiteral("avi"), QStringLiteral("video/x-msvideo") },
        { QStringLiteral("ts"), QStringLiteral("video/mp2t") },
        { QStringLiteral("m2ts"), QStringLiteral("video/mp2t") },
        { QStringLiteral("mpg"), QStringLiteral("video/mpeg") },
        { QStringLiteral("mpeg"), QStringLiteral("video/mpeg") },
        { QStringLiteral("wmv"), QStringLiteral("video/x-ms-wmv") },
        { QStringLiteral("flv"), QStringLiteral("video/x-flv") },
        { QStringLiteral("mp3"), QStringLiteral("audio/mpeg") },
        { QStringLiteral("m4a"), QStringLiteral("audio/mp4") },
        { QStringLiteral("aac"), QStringLiteral("audio/aac") },
        { QStringLiteral("flac"), QStringLiteral("audio/flac") },
        { QStringLiteral("wav"), QStringLiteral("audio/wav") },
        { QStringLiteral("ogg"), QStringLiteral("audio/ogg") },
        { QStringLiteral("oga"), QStringLiteral("audio/ogg") },
        { QStringLiteral("opus"), QStringLiteral("audio/ogg") },
        { QStringLiteral("wma"), QStringLiteral("audio/x-ms-wma") },
        { QStringLiteral("vtt"), QStringLiteral("text/vtt") },
        { QStringLiteral("srt"), QStringLiteral("application/x-subrip") },
    };
    return table.value(QFileInfo(fileName).suffix().toLower(), QStringLiteral("application/octet-stream"));
}

bool CastServer::isLocalAddress(const QHostAddress& peer)
{
    bool ok = false;
    quint32 v4 = peer.toIPv4Address(&ok);
    if (!ok)
        v4 = 0;
    struct Range {
        quint32 network;
        quint32 mask;
    };
    static constexpr Range ranges[] = {
        { 0x0A000000u, 0xFF000000u }, // 10.0.0.0/8
        { 0xAC100000u, 0xFFF00000u }, // 172.16.0.0/12
        { 0xC0A80000u, 0xFFFF0000u }, // 192.168.0.0/16
        { 0xA9FE0000u, 0xFFFF0000u }, // 169.254.0.0/16
    };
    for (const Range& range : ranges) {
        if ((v4 & range.mask) == range.network)
            return true;
    }
    return (v4 >> 24) == 127;
}

QString CastServer::newToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

QString CastServer::loggable(const QByteArray& text)
{
    // The requester chooses these bytes: nothing it sends may forge or break up a line of the log, or flood it.
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), kMaxLoggedField));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const uchar c = uchar(text.at(i));
        QString piece;
        if (c == '\\')
            piece = QStringLiteral("\\\\");
        else if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            piece = QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else
            piece = QChar(c);
        // What is cut is marked, and the mark still fits.
        const bool last = i + 1 == text.size();
        if (out.size() + piece.size() > kMaxLoggedField - (last ? 0 : 1)) {
            out += QChar(0x2026);
            break;
        }
        out += piece;
    }
    return out;
}

QUrl CastServer::mediaUrl(const QString& token, const QString& extension) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(localAddress.toString());
    url.setPort(server.serverPort());
    url.setPath(QLatin1Char('/') + token + QStringLiteral("/media.") + extension);
    return url;
}

void CastServer::onNewConnection()
{
    bool receiverOk = false;
    const quint32 receiverV4 = receiver_.toIPv4Address(&receiverOk);
    while (server.hasPendingConnections()) {
        QTcpSocket* socket = server.nextPendingConnection();
        if (!socket)
            break;
        const QHostAddress peerAddress = socket->peerAddress();
        if (!isLocalAddress(peerAddress)) {
            // Not one byte and no log line for a peer outside the local networks.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const quint32 peer = peerAddress.toIPv4Address();
        const bool fromReceiver = receiverOk && peer == receiverV4;
        bool refuse = false;
        if (!fromReceiver) {
            int held = 0;
            for (const auto& conn : std::as_const(conns))
                held += conn->peer == peer ? 1 : 0;
            refuse = held >= kMaxConnectionsPerPeer;
        }
        // A receiver never needs this many, and a crowd must not exhaust descriptors; but a crowd of strangers
        // must not lock the receiver out of its own media either.
        if (!refuse && conns.size() >= kMaxConnections)
            refuse = !fromReceiver || !evictForReceiver();
        if (refuse) {
            // Cut like a refused peer.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto conn = std::make_shared<Conn>();
        conn->socket = socket;
        conn->peer = peer;
        conn->serial = nextSerial++;
        conns.insert(socket, conn);
        peakConnections = std::max(peakConnections, int(conns.size()));
        // The socket holds no more than a head's worth: a peer that sends without end is read a head at a time,
        // and cut off at the first piece beyond it.
        socket->setReadBufferSize(kMaxRequest + 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (const std::shared_ptr<Conn> found = conns.value(socket))
                pump(found);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            conns.remove(socket);
            socket->deleteLater();
        });
        // A peer that never finishes its head would hold its slot for good. One timer per connection, owned by
        // the socket: it is stopped once the head is in and freed with the socket, so a burst of short
        // connections leaves no timers running on behind it.
        conn->headTimer = new QTimer(socket);
        conn->headTimer->setSingleShot(true);
        connect(conn->headTimer, &QTimer::timeout, socket, [this, socket] {
            const std::shared_ptr<Conn> found = conns.value(socket);
            if (found && !found->headHandled)
                socket->abort();
        });
        conn->headTimer->start(headTimeoutMs);
    }
}

bool CastServer::evictForReceiver()
{
    bool receiverOk = false;
    const quint32 receiverV4 = receiver_.toIPv4Address(&receiverOk);
    std::shared_ptr<Conn> oldest;
    for (const auto& conn : std::as_const(conns)) {
        if (conn->headHandled || (receiverOk && conn->peer == receiverV4) || !conn->socket)
            continue;
        if (!oldest || conn->serial < oldest->serial)
            oldest = conn;
    }
    if (!oldest)
        return false;
    // Out of conns first: abort emits disconnected at once only for a connected socket.
    QTcpSocket* socket = oldest->socket;
    conns.remove(socket);
    socket->abort();
    socket->deleteLater();
    return true;
}

void CastServer::onAcceptError(QAbstractSocket::SocketError)
{
    // One line per pause: QTcpServer stops accepting until resumed.
    ++acceptPauses;
    spdlog::warn("CastServer: accept failed: {}", server.errorString().toStdString());
    resumeTimer.start();
}

void CastServer::onReadyRead(QTcpSocket* socket)
{
    // Held here: an abort or a close emits disconnected at once, whose handler drops the Conn from conns.
    const std::shared_ptr<Conn> conn = conns.value(socket);
    if (!conn)
        return;
    conn->request.append(socket->readAll());
    if (conn->request.size() > kMaxRequest) {
        socket->abort();
        return;
    }
    const qsizetype end = conn->request.indexOf("\r\n\r\n");
    if (end < 0 || conn->responding || conn->headHandled)
        return;
    const QByteArray head = conn->request.left(end);
    conn->request.remove(0, end + 4);
    conn->headHandled = true;
    if (conn->headTimer)
        conn->headTimer->stop();

    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> parts = lines.constFirst().trimmed().split(' ');
    const QByteArray method = parts.value(0);
    const QByteArray target = parts.value(1);
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    handleRequest(conn, method, target, headers);
}

void CastServer::handleRequest(const std::shared_ptr<Conn>& conn, const QByteArray& method, const QByteArray& target,
    const QHash<QByteArray, QByteArray>& headers)
{
    QTcpSocket* socket = conn->socket;
    if (!socket)
        return;
    if (method == "OPTIONS") {
        respondOptions(*socket);
        return;
    }
    if (method != "GET" && method != "HEAD") {
        respondStatus(conn, method, target, 405, "Method Not Allowed");
        return;
    }
    // The token selects what is served, and only under the path it was published with: anything else ("..",
    // control characters, another name) is no published medium. A query is the receiver's own business.
    const QString token = QString::fromLatin1(target).section(QLatin1Char('/'), 1, 1);
    const auto found = entries.constFind(token);
    const qsizetype query = target.indexOf('?');
    if (found == entries.cend() || (query < 0 ? target : target.left(query)) != found->published) {
        respondStatus(conn, method, target, 404, "Not Found");
        return;
    }
    conn->entry = *found;
    conn->token = token;
    conn->method = method;
    conn->target = target;
    conn->featuresAsked = headers.contains("getcontentfeatures.dlna.org");
    const Entry& entry = conn->entry;
    if (entry.body.isEmpty()) {
        openFile(conn, headers.value("range"));
        return;
    }
    const qint64 size = entry.body.size();
    const ByteRange range = resolveByteRange(headers.value("range"), size, false, size);
    if (range.unsatisfiable) {
        respondUnsatisfiable(*socket, size);
        return;
    }
    respondMedia(conn, range, size);
}

void CastServer::respondMedia(const std::shared_ptr<Conn>& conn, const ByteRange& range, qint64 size)
{
    QTcpSocket* socket = conn->socket;
    conn->position = range.start;
    conn->lastByte = range.lastByte;
    writeDirect(*socket, responseHead(conn->entry.mimeType, range, size, conn->featuresAsked));
    conn->responding = true;
    logRequest(servedLine(conn->method, conn->target, socket->peerAddress().toString(), range));

    if (conn->method == "HEAD")
        socket->disconnectFromHost();
    else
        pump(conn);
}

void CastServer::openFile(const std::shared_ptr<Conn>& conn, const QByteArray& rangeHeader)
{
    auto reader = std::make_unique<CastFileReader>();
    if (!reader->start(conn->entry.path, conn->entry.growing, rangeHeader, conn->method == "HEAD", conn->socket)) {
        respondStatus(conn, conn->method, conn->target, 503, "Service Unavailable");
        return;
    }
    // The connection, not the reader, is what the notifier's call needs: weak, so a connection gone meanwhile is
    // not kept alive by it.
    const std::weak_ptr<Conn> weak = conn;
    connect(reader->notifier(), &QSocketNotifier::activated, this, [this, weak] {
        if (const std::shared_ptr<Conn> held = weak.lock())
            onReaderReady(held);
    });
    conn->reader = std::move(reader);
    conn->reader->notifier()->setEnabled(true);
}

void CastServer::onReaderReady(const std::shared_ptr<Conn>& conn)
{
    // Level-triggered: watched again only when the pipe is found empty.
    conn->reader->notifier()->setEnabled(false);
    if (conn->responding) {
        pump(conn);
        return;
    }
    QTcpSocket* socket = conn->socket;
    const std::optional<CastFileReader::Opened> opened = conn->reader->takeOpened();
    if (!opened) {
        conn->reader->notifier()->setEnabled(true);
        return;
    }
    if (!socket)
        return;
    if (opened->failed) {
        if (conn->entry.growing)
            respondStatus(conn, conn->method, conn->target, 503, "Service Unavailable");
        else
            respondStatus(conn, conn->method, conn->target, 404, "Not Found");
        return;
    }
    if (opened->range.unsatisfiable) {
        respondUnsatisfiable(*socket, opened->size);
        return;
    }
    respondMedia(conn, opened->range, opened->size);
}

void CastServer::respondStatus(
    const std::shared_ptr<Conn>& conn, const QByteArray& method, const QByteArray& target, int code, const char* reason)
{
    QTcpSocket* socket = conn->socket;
    if (!socket)
        return;
    socket->write("HTTP/1.1 " + QByteArray::number(code) + ' ' + reason
        + "\r\n"
          "Content-Length: 0\r\n"
          "Connection: close\r\n"
          "\r\n");
    const QString peer = socket->peerAddress().toString();
    socket->disconnectFromHost();
    // One multi-argument call: a method text holding "%1" must not be filled in by a later arg().
    logRequest(
        QStringLiteral("%1 %2 %3 -> %4").arg(loggable(method), loggedTarget(target), peer, QString::number(code)));
}

void CastServer::pump(const std::shared_ptr<Conn>& conn)
{
    QTcpSocket* socket = conn->socket;
    if (!socket || !conn->responding || socket->state() != QAbstractSocket::ConnectedState
        || socket->bytesToWrite() >= kMaxQueued)
        return;
    if (conn->reader) {
        pumpFile(conn);
        return;
    }
    const Entry& entry = conn->entry;
    for (;;) {
        qint64 n = kChunkBytes;
        if (conn->lastByte >= 0) {
            if (conn->position > conn->lastByte) {
                socket->disconnectFromHost();
                return;
            }
            n = std::min(n, conn->lastByte - conn->position + 1);
        }
        const qint64 got = std::clamp<qint64>(entry.body.size() - conn->position, 0, n);
        if (got == 0) {
            socket->disconnectFromHost();
            return;
        }
        socket->write(entry.body.constData() + conn->position, got);
        conn->position += got;
        if (socket->bytesToWrite() >= kMaxQueued)
            return;
    }
}

void CastServer::pumpFile(const std::shared_ptr<Conn>& conn)
{
    // The reader has already bounded the bytes to the range: the pipe's end is the body's end.
    QTcpSocket* socket = conn->socket;
    CastFileReader& reader = *conn->reader;
    qint64 sentDirect = 0;
    for (;;) {
        qint64 n = kChunkBytes;
        if (conn->sendDirect) {
            // What the queue holds (the rest of the head, or the piece queued while the kernel had no room) goes
            // first; its bytesWritten brings the pump back with the queue empty.
            if (socket->bytesToWrite() > 0)
                return;
            // One call sends at most what the queue may hold: a reader as fast as the disk would otherwise keep the
            // kernel taking, and the event loop waiting, for the whole file.
            const qint64 sent = sentDirect < kMaxQueued ? spliceToSocket(*conn, *socket, n) : -1;
            if (sent == 0) {
                socket->disconnectFromHost();
                return;
            }
            if (sent > 0) {
                sentDirect += sent;
                continue;
            }
            // An empty pipe, no room in the kernel, or this call has sent its share: a small piece waits in the
            // queue, and its flush brings the pump back from the event loop; an empty pipe is watched instead.
            if (conn->sendDirect)
                n = kWakePieceBytes;
        }
        if (chunk.size() < kChunkBytes)
            chunk.resize(kChunkBytes);
        const ssize_t got = ::read(reader.descriptor(), chunk.data(), size_t(n));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            reader.notifier()->setEnabled(true);
            return;
        }
        if (got <= 0) {
            // The body's end, or a failed read: the receiver keeps what it was sent.
            socket->disconnectFromHost();
            return;
        }
        socket->write(chunk.constData(), got);
        if (conn->sendDirect || socket->bytesToWrite() >= kMaxQueued)
            return;
    }
}

void CastServer::logRequest(const QString& line)
{
    emit requestServed(line);
}

} // namespace kvr::ui::cast

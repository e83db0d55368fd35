#include "ui/cast/ReceiverReply.h"

#include <QHostAddress>
#include <QIODevice>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace kvr::ui::cast {

namespace {

// The most the socket holds and the answer takes in one piece: what the window's thread reads in one turn.
constexpr qint64 kReadPiece = 65536;

QByteArray methodOf(QNetworkAccessManager::Operation op, const QNetworkRequest& request)
{
    switch (op) {
    case QNetworkAccessManager::HeadOperation:
        return "HEAD";
    case QNetworkAccessManager::GetOperation:
        return "GET";
    case QNetworkAccessManager::PutOperation:
        return "PUT";
    case QNetworkAccessManager::PostOperation:
        return "POST";
    case QNetworkAccessManager::DeleteOperation:
        return "DELETE";
    default:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    }
}

// The error a finished answer of that status carries, as the network access of Qt names it: callers read
// error() beside the status.
QNetworkReply::NetworkError statusError(int status)
{
    if (status < 400)
        return QNetworkReply::NoError;
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status < 500 ? QNetworkReply::UnknownContentError : QNetworkReply::UnknownServerError;
    }
}

} // namespace

ReceiverReply::ReceiverReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
    QIODevice* outgoingData, qint64 maxBytes, QObject* parent)
    : QNetworkReply(parent)
    , socket_(this)
    , answer_(maxBytes, op == QNetworkAccessManager::HeadOperation)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    const QUrl url = request.url();
    const QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != 80)
        host += ':' + QByteArray::number(url.port());

    const QByteArray method = methodOf(op, request);
    outgoing_ = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray& name : request.rawHeaderList())
        outgoing_ += name + ": " + request.rawHeader(name) + "\r\n";
    // What the network access of Qt sent before; receivers have met it since the first release.
    if (!request.hasRawHeader("User-Agent"))
        outgoing_ += "User-Agent: Mozilla/5.0\r\n";
    if (!body.isEmpty() || method == "POST" || method == "PUT")
        outgoing_ += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // One answer per connection, uncompressed: its bytes on the wire are the body, counted as they come.
    outgoing_ += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n" + body;

    socket_.setProxy(QNetworkProxy::NoProxy);
    socket_.setReadBufferSize(kReadPiece);
    connect(&socket_, &QTcpSocket::connected, this, [this] {
        writing_ = true;
        socket_.write(outgoing_);
        // Out to the kernel now: the next request to this receiver connects only then.
        socket_.flush();
        if (socket_.bytesToWrite() == 0)
            markSent();
    });
    connect(&socket_, &QTcpSocket::bytesWritten, this, [this] {
        if (writing_ && socket_.bytesToWrite() == 0)
            markSent();
    });
    connect(&socket_, &QTcpSocket::readyRead, this, &ReceiverReply::receive);
    connect(&socket_, &QTcpSocket::disconnected, this, &ReceiverReply::connectionEnded);
    connect(&socket_, &QTcpSocket::errorOccurred, this, &ReceiverReply::onSocketError);
    // From the event loop: a connection refused at once would otherwise end the reply before its sender has
    // connected to it.
    QMetaObject::invokeMethod(this, &ReceiverReply::start, Qt::QueuedConnection);
}

ReceiverReply::~ReceiverReply()
{
    socket_.disconnect(this);
    socket_.abort();
    // A request deleted before it went holds the next one back no longer.
    markSent();
}

void ReceiverReply::followAfter(ReceiverReply* earlier)
{
    if (!earlier || earlier->sent_)
        return;
    earlier_ = earlier;
    connect(earlier, &ReceiverReply::requestSent, this, &ReceiverReply::connectWhenDue);
}

void ReceiverReply::connectWhenDue()
{
    if (!started_ || connecting_ || ending_ != Ending::Pending || (earlier_ && !earlier_->sent_))
        return;
    connecting_ = true;
    const QUrl url = request().url();
    if (url.scheme() != QLatin1String("http")) {
        finish(Ending::Failed, ProtocolUnknownError, tr("Protocol \"%1\" is unknown").arg(url.scheme()));
        return;
    }
    socket_.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
}

void ReceiverReply::markSent()
{
    if (sent_)
        return;
    sent_ = true;
    emit requestSent();
}

void ReceiverReply::start()
{
    started_ = true;
    connectWhenDue();
}

void ReceiverReply::abort()
{
    if (ending_ != Ending::Pending)
        return;
    finish(Ending::Failed, OperationCanceledError, tr("Operation canceled"));
}

qint64 ReceiverReply::bytesAvailable() const
{
    return (answer_.body().size() - read_) + QNetworkReply::bytesAvailable();
}

qint64 ReceiverReply::readData(char* data, qint64 maxSize)
{
    const QByteArray& body = answer_.body();
    const qsizetype count = static_cast<qsizetype>(std::min<qint64>(maxSize, body.size() - read_));
    if (count <= 0)
        return ending_ == Ending::Pending ? 0 : -1;
    std::memcpy(data, body.constData() + read_, static_cast<size_t>(count));
    read_ += count;
    return count;
}

void ReceiverReply::receive()
{
    // A piece at a time: the socket holds no more than one, and the answer stops taking at its bound.
    QPointer<ReceiverReply> alive(this);
    while (alive && ending_ == Ending::Pending && socket_.bytesAvailable() > 0) {
        const QByteArray piece = socket_.read(kReadPiece);
        const bool hadHead = answer_.headRead();
        const qsizetype before = answer_.body().size();
        answer_.feed(piece);
        if (!hadHead && answer_.headRead())
            publishHead();
        if (alive && answer_.body().size() > before) {
            emit downloadProgress(answer_.body().size(), answer_.announcedLength());
            if (alive)
                emit readyRead();
        }
        if (alive && answer_.ended())
            settle();
    }
}

void ReceiverReply::connectionEnded()
{
    if (ending_ != Ending::Pending)
        return;
    // What the socket still holds came before the end.
    receive();
    if (ending_ != Ending::Pending)
        return;
    answer_.closed();
    if (answer_.ended()) {
        settle();
    } else if (answer_.headRead()) {
        finish(Ending::Cut, RemoteHostClosedError, tr("the answer was cut off"));
    } else {
        finish(Ending::Failed, RemoteHostClosedError, tr("Connection closed"));
    }
}

void ReceiverReply::onSocketError(QAbstractSocket::SocketError error)
{
    if (ending_ != Ending::Pending)
        return;
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        connectionEnded();
        return;
    case QAbstractSocket::ConnectionRefusedError:
        finish(Ending::Failed, ConnectionRefusedError, tr("Connection refused"));
        return;
    case QAbstractSocket::HostNotFoundError:
        finish(Ending::Failed, HostNotFoundError, tr("Host %1 not found").arg(request().url().host()));
        return;
    case QAbstractSocket::SocketTimeoutError:
        finish(Ending::Failed, TimeoutError, socket_.errorString());
        return;
    default:
        // A connection that breaks after the status line leaves the answer cut off, as a close does.
        if (answer_.headRead()) {
            receive();
            if (ending_ == Ending::Pending)
                finish(Ending::Cut, RemoteHostClosedError, tr("the answer was cut off"));
            return;
        }
        finish(Ending::Failed, UnknownNetworkError, socket_.errorString());
        return;
    }
}

void ReceiverReply::publishHead()
{
    const int status = answer_.status();
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(answer_.reason()));
    // Headers of one name are read as one, their values joined, as the network access of Qt does.
    QList<QByteArray> names;
    QList<QByteArray> values;
    for (const auto& [name, value] : answer_.headers()) {
        const qsizetype at = std::find_if(names.cbegin(), names.cend(), [&](const QByteArray& known) {
            return known.compare(name, Qt::CaseInsensitive) == 0;
        }) - names.cbegin();
        if (at < names.size()) {
            values[at] += ", " + value;
        } else {
            names.append(name);
            values.append(value);
        }
    }
    for (qsizetype i = 0; i < names.size(); ++i)
        setRawHeader(names.at(i), values.at(i));
    if (status >= 300 && status <= 399 && !answer_.header("Location").isEmpty())
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(answer_.header("Location")));
    emit metaDataChanged();
}

void ReceiverReply::settle()
{
    switch (answer_.progress()) {
    case HttpAnswer::Progress::Whole: {
        const int status = answer_.status();
        const NetworkError error = statusError(status);
        finish(Ending::Whole, error,
            error == NoError
                ? QString()
                : (QStringLiteral("HTTP %1 ").arg(status) + QString::fromLatin1(answer_.reason())).trimmed());
        return;
    }
    case HttpAnswer::Progress::TooLarge: {
        const qint64 bound = answer_.maxBytes();
        const QString size = bound % (1 << 20) == 0 ? tr("%1 MiB").arg(bound >> 20) : tr("%1 KiB").arg(bound >> 10);
        finish(Ending::TooLarge, ProtocolFailure, tr("the answer is larger than %1").arg(size));
        return;
    }
    case HttpAnswer::Progress::Malformed:
        finish(Ending::Failed, ProtocolFailure, tr("a malformed answer"));
        return;
    default:
        return;
    }
}

void ReceiverReply::finish(Ending ending, NetworkError error, const QString& text)
{
    if (ending_ != Ending::Pending)
        return;
    ending_ = ending;
    // The connection is done with: nothing more is read from it, whatever the peer still sends.
    socket_.disconnect(this);
    if (ending == Ending::Whole)
        socket_.disconnectFromHost();
    else
        socket_.abort();
    if (error != NoError)
        setError(error, text);
    setFinished(true);
    QPointer<ReceiverReply> alive(this);
    // Whatever became of its request, the next one waits no more.
    markSent();
    if (!alive)
        return;
    if (error != NoError)
        emit errorOccurred(error);
    if (alive)
        emit finished();
}

} // namespace kvr::ui::cast

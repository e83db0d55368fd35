#pragma once

// A Cast v2 receiver on 127.0.0.1 for tests: TLS with a self-signed certificate, frames read and written by
// its own protocol-buffers code (never the player's), and just enough of a receiver behind them: the platform
// answers CONNECT and LAUNCH with its status, runs one media app whose transport answers LOAD with BUFFERING
// then PLAYING, and the transport commands with a media status, refusing those whose mediaSessionId is not
// the current one, as receivers do. PING is answered. A test can make it silent, refuse the launch, the load or a
// volume change, drop the connection, cut a frame in half, announce an oversized frame, stop listening, or send any
// message of its own. Every message received is recorded in order. Runs on the test's own event loop.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QString>

#include <memory>

namespace kvr::test {

class ChromecastReceiver {
public:
    static constexpr const char* kConnection = "urn:x-cast:com.google.cast.tp.connection";
    static constexpr const char* kHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
    static constexpr const char* kReceiver = "urn:x-cast:com.google.cast.receiver";
    static constexpr const char* kMedia = "urn:x-cast:com.google.cast.media";
    static constexpr const char* kAppId = "CC1AD845";

    struct Message {
        int connection = 0; // 1 for the first connection accepted, 2 for the next, ...
        QString nameSpace;
        QString source;
        QString destination;
        QJsonObject json;
        QString type() const { return json.value("type").toString(); }
    };

    // How LAUNCH and LOAD are answered.
    enum class Launch { Start, Error, Invalid, Ignore };
    enum class Load { Play, Failed, Invalid, Ignore };

    Launch launch = Launch::Start;
    Load loadAnswer = Load::Play;
    // Receives and records, answers nothing.
    bool silent = false;
    QString transportId = "transport-1";
    QString sessionId = "session-1";
    double volumeLevel = 1.0;
    bool volumeMuted = false;
    // SET_VOLUME is answered with an INVALID_REQUEST and the level kept.
    bool refuseVolume = false;
    // Reported in the media status; 0 leaves the duration out.
    double mediaDuration = 0.0;

    // pemPath holds the private key and the certificate.
    explicit ChromecastReceiver(const QString& pemPath, quint16 port = 0)
    {
        QFile file(pemPath);
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray pem = file.readAll();
        const QByteArray keyBegin = "-----BEGIN PRIVATE KEY-----";
        const QByteArray keyEnd = "-----END PRIVATE KEY-----";
        const qsizetype from = pem.indexOf(keyBegin);
        const qsizetype to = pem.indexOf(keyEnd);
        if (from < 0 || to < 0)
            return;
        const QSslKey key(pem.mid(from, to + keyEnd.size() - from), QSsl::Rsa, QSsl::Pem);
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
        if (key.isNull() || certificates.isEmpty())
            return;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificates.first());
        configuration.setPrivateKey(key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(configuration);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection())
                if (auto* tls = qobject_cast<QSslSocket*>(socket))
                    accept(tls);
        });
        server_.listen(QHostAddress::LocalHost, port);
        port_ = server_.serverPort();
    }

    bool isListening() const { return server_.isListening(); }
    quint16 port() const { return port_; }
    int connections() const { return connections_; }
    bool hasConnection() const { return current_ && current_->state() == QAbstractSocket::ConnectedState; }
    const QList<Message>& messages() const { return messages_; }
    QList<Message> messagesOfType(const QString& nameSpace, const QString& type) const
    {
        QList<Message> found;
        for (const Message& m : messages_)
            if (m.nameSpace == nameSpace && m.type() == type)
                found.append(m);
        return found;
    }
    // The controller's source id, as its messages carry it.
    QString sender() const { return sender_; }
    int mediaSessionId() const { return mediaSessionId_; }
    bool appRunning() const { return appRunning_; }
    // Milliseconds since the receiver last wrote anything.
    qint64 sinceLastWrite() const { return lastWrite_.isValid() ? lastWrite_.elapsed() : -1; }

    // Stops listening; connections already open stay.
    void stopListening() { server_.close(); }
    void listenAgain() { server_.listen(QHostAddress::LocalHost, port_); }
    // Closes the current connection.
    void dropConnection()
    {
        if (current_)
            current_->disconnectFromHost();
    }
    // Writes the first half of a whole frame, then closes the connection.
    void cutFrameAndDrop()
    {
        const QByteArray frame = encode(kReceiver, "receiver-0", sender_, statusJson());
        write(frame.left(frame.size() / 2));
        dropConnection();
    }
    // Announces a body one byte over the controller's limit.
    void sendOversizedPrefix() { write(QByteArray::fromHex("00100001") + QByteArray(16, 'x')); }
    void sendRaw(const QByteArray& bytes) { write(bytes); }

    void sendReceiverStatus() { send(kReceiver, "receiver-0", statusJson()); }
    // A MEDIA_STATUS with one entry, from the transport.
    void sendMediaStatus(const QJsonObject& entry)
    {
        send(kMedia, transportId,
            QJsonObject { { "type", "MEDIA_STATUS" }, { "requestId", 0 }, { "status", QJsonArray { entry } } });
    }
    void send(const QString& nameSpace, const QString& source, const QJsonObject& json)
    {
        write(encode(nameSpace, source, sender_, json));
    }
    // A PING whose PONG marks that the controller has handled everything sent before it.
    void ping() { send(kHeartbeat, "receiver-0", QJsonObject { { "type", "PING" } }); }
    int pongs() const { return int(messagesOfType(kHeartbeat, "PONG").size()); }

    // The receiver's own frame writer, field by field.
    static QByteArray encode(
        const QString& nameSpace, const QString& source, const QString& destination, const QJsonObject& json)
    {
        QByteArray body;
        body += QByteArray::fromHex("0800");
        body += lengthDelimited(2, source.toUtf8());
        body += lengthDelimited(3, destination.toUtf8());
        body += lengthDelimited(4, nameSpace.toUtf8());
        body += QByteArray::fromHex("2800");
        body += lengthDelimited(6, QJsonDocument(json).toJson(QJsonDocument::Compact));
        QByteArray frame(4, '\0');
        const auto n = quint32(body.size());
        for (int i = 0; i < 4; ++i)
            frame[i] = char((n >> (24 - 8 * i)) & 0xFF);
        return frame + body;
    }

private:
    static QByteArray lengthDelimited(int field, const QByteArray& bytes)
    {
        QByteArray out;
        out += char((field << 3) | 2);
        quint64 n = quint64(bytes.size());
        while (n >= 0x80) {
            out += char((n & 0x7F) | 0x80);
            n >>= 7;
        }
        out += char(n);
        return out + bytes;
    }

    // Reads one body; false when it is not a message this receiver understands.
    static bool decode(const QByteArray& body, Message& message)
    {
        qsizetype at = 0;
        auto varint = [&](quint64& value) {
            value = 0;
            for (int shift = 0; shift < 64; shift += 7) {
                if (at >= body.size())
                    return false;
                const auto byte = quint8(body[at++]);
                value |= quint64(byte & 0x7F) << shift;
                if (!(byte & 0x80))
                    return true;
            }
            return false;
        };
        QByteArray payload;
        while (at < body.size()) {
            quint64 key = 0, value = 0;
            if (!varint(key))
                return false;
            if ((key & 7) == 0) {
                if (!varint(value))
                    return false;
                continue;
            }
            if ((key & 7) != 2 || !varint(value) || value > quint64(body.size() - at))
                return false;
            const QByteArray bytes = body.mid(at, qsizetype(value));
            at += qsizetype(value);
            switch (key >> 3) {
            case 2:
                message.source = QString::fromUtf8(bytes);
                break;
            case 3:
                message.destination = QString::fromUtf8(bytes);
                break;
            case 4:
                message.nameSpace = QString::fromUtf8(bytes);
                break;
            case 6:
                payload = bytes;
                break;
            default:
                break;
            }
        }
        message.json = QJsonDocument::fromJson(payload).object();
        return true;
    }

    void accept(QSslSocket* socket)
    {
        ++connections_;
        const int index = connections_;
        current_ = socket;
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer, index] {
            buffer->append(socket->readAll());
            while (buffer->size() >= 4) {
                const auto* p = reinterpret_cast<const quint8*>(buffer->constData());
                const qsizetype n = (qsizetype(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
                if (buffer->size() < 4 + n)
                    return;
                Message message;
                message.connection = index;
                const bool ok = decode(buffer->mid(4, n), message);
                buffer->remove(0, 4 + n);
                if (!ok)
                    continue;
                messages_.append(message);
                sender_ = message.source;
                if (!silent && socket == current_)
                    answer(message);
            }
        });
    }

    QJsonObject statusJson() const
    {
        QJsonArray applications;
        if (appRunning_)
            applications.append(QJsonObject { { "appId", kAppId }, { "displayName", "Default Media Receiver" },
                { "transportId", transportId }, { "sessionId", sessionId } });
        return QJsonObject { { "type", "RECEIVER_STATUS" }, { "requestId", 0 },
            { "status",
                QJsonObject { { "applications", applications },
                    { "volume", QJsonObject { { "level", volumeLevel }, { "muted", volumeMuted } } } } } };
    }

    QJsonObject mediaEntry() const
    {
        QJsonObject media { { "contentId", contentId_ } };
        if (mediaDuration > 0)
            media["duration"] = mediaDuration;
        return QJsonObject { { "mediaSessionId", mediaSessionId_ }, { "playerState", playerState_ },
            { "currentTime", currentTime_ }, { "media", media } };
    }

    void answer(const Message& m)
    {
        const QString type = m.type();
        const int requestId = m.json.value("requestId").toInt();
        if (m.nameSpace == kHeartbeat && type == "PING") {
            send(kHeartbeat, m.destination, QJsonObject { { "type", "PONG" } });
        } else if (m.nameSpace == kConnection && type == "CONNECT" && m.destination == "receiver-0") {
            sendReceiverStatus();
        } else if (m.nameSpace == kReceiver && type == "LAUNCH") {
            switch (launch) {
            case Launch::Start:
                appRunning_ = true;
                sendReceiverStatus();
                break;
            case Launch::Error:
                send(kReceiver, "receiver-0",
                    QJsonObject { { "type", "LAUNCH_ERROR" }, { "requestId", requestId }, { "reason", "NOT_FOUND" } });
                break;
            case Launch::Invalid:
                send(
                    kReceiver, "receiver-0", QJsonObject { { "type", "INVALID_REQUEST" }, { "requestId", requestId } });
                break;
            case Launch::Ignore:
                break;
            }
        } else if (m.nameSpace == kReceiver && type == "SET_VOLUME" && refuseVolume) {
            send(kReceiver, "receiver-0",
                QJsonObject {
                    { "type", "INVALID_REQUEST" }, { "requestId", requestId }, { "reason", "INVALID_COMMAND" } });
        } else if (m.nameSpace == kReceiver && type == "SET_VOLUME") {
            volumeLevel = m.json.value("volume").toObject().value("level").toDouble();
            sendReceiverStatus();
        } else if (m.nameSpace == kReceiver && type == "STOP") {
            appRunning_ = false;
            sendReceiverStatus();
        } else if (m.nameSpace == kMedia && m.destination == transportId) {
            answerMedia(m, type, requestId);
        }
    }

    void answerMedia(const Message& m, const QString& type, int requestId)
    {
        auto refuse = [&](const QString& reason) {
            send(kMedia, transportId,
                QJsonObject { { "type", "INVALID_REQUEST" }, { "requestId", requestId }, { "reason", reason } });
        };
        if (type == "LOAD") {
            switch (loadAnswer) {
            case Load::Play:
                ++mediaSessionId_;
                contentId_ = m.json.value("media").toObject().value("contentId").toString();
                currentTime_ = m.json.value("currentTime").toDouble();
                playerState_ = "BUFFERING";
                sendMediaStatus(mediaEntry());
                playerState_ = "PLAYING";
                sendMediaStatus(mediaEntry());
                break;
            case Load::Failed:
                send(kMedia, transportId, QJsonObject { { "type", "LOAD_FAILED" }, { "requestId", requestId } });
                break;
            case Load::Invalid:
                refuse("INVALID_PARAMS");
                break;
            case Load::Ignore:
                break;
            }
            return;
        }
        if (type == "GET_STATUS") {
            if (mediaSessionId_ == 0)
                send(kMedia, transportId,
                    QJsonObject { { "type", "MEDIA_STATUS" }, { "requestId", requestId }, { "status", QJsonArray() } });
            else
                sendMediaStatus(mediaEntry());
            return;
        }
        if (mediaSessionId_ == 0 || m.json.value("mediaSessionId").toInt() != mediaSessionId_) {
            refuse("INVALID_MEDIA_SESSION_ID");
            return;
        }
        if (type == "PAUSE")
            playerState_ = "PAUSED";
        else if (type == "PLAY")
            playerState_ = "PLAYING";
        else if (type == "SEEK")
            currentTime_ = m.json.value("currentTime").toDouble();
        else if (type == "STOP")
            playerState_ = "IDLE";
        QJsonObject entry = mediaEntry();
        if (type == "STOP")
            entry["idleReason"] = "CANCELLED";
        sendMediaStatus(entry);
    }

    void write(const QByteArray& bytes)
    {
        if (!current_)
            return;
        current_->write(bytes);
        lastWrite_.restart();
    }

    QElapsedTimer lastWrite_;
    QSslServer server_;
    quint16 port_ = 0;
    int connections_ = 0;
    QPointer<QSslSocket> current_;
    QList<Message> messages_;
    QString sender_;
    bool appRunning_ = false;
    int mediaSessionId_ = 0;
    QString contentId_;
    QString playerState_ = "IDLE";
    double currentTime_ = 0.0;
};

} // namespace kvr::test

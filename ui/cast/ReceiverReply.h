#pragma once

#include "ui/cast/HttpAnswer.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>

namespace kvr::ui::cast {

// The reply to one request to a receiver, over a connection of its own that ends with the answer. The answer is
// read as its bytes arrive (HttpAnswer), a piece at a time, so nothing a receiver sends is held beyond the answer
// bound and the socket's small read buffer; past the bound the request fails at once and the connection is
// dropped. It is finished as whole only when its bytes say so: a connection that closes early leaves it cut off,
// whatever the status line said. Read like any QNetworkReply: status, reason, headers and a redirect's target
// as attributes and headers, the body (at most the bound) with read or readAll once finished. GUI thread only.
class ReceiverReply final : public QNetworkReply {
    Q_OBJECT

public:
    // How the answer ended.
    enum class Ending {
        Pending,
        Whole, // as its framing says, whatever its status
        Cut, // the connection closed after the status line, before the end
        TooLarge, // more than the bound
        Failed, // no answer: refused, closed before a status line, malformed, aborted
    };

    // A custom request's method is its CustomVerbAttribute. outgoingData: the request body, read whole now (a
    // request to a receiver is small), or null for none. maxBytes: the answer bound.
    ReceiverReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice* outgoingData,
        qint64 maxBytes, QObject* parent);
    ~ReceiverReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

    // It connects only once earlier's request has left (or earlier has ended): requests to one receiver reach it
    // in the order they were made, each on a connection of its own, and one that is already being read comes
    // first. Called before control returns to the event loop.
    void followAfter(ReceiverReply* earlier);

    Ending ending() const { return ending_; }
    // The body as it came, chunk framing taken off: shared, not copied (at most the bound).
    QByteArray body() const { return answer_.body(); }
    qint64 maxBytes() const { return answer_.maxBytes(); }

signals:
    // The request has left this machine whole (or never will): the next one may follow.
    void requestSent();

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void start();
    // Connects once started and its turn has come.
    void connectWhenDue();
    void markSent();
    void receive();
    // The peer closed the connection (or it broke): what came is judged as it stands.
    void connectionEnded();
    void onSocketError(QAbstractSocket::SocketError error);
    void publishHead();
    // The answer has ended, one way or the other.
    void settle();
    void finish(Ending ending, NetworkError error, const QString& text);

    QTcpSocket socket_;
    HttpAnswer answer_;
    Ending ending_ = Ending::Pending;
    QByteArray outgoing_;
    QPointer<ReceiverReply> earlier_;
    bool started_ = false;
    bool connecting_ = false;
    bool writing_ = false;
    bool sent_ = false;
    // Body bytes the reader has taken.
    qsizetype read_ = 0;
};

} // namespace kvr::ui::cast

#pragma once

#include "ui/cast/ReceiverReply.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkReply;

namespace kvr::ui::cast {

// The HTTP access to receivers: every request the controllers and discovery send to one goes through an object
// of this class. A receiver answers where it is asked: no redirect is followed, whatever a request says, so no
// answer can send the player's requests on to another host or to a service on this one. Nor does a proxy from
// the environment stand between the player and the local network.
//
// Each answer is bounded in time and in size. The transfer timeout bounds the whole answer, not only the silence
// between its bytes: a receiver that trickles its answer a byte at a time is cut off as one that says nothing is.
// No answer may take more than kMaxAnswerBytes on the wire: it is read a piece at a time as it comes, and past the
// bound the request fails and its connection is dropped (ReceiverReply). An answer is whole only when its own
// framing says so (its Content-Length, its last chunk), never because the connection ended. A request to an
// address of this machine is not sent at all unless allowed (setThisMachineAllowed): it fails at once, and
// nothing leaves.
class ReceiverNetwork : public QNetworkAccessManager {
    Q_OBJECT

public:
    // What a receiver sends in answer to one request: a description or a control answer is a few kilobytes.
    static constexpr qint64 kMaxAnswerBytes = 1 << 20;

    // transferTimeoutMs: the bound on each whole answer.
    explicit ReceiverNetwork(int transferTimeoutMs, QObject* parent = nullptr);

    // Only for a receiver the user reached on this machine; checked at each request, against the addresses this
    // machine has then.
    void setThisMachineAllowed(bool allowed) { thisMachineAllowed_ = allowed; }
    // The bound on each whole answer of the requests sent from now on, in milliseconds; tests shorten it.
    void setAnswerBound(int milliseconds) { boundMs_ = milliseconds; }

    // For a redirect answer (HTTP 3xx), where it points, resolved against the request (empty when it names no
    // place); nothing for any other reply. A redirect that is not followed ends its reply without an error, so
    // whoever reads an answer asks this first.
    static std::optional<QUrl> redirectTarget(const QNetworkReply* reply);
    // "redirect to <target>", for messages and the cast log.
    static QString redirectText(const QUrl& target);
    // The reply ended because its answer was not complete within the transfer timeout.
    static bool timedOut(const QNetworkReply* reply);
    // The transfer timeout of the manager that sent reply, in milliseconds; 0 when there is none.
    static int answerBoundMs(const QNetworkReply* reply);
    // The whole answer arrived, as its framing says, whatever its status: a reply cut off after its status line
    // is no answer.
    static bool answeredWhole(const QNetworkReply* reply);
    // The answer ran past kMaxAnswerBytes; errorString says so.
    static bool tooLarge(const QNetworkReply* reply);
    // The connection closed after the status line, before the answer's end; errorString says so.
    static bool cutOff(const QNetworkReply* reply);
    // The body of the answer as far as it came (at most kMaxAnswerBytes), shared rather than read out as a copy.
    static QByteArray body(const QNetworkReply* reply);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    int boundMs_ = 0;
    // The last request sent to each receiver (host and port), for the next to follow.
    QHash<QString, QPointer<ReceiverReply>> lastTo_;
    bool thisMachineAllowed_ = false;
};

} // namespace kvr::ui::cast

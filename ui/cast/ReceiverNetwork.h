#pragma once

#include <QNetworkAccessManager>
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
// The transfer timeout bounds each whole answer, not only the silence between its bytes: a receiver that
// trickles its answer a byte at a time is cut off as one that says nothing is. A request to an address of this
// machine is not sent at all unless allowed (setThisMachineAllowed): it fails at once, and nothing leaves.
class ReceiverNetwork : public QNetworkAccessManager {
    Q_OBJECT

public:
    // transferTimeoutMs: the bound on each whole answer.
    explicit ReceiverNetwork(int transferTimeoutMs, QObject* parent = nullptr);

    // Only for a receiver the user reached on this machine; checked at each request, against the addresses this
    // machine has then.
    void setThisMachineAllowed(bool allowed) { thisMachineAllowed_ = allowed; }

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
    // The whole answer arrived, whatever its status: a reply cut off after its status line is no answer.
    static bool answeredWhole(const QNetworkReply* reply);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    int boundMs_ = 0;
    bool thisMachineAllowed_ = false;
};

} // namespace kvr::ui::cast

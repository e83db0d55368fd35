#include "ui/cast/ReceiverNetwork.h"

#include "ui/cast/ReceiverReply.h"
#include "ui/cast/ThisMachine.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace kvr::ui::cast {

namespace {

constexpr const char* kTimedOut = "kvrTimedOut";

// The reply to a request that was never sent: it fails with why once control is back in the event loop, as a
// refused connection would, so whoever sent it reads it the usual way.
class UnsentReply final : public QNetworkReply {
public:
    UnsentReply(
        QNetworkAccessManager::Operation op, const QNetworkRequest& request, const QString& why, QObject* parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        // Opening clears the error text: it comes second.
        open(QIODevice::ReadOnly);
        setError(QNetworkReply::UnknownNetworkError, why);
        QMetaObject::invokeMethod(
            this,
            [this] {
                setFinished(true);
                emit errorOccurred(error());
                emit finished();
            },
            Qt::QueuedConnection);
    }

    void abort() override { }

protected:
    qint64 readData(char*, qint64) override { return -1; }
};

} // namespace

ReceiverNetwork::ReceiverNetwork(int transferTimeoutMs, QObject* parent)
    : QNetworkAccessManager(parent)
    , boundMs_(transferTimeoutMs)
{
    // The manager's own transfer timeout is left off: it restarts with every byte that comes in, and its coarse
    // timer may end a silent request early, before the bound the user is told of.
    // Receivers sit on the local network: a proxy from the environment could not reach them, would learn every
    // address the player talks to, and its answers would not be the receiver's.
    setProxy(QNetworkProxy::NoProxy);
}

QNetworkReply* ReceiverNetwork::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData)
{
    // A name could stand for any address, this machine's too: receivers are reached by address.
    const QHostAddress host(request.url().host());
    if (!thisMachineAllowed_ && (host.isNull() || isThisMachine(host))) {
        const QString why = host.isNull() ? tr("nothing sent to %1, which is no address").arg(request.url().host())
                                          : tr("nothing sent to %1, an address of this computer").arg(host.toString());
        return new UnsentReply(op, request, why, this);
    }
    // Never Qt's own access: it reads a whole answer however large, beside the window's thread and then into it,
    // and it may finish an answer whose peer closed mid-body as if it were whole. The reply follows no redirect.
    auto* reply = new ReceiverReply(op, request, outgoingData, kMaxAnswerBytes, this);
    // Requests to one receiver leave in the order they were made, as they did over the connections Qt's access
    // kept open: a Pause asked before a Seek reaches the receiver first.
    const QString receiver = request.url().host() + QLatin1Char(':') + QString::number(request.url().port(80));
    if (lastTo_.size() > 64)
        lastTo_.removeIf([](const auto& entry) { return entry.value().isNull(); });
    QPointer<ReceiverReply>& last = lastTo_[receiver];
    reply->followAfter(last);
    last = reply;
    if (boundMs_ > 0) {
        auto* bound = new QTimer(reply);
        bound->setSingleShot(true);
        bound->setTimerType(Qt::PreciseTimer);
        connect(bound, &QTimer::timeout, reply, [reply] {
            if (reply->isFinished())
                return;
            reply->setProperty(kTimedOut, true);
            reply->abort();
        });
        connect(reply, &QNetworkReply::finished, bound, &QTimer::stop);
        bound->start(boundMs_);
    }
    return reply;
}

std::optional<QUrl> ReceiverNetwork::redirectTarget(const QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 300 || status > 399)
        return std::nullopt;
    QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty())
        target = QUrl::fromEncoded(reply->rawHeader("Location").trimmed());
    return target.isEmpty() ? QUrl() : reply->url().resolved(target);
}

QString ReceiverNetwork::redirectText(const QUrl& target)
{
    if (target.isEmpty())
        return tr("redirect without a target");
    return tr("redirect to %1").arg(target.toDisplayString());
}

bool ReceiverNetwork::timedOut(const QNetworkReply* reply)
{
    return reply->property(kTimedOut).toBool();
}

int ReceiverNetwork::answerBoundMs(const QNetworkReply* reply)
{
    const auto* network = qobject_cast<const ReceiverNetwork*>(reply->manager());
    return network ? network->boundMs_ : 0;
}

namespace {

ReceiverReply::Ending endingOf(const QNetworkReply* reply)
{
    const auto* own = qobject_cast<const ReceiverReply*>(reply);
    return own ? own->ending() : ReceiverReply::Ending::Failed;
}

} // namespace

bool ReceiverNetwork::answeredWhole(const QNetworkReply* reply)
{
    return endingOf(reply) == ReceiverReply::Ending::Whole;
}

bool ReceiverNetwork::tooLarge(const QNetworkReply* reply)
{
    return endingOf(reply) == ReceiverReply::Ending::TooLarge;
}

QByteArray ReceiverNetwork::body(const QNetworkReply* reply)
{
    const auto* own = qobject_cast<const ReceiverReply*>(reply);
    return own ? own->body() : QByteArray();
}

bool ReceiverNetwork::cutOff(const QNetworkReply* reply)
{
    return endingOf(reply) == ReceiverReply::Ending::Cut;
}

} // namespace kvr::ui::cast

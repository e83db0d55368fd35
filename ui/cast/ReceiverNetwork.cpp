#include "ui/cast/ReceiverNetwork.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace kvr::ui::cast {

ReceiverNetwork::ReceiverNetwork(int transferTimeoutMs, QObject* parent)
    : QNetworkAccessManager(parent)
{
    setTransferTimeout(transferTimeoutMs);
    // Receivers sit on the local network: a proxy from the environment could not reach them, would learn every
    // address the player talks to, and its answers would not be the receiver's.
    setProxy(QNetworkProxy::NoProxy);
}

QNetworkReply* ReceiverNetwork::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData)
{
    // Set here rather than as the manager's default, which a request's own attribute would override.
    QNetworkRequest own(request);
    own.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return QNetworkAccessManager::createRequest(op, own, outgoingData);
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

} // namespace kvr::ui::cast

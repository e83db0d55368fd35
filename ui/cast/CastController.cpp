#include "ui/cast/CastController.h"

#include "ui/cast/ReceiverNetwork.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <cmath>

namespace kvr::ui::cast {

CastController::CastController(const CastDevice& device, QObject* parent)
    : QObject(parent)
    , device_(device)
{
    order_.setOnBarriersDone([this] { emit requestsFinished(); });
}

CastController::~CastController() = default;

bool CastController::supportsSubtitleTracks() const
{
    return false;
}

bool CastController::supportsVolume() const
{
    return true;
}

bool CastController::hasRequestsToFinish() const
{
    return order_.barrierPending();
}

void CastController::whenFinished(QNetworkReply* reply, RequestOrder::Done done)
{
    connect(reply, &QNetworkReply::finished, this, std::move(done));
}

QString CastController::redirectMessage(const QString& request, int status, const QUrl& target) const
{
    return answerFailureMessage(request, status, ReceiverNetwork::redirectText(target));
}

QString CastController::answerFailureMessage(const QString& request, int status, const QString& why) const
{
    return tr("%1 did not answer %2 (%3)").arg(device_.name, request, why)
        + (status != 0 ? QStringLiteral(" [HTTP %1]").arg(status) : QString());
}

QString CastController::replyFailure(const QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (const std::optional<QUrl> target = ReceiverNetwork::redirectTarget(reply))
        return ReceiverNetwork::redirectText(*target) + QStringLiteral(" [HTTP %1]").arg(status);
    // An answer past the size bound, or one whose connection closed before its end, says nothing: not even its
    // status holds. The reply names which.
    if (ReceiverNetwork::tooLarge(reply) || ReceiverNetwork::cutOff(reply))
        return reply->errorString();
    const QString bound = QString::number(ReceiverNetwork::answerBoundMs(reply) / 1000.0, 'g', 3);
    // An answer that began and had not ended when its time was up, or could not be read to its end.
    if (status != 0 && !ReceiverNetwork::answeredWhole(reply))
        return ReceiverNetwork::timedOut(reply) ? tr("no complete answer within %1 s").arg(bound)
                                                : reply->errorString();
    if (status == 0 && ReceiverNetwork::timedOut(reply))
        return tr("no answer within %1 s").arg(bound);
    if (status >= 200 && status <= 299 && reply->error() == QNetworkReply::NoError)
        return {};
    if (status != 0) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
        return (QStringLiteral("HTTP %1 ").arg(status) + reason).trimmed();
    }
    return reply->errorString();
}

void CastController::reportStop(const QString& why)
{
    if (why.isEmpty()) {
        emit stopped();
        return;
    }
    emit stopFailed(tr("%1 did not stop: %2").arg(device_.name, why));
}

void CastController::sendStop(std::function<QNetworkReply*()> send, std::function<QString(QNetworkReply*)> read)
{
    order_.barrier(true, [this, send = std::move(send), read = std::move(read)](RequestOrder::Done done) {
        QNetworkReply* reply = send();
        // The status line says the receiver has taken the Stop, however long the rest of its answer takes.
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { order_.barrierHeard(); });
        connect(reply, &QNetworkReply::finished, this, [this, reply, read] {
            reply->deleteLater();
            reportStop(read(reply));
        });
        whenFinished(reply, std::move(done));
    });
}

void CastController::logOnce(const QString& message)
{
    // Bounded too: a receiver naming a new target every time has been named often enough.
    constexpr qsizetype kMaxLogged = 32;
    if (logged_.contains(message) || logged_.size() >= kMaxLogged)
        return;
    logged_.insert(message);
    emit diagnostic(message);
}

double CastController::currentPosition() const
{
    if (state_ == Playing && statusClock_.isValid())
        return position_ + static_cast<double>(statusClock_.elapsed()) / 1000.0;
    return position_;
}

std::optional<double> CastController::reportedSeconds(double seconds)
{
    constexpr double kLongest = 100.0 * 3600.0;
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kLongest)
        return std::nullopt;
    return seconds;
}

int CastController::requestedState() const
{
    // Stopped, failed or loading anew, the receiver no longer plays what the request was about.
    return state_ == Playing || state_ == Paused || state_ == Buffering ? asked_ : -1;
}

void CastController::askFor(int state)
{
    asked_ = state;
    ++askSerial_;
    askAnsweredAt_ = 0;
}

std::function<void()> CastController::transportAnswered()
{
    return [this, serial = askSerial_] {
        if (serial == askSerial_ && asked_ >= 0)
            askAnsweredAt_ = ++tickets_;
    };
}

void CastController::updateStatus(int state, double positionSeconds, double durationSeconds, quint64 askedAt)
{
    // Shown as asked, or told by a status asked for after the request was answered: no longer pending.
    if (asked_ >= 0 && (state == asked_ || (askAnsweredAt_ > 0 && askedAt > askAnsweredAt_)))
        asked_ = -1;
    position_ = positionSeconds;
    state_ = state;
    if (durationSeconds >= 0.0)
        duration_ = durationSeconds;
    statusClock_.restart();
    emit statusChanged();
}

} // namespace kvr::ui::cast

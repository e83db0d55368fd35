#pragma once

#include "ui/cast/CastController.h"
#include "ui/cast/ReceiverNetwork.h"
#include "ui/cast/RequestOrder.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <optional>

namespace kvr::ui::cast {

// Plays media on an AirPlay receiver through AirPlay 1's HTTP control requests: the receiver fetches the URL
// itself, is driven with rate, scrub, volume and stop requests and is polled for its playback information.
// Pairing and AirPlay 2 are not supported. GUI thread only.
class AirPlayController : public CastController {
    Q_OBJECT

public:
    AirPlayController(const CastDevice& device, QObject* parent = nullptr);
    ~AirPlayController() override;

    void connectDevice() override;
    void load(const LoadRequest& request) override;
    void play() override;
    void pause() override;
    void stop() override;
    void seek(double seconds) override;
    void setVolume(double level) override;
    void disconnectDevice() override;

    // The session id sent with every request of this controller.
    const QString& sessionId() const { return sessionId_; }
    // Milliseconds between polls of the playback information; tests shorten it.
    void setPollInterval(int milliseconds) { pollTimer_.setInterval(milliseconds); }
    // The time a whole answer may take; tests shorten it.
    void setAnswerBound(int milliseconds) { network_.setAnswerBound(milliseconds); }
    bool isPolling() const { return pollTimer_.isActive(); }

    // A time of the playback information, in seconds: 0 when the key is absent or its value is no number;
    // nothing when the value cannot be a time (see reportedSeconds), which is told apart from a real 0.
    static std::optional<double> plistSeconds(const QByteArray& body, const QString& key);

private:
    // What came back for a request.
    struct Answer {
        // The HTTP status; 0 when no whole answer came, and for a redirect, which is no answer of the receiver's.
        int status = 0;
        // An answer came and cannot be read: too large, or it did not come whole (failure says which).
        bool broken = false;
        // The status as received, a redirect's too.
        int httpStatus = 0;
        QByteArray body;
        // Why it is no plain answer, for messages (see replyFailure); empty for a 2xx answer.
        QString failure;
        // Where a redirect pointed; it is never followed.
        std::optional<QUrl> redirect;
    };
    using ReplyHandler = std::function<void(const Answer& answer)>;

    void poll();
    // Sends one request; nothing reads its answer.
    QNetworkReply* request(
        const QByteArray& method, const QString& path, const QByteArray& body, const QByteArray& contentType);
    // handler gets what came back. Without a handler, a redirect is named in the cast log, since nothing else
    // would tell of it. Once disconnected, nothing more is read.
    QNetworkReply* sendRequest(const QByteArray& method, const QString& path, const QByteArray& body,
        const QByteArray& contentType, ReplyHandler handler);
    // A POST without a body on lane, in the order RequestOrder keeps; answered (if given) runs however it ended.
    void lanePost(
        RequestOrder::Lane lane, const QString& path, ReplyHandler handler = {}, std::function<void()> answered = {});
    // For each of keys, in one pass over an XML property list: the text of the first real or integer value, or
    // the word of the first true or false value, that follows it (white space of any kind between); nothing
    // when no value follows it.
    static QList<std::optional<QByteArray>> plistValues(QByteArrayView body, const QList<QByteArrayView>& keys);
    void handlePlayReply(const Answer& answer);
    // ticket: the statusAsked ticket of the request.
    void handlePlaybackInfo(const Answer& answer, quint64 ticket);
    // Stops polling and makes every answer to a poll or play request sent before now stale.
    void stopPolling();

    ReceiverNetwork network_;
    QTimer pollTimer_;
    QString sessionId_;
    bool hasPlayed_ = false;
    bool stopRequested_ = false;
    int failedPolls_ = 0;
    // Raised by load and whenever polling stops: a late answer about the previous item must not be read as
    // news about the current one (it could set hasPlayed and turn the next empty answer into an end).
    quint64 generation_ = 0;
    // Raised by disconnectDevice: nothing the closed session asked for is reported afterwards.
    quint64 connection_ = 0;
};

} // namespace kvr::ui::cast

#pragma once

#include "ui/cast/CastController.h"
#include "ui/cast/ReceiverNetwork.h"
#include "ui/cast/RequestOrder.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

class QNetworkReply;

namespace kvr::ui::cast {

// Plays media on a DLNA receiver (a UPnP AV media renderer) through SOAP calls to its AVTransport and, when it
// has one, RenderingControl service. The renderer fetches the media itself; playback is followed by polling
// the transport state and position once a second. GUI thread only.
class DlnaController : public CastController {
    Q_OBJECT

public:
    using Arguments = QList<QPair<QString, QString>>;
    using Values = QHash<QString, QString>;
    using ReplyHandler = std::function<void(const Values& values)>;

    DlnaController(const CastDevice& device, QObject* parent = nullptr);
    ~DlnaController() override;

    void connectDevice() override;
    void load(const LoadRequest& request) override;
    void play() override;
    void pause() override;
    void stop() override;
    void seek(double seconds) override;
    void setVolume(double level) override;
    void disconnectDevice() override;
    bool supportsVolume() const override;

    // Milliseconds between polls; tests shorten it.
    void setPollInterval(int milliseconds) { pollTimer_.setInterval(milliseconds); }
    // The time a whole answer may take; tests shorten it.
    void setAnswerBound(int milliseconds) { network_.setAnswerBound(milliseconds); }
    // How long after Play a start position is still sought; tests shorten it.
    void setStartSeekDeadline(int milliseconds) { startDeadlineMs_ = milliseconds; }
    // How long the renderer may report PLAYING at an unmoving position before the user is told; tests shorten
    // it.
    void setStallLimit(int milliseconds) { stallLimitMs_ = milliseconds; }
    bool isPolling() const { return pollTimer_.isActive(); }

    // Whole seconds as H:MM:SS; negative and non-numbers give 0:00:00.
    static QString formatHms(double seconds);
    // [-]H:MM:SS[.fff] to seconds. Nothing for a text that is not a time (not three parts, a field with a sign
    // of its own) or cannot be one (see reportedSeconds; a leading minus makes the whole time negative).
    static std::optional<double> parseHms(const QString& text);
    // What the user is told when the renderer plays on the spot.
    static QString stallNotice(const QString& receiver);
    // Escapes the markup characters and drops those XML 1.0 does not allow at all.
    static QString xmlEscape(const QString& text);
    // The DIDL-Lite item describing a load; its values are escaped once.
    static QString didlMetadata(const LoadRequest& request);
    // The text a renderer is given for a URL: fully percent-encoded, since many cannot fetch a decoded one.
    static QString urlText(const QUrl& url);

private:
    // A load on its way: what SetAVTransportURI carries, and the start position sought once it plays.
    struct PendingLoad {
        quint64 epoch = 0;
        Arguments arguments;
        bool seekAfterPlay = false;
        double startSeconds = 0.0;
    };

    // SetAVTransportURI, then Play; done once the URI has been answered.
    void sendLoad(const PendingLoad& load, RequestOrder::Done done);
    void poll();
    // ticket: the statusAsked ticket of the GetTransportInfo.
    void handleTransportInfo(const Values& values, quint64 generation, quint64 ticket);
    // seeksBefore: start seeks answered before the position was asked for; speed: the CurrentSpeed of the same
    // transport answer.
    void handlePositionInfo(
        const QString& transportState, const QString& speed, const Values& values, int seeksBefore, quint64 ticket);
    // Tells the user, once, when a renderer says PLAYING at full speed while its position stands still.
    void watchProgress(bool stillOnPurpose, double relTime);
    // Seeks to the pending start position once the renderer plays; the position to show for this report.
    double pursueStart(int state, double relTime, int seeksBefore);
    // A start seek counts in startSeeksAnswered once the renderer has answered it.
    void sendSeek(double seconds, bool start = false);
    // Builds the envelope and posts it; nothing reads the answer.
    QNetworkReply* postSoap(
        const QUrl& controlUrl, const QString& service, const QString& action, const Arguments& arguments);
    QNetworkReply* soapCall(const QUrl& controlUrl, const QString& service, const QString& action,
        const Arguments& arguments, ReplyHandler handler, bool fatal);
    // The call goes on lane in the order RequestOrder keeps, then runs answered (if given) however it ended.
    void laneCall(RequestOrder::Lane lane, const QUrl& controlUrl, const QString& service, const QString& action,
        const Arguments& arguments, ReplyHandler handler, std::function<void()> answered = {});
    void handleSoapReply(QNetworkReply* reply, const QString& action, const ReplyHandler& handler, bool fatal);
    // Why the renderer did not carry out a Stop, from its answer; empty when it did. playing: the renderer was
    // seen playing, paused or buffering the item when the Stop was sent.
    QString stopFailure(QNetworkReply* reply, bool playing);
    void fail(const QString& message);
    void stopPolling();

    ReceiverNetwork network_;
    QTimer pollTimer_;
    bool stopRequested_ = false;
    bool hasPlayed_ = false;
    int failedPolls_ = 0;
    // Raised by load and whenever polling stops: an answer to a poll or to the load's own calls sent before
    // then is about an older item, and a stale PLAYING would turn the next item's first STOPPED into its end.
    quint64 generation_ = 0;
    // Raised by disconnectDevice: nothing the closed session asked for is reported afterwards.
    quint64 connection_ = 0;
    // Raised by load, stop and disconnectDevice: an answer to a request made before changes nothing.
    quint64 epoch_ = 0;
    // Since when the renderer has said PLAYING at stallPosition_; noticed: the user has been told.
    QElapsedTimer stallClock_;
    double stallPosition_ = -1.0;
    bool stallNoticed_ = false;
    int stallLimitMs_ = 10000;
    // A start position not yet reached: renderers ignore a Seek while their transport is still
    // TRANSITIONING, so it is sent once a poll reports PLAYING, again while the renderer has not begun to
    // play, and once more when it did not take.
    bool startPending_ = false;
    double startSeconds_ = 0.0;
    int startSeeks_ = 0;
    // The one seek more for a renderer that plays elsewhere has been sent.
    bool startRetried_ = false;
    // The last start seek was answered without a fault.
    bool startSeekAccepted_ = false;
    // Only a position asked for after the renderer answered the last start seek tells whether it took: a
    // request sent later may still arrive first, on a connection of its own.
    int startSeeksAnswered_ = 0;
    QElapsedTimer startClock_;
    int startDeadlineMs_ = 10000;
};

} // namespace kvr::ui::cast

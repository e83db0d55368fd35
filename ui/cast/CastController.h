#pragma once

#include "ui/cast/CastDevice.h"
#include "ui/cast/LoadRequest.h"
#include "ui/cast/RequestOrder.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkReply;

namespace kvr::ui::cast {

// Drives one receiver for one cast session. The session creates the subclass for the receiver's type, calls
// the operations below and reads the status fields; only the controller writes them. Operations return
// nothing: a failure sets Error and is reported once through failed, recoverable events go through notice.
// GUI thread only.
class CastController : public QObject {
    Q_OBJECT

public:
    // A plain int, shared by every controller and read by the session.
    enum State : int { Idle = 0, Connecting = 1, Loading = 2, Buffering = 3, Playing = 4, Paused = 5, Error = 6 };

    CastController(const CastDevice& device, QObject* parent = nullptr);
    ~CastController() override;

    // Opens the control connection: Connecting at once, connected once load can be served.
    virtual void connectDevice() = 0;
    // Plays a copy of the request; a receiver that is not ready yet gets it once it is.
    virtual void load(const LoadRequest& request) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // Absolute position in seconds.
    virtual void seek(double seconds) = 0;
    // 0.0 to 1.0.
    virtual void setVolume(double level) = 0;
    // Stops the receiver's media and closes the connection; no failed follows for the closed connection.
    virtual void disconnectDevice() = 0;
    // Whether load delivers subtitleUrl as a selectable text track.
    virtual bool supportsSubtitleTracks() const;
    // Whether setVolume has an effect.
    virtual bool supportsVolume() const;
    // A Stop or a load has not been answered yet: a released controller lives until it has (or has timed
    // out), or its Stop would never leave.
    virtual bool hasRequestsToFinish() const;
    // A Stop waits, or is on its way and the receiver has not begun to answer it: a load sent to the receiver
    // now could reach it first, and be stopped. Once the answer has begun, the receiver has taken the Stop.
    bool stopOnItsWay() const { return order_.stopUnheard(); }
    // A Stop's outcome (stopped or stopFailed) is still to come.
    bool stopAwaited() const { return order_.stopPending(); }

    const CastDevice& device() const { return device_; }
    int state() const { return state_; }
    // Seconds, as last reported by or sent to the receiver.
    double position() const { return position_; }
    // Seconds; 0 until known.
    double duration() const { return duration_; }
    double volume() const { return volume_; }
    // Restarted with every write of state or position; invalid until the first one.
    const QElapsedTimer& statusClock() const { return statusClock_; }
    // The position now: while Playing it runs on from the last report with statusClock.
    double currentPosition() const;

    // What the user last asked for with play or pause (Playing or Paused) while the receiver has not shown it
    // yet: its state changes only with a status asked for after the request was answered, so until then it
    // still tells what was. -1 when nothing is pending.
    int requestedState() const;

    // A time a receiver reported, in seconds, when it can be one: a value that is not finite, negative or
    // beyond 100 hours comes from a damaged or hostile answer and is not taken (nothing).
    static std::optional<double> reportedSeconds(double seconds);

signals:
    // The receiver accepted the session and load is served at once.
    void connected();
    // State, position, duration or volume changed, or were refreshed unchanged.
    void statusChanged();
    // The media played to its end; state is already Idle.
    void ended();
    // The session failed; state is already Error. A complete, translated sentence naming the receiver.
    void failed(const QString& message);
    // Something worth telling the user that does not end the session.
    void notice(const QString& message);
    // The receiver answered the current load (accepted or refused it): it will not ask for the previous item
    // any more.
    void loadAnswered();
    // hasRequestsToFinish has turned false.
    void requestsFinished();
    // A line for the cast log alone: worth keeping, not worth interrupting the user with.
    void diagnostic(const QString& message);
    // The receiver did not carry out a Stop: it refused it, sent it elsewhere, or did not answer within the
    // transfer timeout. A complete, translated sentence: "<name> did not stop: <why>". Emitted for the Stop that
    // disconnectDevice sends too, so whoever released the controller still learns that the receiver plays on.
    void stopFailed(const QString& message);
    // The receiver carried out a Stop: it accepted it, or had nothing playing to stop.
    void stopped();

protected:
    // Every status the receiver reports: a negative duration means unknown and keeps the old one. askedAt: the
    // statusAsked ticket of the request that brought it (0 when not known).
    void updateStatus(int state, double positionSeconds, double durationSeconds, quint64 askedAt = 0);

    // play and pause: state is what the user asked for; call transportAnswered once the request has been
    // answered or has failed. A load or a stop forgets it.
    void askFor(int state);
    std::function<void()> transportAnswered();
    void forgetAsked() { asked_ = -1; }
    // A ticket for a status request about to be sent, handed back to updateStatus with its answer.
    quint64 statusAsked() { return ++tickets_; }

    CastDevice device_;
    int state_ = Idle;
    double position_ = 0.0;
    double duration_ = 0.0;
    double volume_ = 1.0;
    QElapsedTimer statusClock_;
    // The receiver's control requests, in the order it must apply them.
    RequestOrder order_;

    // Runs done once reply has finished; connected after the reply's own handler, so that runs first.
    void whenFinished(QNetworkReply* reply, RequestOrder::Done done);

    // What the user is told of a request the receiver answered with a redirect, which is never followed:
    // "<name> did not answer <request> (redirect to <target>) [HTTP <status>]".
    QString redirectMessage(const QString& request, int status, const QUrl& target) const;
    // "<name> did not answer <request> (<why>) [HTTP <status>]", without the status when none came.
    QString answerFailureMessage(const QString& request, int status, const QString& why) const;
    // Why reply brought no plain answer, for messages: "redirect to <target> [HTTP <status>]", "the answer is
    // larger than 1 MiB", "the answer was cut off" (its connection closed before its end), "no answer within <n>
    // s", "no complete answer within <n> s" (the answer began and had not ended in time), "HTTP <status>
    // <reason>" for any status outside 2xx, or the network's own error; empty for a whole 2xx answer.
    static QString replyFailure(const QNetworkReply* reply);
    // Tells the outcome of a Stop: stopped when why is empty, else stopFailed with why.
    void reportStop(const QString& why);
    // Sends a Stop through order_ as its own barrier: send posts it, and its reply's answer tells the outcome
    // through reportStop with what read makes of it.
    void sendStop(std::function<QNetworkReply*()> send, std::function<QString(QNetworkReply*)> read);

    // Emits diagnostic with message unless it went out before (or 32 others did): a receiver that redirects
    // every poll would otherwise fill the log.
    void logOnce(const QString& message);

private:
    // requestedState: the state asked for, the request's serial, and the ticket taken when its answer came
    // (0 while it is on its way). Tickets count status requests and answers in the order they happen.
    int asked_ = -1;
    quint64 askSerial_ = 0;
    quint64 askAnsweredAt_ = 0;
    quint64 tickets_ = 0;
    QSet<QString> logged_;
};

} // namespace kvr::ui::cast

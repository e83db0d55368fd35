/*
 * Drives a Cast receiver over a TLS socket: once the handshake is done it sends CONNECT and LAUNCH
 * for the default media player, learns the app's transport id from RECEIVER_STATUS, and then sends
 * LOAD and media commands to that transport. Incoming bytes are buffered and cut into frames, and
 * each frame goes through handleMessage by namespace to the receiver-status and media-status
 * handlers, which update state_, position_, duration_ and volume_. A heartbeat timer pings and
 * watches for silence, and a status-poll timer asks GET_STATUS while the app runs. connectionLost
 * schedules reconnects with a growing delay before giving up through fail. The closing_ flag mutes
 * disconnect and error reports while this class tears the socket down itself, and a load that
 * arrives before the app runs waits in loadPending_.
 */
#include "ui/cast/ChromecastController.h"

#include "ui/cast/CastFraming.h"
#include "ui/cast/ThisMachine.h"

#include <QJsonArray>
#include <QPointer>
#include <QRandomGenerator>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace kvr::ui::cast {

namespace {

// Protocol identifiers: receivers compare them byte for byte.
const QString kConnectionNs = QStringLiteral("urn:x-cast:com.google.cast.tp.connection");
const QString kHeartbeatNs = QStringLiteral("urn:x-cast:com.google.cast.tp.heartbeat");
const QString kReceiverNs = QStringLiteral("urn:x-cast:com.google.cast.receiver");
const QString kMediaNs = QStringLiteral("urn:x-cast:com.google.cast.media");
// Platform-level messages (connection, heartbeat, receiver) go to this id; media messages go to
// the app's transport id instead.
const QString kPlatform = QStringLiteral("receiver-0");
// The receiver's default media player app.
const QString kAppId = QStringLiteral("CC1AD845");
// Used whenever the device reports port 0.
constexpr quint16 kDefaultPort = 8009;
// Counts losses since the last completed TLS handshake, because launchApp resets the counter; the
// loss after the third reconnect fails the session.
constexpr int kMaxReconnects = 3;

// Every request starts from this object; callers add requestId and their own fields.
QJsonObject typed(const QString& type)
{
    return QJsonObject { { QStringLiteral("type"), type } };
}

} // namespace

// The sender id is drawn once, for example "sender-482913", and stays the same across reconnects
// of this controller.
ChromecastController::ChromecastController(const CastDevice& device, QObject* parent)
    : CastController(device, parent)
    , senderId_(QStringLiteral("sender-%1").arg(QRandomGenerator::global()->bounded(100000, 999999)))
{
    socket_.setPeerVerifyMode(QSslSocket::VerifyNone);
    // These intervals come from the default timings_; setTimings changes them later, running
    // timers included.
    heartbeatTimer_.setInterval(timings_.heartbeatMs);
    statusPollTimer_.setInterval(timings_.statusPollMs);
    // Single shot, because connectionLost schedules each attempt with its own delay.
    reconnectTimer_.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the back-off between attempts is a promise.
    reconnectTimer_.setTimerType(Qt::PreciseTimer);

    // The Cast handshake starts only once TLS is up; a failed handshake arrives through
    // errorOccurred instead.
    connect(&socket_, &QSslSocket::encrypted, this, &ChromecastController::launchApp);
    connect(&socket_, &QSslSocket::readyRead, this, &ChromecastController::onReadyRead);
    connect(&socket_, &QSslSocket::disconnected, this, [this] {
        // closing_ is set around every abort or disconnect this class makes itself, so only a drop
        // it did not cause counts as a loss.
        if (!closing_)
            connectionLost(tr("the connection closed"));
    });
    connect(&socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        // An established connection that drops is reported by disconnected.
        if (closing_ || socket_.state() == QAbstractSocket::ConnectedState)
            return;
        // This covers failures before the connection stands, such as a refused connection or a
        // failed handshake.
        connectionLost(socket_.errorString());
    });
    // Receivers present self-signed certificates.
    connect(&socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>&) { socket_.ignoreSslErrors(); });
    connect(&heartbeatTimer_, &QTimer::timeout, this, &ChromecastController::onHeartbeat);
    connect(&statusPollTimer_, &QTimer::timeout, this, &ChromecastController::onStatusPoll);
    // The reconnect timer runs the whole connect sequence again, including the this-machine check.
    connect(&reconnectTimer_, &QTimer::timeout, this, &ChromecastController::connectDevice);
}

ChromecastController::~ChromecastController()
{
    // Nothing is reported about a connection that goes away with its controller.
    closing_ = true;
    // The flag is set before abort so a disconnected signal raised during the abort reports
    // nothing.
    socket_.abort();
}

// Subtitles are sent as a text track in LOAD, and volume as a platform SET_VOLUME.
bool ChromecastController::supportsSubtitleTracks() const
{
    return true;
}

bool ChromecastController::supportsVolume() const
{
    return true;
}

void ChromecastController::setTimings(const Timings& timings)
{
    // silenceMs and reconnectStepMs are read at each use, so only the two intervals must be pushed
    // to the timers.
    timings_ = timings;
    heartbeatTimer_.setInterval(timings_.heartbeatMs);
    statusPollTimer_.setInterval(timings_.statusPollMs);
}

void ChromecastController::connectDevice()
{
    // Position is reset and statusClock_ restarted so nothing from the previous session appears to
    // keep running.
    state_ = Connecting;
    position_ = 0.0;
    statusClock_.restart();
    emit statusChanged();
    // The tail of a frame cut by a lost connection must not stand in front of the new stream.
    receiveBuffer_.clear();
    if (socket_.state() != QAbstractSocket::UnconnectedState) {
        // A socket left from an earlier attempt is aborted with closing_ held true, so the abort
        // raises no connectionLost; the old value is restored afterwards.
        const bool wasClosing = closing_;
        closing_ = true;
        socket_.abort();
        closing_ = wasClosing;
    }
    // Asked at every attempt: the address may have become this machine's since the last one.
    if (!device_.reachedOnThisMachine && isThisMachine(device_.address)) {
        // fail only reports; no socket is opened, so no reconnect follows.
        fail(thisMachineRefusal(device_.name, device_.address));
        return;
    }
    const quint16 port = device_.port == 0 ? kDefaultPort : device_.port;
    socket_.connectToHostEncrypted(device_.address.toString(), port);
}

// Only the latest request is kept: a second load before the app runs replaces the first, and
// handleReceiverStatus sends it when the transport id arrives.
void ChromecastController::load(const LoadRequest& request)
{
    request_ = request;
    loadPending_ = true;
    if (!transportId_.isEmpty())
        sendLoad();
}

void ChromecastController::play()
{
    // Like every media command, this is dropped silently while no transport id is known.
    sendMediaCommand(QStringLiteral("PLAY"));
}

void ChromecastController::pause()
{
    sendMediaCommand(QStringLiteral("PAUSE"));
}

void ChromecastController::stop()
{
    sendMediaCommand(QStringLiteral("STOP"));
}

void ChromecastController::seek(double seconds)
{
    QJsonObject object;
    object[QStringLiteral("currentTime")] = seconds;
    // resumeState keeps a paused player paused after the seek and a playing one playing.
    object[QStringLiteral("resumeState")]
        = state_ == Paused ? QStringLiteral("PLAYBACK_PAUSE") : QStringLiteral("PLAYBACK_START");
    sendMediaCommand(QStringLiteral("SEEK"), object);
    // The position is moved ahead of the receiver's answer so the shown time starts from the
    // target at once, even when the command was dropped.
    position_ = seconds;
    statusClock_.restart();
}

void ChromecastController::setVolume(double level)
{
    // For example, a level of 1.4 is sent as 1.0.
    volume_ = std::clamp(level, 0.0, 1.0);
    QJsonObject object = typed(QStringLiteral("SET_VOLUME"));
    // Kept so that a refusal carrying this id can be reported as a refused volume change.
    volumeRequestId_ = nextRequestId();
    object[QStringLiteral("requestId")] = volumeRequestId_;
    object[QStringLiteral("volume")] = QJsonObject { { QStringLiteral("level"), volume_ } };
    sendMessage(kReceiverNs, kPlatform, object);
}

void ChromecastController::disconnectDevice()
{
    // Set first so the disconnect this causes, and any error after it, is not taken for a lost
    // connection.
    closing_ = true;
    heartbeatTimer_.stop();
    statusPollTimer_.stop();
    reconnectTimer_.stop();
    if (socket_.state() == QAbstractSocket::ConnectedState) {
        if (!transportId_.isEmpty()) {
            // Order matters: media stop and the app connection's CLOSE go first, then the receiver
            // session's STOP, then the platform CLOSE; flush pushes them out before the
            // disconnect.
            sendMediaCommand(QStringLiteral("STOP"));
            sendMessage(kConnectionNs, transportId_, typed(QStringLiteral("CLOSE")));
        }
        if (!sessionId_.isEmpty()) {
            QJsonObject object = typed(QStringLiteral("STOP"));
            object[QStringLiteral("sessionId")] = sessionId_;
            object[QStringLiteral("requestId")] = nextRequestId();
            sendMessage(kReceiverNs, kPlatform, object);
        }
        sendMessage(kConnectionNs, kPlatform, typed(QStringLiteral("CLOSE")));
        socket_.flush();
        socket_.disconnectFromHost();
    }
    // With no transport id, later media commands and polls are dropped.
    transportId_.clear();
    state_ = Idle;
    statusClock_.restart();
    emit statusChanged();
}

void ChromecastController::launchApp()
{
    // A completed handshake ends the run of failed attempts.
    reconnectAttempts_ = 0;
    // Silence is measured from this connection, not from the one before.
    lastHeard_.restart();
    // CONNECT must precede every other platform message on the new socket.
    sendMessage(kConnectionNs, kPlatform, typed(QStringLiteral("CONNECT")));
    heartbeatTimer_.start();
    QJsonObject launch = typed(QStringLiteral("LAUNCH"));
    launch[QStringLiteral("appId")] = kAppId;
    // Recorded so that a refusal with this id, or with none, is read as the launch failing.
    launchRequestId_ = nextRequestId();
    launch[QStringLiteral("requestId")] = launchRequestId_;
    sendMessage(kReceiverNs, kPlatform, launch);
}

void ChromecastController::sendMessage(
    const QString& nameSpace, const QString& destinationId, const QJsonObject& object)
{
    cast::sendMessage(socket_, senderId_, nameSpace, destinationId, object);
}

// The object is taken by value so callers' fields, such as SEEK's currentTime, travel with the
// type and ids added here.
void ChromecastController::sendMediaCommand(const QString& type, QJsonObject object)
{
    if (transportId_.isEmpty())
        return;
    object[QStringLiteral("type")] = type;
    object[QStringLiteral("requestId")] = nextRequestId();
    if (mediaSessionId_ != 0)
        object[QStringLiteral("mediaSessionId")] = mediaSessionId_;
    sendMessage(kMediaNs, transportId_, object);
}

void ChromecastController::sendLoad()
{
    loadPending_ = false;
    // Marks the LOAD as unanswered so an IDLE without reason from the previous item is ignored in
    // handleMediaStatus.
    loadInFlight_ = true;
    // The session id belongs to the media loaded before: a command carrying it could be refused.
    mediaSessionId_ = 0;

    QJsonObject metadata;
    metadata[QStringLiteral("metadataType")] = request_.video ? 0 : 3;
    metadata[QStringLiteral("title")] = request_.title;
    if (!request_.artist.isEmpty())
        metadata[request_.video ? QStringLiteral("subtitle") : QStringLiteral("artist")] = request_.artist;

    // The encoded form: the receiver fetches it as a URI, and the decoded text is not one.
    const QString url = QString::fromLatin1(request_.url.toEncoded());
    QJsonObject media;
    media[QStringLiteral("contentId")] = url;
    media[QStringLiteral("contentUrl")] = url;
    media[QStringLiteral("streamType")] = QStringLiteral("BUFFERED");
    media[QStringLiteral("contentType")] = request_.contentType;
    media[QStringLiteral("metadata")] = metadata;
    if (request_.durationSeconds > 0.0)
        media[QStringLiteral("duration")] = request_.durationSeconds;

    // A live conversion always loads at 0; otherwise startSeconds 90 gives currentTime 90 and a
    // shown position of 90.
    const double startAt = request_.liveConversion ? 0.0 : request_.startSeconds;
    loadRequestId_ = nextRequestId();
    QJsonObject object = typed(QStringLiteral("LOAD"));
    object[QStringLiteral("requestId")] = loadRequestId_;
    object[QStringLiteral("autoplay")] = true;
    object[QStringLiteral("currentTime")] = startAt;

    if (request_.subtitleUrl.isValid()) {
        const QString language = request_.subtitleLanguage;
        QJsonObject track;
        // The track id and activeTrackIds must match for the subtitles to show from the start.
        track[QStringLiteral("trackId")] = 1;
        track[QStringLiteral("type")] = QStringLiteral("TEXT");
        track[QStringLiteral("subtype")] = QStringLiteral("SUBTITLES");
        track[QStringLiteral("trackContentId")] = QString::fromLatin1(request_.subtitleUrl.toEncoded());
        track[QStringLiteral("trackContentType")] = QStringLiteral("text/vtt");
        track[QStringLiteral("name")] = language.isEmpty() ? tr("Subtitles") : language;
        // An empty language gives the name "Subtitles" and the language "und".
        track[QStringLiteral("language")] = language.isEmpty() ? QStringLiteral("und") : language;
        media[QStringLiteral("tracks")] = QJsonArray { track };
        media[QStringLiteral("textTrackStyle")] = QJsonObject {
            { QStringLiteral("backgroundColor"), QStringLiteral("#00000000") },
            { QStringLiteral("edgeType"), QStringLiteral("OUTLINE") },
            { QStringLiteral("edgeColor"), QStringLiteral("#000000FF") },
            { QStringLiteral("foregroundColor"), QStringLiteral("#FFFFFFFF") },
        };
        object[QStringLiteral("activeTrackIds")] = QJsonArray { 1 };
    }
    object[QStringLiteral("media")] = media;

    // State, position and duration are set before the send so the player shows them right away.
    state_ = Loading;
    position_ = startAt;
    if (request_.durationSeconds > 0.0)
        duration_ = request_.durationSeconds;
    statusClock_.restart();
    emit statusChanged();
    sendMessage(kMediaNs, transportId_, object);
}

void ChromecastController::handleMessage(const QString& nameSpace, const QString& sourceId, const QJsonObject& object)
{
    const QString type = object.value(QStringLiteral("type")).toString();
    const QString reason = object.value(QStringLiteral("reason")).toString();
    if (nameSpace == kHeartbeatNs) {
        // The PONG goes back to whoever sent the PING.
        if (type == QLatin1String("PING"))
            sendMessage(kHeartbeatNs, sourceId, typed(QStringLiteral("PONG")));
    } else if (nameSpace == kConnectionNs) {
        // A CLOSE from the app's own transport, while this side is not closing, means the app went
        // away.
        if (type == QLatin1String("CLOSE") && sourceId == transportId_ && !closing_)
            appGone();
    } else if (nameSpace == kReceiverNs) {
        const int requestId = object.value(QStringLiteral("requestId")).toInt(-1);
        // A refusal without a request id can only be matched to the launch while that is still unanswered.
        const bool answersLaunch = launchRequestId_ >= 0 && (requestId == launchRequestId_ || requestId < 0);
        // For example, with launchRequestId_ 3, INVALID_REQUEST with id 3 or no id fails the
        // launch; once the app runs and the id is -1, the same message only gives a notice.
        if (type == QLatin1String("RECEIVER_STATUS")) {
            handleReceiverStatus(object);
        } else if (type == QLatin1String("LAUNCH_ERROR")
            || (type == QLatin1String("INVALID_REQUEST") && answersLaunch)) {
            fail(tr("%1 could not start its media player: %2").arg(device_.name, reason));
        } else if (type == QLatin1String("INVALID_REQUEST")) {
            // A refused volume change (or other platform request) leaves the media playing.
            const QString why = reason.isEmpty() ? type : reason;
            // Any other refused platform request gets the generic wording.
            const QString message = requestId >= 0 && requestId == volumeRequestId_
                ? tr("%1 did not accept a volume change (%2)").arg(device_.name, why)
                : tr("%1 did not accept a command (%2)").arg(device_.name, why);
            spdlog::warn("ChromecastController: {}", message.toStdString());
            emit notice(message);
        }
    } else if (nameSpace == kMediaNs) {
        if (type == QLatin1String("MEDIA_STATUS")) {
            handleMediaStatus(object);
        } else if (type == QLatin1String("INVALID_REQUEST")
            && object.value(QStringLiteral("requestId")).toInt(-1) != loadRequestId_) {
            // A refused pause or seek (for instance one sent before the new media had its session id) leaves
            // the media playing: it is worth a word, not the end of the cast.
            emit notice(tr("%1 did not accept a command (%2)").arg(device_.name, reason.isEmpty() ? type : reason));
        } else if (type == QLatin1String("LOAD_FAILED") || type == QLatin1String("LOAD_CANCELLED")
            || type == QLatin1String("INVALID_REQUEST")) {
            loadInFlight_ = false;
            // A cancelled load ends the in-flight wait without failing the session.
            if (type != QLatin1String("LOAD_CANCELLED"))
                fail(tr("%1 could not play this media (%2)").arg(device_.name, reason.isEmpty() ? type : reason));
        }
    }
}

void ChromecastController::handleReceiverStatus(const QJsonObject& object)
{
    const QJsonObject status = object.value(QStringLiteral("status")).toObject();
    const QJsonObject volume = status.value(QStringLiteral("volume")).toObject();
    if (volume.contains(QStringLiteral("level"))) {
        // Muted is reported as level 0.
        volume_ = volume.value(QStringLiteral("muted")).toBool() ? 0.0
                                                                 : volume.value(QStringLiteral("level")).toDouble(0.0);
        emit statusChanged();
    }

    QString found;
    const QJsonArray applications = status.value(QStringLiteral("applications")).toArray();
    // If several entries carry the media app's id, the last one wins, for both transport and
    // session id.
    for (const QJsonValue& entry : applications) {
        const QJsonObject app = entry.toObject();
        if (app.value(QStringLiteral("appId")).toString() != kAppId)
            continue;
        found = app.value(QStringLiteral("transportId")).toString();
        sessionId_ = app.value(QStringLiteral("sessionId")).toString();
    }

    if (found.isEmpty()) {
        // No media app among the applications: if one was connected, it has gone.
        if (!transportId_.isEmpty() && !closing_)
            appGone();
        return;
    }
    // A repeated status for the same transport must not send CONNECT again or emit connected
    // again.
    if (found == transportId_)
        return;
    // The app runs: the launch has had its answer.
    launchRequestId_ = -1;
    transportId_ = found;
    // The app's own connection must be opened before media messages reach it; polling starts with
    // it.
    sendMessage(kConnectionNs, transportId_, typed(QStringLiteral("CONNECT")));
    statusPollTimer_.start();
    // Only the connect phase turns into Idle; a state already reached in playback is left as it
    // is.
    if (state_ == Connecting) {
        state_ = Idle;
        statusClock_.restart();
        emit statusChanged();
    }
    // Emitted for every new transport, so also after each reconnect.
    emit connected();
    if (loadPending_)
        sendLoad();
}

std::optional<double> ChromecastController::statusSeconds(const QJsonValue& value)
{
    // A JSON null or a string gives no value, so the caller keeps its own fallback.
    if (!value.isDouble())
        return std::nullopt;
    return reportedSeconds(value.toDouble());
}

void ChromecastController::handleMediaStatus(const QJsonObject& object)
{
    const QJsonArray statuses = object.value(QStringLiteral("status")).toArray();
    if (statuses.isEmpty())
        return;
    // Only the first media status entry is read.
    const QJsonObject entry = statuses.first().toObject();
    if (entry.contains(QStringLiteral("mediaSessionId")))
        mediaSessionId_ = entry.value(QStringLiteral("mediaSessionId")).toInt(0);

    const QString playerState = entry.value(QStringLiteral("playerState")).toString();
    // The answer to the LOAD: the previous item is not asked for any more.
    if (loadInFlight_ && object.value(QStringLiteral("requestId")).toInt(-1) == loadRequestId_) {
        // A slot of loadAnswered may delete this controller, and the guard stops all further work
        // on it.
        QPointer<ChromecastController> alive(this);
        emit loadAnswered();
        if (!alive)
            return;
    }
    // A time that cannot be one leaves the position as it was and the duration unknown.
    const double time = statusSeconds(entry.value(QStringLiteral("currentTime"))).value_or(position_);
    double duration = -1.0;
    const std::optional<double> reported
        = statusSeconds(entry.value(QStringLiteral("media")).toObject().value(QStringLiteral("duration")));
    if (reported && *reported > 0.0)
        duration = *reported;

    const QJsonObject volume = entry.value(QStringLiteral("volume")).toObject();
    // A muted volume leaves volume_ as it was, unlike a receiver status, which sets 0.
    if (volume.contains(QStringLiteral("level")) && !volume.value(QStringLiteral("muted")).toBool())
        volume_ = volume.value(QStringLiteral("level")).toDouble(0.0);

    if (playerState == QLatin1String("PLAYING")) {
        // PLAYING and PAUSED end the wait for the load; BUFFERING does not.
        loadInFlight_ = false;
        updateStatus(Playing, time, duration);
    } else if (playerState == QLatin1String("PAUSED")) {
        loadInFlight_ = false;
        updateStatus(Paused, time, duration);
    } else if (playerState == QLatin1String("BUFFERING")) {
        updateStatus(Buffering, time, duration);
    } else if (playerState == QLatin1String("IDLE")) {
        const QString reason = entry.value(QStringLiteral("idleReason")).toString();
        // The receiver reports the previous media as idle before it starts on the new one.
        if (loadInFlight_ && reason.isEmpty())
            return;
        loadInFlight_ = false;
        // FINISHED ends the item, ERROR fails it without going through fail, and any other reason
        // just goes idle.
        if (reason == QLatin1String("FINISHED")) {
            updateStatus(Idle, time, duration);
            emit ended();
        } else if (reason == QLatin1String("ERROR")) {
            updateStatus(Error, time, duration);
            emit failed(
                tr("%1 reported a playback error (unsupported format or the stream stopped)").arg(device_.name));
        } else {
            updateStatus(Idle, time, duration);
        }
    }
}

void ChromecastController::appGone()
{
    // Cleared first so no media command or poll is sent to the app that has gone.
    transportId_.clear();
    fail(tr("%1 closed the media app").arg(device_.name));
}

void ChromecastController::fail(const QString& message)
{
    // Neither timers nor socket are touched, and statusChanged is emitted before failed.
    spdlog::warn("ChromecastController: {}", message.toStdString());
    state_ = Error;
    statusClock_.restart();
    emit statusChanged();
    emit failed(message);
}

void ChromecastController::onHeartbeat()
{
    // Every readyRead restarts lastHeard_, so any incoming data counts; with a 10 s silence limit
    // and a 5 s ping, a dead receiver is noticed 10 to 15 s after its last byte.
    if (lastHeard_.isValid() && lastHeard_.elapsed() > timings_.silenceMs) {
        connectionLost(tr("the receiver stopped answering"));
        return;
    }
    sendMessage(kHeartbeatNs, kPlatform, typed(QStringLiteral("PING")));
}

void ChromecastController::onStatusPoll()
{
    if (!transportId_.isEmpty())
        sendMediaCommand(QStringLiteral("GET_STATUS"));
}

void ChromecastController::onReadyRead()
{
    // Bytes of an incomplete frame stay in receiveBuffer_ until later reads complete it.
    receiveBuffer_.append(socket_.readAll());
    lastHeard_.restart();
    cutFrames(
        receiveBuffer_,
        [this](const QString& nameSpace, const QString& sourceId, const QJsonObject& object) {
            handleMessage(nameSpace, sourceId, object);
        },
        [this](const QString& reason) { connectionLost(reason); });
}

void ChromecastController::connectionLost(const QString& reason)
{
    heartbeatTimer_.stop();
    statusPollTimer_.stop();
    transportId_.clear();
    receiveBuffer_.clear();
    // Whatever the outcome, this connection is done with: nothing it still says, and not its closing, may
    // be reported again (a silent receiver that hangs up later would otherwise fail the session twice).
    closing_ = true;
    // Aborted under closing_ so this abort raises no second report; the flag is cleared afterwards
    // so the next connection's events count again.
    socket_.abort();
    closing_ = false;
    // Three reconnects are tried per run of losses without a completed handshake; the fourth loss
    // fails.
    if (reconnectAttempts_ >= kMaxReconnects) {
        fail(tr("Lost the connection to %1: %2").arg(device_.name, reason));
        return;
    }
    const int attempt = ++reconnectAttempts_;
    spdlog::info("ChromecastController: connection to {} lost ({}), reconnect {}/{}", device_.name.toStdString(),
        reason.toStdString(), attempt, kMaxReconnects);
    emit notice(
        tr("Connection to %1 lost (%2) — reconnecting (%3/3)").arg(device_.name, reason, QString::number(attempt)));
    // The delay grows with each attempt: with a 2000 ms step, the waits are 2000, 4000 and 6000
    // ms.
    reconnectTimer_.start(attempt * timings_.reconnectStepMs);
}

} // namespace kvr::ui::cast

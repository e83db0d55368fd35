#include "ui/cast/AirPlayController.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace kvr::ui::cast {

namespace {

constexpr int kTransferTimeoutMs = 8000;
constexpr int kPollIntervalMs = 1000;
constexpr int kFailedPollsLimit = 5;
constexpr quint16 kDefaultPort = 7000;

} // namespace

AirPlayController::AirPlayController(const CastDevice& device, QObject* parent)
    : CastController(device, parent)
    , network_(kTransferTimeoutMs, this)
    , sessionId_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
{
    pollTimer_.setInterval(kPollIntervalMs);
    pollTimer_.setSingleShot(false);
    connect(&pollTimer_, &QTimer::timeout, this, &AirPlayController::poll);
    network_.setThisMachineAllowed(device.reachedOnThisMachine);
}

AirPlayController::~AirPlayController() = default;

void AirPlayController::connectDevice()
{
    state_ = Connecting;
    position_ = 0.0;
    statusClock_.restart();
    emit statusChanged();
    sendRequest("GET", QStringLiteral("/server-info"), {}, {}, [this](const Answer& answer) {
        position_ = 0.0;
        if (answer.status == 0) {
            state_ = Error;
            statusClock_.restart();
            emit statusChanged();
            // A redirect is named: something answered, only not the receiver; so is an answer that came and
            // cannot be read.
            const QString request = QStringLiteral("GET /server-info");
            if (answer.redirect)
                emit failed(redirectMessage(request, answer.httpStatus, *answer.redirect));
            else if (answer.broken)
                emit failed(answerFailureMessage(request, answer.httpStatus, answer.failure));
            else
                emit failed(tr("%1 did not answer").arg(device_.name));
            return;
        }
        // Any HTTP status at all (403, 404 too) means the receiver is there.
        state_ = Idle;
        statusClock_.restart();
        emit statusChanged();
        emit connected();
    });
}

void AirPlayController::load(const LoadRequest& request)
{
    stopPolling();
    forgetAsked();
    hasPlayed_ = false;
    stopRequested_ = false;

    double fraction = 0.0;
    if (!request.liveConversion && request.durationSeconds > 0.0)
        fraction = std::clamp(request.startSeconds / request.durationSeconds, 0.0, 1.0);
    if (!std::isfinite(fraction))
        fraction = 0.0;
    // Fixed notation through QString::number: QLocale would write "0,250000" under a German locale.
    const QByteArray body = "Content-Location: " + request.url.toEncoded()
        + "\nStart-Position: " + QString::number(fraction, 'f', 6).toLatin1() + "\n";

    state_ = Loading;
    position_ = request.liveConversion ? 0.0 : request.startSeconds;
    if (request.durationSeconds > 0.0)
        duration_ = request.durationSeconds;
    statusClock_.restart();
    emit statusChanged();

    const quint64 generation = generation_;
    order_.barrier(false, [this, body, generation](RequestOrder::Done done) {
        QNetworkReply* reply = sendRequest(
            "POST", QStringLiteral("/play"), body, "text/parameters", [this, generation](const Answer& answer) {
                if (generation != generation_)
                    return;
                emit loadAnswered();
                if (generation == generation_)
                    handlePlayReply(answer);
            });
        whenFinished(reply, std::move(done));
    });
}

void AirPlayController::play()
{
    askFor(Playing);
    lanePost(RequestOrder::Transport, QStringLiteral("/rate?value=1.000000"), {}, transportAnswered());
}

void AirPlayController::pause()
{
    askFor(Paused);
    lanePost(RequestOrder::Transport, QStringLiteral("/rate?value=0.000000"), {}, transportAnswered());
}

void AirPlayController::stop()
{
    forgetAsked();
    stopRequested_ = true;
    stopPolling();
    // Its outcome is told even once the session has let this controller go: a receiver that refuses the Stop
    // plays on, and the user must know.
    sendStop([this] { return request("POST", QStringLiteral("/stop"), {}, {}); },
        [](QNetworkReply* reply) { return replyFailure(reply); });
    state_ = Idle;
    position_ = 0.0;
    statusClock_.restart();
    emit statusChanged();
}

void AirPlayController::seek(double seconds)
{
    lanePost(RequestOrder::Seek, QStringLiteral("/scrub?position=%1").arg(QString::number(seconds, 'f', 3)));
    position_ = seconds;
    statusClock_.restart();
}

void AirPlayController::setVolume(double level)
{
    volume_ = std::clamp(level, 0.0, 1.0);
    if (!std::isfinite(volume_))
        volume_ = 1.0;
    lanePost(RequestOrder::Volume, QStringLiteral("/volume?volume=%1").arg(QString::number(volume_, 'f', 3)),
        [this](const Answer& answer) {
            if (answer.redirect)
                logOnce(redirectMessage(QStringLiteral("POST /volume"), answer.httpStatus, *answer.redirect));
            if (answer.broken)
                emit notice(answerFailureMessage(QStringLiteral("POST /volume"), answer.httpStatus, answer.failure));
            else if (answer.status != 200)
                emit notice(tr("%1 does not accept volume changes over AirPlay 1 — use its remote").arg(device_.name));
        });
}

void AirPlayController::disconnectDevice()
{
    // A rate request still on its way would start the receiver again after the cast has ended.
    const bool mustStop = (state_ != Idle && state_ != Error) || order_.transportPending();
    order_.dropWaiting();
    if (mustStop)
        stop();
    stopPolling();
    ++connection_;
}

void AirPlayController::poll()
{
    const quint64 generation = generation_;
    const quint64 ticket = statusAsked();
    sendRequest("GET", QStringLiteral("/playback-info"), {}, {}, [this, generation, ticket](const Answer& answer) {
        if (generation == generation_)
            handlePlaybackInfo(answer, ticket);
    });
}

void AirPlayController::lanePost(
    RequestOrder::Lane lane, const QString& path, ReplyHandler handler, std::function<void()> answered)
{
    order_.submit(lane,
        [this, path, handler = std::move(handler), answered = std::move(answered)](RequestOrder::Done done) mutable {
            whenFinished(sendRequest("POST", path, {}, {}, std::move(handler)), [answered, done] {
                if (answered)
                    answered();
                done();
            });
        });
}

QNetworkReply* AirPlayController::request(
    const QByteArray& method, const QString& path, const QByteArray& body, const QByteArray& contentType)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(device_.address.toString());
    url.setPort(device_.port == 0 ? kDefaultPort : device_.port);
    const qsizetype question = path.indexOf(QLatin1Char('?'));
    if (question < 0) {
        url.setPath(path);
    } else {
        url.setPath(path.left(question));
        url.setQuery(path.mid(question + 1));
    }

    QNetworkRequest request(url);
    // Protocol identifiers: receivers expect these exact names and values.
    request.setRawHeader("User-Agent", "MediaControl/1.0");
    request.setRawHeader("X-Apple-Session-ID", sessionId_.toLatin1());
    if (!contentType.isEmpty())
        request.setRawHeader("Content-Type", contentType);
    return network_.sendCustomRequest(request, method, body);
}

QNetworkReply* AirPlayController::sendRequest(const QByteArray& method, const QString& path, const QByteArray& body,
    const QByteArray& contentType, ReplyHandler handler)
{
    QNetworkReply* reply = request(method, path, body, contentType);
    const quint64 connection = connection_;
    const QString named = QString::fromLatin1(method) + QLatin1Char(' ') + path;
    connect(reply, &QNetworkReply::finished, this, [this, reply, connection, named, handler = std::move(handler)] {
        reply->deleteLater();
        if (connection != connection_)
            return;
        Answer answer;
        answer.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.failure = replyFailure(reply);
        // The receiver answers where it is asked: an answer sending the request elsewhere is none, and one cut
        // off after its status line, or past the size bound, is none either.
        answer.redirect = ReceiverNetwork::redirectTarget(reply);
        if (!answer.redirect && ReceiverNetwork::answeredWhole(reply)) {
            answer.status = answer.httpStatus;
            // Within the answer bound: the network kept no more.
            answer.body = ReceiverNetwork::body(reply);
        }
        answer.broken = !answer.redirect && !ReceiverNetwork::answeredWhole(reply)
            && (answer.httpStatus != 0 || ReceiverNetwork::tooLarge(reply));
        if (handler) {
            handler(answer);
            return;
        }
        // Nothing else reads this answer: the log names a redirect, and an answer that cannot be read.
        if (answer.redirect)
            logOnce(redirectMessage(named, answer.httpStatus, *answer.redirect));
        else if (answer.broken)
            logOnce(answerFailureMessage(named, answer.httpStatus, answer.failure));
    });
    return reply;
}

QList<std::optional<QByteArray>> AirPlayController::plistValues(QByteArrayView body, const QList<QByteArrayView>& keys)
{
    // One pass, whatever the body holds: each search goes on from where the last one ended, and a search that
    // finds nothing ends the pass, since nothing later could match.
    QList<std::optional<QByteArray>> values(keys.size());
    const auto isSpace
        = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    qsizetype at = 0;
    while (true) {
        const qsizetype close = body.indexOf("</key>", at);
        if (close < 0)
            break;
        // The name runs from the last "<key>" before the close, and after the close before it: a name holds
        // neither (so "<key><key>rate</key>" names rate).
        const qsizetype open = body.sliced(at, close - at).lastIndexOf("<key>");
        const qsizetype from = at + open + 5;
        at = close + 6;
        if (open < 0)
            continue;
        const QByteArrayView name = body.sliced(from, close - from);
        const qsizetype which = keys.indexOf(name);
        if (which < 0 || values[which])
            continue;
        qsizetype v = at;
        while (v < body.size() && isSpace(body[v]))
            ++v;
        const QByteArrayView rest = body.sliced(v);
        for (const char* tag : { "<real>", "<integer>" }) {
            const QByteArrayView start(tag);
            if (!rest.startsWith(start))
                continue;
            const qsizetype end = rest.indexOf('<', start.size());
            if (end >= 0)
                values[which] = rest.sliced(start.size(), end - start.size()).trimmed().toByteArray();
        }
        for (const char* word : { "true", "false" }) {
            const QByteArrayView value(word);
            if (!rest.startsWith('<') || !rest.sliced(1).startsWith(value))
                continue;
            qsizetype e = 1 + value.size();
            while (e < rest.size() && isSpace(rest[e]))
                ++e;
            if (rest.sliced(e).startsWith("/>"))
                values[which] = value.toByteArray();
        }
    }
    return values;
}

namespace {

// A number of the playback information: -1 when absent, 0 when it is no finite number.
double plistNumber(const std::optional<QByteArray>& text)
{
    if (!text)
        return -1.0;
    bool ok = false;
    const double value = QString::fromUtf8(*text).toDouble(&ok);
    // "nan" or "inf" would poison every position the session computes.
    return ok && std::isfinite(value) ? value : 0.0;
}

std::optional<double> plistTime(const std::optional<QByteArray>& text)
{
    if (!text)
        return 0.0;
    bool ok = false;
    const double value = QString::fromUtf8(*text).toDouble(&ok);
    return ok ? CastController::reportedSeconds(value) : 0.0;
}

} // namespace

std::optional<double> AirPlayController::plistSeconds(const QByteArray& body, const QString& key)
{
    const QByteArray name = key.toUtf8();
    return plistTime(plistValues(body, { name }).constFirst());
}

void AirPlayController::handlePlayReply(const Answer& answer)
{
    const int status = answer.status;
    if (status == 200) {
        pollTimer_.start();
        return;
    }
    state_ = Error;
    position_ = 0.0;
    statusClock_.restart();
    emit statusChanged();
    if (status == 401 || status == 403 || status == 470) {
        emit failed(tr("%1 refused to play (HTTP %2). Its AirPlay settings must allow access to everyone on the "
                       "same network without a password; receivers that require pairing need AirPlay 2, which is "
                       "not supported yet.")
                        .arg(device_.name, QString::number(status)));
    } else if (answer.redirect || answer.broken) {
        const QString why = answer.redirect ? ReceiverNetwork::redirectText(*answer.redirect) : answer.failure;
        emit failed(tr("%1 could not start playback (%2)").arg(device_.name, why)
            + (answer.httpStatus != 0 ? QStringLiteral(" [HTTP %1]").arg(answer.httpStatus) : QString()));
    } else {
        emit failed(tr("%1 could not start playback (HTTP %2)").arg(device_.name, QString::number(status)));
    }
}

void AirPlayController::handlePlaybackInfo(const Answer& answer, quint64 ticket)
{
    if (answer.redirect)
        logOnce(redirectMessage(QStringLiteral("GET /playback-info"), answer.httpStatus, *answer.redirect));
    const QByteArray& body = answer.body;
    if (answer.status != 200) {
        if (++failedPolls_ >= kFailedPollsLimit) {
            stopPolling();
            state_ = Error;
            statusClock_.restart();
            emit statusChanged();
            // An answer that came and cannot be read is named.
            emit failed(answer.broken ? tr("%1 stopped answering (%2)").arg(device_.name, answer.failure)
                                      : tr("%1 stopped answering").arg(device_.name));
        }
        return;
    }
    failedPolls_ = 0;
    const QList<std::optional<QByteArray>> values
        = plistValues(body, { "duration", "position", "rate", "readyToPlay" });
    const std::optional<double> duration = plistTime(values[0]);
    const std::optional<double> position = plistTime(values[1]);
    const double rate = plistNumber(values[2]);
    // Any layout of white space between the key and its value; a missing key means not ready.
    const bool ready = values[3] == QByteArray("true");

    // A duration that cannot be one is unknown, never the end: only a real 0 (or none at all) ends the item.
    if (duration && *duration <= 0.0 && hasPlayed_ && !stopRequested_) {
        stopPolling();
        hasPlayed_ = false;
        state_ = Idle;
        statusClock_.restart();
        emit statusChanged();
        emit ended();
    } else if ((!duration || *duration > 0.0) && ready) {
        const double at = position.value_or(position_);
        const double length = duration.value_or(-1.0);
        if (rate > 0.0) {
            hasPlayed_ = true;
            updateStatus(Playing, at, length, ticket);
        } else {
            updateStatus(Paused, at, length, ticket);
        }
    } else {
        state_ = Buffering;
        statusClock_.restart();
        emit statusChanged();
    }
}

void AirPlayController::stopPolling()
{
    pollTimer_.stop();
    ++generation_;
}

} // namespace kvr::ui::cast

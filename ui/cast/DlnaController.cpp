#include "ui/cast/DlnaController.h"

#include "ui/cast/BoundedXmlReader.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cmath>

namespace kvr::ui::cast {

namespace {

constexpr int kTransferTimeoutMs = 6000;
constexpr int kPollIntervalMs = 1000;
constexpr int kFailedPollsLimit = 5;
// A start seek that leaves the renderer further than this from its target is sent again, once.
constexpr double kStartToleranceSeconds = 3.0;
// A renderer that reports less than this has not begun to play the item.
constexpr double kNotBegunSeconds = 1.0;

const QString kAvTransport = QStringLiteral("AVTransport");
const QString kRenderingControl = QStringLiteral("RenderingControl");

DlnaController::Arguments instance()
{
    return { { QStringLiteral("InstanceID"), QStringLiteral("0") } };
}

DlnaController::Arguments master()
{
    return { { QStringLiteral("InstanceID"), QStringLiteral("0") },
        { QStringLiteral("Channel"), QStringLiteral("Master") } };
}

bool isPollAction(const QString& action)
{
    return action == QLatin1String("GetPositionInfo") || action == QLatin1String("GetTransportInfo");
}

// Characters XML 1.0 allows in a document at all.
bool allowedInXml(char32_t c)
{
    if (c < 0x20)
        return c == 0x9 || c == 0xA || c == 0xD;
    if (c >= 0xD800 && c <= 0xDFFF)
        return false;
    return c != 0xFFFE && c != 0xFFFF;
}

// What a SOAP answer holds: the values of its response element, or the UPnP fault it reports.
struct SoapAnswer {
    DlnaController::Values values;
    QString faultCode;
    QString faultDescription;
};

// A SOAP answer is a few elements deep and a few dozen long; reading stops well past that.
constexpr int kMaxSoapDepth = 32;
constexpr int kMaxSoapTokens = 4096;

SoapAnswer readSoapAnswer(const QByteArray& body)
{
    SoapAnswer answer;
    BoundedXmlReader xml(body, kMaxSoapDepth, kMaxSoapTokens);
    int depth = 0;
    int responseDepth = -1;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const int elementDepth = depth + 1;
            const QStringView name = xml.name();
            if (name.endsWith(QLatin1String("Response"))) {
                responseDepth = elementDepth;
                depth = elementDepth;
            } else if (name == QLatin1String("errorCode")) {
                answer.faultCode = xml.readElementText(false);
            } else if (name == QLatin1String("errorDescription")) {
                answer.faultDescription = xml.readElementText(false);
            } else if (responseDepth > 0 && responseDepth == depth) {
                const QString key = name.toString();
                answer.values.insert(key, xml.readElementText(false));
            } else {
                depth = elementDepth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return answer;
}

} // namespace

DlnaController::DlnaController(const CastDevice& device, QObject* parent)
    : CastController(device, parent)
    , network_(kTransferTimeoutMs, this)
{
    pollTimer_.setInterval(kPollIntervalMs);
    pollTimer_.setSingleShot(false);
    connect(&pollTimer_, &QTimer::timeout, this, &DlnaController::poll);
    network_.setThisMachineAllowed(device.reachedOnThisMachine);
}

DlnaController::~DlnaController() = default;

bool DlnaController::supportsVolume() const
{
    return device_.renderingControlUrl.isValid();
}

void DlnaController::connectDevice()
{
    state_ = Connecting;
    position_ = 0.0;
    statusClock_.restart();
    emit statusChanged();
    soapCall(
        device_.avTransportUrl, kAvTransport, QStringLiteral("GetTransportInfo"), instance(),
        [this](const Values&) {
            state_ = Idle;
            position_ = 0.0;
            statusClock_.restart();
            emit statusChanged();
            emit connected();
        },
        true);
    if (device_.renderingControlUrl.isValid()) {
        soapCall(
            device_.renderingControlUrl, kRenderingControl, QStringLiteral("GetVolume"), master(),
            [this](const Values& values) {
                volume_ = values.value(QStringLiteral("CurrentVolume")).toInt() / 100.0;
                emit statusChanged();
            },
            false);
    }
}

void DlnaController::load(const LoadRequest& request)
{
    const bool replacing = state_ == Loading || state_ == Buffering || state_ == Playing || state_ == Paused;
    stopPolling();
    forgetAsked();
    ++epoch_;
    stopRequested_ = false;
    hasPlayed_ = false;
    stallClock_.invalidate();
    stallNoticed_ = false;

    state_ = Loading;
    position_ = request.liveConversion ? 0.0 : request.startSeconds;
    if (request.durationSeconds > 0.0)
        duration_ = request.durationSeconds;
    statusClock_.restart();
    emit statusChanged();

    Arguments arguments = instance();
    arguments.append({ QStringLiteral("CurrentURI"), urlText(request.url) });
    arguments.append({ QStringLiteral("CurrentURIMetaData"), didlMetadata(request) });
    const PendingLoad pending { epoch_, arguments, !request.liveConversion && request.startSeconds > 1.0,
        request.startSeconds };
    // The URI goes once everything asked for the previous item is answered, and the load's own Play before
    // anything asked after it.
    order_.barrier(false, [this, pending, replacing](RequestOrder::Done done) {
        if (!replacing) {
            sendLoad(pending, std::move(done));
            return;
        }
        // A renderer that holds an item is stopped first: gmediarender, for one, takes a Play that comes while it
        // still settles a seek for a resume, and plays the old item on under the new one's name.
        QNetworkReply* stopped = postSoap(device_.avTransportUrl, kAvTransport, QStringLiteral("Stop"), instance());
        connect(stopped, &QNetworkReply::finished, this, [this, stopped, pending, done]() {
            stopped->deleteLater();
            // A newer load or a stop has taken this one's place.
            if (pending.epoch != epoch_) {
                done();
                return;
            }
            sendLoad(pending, done);
        });
    });
}

void DlnaController::sendLoad(const PendingLoad& load, RequestOrder::Done done)
{
    const quint64 epoch = load.epoch;
    QNetworkReply* reply = soapCall(
        device_.avTransportUrl, kAvTransport, QStringLiteral("SetAVTransportURI"), load.arguments,
        [this, epoch, seekAfterPlay = load.seekAfterPlay, startSeconds = load.startSeconds](const Values&) {
            if (epoch != epoch_)
                return;
            emit loadAnswered();
            if (epoch != epoch_)
                return;
            order_.sendNow(
                RequestOrder::Transport, [this, epoch, seekAfterPlay, startSeconds](RequestOrder::Done playDone) {
                    Arguments play = instance();
                    play.append({ QStringLiteral("Speed"), QStringLiteral("1") });
                    QNetworkReply* playReply = soapCall(
                        device_.avTransportUrl, kAvTransport, QStringLiteral("Play"), play,
                        [this, epoch, seekAfterPlay, startSeconds](const Values&) {
                            if (epoch != epoch_)
                                return;
                            if (seekAfterPlay) {
                                startPending_ = true;
                                startSeconds_ = startSeconds;
                                startSeeks_ = 0;
                                startSeeksAnswered_ = 0;
                                startRetried_ = false;
                                startSeekAccepted_ = false;
                                startClock_.start();
                            }
                            pollTimer_.start();
                        },
                        true);
                    whenFinished(playReply, std::move(playDone));
                });
        },
        true);
    whenFinished(reply, std::move(done));
}

void DlnaController::play()
{
    Arguments arguments = instance();
    arguments.append({ QStringLiteral("Speed"), QStringLiteral("1") });
    const quint64 epoch = epoch_;
    askFor(Playing);
    laneCall(
        RequestOrder::Transport, device_.avTransportUrl, kAvTransport, QStringLiteral("Play"), arguments,
        [this, epoch](const Values&) {
            // Polling is for the item the user still casts.
            if (epoch == epoch_)
                pollTimer_.start();
        },
        transportAnswered());
}

void DlnaController::pause()
{
    askFor(Paused);
    laneCall(RequestOrder::Transport, device_.avTransportUrl, kAvTransport, QStringLiteral("Pause"), instance(), {},
        transportAnswered());
}

void DlnaController::stop()
{
    startPending_ = false;
    forgetAsked();
    stopRequested_ = true;
    ++epoch_;
    // Its outcome is told even once the session has let this controller go: a receiver that refuses the Stop
    // plays on, and the user must know.
    const bool playing = state_ == Buffering || state_ == Playing || state_ == Paused;
    sendStop([this] { return postSoap(device_.avTransportUrl, kAvTransport, QStringLiteral("Stop"), instance()); },
        [this, playing](QNetworkReply* reply) { return stopFailure(reply, playing); });
    // Without polling no STOPPED would ever be read back.
    if (!pollTimer_.isActive() && state_ != Idle && state_ != Error) {
        state_ = Idle;
        position_ = 0.0;
        statusClock_.restart();
        emit statusChanged();
    }
}

void DlnaController::seek(double seconds)
{
    // The user's seek replaces a start position still sought.
    startPending_ = false;
    sendSeek(seconds);
}

void DlnaController::sendSeek(double seconds, bool start)
{
    Arguments arguments = instance();
    arguments.append({ QStringLiteral("Unit"), QStringLiteral("REL_TIME") });
    arguments.append({ QStringLiteral("Target"), formatHms(seconds) });
    const quint64 generation = generation_;
    ReplyHandler accepted;
    std::function<void()> answered;
    if (start) {
        startSeekAccepted_ = false;
        accepted = [this, generation](const Values&) {
            if (generation == generation_)
                startSeekAccepted_ = true;
        };
        answered = [this, generation] {
            if (generation == generation_)
                ++startSeeksAnswered_;
        };
    }
    laneCall(RequestOrder::Seek, device_.avTransportUrl, kAvTransport, QStringLiteral("Seek"), arguments,
        std::move(accepted), std::move(answered));
    position_ = seconds;
    statusClock_.restart();
}

void DlnaController::setVolume(double level)
{
    if (!device_.renderingControlUrl.isValid()) {
        emit notice(tr("%1 does not offer volume control").arg(device_.name));
        return;
    }
    volume_ = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : volume_;
    Arguments arguments = master();
    arguments.append({ QStringLiteral("DesiredVolume"), QString::number(std::lround(volume_ * 100.0)) });
    laneCall(RequestOrder::Volume, device_.renderingControlUrl, kRenderingControl, QStringLiteral("SetVolume"),
        arguments, {});
}

void DlnaController::disconnectDevice()
{
    stopPolling();
    // A renderer still loading may already hold the URI and start playing after the cast has ended, and a
    // Play still on its way would start it again.
    const bool active = state_ == Loading || state_ == Buffering || state_ == Playing || state_ == Paused;
    const bool mustStop = active || order_.transportPending();
    order_.dropWaiting();
    if (mustStop)
        stop();
    ++connection_;
    ++epoch_;
    state_ = Idle;
    statusClock_.restart();
    emit statusChanged();
}

void DlnaController::stopPolling()
{
    startPending_ = false;
    pollTimer_.stop();
    ++generation_;
}

void DlnaController::poll()
{
    const quint64 generation = generation_;
    const quint64 ticket = statusAsked();
    soapCall(
        device_.avTransportUrl, kAvTransport, QStringLiteral("GetTransportInfo"), instance(),
        [this, generation, ticket](const Values& values) { handleTransportInfo(values, generation, ticket); }, false);
}

void DlnaController::handleTransportInfo(const Values& values, quint64 generation, quint64 ticket)
{
    if (generation != generation_)
        return;
    const QString transportState = values.value(QStringLiteral("CurrentTransportState"));
    const QString speed = values.value(QStringLiteral("CurrentSpeed"));
    const int seeksBefore = startSeeksAnswered_;
    soapCall(
        device_.avTransportUrl, kAvTransport, QStringLiteral("GetPositionInfo"), instance(),
        [this, generation, transportState, speed, seeksBefore, ticket](const Values& positionValues) {
            if (generation == generation_)
                handlePositionInfo(transportState, speed, positionValues, seeksBefore, ticket);
        },
        false);
}

void DlnaController::handlePositionInfo(
    const QString& transportState, const QString& speed, const Values& values, int seeksBefore, quint64 ticket)
{
    // A time that is not one (NOT_IMPLEMENTED for a live stream) leaves the position running on as it was, and
    // the duration unknown.
    const std::optional<double> reported = parseHms(values.value(QStringLiteral("RelTime")));
    const double relTime = reported.value_or(currentPosition());
    const double trackDuration = parseHms(values.value(QStringLiteral("TrackDuration"))).value_or(-1.0);
    // A speed of 0 is a renderer holding still on purpose; one that reports none is taken at its word. Without
    // a position there is nothing to tell a stall by.
    const bool stillOnPurpose = transportState != QLatin1String("PLAYING") || speed.trimmed() == QLatin1String("0");
    if (reported)
        watchProgress(stillOnPurpose, relTime);
    int newState = -1;
    if (transportState == QLatin1String("PLAYING")) {
        hasPlayed_ = true;
        newState = Playing;
    } else if (transportState == QLatin1String("PAUSED_PLAYBACK")) {
        newState = Paused;
    } else if (transportState == QLatin1String("TRANSITIONING")) {
        newState = Buffering;
    } else if (transportState == QLatin1String("STOPPED") || transportState == QLatin1String("NO_MEDIA_PRESENT")) {
        if (stopRequested_) {
            stopPolling();
            state_ = Idle;
            position_ = 0.0;
            statusClock_.restart();
            emit statusChanged();
        } else if (hasPlayed_) {
            stopPolling();
            hasPlayed_ = false;
            state_ = Idle;
            statusClock_.restart();
            emit statusChanged();
            emit ended();
        }
        return;
    }
    if (newState < 0)
        return;
    const double shown = startPending_ ? pursueStart(newState, relTime, seeksBefore) : relTime;
    updateStatus(newState, shown, trackDuration > 0.0 ? trackDuration : -1.0, ticket);
}

void DlnaController::watchProgress(bool stillOnPurpose, double relTime)
{
    if (stillOnPurpose || relTime != stallPosition_ || !stallClock_.isValid()) {
        stallPosition_ = relTime;
        stallNoticed_ = false;
        stallClock_.start();
        return;
    }
    if (stallNoticed_ || stallClock_.elapsed() < stallLimitMs_)
        return;
    stallNoticed_ = true;
    emit notice(stallNotice(device_.name));
}

QString DlnaController::stallNotice(const QString& receiver)
{
    // Short enough for the one-line message of a narrow window, with the advice kept whole.
    return tr("%1 is stuck — stop, then cast again").arg(receiver);
}

double DlnaController::pursueStart(int state, double relTime, int seeksBefore)
{
    if (startClock_.elapsed() > startDeadlineMs_) {
        // The cast plays on from wherever the renderer is.
        startPending_ = false;
        return relTime;
    }
    // Until the start is reached the player shows it, not the renderer's 0:00.
    if (state != Playing || seeksBefore < startSeeks_)
        return currentPosition();
    if (startSeeks_ > 0 && std::abs(relTime - startSeconds_) <= kStartToleranceSeconds) {
        startPending_ = false;
        return relTime;
    }
    // Some renderers report PLAYING at 0:00 while they still load the item, and accept a Seek meanwhile without
    // carrying it out: one that has not begun to play is sought again at each report until the deadline. One
    // that plays elsewhere, or refused the seek, gets one more, then plays on from where it is.
    const bool lostWhileLoading = startSeekAccepted_ && relTime < kNotBegunSeconds;
    if (startSeeks_ == 0 || lostWhileLoading || !startRetried_) {
        startRetried_ = startRetried_ || (startSeeks_ > 0 && !lostWhileLoading);
        ++startSeeks_;
        sendSeek(startSeconds_, true);
        return startSeconds_;
    }
    startPending_ = false;
    return relTime;
}

QString DlnaController::formatHms(double seconds)
{
    const double clamped = std::isfinite(seconds) && seconds > 0.0 ? std::trunc(seconds) : 0.0;
    const qint64 whole = static_cast<qint64>(std::min(clamped, 1.0e15));
    // Built without QLocale so no group separators or native digits creep in.
    return QStringLiteral("%1:%2:%3")
        .arg(QString::number(whole / 3600), QString::number((whole / 60) % 60).rightJustified(2, QLatin1Char('0')),
            QString::number(whole % 60).rightJustified(2, QLatin1Char('0')));
}

std::optional<double> DlnaController::parseHms(const QString& text)
{
    const QString trimmed = text.trimmed();
    // The sign belongs to the whole time, not to its first field: "-0:00:05" is five seconds before zero.
    const bool negative = trimmed.startsWith(QLatin1Char('-'));
    const QStringList parts = (negative ? trimmed.mid(1) : trimmed).split(QLatin1Char(':'), Qt::KeepEmptyParts);
    // NOT_IMPLEMENTED (live streams), an empty text and the like say the renderer does not know.
    if (parts.size() != 3)
        return std::nullopt;
    double total = 0.0;
    const double weights[3] = { 3600.0, 60.0, 1.0 };
    for (int i = 0; i < 3; ++i) {
        const QString part = parts[i].trimmed();
        // A field with a sign of its own would be added the wrong way round ("1:00:-5" is no 3595 s).
        if (part.startsWith(QLatin1Char('-')) || part.startsWith(QLatin1Char('+')))
            return std::nullopt;
        bool ok = false;
        const double value = part.toDouble(&ok);
        if (ok)
            total += value * weights[i];
    }
    return reportedSeconds(negative ? -total : total);
}

QString DlnaController::xmlEscape(const QString& text)
{
    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            kept.append(c);
            kept.append(text.at(++i));
            continue;
        }
        if (allowedInXml(c.unicode()))
            kept.append(c);
    }
    kept.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    kept.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    kept.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    kept.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return kept;
}

QString DlnaController::urlText(const QUrl& url)
{
    return QString::fromUtf8(url.toEncoded());
}

QString DlnaController::didlMetadata(const LoadRequest& request)
{
    const QString itemClass
        = request.video ? QStringLiteral("object.item.videoItem") : QStringLiteral("object.item.audioItem.musicTrack");
    const QString fourth = request.liveConversion
        ? QStringLiteral("DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000")
        : QStringLiteral("DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    const QString protocolInfo = QStringLiteral("http-get:*:%1:%2").arg(request.contentType, fourth);
    QString res = QStringLiteral("<res protocolInfo=\"%1\"").arg(xmlEscape(protocolInfo));
    if (request.durationSeconds > 0.0)
        res += QStringLiteral(" duration=\"%1.000\"").arg(formatHms(request.durationSeconds));
    res += QStringLiteral(">%1</res>").arg(xmlEscape(urlText(request.url)));
    const QString artist = request.artist.isEmpty()
        ? QString()
        : QStringLiteral("<upnp:artist>%1</upnp:artist>").arg(xmlEscape(request.artist));
    return QStringLiteral("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                          "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
                          "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>%1</dc:title>%2"
                          "<upnp:class>%3</upnp:class>%4</item></DIDL-Lite>")
        .arg(xmlEscape(request.title), artist, itemClass, res);
}

void DlnaController::laneCall(RequestOrder::Lane lane, const QUrl& controlUrl, const QString& service,
    const QString& action, const Arguments& arguments, ReplyHandler handler, std::function<void()> answered)
{
    order_.submit(lane,
        [this, controlUrl, service, action, arguments, handler = std::move(handler), answered = std::move(answered)](
            RequestOrder::Done done) mutable {
            QNetworkReply* reply = soapCall(controlUrl, service, action, arguments, std::move(handler), false);
            whenFinished(reply, [answered, done] {
                if (answered)
                    answered();
                done();
            });
        });
}

QNetworkReply* DlnaController::postSoap(
    const QUrl& controlUrl, const QString& service, const QString& action, const Arguments& arguments)
{
    const QString serviceType = QStringLiteral("urn:schemas-upnp-org:service:%1:1").arg(service);
    QString envelope = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">");
    envelope += QStringLiteral("<s:Body><u:%1 xmlns:u=\"%2\">").arg(action, serviceType);
    for (const auto& [name, value] : arguments)
        envelope += QStringLiteral("<%1>%2</%1>").arg(name, xmlEscape(value));
    envelope += QStringLiteral("</u:%1></s:Body></s:Envelope>").arg(action);

    QNetworkRequest request(controlUrl);
    request.setRawHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    request.setRawHeader("SOAPAction", "\"" + (serviceType + QLatin1Char('#') + action).toUtf8() + "\"");
    return network_.post(request, envelope.toUtf8());
}

QNetworkReply* DlnaController::soapCall(const QUrl& controlUrl, const QString& service, const QString& action,
    const Arguments& arguments, ReplyHandler handler, bool fatal)
{
    QNetworkReply* reply = postSoap(controlUrl, service, action, arguments);
    const quint64 connection = connection_;
    connect(
        reply, &QNetworkReply::finished, this, [this, reply, action, handler = std::move(handler), fatal, connection] {
            if (connection != connection_) {
                reply->deleteLater();
                return;
            }
            handleSoapReply(reply, action, handler, fatal);
        });
    return reply;
}

QString DlnaController::stopFailure(QNetworkReply* reply, bool playing)
{
    QString why = replyFailure(reply);
    // A fault may come with any status, 200 too; a redirect's body is never read, nor that of an answer cut off.
    if (!ReceiverNetwork::redirectTarget(reply) && ReceiverNetwork::answeredWhole(reply)) {
        const SoapAnswer answer = readSoapAnswer(ReceiverNetwork::body(reply));
        // Many renderers refuse a Stop with "Transition not available" when they hold nothing playing (a load
        // they never started, or refused): stopped is what they are.
        if (answer.faultCode.trimmed() == QLatin1String("701") && !playing)
            return {};
        if (!answer.faultCode.isEmpty()) {
            why = tr("UPnP error %1 %2").arg(answer.faultCode, answer.faultDescription).trimmed();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status != 0)
                why += QStringLiteral(" [HTTP %1]").arg(status);
        }
    }
    if (why.isEmpty())
        failedPolls_ = 0;
    return why;
}

void DlnaController::handleSoapReply(
    QNetworkReply* reply, const QString& action, const ReplyHandler& handler, bool fatal)
{
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The renderer answers where it is asked: a redirect is a failed call, whatever its body says.
    const std::optional<QUrl> redirect = ReceiverNetwork::redirectTarget(reply);
    const bool whole = ReceiverNetwork::answeredWhole(reply);
    const SoapAnswer answer = redirect || !whole ? SoapAnswer {} : readSoapAnswer(ReceiverNetwork::body(reply));
    // A final status outside 2xx is no success, body or not.
    const bool success = status >= 200 && status <= 299;
    if (!redirect && reply->error() == QNetworkReply::NoError && success && answer.faultCode.isEmpty()) {
        failedPolls_ = 0;
        if (handler)
            handler(answer.values);
        return;
    }

    QString message;
    if (redirect) {
        message = redirectMessage(action, status, *redirect);
    } else {
        // The network's own text names neither a time-out nor an answer cut off, nor an odd status.
        const QString why = reply->error() == QNetworkReply::NoError
            ? tr("unexpected status")
            : (ReceiverNetwork::timedOut(reply) || (status != 0 && !whole) ? replyFailure(reply)
                                                                           : reply->errorString());
        message = answer.faultCode.isEmpty()
            ? tr("%1 did not answer %2 (%3)").arg(device_.name, action, why)
            : tr("%1 refused %2: UPnP error %3 %4")
                  .arg(device_.name, action, answer.faultCode, answer.faultDescription);
        if (status != 0)
            message += QStringLiteral(" [HTTP %1]").arg(status);
    }

    if (!fatal && !isPollAction(action)) {
        emit notice(message);
        return;
    }
    if (!fatal) {
        if (++failedPolls_ < kFailedPollsLimit) {
            // A failed poll is told only at the fifth in a row; a redirect is named at once, and so is an answer
            // that came and cannot be read (too large, cut off): a renderer that answers GetTransportInfo well
            // between them never reaches the fifth.
            if (redirect || ReceiverNetwork::tooLarge(reply) || (status != 0 && !whole))
                logOnce(message);
            return;
        }
        stopPolling();
    }
    fail(message);
}

void DlnaController::fail(const QString& message)
{
    state_ = Error;
    statusClock_.restart();
    emit statusChanged();
    emit failed(message);
}

} // namespace kvr::ui::cast

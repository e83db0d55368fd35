// The session as the player's remote: loads go through the cast plan to the receiver, transport commands to
// its controller, and the player reads position, duration, volume and state back from it. While a conversion
// that began in the middle of a file plays, the receiver's clock starts at 0 and is moved back onto the
// source's time line here.
#include "ui/cast/CastSession.h"

#include "ui/cast/CastController.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvr::ui::cast {

namespace {

// offsetUs + seconds on the source's time line, saturated: a receiver's time is never trusted to fit (a cast
// of a value beyond the integer's range is undefined).
qint64 timelineUs(qint64 offsetUs, double seconds)
{
    constexpr double kLimit = 4.0e18;
    const double us = seconds * 1e6;
    const qint64 part = std::isnan(us) ? 0
        : us >= kLimit                 ? qint64(kLimit)
        : us <= -kLimit                ? -qint64(kLimit)
                                       : static_cast<qint64>(us);
    qint64 sum = 0;
    if (__builtin_add_overflow(offsetUs, part, &sum))
        return part > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

// The player's state values that a receiver can be in.
constexpr int kIdle = 0;
constexpr int kOpening = 1;
constexpr int kPlaying = 3;
constexpr int kPaused = 4;
constexpr int kError = 7;

// The name a source goes by in the log: a stream's address may carry credentials, so only its last segment.
QString sourceName(const QString& source)
{
    if (!CastSession::isNetworkUrl(source))
        return QFileInfo(source).fileName();
    const QString name = QUrl(source).fileName();
    return name.isEmpty() ? QUrl(source).host() : name;
}

} // namespace

void CastSession::load(const QString& url, int64_t startUs)
{
    if (!controller_)
        return;
    forceTranscoding_ = alwaysTranscodeIds_.contains(controller_->device().id);
    beginLoad(url, startUs, forceTranscoding_);
}

void CastSession::play()
{
    if (controller_ && !loading_ && !currentSource_.isEmpty())
        controller_->play();
}

void CastSession::pause()
{
    if (controller_ && !loading_ && !currentSource_.isEmpty())
        controller_->pause();
}

void CastSession::stopPlayback()
{
    if (!controller_)
        return;
    controller_->stop();
    stopTranscode();
    // A load still being prepared must not reach the receiver after the user stopped: without its stream, the
    // readiness check would hand over the request for the conversion just cancelled.
    ++loadGeneration_;
    loading_ = false;
    preparing_ = false;
    endSilence(tr("Connected"));
}

void CastSession::seek(int64_t us)
{
    // Accepted while a load is prepared: the receiver gets it once the load has reached it, or the restart
    // below replaces that load.
    if (!controller_ || currentSource_.isEmpty())
        return;
    qint64 target = us;
    if (durationUs_ > 0 && target > durationUs_ - 1'000'000)
        target = durationUs_ - 1'000'000;
    if (target < 0)
        target = 0;
    // The load being prepared has not reached the receiver: it starts there once it does.
    if (preparing_) {
        loadStartUs_ = target;
        return;
    }
    if (!transcoding_) {
        controller_->seek(static_cast<double>(target) / 1e6);
        return;
    }
    // A live conversion only runs forwards: the stream starts again at the target, and the receiver plays
    // the new one from its beginning.
    appendDiagnostic(QStringLiteral("Restarting the stream at %1 s").arg(static_cast<double>(target) / 1e6, 0, 'f', 1));
    beginLoad(currentSource_, target, forceTranscoding_);
}

void CastSession::setVolume(double volume)
{
    if (!controller_)
        return;
    if (controller_->supportsVolume())
        controller_->setVolume(volume);
    else
        emit notice(tr("%1 does not offer volume control").arg(controller_->device().name));
}

int64_t CastSession::position()
{
    if (!controller_)
        return 0;
    // Until the receiver has the load, what it reports is about the item before.
    if (loading_)
        return loadStartUs_;
    qint64 result = timelineUs(offsetUs_, controller_->currentPosition());
    if (durationUs_ > 0 && result > durationUs_)
        result = durationUs_;
    return result;
}

int64_t CastSession::duration()
{
    if (durationUs_ > 0)
        return durationUs_;
    // The receiver's is the item's before until the load being prepared reaches it.
    if (!controller_ || preparing_)
        return 0;
    return timelineUs(offsetUs_, controller_->duration());
}

double CastSession::volume()
{
    return controller_ ? controller_->volume() : 1.0;
}

int CastSession::state()
{
    if (!controller_)
        return kIdle;
    if (loading_)
        return kOpening;
    switch (controller_->state()) {
    case CastController::Connecting:
    case CastController::Loading:
    case CastController::Buffering:
        // Connecting with nothing to play is not an open: the player shows nothing loading.
        return currentSource_.isEmpty() ? kIdle : kOpening;
    case CastController::Playing:
        return kPlaying;
    case CastController::Paused:
        return kPaused;
    case CastController::Error:
        return kError;
    default:
        return kIdle;
    }
}

int CastSession::requestedState()
{
    if (!controller_ || loading_)
        return -1;
    switch (controller_->requestedState()) {
    case CastController::Playing:
        return kPlaying;
    case CastController::Paused:
        return kPaused;
    default:
        return -1;
    }
}

void CastSession::beginLoad(const QString& source, int64_t startUs, bool force)
{
    QPointer<CastSession> alive(this);
    ++loadGeneration_;
    stopTranscode();
    if (!alive)
        return;
    endSilence(tr("Loading…"));
    // The receiver may still ask for the previous item (a seek on its way) until it has the new one: it stays
    // published until the new load is answered, as a 404 can leave a renderer refusing every later item.
    retiring_ = unheldItems();
    // What is known of the last item holds for a restart of the same one (a seek, a forced transcode) until the
    // preparation has read it again; another item's is not its own.
    if (source != currentSource_) {
        durationUs_ = 0;
        mode_.clear();
    }
    currentSource_ = source;
    lastError_.clear();
    loading_ = true;
    preparing_ = true;
    loadStartUs_ = std::max<int64_t>(startUs, 0);

    // The probe, the look for subtitle files beside the source and their conversion read the user's files, which
    // may lie on a mount that stops answering: beside the window, with what they need of it taken now. The answer
    // of a load superseded meanwhile (another item, Stop, the cast ended) is dropped.
    const int generation = loadGeneration_;
    const LoadInputs inputs = loadInputs(source, force);
    pathCalls_.askLater<PreparedLoad>(
        source, [inputs] { return prepareLoad(inputs); },
        [this, generation](const PreparedLoad& prepared) { finishLoad(prepared, generation); },
        [this, generation, source] {
            // A stream's probe waits on the network for as long as the demuxer allows: nothing to tell of.
            if (generation != loadGeneration_ || !preparing_ || isNetworkUrl(source))
                return;
            QPointer<CastSession> alive(this);
            const QString name = QFileInfo(source).fileName();
            appendDiagnostic(QStringLiteral("%1 is not answering; the load waits for it").arg(name));
            if (!alive)
                return;
            status_ = tr("%1 is not answering").arg(name);
            sourceSilent_ = true;
            emit stateChanged();
            if (alive)
                emit notice(tr("%1 is not answering; the cast waits for it").arg(name));
        },
        kPrepareAnswerWithin);
    emit stateChanged();
}

void CastSession::finishLoad(const PreparedLoad& prepared, int generation)
{
    if (generation != loadGeneration_ || !preparing_ || !controller_)
        return;
    if (prepared.readable && prepared.subtitles.embeddedPending) {
        // Read to its end beside the window as well, for as long as that takes: a large file on a disk that answers
        // is no silent one.
        pathCalls_.askLater<PreparedLoad>(
            currentSource_,
            [prepared, source = currentSource_] {
                PreparedLoad read = prepared;
                readEmbeddedSubtitles(read, source);
                return read;
            },
            [this, generation](const PreparedLoad& read) { finishLoad(read, generation); }, {},
            kEmbeddedSubtitlesWithin);
        return;
    }
    preparing_ = false;
    endSilence(tr("Loading…"));
    QPointer<CastSession> alive(this);
    const QString source = currentSource_;
    const bool network = isNetworkUrl(source);
    if (!prepared.readable) {
        fail(tr("%1 cannot be read").arg(QFileInfo(source).fileName()), false);
        return;
    }
    durationUs_ = prepared.durationUs;
    planSourceHasVideo_ = prepared.hasVideo;
    const Plan& plan = prepared.plan;
    const QUrl sidecar = publishSubtitles(prepared.subtitles);
    if (!alive)
        return;

    mode_ = plan.mode == 0 ? QStringLiteral("direct")
        : plan.mode == 1   ? QStringLiteral("remux")
                           : QStringLiteral("transcode");
    appendDiagnostic(QStringLiteral("%1: %2 — %3").arg(sourceName(source), mode_, plan.reason));
    if (!alive)
        return;
    if (plan.mode == 2) {
        emit notice(tr("Converting for %1 (%2) — uses more CPU; quality depends on the source")
                        .arg(controller_ ? controller_->device().name : QString(), plan.reason));
        if (!alive)
            return;
    }

    LoadRequest request;
    request.title = prepared.title;
    request.artist = prepared.artist;
    request.video = network || hasPicture(plan);
    if (!sidecar.isEmpty()) {
        request.subtitleUrl = sidecar;
        request.subtitleLanguage = prepared.subtitles.language;
    }

    // A seek made while the load was prepared moved where it starts.
    const qint64 startUs = loadStartUs_;
    if (plan.mode != 0) {
        offsetUs_ = startUs >= 1 ? startUs : 0;
        transcoding_ = true;
        startTranscode(source, plan, offsetUs_);
        request.url = server_.publishGrowingFile(growingFile_, plan.mimeType, plan.extension);
        request.contentType = plan.mimeType;
        request.liveConversion = true;
        request.startSeconds = 0.0;
        request.durationSeconds = durationUs_ > 0 ? static_cast<double>(durationUs_ - offsetUs_) / 1e6 : 0.0;
        loadRequest_ = request;
        status_ = tr("Preparing stream…");
        emit stateChanged();
        if (!alive)
            return;
    } else {
        offsetUs_ = 0;
        transcoding_ = false;
        request.url = network ? QUrl(source) : server_.publishFile(source, plan.mimeType);
        request.contentType = plan.mimeType;
        request.liveConversion = false;
        request.startSeconds = static_cast<double>(startUs) / 1e6;
        request.durationSeconds = static_cast<double>(durationUs_) / 1e6;
        loadRequest_ = request;
    }

    loadWhenReady(0, loadGeneration_);
    if (alive)
        emit stateChanged();
}

void CastSession::retirePrevious()
{
    // An answer to a load made before the current one was handed over says nothing about the current one.
    if (loading_ || retiring_.isEmpty())
        return;
    server_.unpublish(retiring_);
    retiring_.clear();
}

void CastSession::endSilence(const QString& status)
{
    if (!sourceSilent_)
        return;
    sourceSilent_ = false;
    status_ = status;
}

void CastSession::endLoad()
{
    // A load still being prepared would otherwise keep the next cast Opening and busy until its own first
    // load, and a readiness check still pending must not hand this one to a later controller.
    loading_ = false;
    preparing_ = false;
    sourceSilent_ = false;
    ++loadGeneration_;
    transcoding_ = false;
    offsetUs_ = 0;
    durationUs_ = 0;
}

} // namespace kvr::ui::cast

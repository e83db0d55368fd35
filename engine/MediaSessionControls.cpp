// The session's controls: output settings, effects and filters, the embedded-subtitle set-up of each open, the
// subtitle pre-scan, and the accessors.
#include "engine/MediaSession.h"

#include "engine/Logging.h"
#include "engine/MediaSessionImpl.h"
#include "engine/internal/SubtitlePrescan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

namespace kvr::engine {
namespace {

// Network addresses get no pre-scan; a text that starts with "/" is a local path whatever it contains.
bool isNetworkUrl(const std::string& url)
{
    return !url.empty() && url.front() != '/' && url.find("://") != std::string::npos;
}

} // namespace

void MediaSession::setVolume(float v)
{
    Impl& d = *impl;
    // The value is clamped to [0, 4]. It is stored even with no output, and passed to the output
    // under its mutex when there is one.
    if (!(v >= 0.0f))
        v = 0.0f; // also NaN
    v = std::min(v, 4.0f);
    d.volume = v;
    std::lock_guard lock(d.audioOutputMutex);
    if (d.audioOutput)
        d.audioOutput->setVolume(d.volume.load());
}

bool MediaSession::setSpeed(double requested)
{
    Impl& d = *impl;
    // A non-finite speed is refused; others are clamped to [0.25, 4].
    if (!std::isfinite(requested))
        return false;
    const double v = std::clamp(requested, 0.25, 4.0);
    // The same speed, within 1e-6, succeeds without a reopen.
    if (std::abs(v - d.speed.load()) < 1e-6)
        return true;
    const std::string url = currentUrl();
    // With no medium open the speed is only stored, for the next open.
    if (url.empty()) {
        d.speed = v;
        return true;
    }
    if (!inputAllowsReopen("speed change"))
        return false;
    const PlayerState was = d.state.load();
    // The position is taken at the old speed, so the reopen continues exactly where playback was.
    const int64_t position = clockUs();
    d.speed = v;
    const bool ok = open_internal(std::filesystem::path(url), position, Reopen::Keep);
    // Only Playing and Paused are restored; after any other state the session stays as the reopen
    // leaves it.
    if (ok && (was == PlayerState::Playing || was == PlayerState::Paused)) {
        play();
        if (was == PlayerState::Paused)
            pause();
    }
    return ok;
}

void MediaSession::setAudioEffects(const AudioEffects& effects)
{
    Impl& d = *impl;
    // The effects are replaced as one immutable record under effectsMutex; the decoder receives
    // the same record and the gain derived from it.
    auto record = std::make_shared<const AudioEffects>(effects);
    {
        std::lock_guard lock(d.effectsMutex);
        d.audioEffects = record;
        if (d.audioDecoder) {
            d.audioDecoder->normalizationGainDb = normalizationGainDb(*record);
            d.audioDecoder->setEffects(record);
        }
    }
    // Outside the effects lock: starting a scan may wait for the previous worker, which takes that lock.
    startLoudnessScan();
}

void MediaSession::setVideoFilters(const VideoFilters& filters)
{
    Impl& d = *impl;
    auto record = std::make_shared<const VideoFilters>(filters);
    std::lock_guard lock(d.effectsMutex);
    d.videoFilters = record;
    // The canvas is recomputed because crop and quarter turns change the picture that subtitles
    // are laid out on.
    d.updateSubtitleCanvas(*record);
    if (d.videoDecoder)
        d.videoDecoder->setFilters(record);
}

void MediaSession::setUpSubtitles(Reopen kind, const std::string& url)
{
    Impl& d = *impl;
    internal::Demuxer& demuxer = *d.demuxer;
    if (demuxer.subtitle.index < 0) {
        // No embedded stream chosen. On a fresh open with sidecar files and the track still -2,
        // one is loaded. An embedded track, or none, is reset to -1; a track at 100000 or above is
        // kept.
        if (kind == Reopen::Fresh && !d.externalSubtitles.empty() && d.selection.subtitleTrack == -2) {
            autoLoadSidecar();
        } else if (d.currentSubtitleTrack.load() < 100000) {
            d.currentSubtitleTrack = -1;
        } else {
            // An external file chosen before a seek or a track change stays shown. The sink dropped its overlay
            // with the old medium, so the line due at the new position is drawn again even when it is the same.
            std::lock_guard lock(d.subtitleMutex);
            d.subtitleRenderer->flush();
        }
        return;
    }

    const int32_t stream = demuxer.subtitle.index;
    // The key "url|stream" identifies the loaded track. The renderer's track is cleared, and the
    // pre-scan started, only when the key changes, so a seek in the same medium keeps what was
    // decoded.
    const std::string key = url + "|" + std::to_string(stream);
    const AVCodecParameters* video = demuxer.video.codecParameters;
    bool isNew = false;
    {
        std::lock_guard lock(d.subtitleMutex);
        d.selection.subtitleTrack = stream;
        if (key != d.loadedSubtitleKey) {
            d.subtitleRenderer->clearTrack();
            d.loadedSubtitleKey = key;
            isNew = true;
        }
        d.currentSubtitleTrack = stream;
        // A new decoder for every open; when it fails to open, the pointer is reset and the
        // packets below are dropped.
        d.subtitleDecoder = std::make_unique<internal::SubtitleDecoder>();
        if (!d.subtitleDecoder->open(demuxer.subtitle.codecParameters, d.subtitleRenderer.get(),
                video ? video->width : 0, video ? video->height : 0))
            d.subtitleDecoder.reset();
        d.subtitleRenderer->flush();
    }
    // Packets are decoded under subtitleMutex, and only while this stream is still the current
    // track.
    demuxer.onSubtitlePacket = [&d, stream](const AVPacket* packet, AVRational timeBase) {
        std::lock_guard lock(d.subtitleMutex);
        if (d.subtitleDecoder && d.currentSubtitleTrack.load() == stream)
            d.subtitleDecoder->decodePacket(packet, timeBase);
    };
    if (isNew)
        startSubtitlePrescan(url, stream);
}

// Runs internal::subtitlePrescan on a leavable thread, with a job carrying the renderer, the lock
// and track to check, the waker and the video size and start time.
void MediaSession::startSubtitlePrescan(std::string url, int32_t streamIndex)
{
    Impl& d = *impl;
    // The previous pre-scan is ended before the checks, so a refused address still stops the old
    // one.
    joinSubtitlePrescan();
    if (isNetworkUrl(url) || !Impl::readableTwice(url))
        return;
    internal::SubtitlePrescanJob job;
    job.renderer = d.subtitleRenderer;
    job.path = std::move(url);
    job.streamIndex = streamIndex;
    job.subtitleMutex = &d.subtitleMutex;
    job.currentSubtitleTrack = &d.currentSubtitleTrack;
    job.waker = &d.waker;
    if (d.demuxer) {
        if (const AVCodecParameters* video = d.demuxer->video.codecParameters) {
            job.videoWidth = video->width;
            job.videoHeight = video->height;
        }
        job.startTimeUs = d.demuxer->startTimeUs();
    }
    std::lock_guard lock(d.prescanThreadMutex);
    // Another call may have started one between the join and this lock; it is aborted and given
    // until leaveAfter to end.
    if (d.prescanAbort) {
        // Another thread started one meanwhile.
        *d.prescanAbort = true;
        d.waker.nudge();
        d.prescanThread.endBy(std::chrono::steady_clock::now() + LeavableThread::leaveAfter);
    }
    // Each run has its own flag, shared with its job, so a thread left running keeps a flag that
    // stays raised.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    job.abort = abort;
    // prescanAbort is set only when the thread starts, so stop and join find nothing to end
    // otherwise.
    if (d.prescanThread.start([job = std::move(job)] { internal::subtitlePrescan(job); }))
        d.prescanAbort = std::move(abort);
    else
        defaultLogger()->warn("Subtitles: pre-scan could not start");
}

void MediaSession::stopSubtitlePrescan()
{
    Impl& d = *impl;
    std::lock_guard lock(d.prescanThreadMutex);
    // Raises the abort and wakes blocked reads without waiting; the flag pointer stays so a later
    // join still waits.
    if (!d.prescanAbort)
        return;
    *d.prescanAbort = true;
    d.waker.nudge();
}

void MediaSession::joinSubtitlePrescan()
{
    joinSubtitlePrescan(std::chrono::steady_clock::now() + LeavableThread::leaveAfter);
}

void MediaSession::joinSubtitlePrescan(std::chrono::steady_clock::time_point until)
{
    Impl& d = *impl;
    std::lock_guard lock(d.prescanThreadMutex);
    if (!d.prescanAbort)
        return;
    *d.prescanAbort = true;
    d.waker.nudge();
    // A thread that does not end in time is left running with its flag raised; the pointer is
    // dropped either way.
    if (!d.prescanThread.endBy(until))
        defaultLogger()->warn("Subtitles: the pre-scan's input does not answer; left to end on its own");
    d.prescanAbort.reset();
}

int64_t MediaSession::durationUs() const
{
    return impl->durationUs.load();
}
int32_t MediaSession::videoWidth() const
{
    return impl->videoWidth.load();
}
int32_t MediaSession::videoHeight() const
{
    return impl->videoHeight.load();
}
int32_t MediaSession::displayWidth() const
{
    return impl->displayWidth.load();
}
int32_t MediaSession::displayHeight() const
{
    return impl->displayHeight.load();
}
double MediaSession::videoFps() const
{
    return impl->fps.load();
}
float MediaSession::volume() const
{
    return impl->volume.load();
}
double MediaSession::speed() const
{
    return impl->speed.load();
}
int64_t MediaSession::audioDelayUs() const
{
    return impl->audioDelayUs.load();
}
int64_t MediaSession::subtitleDelayUs() const
{
    return impl->subtitleDelayUs.load();
}
int32_t MediaSession::currentAudioTrack() const
{
    return impl->currentAudioTrack.load();
}
int32_t MediaSession::currentSubtitleTrack() const
{
    return impl->currentSubtitleTrack.load();
}
double MediaSession::trackGainDb() const
{
    return impl->trackGainDb.load();
}
double MediaSession::albumGainDb() const
{
    return impl->albumGainDb.load();
}

MediaInfo MediaSession::mediaInfo() const
{
    std::lock_guard lock(impl->mediaInfoMutex);
    return impl->mediaInfo;
}

AudioEffects MediaSession::audioEffects() const
{
    std::lock_guard lock(impl->effectsMutex);
    // A copy of the shared record, taken under the lock that guards its replacement.
    return *impl->audioEffects;
}

VideoFilters MediaSession::videoFilters() const
{
    std::lock_guard lock(impl->effectsMutex);
    return *impl->videoFilters;
}

std::shared_ptr<VideoFrame> MediaSession::currentFrame() const
{
    std::lock_guard lock(impl->frameMutex);
    return impl->currentFrame;
}

std::shared_ptr<VideoFrame> MediaSession::openFrame() const
{
    Impl& d = *impl;
    // Waits up to 500 ms for a picture of this open: the current frame if it came from this open,
    // else the queue's first frame, asked for in waits of at most 20 ms. Gives up with no queue, a
    // newer open, or the deadline past.
    const uint64_t open = d.generation.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        {
            std::lock_guard lock(d.frameMutex);
            if (d.currentFrame && d.currentFrameGeneration == open)
                return d.currentFrame;
        }
        // Until the sink takes one, the picture kept above is the previous open's.
        const std::shared_ptr<internal::VideoFrameQueue> queue = d.currentFrameQueue();
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A newer open means that any picture found belongs to another medium position.
        if (!queue || d.generation.load() != open || left.count() <= 0)
            return {};
        if (std::shared_ptr<VideoFrame> first = queue->waitFirst(std::min(left, std::chrono::milliseconds(20))))
            return first;
        // Taken by the sink: it is about to become currentFrame.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::shared_ptr<VideoFrame> MediaSession::coverArt() const
{
    std::lock_guard lock(impl->frameMutex);
    return impl->coverArt;
}

} // namespace kvr::engine

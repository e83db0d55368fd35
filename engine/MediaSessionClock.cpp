// The session's time: the playback clock, seeking, frame stepping, the end-of-stream test, frame and subtitle
// hand-out to the video sink, and the statistics line.
#include "engine/MediaSession.h"

#include "engine/Logging.h"
#include "engine/MediaSessionImpl.h"
#include "engine/internal/RunningClock.h"

#include <algorithm>
#include <chrono>

namespace kvr::engine {

// Reads the running clock in nanoseconds; the rest of the session's clock arithmetic and the
// end-of-stream wait are built on it.
int64_t MediaSession::Impl::steadyNowNs()
{
    // Play time: a process stopped and continued goes on from where it stopped.
    return internal::RunningClock::nowNs();
}

// Play time in microseconds: the total kept from earlier stretches, plus the time since the
// current stretch began while one runs. A zero wallStartNs means no stretch runs, so only the
// total counts. For example, a total of 2,000,000 with a stretch begun 500,000,000 ns ago gives
// 2,500,000.
int64_t MediaSession::Impl::wallElapsedUs() const
{
    const int64_t started = wallStartNs.load();
    const int64_t accumulated = wallAccumUs.load();
    return started != 0 ? accumulated + (steadyNowNs() - started) / 1000 : accumulated;
}

// Returns the wall clock, the end mark, the first-picture flag and the audio watch to zero. A zero
// audioAbandonedGeneration means no open's audio is given up, so clockUs follows the sound again
// whenever there is an output.
void MediaSession::Impl::resetClock()
{
    endMarkNs = 0;
    wallAccumUs = 0;
    wallStartNs = 0;
    firstFrameShown = false;
    audioAbandonedGeneration = 0;
    heardFrames = 0;
    heardAtPlayUs = 0;
}

int64_t MediaSession::Impl::shownPositionUs(int64_t clock)
{
    // Taken before the lock so that a frame kept from an earlier open (another
    // currentFrameGeneration) does not stand for this open's position.
    const uint64_t open = generation.load();
    {
        std::lock_guard lock(frameMutex);
        if (currentFrame && currentFrameGeneration == open)
            return currentFrame->pts >= 0 ? currentFrame->pts : clock;
    }
    // The first picture may be handed out meanwhile; it is the one asked for either way.
    int64_t first = -1;
    const std::shared_ptr<internal::VideoFrameQueue> queue = currentFrameQueue();
    if (queue && queue->firstPts(first))
        return first >= 0 ? first : clock;
    // No frame handed out and none queued yet: the position this open started at.
    return basePositionUs.load();
}

bool MediaSession::Impl::soundHeld()
{
    std::lock_guard lock(audioOutputMutex);
    return audioOutput && audioOutput->holdingSound();
}

void MediaSession::Impl::watchAudio(uint64_t openGeneration, bool framesWaiting)
{
    // Play time is the wall clock, which runs whether or not there is audio.
    if (outputSampleRate.load() <= 0 || state.load() != PlayerState::Playing)
        return;
    // The played count and the play time are both read once here, so every test below compares the
    // same pair.
    const int64_t played = audioFramesPlayed.load();
    const int64_t playUs = wallElapsedUs();
    // Any change in the played count counts as sound heard, and restarts the one-second window at
    // the current play time.
    if (played != heardFrames.load()) {
        heardFrames = played;
        heardAtPlayUs = playUs;
        // Sound heard after all takes the clock back: the picture waits for it rather than playing the rest of the
        // medium ahead of it.
        uint64_t given = openGeneration;
        // Clears the give-up only when it belongs to this open; compare_exchange leaves the value
        // of another open alone.
        if (audioAbandonedGeneration.compare_exchange_strong(given, 0))
            defaultLogger()->info("MediaSession: audio heard again; the picture follows the sound");
        return;
    }
    if (audioAbandoned())
        return;
    // The wall clock restarted at the first frame shown; a sound held for the first picture is not missing, so
    // the second counts from the hold's end.
    if (playUs < heardAtPlayUs.load() || soundHeld()) {
        heardAtPlayUs = playUs;
        return;
    }
    // Gives up only while frames wait and more than 1,000,000 µs of play has passed since the last
    // sound, e.g. heard at 2,000,000 and now at 3,000,001.
    if (!framesWaiting || playUs - heardAtPlayUs.load() <= 1'000'000)
        return;
    // exchange returns the previous value, so the warning is logged once per open; audioAbandoned
    // also checks that this open is still the current one.
    if (audioAbandonedGeneration.exchange(openGeneration) != openGeneration && audioAbandoned())
        defaultLogger()->warn("MediaSession: no audio heard for 1 s of play; the picture follows the wall clock");
}

// The position is the open's start plus media time elapsed, scaled by speed. Media time comes from
// the frames heard at the output rate, or from play time when there is no output or this open's
// audio was given up. For example, 96,000 frames at 48,000 Hz is 2,000,000 µs; at speed 1.5 from a
// base of 10,000,000 this reads 13,000,000.
int64_t MediaSession::clockUs() const
{
    const Impl& d = *impl;
    const int32_t rate = d.outputSampleRate.load();
    double elapsed = 0.0;
    if (rate > 0 && !d.audioAbandoned()) {
        const int64_t played = d.audioFramesPlayed.load();
        // A negative count is taken as zero before the unsigned conversion.
        elapsed = double(static_cast<uint64_t>(std::max<int64_t>(played, 0))) * 1'000'000.0 / rate;
    } else {
        elapsed = double(d.wallElapsedUs());
    }
    return d.basePositionUs.load() + static_cast<int64_t>(elapsed * d.speed.load());
}

int64_t MediaSession::videoClockUs() const
{
    // The picture and subtitle time: the audio clock shifted by the audio delay.
    return impl->audioDelayUs.load() + clockUs();
}

bool MediaSession::canSeek() const
{
    return impl->inputSeekable.load();
}

// Logs `what` when it refuses, so callers only check the result.
bool MediaSession::inputAllowsReopen(const char* what) const
{
    if (impl->inputSeekable.load())
        return true;
    defaultLogger()->info("MediaSession: {} refused: the input cannot seek", what);
    return false;
}

bool MediaSession::seek(int64_t positionUs)
{
    Impl& d = *impl;
    const std::string url = currentUrl();
    if (url.empty() || !inputAllowsReopen("seek"))
        return false;
    // Clamps the target to [0, duration]; a duration that is not positive (unknown) leaves the
    // upper end open.
    int64_t target = std::max<int64_t>(positionUs, 0);
    const int64_t duration = d.durationUs.load();
    if (duration > 0 && target > duration)
        target = duration;
    // Read before the reopen; a session that was paused plays and then pauses again, so it stays
    // paused at the new place.
    const PlayerState was = d.state.load();
    const bool ok = open_internal(std::filesystem::path(url), target, Reopen::Seek);
    if (ok) {
        play();
        if (was == PlayerState::Paused)
            pause();
    }
    return ok;
}

// Steps by seeking: forward targets half a frame past the shown picture, backward one and a half
// frames before it, so the seek lands on the neighbouring frame. At 25 fps frameUs is 40,000; from
// 1,000,000 a forward step targets 1,020,000 and a backward step 940,000.
bool MediaSession::stepFrame(bool forward)
{
    Impl& d = *impl;
    if (currentUrl().empty() || d.videoWidth.load() < 1 || !inputAllowsReopen("frame step"))
        return false;
    if (d.state.load() == PlayerState::Playing)
        pause();
    // A frame rate outside (1, 240] is taken as 25.
    double rate = d.fps.load();
    if (rate <= 1.0 || rate > 240.0)
        rate = 25.0;
    const int64_t reference = d.shownPositionUs(clockUs());
    const auto frameUs = static_cast<int64_t>(1'000'000.0 / rate);
    int64_t target = 0;
    if (forward) {
        target = reference + frameUs / 2;
    } else {
        // A picture at the start has nothing before it to step back to.
        if (reference < 1)
            return false;
        target = reference - (frameUs / 2 + frameUs);
    }
    return seek(target < 1 ? 0 : target);
}

void MediaSession::refreshPausedFrame()
{
    Impl& d = *impl;
    if (currentUrl().empty() || d.videoWidth.load() < 1 || d.state.load() != PlayerState::Paused)
        return;
    // Seeking to where the shown picture stands makes the paused session decode and show that
    // picture again.
    const int64_t reference = d.shownPositionUs(clockUs());
    seek(reference);
}

// Each component that exists must have drained: the demuxer finished, the audio decoder finished
// with an empty output ring, and the video decoder finished with an empty frame queue. This must
// then hold for more than 300 ms of steady time. The first drained call only sets the mark; any
// call that is not drained, or not playing, clears it.
bool MediaSession::reachedEnd()
{
    Impl& d = *impl;
    if (d.state.load() != PlayerState::Playing) {
        d.endMarkNs = 0;
        return false;
    }
    // Without a demuxer the session never reports the end.
    bool ended = d.demuxer && d.demuxer->finished.load();
    if (ended && d.audioDecoder) {
        ended = d.audioDecoder->finished.load();
        if (ended) {
            std::lock_guard lock(d.audioOutputMutex);
            ended = !d.audioOutput || d.audioOutput->ring().buffered() == 0;
        }
    }
    if (ended && d.videoDecoder) {
        ended = d.videoDecoder->finished.load();
        if (ended) {
            std::lock_guard lock(d.frameQueueMutex);
            ended = !d.frameQueue || d.frameQueue->size() == 0;
        }
    }
    if (!ended) {
        d.endMarkNs = 0;
        return false;
    }
    const int64_t now = Impl::steadyNowNs();
    const int64_t mark = d.endMarkNs.load();
    if (mark == 0) {
        d.endMarkNs = now;
        return false;
    }
    return now - mark > 300'000'000;
}

std::shared_ptr<VideoFrame> MediaSession::takeFrame(int64_t clockUs, bool force)
{
    Impl& d = *impl;
    // A reopen may replace the queue meanwhile: a frame of the previous open must not count for the next.
    const uint64_t generation = d.generation.load();
    const std::shared_ptr<internal::VideoFrameQueue> queue = d.currentFrameQueue();
    if (!queue)
        return {};
    // force, or a first picture that the held sound waits for, is passed on as the force to
    // takeDue.
    std::shared_ptr<VideoFrame> frame = queue->takeDue(clockUs, force || d.firstPictureAwaited(*queue));
    // A reopen happened during takeDue: the frame is returned but neither recorded nor used to
    // start the new open's wall clock.
    if (d.generation.load() != generation)
        return frame;
    if (frame) {
        // The first frame shown while playing starts play time from zero; exchange makes this
        // happen once per resetClock.
        if (!d.firstFrameShown.exchange(true) && d.state.load() == PlayerState::Playing) {
            d.wallAccumUs = 0;
            d.wallStartNs = Impl::steadyNowNs();
        }
        std::lock_guard lock(d.frameMutex);
        d.currentFrame = frame;
        d.currentFrameGeneration = generation;
    }
    // Frames count as waiting only when none was due yet some are queued.
    d.watchAudio(generation, !frame && queue->size() > 0);
    return frame;
}

bool MediaSession::frameDue(int64_t clockUs, bool force)
{
    Impl& d = *impl;
    const uint64_t generation = d.generation.load();
    const std::shared_ptr<internal::VideoFrameQueue> queue = d.currentFrameQueue();
    if (!queue)
        return false;
    size_t waiting = 0;
    const bool due = queue->hasDue(clockUs, force || d.firstPictureAwaited(*queue), waiting);
    // Nothing is painted while nothing is due, so a stalled audio clock must be noticed here too.
    if (!due && d.generation.load() == generation)
        d.watchAudio(generation, waiting > 0);
    return due;
}

// -1 when there is no queue or frontPts yields nothing.
int64_t MediaSession::nextFramePtsUs() const
{
    const std::shared_ptr<internal::VideoFrameQueue> queue = impl->currentFrameQueue();
    int64_t pts = -1;
    if (!queue || !queue->frontPts(pts))
        return -1;
    return pts;
}

// True when the worker has an overlay ready, when the shown track has a change due at the subtitle
// time, or, with no track, until the overlay has been cleared once.
bool MediaSession::subtitleChangeDue() const
{
    const Impl& d = *impl;
    if (d.subtitleWorker.overlayWaiting())
        return true;
    if (d.currentSubtitleTrack.load() >= 0) {
        // Subtitle time is the video clock minus the subtitle delay: clock 5,000,000, audio delay
        // 100,000 and subtitle delay 200,000 give 4,900,000.
        const int64_t timeUs = d.audioDelayUs.load() + clockUs() - d.subtitleDelayUs.load();
        return d.subtitleRenderer->changeDue(timeUs);
    }
    return !d.overlayCleared.load();
}

bool MediaSession::renderSubtitles(int32_t width, int32_t height, internal::SubtitleOverlay& overlay)
{
    Impl& d = *impl;
    if (d.currentSubtitleTrack.load() >= 0) {
        d.overlayCleared = false;
        // Lines are laid out on the canvas size, or on the target size while the canvas size is
        // unknown.
        int32_t storageWidth = d.subtitleCanvasWidth.load();
        int32_t storageHeight = d.subtitleCanvasHeight.load();
        if (storageWidth < 1 || storageHeight < 1) {
            storageWidth = width;
            storageHeight = height;
        }
        const int64_t timeUs = d.audioDelayUs.load() + clockUs() - d.subtitleDelayUs.load();
        return d.subtitleRenderer->renderInto(timeUs, width, height, storageWidth, storageHeight, overlay);
    }
    // Without a track the overlay is emptied on the first call only, which returns true; later
    // calls return false until a track is shown.
    if (d.overlayCleared.load())
        return false;
    d.overlayCleared = true;
    overlay.width = width;
    overlay.height = height;
    overlay.empty = true;
    // Swapping with an empty vector releases the pixel memory rather than only the size.
    std::vector<uint8_t>().swap(overlay.pixels);
    return true;
}

internal::SubtitleTake MediaSession::takeSubtitles(
    int64_t videoTimeUs, int32_t width, int32_t height, internal::SubtitleOverlay& overlay)
{
    // Builds a request for the overlay worker, tagged with the open's generation; the time comes
    // from the caller's video time, not from clockUs.
    Impl& d = *impl;
    internal::SubtitleOverlayWorker::Request request;
    request.width = width;
    request.height = height;
    request.generation = d.generation.load();
    const bool shown = d.currentSubtitleTrack.load() >= 0;
    if (shown) {
        request.renderer = d.subtitleRenderer;
        request.storageWidth = d.subtitleCanvasWidth.load();
        request.storageHeight = d.subtitleCanvasHeight.load();
        if (request.storageWidth < 1 || request.storageHeight < 1) {
            request.storageWidth = width;
            request.storageHeight = height;
        }
        request.timeUs = videoTimeUs - d.subtitleDelayUs.load();
    }
    // Without subtitles the worker clears the overlay once; the tick hears of it when it is drawn.
    d.overlayCleared = !shown;
    return d.subtitleWorker.take(std::move(request), overlay);
}

void MediaSession::logStats()
{
    Impl& d = *impl;
    size_t queued = 0;
    {
        // Read under frameQueueMutex because a reopen may replace the queue pointer.
        std::lock_guard lock(d.frameQueueMutex);
        if (d.frameQueue)
            queued = d.frameQueue->size();
    }
    defaultLogger()->info("stats: pkt={} v_dec={} a_dec={} a_played={} v_qsize={} clock_us={} state={}",
        d.packetsRead.load(), d.videoFramesDecoded.load(), d.audioFramesDecoded.load(), d.audioFramesPlayed.load(),
        queued, clockUs(), playerStateName(d.state.load()));
}

} // namespace kvr::engine

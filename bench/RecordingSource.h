/*
 * Passes each of the sink's frame-source calls straight to the media session bridge it holds,
 * converting the session generation and state to the sink's integer types. Only takeFrame adds
 * anything: when the bridge returns a frame, that frame's pts is recorded in takenPts.
 */
#pragma once

#include "ui/bridge/MediaSessionBridge.h"
#include "ui/video/VideoSink.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kvr::bench {

// The bridge as the sink sees it, noting the pts of each picture taken (on the render thread).
class RecordingSource : public kvr::ui::VideoSink::FrameSource {
public:
    explicit RecordingSource(kvr::ui::MediaSessionBridge& bridge)
        : bridge_(bridge)
    {
    }
    int64_t sessionGeneration() override { return int64_t(bridge_.sessionGeneration()); }
    int64_t videoClockUs() override { return bridge_.videoClockUs(); }
    int state() override { return int(bridge_.state()); }
    bool hasVideo() override { return bridge_.hasVideo(); }
    std::shared_ptr<const kvr::engine::VideoFrame> takeFrame(int64_t clockUs, bool force) override
    {
        auto frame = bridge_.takeFrame(clockUs, force);
        // A null result, meaning no frame was returned, leaves takenPts at the last recorded pts.
        if (frame)
            takenPts = frame->pts;
        return frame;
    }
    kvr::engine::internal::SubtitleTake takeSubtitles(
        int64_t videoTimeUs, int width, int height, kvr::engine::internal::SubtitleOverlay& overlay) override
    {
        return bridge_.takeSubtitles(videoTimeUs, width, height, overlay);
    }
    bool frameDue(int64_t clockUs, bool force) override { return bridge_.frameDue(clockUs, force); }
    bool subtitleChangeDue() override { return bridge_.subtitleChangeDue(); }
    int64_t nextFramePtsUs() override { return bridge_.nextFramePtsUs(); }
    double speed() override { return bridge_.speed(); }
    void setPicturesOnScreen(bool onScreen) override { bridge_.setPicturesOnScreen(onScreen); }
    std::shared_ptr<kvr::engine::AudioStartHold> audioStartHold() override { return bridge_.audioStartHold(); }

    // Stays −1 until the first frame is taken; it is atomic because the render thread writes it
    // while the bench may read it from another thread.
    std::atomic<int64_t> takenPts { -1 };

private:
    // Held by reference, not owned, so the bridge must outlive this source.
    kvr::ui::MediaSessionBridge& bridge_;
};

} // namespace kvr::bench

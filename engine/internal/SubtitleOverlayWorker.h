#pragma once

#include "engine/internal/SubtitleOverlay.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace kvr::engine::internal {

class SubtitleRenderer;

// What the caller of SubtitleOverlayWorker::take holds afterwards.
struct SubtitleTake {
    // The caller's overlay was replaced by a newer one.
    bool changed = false;
    // The medium (session generation) the overlay the caller now holds was drawn for.
    uint64_t generation = 0;
};

// Draws subtitle overlays on a thread of its own ("kvr-subs"), so that what a script costs libass is never spent
// where the window waits (the scene graph's sync). The caller asks for the overlay it needs and takes the newest
// one drawn: a quick draw is waited for, so an ordinary script's overlay goes with the picture it was asked for;
// once a draw runs longer than that wait, the caller goes on with what it has until the draw is done.
//
// One caller takes overlays (the video sink's paint); any thread may ask whether one is waiting. The thread owns
// what it draws with, so a draw still running when the worker goes is left to end on its own, its overlay dropped.
class SubtitleOverlayWorker {
public:
    struct Request {
        // Null: no subtitles are shown, the overlay is cleared.
        std::shared_ptr<SubtitleRenderer> renderer;
        int64_t timeUs = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t storageWidth = 0;
        int32_t storageHeight = 0;
        uint64_t generation = 0;
    };

    // How long take waits for the draw it asked for, while draws are that quick.
    static constexpr std::chrono::milliseconds kDrawWait { 50 };
    // How long the destructor waits for a draw under way before leaving it.
    static constexpr std::chrono::milliseconds kLeaveAfter { 500 };

    SubtitleOverlayWorker();
    ~SubtitleOverlayWorker();
    SubtitleOverlayWorker(const SubtitleOverlayWorker&) = delete;
    SubtitleOverlayWorker& operator=(const SubtitleOverlayWorker&) = delete;

    // Asks for `request` (replacing one not yet started) and swaps the newest overlay drawn into `overlay` when the
    // caller does not hold it yet; `overlay`'s old buffer is reused for a later draw. Allocates nothing once the
    // buffers have grown to the overlay's size.
    SubtitleTake take(Request&& request, SubtitleOverlay& overlay);
    // Whether a take now would hand over something new: an overlay, or the one held confirmed for another medium.
    bool overlayWaiting() const;

    struct State;

private:
    std::shared_ptr<State> state;
    std::thread thread;
};

} // namespace kvr::engine::internal

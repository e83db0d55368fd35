#pragma once

#include <atomic>
#include <mutex>

namespace kvr::engine {

namespace internal {
class AudioOutputWasapi;
} // namespace internal

// The hold on a video's sound at its start: the sound waits for the first picture, and whoever shows that picture
// ends the wait. release() may be called on any thread at any time, also once the medium is closed.
class AudioStartHold {
public:
    explicit AudioStartHold(internal::AudioOutputWasapi* output);
    AudioStartHold(const AudioStartHold&) = delete;
    AudioStartHold& operator=(const AudioStartHold&) = delete;

    void release();
    // The session lets go of the output before destroying it; later releases do nothing.
    void detach();
    // The decoder has the first picture; whether it has yet. Any thread.
    void markPictureDecoded() { pictureDecoded_.store(true); }
    bool pictureDecoded() const { return pictureDecoded_.load(); }

private:
    std::atomic<bool> pictureDecoded_ { false };
    std::mutex mutex_;
    internal::AudioOutputWasapi* output_;
};

} // namespace kvr::engine

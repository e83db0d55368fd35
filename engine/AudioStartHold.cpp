/*
 * Passes release() on to the sound output under mutex_. Once detach() has nulled the pointer under
 * that same lock, later releases reach nothing.
 */
#include "engine/AudioStartHold.h"

#include "engine/internal/AudioOutputWasapi.h"

namespace kvr::engine {

AudioStartHold::AudioStartHold(internal::AudioOutputWasapi* output)
    : output_(output)
{
}

void AudioStartHold::release()
{
    std::lock_guard lock(mutex_);
    if (output_)
        output_->releaseHold();
}

void AudioStartHold::detach()
{
    std::lock_guard lock(mutex_);
    output_ = nullptr;
}

} // namespace kvr::engine

#pragma once

#include "engine/MediaInfo.h"
#include "engine/VideoFrame.h"

#include <atomic>
#include <memory>
#include <string>

namespace kvr::engine {

// What a file holds, read the way playback opens it. A file that cannot be opened gives the empty record.
// Safe on any thread; blocks while FFmpeg probes.
MediaInfo probeMedia(const std::string& utf8Path);

// The same record, and in coverArt the file's embedded cover as extractCoverArt gives it (empty when there is
// none), taken from the same open: a reader of both need not open the file twice. A raised *abort (when given)
// gives the open up, also one that its input holds in a call (its thread is then left to end on its own).
MediaInfo probeMedia(
    const std::string& utf8Path, std::shared_ptr<VideoFrame>& coverArt, std::atomic<bool>* abort = nullptr);

} // namespace kvr::engine

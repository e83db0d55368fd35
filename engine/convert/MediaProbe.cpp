#include "engine/convert/MediaProbe.h"

#include "engine/Logging.h"
#include "engine/StreamSelection.h"
#include "engine/internal/Demuxer.h"

#include <filesystem>

namespace kvr::engine {

namespace {

MediaInfo probe(const std::string& utf8Path, std::shared_ptr<VideoFrame>* coverArt)
{
    init_logging();
    try {
        internal::Demuxer demuxer;
        StreamSelection selection;
        selection.audioTrack = -1;
        selection.subtitleTrack = -1;
        // The path's own bytes: a wide-string conversion throws on any non-ASCII name here.
        const std::filesystem::path path(utf8Path);
        if (demuxer.open(path, 0, selection)) {
            if (coverArt) {
                // A picture that cannot be had costs the cover only, never the record.
                try {
                    *coverArt = demuxer.decodeAttachedPicture();
                } catch (const std::exception& e) {
                    logWarning("probeMedia: cover art: {}", e.what());
                }
            }
            return demuxer.mediaInfo;
        }
    } catch (const std::exception& e) {
        logWarning("probeMedia: {}", e.what());
    }
    return MediaInfo {};
}

} // namespace

MediaInfo probeMedia(const std::string& utf8Path)
{
    return probe(utf8Path, nullptr);
}

MediaInfo probeMedia(const std::string& utf8Path, std::shared_ptr<VideoFrame>& coverArt)
{
    coverArt.reset();
    return probe(utf8Path, &coverArt);
}

} // namespace kvr::engine

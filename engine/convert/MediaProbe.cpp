#include "engine/convert/MediaProbe.h"

#include "engine/Logging.h"
#include "engine/StreamSelection.h"
#include "engine/internal/Demuxer.h"

#include <sys/stat.h>

#include <filesystem>

namespace kvr::engine {

namespace {

// A FIFO or a device would be opened and read on the caller's thread (a dialog's), which then waits for a writer
// or data for as long as they take, and the bytes read would be missing for whoever reads the pipe next.
// stat tells without opening; a path it cannot see (an address, a missing file) is left to the demuxer.
bool isNotARegularFile(const std::string& path)
{
    struct stat info { };
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

MediaInfo probe(const std::string& utf8Path, std::shared_ptr<VideoFrame>* coverArt, std::atomic<bool>* abort)
{
    init_logging();
    if (isNotARegularFile(utf8Path))
        return MediaInfo {};
    try {
        internal::Demuxer demuxer;
        demuxer.abortFlag = abort;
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
    return probe(utf8Path, nullptr, nullptr);
}

MediaInfo probeMedia(const std::string& utf8Path, std::shared_ptr<VideoFrame>& coverArt, std::atomic<bool>* abort)
{
    coverArt.reset();
    return probe(utf8Path, &coverArt, abort);
}

} // namespace kvr::engine

/*
 * Reads one subtitle stream of a file through to its end on a lowered-priority thread named
 * "kvr-scan", handing each of its packets to a decoder bound to the job's renderer. Every other
 * stream is discarded, packet times are shifted back by the stream's start, and each packet is
 * decoded under the job's subtitle mutex, and only while that stream is the current track. The
 * abort flag stops the read between packets and reaches FFmpeg through its interrupt callback.
 * Returns the number of packets decoded: 0 on any failure.
 */
#include "engine/internal/SubtitlePrescan.h"

#include "engine/internal/FfmpegSupport.h"

#include "engine/internal/Demuxer.h"
#include "engine/internal/SubtitleDecoder.h"

extern "C" {
#include <libavformat/avformat.h>
}
#include <spdlog/spdlog.h>

#include <cerrno>
#include <exception>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kvr::engine::internal {
namespace {

// Frees the packet and context on every early return; closing the input by hand below leaves the
// pointer null, so the destructor does nothing more there.
struct Input {
    AVFormatContext* format = nullptr;
    AVPacket* packet = nullptr;
    ~Input()
    {
        av_packet_free(&packet);
        avformat_close_input(&format);
    }
};

int64_t runPrescan(const SubtitlePrescanJob& job)
{
    const WakeWhileBlocked awake(job.waker, { job.abort.get() });
    const auto aborted = [&job] { return job.abort && job.abort->load(); };
    Input input;
    input.format = avformat_alloc_context();
    if (!input.format)
        return 0;
    input.format->interrupt_callback.callback = Demuxer::interruptCallback;
    input.format->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(job.abort.get());
    if (avformat_open_input(&input.format, job.path.c_str(), nullptr, nullptr) < 0) {
        // A failed open has freed the context. One cut short by a close still says it was stopped.
        if (aborted())
            spdlog::info("Subtitles: pre-scan of stream {} read 0 packets (aborted)", job.streamIndex);
        return 0;
    }
    // A stream index outside the file, or one that is not a subtitle stream, ends the scan with
    // nothing decoded.
    if (job.streamIndex < 0 || unsigned(job.streamIndex) >= input.format->nb_streams)
        return 0;
    const AVStream* stream = input.format->streams[job.streamIndex];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
        return 0;
    for (unsigned i = 0; i < input.format->nb_streams; ++i)
        if (int(i) != job.streamIndex)
            input.format->streams[i]->discard = AVDISCARD_ALL;

    SubtitleDecoder decoder;
    if (!decoder.open(stream->codecpar, job.renderer.get(), job.videoWidth, job.videoHeight))
        return 0;

    // The job's start time wins, then the container's, then 0. For example, a 1.4 s start in a
    // 1/1000 time base gives an offset of 1400, so a packet at pts 1400 is decoded at 0.
    const int64_t startUs = job.startTimeUs != AV_NOPTS_VALUE ? job.startTimeUs
        : input.format->start_time != AV_NOPTS_VALUE          ? input.format->start_time
                                                              : 0;
    const int64_t offset = av_rescale_q(startUs, AV_TIME_BASE_Q, stream->time_base);
    input.packet = av_packet_alloc();
    int64_t decoded = 0;
    while (input.packet && !aborted()) {
        if (av_read_frame(input.format, input.packet) < 0 || aborted())
            break;
        if (input.packet->stream_index == job.streamIndex) {
            if (input.packet->pts != AV_NOPTS_VALUE)
                input.packet->pts -= offset;
            if (input.packet->dts != AV_NOPTS_VALUE)
                input.packet->dts -= offset;
            // Abort is checked again under the lock, so a job stopped while the packet was being
            // read never touches the renderer.
            std::lock_guard<std::mutex> lock(*job.subtitleMutex);
            // Stopped meanwhile: the renderer is someone else's now. The user may also have switched away; the
            // rest of the file is then still read, and ignored.
            if (aborted())
                break;
            // After a switch to another track, packets are still read but neither decoded nor
            // counted.
            if (job.currentSubtitleTrack->load() == job.streamIndex) {
                decoder.decodePacket(input.packet, stream->time_base);
                ++decoded;
            }
        }
        av_packet_unref(input.packet);
    }
    avformat_close_input(&input.format);
    spdlog::info(
        "Subtitles: pre-scan of stream {} read {} packets{}", job.streamIndex, decoded, aborted() ? " (aborted)" : "");
    return decoded;
}

} // namespace

int64_t subtitlePrescan(const SubtitlePrescanJob& job)
{
    pthread_setname_np(pthread_self(), "kvr-scan");
    lowerThreadPriority();
    // Without a renderer, mutex or current-track flag there is nothing to decode into, so nothing
    // is read.
    if (!job.renderer || !job.subtitleMutex || !job.currentSubtitleTrack)
        return 0;
    try {
        return runPrescan(job);
    } catch (const std::exception& e) {
        spdlog::warn("Subtitles: pre-scan of stream {} failed: {}", job.streamIndex, e.what());
    } catch (...) {
        spdlog::warn("Subtitles: pre-scan of stream {} failed", job.streamIndex);
    }
    return 0;
}

} // namespace kvr::engine::internal

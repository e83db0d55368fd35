/*
 * Measures a local file's integrated loudness and true peak by decoding one audio stream through
 * an FFmpeg ebur128 filter graph, and turns measured or tagged gains into a normalisation gain.
 * runMeasurement opens the input, picks the stream and feeds packets to the decoder. Measurement
 * builds the graph from the first usable frame, converts frames of any other format to that one,
 * and reads the running figures from each filtered frame's metadata; what it holds after the
 * decoder, converter and source are flushed is the result. LoudnessScanner runs one such
 * measurement at a time on a worker thread and caches results per address, with threadMutex
 * serialising start and join and mutex guarding the cache and pending address.
 */
#include "engine/internal/Loudness.h"

#include "engine/internal/FfmpegSupport.h"

#include "engine/FormatToBuffer.h"
#include "engine/Logging.h"
#include "engine/internal/Demuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <locale.h>
#include <pthread.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace kvr::engine::internal {
namespace {

// runMeasurement requires a value strictly above this, so exactly -70.0 counts as silence and
// gives no result.
constexpr double silenceLufs = -70.0;
// The sentinel for an unknown loudness or gain throughout this file.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

locale_t cLocale()
{
    // Created on the first call (static initialisation runs once even across threads) and never
    // freed; in the C locale '.' is always the decimal point.
    static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// strtod in the C locale: leading blanks and a '+' are accepted, the rest of the text after the number ignored.
double readNumber(const char* text)
{
    // For example "-6.48 dB" gives -6.48; text with no leading number gives 0, since strtod
    // converts nothing then.
    return ::strtod_l(text, nullptr, cLocale());
}

// FFmpeg prints its metadata with the process locale; read a decimal comma as a point.
double readMetadataNumber(const char* text)
{
    // At most 63 bytes are copied, so a longer value is cut; "-23,4" becomes "-23.4" and reads as
    // -23.4.
    char buf[64];
    std::strncpy(buf, text, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    std::replace(buf, buf + std::strlen(buf), ',', '.');
    return readNumber(buf);
}

// Folds only A-Z, so bytes of 128 and up must match exactly; "REPLAYGAIN_TRACK_GAIN" equals
// "replaygain_track_gain".
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string describeLayout(const AVChannelLayout& layout)
{
    char name[128] = {};
    // On failure the name is empty, and the abuffer arguments then carry an empty channel_layout.
    if (av_channel_layout_describe(&layout, name, sizeof name) < 0)
        return {};
    return name;
}

// A layout of unspecified order gives only a channel count; FFmpeg's default layout for that count
// stands in, so the graph and converter get the same layout for the same count.
AVChannelLayout usableLayout(const AVChannelLayout& layout)
{
    if (layout.order != AV_CHANNEL_ORDER_UNSPEC)
        return layout;
    AVChannelLayout out {};
    av_channel_layout_default(&out, layout.nb_channels);
    return out;
}

// One measurement's FFmpeg objects, freed together.
struct Measurement {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    SwrContext* converter = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* converted = nullptr;
    AVFrame* measured = nullptr;
    // What the graph's source was configured with; frames in another format are converted to it, so a format
    // change mid-stream neither stops the measurement nor restarts its integration.
    AVSampleFormat graphFormat = AV_SAMPLE_FMT_NONE;
    int graphRate = 0;
    AVChannelLayout graphLayout {};
    // The input format `converter` was set up for.
    AVSampleFormat converterFormat = AV_SAMPLE_FMT_NONE;
    int converterRate = 0;
    AVChannelLayout converterLayout {};

    // NaN until the filter reports a figure; peak stays -infinity until some channel shows a
    // positive true peak.
    double integrated = nan;
    double peak = -std::numeric_limits<double>::infinity();

    ~Measurement()
    {
        av_frame_free(&measured);
        av_frame_free(&converted);
        av_frame_free(&decoded);
        av_packet_free(&packet);
        swr_free(&converter);
        avfilter_graph_free(&graph);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        av_channel_layout_uninit(&graphLayout);
        av_channel_layout_uninit(&converterLayout);
    }

    // Fixes the graph's format, rate and layout from `first`; later frames are compared with
    // these. The time base 1/rate counts in samples. On false the caller frees the half-built
    // graph and marks the measurement failed.
    bool buildGraph(const AVFrame* first)
    {
        graphFormat = static_cast<AVSampleFormat>(first->format);
        graphRate = first->sample_rate;
        av_channel_layout_uninit(&graphLayout);
        const AVChannelLayout layout = usableLayout(first->ch_layout);
        if (av_channel_layout_copy(&graphLayout, &layout) < 0)
            return false;
        graph = avfilter_graph_alloc();
        if (!graph)
            return false;
        graph->nb_threads = 1;
        const char* formatName = av_get_sample_fmt_name(graphFormat);
        char args[512];
        formatToBuffer(args, sizeof args, "time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", graphRate,
            graphRate, formatName ? formatName : "none", describeLayout(graphLayout).c_str());
        if (avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", args, nullptr, graph) < 0
            || avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph)
                < 0)
            return false;
        // metadata=1 makes ebur128 attach its running figures to every output frame, which pull
        // reads; peak=true adds the per-channel true peaks.
        return linkFilterGraph(graph, "ebur128=metadata=1:peak=true", source, sink) >= 0;
    }

    // Both layouts go through usableLayout, so a frame of unspecified order matches a stored
    // default layout with the same channel count.
    bool matches(AVSampleFormat f, int rate, const AVChannelLayout& known, const AVFrame* frame) const
    {
        if (f != frame->format || rate != frame->sample_rate)
            return false;
        const AVChannelLayout layout = usableLayout(frame->ch_layout);
        return av_channel_layout_compare(&known, &layout) == 0;
    }

    // A converter from `frame`'s format to the graph's; false when none can be made.
    bool prepareConverter(const AVFrame* frame)
    {
        // The converter is kept while the input format stays the same; otherwise the old one is
        // drained first, so samples it still buffers are measured before it is freed.
        if (converter && matches(converterFormat, converterRate, converterLayout, frame))
            return true;
        flushConverter();
        swr_free(&converter);
        converterFormat = static_cast<AVSampleFormat>(frame->format);
        converterRate = frame->sample_rate;
        av_channel_layout_uninit(&converterLayout);
        const AVChannelLayout layout = usableLayout(frame->ch_layout);
        if (av_channel_layout_copy(&converterLayout, &layout) < 0)
            return false;
        if (swr_alloc_set_opts2(&converter, &graphLayout, graphFormat, graphRate, &converterLayout, converterFormat,
                converterRate, 0, nullptr)
                < 0
            || !converter) {
            swr_free(&converter);
            return false;
        }
        // A downmix normalised to 1 would measure correlated stereo (a mono programme sent as stereo) 3 dB low;
        // up to 2 keeps the plain -3 dB per channel mix, which leaves such a programme's loudness unchanged.
        av_opt_set_double(converter, "rematrix_maxval", 2.0, 0);
        if (swr_init(converter) < 0) {
            swr_free(&converter);
            return false;
        }
        return true;
    }

    void flushConverter()
    {
        // Nothing to drain before a converter exists, and convertAndPush writes into `converted`,
        // which must be allocated.
        if (!converter || !converted)
            return;
        convertAndPush(nullptr);
    }

    // Converts f (nullptr drains the converter) to the graph's input format and measures the result.
    void convertAndPush(const AVFrame* f)
    {
        // The frame is cleared and given the graph's format, rate and layout; swr_convert_frame
        // then fills it. An empty result is not pushed, as the converter may hold samples back.
        av_frame_unref(converted);
        converted->format = graphFormat;
        converted->sample_rate = graphRate;
        if (av_channel_layout_copy(&converted->ch_layout, &graphLayout) < 0)
            return;
        if (swr_convert_frame(converter, converted, f) >= 0 && converted->nb_samples > 0)
            push(converted);
    }

    // KEEP_REF leaves the caller's frame untouched, so the caller still unrefs it; every push
    // drains the sink at once.
    void push(AVFrame* f)
    {
        // A frame the source refuses is dropped.
        if (av_buffersrc_add_frame_flags(source, f, AV_BUFFERSRC_FLAG_KEEP_REF) >= 0)
            pull();
    }

    void measure(AVFrame* f)
    {
        // Frames with no samples, rate or channels are skipped, so neither the graph nor a
        // converter is ever set up from one.
        if (f->nb_samples <= 0 || f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0)
            return;
        if (!graph && !buildGraph(f)) {
            avfilter_graph_free(&graph);
            failed = true;
            return;
        }
        if (matches(graphFormat, graphRate, graphLayout, f)) {
            push(f);
            return;
        }
        if (!prepareConverter(f))
            return;
        convertAndPush(f);
    }

    void pull()
    {
        while (av_buffersink_get_frame(sink, measured) >= 0) {
            // Each output frame overwrites `integrated` with the latest running value, so after
            // the final flush it covers the whole stream.
            const AVDictionaryEntry* entry = av_dict_get(measured->metadata, "lavfi.r128.I", nullptr, 0);
            if (entry && entry->value)
                integrated = readMetadataNumber(entry->value);
            entry = nullptr;
            while (
                (entry = av_dict_get(measured->metadata, "lavfi.r128.true_peaks_ch", entry, AV_DICT_IGNORE_SUFFIX))) {
                const double value = entry->value ? readMetadataNumber(entry->value) : 0.0;
                if (value > 0.0)
                    peak = std::max(peak, 20.0 * std::log10(value));
            }
            av_frame_unref(measured);
        }
    }

    // Drains every frame the decoder has ready; abort is checked after each frame, so a long burst
    // of frames stops early.
    void receive(bool& aborted, const std::atomic<bool>* abort)
    {
        while (!failed && avcodec_receive_frame(codec, decoded) >= 0) {
            measure(decoded);
            av_frame_unref(decoded);
            if (abort && abort->load()) {
                aborted = true;
                return;
            }
        }
    }

    // Set only when the graph cannot be built; both the packet loop and receive stop on it.
    bool failed = false;
};

// Every early return gives the default result, whose ok is false; the Measurement destructor frees
// whatever was made.
LoudnessResult runMeasurement(const std::string& url, int32_t streamIndex, const std::atomic<bool>* abort)
{
    LoudnessResult result;
    if (url.empty() || isNetworkAddress(url))
        return result;

    Measurement m;
    m.format = avformat_alloc_context();
    if (!m.format)
        return result;
    m.format->interrupt_callback.callback = &Demuxer::interruptCallback;
    // The abort flag travels as the callback's opaque, so a blocked open or read can give up once
    // it is raised.
    m.format->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(abort);
    if (avformat_open_input(&m.format, url.c_str(), nullptr, nullptr) < 0)
        return result; // a failed open has freed the context
    // The result is ignored: measuring goes on with whatever stream information there is.
    avformat_find_stream_info(m.format, nullptr);

    int index = streamIndex;
    // An index out of range or naming a non-audio stream falls back to FFmpeg's best audio stream.
    if (index < 0 || unsigned(index) >= m.format->nb_streams
        || m.format->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        index = av_find_best_stream(m.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return result;
    // The demuxer drops packets of the discarded streams, so only the measured stream is read.
    for (unsigned i = 0; i < m.format->nb_streams; ++i)
        if (int(i) != index)
            m.format->streams[i]->discard = AVDISCARD_ALL;

    const AVCodecParameters* params = m.format->streams[index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
    if (!decoder)
        return result;
    m.codec = avcodec_alloc_context3(decoder);
    if (!m.codec || avcodec_parameters_to_context(m.codec, params) < 0 || avcodec_open2(m.codec, decoder, nullptr) < 0)
        return result;

    m.packet = av_packet_alloc();
    m.decoded = av_frame_alloc();
    m.converted = av_frame_alloc();
    m.measured = av_frame_alloc();
    if (!m.packet || !m.decoded || !m.converted || !m.measured)
        return result;

    // The graph is built for the first decoded frame's format (the codec's own may still be unknown here).
    bool aborted = false;
    while (!aborted && !m.failed) {
        if (abort && abort->load()) {
            aborted = true;
            break;
        }
        // End of input and a read error both end the loop; packets the decoder rejects are
        // skipped.
        if (av_read_frame(m.format, m.packet) < 0)
            break;
        if (m.packet->stream_index == index && avcodec_send_packet(m.codec, m.packet) >= 0)
            m.receive(aborted, abort);
        av_packet_unref(m.packet);
    }
    // A read interrupted by an abort ends the loop like the end of input, so the flag is checked
    // again here.
    if (abort && abort->load())
        aborted = true;
    // No graph means no usable frame was ever decoded.
    if (aborted || m.failed || !m.graph)
        return result;

    // The null packet drains the decoder, then the converter is drained, then a null frame ends
    // the source so the filter passes on what it still holds.
    avcodec_send_packet(m.codec, nullptr);
    m.receive(aborted, abort);
    if (aborted)
        return result;
    m.flushConverter();
    if (av_buffersrc_add_frame_flags(m.source, nullptr, 0) >= 0)
        m.pull();

    // Measured at -23 gives ok; at -75 ok stays false. With no positive true peak seen, the peak
    // reported is 0.
    if (std::isfinite(m.integrated) && m.integrated > silenceLufs) {
        result.ok = true;
        result.integratedLufs = m.integrated;
        result.truePeakDb = std::isfinite(m.peak) ? m.peak : 0.0;
        try {
            defaultLogger()->info(
                "Loudness: I={:.1f} LUFS, true peak {:.1f} dBTP", result.integratedLufs, result.truePeakDb);
        } catch (...) {
        }
    }
    return result;
}

} // namespace

bool isNetworkAddress(std::string_view url)
{
    // A text that begins with "/" is a local path even when it contains "://".
    return url.find("://") != std::string_view::npos && !(url.size() > 0 && url.front() == '/');
}

LoudnessResult measureLoudness(const std::string& url, int32_t streamIndex, const std::atomic<bool>* abort)
{
    try {
        // Any exception becomes the default result with ok false.
        return runMeasurement(url, streamIndex, abort);
    } catch (...) {
        return {};
    }
}

// Only the first matching tag counts, even when its value gives NaN; "+3.2 dB" reads as 3.2.
double parseGainDb(const MediaInfo& info, std::string_view tagName)
{
    for (const MediaTag& tag : info.tags) {
        if (!equalsIgnoringAsciiCase(tag.key, tagName))
            continue;
        if (tag.value.empty())
            return nan;
        const double value = readNumber(tag.value.c_str());
        return std::isfinite(value) ? value : nan;
    }
    return nan;
}

// With target -14 and measured -20 the gain is +6; measured -60 gives 46, clamped to 20. An album
// gain of NaN falls back to the track gain, and a non-finite result gives 0.
double normalizationGainDb(const AudioEffects& effects, double measuredLufs, double trackGainDb, double albumGainDb)
{
    double gain = nan;
    switch (effects.normalize) {
    case AudioEffects::NormalizeEbuR128:
        if (std::isnan(measuredLufs))
            return 0.0;
        gain = std::clamp(effects.loudnessTarget - measuredLufs, -30.0, 20.0);
        break;
    case AudioEffects::NormalizeReplayGainAlbum:
        gain = std::isnan(albumGainDb) ? trackGainDb : albumGainDb;
        break;
    case AudioEffects::NormalizeReplayGainTrack:
        gain = trackGainDb;
        break;
    default:
        return 0.0;
    }
    return std::isfinite(gain) ? gain : 0.0;
}

LoudnessScanner::LoudnessScanner(MeasuredCallback callback, BlockedCallWaker* blockedCallWaker)
    : onMeasured(std::move(callback))
    , waker(blockedCallWaker)
{
}

LoudnessScanner::~LoudnessScanner()
{
    // The join waits at most LeavableThread::leaveAfter; a worker still blocked then is left
    // running with its abort raised.
    join();
}

bool LoudnessScanner::start(const std::string& url, int32_t streamIndex)
{
    // Checked before any lock is taken, so these addresses never touch the worker.
    if (url.empty() || streamIndex < 0 || isNetworkAddress(url))
        return false;
    {
        std::lock_guard<std::mutex> threadLock(threadMutex);
        std::lock_guard<std::mutex> lock(mutex);
        if (loudnessCache.count(url) || loudnessPendingUrl == url)
            return false;
    }
    // Any previous worker is stopped and waited for (boundedly) before the new one is set up; join
    // takes threadMutex itself, so it is not held across this call.
    join();
    std::lock_guard<std::mutex> threadLock(threadMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set before the thread runs, so pendingUrl reports the address at once and the worker's
        // own clearing finds it.
        loudnessPendingUrl = url;
    }
    // The flag is shared between the lambda and this object, so a worker that is left still has a
    // live flag after the object resets its pointer or is destroyed.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    if (!loudnessThread.start([this, url, streamIndex, abort] { loudnessWorker(url, streamIndex, *abort); })) {
        std::lock_guard<std::mutex> lock(mutex);
        loudnessPendingUrl.clear();
        try {
            defaultLogger()->warn("Loudness: worker could not start");
        } catch (...) {
        }
        return false;
    }
    // Stored only after a successful start; after a failed one loudnessAbort is null, as join left
    // it.
    loudnessAbort = std::move(abort);
    return true;
}

void LoudnessScanner::stop()
{
    std::lock_guard<std::mutex> threadLock(threadMutex);
    // Only the flag is raised; join clears the pending address and the pointer.
    if (loudnessAbort)
        *loudnessAbort = true;
    if (waker)
        waker->nudge();
}

void LoudnessScanner::join()
{
    join(std::chrono::steady_clock::now() + LeavableThread::leaveAfter);
}

void LoudnessScanner::join(std::chrono::steady_clock::time_point until)
{
    std::lock_guard<std::mutex> threadLock(threadMutex);
    // Nothing to join when no worker was started, and a worker joining itself would wait forever.
    if (!loudnessAbort || loudnessThread.isCurrent())
        return;
    *loudnessAbort = true;
    if (waker)
        waker->nudge();
    // False means the worker is still running; it keeps its own flag and, seeing it raised, drops
    // its result.
    if (!loudnessThread.endBy(until)) {
        try {
            defaultLogger()->warn("Loudness: the input does not answer; the measurement is left to end on its own");
        } catch (...) {
        }
    }
    // Cleared so the same address can be started again and pendingUrl reports none.
    loudnessAbort.reset();
    std::lock_guard<std::mutex> lock(mutex);
    loudnessPendingUrl.clear();
}

double LoudnessScanner::cachedLoudness(const std::string& url) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = loudnessCache.find(url);
    return it == loudnessCache.end() ? nan : it->second.integratedLufs;
}

std::optional<LoudnessResult> LoudnessScanner::cached(const std::string& url) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = loudnessCache.find(url);
    if (it == loudnessCache.end())
        return std::nullopt;
    return it->second;
}

std::string LoudnessScanner::pendingUrl() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return loudnessPendingUrl;
}

void LoudnessScanner::loudnessWorker(const std::string& url, int32_t streamIndex, const std::atomic<bool>& abort)
{
    pthread_setname_np(pthread_self(), "kvr-loud");
    lowerThreadPriority();
    try {
        LoudnessResult result;
        {
            // While this object lives the waker can nudge the blocked open or read when the abort
            // is raised.
            const WakeWhileBlocked awake(waker, { &abort });
            result = measureLoudness(url, streamIndex, &abort);
        }
        // Stopped, it may have been left, and this object be gone.
        if (abort.load())
            return;
        const bool keep = result.ok;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Compared first so a newer pending address set by another start is not wiped.
            if (loudnessPendingUrl == url)
                loudnessPendingUrl.clear();
            if (keep)
                loudnessCache[url] = result;
        }
        // Called after the lock is released, so the callback may take the session's locks.
        if (keep && onMeasured)
            onMeasured(url, result);
    } catch (const std::exception& e) {
        try {
            defaultLogger()->warn("Loudness: worker failed: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

} // namespace kvr::engine::internal

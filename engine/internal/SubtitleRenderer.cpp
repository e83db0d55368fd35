#include "engine/internal/SubtitleRenderer.h"

#include "engine/internal/FfmpegSupport.h"

#include "engine/internal/MemoryInput.h"
#include "engine/internal/SubtitleBlend.h"
#include "engine/internal/SubtitleDecoder.h"
#include "engine/internal/SubtitleLimits.h"
#include "engine/internal/SubtitleText.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvr::engine::internal {
namespace {

constexpr const char* kDefaultFamily = "sans-serif";
constexpr int64_t kMaxFileBytes = 64 * 1024 * 1024;
constexpr int kIoBufferSize = 65536;
// Laying out and rasterising text costs libass time in proportion to the characters drawn, at every frame and
// more at the first, with the render thread (and, through the scene graph's sync, the GUI thread) waiting: what
// is drawn at once stays within a few dozen milliseconds.
constexpr size_t kMaxEventTextBytes = 64 * 1024;
constexpr size_t kMaxEventGlyphs = 4096;
constexpr int kMaxEventsShown = 256;
constexpr size_t kMaxShownGlyphs = 8192;
constexpr double kMaxScalePercent = 400;
// How long clearTrack waits for libass to finish a render before it leaves the libass objects to that render: an
// ordinary script's render ends well within it, and the fonts a medium brought stay with the track.
constexpr std::chrono::milliseconds kRenderWait { 100 };

// What libass may hold for one renderer at a frame size: its caches and what one frame draws. Far more than any
// ordinary script needs (a frame of karaoke or typesetting holds a few bytes a pixel), so that only a script asking for
// bitmaps far beyond the frame meets it, whatever tags it spells that with.
constexpr int64_t kMinLibassBytes = 24 * 1024 * 1024;
constexpr int64_t kLibassBytesPerPixel = 48;

int64_t libassCap(int32_t width, int32_t height)
{
    return std::max(kMinLibassBytes, kLibassBytesPerPixel * width * int64_t(height));
}

// libass's own caches are kept within a quarter of that, so what they keep never crowds out what a frame draws.
constexpr int kLibassGlyphCacheItems = 2000;

// The script sizes font sizes, positions and letter spacing refer to: the track's own, which boundScriptSizes has
// given libass.
int scriptHeight(const ASS_Track& track)
{
    return std::max(track.PlayResY, 1);
}

int scriptWidth(const ASS_Track& track)
{
    return std::max(track.PlayResX, 1);
}

// Letter spacing is given in script units across, which stretch with the frame's width over the script's: a
// script 6 units wide and 359 high spreads every unit over a sixth of the frame. An eighth of the script's
// width either way keeps a spread line within a few frames, whatever the script's proportions.
double maxSpacing(const ASS_Track& track)
{
    return scriptWidth(track) / 8.0;
}

// Borders, shadows and blur are given in script units, stretched across with the script's width like spacing;
// an eighth of the script's size each way keeps what they add within a fraction of the frame. A script that does
// not scale them gives them in the video's pixels instead, which its size says nothing about: those also stay
// within an eighth of a 1080-line picture.
constexpr double kMaxUnscaledBorder = 1080 / 8.0;

double maxBorderX(const ASS_Track& track)
{
    const double limit = scriptWidth(track) / 8.0;
    return track.ScaledBorderAndShadow ? limit : std::min(limit, kMaxUnscaledBorder);
}

double maxBorderY(const ASS_Track& track)
{
    const double limit = scriptHeight(track) / 8.0;
    return track.ScaledBorderAndShadow ? limit : std::min(limit, kMaxUnscaledBorder);
}

// A drawing or vector mask is rasterised whole, however little of it the frame shows: twice the script's size
// each way is more than any drawing on screen needs.
GlyphLimits glyphLimits(const ASS_Track& track)
{
    const double width = 2.0 * scriptWidth(track);
    const double height = 2.0 * scriptHeight(track);
    return GlyphLimits { double(scriptHeight(track)), kMaxScalePercent, maxSpacing(track), maxBorderX(track),
        maxBorderY(track), width, height, width * height };
}

// Borders and shadows that the script does not scale libass stretches by the frame over the layout resolution
// (the script's LayoutResX/Y, else the video's storage size): a tiny one, an 8×8 video or a script's 6:1, makes
// thousands of pixels of a border of a few units. Kept at an eighth of the frame each way at least, grown by a whole
// factor so that its aspect, and libass's pixel-aspect correction with it, stays: a video drawn at most 8× its size
// is drawn as before.
std::pair<int32_t, int32_t> layoutForBorders(int32_t x, int32_t y, int32_t frameWidth, int32_t frameHeight)
{
    const int64_t needX = (int64_t(frameWidth) + 7) / 8;
    const int64_t needY = (int64_t(frameHeight) + 7) / 8;
    const int64_t factor = std::max({ int64_t(1), (needX + x - 1) / x, (needY + y - 1) / y });
    return { int32_t(std::min<int64_t>(x * factor, INT32_MAX)), int32_t(std::min<int64_t>(y * factor, INT32_MAX)) };
}

// A style's value bounded either way; NaN becomes 0, which libass would carry into every outline.
double bounded(double value, double limit)
{
    return std::isnan(value) ? 0.0 : std::clamp(value, -limit, limit);
}

// Reads at most limit + 1 bytes, so an oversized file (or an endless one) is never read whole. Only a regular file is
// read: a named pipe waits for a writer, for good when none comes, and a device (a terminal's master side, /dev/zero)
// never ends or blocks for good. The open does not wait (O_NONBLOCK) and takes no terminal (O_NOCTTY), so the kind is
// told from the descriptor, with no window for a swap after a look at the name; a regular file is then read blocking,
// a chunk at a time until the end or `abort`.
bool readLimited(const std::string& path, int64_t limit, std::string& bytes, const std::atomic<bool>* abort)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st { };
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return false;
    }
    size_t expected = 0;
    if (st.st_size > 0)
        expected = static_cast<size_t>(std::min<int64_t>(st.st_size, limit + 1));
    bytes.clear();
    bytes.reserve(expected);
    const size_t cap = static_cast<size_t>(limit) + 1;
    char chunk[65536];
    bool ok = true;
    while (bytes.size() < cap) {
        if (abort && abort->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        const size_t want = std::min(sizeof chunk, cap - bytes.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

std::string lowerExtension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Everything a memory-backed input owns, freed on every road out of loadExternalFile.
struct MemoryDemuxer {
    MemoryInput input;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    bool opened = false;

    ~MemoryDemuxer()
    {
        if (opened)
            avformat_close_input(&format);
        else
            avformat_free_context(format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

// FFmpeg 5.1's text subtitle readers, the only ones a subtitle file may pick by probing: the list does not steer
// the probe, but a pick off it (an HLS playlist, an SDP session, any media) is refused before its reader starts,
// so no reader can make requests or bind ports on the strength of a file the user took for subtitles. Binary
// readers stay out too: the loader hands them converted text.
constexpr const char* kTextSubtitleFormats = "aqtitle,ass,jacosub,lrc,mcc,microdvd,mpl2,mpsub,pjs,realtext,sami,scc,"
                                             "srt,stl,subviewer,subviewer1,vplayer,webvtt";
// A VobSub index reads its pictures from the MPEG file beside it, through a context that inherits both lists.
constexpr const char* kVobSubFormats = "vobsub,mpeg";
// Names no protocol (an empty list would mean none is barred): the text is read from memory, nothing opens more.
constexpr const char* kNoProtocol = ",";

// FFmpeg's VobSub reader opens the pictures beside an index itself, by the index's name with its last three letters
// replaced ("SUB" for "IDX", else "sub"), and reads whatever is there: a named pipe waits for good, a device may
// never end. Anything there but a regular file counts as missing.
bool vobSubPicturesAreNoFile(const std::string& indexPath)
{
    if (indexPath.size() < 3)
        return false;
    const bool upper = indexPath.compare(indexPath.size() - 3, 3, "IDX") == 0;
    const std::string pictures = indexPath.substr(0, indexPath.size() - 3) + (upper ? "SUB" : "sub");
    struct stat st { };
    return ::stat(pictures.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Opens the text in `demuxer` as a subtitle file named `pathUtf8`; false with `error` set when it is none.
bool openSubtitleInput(MemoryDemuxer& demuxer, const std::string& pathUtf8, std::string& error)
{
    const std::string ext = lowerExtension(pathUtf8);
    if (ext == "idx" && vobSubPicturesAreNoFile(pathUtf8)) {
        error = "not a subtitle file (" + ffmpegErrorText(AVERROR(ENOENT)) + ")";
        return false;
    }
    const char* forced = ext == "srt"    ? "srt"
        : (ext == "ass" || ext == "ssa") ? "ass"
        : ext == "vtt"                   ? "webvtt"
                                         : nullptr;
    const AVInputFormat* inputFormat = forced ? av_find_input_format(forced) : nullptr;
    const bool vobSub = ext == "idx";
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist",
        vobSub ? (std::string(kTextSubtitleFormats) + "," + kVobSubFormats).c_str() : kTextSubtitleFormats, 0);
    av_dict_set(&options, "protocol_whitelist", vobSub ? "file" : kNoProtocol, 0);
    const int rc = avformat_open_input(&demuxer.format, pathUtf8.c_str(), inputFormat, &options);
    av_dict_free(&options);
    if (rc < 0) {
        // A failed open has freed the format context but not our I/O context.
        demuxer.format = nullptr;
        error = "not a subtitle file (" + ffmpegErrorText(rc) + ")";
        return false;
    }
    demuxer.opened = true;
    return true;
}

} // namespace

void libassLogCallback(int level, const char* format, va_list args, void*)
{
    if (level > 2 || !format)
        return;
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return;
    size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    spdlog::warn("libass: {}", std::string_view(text, length));
}

void boundScriptSizes(ASS_Track& track)
{
    // libass's own rules for a size the script leaves out (its first frame applies them), in 64 bits.
    int64_t width = track.PlayResX;
    int64_t height = track.PlayResY;
    if (width <= 0 && height <= 0) {
        width = 384;
        height = 288;
    } else if (height <= 0) {
        height = width == 1280 ? 1024 : std::max<int64_t>(1, width * 3 / 4);
    } else if (width <= 0) {
        width = height == 1024 ? 1280 : std::max<int64_t>(1, height * 4 / 3);
    }
    track.PlayResX = int(std::min<int64_t>(width, INT_MAX));
    track.PlayResY = int(std::min<int64_t>(height, INT_MAX));
}

std::string systemFontPath()
{
    // No fixed font file on Linux: libass asks fontconfig for the default family instead.
    return {};
}

SubtitleRenderer::SubtitleRenderer()
{
    seenEvents.max_load_factor(1.0f);
    seenEvents.reserve(8);
}

SubtitleRenderer::~SubtitleRenderer()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (track)
        ass_free_track(track);
    if (renderer)
        ass_renderer_done(renderer);
    if (library)
        ass_library_done(library);
    track = nullptr;
    renderer = nullptr;
    library = nullptr;
    sws_freeContext(scaler);
    scaler = nullptr;
}

void SubtitleRenderer::initLibass()
{
    if (library)
        return;
    library = ass_library_init();
    if (!library)
        return;
    ass_set_message_cb(library, libassLogCallback, nullptr);
    ass_set_extract_fonts(library, 1);
    renderer = ass_renderer_init(library);
    fontsReady = false;
    assFrameWidth = assFrameHeight = assStorageWidth = assStorageHeight = 0;
}

void SubtitleRenderer::setUpFonts()
{
    // While libass draws, the next render sets them up.
    if (!renderer || fontsReady || rendering)
        return;
    const std::string fontPath = systemFontPath();
    ass_set_fonts(renderer, fontPath.empty() ? nullptr : fontPath.c_str(), kDefaultFamily, ASS_FONTPROVIDER_AUTODETECT,
        nullptr, 1);
    ass_set_font_scale(renderer, fontScale);
    fontsReady = true;
    dirty = true;
}

void SubtitleRenderer::addFonts(const std::string& name, const uint8_t* data, size_t size)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A font changes what a render reads. Fonts come with a fresh open, before its track exists, so no render runs.
    renderEnded.wait(lock, [this] { return !rendering; });
    initLibass();
    // libass takes the size as an int.
    if (!library || !data || size == 0 || size > size_t(INT_MAX))
        return;
    ass_add_font(library, name.c_str(), reinterpret_cast<const char*>(data), static_cast<int>(size));
    fontsReady = false;
}

void SubtitleRenderer::applyFonts()
{
    std::unique_lock<std::mutex> lock(mutex);
    renderEnded.wait(lock, [this] { return !rendering; });
    setUpFonts();
}

bool SubtitleRenderer::openTextTrack(const char* header, size_t headerSize)
{
    std::lock_guard<std::mutex> lock(mutex);
    initLibass();
    if (!library)
        return false;
    setUpFonts();
    if (!track) {
        track = ass_new_track(library);
        if (track && header && headerSize > 0 && headerSize <= size_t(INT_MAX))
            ass_process_codec_private(track, const_cast<char*>(header), static_cast<int>(headerSize));
        if (track) {
            boundScriptSizes(*track);
            scriptLayoutResX = track->LayoutResX;
            scriptLayoutResY = track->LayoutResY;
            clampStyles(*track);
            boundHeaderEvents();
        }
    }
    dirty = true;
    return track != nullptr;
}

void SubtitleRenderer::addTextEvent(const char* text, size_t length, int64_t startMs, int64_t durationMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!track || !text || length == 0)
        return;
    const std::string_view event(text, length);
    if (rendering) {
        // libass is drawing from the track; the event joins it when the render ends. Nothing past what the event
        // keeps is held meanwhile.
        const size_t comma = event.find(',');
        if (comma != std::string_view::npos)
            queuedEvents.push_back(
                { std::string(event.substr(0, comma + 2 + kMaxEventTextBytes)), startMs, durationMs });
        return;
    }
    addTextEventLocked(event, startMs, durationMs);
}

void SubtitleRenderer::addTextEventLocked(std::string_view event, int64_t startMs, int64_t durationMs)
{
    if (!track)
        return;
    const size_t comma = event.find(',');
    if (comma == std::string_view::npos)
        return;
    // The event's own bounds apply before anything else sees it, the duplicate check included.
    std::string rest(event.substr(comma + 1, kMaxEventTextBytes + 1));
    EventCost cost;
    boundEventText(rest, cost);
    // The pre-scan and the live demuxer (again after every seek) deliver the same packets.
    std::string key = std::to_string(startMs);
    key += '|';
    key += rest;
    if (!seenEvents.insert(std::move(key)).second)
        return;
    std::string line = std::to_string(readOrder);
    line += ',';
    line += rest;
    ++readOrder;
    if (line.size() > size_t(INT_MAX))
        return;
    const int before = track->n_events;
    ass_process_chunk(track, line.data(), static_cast<int>(line.size()), startMs, durationMs);
    if (track->n_events == before + 1)
        eventCosts.push_back(cost);
    dirty = true;
}

void SubtitleRenderer::clampStyles(ASS_Track& target)
{
    const double maxFontSize = scriptHeight(target);
    for (int i = 0; i < target.n_styles; ++i) {
        ASS_Style& style = target.styles[i];
        style.FontSize = std::min(style.FontSize, maxFontSize);
        // libass keeps style scales as fractions.
        style.ScaleX = std::min(style.ScaleX, kMaxScalePercent / 100);
        style.ScaleY = std::min(style.ScaleY, kMaxScalePercent / 100);
        const double spacing = maxSpacing(target);
        // NaN too: libass would carry it into every position of the line.
        style.Spacing = bounded(style.Spacing, spacing);
        // Outline, shadow and blur reach both ways.
        const double border = std::min(maxBorderX(target), maxBorderY(target));
        style.Outline = bounded(style.Outline, border);
        style.Shadow = bounded(style.Shadow, border);
        style.Blur = bounded(style.Blur, border);
    }
}

void SubtitleRenderer::boundHeaderEvents()
{
    for (int i = 0; i < track->n_events; ++i) {
        ASS_Event& e = track->events[i];
        EventCost cost;
        if (e.Text) {
            std::string text(std::string_view(e.Text).substr(0, kMaxEventTextBytes + 1));
            bool cut = false;
            boundText(text, e.Style, cost, cut);
            if (text != e.Text) {
                char* bounded = strdup(text.c_str());
                if (bounded) {
                    std::free(e.Text);
                    e.Text = bounded;
                }
            }
            warnOfCut(cut);
        }
        eventCosts.push_back(cost);
    }
}

int SubtitleRenderer::eventStyleIndex(std::string_view name) const
{
    while (!name.empty() && name.front() == '*')
        name.remove_prefix(1);
    const bool isDefault = name.size() == 7 && std::equal(name.begin(), name.end(), "default", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
    });
    if (isDefault)
        name = "Default";
    for (int i = track->n_styles - 1; i >= 0; --i)
        if (track->styles[i].Name && name == track->styles[i].Name)
            return i;
    return track->default_style;
}

int SubtitleRenderer::resetStyleIndex(std::string_view name) const
{
    for (int i = track->n_styles - 1; i >= 0; --i)
        if (track->styles[i].Name && name == track->styles[i].Name)
            return i;
    return -1;
}

bool SubtitleRenderer::boundText(std::string& text, int ownStyle, EventCost& cost, bool& cut)
{
    auto sizesOf = [this](int index) {
        if (index < 0 || index >= track->n_styles)
            return StyleSizes {};
        const ASS_Style& found = track->styles[index];
        // libass keeps a style's scales as fractions.
        return StyleSizes { found.FontSize, found.ScaleX * 100, found.ScaleY * 100 };
    };
    // A reset names its style exactly; without a name, or with one no style has, it returns to the event's own.
    auto styleSizes = [&](std::string_view name) {
        const int named = name.empty() ? -1 : resetStyleIndex(name);
        return sizesOf(named >= 0 ? named : ownStyle);
    };
    bool drawingLeftOut = false;
    bool changed = clampGlyphSizes(text, glyphLimits(*track), styleSizes, &drawingLeftOut, &cost.drawingArea);
    if (drawingLeftOut && !drawingWarned) {
        spdlog::warn("Subtitles: a drawing or mask beyond twice the script's size was left out (further ones are "
                     "not logged)");
        drawingWarned = true;
    }
    const size_t keep = glyphLimitedLength(text, kMaxEventGlyphs, cost.glyphs);
    if (keep < text.size()) {
        text.resize(keep);
        changed = cut = true;
    }
    return changed;
}

void SubtitleRenderer::warnOfCut(bool cut)
{
    if (cut && !cutWarned) {
        spdlog::warn("Subtitles: a text event beyond {} bytes or {} characters was cut (further cuts are not logged)",
            kMaxEventTextBytes, kMaxEventGlyphs);
        cutWarned = true;
    }
}

bool SubtitleRenderer::boundEventText(std::string& rest, EventCost& cost)
{
    bool cut = false;
    const size_t length = utf8PrefixLength(rest, kMaxEventTextBytes);
    if (length < rest.size()) {
        rest.resize(length);
        cut = true;
    }
    // Where libass finds the style and the text follows the track's own event format; an event whose format reads no
    // style stays on style 0, libass's built-in one, whatever the track's default.
    const EventFields fields = eventFields(track->event_format ? track->event_format : "", rest);
    if (fields.textAt != std::string::npos) {
        const int ownStyle = fields.styleGiven ? eventStyleIndex(fields.style) : 0;
        std::string text = rest.substr(fields.textAt);
        if (boundText(text, ownStyle, cost, cut))
            rest.replace(fields.textAt, std::string::npos, text);
    }
    warnOfCut(cut);
    return cut;
}

void SubtitleRenderer::hideExcessEvents(int64_t nowMs)
{
    hiddenEvents.clear();
    int shown = 0;
    size_t shownGlyphs = 0;
    double shownDrawingArea = 0;
    // The drawings of the events shown at once cover no more than one event's may.
    const double maxDrawingArea = glyphLimits(*track).maxDrawingArea;
    for (int i = 0; i < track->n_events; ++i) {
        ASS_Event& e = track->events[i];
        // As libass decides what is due, in unsigned arithmetic so that times from the file cannot overflow.
        if (e.Start > nowMs || e.Duration <= 0 || uint64_t(nowMs) - uint64_t(e.Start) >= uint64_t(e.Duration))
            continue;
        if (shown < kMaxEventsShown) {
            // Every event came through addTextEvent, so each has its cost; a track that did not is not bounded.
            const EventCost cost = size_t(i) < eventCosts.size() ? eventCosts[size_t(i)] : EventCost {};
            if (shownGlyphs + cost.glyphs <= kMaxShownGlyphs && shownDrawingArea + cost.drawingArea <= maxDrawingArea) {
                ++shown;
                shownGlyphs += cost.glyphs;
                shownDrawingArea += cost.drawingArea;
                continue;
            }
        }
        hiddenEvents.emplace_back(i, e.Duration);
        e.Duration = 0;
    }
}

void SubtitleRenderer::restoreHiddenEvents()
{
    for (const auto& [index, duration] : hiddenEvents)
        track->events[index].Duration = duration;
    hiddenEvents.clear();
}

void SubtitleRenderer::addBitmapEvent(
    int64_t startUs, int64_t endUs, int32_t canvasWidth, int32_t canvasHeight, std::vector<BitmapRect>&& rects)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (BitmapEvent& event : bitmapEvents)
        if (event.endUs == INT64_MAX && event.startUs < startUs)
            event.endUs = startUs;
    std::erase_if(bitmapEvents, [startUs](const BitmapEvent& e) { return e.startUs == startUs; });
    if (!rects.empty()) {
        const auto at = std::upper_bound(bitmapEvents.begin(), bitmapEvents.end(), startUs,
            [](int64_t t, const BitmapEvent& e) { return t < e.startUs; });
        bitmapEvents.insert(at, BitmapEvent { startUs, endUs, canvasWidth, canvasHeight, std::move(rects) });
    }
    dirty = true;
}

bool SubtitleRenderer::changeDue(int64_t timeUs)
{
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock() || rendering)
        return false;
    // The same cases as renderInto, in the same order.
    if (bitmapEvents.empty()) {
        if (track && renderer)
            return dirty || !fontsReady || textEventsOn(timeUs / 1000) != lastTextEvents;
        return !blank;
    }
    return dirty || bitmapEventAt(timeUs) != lastEventIndex;
}

uint64_t SubtitleRenderer::textEventsOn(int64_t timeMs) const
{
    uint64_t name = 0;
    if (!track)
        return name;
    for (int i = 0; i < track->n_events; ++i) {
        const ASS_Event& e = track->events[i];
        if (e.Start <= timeMs && timeMs < e.Start + e.Duration)
            name = (name ^ uint64_t(i + 1)) * 0x100000001b3ULL;
    }
    return name;
}

int32_t SubtitleRenderer::bitmapEventAt(int64_t timeUs) const
{
    for (size_t i = bitmapEvents.size(); i-- > 0;) {
        const BitmapEvent& e = bitmapEvents[i];
        if (e.startUs <= timeUs && timeUs < e.endUs)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void SubtitleRenderer::flush()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++flushes;
    dirty = true;
    blank = false;
    lastEventIndex = -2;
    lastWidth = 0;
    lastHeight = 0;
}

void SubtitleRenderer::clearTrack()
{
    std::unique_lock<std::mutex> lock(mutex);
    // A render cannot be cut short: one that outlasts the wait keeps what it draws with and frees it itself.
    if (!renderEnded.wait_for(lock, kRenderWait, [this] { return !rendering; }))
        leaveLibassToRender();
    queuedEvents.clear();
    if (track)
        ass_free_track(track);
    track = nullptr;
    cutWarned = false;
    drawingWarned = false;
    memoryWarned = false;
    eventCosts.clear();
    bitmapEvents.clear();
    seenEvents.clear();
    readOrder = 0;
    dirty = true;
    lastEventIndex = -2;
}

void SubtitleRenderer::takeContentOf(SubtitleRenderer& loaded)
{
    if (&loaded == this)
        return;
    std::scoped_lock locks(mutex, loaded.mutex);
    // What a render draws from now stays with it: the swap below must not hand that render's objects to `loaded`.
    if (rendering)
        leaveLibassToRender(false);
    std::swap(library, loaded.library);
    std::swap(renderer, loaded.renderer);
    std::swap(track, loaded.track);
    std::swap(libassAccount, loaded.libassAccount);
    std::swap(fontsReady, loaded.fontsReady);
    std::swap(scriptLayoutResX, loaded.scriptLayoutResX);
    std::swap(scriptLayoutResY, loaded.scriptLayoutResY);
    std::swap(cutWarned, loaded.cutWarned);
    std::swap(drawingWarned, loaded.drawingWarned);
    std::swap(memoryWarned, loaded.memoryWarned);
    std::swap(eventCosts, loaded.eventCosts);
    std::swap(bitmapEvents, loaded.bitmapEvents);
    std::swap(seenEvents, loaded.seenEvents);
    std::swap(readOrder, loaded.readOrder);
    queuedEvents.clear();
    hiddenEvents.clear();
    // The libass renderer taken over was never told this one's sizes and scale.
    assFrameWidth = assFrameHeight = assStorageWidth = assStorageHeight = 0;
    fontScalePending = false;
    if (renderer)
        ass_set_font_scale(renderer, fontScale);
    dirty = true;
    lastEventIndex = -2;
    lastTextEvents = ~uint64_t(0);
}

void SubtitleRenderer::setFontScale(double scale)
{
    std::lock_guard<std::mutex> lock(mutex);
    fontScale = scale;
    if (renderer && !rendering)
        ass_set_font_scale(renderer, fontScale);
    fontScalePending = rendering;
    dirty = true;
}

std::vector<SubtitleRenderer::TextEvent> SubtitleRenderer::textEvents()
{
    std::unique_lock<std::mutex> lock(mutex);
    renderEnded.wait(lock, [this] { return !rendering; });
    std::vector<TextEvent> events;
    if (!track)
        return events;
    for (int i = 0; i < track->n_events; ++i) {
        const ASS_Event& e = track->events[i];
        events.push_back({ e.Start, e.Duration, e.Text ? e.Text : "" });
    }
    return events;
}

std::pair<int32_t, int32_t> SubtitleRenderer::scriptSize()
{
    std::unique_lock<std::mutex> lock(mutex);
    renderEnded.wait(lock, [this] { return !rendering; });
    return track ? std::pair<int32_t, int32_t>(track->PlayResX, track->PlayResY) : std::pair<int32_t, int32_t>(0, 0);
}

LibassAccount SubtitleRenderer::libassMemory(bool restartPeak)
{
    std::unique_lock<std::mutex> lock(mutex);
    renderEnded.wait(lock, [this] { return !rendering; });
    const LibassAccount account = *libassAccount;
    if (restartPeak)
        libassAccount->peak = libassAccount->held;
    return account;
}

std::vector<SubtitleRenderer::EventTimes> SubtitleRenderer::bitmapEventTimes()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<EventTimes> times;
    for (const BitmapEvent& e : bitmapEvents)
        times.push_back({ e.startUs, e.endUs });
    return times;
}

void SubtitleRenderer::clearLocked(int32_t width, int32_t height, SubtitleOverlay& out)
{
    out.width = width;
    out.height = height;
    out.empty = true;
    out.pixels.clear();
    blank = true;
}

void SubtitleRenderer::tellSizes(int32_t width, int32_t height, int32_t storageWidth, int32_t storageHeight)
{
    // Told only on a change: each call that changes a size makes libass drop its caches.
    if (width != assFrameWidth || height != assFrameHeight) {
        ass_set_frame_size(renderer, width, height);
        assFrameWidth = width;
        assFrameHeight = height;
    }
    int32_t storeWidth = storageWidth < 2 ? 1 : storageWidth;
    int32_t storeHeight = storageHeight < 2 ? 1 : storageHeight;
    if (!track->ScaledBorderAndShadow && (scriptLayoutResX < 1 || scriptLayoutResY < 1)) {
        std::tie(storeWidth, storeHeight) = layoutForBorders(storeWidth, storeHeight, width, height);
    } else if (!track->ScaledBorderAndShadow) {
        std::tie(track->LayoutResX, track->LayoutResY)
            = layoutForBorders(scriptLayoutResX, scriptLayoutResY, width, height);
    }
    if (storeWidth != assStorageWidth || storeHeight != assStorageHeight) {
        ass_set_storage_size(renderer, storeWidth, storeHeight);
        assStorageWidth = storeWidth;
        assStorageHeight = storeHeight;
    }
}

void SubtitleRenderer::tellLibassSizes(int32_t width, int32_t height, int32_t storageWidth, int32_t storageHeight)
{
    LibassMeter meter(*libassAccount);
    const int64_t cap = libassCap(width, height);
    if (cap != libassAccount->cap)
        ass_set_cache_limits(renderer, kLibassGlyphCacheItems, int(std::max<int64_t>(cap / 4 >> 20, 1)));
    libassAccount->cap = cap;
    tellSizes(width, height, storageWidth, storageHeight);
    // What the caches keep is cut by count, not size, for outlines: a script that left them full of its drawings
    // gets them emptied (a change of frame size empties them), so later frames have their room.
    if (libassAccount->held > cap / 2) {
        ass_set_frame_size(renderer, width > 1 ? 1 : 2, 1);
        ass_set_frame_size(renderer, width, height);
    }
}

void SubtitleRenderer::noteLibassRefusals(int32_t width, int32_t height)
{
    if (libassAccount->refused && !memoryWarned) {
        spdlog::warn("Subtitles: libass asked for more than {} MiB for a frame of {}x{}; what did not fit was left out "
                     "(further ones are not logged)",
            libassAccount->cap >> 20, width, height);
        memoryWarned = true;
    }
    libassAccount->refused = false;
}

bool SubtitleRenderer::renderInto(
    int64_t timeUs, int32_t width, int32_t height, int32_t storageWidth, int32_t storageHeight, SubtitleOverlay& out)
{
    std::unique_lock<std::mutex> lock(mutex);
    renderEnded.wait(lock, [this] { return !rendering; });
    if (width < 1 || height < 1)
        return false;
    bool sizeChanged = width != lastWidth || height != lastHeight;
    const size_t bytes = size_t(width) * size_t(height) * 4;

    if (bitmapEvents.empty()) {
        if (track && renderer)
            return renderText(lock, timeUs, width, height, storageWidth, storageHeight, out);
        if (blank && !sizeChanged)
            return false;
        lastWidth = width;
        lastHeight = height;
        clearLocked(width, height, out);
        return true;
    }

    const int32_t index = bitmapEventAt(timeUs);
    if (!sizeChanged && !dirty && index == lastEventIndex)
        return false;
    lastEventIndex = index;
    lastWidth = width;
    lastHeight = height;
    dirty = false;
    if (index < 0) {
        if (blank && !sizeChanged)
            return false;
        clearLocked(width, height, out);
        return true;
    }
    const BitmapEvent& event = bitmapEvents[size_t(index)];
    out.width = width;
    out.height = height;
    out.empty = false;
    out.pixels.assign(bytes, 0);
    // Positions refer to the event's canvas, or to the video's storage size when the stream gave none; with
    // neither the overlay itself is the canvas.
    const int32_t canvasWidth = event.canvasWidth >= 1 ? event.canvasWidth : storageWidth;
    const int32_t canvasHeight = event.canvasHeight >= 1 ? event.canvasHeight : storageHeight;
    const double sx = canvasWidth > 1 ? double(width) / canvasWidth : 1.0;
    const double sy = canvasHeight > 1 ? double(height) / canvasHeight : 1.0;
    for (const BitmapRect& rect : event.rects)
        drawBitmapRect(
            rect, canvasWidth > 1 ? canvasWidth : width, canvasHeight > 1 ? canvasHeight : height, sx, sy, out);
    blank = false;
    return true;
}

bool SubtitleRenderer::renderText(std::unique_lock<std::mutex>& lock, int64_t timeUs, int32_t width, int32_t height,
    int32_t storageWidth, int32_t storageHeight, SubtitleOverlay& out)
{
    setUpFonts();
    if (fontScalePending)
        ass_set_font_scale(renderer, fontScale);
    fontScalePending = false;
    tellLibassSizes(width, height, storageWidth, storageHeight);
    const bool sizeChanged = width != lastWidth || height != lastHeight;
    // Taken now: a flush or an event that comes while libass draws marks the next render.
    const bool wasDirty = dirty;
    dirty = false;
    const uint64_t flushesBefore = flushes;
    const uint64_t epoch = libassEpoch;
    hideExcessEvents(timeUs / 1000);
    ASS_Library* const drawLibrary = library;
    ASS_Renderer* const drawRenderer = renderer;
    ASS_Track* const drawTrack = track;
    LibassAccount* const drawAccount = libassAccount.get();
    rendering = true;
    lock.unlock();

    int changed = 0;
    ASS_Image* images = nullptr;
    {
        // Only this thread touches the account until `rendering` ends; a clear that leaves libass to this render
        // leaves the account to it too.
        LibassMeter meter(*drawAccount);
        images = ass_render_frame(drawRenderer, drawTrack, timeUs / 1000, &changed);
    }
    const bool write = changed != 0 || sizeChanged || wasDirty;
    // The images are libass's until its next render, which waits for this one.
    if (write && images) {
        try {
            out.pixels.assign(size_t(width) * size_t(height) * 4, 0);
            out.width = width;
            out.height = height;
            out.empty = false;
            for (const ASS_Image* image = images; image; image = image->next)
                blendAssImage(out, *image);
        } catch (const std::bad_alloc&) {
            // No memory for an overlay this size: cleared below, and `rendering` is still ended.
            images = nullptr;
        }
    }

    lock.lock();
    if (libassEpoch != epoch) {
        // The track was cleared meanwhile and its libass objects left to this render; nothing else holds them.
        lock.unlock();
        ass_free_track(drawTrack);
        ass_renderer_done(drawRenderer);
        ass_library_done(drawLibrary);
        delete drawAccount;
        lock.lock();
        out.width = width;
        out.height = height;
        out.empty = true;
        out.pixels.clear();
        return true;
    }
    restoreHiddenEvents();
    noteLibassRefusals(width, height);
    rendering = false;
    renderEnded.notify_all();
    for (const QueuedEvent& event : queuedEvents)
        addTextEventLocked(event.text, event.startMs, event.durationMs);
    queuedEvents.clear();
    lastTextEvents = textEventsOn(timeUs / 1000);
    if (!write)
        return false;
    // A flush meanwhile asked the next render to write whatever it finds: what this one leaves must not undo that.
    const bool flushed = flushes != flushesBefore;
    if (!flushed) {
        lastWidth = width;
        lastHeight = height;
    }
    if (images) {
        blank = false;
        return true;
    }
    if (blank && !sizeChanged)
        return false;
    clearLocked(width, height, out);
    blank = !flushed;
    return true;
}

void SubtitleRenderer::leaveLibassToRender(bool warn)
{
    ++libassEpoch;
    // The render frees its account with the libass objects; the next libass starts with an account of its own.
    (void)libassAccount.release();
    libassAccount = std::make_unique<LibassAccount>();
    library = nullptr;
    renderer = nullptr;
    track = nullptr;
    rendering = false;
    fontsReady = false;
    fontScalePending = false;
    hiddenEvents.clear();
    assFrameWidth = assFrameHeight = assStorageWidth = assStorageHeight = 0;
    renderEnded.notify_all();
    if (warn)
        spdlog::warn("Subtitles: a render still running when the track was cleared is left to finish on its own");
}

void SubtitleRenderer::drawBitmapRect(
    const BitmapRect& rect, int32_t canvasWidth, int32_t canvasHeight, double sx, double sy, SubtitleOverlay& out)
{
    if (rect.width <= 0 || rect.height <= 0 || rect.width > INT_MAX / 4
        || rect.pixels.size() < size_t(rect.width) * size_t(rect.height) * 4)
        return;
    // Only the part of the rectangle on the canvas is scaled, so a crafted rectangle far larger than its canvas
    // costs no more than the canvas does.
    const int64_t left = std::max<int64_t>(rect.x, 0);
    const int64_t top = std::max<int64_t>(rect.y, 0);
    const int64_t right = std::min<int64_t>(int64_t(rect.x) + rect.width, canvasWidth);
    const int64_t bottom = std::min<int64_t>(int64_t(rect.y) + rect.height, canvasHeight);
    if (right <= left || bottom <= top)
        return;
    const int32_t srcWidth = static_cast<int32_t>(right - left);
    const int32_t srcHeight = static_cast<int32_t>(bottom - top);
    const uint8_t* src = rect.pixels.data() + ((top - rect.y) * int64_t(rect.width) + (left - rect.x)) * 4;
    const int srcStride = rect.width * 4;

    const int32_t x = static_cast<int32_t>(std::min<double>(left * sx + 0.5, INT_MAX));
    const int32_t y = static_cast<int32_t>(std::min<double>(top * sy + 0.5, INT_MAX));
    const int32_t dw = std::clamp(static_cast<int32_t>(std::min<double>(srcWidth * sx + 0.5, INT_MAX)), 1, out.width);
    const int32_t dh = std::clamp(static_cast<int32_t>(std::min<double>(srcHeight * sy + 0.5, INT_MAX)), 1, out.height);

    if (dw == srcWidth && dh == srcHeight && srcStride == srcWidth * 4) {
        blendPremultiplied(out, src, srcWidth, srcHeight, x, y);
        return;
    }
    scaler = sws_getCachedContext(
        scaler, srcWidth, srcHeight, AV_PIX_FMT_BGRA, dw, dh, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler)
        return;
    scaled.assign(size_t(dw) * size_t(dh) * 4, 0);
    const uint8_t* srcPlanes[4] = { src, nullptr, nullptr, nullptr };
    const int srcStrides[4] = { srcStride, 0, 0, 0 };
    uint8_t* dstPlanes[4] = { scaled.data(), nullptr, nullptr, nullptr };
    const int dstStrides[4] = { dw * 4, 0, 0, 0 };
    if (sws_scale(scaler, srcPlanes, srcStrides, 0, srcHeight, dstPlanes, dstStrides) <= 0)
        return;
    blendPremultiplied(out, scaled.data(), dw, dh, x, y);
}

bool SubtitleRenderer::loadExternalFile(const std::string& pathUtf8, std::string& error, const std::atomic<bool>* abort)
{
    const auto givenUp = [abort, &error] {
        if (!abort || !abort->load(std::memory_order_relaxed))
            return false;
        error = kLoadGivenUp;
        return true;
    };
    std::string bytes;
    if (!readLimited(pathUtf8, kMaxFileBytes, bytes, abort)) {
        if (!givenUp())
            error = "cannot read file";
        return false;
    }
    if (static_cast<int64_t>(bytes.size()) > kMaxFileBytes) {
        error = "file too large";
        return false;
    }
    std::string text = subtitleTextToUtf8(std::move(bytes));
    // FFmpeg's readers spend far longer on a line than reading it took; beyond what an event keeps, none is read.
    cutLongLines(text, kMaxTextLineBytes);

    MemoryDemuxer demuxer;
    demuxer.input.data = reinterpret_cast<const uint8_t*>(text.data());
    demuxer.input.size = static_cast<int64_t>(text.size());
    demuxer.input.abort = abort;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer) {
        demuxer.io = avio_alloc_context(buffer, kIoBufferSize, 0, &demuxer.input, memoryRead, nullptr, memorySeek);
        if (!demuxer.io)
            av_free(buffer);
    }
    if (demuxer.io)
        demuxer.format = avformat_alloc_context();
    if (!demuxer.io || !demuxer.format) {
        error = "out of memory";
        return false;
    }
    demuxer.format->pb = demuxer.io;

    if (!openSubtitleInput(demuxer, pathUtf8, error)) {
        givenUp();
        return false;
    }
    avformat_find_stream_info(demuxer.format, nullptr);
    if (givenUp())
        return false;
    const AVStream* stream = nullptr;
    for (unsigned i = 0; i < demuxer.format->nb_streams; ++i) {
        if (demuxer.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            stream = demuxer.format->streams[i];
            break;
        }
    }
    if (!stream) {
        error = "no subtitle stream";
        return false;
    }

    clearTrack();
    SubtitleDecoder decoder;
    // These readers take every cue's end from the file.
    const std::string_view reader = demuxer.format->iformat ? demuxer.format->iformat->name : "";
    decoder.cueDurations = reader == "srt" || reader == "ass" || reader == "webvtt";
    if (!decoder.open(stream->codecpar, this, 0, 0)) {
        error = "unsupported subtitle format";
        return false;
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        error = "out of memory";
        return false;
    }
    int64_t count = 0;
    while (!givenUp() && av_read_frame(demuxer.format, packet) >= 0) {
        if (packet->stream_index == stream->index) {
            decoder.decodePacket(packet, stream->time_base);
            ++count;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    if (givenUp())
        return false;
    spdlog::info("Subtitles: loaded {} events from external file", count);
    if (count == 0) {
        error = "the file has no subtitle events";
        return false;
    }
    return true;
}

} // namespace kvr::engine::internal

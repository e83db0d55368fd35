/*
 * Builds synthetic video frames split into four colour patches, in BGRA or in 8- or 10-bit planar
 * and semi-planar YUV, encoding the colours with a conversion of its own. It also provides a
 * scripted frame source whose state tests set directly; every accessor and setter takes the same
 * mutex, so a test thread and a rendering thread can share it. Tests push frames and set the
 * clock, state and generation, then read back paints, the last taken pts and the subtitle sizes
 * requested.
 */
#include "tests/ui/video/TestFrames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvr::test {

namespace {

struct Yuv {
    double y, u, v;
};

// The textbook forward conversion, written apart from the player's own matrix so the tests compare two
// independent derivations. Returns code values at the given bit depth.
Yuv toYuv(const QColor& colour, int colorMatrix, bool fullRange, int bits)
{
    // BT.709 coefficients by default; matrix 0 selects BT.601 and matrix 2 selects BT.2020.
    double kr = 0.2126, kb = 0.0722;
    if (colorMatrix == 0) {
        kr = 0.299;
        kb = 0.114;
    } else if (colorMatrix == 2) {
        kr = 0.2627;
        kb = 0.0593;
    }
    const double r = colour.redF(), g = colour.greenF(), b = colour.blueF();
    const double luma = kr * r + (1 - kr - kb) * g + kb * b;
    const double pb = (b - luma) / (2 * (1 - kb));
    const double pr = (r - luma) / (2 * (1 - kr));
    // Scales 8-bit code values to the bit depth: at 10 bits unit is 4 and max is 1023, so
    // limited-range white luma is (16 + 219) * 4 = 940.
    const double unit = double(1 << (bits - 8));
    const double max = double((1 << bits) - 1);
    Yuv out;
    if (fullRange) {
        // Full-range example: 8-bit pure red with BT.709 gives pr = 0.7874 / 1.5748 = 0.5, so v =
        // 128 + 127.5 = 255.5, which code() clamps to 255.
        out = { luma * max, 128 * unit + pb * max, 128 * unit + pr * max };
    } else {
        out = { (16 + 219 * luma) * unit, (128 + 224 * pb) * unit, (128 + 224 * pr) * unit };
    }
    // Rounds to the nearest code value and keeps it within 0..max.
    auto code = [max](double v) { return std::clamp(std::round(v), 0.0, max); };
    return { code(out.y), code(out.u), code(out.v) };
}

struct OwnedPlanes {
    // Holds the plane storage in a shared object, so the frame's owner keeps the plane pointers
    // valid for as long as the frame lives.
    std::vector<uint8_t> bytes[3];
};

void put16(uint8_t* at, unsigned value)
{
    at[0] = uint8_t(value & 0xff);
    // Stores the value little-endian, low byte first.
    at[1] = uint8_t(value >> 8);
}

} // namespace

std::string formatName(int format)
{
    static const char* names[] = { "bgra", "yuv420p", "nv12", "yuv420p10le", "p010le" };
    // Maps format indices 0 to 4 to names; any other value gives "unknown".
    return format >= 0 && format <= 4 ? names[format] : "unknown";
}

std::shared_ptr<const engine::VideoFrame> makePatchFrame(const PatchFrame& layout)
{
    auto frame = std::make_shared<engine::VideoFrame>();
    const int w = layout.width;
    const int h = layout.height;
    frame->width = w;
    frame->height = h;
    frame->pts = layout.pts;
    frame->format = layout.format;
    frame->colorMatrix = layout.colorMatrix;
    frame->fullRange = layout.fullRange;
    frame->rotation = layout.rotation;
    // Patch index 0 is top-left, 1 top-right, 2 bottom-left and 3 bottom-right, split at w/2 and
    // h/2.
    auto patchAt = [&](int x, int y) { return layout.patches[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)]; };

    if (layout.format == 0) {
        // BGRA lives in frame->bytes itself, with padding bytes after each row that stay zero.
        frame->bytesStride = w * 4 + layout.padding;
        frame->bytes.assign(size_t(frame->bytesStride) * h, 0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const QColor c = patchAt(x, y);
                uint8_t* p = frame->bytes.data() + size_t(y) * frame->bytesStride + x * 4;
                p[0] = uint8_t(c.blue());
                p[1] = uint8_t(c.green());
                p[2] = uint8_t(c.red());
                p[3] = 255;
            }
        }
        frame->planes[0] = frame->bytes.data();
        frame->strides[0] = frame->bytesStride;
        return frame;
    }

    const bool wide = layout.format >= 3;
    const bool semiPlanar = layout.format == 2 || layout.format == 4;
    const int bits = wide ? 10 : 8;
    const int bytes = wide ? 2 : 1;
    // Chroma dimensions round up, so a 5x3 frame gets 3x2 chroma samples.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    auto owned = std::make_shared<OwnedPlanes>();
    const int planeCount = semiPlanar ? 2 : 3;
    for (int i = 0; i < planeCount; ++i) {
        // The semi-planar second plane interleaves U and V, so each of its rows holds 2 * cw
        // samples.
        const int rowBytes = (i == 0 ? w : (semiPlanar ? 2 * cw : cw)) * bytes;
        frame->strides[i] = rowBytes + layout.padding;
        owned->bytes[i].assign(size_t(frame->strides[i]) * (i == 0 ? h : ch), 0);
        frame->planes[i] = owned->bytes[i].data();
    }
    // p010le keeps its 10 bits at the top of each word.
    const int shift = layout.format == 4 ? 6 : 0;
    auto store = [&](int plane, int x, int y, double value) {
        // x counts samples, not bytes; it is scaled by the sample width.
        uint8_t* at = owned->bytes[plane].data() + size_t(y) * frame->strides[plane] + size_t(x) * bytes;
        if (wide)
            put16(at, unsigned(value) << shift);
        else
            *at = uint8_t(value);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            store(0, x, y, toYuv(patchAt(x, y), layout.colorMatrix, layout.fullRange, bits).y);
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            // Each chroma sample takes the colour of the top-left pixel of its 2x2 block, with no
            // averaging.
            const Yuv c = toYuv(patchAt(x * 2, y * 2), layout.colorMatrix, layout.fullRange, bits);
            if (semiPlanar) {
                // U goes at the even sample and V at the odd one.
                store(1, x * 2, y, c.u);
                store(1, x * 2 + 1, y, c.v);
            } else {
                store(1, x, y, c.u);
                store(2, x, y, c.v);
            }
        }
    }
    frame->owner = owned;
    return frame;
}

int64_t ScriptedFrameSource::sessionGeneration()
{
    std::lock_guard lock(mutex_);
    return generation_;
}

int64_t ScriptedFrameSource::videoClockUs()
{
    std::lock_guard lock(mutex_);
    return clockUs_;
}

int ScriptedFrameSource::state()
{
    std::lock_guard lock(mutex_);
    return state_;
}

bool ScriptedFrameSource::hasVideo()
{
    std::lock_guard lock(mutex_);
    return hasVideo_;
}

std::shared_ptr<const engine::VideoFrame> ScriptedFrameSource::takeFrame(int64_t clockUs, bool force)
{
    std::lock_guard lock(mutex_);
    // Every call counts as a paint, even one that returns no frame.
    ++paints_;
    std::shared_ptr<const engine::VideoFrame> due;
    // Drops every frame whose pts is at or before the clock and returns the last of them: a queue
    // of 0, 40 and 80 at clock 50 returns 40 and leaves 80.
    while (!queue_.empty() && queue_.front()->pts <= clockUs) {
        due = queue_.front();
        queue_.pop_front();
    }
    // When no frame is due, force takes the earliest future frame instead.
    if (!due && force && !queue_.empty()) {
        due = queue_.front();
        queue_.pop_front();
    }
    // takenPts keeps its previous value when nothing is taken.
    if (due)
        takenPts_ = due->pts;
    return due;
}

engine::internal::SubtitleTake ScriptedFrameSource::takeSubtitles(
    int64_t, int width, int height, engine::internal::SubtitleOverlay& overlay)
{
    std::lock_guard lock(mutex_);
    // Records the requested size before rendering, whether or not a renderer is set.
    subtitleRequests_.emplace_back(width, height);
    engine::internal::SubtitleTake take;
    // Without a renderer, subtitles never report a change.
    take.changed = subtitles_ ? subtitles_(width, height, overlay) : false;
    take.generation = uint64_t(generation_);
    return take;
}

bool ScriptedFrameSource::frameDue(int64_t clockUs, bool force)
{
    std::lock_guard lock(mutex_);
    // Gives the same answer as takeFrame without removing anything from the queue.
    return !queue_.empty() && (force || queue_.front()->pts <= clockUs);
}

bool ScriptedFrameSource::subtitleChangeDue()
{
    std::lock_guard lock(mutex_);
    return subtitleChangeDue_;
}

int64_t ScriptedFrameSource::nextFramePtsUs()
{
    std::lock_guard lock(mutex_);
    // Returns -1 when the queue is empty.
    return queue_.empty() ? -1 : queue_.front()->pts;
}

int ScriptedFrameSource::paints()
{
    std::lock_guard lock(mutex_);
    return paints_;
}

int64_t ScriptedFrameSource::takenPts()
{
    std::lock_guard lock(mutex_);
    return takenPts_;
}

void ScriptedFrameSource::setSubtitleChangeDue(bool due)
{
    std::lock_guard lock(mutex_);
    subtitleChangeDue_ = due;
}

void ScriptedFrameSource::push(std::shared_ptr<const engine::VideoFrame> frame)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(frame));
}

void ScriptedFrameSource::setGeneration(int64_t generation)
{
    std::lock_guard lock(mutex_);
    generation_ = generation;
}

void ScriptedFrameSource::setClockUs(int64_t clockUs)
{
    std::lock_guard lock(mutex_);
    clockUs_ = clockUs;
}

void ScriptedFrameSource::setState(int state)
{
    std::lock_guard lock(mutex_);
    state_ = state;
}

void ScriptedFrameSource::setHasVideo(bool hasVideo)
{
    std::lock_guard lock(mutex_);
    hasVideo_ = hasVideo;
}

void ScriptedFrameSource::setSubtitles(std::function<bool(int, int, engine::internal::SubtitleOverlay&)> render)
{
    std::lock_guard lock(mutex_);
    subtitles_ = std::move(render);
}

std::vector<QSize> ScriptedFrameSource::subtitleRequests()
{
    std::lock_guard lock(mutex_);
    return subtitleRequests_;
}

} // namespace kvr::test

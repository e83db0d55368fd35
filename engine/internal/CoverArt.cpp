/*
 * Decodes a picture embedded in a media file, such as cover art, into a packed BGRA VideoFrame
 * that owns its pixels. A picture is refused if it has more than maxCoverPixels pixels, first by
 * the size its stream declares and again by the size of the decoded frame. The picture is then
 * scaled down so that its longer side is at most maxCoverSide. firstAttachedPicture walks an
 * opened input's streams in order and returns the first attached picture that decodes.
 */
#include "engine/internal/CoverArt.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <new>

namespace kvr::engine::internal {
namespace {

// The FFmpeg free functions take a pointer to the pointer, so each deleter passes the address of
// its own copy. This lets unique_ptr release the object on every early return.
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

constexpr size_t scalerPadding = 256;

bool tooLarge(int64_t width, int64_t height)
{
    // A zero or negative side means the size is unknown, not too large. The product is taken in 64
    // bits so that two large ints cannot overflow.
    return width > 0 && height > 0 && width * height > maxCoverPixels;
}

} // namespace

std::shared_ptr<VideoFrame> decodeCoverArt(const AVCodecParameters* parameters, const AVPacket* packet)
{
    if (!parameters || !packet || tooLarge(parameters->width, parameters->height))
        return {};
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec)
        return {};
    std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0)
        return {};
    // The declared size may be absent; the decoder itself refuses a larger picture before allocating it.
    context->max_pixels = maxCoverPixels;
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return {};
    // Sent as a copy: the caller's packet stays untouched.
    std::unique_ptr<AVPacket, PacketFree> copy(av_packet_clone(packet));
    if (!copy || avcodec_send_packet(context.get(), copy.get()) < 0)
        return {};
    // Sending a null packet starts draining, so a decoder that buffers input still yields its
    // frame to the next receive.
    avcodec_send_packet(context.get(), nullptr);
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!frame || avcodec_receive_frame(context.get(), frame.get()) < 0)
        return {};
    const int32_t srcWidth = frame->width;
    const int32_t srcHeight = frame->height;
    if (srcWidth < 1 || srcHeight < 1 || tooLarge(srcWidth, srcHeight))
        return {};

    int32_t width = srcWidth;
    int32_t height = srcHeight;
    // For example, 6000x3000 becomes 4096x2048 (3000*4096/6000). For 10000x1 the division gives 0,
    // which is raised to 1.
    if (std::max(width, height) > maxCoverSide) {
        if (width >= height) {
            height = std::max<int32_t>(1, int32_t(int64_t(height) * maxCoverSide / width));
            width = maxCoverSide;
        } else {
            width = std::max<int32_t>(1, int32_t(int64_t(width) * maxCoverSide / height));
            height = maxCoverSide;
        }
    }

    // One pass converts whatever pixel format the decoder produced to BGRA and resizes the
    // picture.
    SwsContext* scaler = sws_getContext(srcWidth, srcHeight, AVPixelFormat(frame->format), width, height,
        AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!scaler)
        return {};
    std::shared_ptr<VideoFrame> out;
    try {
        out = std::make_shared<VideoFrame>();
        out->width = width;
        out->height = height;
        out->pts = -1;
        out->format = 0;
        out->bytesStride = width * 4;
        // swscale's vector code may write a little past the last row: it writes into a padded buffer that is cut
        // back afterwards (shrinking keeps the allocation).
        out->bytes.resize(size_t(out->bytesStride) * size_t(height) + scalerPadding);
    } catch (const std::bad_alloc&) {
        // The scaler is a raw pointer, so every exit after it is made must free it by hand.
        sws_freeContext(scaler);
        return {};
    }
    uint8_t* dst[4] = { out->bytes.data(), nullptr, nullptr, nullptr };
    const int dstStride[4] = { out->bytesStride, 0, 0, 0 };
    const int rows = sws_scale(scaler, frame->data, frame->linesize, 0, srcHeight, dst, dstStride);
    sws_freeContext(scaler);
    // A row count other than the target height means the conversion did not complete, so the frame
    // is dropped.
    if (rows != height)
        return {};
    out->bytes.resize(size_t(out->bytesStride) * size_t(height));
    // Like every frame that owns its pixels, plane 0 points into them.
    out->planes[0] = out->bytes.data();
    out->strides[0] = out->bytesStride;
    return out;
}

std::shared_ptr<VideoFrame> firstAttachedPicture(const AVFormatContext* format)
{
    if (!format)
        return {};
    // A picture that fails to decode or is refused does not end the search; the next stream is
    // tried.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) || stream->attached_pic.size <= 0)
            continue;
        // Refuses oversized pictures before decoding them and bounds the result's size.
        if (auto picture = decodeCoverArt(stream->codecpar, &stream->attached_pic))
            return picture;
    }
    return {};
}

} // namespace kvr::engine::internal

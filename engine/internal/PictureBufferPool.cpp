#include "engine/internal/PictureBufferPool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace kvr::engine::internal {

namespace {

// As libavcodec pads its own picture buffers: room for SIMD reads past the last row.
constexpr size_t planePadding = 16 + 64 - 1;

} // namespace

PictureBufferPool::~PictureBufferPool()
{
    // Pictures still in use keep their pool alive until they are released.
    for (AVBufferPool*& pool : pools)
        av_buffer_pool_uninit(&pool);
}

void PictureBufferPool::attach(AVCodecContext* context)
{
    if (!context || !context->codec || !(context->codec->capabilities & AV_CODEC_CAP_DR1))
        return;
    context->opaque = this;
    context->get_buffer2 = &PictureBufferPool::getBuffer;
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Older libavcodec hands frame threads' requests to one thread unless told the callback is thread safe.
    context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

AVBufferRef* PictureBufferPool::makeBuffer(void* opaque, size_t size)
{
    // Zeroed once when made, as libavcodec's own are: a damaged stream shows black, never leftover heap memory.
    AVBufferRef* buffer = av_buffer_allocz(size);
    if (buffer)
        static_cast<PictureBufferPool*>(opaque)->made.fetch_add(1);
    return buffer;
}

int PictureBufferPool::getBuffer(AVCodecContext* context, AVFrame* frame, int flags)
{
    auto* self = static_cast<PictureBufferPool*>(context->opaque);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    if (!self || !desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM))
        || frame->width < 1 || frame->height < 1)
        return avcodec_default_get_buffer2(context, frame, flags);
    const int r = self->fill(context, frame);
    if (r < 0)
        av_frame_unref(frame);
    return r;
}

int PictureBufferPool::fill(AVCodecContext* context, AVFrame* frame)
{
    // The same layout libavcodec's own allocator gives: dimensions aligned for the codec, every row stride a
    // multiple of the codec's alignment.
    int width = frame->width;
    int height = frame->height;
    int strideAlign[AV_NUM_DATA_POINTERS] {};
    avcodec_align_dimensions2(context, &width, &height, strideAlign);
    int linesizes[4] {};
    for (bool unaligned = true; unaligned;) {
        const int r = av_image_fill_linesizes(linesizes, AVPixelFormat(frame->format), width);
        if (r < 0)
            return r;
        width += width & ~(width - 1);
        unaligned = false;
        for (int i = 0; i < 4; ++i)
            unaligned = unaligned || (strideAlign[i] > 0 && linesizes[i] % strideAlign[i] != 0);
    }
    const ptrdiff_t strides[4] = { linesizes[0], linesizes[1], linesizes[2], linesizes[3] };
    size_t planeBytes[4] {};
    int r = av_image_fill_plane_sizes(planeBytes, AVPixelFormat(frame->format), height, strides);
    if (r < 0)
        return r;

    std::lock_guard lock(mutex);
    for (size_t i = 0; i < 4; ++i) {
        if (planeBytes[i] == 0) {
            frame->data[i] = nullptr;
            frame->linesize[i] = 0;
            continue;
        }
        const size_t wanted = planeBytes[i] + planePadding;
        if (!pools[i] || sizes[i] != wanted) {
            // Another picture size: the old buffers go once the pictures using them are released.
            av_buffer_pool_uninit(&pools[i]);
            sizes[i] = 0;
            // Buffers are only made inside fill, under the lock, while this object lives.
            pools[i] = av_buffer_pool_init2(wanted, this, &PictureBufferPool::makeBuffer, nullptr);
            if (!pools[i])
                return AVERROR(ENOMEM);
            sizes[i] = wanted;
        }
        frame->buf[i] = av_buffer_pool_get(pools[i]);
        if (!frame->buf[i])
            return AVERROR(ENOMEM);
        frame->data[i] = frame->buf[i]->data;
        frame->linesize[i] = linesizes[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

} // namespace kvr::engine::internal

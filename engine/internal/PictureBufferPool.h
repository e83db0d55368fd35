#pragma once

extern "C" {
#include <libavutil/buffer.h>
}

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

struct AVCodecContext;
struct AVFrame;

namespace kvr::engine::internal {

// Picture memory for software decoders that outlives one decoder. Every seek opens a new decoder, and with
// libavcodec's own buffers each one would allocate, zero and fault in its pictures afresh (tens of megabytes at
// 1080p with frame threads), which cost more than decoding from the key frame. The session keeps one of these
// while a medium is open, so a reopen decodes into the memory the previous decoder used. Thread safe: frame
// threads ask for buffers at once, and a picture may be released on any thread after its decoder is gone.
class PictureBufferPool {
public:
    PictureBufferPool() = default;
    ~PictureBufferPool();
    PictureBufferPool(const PictureBufferPool&) = delete;
    PictureBufferPool& operator=(const PictureBufferPool&) = delete;

    // Makes the context's pictures come from this pool (codecs that take caller-provided memory only). The
    // context's opaque pointer is used for it; the pool must outlive the context.
    void attach(AVCodecContext* context);

    // How many plane buffers were made so far; a reuse makes none.
    size_t buffersMade() const { return made.load(); }

private:
    static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags);
    static AVBufferRef* makeBuffer(void* opaque, size_t size);
    int fill(AVCodecContext* context, AVFrame* frame);

    std::atomic<size_t> made { 0 };
    std::mutex mutex; // guards pools and sizes
    std::array<AVBufferPool*, 4> pools {};
    std::array<size_t, 4> sizes {};
};

} // namespace kvr::engine::internal

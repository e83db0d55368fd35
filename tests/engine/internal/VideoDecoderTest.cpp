/*
 * Runs real fixture media through a Demuxer and a VideoDecoder into a VideoFrameQueue, then checks
 * the pictures that arrive and the lines written to the log. The Decode helper holds all three.
 * open() opens the demuxer, then the decoder, then sets the seek target. start() starts the
 * demuxer before the decoder, which reads the demuxer's video packet queue. run() starts, waits
 * for the decoder's finished flag and drains the queue. Tests cover output formats and range,
 * colour matrix, seeking, pooled picture memory, dropping late pictures, filter graphs, hardware
 * fallback and shutdown.
 */
#include "engine/internal/VideoDecoder.h"

#include "engine/FrameUtils.h"
#include "engine/Logging.h"
#include "engine/PrivateDirectory.h"
#include "engine/internal/Demuxer.h"
#include "engine/internal/VideoFrameQueue.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

using namespace kvr::engine;
using namespace kvr::engine::internal;
using kvr::test::fixture;

namespace {

std::string logText()
{
    // Reads the whole log file on each call, so the counts taken from it cover everything written
    // to it so far.
    return kvr::test::readFile(privateDirectory() / "kvr.log");
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Searching resumes past the end of each match, so matches never overlap: "aa" in "aaaa"
    // counts 2, not 3.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// One medium through the real demuxer and the decoder, into a queue large enough that nothing has to take from
// it while the decoder runs (unless a test chooses a small one).
struct Decode {
    Demuxer demuxer;
    VideoDecoder decoder;
    std::shared_ptr<VideoFrameQueue> queue;
    // Handed to the decoder in start(); tests compare it with the number of queued pictures to see
    // how many were skipped or dropped.
    std::atomic<int64_t> decoded { 0 };

    // The default capacity lets these short fixtures decode without the decoder ever blocking on a
    // full queue; tests pass 1 or 2 to make it block.
    explicit Decode(size_t capacity = 1000)
        : queue(std::make_shared<VideoFrameQueue>(capacity))
    {
        init_logging();
    }
    ~Decode()
    {
        // The queue is aborted before the decoder is joined so that a decoder blocked on a full
        // queue can return; JoinEndsAThreadWaitingOnAFullQueue relies on the same order.
        demuxer.join();
        queue->abort();
        decoder.join();
    }

    bool open(const std::string& name, int64_t startUs = 0, bool allowHardware = false)
    {
        // Fails on a file with no video stream (index below zero) as well as on one the demuxer
        // cannot open.
        if (!demuxer.open(fixture(name), startUs, StreamSelection {}) || demuxer.video.index < 0)
            return false;
        if (!decoder.open(demuxer.video.codecParameters, demuxer.video.timeBase, allowHardware))
            return false;
        // The demuxer lands on a keyframe at or before startUs; the decoder uses this target to
        // skip the pictures between that keyframe and the target.
        decoder.seekTargetUs = startUs;
        return true;
    }
    void start()
    {
        demuxer.start(nullptr);
        decoder.start(&demuxer.videoQueue, queue.get(), &decoded);
    }
    bool waitFinished()
    {
        // Polls every 10 ms for up to 3000 rounds, about 30 seconds, then reports whether the
        // decoder finished.
        for (int i = 0; i < 3000 && !decoder.finished.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return decoder.finished.load();
    }
    // Every queued picture, front first.
    std::vector<std::shared_ptr<VideoFrame>> takeAll()
    {
        std::vector<std::shared_ptr<VideoFrame>> out;
        // Takes pictures until takeDue returns none, so the vector holds them in queue order.
        while (auto f = queue->takeDue(INT64_MIN, true))
            out.push_back(std::move(f));
        return out;
    }
    std::vector<std::shared_ptr<VideoFrame>> run()
    {
        start();
        EXPECT_TRUE(waitFinished());
        return takeAll();
    }
};

// The pixel at (x, y) of a frame's first plane, 8- or 16-bit.
int lumaAt(const VideoFrame& f, int x, int y)
{
    // The stride is converted to ptrdiff_t before multiplying by y. Formats 3 and 4 are read as
    // 16-bit samples, so x counts samples, not bytes.
    const uint8_t* row = f.planes[0] + ptrdiff_t(f.strides[0]) * y;
    if (f.format == 3 || f.format == 4)
        return reinterpret_cast<const uint16_t*>(row)[x];
    return row[x];
}

} // namespace

TEST(VideoDecoder, DeliversEachSourceLayoutInADisplayableFormat)
{
    struct Row {
        const char* file;
        int32_t format;
        bool fullRange;
    };
    // Format 0 pictures hold four bytes per pixel in their own buffer. Format 1 is planar with
    // half-size chroma. Format 3 has 16-bit samples.
    const Row rows[] = {
        { "clip.mp4", 1, false }, // yuv420p, wrapped as it is
        { "yuvj420p.mkv", 1, true },
        { "yuv422p.mkv", 1, false }, // through the scaler
        { "yuvj422p-halfblack.mkv", 1, true },
        { "rgb24.mkv", 0, false },
        { "gray.mkv", 0, false },
        { "yuv420p10le.mkv", 3, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Decode d;
        ASSERT_TRUE(d.open(row.file));
        EXPECT_FALSE(d.decoder.usesHardware());
        const auto frames = d.run();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(d.decoded.load(), int64_t(frames.size()));
        int64_t previous = -1;
        for (const auto& f : frames) {
            EXPECT_EQ(f->format, row.format);
            // Range is checked only on planar output.
            if (f->format != 0) {
                EXPECT_EQ(f->fullRange, row.fullRange);
            }
            // Times must strictly increase; previous starts at -1, so the first picture needs a
            // time of 0 or more.
            EXPECT_GT(f->pts, previous);
            previous = f->pts;
            ASSERT_NE(f->planes[0], nullptr);
            // Packed pictures point their first plane into their own bytes with no owner; planar
            // ones keep an owner for the memory their planes point into.
            if (f->format == 0) {
                EXPECT_EQ(f->bytesStride, f->width * 4);
                EXPECT_EQ(f->bytes.size(), size_t(f->width) * f->height * 4);
                EXPECT_EQ(f->planes[0], f->bytes.data());
                EXPECT_FALSE(f->owner);
            } else {
                EXPECT_NE(f->planes[1], nullptr);
                EXPECT_TRUE(f->owner);
            }
        }
    }
}

TEST(VideoDecoder, KeepsFullRangeBlackOfFourTwoTwoCameraPictures)
{
    // Left half black, right half white, full range: converted to 4:2:0 the black must stay at 0, not turn into
    // limited range's 16 (grey on screen, since the picture is still flagged full range).
    Decode d;
    ASSERT_TRUE(d.open("yuvj422p-halfblack.mkv"));
    const auto frames = d.run();
    ASSERT_FALSE(frames.empty());
    const VideoFrame& f = *frames.front();
    ASSERT_EQ(f.format, 1);
    EXPECT_TRUE(f.fullRange);
    // Row 24 of the 64-wide picture: x 8 lies in the black half, x 56 in the white half, each
    // allowed 2 levels of error.
    EXPECT_LE(lumaAt(f, 8, 24), 2);
    EXPECT_GE(lumaAt(f, 56, 24), 252);
    // And the BGRA copy shows true black and white.
    const auto bgra = convertToBgra(f);
    ASSERT_TRUE(bgra);
    // Offset (row × 64 + column) × 4 + 1 is the second byte of that pixel, the green one in BGRA
    // order.
    EXPECT_LE(bgra->bytes[(24 * 64 + 8) * 4 + 1], 2);
    EXPECT_GE(bgra->bytes[(24 * 64 + 56) * 4 + 1], 252);
}

TEST(VideoDecoder, ChoosesTheColourMatrixByPictureHeightWhenTheStreamNamesNone)
{
    // A 718-row picture must get matrix 0 and a 720-row one matrix 1, so the height threshold lies
    // between them.
    const std::pair<const char*, int32_t> rows[] = { { "h264-718.mp4", 0 }, { "h264-720.mp4", 1 } };
    for (const auto& [file, matrix] : rows) {
        SCOPED_TRACE(file);
        Decode d;
        ASSERT_TRUE(d.open(file));
        const auto frames = d.run();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front()->colorMatrix, matrix);
        EXPECT_FALSE(frames.front()->fullRange);
    }
}

TEST(VideoDecoder, SeekDeliversNothingBeforeTheTarget)
{
    // Keyframes every second: the demuxer lands on 1 s, the decoder must skip up to 1.5 s.
    const int64_t target = 1'500'000;
    Decode d;
    ASSERT_TRUE(d.open("clip.mp4", target));
    const auto frames = d.run();
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
        // Pictures with a negative time are exempt; -1 marks a picture without a time, as
        // SeekPastTheEnd shows.
        if (f->pts >= 0) {
            EXPECT_GE(f->pts, target);
        }
    }
    // The first picture must be within 40 ms of the target. More decoded than queued proves the
    // pictures from the 1 s keyframe up to 1.5 s were decoded and skipped.
    EXPECT_LT(frames.front()->pts, target + 40'000);
    EXPECT_GT(d.decoded.load(), int64_t(frames.size()));
    EXPECT_EQ(countOf(logText(), "VideoDecoder: seek landed target=1500000us"), 1u);
}

namespace {

// A checksum of every row of every plane a picture shows (the padding past each row's end excluded).
uint64_t pictureSum(const VideoFrame& f)
{
    // FNV-1a over bytes, with the standard 64-bit offset basis and prime.
    uint64_t sum = 1469598103934665603ull;
    const bool deep = f.format == 3 || f.format == 4;
    // Stops at the first null plane, so packed pictures sum only plane 0.
    for (int plane = 0; plane < 3 && f.planes[plane]; ++plane) {
        const bool chroma = plane > 0 && f.format != 0;
        const int rows = chroma ? (f.height + 1) / 2 : f.height;
        // Chroma widths and heights round up: a 10-bit picture 320 wide sums 160 samples × 2 = 320
        // bytes per chroma row.
        const int bytes = f.format == 0 ? f.width * 4 : (chroma ? (f.width + 1) / 2 : f.width) * (deep ? 2 : 1);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < bytes; ++x)
                sum = (sum ^ f.planes[plane][ptrdiff_t(f.strides[plane]) * y + x]) * 1099511628211ull;
    }
    return sum;
}

} // namespace

TEST(VideoDecoder, SharedPictureMemoryIsReusedAcrossDecodersAndShowsTheSamePictures)
{
    for (const char* file : { "clip.mp4", "yuv422p.mkv", "yuv420p10le.mkv" }) {
        SCOPED_TRACE(file);
        std::vector<uint64_t> plain;
        {
            Decode d;
            ASSERT_TRUE(d.open(file));
            for (const auto& f : d.run())
                plain.push_back(pictureSum(*f));
        }
        ASSERT_FALSE(plain.empty());

        // One pool serves both passes. The second decoder must make no buffer beyond the count the
        // first one made, and both must give the same sums as decoding without a pool.
        auto pool = std::make_shared<PictureBufferPool>();
        size_t madeByFirst = 0;
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            std::vector<std::shared_ptr<VideoFrame>> frames;
            {
                Decode d;
                d.decoder.pictureBuffers = pool;
                ASSERT_TRUE(d.open(file));
                frames = d.run();
            }
            if (pass == 0)
                madeByFirst = pool->buffersMade();
            std::vector<uint64_t> pooled;
            for (const auto& f : frames)
                pooled.push_back(pictureSum(*f));
            EXPECT_EQ(pooled, plain);
            // The next decoder finds every picture it needs already made.
            EXPECT_GT(pool->buffersMade(), 0u);
            EXPECT_EQ(pool->buffersMade(), madeByFirst);
            if (pass == 1) {
                // Pictures outlive the decoder and the pool that made them.
                pool.reset();
                pooled.clear();
                for (const auto& f : frames)
                    pooled.push_back(pictureSum(*f));
                EXPECT_EQ(pooled, plain);
            }
        }
    }
}

TEST(VideoDecoder, SeekPastTheEndShowsTheLastPictureOnceWithoutATime)
{
    Decode d;
    // 60 s is past the end of clip.mp4: only the last picture is queued, without a time, though
    // more than one was decoded.
    ASSERT_TRUE(d.open("clip.mp4", 60'000'000));
    const auto frames = d.run();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.front()->pts, -1);
    EXPECT_EQ(frames.front()->width, 320);
    EXPECT_GT(d.decoded.load(), 1);
}

TEST(VideoDecoder, DropsLatePicturesButLetsEveryEighthThrough)
{
    // Reference: every picture's time.
    std::vector<int64_t> all;
    {
        Decode d;
        ASSERT_TRUE(d.open("clip.mp4"));
        for (const auto& f : d.run())
            all.push_back(f->pts);
    }
    ASSERT_GE(all.size(), 30u);

    // The clock, driven by how many pictures were decoded: pictures 2..11 and 13..20 are far behind it,
    // picture 12 and everything after 20 on time.
    Decode d;
    ASSERT_TRUE(d.open("clip.mp4"));
    // The clock returns a time far ahead (2^40) while decoded counts 2–11 or 13–20, and 0
    // otherwise.
    d.decoder.clock = [&d] {
        const int64_t n = d.decoded.load();
        const bool late = (n >= 2 && n <= 11) || (n >= 13 && n <= 20);
        return late ? int64_t(1) << 40 : int64_t(0);
    };
    std::vector<int64_t> shown;
    for (const auto& f : d.run())
        shown.push_back(f->pts);

    std::vector<int64_t> expected;
    for (size_t i = 0; i < all.size(); ++i) {
        const size_t n = i + 1;
        // Traced: 2–8 are dropped, and 9 is the eighth late picture in a row, so it passes. 10 and
        // 11 start a new run. On-time 12 ends it, so 13–19 are dropped and 20 passes. Without that
        // reset, 18 would pass instead.
        const bool dropped = (n >= 2 && n <= 8) || n == 10 || n == 11 || (n >= 13 && n <= 19);
        if (!dropped)
            expected.push_back(all[i]);
    }
    EXPECT_EQ(shown, expected);
}

TEST(VideoDecoder, DoesNotDropBeforeTheFirstPictureIsShown)
{
    Decode d;
    ASSERT_TRUE(d.open("clip.mp4"));
    d.decoder.clock = [] { return int64_t(1) << 40; };
    const auto frames = d.run();
    // The first picture, then every eighth of the late ones.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0]->pts, 0);
    // The first picture always shows; of the decoded − 1 late ones, one in eight passes. For
    // example, 75 decoded gives 74 / 8 + 1 = 10 pictures.
    EXPECT_EQ(size_t(d.decoded.load() - 1) / 8 + 1, frames.size());
}

TEST(VideoDecoder, FiltersRebuildOnlyForNewTextOrNewPictureSize)
{
    // size-change.ts: five 64x48 pictures, then five 96x64 ones.
    auto flip = std::make_shared<VideoFilters>();
    flip->hflip = true;
    // A queue of two makes the decoder block after two pictures, so the second setFilters arrives
    // mid-stream.
    Decode d(2);
    ASSERT_TRUE(d.open("size-change.ts"));
    d.decoder.setFilters(flip);
    d.start();

    // Wait until the decoder is blocked on the full queue, then give it filters with the same chain text.
    std::vector<std::shared_ptr<VideoFrame>> frames;
    for (int i = 0; i < 500 && d.queue->size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(d.queue->size(), 2u);
    EXPECT_EQ(d.decoder.filterDescription(), "hflip");
    auto same = std::make_shared<VideoFilters>(*flip);
    // Changing a field that does not enter the chain text must not rebuild the graph.
    same->interpolateFps = 30; // not part of the chain while interpolation is off
    d.decoder.setFilters(same);

    while (!d.decoder.finished.load() || d.queue->size() > 0) {
        if (auto f = d.queue->takeDue(INT64_MIN, true))
            frames.push_back(std::move(f));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames.front()->width, 64);
    EXPECT_EQ(frames.back()->width, 96);
    EXPECT_EQ(frames.back()->format, 1);
    EXPECT_EQ(d.decoder.filterDescription(), "hflip");
    // One build for the first size, one for the second; the repeated text built nothing.
    EXPECT_EQ(
        countOf(logText(), "VideoDecoder: filter graph 'hflip,format=pix_fmts=yuv420p|nv12|yuv420p10le|p010le'"), 2u);
}

TEST(VideoDecoder, FilteredPicturesAreReallyFiltered)
{
    std::vector<std::shared_ptr<VideoFrame>> plain;
    {
        Decode d;
        ASSERT_TRUE(d.open("letterbox.mp4"));
        plain = d.run();
    }
    auto crop = std::make_shared<VideoFilters>();
    crop->cropTop = 40;
    crop->cropBottom = 40;
    Decode d;
    ASSERT_TRUE(d.open("letterbox.mp4"));
    d.decoder.setFilters(crop);
    const auto frames = d.run();
    ASSERT_EQ(frames.size(), plain.size());
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        // Cropping 40 rows from the top and 40 from the bottom gives 160 rows; times must match
        // the unfiltered run picture for picture.
        EXPECT_EQ(frames[i]->height, 160);
        EXPECT_EQ(frames[i]->pts, plain[i]->pts);
    }
    // The decoded letterbox measures 40 rows each way; the cropped picture starts where the bar ended.
    int l = -1, t = -1, r = -1, b = -1;
    EXPECT_TRUE(detectBlackBars(*plain.front(), l, t, r, b));
    EXPECT_EQ(std::vector<int>({ l, t, r, b }), std::vector<int>({ 0, 40, 0, 40 }));
    // Row 0 of the cropped picture must equal row 40 of the plain one, sampled every seventh
    // column.
    for (int x = 0; x < 320; x += 7)
        ASSERT_EQ(lumaAt(*frames.front(), x, 0), lumaAt(*plain.front(), x, 40)) << x;
    EXPECT_EQ(d.decoder.filterDescription(), "crop=w=iw-0:h=ih-80:x=0:y=40:exact=1");
    EXPECT_GE(d.decoder.filterMs(), 0.0);
}

TEST(VideoDecoder, FiltersThatHoldPicturesBackGiveThemUpAtTheEnd)
{
    int64_t plain = 0;
    {
        Decode d;
        ASSERT_TRUE(d.open("clip.mp4"));
        plain = int64_t(d.run().size());
    }
    auto denoise = std::make_shared<VideoFilters>();
    denoise->denoise = 2; // atadenoise looks several pictures ahead
    Decode d;
    ASSERT_TRUE(d.open("clip.mp4"));
    d.decoder.setFilters(denoise);
    const auto frames = d.run();
    // The same count as without filters shows pictures held inside the filter are flushed when the
    // stream ends.
    EXPECT_EQ(int64_t(frames.size()), plain);
    EXPECT_NE(d.decoder.filterDescription(), "");
}

TEST(VideoDecoder, RejectedFilterChainLogsOnceAndPassesPicturesUnfiltered)
{
    auto crop = std::make_shared<VideoFilters>();
    crop->cropLeft = 5000; // wider than the picture: libavfilter refuses it
    Decode d;
    ASSERT_TRUE(d.open("clip.mp4"));
    d.decoder.setFilters(crop);
    const auto frames = d.run();
    // A refused chain still lets every decoded picture through at the source width, leaves the
    // description empty and logs its error only once.
    EXPECT_EQ(int64_t(frames.size()), d.decoded.load());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front()->width, 320);
    EXPECT_EQ(d.decoder.filterDescription(), "");
    const std::string log = logText();
    EXPECT_EQ(countOf(log, "[error] VideoDecoder: filter graph 'crop=w=iw-5000"), 1u);
}

TEST(VideoDecoder, WithoutAVaapiDeviceOpensInSoftwareAndDoesNotTryAgain)
{
    Decode first;
    ASSERT_TRUE(first.open("clip.mp4", 0, true));
    // The first open tries the hardware path; where it succeeds the rest of the test cannot apply.
    if (first.decoder.usesHardware())
        GTEST_SKIP() << "this machine has a VA-API device";
    Decode second;
    ASSERT_TRUE(second.open("clip.mp4", 0, true));
    EXPECT_FALSE(second.decoder.usesHardware());
    EXPECT_FALSE(second.run().empty());
    const std::string log = logText();
    // The second decoder must not try the device again: one failure line across both decoders, but
    // two software opens.
    EXPECT_EQ(countOf(log, "[info] VideoDecoder: VA-API device create failed ("), 1u);
    EXPECT_EQ(countOf(log, "; using software"), 1u);
    EXPECT_EQ(countOf(log, "VideoDecoder: opened codec=h264 320x240 pix_fmt=0 [SW]"), 2u);
}

TEST(VideoDecoder, JoinEndsAThreadWaitingOnAFullQueue)
{
    Decode d(1);
    ASSERT_TRUE(d.open("clip.mp4"));
    d.start();
    // Waits until the one-slot queue is full, so the decoder is blocked when shutdown begins.
    for (int i = 0; i < 500 && d.queue->size() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d.demuxer.join();
    d.queue->abort();
    d.decoder.join();
    EXPECT_TRUE(d.decoder.finished.load());
    // Fewer than 75 decoded pictures shows the decoder stopped early instead of running through
    // the clip.
    EXPECT_LT(d.decoded.load(), 75);
}

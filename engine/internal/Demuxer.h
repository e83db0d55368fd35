#pragma once

#include "engine/BlockedCallWaker.h"
#include "engine/LeftThreads.h"
#include "engine/MediaInfo.h"
#include "engine/StreamSelection.h"
#include "engine/VideoFrame.h"
#include "engine/internal/PacketQueue.h"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVIOInterruptCB;

namespace kvr::engine::internal {

struct InputAddress;

struct StreamSlot {
    int32_t index = -1;
    AVCodecParameters* codecParameters = nullptr; // borrowed from the stream
    AVRational timeBase { 0, 1 };
};

// What reading the stream information found in a local file, so that a reopen of the same, unchanged file (a
// seek, a track change) need not read and decode its first pictures again. Kept only for inputs whose header
// describes every stream.
struct StreamInfo {
    struct Stream {
        AVCodecParameters* codecParameters = nullptr; // owned
        AVRational timeBase { 0, 1 };
        AVRational averageFrameRate { 0, 1 };
        AVRational realFrameRate { 0, 1 };
        int64_t startTime = 0;
        int64_t duration = 0;
    };
    std::string path;
    uintmax_t fileSize = 0;
    std::filesystem::file_time_type modified;
    const void* inputFormat = nullptr;
    int64_t startTime = 0;
    int64_t duration = 0;
    int64_t bitRate = 0;
    std::vector<Stream> streams;

    StreamInfo() = default;
    StreamInfo(const StreamInfo&) = delete;
    StreamInfo& operator=(const StreamInfo&) = delete;
    ~StreamInfo();
};

struct FontAttachment {
    std::string filename;
    std::vector<uint8_t> data;
};

// Opens one medium, describes it, chooses its streams and, on a thread of its own, routes its packets: audio
// and video into two bounded queues, subtitles to a callback. A new Demuxer is made for every open.
class Demuxer {
public:
    static constexpr size_t audioQueueCapacity = 200;
    static constexpr size_t videoQueueCapacity = 60;
    // How far a full queue may grow while the other decoder starves (see PacketQueue::linkSiblings).
    static constexpr size_t starvationOverflowBytes = 15 * 1024 * 1024;
    // Network inputs give up after this long without data (microseconds).
    static constexpr int64_t defaultNetworkTimeoutUs = 10'000'000;

    Demuxer();
    ~Demuxer();
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    // Opens, describes, selects and positions the medium; false with lastError set on failure. `known` (may be
    // null) is what an earlier open of the same address found; it is used in place of reading the stream
    // information again only when it still fits the file. Local paths
    // and addresses with a stream scheme (http, https, rtsp, rtsps, rtmp, rtmps, mms, mmsh, udp, rtp, srt, ftp,
    // sftp) are accepted; anything else is refused before FFmpeg sees it. "mms" opens as MMS over HTTP, and
    // over TCP when that fails. Every network wait, also an SRT listener's or an RTP/UDP receiver's, gives
    // up after networkTimeoutUs with "Connection timed out".
    bool open(const std::filesystem::path& path, int64_t startUs, const StreamSelection& selection,
        std::shared_ptr<const StreamInfo> known = nullptr);
    // Clears stop and finished and starts the read thread; packetCounter (may be null) counts routed packets.
    void start(std::atomic<int64_t>* packetCounter);
    // Sets stop, closes both queues and joins the read thread (woken from a blocked read).
    void join();
    // Sets stop and closes both queues, waiting for nothing: the decoders drain what is queued and end.
    void requestStop();
    // Ends the demuxer: what its own thread runs (the read thread, a positioning) is stopped and waited for until
    // `until`; a thread still held by the input then (a read on a mount that stopped answering, a name look-up) is
    // left to end on its own, and the demuxer goes with it, freed on that thread when the call returns. Such a
    // thread touches nothing outside the demuxer from then on: the session's abort flag, its waker targets, its
    // packet counter and subtitle callback are left alone. True when it ended in time.
    static bool release(std::unique_ptr<Demuxer> demuxer, std::chrono::steady_clock::time_point until);
    // How long the current read has waited on the input (0: no read in progress). Any thread.
    int64_t inputWaitUs() const;
    // Before start: no audio is read after all (the chosen stream cannot be played); closes the audio queue.
    void dropAudio();
    // Before start: reads audio stream `index` instead of the chosen one (which cannot be played), positioned
    // again at startUs so its first packets are not lost; false when `index` is no audio stream.
    bool switchAudio(int32_t index, int64_t startUs);
    // The audio streams of the input, in file order.
    std::vector<int32_t> audioStreams() const;

    int64_t durationUs() const;
    // The container start time removed from every timestamp, in microseconds (0 when unknown).
    int64_t startTimeUs() const;
    const AVCodecParameters* coverCodecParameters() const;
    const AVPacket* coverPicture() const;
    // The first attached picture that decodes, from what the open read already; empty when none does.
    std::shared_ptr<VideoFrame> decodeAttachedPicture() const;

    // FFmpeg I/O interrupt callback for inputs stopped by one flag: `opaque` points at a std::atomic<bool>.
    static int interruptCallback(void* opaque);
    // Opens an input as `open` does (the address check and protocol whitelist, the network time-out, the mms
    // fallback) with the caller's interrupt callback, for readers of their own. FFmpeg's result, the context in
    // `input` on success; an address that is refused gives AVERROR_PROTOCOL_NOT_FOUND.
    static int openFormat(const std::string& address, int64_t networkTimeoutUs, const AVIOInterruptCB& interrupt,
        AVFormatContext*& input);

    // Clockwise display rotation (0, 90, 180 or 270) from a display matrix of at least 36 bytes; 0 for a
    // missing, short or degenerate matrix.
    static int32_t rotationFromDisplayMatrix(const uint8_t* data, size_t size);

    StreamSlot audio;
    StreamSlot video;
    StreamSlot subtitle;
    int32_t coverStreamIndex = -1;
    double frameRate = 0.0;
    int32_t rotation = 0;
    int32_t sarNum = 1;
    int32_t sarDen = 1;
    MediaInfo mediaInfo;
    std::vector<FontAttachment> fonts;
    // Installed before start; runs on the read thread, must copy what it keeps.
    std::function<void(const AVPacket*, AVRational)> onSubtitlePacket;
    PacketQueue audioQueue { audioQueueCapacity };
    PacketQueue videoQueue { videoQueueCapacity };
    std::atomic<bool> finished { false };
    // The session's abort flag; set before open. Raising it makes any blocking open or read give up.
    std::atomic<bool>* abortFlag = nullptr;
    // Where the session keeps the medium's length (microseconds), or null; set before start. Once the input's
    // clock starts again (a splice, the next part of a chained Ogg) the stated length spans the jump or covers
    // only the last part: the read thread then sets it to the end of what was read, as it reads on.
    std::atomic<int64_t>* lengthUs = nullptr;
    // Set with abortFlag: wakes the thread that opens and the read thread from a call blocked on the input (a
    // FIFO without a writer, a writer that stalled) while the abort or stop is up. Null: only the network's own
    // time-outs and the next packet end them.
    BlockedCallWaker* waker = nullptr;
    std::string lastError;
    // After a successful open of a local file whose header describes every stream: its stream information, for
    // the next open of it; null otherwise.
    std::shared_ptr<const StreamInfo> streamInfo;
    // After a successful open: whether the input can be read again from another place. False for a pipe or a
    // device, and for a network stream of unknown length that cannot seek: opening such an input again would
    // take its data from its writer (or cut the writer off) rather than seek in it.
    bool seekable = true;
    // How long an open abandoned by the abort may take to notice before it is left to end on its own.
    static constexpr int64_t openLeaveAfterMs = 250;
    // Time-out of network inputs, in microseconds; tests shorten it.
    int64_t networkTimeoutUs = defaultNetworkTimeoutUs;

private:
    struct InputGate;
    static int inputInterruptCallback(void* opaque);
    // Opens the input and reads its stream information on a thread of its own, which is left to end alone when it
    // is still blocked (a name look-up, a hard mount) openLeaveAfterMs after the abort: such a wait ignores the
    // waker's signal, and the next open must not wait behind it. The context in `format` on success.
    bool openWhereItCanBeLeft(
        const std::string& path, const InputAddress& address, const std::shared_ptr<const StreamInfo>& known);
    // The open's own thread: the input opened (the fallback address tried when the first is refused) and its
    // stream information read, handed over through the gate unless the open was left meanwhile.
    static void openOnItsOwn(const std::shared_ptr<InputGate>& opening, const InputAddress& address,
        const std::string& path, const std::shared_ptr<const StreamInfo>& known, int64_t timeoutUs, bool quiet);
    // Waits for that thread; false when it was left (still blocked openLeaveAfterMs after the abort).
    bool waitForOpen(const std::shared_ptr<InputGate>& gate, std::thread& thread);
    // Positions the input at startUs on the demuxer's thread, which is left, as the open's is, when it is still
    // held openLeaveAfterMs after an abort or stop; false then.
    bool positionWhereItCanBeLeft(int64_t startUs);
    // Whether the demuxer was asked to end or its open to give up: stop first, which stays up once the demuxer
    // is released (the session's flag may be gone by then).
    bool halted() const { return stop.load() || (abortFlag && abortFlag->load()); }
    void describe(const std::string& path);
    // The stream information of the open input: `known` when it fits, else read (and kept in `kept` when worth
    // keeping).
    static int readStreamInfo(AVFormatContext* format, const std::string& path,
        const std::shared_ptr<const StreamInfo>& known, std::shared_ptr<const StreamInfo>& kept);
    void selectStreams(const StreamSelection& selection);
    // The rotation, sample aspect and frame rate of the chosen video stream (-1: none).
    void describePicture(int videoIndex);
    // How a look for a key frame after a seek ended: found one, ran into the end of the input, read as far as it
    // may without finding one, or failed to read.
    enum class KeyScan { Found, InputEnded, OutOfReach, Failed };
    void seekTo(int64_t startUs);
    KeyScan readToKeyFrame(int64_t& keyTs);
    void freePending();
    // How far the read thread has read, on the time line, for the audio queue's promise (PacketQueue::
    // promiseNoneBefore): the newest picture read, less the most the sound has lately been seen stored after the
    // pictures of its time; at the end, the end of the last packet (a damaged timestamp, taken as unknown, counts
    // for nothing).
    struct ReadPosition {
        // Before any sound has been read: some files store the sound a second after its pictures (the MP4 reader
        // reads by position within a second), and a sound that is to come must not be taken for none.
        static constexpr int64_t unknownLagUs = 2'000'000;
        static constexpr int64_t minLagUs = 100'000;
        static constexpr int64_t lagMarginUs = 100'000;
        // The lag is the most seen over the latest sound packets (this block of them and the one before), so that
        // one late burst (a live muxer holding its last sound before a dropout) is not waited for at every later
        // dropout; during a hole, when no sound is read, it is kept.
        static constexpr int lagBlockPackets = 256;
        int64_t videoUs = INT64_MIN;
        int64_t lagBlockMaxUs = -1;
        int64_t lagBeforeMaxUs = -1;
        int lagBlockCount = 0;
        int64_t endUs = INT64_MIN;
        // The promise a picture read makes.
        int64_t sawVideo(const AVPacket& packet, AVRational timeBase);
        void sawAudio(const AVPacket& packet, AVRational timeBase);
        void noteEnd(const AVPacket& packet, AVRational timeBase);
    };
    void readLoop(std::atomic<int64_t>* packetCounter);
    // The read thread's loop, until stop, the end of the input or a failed read; may throw.
    void readPackets(std::atomic<int64_t>* packetCounter);
    // The next packet to hand on, the one read ahead while positioning first; `result` is av_read_frame's.
    AVPacket* nextPacket(int& result);
    // Says why reading ended; false when an abort or stop cut it (no end of the input).
    bool readEnded(int result) const;

    // What the input's interrupt callback reads; shared with an open that was left (see openWhereItCanBeLeft).
    std::shared_ptr<InputGate> gate;
    AVFormatContext* format = nullptr;
    // Packets read while positioning the input, in reading order; the read thread hands them out first.
    std::deque<AVPacket*> pending;
    // The read thread, or the positioning of an open; at most one at a time.
    LeavableThread worker;
    std::atomic<bool> stop { false };
    // Steady-clock nanoseconds when the read in progress began; 0 while none.
    std::atomic<int64_t> readSinceNs { 0 };
};

} // namespace kvr::engine::internal

#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kvr::engine::internal {

// Puts the packets of one input, as they are read, on one time line for all its streams, so that sound and
// pictures are placed by the same rule. A stream's timestamps that jump away from where it goes on are held back
// until what is read after them tells what they are:
// - the stream comes back to where it was: a damaged timestamp, passed on as unknown (the decoders place such a
//   packet right after the one before);
// - the other streams went on over the same time without a jump: a hole in this stream (kept, filled later), or,
//   going back, a restart of this stream alone (moved on to where it was);
// - the other streams jump too: the input's clock started again (a splice, a wrap of an MPEG-TS clock, the next
//   part of a chained Ogg); every stream moves on from where it was, keeping their offsets to each other.
// An input of one stream has nothing to compare with: a confirmed step back is a new clock, a confirmed jump
// forward a hole only when short and within the duration. Steps back within a small bound pass as they are: the
// decoders trim such an overlap. Packets come out in read order per stream; a held stream's packets come after
// the other streams' packets read meanwhile.
class StreamTimeline {
public:
    // Beyond this a timestamp means nothing (nor does one whose rescaling overflows): it is unknown.
    static constexpr int64_t maxTimestampUs = int64_t { 1 } << 53;
    // A stream's timestamp further ahead of where the stream goes on than this is held back until confirmed.
    static constexpr int64_t suspectJumpUs = 250'000;
    // A step back up to this long is an overlap the decoders trim; further back it is held back too.
    static constexpr int64_t overlapBoundUs = 500'000;
    // A held run of packets that goes on this long (its own time) without coming back is no damage.
    static constexpr int64_t confirmSpanUs = 2'000'000;
    // The other streams going on this far past where a stream jumped, without a jump of their own, show that the
    // input's clock did not start again.
    static constexpr int64_t othersWindowUs = 1'500'000;
    // How far a stream may be stored ahead of the others (interleaving): a jump forward beyond what the others have
    // read by more than this is no hole yet.
    static constexpr int64_t holeLeadUs = 3'000'000;
    // An input of one stream: the longest jump forward taken for a hole.
    static constexpr int64_t loneHoleMaxUs = 10'000'000;
    // Most packets held back at once; past it the held streams are decided with what is known.
    static constexpr size_t maxHeldPackets = 4000;

    StreamTimeline() = default;
    ~StreamTimeline();
    StreamTimeline(const StreamTimeline&) = delete;
    StreamTimeline& operator=(const StreamTimeline&) = delete;

    // A stream whose packets will be pushed; `decides`: sound and pictures, whose timestamps say where the clock
    // goes. Other streams (subtitles) follow the latest clock.
    void addStream(int index, AVRational timeBase, bool decides);
    // The input's stated duration (microseconds, 0 unknown): a lone stream's hole never reaches past it.
    void setDurationUs(int64_t us) { durationUs = us; }
    // Takes a packet as read (owned from then on). Packets of streams never added pass as they are.
    void push(AVPacket* packet);
    // The end of the input: whatever is held is decided with what was read.
    void finish();
    // The next packet on the time line (the caller owns it), or null when none is ready.
    AVPacket* pop();
    bool empty() const { return ready.empty() && heldCount == 0; }
    // While packets of stream `index` are held back: the time (microseconds) the stream goes on from, which no
    // promise about that stream may pass; INT64_MAX otherwise.
    int64_t heldFromUs(int index) const;

    // Microseconds of a timestamp in `timeBase`; INT64_MIN when it is unknown, overflows or is beyond reason.
    static int64_t toUs(int64_t ts, AVRational timeBase);

    // Told whenever the input's clock started again (for all streams, or for one alone): the stream whose packet
    // showed it, where on the time line it goes on (microseconds), and how far the time line moved there (the
    // offset before less the one after: a stated duration that spans the jump is that much too long).
    std::function<void(int streamIndex, int64_t atUs, int64_t jumpUs)> onClockStart;
    // Who reads the input, for the log lines.
    std::string component = "Demuxer";

private:
    struct Stream {
        int index = -1;
        AVRational timeBase { 0, 1 };
        bool decides = false;
        // Added to the stream's timestamps (microseconds).
        int64_t offsetUs = 0;
        // On the time line: where the stream goes on, and the latest time read of it.
        int64_t nextUs = INT64_MIN;
        int64_t readUs = INT64_MIN;
        int64_t lastDurationUs = 0;
        // The run held back: its packets (timestamps not yet moved), where the stream was to go on, where the run
        // began and goes on (on the current offset), and how long its packets last.
        std::deque<AVPacket*> held;
        bool holding = false;
        bool confirmed = false;
        int64_t heldFromUs = 0;
        int64_t runStartUs = 0;
        int64_t runNextUs = 0;
        int64_t runLengthUs = 0;
    };

    Stream* find(int index);
    int64_t durationOf(Stream& s, const AVPacket& packet);
    // The packet's time (decoding order first), INT64_MIN when unknown; marks it unknown when it is beyond reason.
    int64_t timeOf(Stream& s, AVPacket& packet);
    void place(Stream& s, AVPacket* packet, int64_t mapped);
    void shift(AVPacket* packet, const Stream& s);
    void pushHeld(Stream& s, AVPacket* packet, int64_t mapped);
    void decideAll();
    // Decides a held run when what was read allows; `force`: with what is known now.
    void decide(Stream& s, bool force);
    void releaseUnknown(Stream& s);
    void release(Stream& s, int64_t newOffsetUs, bool report = true);
    void splice(const std::vector<Stream*>& jumped);

    std::vector<Stream> streams;
    std::deque<AVPacket*> ready;
    size_t heldCount = 0;
    int64_t durationUs = 0;
    // The offset of the latest clock (streams that follow take it).
    int64_t latestOffsetUs = 0;
};

} // namespace kvr::engine::internal

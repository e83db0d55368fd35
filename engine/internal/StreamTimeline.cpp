#include "engine/internal/StreamTimeline.h"

#include "engine/Logging.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>

namespace kvr::engine::internal {
namespace {

constexpr AVRational microseconds { 1, 1000000 };
// A packet's duration longer than this is no duration a stream goes on by (a damaged field).
constexpr int64_t maxPacketDurationUs = 60'000'000;

} // namespace

StreamTimeline::~StreamTimeline()
{
    for (AVPacket* p : ready)
        av_packet_free(&p);
    for (Stream& s : streams)
        for (AVPacket* p : s.held)
            av_packet_free(&p);
}

int64_t StreamTimeline::toUs(int64_t ts, AVRational timeBase)
{
    if (ts == AV_NOPTS_VALUE || timeBase.num < 1 || timeBase.den < 1)
        return INT64_MIN;
    // av_rescale_q gives INT64_MIN when the result does not fit.
    const int64_t us = av_rescale_q(ts, timeBase, microseconds);
    if (us == INT64_MIN || us > maxTimestampUs || us < -maxTimestampUs)
        return INT64_MIN;
    return us;
}

void StreamTimeline::addStream(int index, AVRational timeBase, bool decides)
{
    if (index < 0 || find(index))
        return;
    Stream s;
    s.index = index;
    s.timeBase = timeBase;
    s.decides = decides;
    streams.push_back(std::move(s));
}

StreamTimeline::Stream* StreamTimeline::find(int index)
{
    for (Stream& s : streams)
        if (s.index == index)
            return &s;
    return nullptr;
}

int64_t StreamTimeline::heldFromUs(int index) const
{
    for (const Stream& s : streams)
        if (s.index == index && s.holding)
            return s.heldFromUs;
    return INT64_MAX;
}

int64_t StreamTimeline::durationOf(Stream& s, const AVPacket& packet)
{
    // Packets without a duration of their own last as long as the one before.
    const int64_t us = packet.duration > 0 ? toUs(packet.duration, s.timeBase) : INT64_MIN;
    if (us > 0 && us <= maxPacketDurationUs)
        s.lastDurationUs = us;
    return s.lastDurationUs;
}

int64_t StreamTimeline::timeOf(Stream& s, AVPacket& packet)
{
    if (packet.pts != AV_NOPTS_VALUE && toUs(packet.pts, s.timeBase) == INT64_MIN)
        packet.pts = AV_NOPTS_VALUE;
    if (packet.dts != AV_NOPTS_VALUE && toUs(packet.dts, s.timeBase) == INT64_MIN)
        packet.dts = AV_NOPTS_VALUE;
    const int64_t ts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    return toUs(ts, s.timeBase);
}

void StreamTimeline::shift(AVPacket* packet, const Stream& s)
{
    if (s.offsetUs == 0)
        return;
    const int64_t ticks = av_rescale_q(s.offsetUs, microseconds, s.timeBase);
    for (int64_t* ts : { &packet->pts, &packet->dts }) {
        if (*ts != AV_NOPTS_VALUE && __builtin_add_overflow(*ts, ticks, ts))
            *ts = AV_NOPTS_VALUE;
    }
}

void StreamTimeline::place(Stream& s, AVPacket* packet, int64_t mapped)
{
    shift(packet, s);
    s.nextUs = mapped + durationOf(s, *packet);
    s.readUs = std::max(s.readUs, mapped);
    ready.push_back(packet);
}

void StreamTimeline::push(AVPacket* packet)
{
    if (!packet)
        return;
    Stream* found = find(packet->stream_index);
    if (!found) {
        ready.push_back(packet);
        return;
    }
    Stream& s = *found;
    if (!s.decides) {
        s.offsetUs = latestOffsetUs;
        timeOf(s, *packet);
        shift(packet, s);
        ready.push_back(packet);
        return;
    }
    const int64_t t = timeOf(s, *packet);
    if (t == INT64_MIN) {
        // Nothing to judge: it goes where the packet before it ends.
        const int64_t duration = durationOf(s, *packet);
        if (s.holding) {
            s.held.push_back(packet);
            ++heldCount;
            s.runNextUs += duration;
            s.runLengthUs += duration;
        } else {
            if (s.nextUs != INT64_MIN)
                s.nextUs += duration;
            ready.push_back(packet);
        }
        return;
    }
    if (s.nextUs == INT64_MIN && !s.holding) {
        // A stream's first packet starts it on the latest clock.
        s.offsetUs = latestOffsetUs;
        place(s, packet, t + s.offsetUs);
        decideAll();
        return;
    }
    const int64_t mapped = t + s.offsetUs;
    const auto near = [](int64_t at, int64_t expected) {
        return at >= expected - overlapBoundUs && at <= expected + suspectJumpUs;
    };
    if (!s.holding) {
        // Pictures stored without a decoding time come in decoding order with presentation times that go back and
        // forth by a few pictures: a jump counts from the furthest time read.
        const int64_t expected = s.readUs == INT64_MIN ? s.nextUs : std::max(s.nextUs, s.readUs + s.lastDurationUs);
        if (near(mapped, expected)) {
            place(s, packet, mapped);
            decideAll();
            return;
        }
        const int64_t duration = durationOf(s, *packet);
        s.holding = true;
        s.confirmed = false;
        s.heldFromUs = expected;
        s.runStartUs = mapped;
        s.runNextUs = mapped + duration;
        s.runLengthUs = duration;
        s.held.push_back(packet);
        ++heldCount;
        decideAll();
        return;
    }
    if (!s.confirmed && near(mapped, s.heldFromUs + s.runLengthUs)) {
        // Back where the stream was to go on: what was held was damage.
        releaseUnknown(s);
        place(s, packet, mapped);
        decideAll();
        return;
    }
    if (near(mapped, s.runNextUs)) {
        const int64_t duration = durationOf(s, *packet);
        s.held.push_back(packet);
        ++heldCount;
        s.runNextUs = std::max(s.runNextUs, mapped + duration);
        s.runLengthUs += duration;
        if (s.runNextUs - s.runStartUs >= confirmSpanUs)
            s.confirmed = true;
        decideAll();
        return;
    }
    // The held run broke off in a jump of its own without coming back: it is no damage. Decided, the packet is
    // judged again against where the stream now goes on.
    s.confirmed = true;
    decide(s, true);
    push(packet);
}

void StreamTimeline::finish()
{
    for (Stream& s : streams)
        decide(s, true);
}

AVPacket* StreamTimeline::pop()
{
    if (ready.empty())
        return nullptr;
    AVPacket* p = ready.front();
    ready.pop_front();
    return p;
}

void StreamTimeline::decideAll()
{
    for (Stream& s : streams)
        decide(s, false);
    if (heldCount > maxHeldPackets) {
        for (Stream& s : streams)
            decide(s, true);
    }
}

void StreamTimeline::decide(Stream& s, bool force)
{
    if (!s.holding)
        return;
    const int64_t from = s.heldFromUs;
    const int64_t at = s.runStartUs;
    const bool forward = at > from;
    std::vector<Stream*> others;
    bool otherHolding = false;
    bool allHolding = true;
    bool allConfirmed = s.confirmed;
    bool othersPassed = true;
    int64_t othersRead = INT64_MIN;
    for (Stream& o : streams) {
        if (&o == &s || !o.decides || (o.nextUs == INT64_MIN && !o.holding))
            continue;
        others.push_back(&o);
        otherHolding = otherHolding || o.holding;
        allHolding = allHolding && o.holding;
        allConfirmed = allConfirmed && o.confirmed;
        othersPassed = othersPassed && !o.holding && o.readUs >= from + othersWindowUs;
        othersRead = std::max(othersRead, o.readUs);
    }
    othersPassed = othersPassed && !others.empty();

    if (otherHolding) {
        // Every stream jumped: the clock started again, once each jump is more than damage.
        if (allHolding && (allConfirmed || force)) {
            others.push_back(&s);
            splice(others);
            return;
        }
        if (!force)
            return;
    }
    // The others went on over the time this stream jumped past: a hole in it, filled once its sound or pictures come.
    if (forward && othersPassed && at <= othersRead + holeLeadUs) {
        release(s, s.offsetUs);
        return;
    }
    if (!s.confirmed) {
        if (force)
            releaseUnknown(s);
        return;
    }
    if (others.empty() || force) {
        const bool hole = forward && at - from <= loneHoleMaxUs && (durationUs <= 0 || at <= durationUs + suspectJumpUs)
            && (othersRead == INT64_MIN || at <= othersRead + holeLeadUs);
        release(s, hole ? s.offsetUs : s.offsetUs + (from - at));
        return;
    }
    // This stream alone went back, or far ahead of anything the others read, while they went on: it starts again
    // where it was.
    if (othersPassed)
        release(s, s.offsetUs + (from - at));
}

void StreamTimeline::releaseUnknown(Stream& s)
{
    logInfo("{}: stream {}: {} packet(s) at {} ms whose timestamps stray by {} ms are taken as unknown", component,
        s.index, s.held.size(), s.heldFromUs / 1000, (s.runStartUs - s.heldFromUs) / 1000);
    for (AVPacket* p : s.held) {
        p->pts = AV_NOPTS_VALUE;
        p->dts = AV_NOPTS_VALUE;
        ready.push_back(p);
    }
    heldCount -= s.held.size();
    s.held.clear();
    s.holding = false;
    s.confirmed = false;
    s.nextUs = s.heldFromUs + s.runLengthUs;
}

void StreamTimeline::release(Stream& s, int64_t newOffsetUs, bool report)
{
    const int64_t by = newOffsetUs - s.offsetUs;
    if (by != 0 && report && onClockStart)
        onClockStart(s.index, s.runStartUs + by, -by);
    if (by == 0)
        logInfo("{}: stream {} has no packets from {} ms to {} ms", component, s.index, s.heldFromUs / 1000,
            s.runStartUs / 1000);
    else
        logInfo("{}: stream {} steps from {} ms to {} ms; it goes on at {} ms", component, s.index, s.heldFromUs / 1000,
            s.runStartUs / 1000, (s.runStartUs + by) / 1000);
    s.offsetUs = newOffsetUs;
    for (AVPacket* p : s.held) {
        shift(p, s);
        ready.push_back(p);
    }
    heldCount -= s.held.size();
    s.held.clear();
    s.holding = false;
    s.confirmed = false;
    s.nextUs = s.runNextUs + by;
    s.readUs = std::max(s.readUs, s.nextUs - s.lastDurationUs);
}

void StreamTimeline::splice(const std::vector<Stream*>& jumped)
{
    // Each stream goes on no earlier than where it was, and they keep their offsets to each other: the one that
    // ended first gets the gap.
    int64_t offset = INT64_MIN;
    for (const Stream* j : jumped)
        offset = std::max(offset, j->heldFromUs - (j->runStartUs - j->offsetUs));
    const Stream& first = *jumped.front();
    logInfo("{}: the input's clock starts again at {} ms; the streams go on from there", component,
        first.heldFromUs / 1000);
    if (onClockStart)
        onClockStart(first.index, first.runStartUs - first.offsetUs + offset, latestOffsetUs - offset);
    for (Stream* j : jumped)
        release(*j, offset, false);
    latestOffsetUs = offset;
}

} // namespace kvr::engine::internal

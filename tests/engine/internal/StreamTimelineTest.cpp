// The time line of an input's packets, fed as a demuxer reads them: sound (stream 0, 20 ms packets) and pictures
// (stream 1, 40 ms packets), interleaved by their own times as muxers store them.
#include "engine/internal/StreamTimeline.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace kvr::engine::internal;

namespace {

constexpr AVRational ms { 1, 1000 };
constexpr int64_t unknown = INT64_MIN;

// One packet as stored: its stream, where it stands in the input (ms, for the read order), its timestamp as
// written (ms) and where it belongs on the time line (ms, or unknown).
struct Stored {
    int stream;
    int64_t order;
    int64_t written;
    int64_t belongs;
};

// A stream's packets from `from` to `to` (ms of its own time line), written `shift` later (its clock's offset) and
// stored at `order` + their time.
void addRun(std::vector<Stored>& into, int stream, int64_t from, int64_t to, int64_t shift, int64_t order)
{
    const int64_t step = stream == 0 ? 20 : 40;
    for (int64_t t = from; t < to; t += step)
        into.push_back({ stream, order + t, t + shift, t });
}

// Puts the packets in the order they are read; those stored at the same place keep the order they were added in.
void readOrder(std::vector<Stored>& packets)
{
    std::vector<size_t> index(packets.size());
    for (size_t i = 0; i < index.size(); ++i)
        index[i] = i;
    std::sort(index.begin(), index.end(), [&](size_t a, size_t b) {
        return packets[a].order != packets[b].order ? packets[a].order < packets[b].order : a < b;
    });
    std::vector<Stored> sorted;
    for (size_t i : index)
        sorted.push_back(packets[i]);
    packets.swap(sorted);
}

// Feeds the packets in read order and returns, per stream, the times that came out, in their order.
std::map<int, std::vector<int64_t>> run(std::vector<Stored> input, int64_t durationMs = 0)
{
    readOrder(input);
    StreamTimeline timeline;
    timeline.addStream(0, ms, true);
    timeline.addStream(1, ms, true);
    timeline.setDurationUs(durationMs * 1000);
    std::map<int, std::vector<int64_t>> out;
    const auto drain = [&] {
        while (AVPacket* p = timeline.pop()) {
            out[p->stream_index].push_back(p->pts == AV_NOPTS_VALUE ? unknown : p->pts);
            av_packet_free(&p);
        }
    };
    for (const Stored& s : input) {
        AVPacket* p = av_packet_alloc();
        p->stream_index = s.stream;
        p->pts = s.written;
        p->dts = s.written;
        p->duration = s.stream == 0 ? 20 : 40;
        timeline.push(p);
        drain();
    }
    timeline.finish();
    drain();
    EXPECT_TRUE(timeline.empty());
    return out;
}

std::map<int, std::vector<int64_t>> expected(const std::vector<Stored>& input)
{
    std::vector<Stored> sorted = input;
    readOrder(sorted);
    std::map<int, std::vector<int64_t>> out;
    for (const Stored& s : sorted)
        out[s.stream].push_back(s.belongs);
    return out;
}

struct Case {
    std::string name;
    std::vector<Stored> input;
    int64_t durationMs = 0;
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    const auto both = [](std::vector<Stored>& into, int64_t from, int64_t to, int64_t shift, int64_t order) {
        addRun(into, 0, from, to, shift, order);
        addRun(into, 1, from, to, shift, order);
    };
    {
        // One sound packet's timestamp moved 30 s (and one an hour) ahead where it stands: it is unknown, the rest
        // as written.
        for (const int64_t by : { int64_t { 30'000 }, int64_t { 3'600'000 } }) {
            Case c { "one damaged timestamp +" + std::to_string(by / 1000) + " s", {} };
            both(c.input, 0, 12'000, 0, 0);
            for (Stored& s : c.input)
                if (s.stream == 0 && s.written == 6000) {
                    s.written += by;
                    s.belongs = unknown;
                }
            all.push_back(c);
        }
    }
    {
        // A run of seven packets (one MPEG-TS PES) moved 8 s, in sound alone.
        Case c { "a damaged run of packets +8 s", {} };
        addRun(c.input, 0, 0, 12'000, 0, 0);
        for (Stored& s : c.input)
            if (s.written >= 6000 && s.written < 6140) {
                s.written += 8000;
                s.belongs = unknown;
            }
        all.push_back(c);
    }
    {
        // Holes of 2 s and 14 s in the sound under pictures that go on: kept where they are.
        for (const int64_t hole : { int64_t { 2000 }, int64_t { 14'000 } }) {
            Case c { "a hole of " + std::to_string(hole / 1000) + " s", {} };
            addRun(c.input, 1, 0, 20'000, 0, 0);
            addRun(c.input, 0, 0, 3000, 0, 0);
            addRun(c.input, 0, 3000 + hole, 20'000, 0, 0);
            all.push_back(c);
        }
    }
    {
        // A splice: both clocks step back from 10 s to 1 s (and, as libavformat shows a wrapped MPEG-TS clock,
        // jump 26.5 hours ahead): both go on from where they were.
        for (const int64_t newClock : { int64_t { -9000 }, int64_t { 95'443'000 } }) {
            Case c { "a splice to " + std::to_string(newClock / 1000) + " s", {} };
            both(c.input, 0, 10'000, 0, 0);
            both(c.input, 10'000, 20'000, newClock, 0);
            all.push_back(c);
        }
    }
    {
        // The first part's sound runs 0.5 s past its pictures: the second part goes on after the sound, its pictures
        // after a gap of 0.5 s, sound and pictures together as they were written.
        Case c { "a splice after sound that runs past the pictures", {} };
        addRun(c.input, 0, 0, 10'500, 0, 0);
        addRun(c.input, 1, 0, 10'000, 0, 0);
        both(c.input, 10'500, 20'000, -9500, 100);
        all.push_back(c);
    }
    {
        // Sound alone: a step back of 5 s and of 33 s, and a short part between long ones, is a new clock.
        for (const int64_t back : { int64_t { 5000 }, int64_t { 33'000 } }) {
            Case c { "sound alone stepping back " + std::to_string(back / 1000) + " s", {} };
            addRun(c.input, 0, 0, 40'000, 0, 0);
            addRun(c.input, 0, 40'000, 48'000, -back, 0);
            all.push_back(c);
        }
        Case c { "sound alone: a short part between long ones", {} };
        addRun(c.input, 0, 0, 4000, 0, 0);
        addRun(c.input, 0, 4000, 5000, -4000, 0);
        addRun(c.input, 0, 5000, 9000, -5000, 0);
        all.push_back(c);
    }
    {
        // Sound alone: a jump ahead of 2 s is a hole; of 30 s, or past the duration, a new clock.
        Case hole { "sound alone: a hole of 2 s", {}, 12'000 };
        addRun(hole.input, 0, 0, 4000, 0, 0);
        addRun(hole.input, 0, 6000, 12'000, 0, 0);
        all.push_back(hole);
        Case jump { "sound alone: a jump of 30 s", {} };
        addRun(jump.input, 0, 0, 4000, 0, 0);
        addRun(jump.input, 0, 4000, 12'000, 30'000, 0);
        all.push_back(jump);
        Case past { "sound alone: a jump of 5 s past the duration", {}, 10'000 };
        addRun(past.input, 0, 0, 6000, 0, 0);
        addRun(past.input, 0, 6000, 10'000, 5000, 0);
        all.push_back(past);
    }
    {
        // The sound jumps an hour ahead for good at 6 s, its packets stored after all the pictures (a muxer
        // interleaves by time): the pictures went on over it without a jump, so it goes on where it was.
        Case c { "the sound jumping an hour ahead for good", {} };
        addRun(c.input, 1, 0, 12'000, 0, 0);
        addRun(c.input, 0, 0, 6000, 0, 0);
        addRun(c.input, 0, 6000, 12'000, 3'600'000, 6100);
        all.push_back(c);
    }
    {
        // The last packet moved: nothing after it confirms a jump.
        Case c { "the last packet moved 1 h", {} };
        both(c.input, 0, 4000, 0, 0);
        for (Stored& s : c.input)
            if (s.stream == 0 && s.written == 3980) {
                s.written += 3'600'000;
                s.belongs = unknown;
            }
        all.push_back(c);
    }
    return all;
}

} // namespace

TEST(StreamTimeline, PutsEveryStreamOnOneTimeLine)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto got = run(c.input, c.durationMs);
        const auto want = expected(c.input);
        for (const auto& [stream, times] : want) {
            ASSERT_EQ(got.count(stream), 1u) << "stream " << stream;
            const std::vector<int64_t>& out = got.at(stream);
            const auto differ = std::mismatch(out.begin(), out.end(), times.begin(), times.end());
            EXPECT_TRUE(differ.first == out.end() && differ.second == times.end())
                << "stream " << stream << ": packet " << (differ.first - out.begin()) << " of " << times.size()
                << " at " << (differ.first == out.end() ? -1 : *differ.first) << " ms, belongs at "
                << (differ.second == times.end() ? -1 : *differ.second) << " ms (" << out.size() << " came out)";
        }
    }
}

// Timestamps that do not fit in microseconds (a Matroska cluster near 2^62 ms), or overflow when moved, are
// unknown, never a wrapped number.
TEST(StreamTimeline, TimestampsBeyondReasonAreUnknown)
{
    EXPECT_EQ(StreamTimeline::toUs(int64_t { 1 } << 62, ms), INT64_MIN);
    EXPECT_EQ(StreamTimeline::toUs(INT64_MAX, AVRational { 1, 1 }), INT64_MIN);
    EXPECT_EQ(StreamTimeline::toUs(-(int64_t { 1 } << 62), ms), INT64_MIN);
    EXPECT_EQ(StreamTimeline::toUs(90'000, AVRational { 1, 90'000 }), 1'000'000);
    EXPECT_EQ(StreamTimeline::toUs(5, AVRational { 0, 1 }), INT64_MIN);

    StreamTimeline timeline;
    timeline.addStream(0, ms, true);
    for (const int64_t ts : { int64_t { 0 }, int64_t { 20 }, int64_t { 1 } << 62, int64_t { 60 }, INT64_MAX - 1 }) {
        AVPacket* p = av_packet_alloc();
        p->pts = p->dts = ts;
        p->duration = 20;
        timeline.push(p);
    }
    timeline.finish();
    std::vector<int64_t> out;
    while (AVPacket* p = timeline.pop()) {
        out.push_back(p->pts);
        av_packet_free(&p);
    }
    EXPECT_EQ(out, (std::vector<int64_t> { 0, 20, AV_NOPTS_VALUE, 60, AV_NOPTS_VALUE }));
}

// Spliced recordings (MPEG-TS/PS whose clock jumps or steps back where two recordings were joined) keep each
// part's sound on its pictures: every part has a white picture and a beep at the same moment, and the offset
// between the two after each splice is the part's own, in copies and re-encodes alike.
#include "engine/convert/Transcoder.h"
#include "tests/engine/convert/TranscoderTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace kvr::engine;
using kvr::test::convert;
using kvr::test::decodeErrors;
using kvr::test::fixture;
using kvr::test::request;

namespace fs = std::filesystem;

namespace {

fs::path scratch(const std::string& name)
{
    return kvr::test::transcodeScratch("splices", name);
}

// Where the white pictures and the beeps of a file are (seconds), and how many pictures it decodes to.
struct Marks {
    std::vector<double> pictures;
    std::vector<double> beeps;
    int pictureCount = 0;
};

struct Decoder {
    AVCodecContext* context = nullptr;
    const AVStream* stream = nullptr;
    ~Decoder() { avcodec_free_context(&context); }
    bool open(const AVStream* s)
    {
        stream = s;
        const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
        context = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!context || avcodec_parameters_to_context(context, s->codecpar) < 0)
            return false;
        context->pkt_timebase = s->time_base;
        return avcodec_open2(context, codec, nullptr) >= 0;
    }
};

double sampleAt(const AVFrame* frame, int channel, int index)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const int channels = frame->ch_layout.nb_channels;
    const uint8_t* plane = frame->extended_data[planar ? channel : 0];
    const int at = planar ? index : index * channels + channel;
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(plane)[at];
    case AV_SAMPLE_FMT_DBL:
        return reinterpret_cast<const double*>(plane)[at];
    case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const int16_t*>(plane)[at] / 32768.0;
    case AV_SAMPLE_FMT_S32:
        return reinterpret_cast<const int32_t*>(plane)[at] / 2147483648.0;
    default:
        ADD_FAILURE() << "sample format " << av_get_sample_fmt_name(format);
        return 0;
    }
}

// A beep starts where the sound turns loud after at least 0.2 s without; a picture is white where its mean luma
// is.
class MarkReader {
public:
    Marks marks;

    void picture(const AVFrame* frame, double time)
    {
        ++marks.pictureCount;
        double sum = 0;
        for (int y = 0; y < frame->height; ++y)
            for (int x = 0; x < frame->width; ++x)
                sum += frame->data[0][y * frame->linesize[0] + x];
        const bool white = sum / (frame->width * frame->height) > 128;
        if (white && !lastWhite)
            marks.pictures.push_back(time);
        lastWhite = white;
    }

    void sound(const AVFrame* frame, double time)
    {
        for (int i = 0; i < frame->nb_samples; ++i) {
            if (std::fabs(sampleAt(frame, 0, i)) < 0.25)
                continue;
            const double at = time + static_cast<double>(i) / frame->sample_rate;
            if (at - lastLoud > 0.2)
                marks.beeps.push_back(at);
            lastLoud = at;
        }
    }

private:
    bool lastWhite = false;
    double lastLoud = -1e9;
};

void receiveAll(Decoder& decoder, AVFrame* frame, MarkReader& reader)
{
    while (avcodec_receive_frame(decoder.context, frame) >= 0) {
        const double time = static_cast<double>(frame->best_effort_timestamp) * av_q2d(decoder.stream->time_base);
        if (decoder.context->codec_type == AVMEDIA_TYPE_VIDEO)
            reader.picture(frame, time);
        else
            reader.sound(frame, time);
        av_frame_unref(frame);
    }
}

Marks readMarks(const fs::path& file)
{
    kvr::test::OutputProbe probe(file);
    MarkReader reader;
    Decoder video;
    Decoder audio;
    const AVStream* v = probe.first(AVMEDIA_TYPE_VIDEO);
    const AVStream* a = probe.first(AVMEDIA_TYPE_AUDIO);
    if (!v || !a || !video.open(v) || !audio.open(a)) {
        ADD_FAILURE() << "no sound and pictures to decode in " << file;
        return {};
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(probe.ctx, packet) >= 0) {
        Decoder* decoder = packet->stream_index == v->index ? &video
            : packet->stream_index == a->index              ? &audio
                                                            : nullptr;
        if (decoder && avcodec_send_packet(decoder->context, packet) >= 0)
            receiveAll(*decoder, frame, reader);
        av_packet_unref(packet);
    }
    for (Decoder* decoder : { &video, &audio }) {
        avcodec_send_packet(decoder->context, nullptr);
        receiveAll(*decoder, frame, reader);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return reader.marks;
}

// A part whose sound ran past its pictures, with that sound muxed late: written after the first pictures of the
// next part, on its old clock (the next part's clock is 26.5 hours on, past the 33-bit wrap, so the muxer sees
// each stream's times increase; the file holds them wrapped).
fs::path lateSoundSplice()
{
    const fs::path out = scratch("marks-late-sound.ts");
    kvr::test::OutputProbe first(fixture("mark-long-sound.ts"));
    kvr::test::OutputProbe second(fixture("mark-b.ts"));
    AVFormatContext* oc = nullptr;
    EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "mpegts", out.c_str()), 0);
    for (unsigned i = 0; i < first.ctx->nb_streams; ++i) {
        AVStream* s = avformat_new_stream(oc, nullptr);
        avcodec_parameters_copy(s->codecpar, first.ctx->streams[i]->codecpar);
        s->codecpar->codec_tag = 0;
        s->time_base = first.ctx->streams[i]->time_base;
    }
    EXPECT_GE(avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
    EXPECT_GE(avformat_write_header(oc, nullptr), 0);

    const int video = first.first(AVMEDIA_TYPE_VIDEO)->index;
    std::vector<AVPacket*> packets;
    int64_t picturesEnd = INT64_MIN;
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(first.ctx, p) >= 0) {
        if (p->stream_index == video)
            picturesEnd = std::max(picturesEnd, p->dts + p->duration);
        packets.push_back(av_packet_clone(p));
        av_packet_unref(p);
    }
    std::vector<AVPacket*> late;
    for (AVPacket* packet : packets) {
        if (packet->stream_index != video && packet->dts >= picturesEnd)
            late.push_back(av_packet_clone(packet));
        else
            EXPECT_GE(av_write_frame(oc, packet), 0);
    }
    kvr::test::freePackets(packets);
    EXPECT_GT(late.size(), 10u);
    constexpr int64_t wrap = int64_t { 1 } << 33;
    int secondPictures = 0;
    while (av_read_frame(second.ctx, p) >= 0) {
        // The old sound goes out after the next part's third picture, and before the next part's own sound.
        if (!late.empty() && (p->stream_index != video || ++secondPictures > 3)) {
            for (AVPacket* old : late)
                EXPECT_GE(av_write_frame(oc, old), 0);
            kvr::test::freePackets(late);
        }
        p->pts += wrap;
        p->dts += wrap;
        EXPECT_GE(av_write_frame(oc, p), 0);
        av_packet_unref(p);
    }
    av_packet_free(&p);
    EXPECT_GE(av_write_trailer(oc), 0);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return out;
}

struct Output {
    const char* container;
    const char* video;
    const char* audio;
};

const Output outputs[] = {
    { "mp4", "copy", "copy" },
    { "mkv", "copy", "copy" },
    { "ts", "copy", "copy" },
    { "mp4", "h264", "aac" },
    { "mkv", "h264", "aac" },
    { "ts", "h264", "aac" },
};

struct SpliceCase {
    const char* name;
    const char* input; // empty: the late-sound splice made above
    const char* part; // one part alone, for the offset each part should keep
    int splices;
};

std::ostream& operator<<(std::ostream& os, const SpliceCase& c)
{
    return os << c.name;
}

class TranscoderSplices : public testing::TestWithParam<SpliceCase> { };

// Each part's beep lies as far from its white picture as in the part converted alone (within 20 ms), after
// every splice, in every output; all pictures are kept; the file decodes cleanly and each splice is logged once.
TEST_P(TranscoderSplices, EachPartKeepsItsSoundOnItsPictures)
{
    const SpliceCase& c = GetParam();
    const fs::path input = *c.input ? fixture(c.input) : lateSoundSplice();
    const int parts = c.splices + 1;
    for (const Output& o : outputs) {
        const std::string name = std::string(c.name) + "-" + o.video + "." + o.container;
        SCOPED_TRACE(name);
        TranscodeOptions alone
            = request(c.part, scratch(name + "-alone." + o.container), o.container, o.video, o.audio);
        ASSERT_TRUE(convert(alone).ok);
        const Marks reference = readMarks(alone.output);
        ASSERT_EQ(reference.pictures.size(), 1u);
        ASSERT_EQ(reference.beeps.size(), 1u);
        const double ownOffset = reference.beeps[0] - reference.pictures[0];

        kvr::test::Warnings warnings;
        TranscodeOptions spliced = request("", scratch(name), o.container, o.video, o.audio);
        spliced.input = input.string();
        const TranscodeResult r = convert(spliced);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(
            warnings.countStartingWith("Transcoder: the input's clock jumps by "), static_cast<size_t>(c.splices));
        const Marks marks = readMarks(spliced.output);
        EXPECT_EQ(marks.pictureCount, 125 * parts);
        ASSERT_EQ(marks.pictures.size(), static_cast<size_t>(parts));
        ASSERT_EQ(marks.beeps.size(), static_cast<size_t>(parts));
        for (int i = 0; i < parts; ++i) {
            EXPECT_NEAR(marks.beeps[i] - marks.pictures[i], ownOffset, 0.020) << "part " << i + 1;
            // Parts follow each other: no part is laid over the one before.
            if (i > 0) {
                EXPECT_GT(marks.pictures[i] - marks.pictures[i - 1], 4.9) << "part " << i + 1;
            }
        }
        EXPECT_EQ(decodeErrors(spliced.output), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Transcoder, TranscoderSplices,
    testing::Values(SpliceCase { "TwoSplices", "marks-spliced.ts", "mark-a.ts", 2 },
        SpliceCase { "SoundPastThePictures", "marks-long-sound.ts", "mark-a.ts", 1 },
        SpliceCase { "LateSound", "", "mark-a.ts", 1 },
        SpliceCase { "StepBackThreeSeconds", "marks-step-back.ts", "mark-a.ts", 1 },
        SpliceCase { "ProgrammeStreamTwice", "marks-twice.mpg", "mark.mpg", 1 },
        SpliceCase { "ProgrammeStreamSoundPastThePictures", "marks-long-sound.mpg", "mark.mpg", 1 }),
    [](const testing::TestParamInfo<SpliceCase>& info) { return std::string(info.param.name); });

} // namespace

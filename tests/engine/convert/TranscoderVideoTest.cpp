// Conversions that re-encode video, end to end on generated media, and the settings worked out before the
// encoder opens; every output is read back with libavformat and decoded by the ffmpeg tool.
#include "engine/convert/Transcoder.h"
#include "tests/engine/convert/TranscoderTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <atomic>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>
#include <vector>
#include <algorithm>

namespace fs = std::filesystem;
using namespace kvr::engine;
using kvr::test::convert;
using kvr::test::decodeErrors;
using kvr::test::fixture;
using kvr::test::request;
using Probe = kvr::test::OutputProbe;

namespace {

// Gives each conversion of this file its own output path, kept apart from other test files'
// outputs by the "video" group name.
fs::path scratch(const std::string& name)
{
    return kvr::test::transcodeScratch("video", name);
}

// Only input and output are set, so every expectation here comes from the defaults: H.264 in 4:2:0
// at a width of 320, AAC sound, chapters carried over from the Matroska source, and the index
// written before the media data.
TEST(TranscoderVideo, DefaultsGiveH264AndAacWithChaptersAndTheIndexFirst)
{
    const fs::path out = scratch("multi.mp4");
    TranscodeOptions o;
    o.input = fixture("multi.mkv").string();
    o.output = out.string();
    const TranscodeResult result = convert(o);
    ASSERT_TRUE(result.ok) << result.message;
    Probe probe(out);
    const AVCodecParameters* video = probe.params(AVMEDIA_TYPE_VIDEO);
    const AVCodecParameters* audio = probe.params(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(video->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(audio->codec_id, AV_CODEC_ID_AAC);
    EXPECT_GT(probe.ctx->nb_chapters, 0u);
    // Reads the whole output as bytes so that the box names can be found by plain text search.
    std::ifstream file(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Asserting that "mdat" exists is needed first: a missing box would make find return npos, the
    // largest value, and the comparison below would pass for the wrong reason.
    ASSERT_NE(bytes.find("mdat"), std::string::npos);
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    // The test passes only when decodeErrors gives back an empty text for the output.
    EXPECT_EQ(decodeErrors(out), "");
}

// Each case is a CTest entry of its own: the AV1 and VP9 encodes alone take most of a minute on a busy machine.
struct CodecCase {
    const char* name;
    const char* input;
    const char* container;
    const char* videoCodec;
    const char* audioCodec;
    // Passed on as the encoder's height limit; 0 asks for no scaling, as the filter chain cases
    // below show (a height limit of 0 on a 1080-line frame yields "null").
    int maxHeight;
    AVCodecID wantedVideo;
    // Checked against the probed stream's format only when it is not AV_PIX_FMT_NONE; width and
    // height are compared only when wantedWidth is above 0.
    AVPixelFormat wantedFormat; // AV_PIX_FMT_NONE: not checked
    int wantedWidth; // 0: not checked
    int wantedHeight;
};

// gtest finds this PrintTo by argument-dependent lookup and prints a case by its name instead of
// dumping the struct's bytes.
void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

class TranscoderVideoCodecs : public testing::TestWithParam<CodecCase> { };

TEST_P(TranscoderVideoCodecs, DecodesCleanly)
{
    const CodecCase& c = GetParam();
    // The output name joins the input's stem, the video codec and the container, for example
    // "clip-vp9.webm", so no two cases write the same file.
    const fs::path out = scratch(fs::path(c.input).stem().string() + "-" + c.videoCodec + "." + c.container);
    TranscodeOptions o = request(c.input, out, c.container, c.videoCodec, c.audioCodec);
    o.maxHeight = c.maxHeight;
    const TranscodeResult result = convert(o);
    ASSERT_TRUE(result.ok) << result.message;
    Probe probe(out);
    const AVCodecParameters* video = probe.params(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codec_id, c.wantedVideo);
    if (c.wantedFormat != AV_PIX_FMT_NONE) {
        // On a mismatch the probed format is printed by its libavutil name instead of its enum
        // number.
        EXPECT_EQ(video->format, c.wantedFormat) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(video->format));
    }
    if (c.wantedWidth > 0) {
        EXPECT_EQ(video->width, c.wantedWidth);
        EXPECT_EQ(video->height, c.wantedHeight);
    }
    // The output must have an audio stream exactly when a sound codec other than "none" was asked
    // for.
    EXPECT_EQ(probe.params(AVMEDIA_TYPE_AUDIO) != nullptr, std::string(c.audioCodec) != "none");
    EXPECT_EQ(decodeErrors(out), "");
}

// The last argument names each instance after CodecCase::name, so a case runs as
// TranscoderVideo/TranscoderVideoCodecs.DecodesCleanly/Av1InMkv and can be listed as a separate
// CTest entry.
INSTANTIATE_TEST_SUITE_P(TranscoderVideo, TranscoderVideoCodecs,
    testing::Values(
        CodecCase { "Vp9OpusInWebm", "clip.mp4", "webm", "vp9", "opus", 120, AV_CODEC_ID_VP9, AV_PIX_FMT_NONE, 0, 0 },
        CodecCase { "Av1InMkv", "clip.mp4", "mkv", "av1", "none", 120, AV_CODEC_ID_AV1, AV_PIX_FMT_NONE, 0, 0 },
        CodecCase { "Mpeg4Mp3InAvi", "clip.mp4", "avi", "mpeg4", "mp3", 0, AV_CODEC_ID_MPEG4, AV_PIX_FMT_NONE, 0, 0 },
        CodecCase {
            "Mpeg2Ac3InTs", "clip.mp4", "ts", "mpeg2", "ac3", 0, AV_CODEC_ID_MPEG2VIDEO, AV_PIX_FMT_NONE, 0, 0 },
        CodecCase { "HevcAacInMp4", "clip.mp4", "mp4", "hevc", "aac", 120, AV_CODEC_ID_HEVC, AV_PIX_FMT_NONE, 0, 0 },
        CodecCase {
            "TenBitIntoH264", "yuv420p10le.mkv", "mp4", "h264", "none", 0, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 0, 0 },
        CodecCase {
            "FullRangeIntoH264", "yuvj420p.mkv", "mkv", "h264", "none", 0, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 0, 0 },
        CodecCase {
            "H264ScaledTo120", "clip.mp4", "mp4", "h264", "aac", 120, AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 160, 120 }),
    [](const testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// Live settings ask libaom for its fastest speed, above what this libaom's option takes.
TEST(TranscoderVideo, LiveAv1Opens)
{
    const fs::path out = scratch("live-av1.mkv");
    TranscodeOptions o;
    o.input = fixture("clip.mp4").string();
    o.output = out.string();
    o.container = "mkv";
    o.videoCodec = "av1";
    o.audioCodec = "none";
    o.maxHeight = 120;
    o.live = true;
    const TranscodeResult result = convert(o);
    // The conversion succeeding is the check here: the live settings must not stop the AV1 encoder
    // from opening.
    ASSERT_TRUE(result.ok) << result.message;
    Probe probe(out);
    const AVCodecParameters* video = probe.params(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codec_id, AV_CODEC_ID_AV1);
    EXPECT_EQ(decodeErrors(out), "");
}

TEST(TranscoderVideo, OneFrameKeepsItsSound)
{
    const fs::path out = scratch("one-frame.mp4");
    TranscodeOptions o;
    o.input = fixture("one-frame-sound.mkv").string();
    o.output = out.string();
    const TranscodeResult result = convert(o);
    ASSERT_TRUE(result.ok) << result.message;
    Probe probe(out);
    ASSERT_NE(probe.params(AVMEDIA_TYPE_VIDEO), nullptr);
    ASSERT_NE(probe.params(AVMEDIA_TYPE_AUDIO), nullptr);
    // The duration is in AV_TIME_BASE units (microseconds), so the output must last beyond 1.8 s
    // although the video holds a single picture.
    EXPECT_GT(probe.ctx->duration, 1'800'000) << "the sound was dropped";
    EXPECT_EQ(decodeErrors(out), "");
}

// AVI counts pictures: whatever the source's time base (Matroska's 1/1000, a MOV's 1/16000), encoded or copied,
// the output runs at the source's 30 frames a second with one index entry per picture, also where a MOV with
// B-frames averages 960000/31999; a variable frame rate whose frames come in pairs 10 ms apart keeps its 40
// pictures on distinct ticks.
TEST(TranscoderVideo, AviRunsAtTheFrameRate)
{
    // frames is the number of AVI index entries expected and rate the frame rate, in whole frames
    // a second, expected for both the average and the real rate.
    struct Case {
        const char* input;
        const char* video;
        int frames;
        int rate;
    };
    const Case table[] = {
        { "thirty-fps.mkv", "h264", 300, 30 },
        { "thirty-fps.mov", "h264", 300, 30 },
        { "vfr-pairs.mkv", "h264", 40, 20 },
        { "vfr-pairs.mkv", "mpeg4", 40, 20 },
        { "thirty-fps-bframes.mov", "h264", 60, 30 },
        { "thirty-fps.mkv", "copy", 300, 30 },
        { "thirty-fps-bframes.mkv", "copy", 60, 30 },
        { "thirty-fps-bframes.mov", "copy", 60, 30 },
    };
    for (const Case& c : table) {
        const std::string name = std::string(c.input) + "-" + c.video + ".avi";
        SCOPED_TRACE(name);
        const fs::path out = scratch(name);
        // "copy" rows pass the video through without re-encoding; the AVI timing must still come
        // out the same.
        const TranscodeResult result = convert(request(c.input, out, "avi", c.video, "none"));
        ASSERT_TRUE(result.ok) << result.message;
        Probe probe(out);
        const AVStream* video = probe.first(AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(av_cmp_q(video->avg_frame_rate, AVRational { c.rate, 1 }), 0)
            << video->avg_frame_rate.num << "/" << video->avg_frame_rate.den;
        EXPECT_EQ(av_cmp_q(video->r_frame_rate, AVRational { c.rate, 1 }), 0);
        // One index entry per picture: 300 for the 30 fps sources, 40 for the paired variable-rate
        // source.
        EXPECT_EQ(avformat_index_get_entries_count(video), c.frames);
        EXPECT_EQ(decodeErrors(out), "");
    }
}

TEST(TranscoderVideo, TwoPassesReportEachPassAndWriteOnlyInTheSecond)
{
    const fs::path out = scratch("two-pass.webm");
    // Removed first so that the size read during pass 1 belongs to this run and not to a file left
    // by an earlier one.
    fs::remove(out);
    TranscodeOptions o;
    o.input = fixture("two-tones-20s.mkv").string();
    o.output = out.string();
    o.container = "webm";
    o.videoCodec = "vp9";
    o.audioCodec = "opus";
    // rateMode 2 with a target rate is what gives two passes here; every report is checked for
    // passes == 2 below.
    o.rateMode = 2;
    o.videoKbps = 300;
    std::vector<TranscodeProgress> reports;
    // The first pass writes nothing, but holds the (empty) file already, so no other conversion starts on it.
    int pass1Reports = 0;
    int pass1HeldEmpty = 0;
    const TranscodeProgressCallback progress = [&](const TranscodeProgress& p) {
        reports.push_back(p);
        if (p.pass != 1)
            return;
        ++pass1Reports;
        std::error_code error;
        // With an error_code, a missing file sets the error instead of throwing, so a report
        // counts only when the file exists, is empty and Transcoder::outputBeingWritten says it is
        // in use.
        if (fs::file_size(out, error) == 0 && !error && Transcoder::outputBeingWritten(out.string()))
            ++pass1HeldEmpty;
    };
    // A cancel flag that stays false, so the conversion runs to its end.
    const std::atomic<bool> never { false };
    TranscodeResult result;
    // The result is captured by reference and the thread is joined at once, so result is complete
    // before it is read.
    std::thread([&] { result = Transcoder::transcode(o, &progress, &never); }).join();
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_GT(pass1Reports, 0);
    EXPECT_EQ(pass1HeldEmpty, pass1Reports);
    // Starting lowest at 1 and highest at 0 lets the first pass-1 report set both.
    double lowestPass1 = 1;
    double highestPass1 = 0;
    double last = 0;
    for (const TranscodeProgress& p : reports) {
        EXPECT_EQ(p.passes, 2);
        if (p.pass == 1) {
            EXPECT_EQ(p.bytes, 0);
            lowestPass1 = std::min(lowestPass1, p.fraction);
            highestPass1 = std::max(highestPass1, p.fraction);
        }
        last = p.fraction;
    }
    // Pass 1 starts low and ends exactly at 0.5 while the last report reaches 1.0, so the first
    // pass fills the first half of the fraction.
    EXPECT_LT(lowestPass1, 0.25);
    EXPECT_DOUBLE_EQ(highestPass1, 0.5);
    EXPECT_DOUBLE_EQ(last, 1.0);
    Probe probe(out);
    ASSERT_NE(probe.params(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_EQ(probe.params(AVMEDIA_TYPE_VIDEO)->codec_id, AV_CODEC_ID_VP9);
    EXPECT_EQ(decodeErrors(out), "");
}

TEST(TranscoderVideo, FilterChainTexts)
{
    struct Case {
        const char* user;
        int maxHeight;
        double fps;
        int frameHeight;
        const char* wanted;
    };
    const Case cases[] = {
        { "hflip", 480, 25, 1080, "hflip,scale=-2:480:flags=bicubic,fps=25.000" },
        { "", 720, 0, 1080, "scale=-2:720:flags=bicubic" },
        { "", 720, 0, 720, "null" },
        { "", 0, 0, 1080, "null" },
        { "", 0, 29.97, 480, "fps=29.970" },
    };
    // A decimal comma would end the fps filter's argument.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : { "C", "de_DE.UTF-8" }) {
        // A locale that is not installed is skipped rather than failed.
        if (!std::setlocale(LC_ALL, locale))
            continue;
        for (const Case& c : cases)
            EXPECT_EQ(videoFilterChain(c.user, c.maxHeight, c.fps, c.frameHeight), c.wanted) << locale;
    }
    std::setlocale(LC_ALL, before.c_str());
}

TEST(TranscoderVideo, GraphTextAndSourceAspect)
{
    // The chain is wrapped as [in]...[out] with the pixel format filter after it; an empty chain
    // becomes "null".
    EXPECT_EQ(videoGraphText(videoFilterChain("hflip", 480, 25, 1080), "yuv420p"),
        "[in]hflip,scale=-2:480:flags=bicubic,fps=25.000,format=yuv420p[out]");
    EXPECT_EQ(videoGraphText(videoFilterChain("", 0, 0, 720), "nv12"), "[in]null,format=nv12[out]");
    EXPECT_EQ(videoGraphText("", "yuv420p"), "[in]null,format=yuv420p[out]");
    const std::pair<int, int> square { 1, 1 };
    // A zero or negative numerator or denominator gives square pixels, 1:1; a valid ratio such as
    // 64:45 comes back unchanged.
    EXPECT_EQ(sourceAspect(0, 0), square);
    EXPECT_EQ(sourceAspect(0, 1), square);
    EXPECT_EQ(sourceAspect(-4, 3), square);
    EXPECT_EQ(sourceAspect(64, 45), std::make_pair(64, 45));
}

// A VA-API encoder's pictures are uploaded last, after every software step.
TEST(TranscoderVideo, HardwareGraphEndsInTheUpload)
{
    // The fourth argument adds hwupload after the format filter, after the scale and fps steps.
    EXPECT_EQ(videoGraphText(videoFilterChain("", 120, 25, 240), "nv12", false, true),
        "[in]scale=-2:120:flags=bicubic,fps=25.000,format=nv12,hwupload[out]");
    // The third argument adds an overlay: the base stream is labelled, [sub] is turned into rgba
    // and laid over it, and only then come the format and the upload.
    EXPECT_EQ(videoGraphText("null", "nv12", true, true),
        "[in]null[base];[sub]format=rgba[s];[base][s]overlay=format=auto:eof_action=repeat:alpha=premultiplied,"
        "format=nv12,hwupload[out]");
}

TEST(TranscoderVideo, DefaultBitRatesFollowTheHeightRows)
{
    EXPECT_EQ(Transcoder::defaultVideoBitrate("h264", 1080), 8000);
    // A height of 1000 already gets the 1080 row's 8000 kbps, while 971 drops to 4000; 640 and 120
    // share the lowest row.
    EXPECT_EQ(Transcoder::defaultVideoBitrate("h264", 1000), 8000);
    EXPECT_EQ(Transcoder::defaultVideoBitrate("h264", 971), 4000);
    EXPECT_EQ(Transcoder::defaultVideoBitrate("h264", 640), 1500);
    EXPECT_EQ(Transcoder::defaultVideoBitrate("h264", 120), 1500);
    EXPECT_EQ(Transcoder::defaultVideoBitrate("mpeg2", 720), 6000);
    EXPECT_EQ(Transcoder::defaultVideoBitrate("hevc", 2160), 18000);
    EXPECT_EQ(Transcoder::defaultVideoBitrate("vp9", 1440), 6000);
}

// Returns the value of the first entry with this key; the "(unset)" text makes a missing option
// read plainly in failure messages.
std::string option(const VideoEncoderSettings& s, const std::string& key)
{
    for (const auto& [k, v] : s.options)
        if (k == key)
            return v;
    return "(unset)";
}

TEST(TranscoderVideo, HardwareEncoderSettings)
{
    TranscodeOptions o;
    o.videoCodec = "h264";
    // Quality 0 to 3 maps to these constant quantisers, three steps apart, with rc_mode CQP and no
    // rate control.
    const int qp[] = { 30, 27, 24, 21 };
    for (int q = 0; q <= 3; ++q) {
        o.quality = q;
        const VideoEncoderSettings s = videoEncoderSettings(o, "h264_vaapi", 720, 25);
        EXPECT_FALSE(s.rateDriven);
        EXPECT_EQ(option(s, "rc_mode"), "CQP");
        EXPECT_EQ(option(s, "qp"), std::to_string(qp[q]));
    }
    o.quality = 2;
    o.rateMode = 1;
    o.videoKbps = 2000;
    // With rateMode 1 and 2000 kbps, VBR gets 2,000,000 bps, and both the peak rate and the buffer
    // are twice that; the GOP of 125 at 25 fps is five seconds.
    VideoEncoderSettings s = videoEncoderSettings(o, "hevc_vaapi", 720, 25);
    EXPECT_EQ(option(s, "rc_mode"), "VBR");
    EXPECT_EQ(option(s, "qp"), "(unset)");
    EXPECT_EQ(s.bitRate, 2'000'000);
    EXPECT_EQ(s.maxRate, 4'000'000);
    EXPECT_EQ(s.bufferSize, 4'000'000);
    EXPECT_EQ(s.gopSize, 125);
    EXPECT_EQ(s.maxBFrames, -1);
    o.live = true;
    // Live switches to CBR, drops B-frames and halves the GOP to 50, two seconds at 25 fps.
    s = videoEncoderSettings(o, "h264_vaapi", 720, 25);
    EXPECT_EQ(option(s, "rc_mode"), "CBR");
    EXPECT_EQ(s.maxBFrames, 0);
    EXPECT_EQ(s.gopSize, 50);
}

TEST(TranscoderVideo, EncoderSettingsBeforeOpen)
{
    TranscodeOptions o;
    o.videoCodec = "h264";
    o.rateMode = 1;
    // No kbps is given, so the rate comes from the 1080 row for h264: 8000 kbps gives 8,000,000
    // bps, doubled for the peak and the buffer.
    VideoEncoderSettings s = videoEncoderSettings(o, "libx264", 1080, 25);
    EXPECT_TRUE(s.rateDriven);
    EXPECT_EQ(s.bitRate, 8'000'000);
    EXPECT_EQ(s.maxRate, 16'000'000);
    EXPECT_EQ(s.bufferSize, 16'000'000);
    EXPECT_EQ(option(s, "preset"), "medium");
    // Quality scales the row's rate: 0 gives 6,000,000 and 3 gives 10,000,000, against 8,000,000
    // without a quality set.
    o.quality = 0;
    EXPECT_EQ(videoEncoderSettings(o, "libx264", 1080, 25).bitRate, 6'000'000);
    o.quality = 3;
    EXPECT_EQ(videoEncoderSettings(o, "libx264", 1080, 25).bitRate, 10'000'000);

    // A bit rate far past any real one stays positive and within the encoder's buffer field.
    o.videoKbps = 2'000'000'000;
    s = videoEncoderSettings(o, "libx264", 1080, 25);
    EXPECT_GT(s.bitRate, 0);
    EXPECT_LE(s.bufferSize, INT32_MAX);

    TranscodeOptions mpeg2;
    mpeg2.videoCodec = "mpeg2";
    mpeg2.rateMode = 1;
    s = videoEncoderSettings(mpeg2, "mpeg2video", 720, 25);
    // The mpeg2 row for 720 lines gives 6000 kbps, the same as defaultVideoBitrate above.
    EXPECT_EQ(s.kbps, 6000);
    EXPECT_EQ(s.maxBFrames, 2);

    TranscodeOptions vp9;
    vp9.videoCodec = "vp9";
    vp9.quality = 3;
    // Without rateMode, VP9 runs at constant quality: no bit rate, crf 24 for quality 3, with
    // cpu-used 1 and the good deadline.
    s = videoEncoderSettings(vp9, "libvpx-vp9", 720, 25);
    EXPECT_FALSE(s.rateDriven);
    EXPECT_EQ(s.bitRate, 0);
    EXPECT_EQ(option(s, "crf"), "24");
    EXPECT_EQ(option(s, "cpu-used"), "1");
    EXPECT_EQ(option(s, "deadline"), "good");

    TranscodeOptions x264;
    EXPECT_EQ(option(videoEncoderSettings(x264, "libx264", 240, 25), "crf"), "22");
    // Five seconds at 29.97 fps is 149.85, kept as 149; at 2 fps the result is 12, not five
    // seconds' 10.
    EXPECT_EQ(videoEncoderSettings(x264, "libx264", 240, 29.97).gopSize, 149);
    EXPECT_EQ(videoEncoderSettings(x264, "libx264", 240, 2).gopSize, 12);
    x264.live = true;
    // Live at 0.4 fps gives a GOP of 1, where two seconds would come to only 0.8 frames.
    EXPECT_EQ(videoEncoderSettings(x264, "libx264", 240, 0.4).gopSize, 1);
    EXPECT_EQ(option(videoEncoderSettings(x264, "libx264", 240, 25), "tune"), "zerolatency");
}

} // namespace

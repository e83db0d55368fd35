#include "app/CommandLine.h"
#include "engine/PrivateDirectory.h"
#include "tests/app/ConversionProcess.h"
#include "tests/app/PlayerProcessFixture.h"
#include "tests/platform/BusHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/convert/TranscodeQueueTestFiles.h"
#include "ui/convert/TranscodeQueue.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kvr::app;
using kvr::test::readFile;
using namespace kvr::test::conversion;
using kvr::test::waitUntil;

namespace {

struct RequestCase {
    QStringList args;
    std::string container;
    std::string videoCodec = "h264";
    std::string audioCodec = "aac";
    int quality = 2;
    int rateMode = 0;
    int videoKbps = 0;
    int maxHeight = 0;
    int subtitles = 0;
};

kvr::engine::TranscodeOptions requestFor(const QStringList& args)
{
    QCommandLineParser parser;
    setUpParser(parser);
    EXPECT_TRUE(parser.parse(QStringList { QStringLiteral("kestrune") } + args)) << parser.errorText().toStdString();
    return conversionRequest(parser);
}

} // namespace

TEST(CommandLine, ConversionRequestFromOptions)
{
    const QString cwd = QDir::currentPath();
    const RequestCase table[] = {
        { { "--convert", "in.mkv", "--to", "out.MKA" }, "mkv" },
        { { "--convert", "in.mkv", "--to", "out.Mp4" }, "mp4" },
        { { "--convert", "in.mkv", "--to", "out.mka", "--container", "WebM" }, "WebM" },
        { { "--convert", "in.mkv", "--to", "out.webm", "--vcodec", "vp9", "--acodec", "opus" }, "webm", "vp9", "opus" },
        { { "--convert", "in.mkv", "--to", "out.mp4", "--bitrate", "2500" }, "mp4", "h264", "aac", 2, 1, 2500 },
        { { "--convert", "in.mkv", "--to", "out.mp4", "--two-pass", "--bitrate", "900" }, "mp4", "h264", "aac", 2, 2,
            900 },
        { { "--convert", "in.mkv", "--to", "out.mp4", "--quality", "7", "--height", "720" }, "mp4", "h264", "aac", 7, 0,
            0, 720 },
        { { "--convert", "in.mkv", "--to", "out.mp4", "--quality", "best" }, "mp4", "h264", "aac", 0 },
        { { "--convert", "in.mkv", "--to", "out.mkv", "--subs", "copy" }, "mkv", "h264", "aac", 2, 0, 0, 0, 1 },
        { { "--convert", "in.mkv", "--to", "out.mkv", "--subs", "convert" }, "mkv", "h264", "aac", 2, 0, 0, 0, 2 },
        { { "--convert", "in.mkv", "--to", "out.mkv", "--subs", "burn" }, "mkv", "h264", "aac", 2, 0, 0, 0, 3 },
        { { "--convert", "in.mkv", "--to", "out.mkv", "--subs", "COPY" }, "mkv", "h264", "aac", 2, 0, 0, 0, 0 },
        { { "--convert", "in.mkv", "--to", "noext" }, "" },
        // A default the container refuses gives way to its first codec; a codec asked for stays.
        { { "--convert", "in.mkv", "--to", "out.webm" }, "webm", "vp9", "opus" },
        { { "--convert", "in.mkv", "--to", "out.webm", "--acodec", "none" }, "webm", "vp9", "none" },
        { { "--convert", "in.mkv", "--to", "out.mp3" }, "mp3", "none", "mp3" },
        { { "--convert", "in.mkv", "--to", "out.m4a" }, "m4a", "none", "aac" },
        { { "--convert", "in.mkv", "--to", "out.opus" }, "opus", "none", "opus" },
        { { "--convert", "in.mkv", "--to", "out.flac" }, "flac", "none", "flac" },
        { { "--convert", "in.mkv", "--to", "out.m4a", "--vcodec", "h264" }, "m4a", "h264", "aac" },
        { { "--convert", "in.mkv", "--to", "out.mkv" }, "mkv", "h264", "aac" },
    };
    for (const RequestCase& c : table) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const auto r = requestFor(c.args);
        EXPECT_EQ(r.input, (cwd + "/in.mkv").toStdString());
        EXPECT_EQ(r.output, (cwd + "/" + c.args[3]).toStdString());
        EXPECT_EQ(r.container, c.container);
        EXPECT_EQ(r.videoCodec, c.videoCodec);
        EXPECT_EQ(r.audioCodec, c.audioCodec);
        EXPECT_EQ(r.quality, c.quality);
        EXPECT_EQ(r.rateMode, c.rateMode);
        EXPECT_EQ(r.videoKbps, c.videoKbps);
        EXPECT_EQ(r.maxHeight, c.maxHeight);
        EXPECT_EQ(r.subtitles, c.subtitles);
    }
}

TEST(CommandLine, ToPathOrUrl)
{
    const QString cwd = QDir::currentPath();
    const std::pair<QString, QString> table[] = {
        { "movie.mkv", cwd + "/movie.mkv" },
        { "sub/../a b.mkv", cwd + "/a b.mkv" },
        { "/media/x.mkv", "/media/x.mkv" },
        { "ab://x", "ab://x" },
        { "http://example.com/live.m3u8", "http://example.com/live.m3u8" },
        { "rtsp://cam.local:554/stream", "rtsp://cam.local:554/stream" },
        { "a://x", cwd + "/a:/x" },
        { "/srv/ab://x", "/srv/ab:/x" },
        { "file:///tmp/a%20b.mkv", "/tmp/a b.mkv" },
        { "FILE:///tmp/c.mkv", "/tmp/c.mkv" },
        { "file://localhost/tmp/d.mkv", "/tmp/d.mkv" },
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(toPathOrUrl(in).toStdString(), out.toStdString()) << in.toStdString();
}

TEST(CommandLine, QtsOwnOptionsAreLeftToTheApplication)
{
    const struct {
        std::vector<const char*> argv;
        QStringList parsed;
    } table[] = {
        { { "kestrune", "a.mkv" }, { "kestrune", "a.mkv" } },
        { { "kestrune", "-platform", "offscreen", "a.mkv" }, { "kestrune", "a.mkv" } },
        { { "kestrune", "--platform", "xcb", "-reverse", "--qwindowtitle", "T", "-x" }, { "kestrune", "-x" } },
        { { "kestrune", "-qmljsdebugger=port:1234", "--style", "Fusion", "--bogus" }, { "kestrune", "--bogus" } },
        // Only whole names count, wherever they stand: Qt takes them even as the value of another option.
        { { "kestrune", "-platforms", "--to", "-reverse" }, { "kestrune", "-platforms", "--to" } },
        { { "kestrune", "-display" }, { "kestrune" } },
    };
    for (const auto& row : table) {
        const QStringList parsed = argumentsForParser(int(row.argv.size()), row.argv.data());
        EXPECT_EQ(parsed.join('|').toStdString(), row.parsed.join('|').toStdString());
    }
}

TEST(CommandLine, OutputThatIsTheInputIsRefused)
{
    const fs::path dir = kvr::test::scratchDirectory() / "same";
    fs::create_directories(dir / "sub");
    const QString in = QString::fromStdString((dir / "in.mkv").string());
    QFile f(in);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("media");
    f.close();
    fs::create_hard_link(dir / "in.mkv", dir / "hard.mkv");
    fs::create_symlink(dir / "in.mkv", dir / "soft.mkv");
    const QString d = QString::fromStdString(dir.string());

    const std::pair<QString, bool> table[] = {
        { in, true },
        { d + "/sub/../in.mkv", true },
        { d + "/hard.mkv", true },
        { d + "/soft.mkv", true },
        { d + "/out.mkv", false },
        { d + "/sub", false },
        { QString(), true },
    };
    for (const auto& [out, refused] : table) {
        const QString problem = conversionOutputProblem(in, out);
        EXPECT_EQ(!problem.isEmpty(), refused) << out.toStdString();
        if (refused) {
            EXPECT_TRUE(problem.startsWith("output: ")) << problem.toStdString();
        }
    }
    // Neither side exists: the names alone decide.
    EXPECT_FALSE(conversionOutputProblem(d + "/gone.mkv", d + "/gone.mkv").isEmpty());
}

TEST(CommandLine, ProgressLineUsesADecimalPointUnderAGermanLocale)
{
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is not installed";
    testing::internal::CaptureStderr();
    printConvertProgress({ .fraction = 0.425, .speed = 1.5 });
    printConvertProgress({ .fraction = 1.0, .speed = 0.0 });
    const std::string mirrored = testing::internal::GetCapturedStderr();
    std::setlocale(LC_ALL, "C");
    const std::string expected = "convert: 42% speed 1.500000\nconvert: 100% speed 0.000000\n";
    EXPECT_EQ(mirrored, expected);
    EXPECT_EQ(kvr::test::readTraceWritten(kvr::engine::privateDirectory() / "kvr_trace.txt"), expected);
}

// The player itself, without any display: help, version and conversion must not need one.
TEST(CommandLine, HeadlessModesRunWithoutADisplay)
{
    const fs::path dir = kvr::test::scratchDirectory() / "headless";
    fs::create_directories(dir);
    const QString in = QString::fromStdString((dir / "in.mkv").string());
    QFile f(in);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not really a film");
    f.close();
    const QString out = QString::fromStdString((dir / "out.mp4").string());

    struct Case {
        QStringList args;
        int exitCode;
        const char* stdoutHas;
        const char* stderrHas;
    };
    const Case table[] = {
        { { "--version" }, 0, "Kestrune Media Player 1.0.2", "" },
        { { "--help" }, 0, "--convert <input>", "" },
        { { "-h" }, 0, "--two-pass", "" },
        { { "--convert", in, "--to", out }, 2, "",
            "convert: FAILED input: Invalid data found when processing input\n" },
        { { "--convert=" + in, "--to=" + out }, 2, "",
            "convert: FAILED input: Invalid data found when processing input\n" },
        { { "--convert", in, "--to", in }, 2, "", "convert: FAILED output: " },
        { { "--convert", in }, 2, "", "convert: FAILED output: " },
        // Refused before anything needs a display, with the parser's own message.
        { { "--bogus-option" }, 1, "", "Unknown option 'bogus-option'.\n" },
        { { "-platform", "xcb", "--reverse", "--bogus-option", in }, 1, "", "Unknown option 'bogus-option'.\n" },
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        env.remove(QString::fromLatin1(name));
    env.insert("LC_ALL", "de_DE.UTF-8");
    for (const Case& c : table) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KVR_PLAYER_EXE), c.args);
        ASSERT_TRUE(p.waitForFinished(30000 * kSlowdown));
        const std::string so = p.readAllStandardOutput().toStdString();
        const std::string se = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << se;
        EXPECT_EQ(p.exitCode(), c.exitCode) << se;
        EXPECT_NE(so.find(c.stdoutHas), std::string::npos) << so;
        EXPECT_NE(se.find(c.stderrHas), std::string::npos) << se;
    }
    EXPECT_EQ(readFile(dir / "in.mkv"), "not really a film");
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    const std::string trace = readFile(kvr::engine::privateDirectory() / "kvr_trace.txt");
    EXPECT_NE(trace.find("convert: FAILED input: Invalid data found when processing input\n"), std::string::npos)
        << trace;
}

// A real conversion from the command line: the streams are copied, the terminal shows progress and the end. A
// full disk fails, and an MP4 into a pipe is refused before anything is written, saying why.
TEST(CommandLine, ConvertCopiesStreamsAndReportsOnTheTerminal)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert";
    fs::create_directories(dir);
    const QString in = QString::fromStdString(kvr::test::fixture("multi.mkv").string());
    const QString out = QString::fromStdString((dir / "out.mkv").string());
    const fs::path pipe = dir / "pipe.mp4";
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        QStringList args;
        int exitCode;
        std::string stderrEnds;
    };
    const Case table[] = {
        { { "--convert", in, "--to", out, "--vcodec", "copy", "--acodec", "copy", "--subs", "copy" }, 0,
            "convert: done\n" },
        { { "--convert", in, "--to", "/dev/full", "--container", "mkv", "--vcodec", "copy", "--acodec", "copy" }, 2,
            "convert: FAILED muxer: No space left on device\n" },
        { { "--convert", in, "--to", QString::fromStdString(pipe.string()), "--vcodec", "copy", "--acodec", "copy" }, 2,
            "convert: FAILED output: mp4 needs a file it can seek in, and " + pipe.string() + " is a pipe\n" },
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        env.remove(QString::fromLatin1(name));
    for (const Case& c : table) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KVR_PLAYER_EXE), c.args);
        ASSERT_TRUE(p.waitForFinished(120000 * kSlowdown));
        const std::string se = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << se;
        EXPECT_EQ(p.exitCode(), c.exitCode) << se;
        const std::string ending = c.stderrEnds;
        ASSERT_GE(se.size(), ending.size()) << se;
        EXPECT_EQ(se.substr(se.size() - ending.size()), ending) << se;
    }
    struct stat st { };
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // What ffprobe shows: the video, the English audio only, the subtitle, both chapters and the tags.
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { "-v", "error", "-show_entries", "stream=codec_type:stream_tags=language:format_tags=title", "-show_chapters",
            "-of", "compact", out });
    ASSERT_TRUE(probe.waitForFinished(30000 * kSlowdown));
    const std::string shown = probe.readAllStandardOutput().toStdString();
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = shown.find(what); at != std::string::npos; at = shown.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("codec_type=video"), 1u) << shown;
    EXPECT_EQ(count("codec_type=audio|tag:language=eng"), 1u) << shown;
    EXPECT_EQ(count("codec_type=audio"), 1u) << shown;
    EXPECT_EQ(count("codec_type=subtitle"), 1u) << shown;
    EXPECT_EQ(count("chapter|"), 2u) << shown;
    EXPECT_EQ(count("tag:title=Fixture Title"), 1u) << shown;
}

// Audio re-encoded from the command line (under a locale with a decimal comma, which must not reach the filter
// texts), a video choice an audio-only container cannot take, refused before any file is made, and subtitles
// burnt in.
TEST(CommandLine, ConvertEncodesAudioAndRefusesVideoInAnAudioContainer)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-audio";
    fs::create_directories(dir);
    const QString mp3 = QString::fromStdString((dir / "out.mp3").string());
    const QString m4a = QString::fromStdString((dir / "out.m4a").string());
    struct Case {
        QStringList args;
        int exitCode;
        const char* stderrEnds;
    };
    const Case table[] = {
        { { "--convert", QString::fromStdString(kvr::test::fixture("tone44k.flac").string()), "--to", mp3, "--vcodec",
              "none", "--acodec", "mp3" },
            0, "convert: done\n" },
        { { "--convert", QString::fromStdString(kvr::test::fixture("multi.mkv").string()), "--to", m4a, "--vcodec",
              "h264" },
            2, "convert: FAILED m4a holds audio only \u2014 choose \"No video\"\n" },
        { { "--convert", QString::fromStdString(kvr::test::fixture("multi.mkv").string()), "--to",
              QString::fromStdString((dir / "burnt.mp4").string()), "--subs", "burn" },
            0, "convert: done\n" },
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        env.remove(QString::fromLatin1(name));
    env.insert("LC_ALL", "de_DE.UTF-8");
    for (const Case& c : table) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KVR_PLAYER_EXE), c.args);
        ASSERT_TRUE(p.waitForFinished(120000 * kSlowdown));
        const std::string se = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << se;
        EXPECT_EQ(p.exitCode(), c.exitCode) << se;
        const std::string ending = c.stderrEnds;
        ASSERT_GE(se.size(), ending.size()) << se;
        EXPECT_EQ(se.substr(se.size() - ending.size()), ending) << se;
    }
    EXPECT_FALSE(fs::exists(dir / "out.m4a"));

    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { "-v", "error", "-show_entries", "stream=codec_name,sample_rate", "-of", "compact", mp3 });
    ASSERT_TRUE(probe.waitForFinished(30000 * kSlowdown));
    EXPECT_EQ(probe.readAllStandardOutput().toStdString(), "stream|codec_name=mp3|sample_rate=44100\n");
}

// Ctrl+C or SIGTERM while converting: the job is cancelled and says so, its half-written file goes, and the
// process ends by the signal, so a shell shows 130 or 143 as for any program.
TEST(CommandLine, SignalCancelsTheConversionAndDeletesItsFile)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-signal";
    fs::create_directories(dir);
    for (const int signal : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(signal);
        const fs::path out = dir / ("signal-" + std::to_string(signal) + ".mkv");
        fs::remove(out);
        QProcess p;
        startConversion(p,
            { "--convert", QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()), "--to",
                QString::fromStdString(out.string()), "--quality", "3" });
        ASSERT_TRUE(p.waitForStarted(30000 * kSlowdown));
        ASSERT_TRUE(waitUntil([&] { return fs::exists(out) || p.state() == QProcess::NotRunning; }, 60000 * kSlowdown));
        ASSERT_EQ(p.state(), QProcess::Running) << "ended before the signal";
        ::kill(static_cast<pid_t>(p.processId()), signal);
        ASSERT_TRUE(p.waitForFinished(60000 * kSlowdown));
        const std::string se = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << se;
        EXPECT_EQ(p.exitCode(), signal) << se;
        EXPECT_EQ(endOf(se, 26), "convert: FAILED cancelled\n") << se;
        EXPECT_FALSE(fs::exists(out));
    }
}

namespace {

// Where the process's thread `tid` sleeps in the kernel; empty when it runs.
std::string sleepingIn(pid_t pid, pid_t tid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    std::getline(file, where);
    return where;
}

// A thread of the process other than its main thread and the cancel watcher: a codec's, once it converts.
pid_t otherThread(pid_t pid)
{
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        if (tid == pid)
            continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "kvr-cancel")
            return tid;
    }
    return 0;
}

// Until the conversion, which runs on a thread of its own, waits in a read of its pipe; false when the
// process does not start or ends first.
bool waitsOnItsPipe(QProcess& p)
{
    if (!p.waitForStarted(30000 * kSlowdown))
        return false;
    const auto pid = static_cast<pid_t>(p.processId());
    return waitUntil(
               [&] {
                   return kvr::test::threadSleepsIn(pid, "kvr-convert", "pipe_read")
                       || p.state() == QProcess::NotRunning;
               },
               120000 * kSlowdown)
        && p.state() == QProcess::Running;
}

} // namespace

// A conversion whose input blocks (a FIFO whose writer stalled, or that no writer has opened) still ends at one
// Ctrl+C or SIGTERM, also when a codec thread takes the signal: cancelled, ended by the signal, no file left.
TEST(CommandLine, SignalEndsAConversionBlockedOnItsInput)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-blocked";
    fs::create_directories(dir);
    const std::string film = readFile(kvr::test::fixture("stream-30s.mkv"));
    ASSERT_FALSE(film.empty());
    struct Case {
        const char* name;
        int signal;
        bool writer; // the test writes half the film and then stalls; else nobody ever opens the pipe to write
        const char* video;
        bool toCodecThread;
    };
    const Case table[] = {
        { "open-int", SIGINT, false, "copy", false },
        { "open-term", SIGTERM, false, "copy", false },
        { "read-int", SIGINT, true, "copy", false },
        { "read-term", SIGTERM, true, "copy", false },
        { "read-codec-thread", SIGINT, true, "h264", true },
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const fs::path fifo = dir / (std::string(c.name) + ".mkv");
        const fs::path out = dir / (std::string(c.name) + "-out.mkv");
        fs::remove(fifo);
        fs::remove(out);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        int writer = -1;
        if (c.writer) {
            // Both ends held here, so the player's open never waits and its read waits for ever.
            writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            ::fcntl(writer, F_SETPIPE_SZ, 1 << 20);
            const std::string half = film.substr(0, film.size() / 2);
            ASSERT_EQ(::write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        }
        QProcess p;
        startConversion(p,
            { "--convert", QString::fromStdString(fifo.string()), "--to", QString::fromStdString(out.string()),
                "--vcodec", c.video, "--acodec", "copy" });
        ASSERT_TRUE(p.waitForStarted(30000 * kSlowdown));
        const auto pid = static_cast<pid_t>(p.processId());
        // The kernel's names: "pipe_read" (or "anon_pipe_read") and "wait_for_partner".
        const std::string blockedIn = c.writer ? "pipe_read" : "wait_for_partner";
        const bool blocked = waitUntil(
            [&] {
                int unread = 0;
                if (c.writer)
                    ::ioctl(writer, FIONREAD, &unread);
                // The conversion runs on a thread of its own, which the process can leave.
                return (unread == 0 && kvr::test::threadSleepsIn(pid, "kvr-convert", blockedIn))
                    || p.state() == QProcess::NotRunning;
            },
            60000 * kSlowdown);
        ASSERT_TRUE(blocked);
        ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
        if (c.toCodecThread) {
            const pid_t tid = otherThread(pid);
            ASSERT_NE(tid, 0);
            ASSERT_EQ(::syscall(SYS_tgkill, pid, tid, c.signal), 0);
        } else {
            ::kill(pid, c.signal);
        }
        ASSERT_TRUE(p.waitForFinished(60000 * kSlowdown)) << "still blocked";
        const std::string se = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << se;
        EXPECT_EQ(p.exitCode(), c.signal) << se;
        EXPECT_EQ(endOf(se, 26), "convert: FAILED cancelled\n") << se;
        EXPECT_FALSE(fs::exists(out));
        if (writer >= 0)
            ::close(writer);
        fs::remove(fifo);
    }
}

// What a conversion changed of the result reaches the terminal, once, before its end: a rotation the container
// cannot keep, a clock jump joined up, a stream left out, two passes asked of an encoder that has none.
TEST(CommandLine, ConvertTellsTheTerminalWhatItChanged)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-warnings";
    fs::create_directories(dir);
    struct Case {
        const char* input;
        const char* output;
        QStringList options;
        const char* warning; // the start of the line
    };
    const Case table[] = {
        { "portrait.mov", "phone.mkv", { "--vcodec", "copy" },
            "convert: warning: the mkv container keeps no rotation; the copied video will show unturned\n" },
        { "spliced.ts", "spliced.mkv", { "--vcodec", "copy", "--acodec", "copy" },
            "convert: warning: the input's clock jumps by " },
        { "multi.mkv", "subtitles.avi", { "--subs", "copy" },
            "convert: warning: dropping subtitle stream 3 (subrip not allowed in avi)\n" },
        { "outputs-30s.mkv", "two-pass.mp4", { "--vcodec", "h264", "--two-pass", "--quality", "0" },
            "convert: warning: two-pass encoding is not available for h264 (" },
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.output);
        QProcess p;
        startConversion(p,
            QStringList { "--convert", QString::fromStdString(kvr::test::fixture(c.input).string()), "--to",
                QString::fromStdString((dir / c.output).string()) }
                + c.options);
        ASSERT_TRUE(p.waitForFinished(120000 * kSlowdown));
        const std::string se = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << se;
        EXPECT_EQ(p.exitCode(), 0) << se;
        EXPECT_EQ(endOf(se, 14), "convert: done\n") << se;
        size_t count = 0;
        for (size_t at = se.find(c.warning); at != std::string::npos; at = se.find(c.warning, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << se;
    }
}

// A failed run deletes the file it made; the user's file stays as it was, also when the run failed only once it was
// writing (its file beside the user's then goes).
TEST(CommandLine, FailedConversionLeavesNoFileOfItsOwn)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-failed";
    fs::create_directories(dir);
    struct Case {
        const char* input;
        const char* output;
        bool existedBefore;
        const char* stderrEnds;
    };
    const Case table[] = {
        // No pictures at all: found only once the file is there.
        { "no-pictures.mkv", "made.mp4", false, "convert: FAILED input: no decodable video frames\n" },
        { "no-pictures.mkv", "written-beside.mp4", true, "convert: FAILED input: no decodable video frames\n" },
        { "garbage.mp4", "kept.mp4", true, "convert: FAILED input: Invalid data found when processing input\n" },
        { "subtitle-only.mkv", "nothing.mp4", true,
            "convert: FAILED input: nothing to convert (no matching audio or video stream)\n" },
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.output);
        const fs::path out = dir / c.output;
        fs::remove(out);
        if (c.existedBefore)
            std::ofstream(out) << "the user's own";
        QProcess p;
        startConversion(p,
            { "--convert", QString::fromStdString(kvr::test::fixture(c.input).string()), "--to",
                QString::fromStdString(out.string()) });
        ASSERT_TRUE(p.waitForFinished(120000 * kSlowdown));
        const std::string se = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << se;
        EXPECT_EQ(p.exitCode(), 2) << se;
        EXPECT_EQ(endOf(se, std::strlen(c.stderrEnds)), c.stderrEnds) << se;
        EXPECT_EQ(fs::exists(out), c.existedBefore);
        if (c.existedBefore) {
            EXPECT_EQ(readFile(out), "the user's own");
        }
        EXPECT_TRUE(kvr::test::partFiles(dir).empty());
    }
}

// Only a name and an extension: the container's own codecs where it refuses the defaults; no extension at all
// is said as such.
TEST(CommandLine, ConvertTakesTheContainersDefaults)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-defaults";
    fs::create_directories(dir);
    struct Case {
        const char* input;
        const char* output;
        int exitCode;
        const char* stderrEnds;
        const char* streams; // ffprobe's codec names, "" when no file is expected
    };
    const Case table[] = {
        { "commentary.mkv", "out.webm", 0, "convert: done\n", "stream|codec_name=vp9\nstream|codec_name=opus\n" },
        { "tone44k.flac", "out.mp3", 0, "convert: done\n", "stream|codec_name=mp3\n" },
        { "commentary.mkv", "out.mkv", 0, "convert: done\n", "stream|codec_name=h264\nstream|codec_name=aac\n" },
        { "commentary.mkv", "noext", 2,
            "convert: FAILED output: cannot tell the container from the name noext (add an extension or "
            "--container)\n",
            "" },
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.output);
        const fs::path out = dir / c.output;
        fs::remove(out);
        QProcess p;
        startConversion(p,
            { "--convert", QString::fromStdString(kvr::test::fixture(c.input).string()), "--to",
                QString::fromStdString(out.string()) });
        ASSERT_TRUE(p.waitForFinished(120000 * kSlowdown));
        const std::string se = p.readAllStandardError().toStdString();
        EXPECT_EQ(p.exitCode(), c.exitCode) << se;
        EXPECT_EQ(endOf(se, std::strlen(c.stderrEnds)), c.stderrEnds) << se;
        if (*c.streams == 0) {
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        QProcess probe;
        probe.start(QStringLiteral("ffprobe"),
            { "-v", "error", "-show_entries", "stream=codec_name", "-of", "compact",
                QString::fromStdString(out.string()) });
        ASSERT_TRUE(probe.waitForFinished(30000 * kSlowdown));
        EXPECT_EQ(probe.readAllStandardOutput().toStdString(), c.streams);
    }
}

// The percentages printed while a video encoder holds frames back (and the audio runs ahead) never go down, and
// the last line gives the pace of the whole run.
TEST(CommandLine, ConvertProgressNeverGoesDown)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-progress";
    fs::create_directories(dir);
    QProcess p;
    startConversion(p,
        { "--convert", QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()), "--to",
            QString::fromStdString((dir / "out.mov").string()), "--quality", "3" });
    ASSERT_TRUE(p.waitForFinished(120000 * kSlowdown));
    const QString se = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 0) << se.toStdString();
    const QRegularExpression line(
        QStringLiteral("^convert: (\\d+)% speed ([0-9.]+)$"), QRegularExpression::MultilineOption);
    std::vector<int> percents;
    double lastSpeed = 0;
    for (auto it = line.globalMatch(se); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        percents.push_back(match.captured(1).toInt());
        lastSpeed = match.captured(2).toDouble();
    }
    ASSERT_GE(percents.size(), 2u) << se.toStdString();
    for (size_t i = 1; i < percents.size(); ++i)
        EXPECT_GE(percents[i], percents[i - 1]) << se.toStdString();
    EXPECT_EQ(percents.back(), 100);
    EXPECT_GT(lastSpeed, 0) << se.toStdString();
}

// A terminal that goes away while the file is written (the conversion's output piped into a program that ended)
// costs the conversion nothing: what it says there is lost, the file ends whole and the end is the usual one.
TEST(CommandLine, ConvertWhoseTerminalWentAwayEndsWhole)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-reader-gone";
    fs::create_directories(dir);
    const QString out = QString::fromStdString((dir / "out.mkv").string());
    fs::remove(out.toStdString());
    QProcess shell;
    // The reader ends at once: each line said afterwards meets a pipe nobody reads. The shell prints the player's
    // status (141 for an end by SIGPIPE).
    shell.start(QStringLiteral("bash"),
        { "-c", "\"$@\" 2>&1 >/dev/null | true; echo ${PIPESTATUS[0]}", "convert", QStringLiteral(KVR_PLAYER_EXE),
            "--convert", QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()), "--to", out,
            "--vcodec", "copy", "--acodec", "copy" });
    ASSERT_TRUE(shell.waitForFinished(120000 * kSlowdown));
    EXPECT_EQ(shell.readAllStandardOutput().trimmed().toStdString(), "0") << shell.readAllStandardError().toStdString();
    kvr::test::expectWholeFilm(out, 750);
}

// Started from a terminal with files that cannot be played, the player says there why, even before (or
// without) a window that shows it.
TEST(CommandLine, StartedFilesThatFailToOpenSayWhyOnStandardError)
{
    const fs::path dir = kvr::test::scratchDirectory() / "started";
    fs::create_directories(dir / "empty");
    const QString missing = QString::fromStdString((dir / "nope.mp4").string());
    const QString empty = QString::fromStdString((dir / "empty").string());
    QProcess player;
    player.start(QStringLiteral(KVR_PLAYER_EXE), { missing, empty });
    ASSERT_TRUE(player.waitForStarted());
    const QString lines[] = {
        "MediaSessionBridge: open failed: " + missing + ": The file could not be found.\n",
        "MediaSessionBridge: open failed: " + empty + ": No media files in that folder\n",
    };
    QString err;
    const bool said = QTest::qWaitFor(
        [&] {
            err += QString::fromUtf8(player.readAllStandardError());
            return err.contains(lines[0]) && err.contains(lines[1]);
        },
        60000 * kSlowdown);
    player.terminate();
    const bool ended = player.waitForFinished(30000 * kSlowdown);
    if (!ended)
        player.kill();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(said) << err.toStdString();
    err += QString::fromUtf8(player.readAllStandardError());
    EXPECT_EQ(err.count("open failed"), 2) << err.toStdString();
}

// Conversions on one output name: a --convert that reads a pipe holds the name while it waits for the rest of its
// input. A second --convert started meanwhile fails at once and says why. A job the queue stored while the name
// was free starts while the first still writes, or once it has finished: either way it takes the next free name,
// and a job added with "overwrite" while the name is written fails at once. Every file there decodes clean, every
// picture, and the first --convert's file is as it finished it.
TEST(CommandLine, ConversionsOnOneOutputNeverCorruptIt)
{
    const Film film;
    ASSERT_FALSE(film.bytes.empty());
    for (const bool queueWhileWriting : { true, false }) {
        SCOPED_TRACE(queueWhileWriting ? "queue while the name is written" : "queue once it is written");
        const fs::path dir = kvr::test::freshDir("convert-one-output");
        const QString out = QString::fromStdString((dir / "out.mkv").string());
        const QVariantMap settings { { "container", "mkv" }, { "videoCodec", "copy" }, { "audioCodec", "copy" },
            { "destination", QString::fromStdString(dir.string()) }, { "filenamePattern", "out.mkv" } };
        // The queue of a player stores its job while the name is free, as it writes its file.
        QFile::remove(kvr::test::queueFile());
        QSettings().setValue(QStringLiteral("convert/paused"), true);
        {
            kvr::ui::TranscodeQueue stored;
            ASSERT_EQ(stored.addJobs({ film.path }, settings), 1);
            ASSERT_EQ(stored.jobs().at(0).toMap().value("output").toString(), out);
        }

        HalfFilledPipe pipe(dir / "live.mkv", film.bytes);
        QProcess first;
        startConversion(
            first, QStringList { "--convert", QString::fromStdString(pipe.path.string()), "--to", out } + film.copy);
        ASSERT_TRUE(waitUntil(
            [&] {
                return kvr::engine::Transcoder::outputBeingWritten(out.toStdString())
                    || first.state() == QProcess::NotRunning;
            },
            120000 * kSlowdown));
        ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();

        QProcess second;
        startConversion(second, QStringList { "--convert", film.path, "--to", out } + film.copy);
        ASSERT_TRUE(second.waitForFinished(120000 * kSlowdown));
        const std::string said = second.readAllStandardError().toStdString();
        EXPECT_EQ(second.exitCode(), 2) << said;
        const std::string refused = "convert: FAILED output: another conversion is writing " + out.toStdString() + "\n";
        EXPECT_EQ(endOf(said, refused.size()), refused) << said;

        std::string finished;
        if (!queueWhileWriting) {
            pipe.finish();
            ASSERT_TRUE(first.waitForFinished(120000 * kSlowdown));
            finished = readFile(out.toStdString());
        }
        QSettings().setValue(QStringLiteral("convert/paused"), false);
        kvr::ui::TranscodeQueue queue;
        QSignalSpy ends(&queue, &kvr::ui::TranscodeQueue::jobFinished);
        if (queueWhileWriting) {
            QVariantMap overwrite = settings;
            overwrite.insert("collision", "overwrite");
            ASSERT_EQ(queue.addJobs({ film.path }, overwrite), 1);
        }
        ASSERT_TRUE(waitUntil([&] { return ends.size() == (queueWhileWriting ? 2 : 1); }, 120000 * kSlowdown));
        std::map<int, std::pair<bool, QString>> ended;
        for (const QList<QVariant>& end : ends)
            ended[end.at(0).toInt()] = { end.at(1).toBool(), end.at(2).toString() };
        const QString renamed = QString::fromStdString((dir / "out (2).mkv").string());
        EXPECT_EQ(ended[1], std::make_pair(true, QStringLiteral("out (2).mkv")));
        EXPECT_EQ(queue.jobs().at(0).toMap().value("output").toString(), renamed);
        if (queueWhileWriting) {
            EXPECT_EQ(ended[2], std::make_pair(false, "output: another conversion is writing " + out));
            pipe.finish();
            ASSERT_TRUE(first.waitForFinished(120000 * kSlowdown));
        } else {
            EXPECT_TRUE(readFile(out.toStdString()) == finished) << "the first result was replaced";
        }
        const std::string firstSaid = first.readAllStandardError().toStdString();
        EXPECT_EQ(first.exitCode(), 0) << firstSaid;
        EXPECT_EQ(endOf(firstSaid, 14), "convert: done\n") << firstSaid;
        for (const QString& file : { out, renamed })
            kvr::test::expectWholeFilm(file);
    }
}

// A two-pass conversion and a copy on one output name: whichever starts second is refused at once, before any
// probe (it prints no progress), also when the two-pass conversion is only in its first pass. The two-pass
// conversion reads a pipe, so its first pass waits for the rest of the film, and its second pass for the film
// once more; the one that runs finishes a whole file.
TEST(CommandLine, TwoPassConversionAndACopyOnOneOutputNeverBothRun)
{
    const Film film;
    ASSERT_FALSE(film.bytes.empty());
    const QStringList twoPass { "--vcodec", "mpeg4", "--bitrate", "400", "--two-pass", "--acodec", "copy" };
    for (const bool twoPassFirst : { true, false }) {
        SCOPED_TRACE(twoPassFirst ? "two passes first" : "copy first");
        const fs::path dir = kvr::test::freshDir("convert-two-pass-and-copy");
        const QString out = QString::fromStdString((dir / "out.mkv").string());
        auto pipe = std::make_unique<HalfFilledPipe>(dir / "live.mkv", film.bytes);
        const QString live = QString::fromStdString(pipe->path.string());

        QProcess first;
        startConversion(first, QStringList { "--convert", live, "--to", out } + (twoPassFirst ? twoPass : film.copy));
        ASSERT_TRUE(waitsOnItsPipe(first)) << first.readAllStandardError().toStdString();
        const auto pid = static_cast<pid_t>(first.processId());
        EXPECT_TRUE(kvr::engine::Transcoder::outputBeingWritten(out.toStdString()));

        QProcess second;
        startConversion(
            second, QStringList { "--convert", film.path, "--to", out } + (twoPassFirst ? film.copy : twoPass));
        ASSERT_TRUE(second.waitForFinished(120000 * kSlowdown));
        const std::string said = second.readAllStandardError().toStdString();
        EXPECT_EQ(second.exitCode(), 2) << said;
        EXPECT_EQ(said, "convert: FAILED output: another conversion is writing " + out.toStdString() + "\n");

        pipe->finish();
        if (twoPassFirst) {
            // The second pass opens the pipe again and waits for a writer: the film once more, whole.
            ASSERT_TRUE(waitUntil(
                [&] {
                    return kvr::test::threadSleepsIn(pid, "kvr-convert", "wait_for_partner")
                        || first.state() == QProcess::NotRunning;
                },
                120000 * kSlowdown));
            ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();
            const int writer = ::open(live.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            for (size_t done = 0; done < film.bytes.size();) {
                const ssize_t n = ::write(writer, film.bytes.data() + done, film.bytes.size() - done);
                ASSERT_GT(n, 0);
                done += static_cast<size_t>(n);
            }
            ::close(writer);
        }
        ASSERT_TRUE(first.waitForFinished(120000 * kSlowdown));
        const std::string firstSaid = first.readAllStandardError().toStdString();
        EXPECT_EQ(first.exitCode(), 0) << firstSaid;
        EXPECT_EQ(endOf(firstSaid, 14), "convert: done\n") << firstSaid;
        kvr::test::expectWholeFilm(out);
    }
}

// A conversion claims its output when it starts: one started later that takes the name and finishes first keeps
// its result, and the earlier one, its input coming only then, fails without touching it, whether the name was free
// or held an older file when it started. Never do both say done.
TEST(CommandLine, AConversionThatStartedFirstNeverReplacesOneThatFinishedFirst)
{
    const Film film;
    ASSERT_FALSE(film.bytes.empty());
    for (const bool olderFile : { false, true }) {
        SCOPED_TRACE(olderFile ? "over an older file" : "to a free name");
        const fs::path dir = kvr::test::freshDir("convert-claimed-at-start");
        const fs::path out = dir / "out.mkv";
        if (olderFile)
            std::ofstream(out) << "an older file";
        // Nothing in it yet: the first conversion waits for its input before it takes the name.
        HalfFilledPipe pipe(dir / "late.mkv", film.bytes, 0);
        QProcess first;
        startConversion(first,
            QStringList {
                "--convert", QString::fromStdString(pipe.path.string()), "--to", QString::fromStdString(out.string()) }
                + film.copy);
        ASSERT_TRUE(waitsOnItsPipe(first)) << first.readAllStandardError().toStdString();

        QProcess second;
        startConversion(
            second, QStringList { "--convert", film.path, "--to", QString::fromStdString(out.string()) } + film.copy);
        ASSERT_TRUE(second.waitForFinished(120000 * kSlowdown));
        const std::string secondSaid = second.readAllStandardError().toStdString();
        EXPECT_EQ(endOf(secondSaid, 14), "convert: done\n") << secondSaid;
        const std::string result = readFile(out);

        pipe.finish();
        ASSERT_TRUE(first.waitForFinished(120000 * kSlowdown));
        const std::string firstSaid = first.readAllStandardError().toStdString();
        EXPECT_EQ(first.exitCode(), 2) << firstSaid;
        const std::string refused = olderFile ? "convert: FAILED output: " + out.string()
                + " changed since this conversion started; it was left as it is\n"
                                              : "convert: FAILED output: " + out.string() + " exists\n";
        EXPECT_EQ(endOf(firstSaid, refused.size()), refused) << firstSaid;
        EXPECT_TRUE(readFile(out) == result) << "the finished result was replaced";
        kvr::test::expectWholeFilm(QString::fromStdString(out.string()));
    }
}

// Ctrl+C or SIGTERM once the conversion is done, its file whole and "convert: done" on its way to the terminal:
// nothing is left to cancel, so the process ends with 0 and the file stays. Each line the process prints goes to
// its trace file first, here a named pipe the test reads, then to its terminal, here a pipe the test keeps full:
// the signal comes while the process waits to print "convert: done" on the terminal.
TEST(CommandLine, SignalAfterTheConversionIsDoneEndsItWithSuccess)
{
    const fs::path dir = kvr::test::scratchDirectory() / "convert-signal-after-done";
    for (const int signal : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(signal);
        fs::remove_all(dir);
        const fs::path runtime = dir / "runtime";
        fs::create_directories(runtime / "kestrune");
        fs::permissions(runtime, fs::perms::owner_all);
        fs::permissions(runtime / "kestrune", fs::perms::owner_all);
        const fs::path trace = runtime / "kestrune" / "kvr_trace.txt";
        const fs::path terminalPath = dir / "terminal";
        ASSERT_EQ(::mkfifo(trace.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(terminalPath.c_str(), 0600), 0);
        // Both ends, without waiting: the test drains and fills it; the process writes it as its standard error.
        const int terminal = ::open(terminalPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ::fcntl(terminal, F_SETPIPE_SZ, 4096);
        const auto fill = [&] {
            while (::write(terminal, ".", 1) > 0) { }
        };
        const auto drain = [&] {
            char buffer[4096];
            while (::read(terminal, buffer, sizeof buffer) > 0) { }
        };
        fill();

        const fs::path out = dir / "done.mkv";
        QProcess p;
        QProcessEnvironment env = headlessEnvironment();
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        p.setProcessEnvironment(env);
        p.setChildProcessModifier([name = terminalPath.string()] {
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            const int fd = ::open(name.c_str(), O_WRONLY);
            ::dup2(fd, STDERR_FILENO);
        });
        p.start(QStringLiteral(KVR_PLAYER_EXE),
            { "--convert", QString::fromStdString(kvr::test::fixture("stream-30s.mkv").string()), "--to",
                QString::fromStdString(out.string()), "--vcodec", "copy", "--acodec", "copy" });
        ASSERT_TRUE(p.waitForStarted(30000 * kSlowdown));
        const auto pid = static_cast<pid_t>(p.processId());
        // Where the process waits: "wait_for_partner" for the trace's reader, "pipe_write" (or "anon_pipe_write")
        // for room on the terminal; empty once it has ended.
        const auto waitsIn = [&](std::initializer_list<const char*> places) {
            std::string found;
            EXPECT_TRUE(waitUntil(
                [&] {
                    // The progress lines come from the conversion's thread, its end from the main thread.
                    std::error_code ec;
                    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
                        const std::string where
                            = sleepingIn(pid, static_cast<pid_t>(std::stol(task.path().filename().string())));
                        for (const char* place : places)
                            if (where.find(place) != std::string::npos)
                                found = place;
                    }
                    return !found.empty() || p.state() == QProcess::NotRunning;
                },
                120000 * kSlowdown));
            return p.state() == QProcess::NotRunning ? std::string() : found;
        };
        bool signalled = false;
        std::string lines;
        while (p.state() != QProcess::NotRunning) {
            // The next line: the process waits for the trace's reader and writes the line there; a line for the
            // terminal as well then waits for room on it.
            if (waitsIn({ "wait_for_partner" }).empty())
                break;
            const int reader = ::open(trace.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            std::string line;
            char buffer[512];
            for (ssize_t n = 0; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
                line.append(buffer, static_cast<size_t>(n));
            ::close(reader);
            lines += line;
            if (waitsIn({ "pipe_write", "wait_for_partner" }) != "pipe_write") {
                EXPECT_NE(line, "convert: done\n");
                continue;
            }
            if (line == "convert: done\n" && !signalled) {
                ::kill(pid, signal);
                signalled = true;
                QTest::qWait(200);
            }
            drain();
            // Printed once it waits for the trace again (or has ended): only then is the terminal filled again.
            waitsIn({ "wait_for_partner" });
            fill();
        }
        ::close(terminal);
        ASSERT_TRUE(p.state() == QProcess::NotRunning || p.waitForFinished(60000 * kSlowdown));
        EXPECT_TRUE(signalled) << "ended before its last line:\n" << lines;
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        kvr::test::expectWholeFilm(QString::fromStdString(out.string()));
    }
}

// On a file system that refuses file locks (here every lock a player asks for is refused with ENOLCK), two
// conversions on one name each write a file of their own beside it and say so on the terminal: the one that ends
// first takes the name; the other then finds another's result there and fails, so only one says done and the file
// at the name is that one's whole result. A queue job in a player says so in the player's log.
TEST(CommandLine, WithoutFileLocksTheNameTakesOneWholeResult)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the library that refuses file locks cannot be preloaded beside a sanitizer's runtime";
#endif
    if (!fs::exists(KVR_NO_FILE_LOCKS))
        GTEST_SKIP() << "the library that refuses file locks was not built: " << KVR_NO_FILE_LOCKS;
    const Film film;
    ASSERT_FALSE(film.bytes.empty());
    const fs::path dir = kvr::test::freshDir("convert-without-locks");
    const QString out = QString::fromStdString((dir / "out.mkv").string());
    QProcessEnvironment withoutLocks = headlessEnvironment();
    withoutLocks.insert("LD_PRELOAD", QStringLiteral(KVR_NO_FILE_LOCKS));
    const auto start = [&](QProcess& p, const QString& input) {
        p.setProcessEnvironment(withoutLocks);
        p.start(QStringLiteral(KVR_PLAYER_EXE), QStringList { "--convert", input, "--to", out } + film.copy);
    };
    const std::string notice = "convert: warning: cannot lock " + out.toStdString() + " (No locks available); writing "
        + out.toStdString() + ".";

    HalfFilledPipe pipe(dir / "live.mkv", film.bytes);
    QProcess first;
    start(first, QString::fromStdString(pipe.path.string()));
    ASSERT_TRUE(waitUntil([&] { return !kvr::test::partFiles(dir).empty() || first.state() == QProcess::NotRunning; },
        120000 * kSlowdown));
    ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();
    EXPECT_FALSE(fs::exists(out.toStdString()));

    QProcess second;
    start(second, film.path);
    ASSERT_TRUE(second.waitForFinished(120000 * kSlowdown));
    const std::string secondSaid = second.readAllStandardError().toStdString();
    EXPECT_EQ(second.exitCode(), 0) << secondSaid;
    EXPECT_NE(secondSaid.find(notice), std::string::npos) << secondSaid;
    EXPECT_NE(secondSaid.find(".part and moving it in place at the end\n"), std::string::npos) << secondSaid;
    EXPECT_EQ(endOf(secondSaid, 14), "convert: done\n") << secondSaid;
    const std::string result = readFile(out.toStdString());

    pipe.finish();
    ASSERT_TRUE(first.waitForFinished(120000 * kSlowdown));
    const std::string firstSaid = first.readAllStandardError().toStdString();
    EXPECT_EQ(first.exitCode(), 2) << firstSaid;
    EXPECT_NE(firstSaid.find(notice), std::string::npos) << firstSaid;
    const std::string refused = "convert: FAILED output: another conversion wrote " + out.toStdString()
        + " meanwhile; this result was not kept\n";
    EXPECT_EQ(endOf(firstSaid, refused.size()), refused) << firstSaid;
    EXPECT_TRUE(readFile(out.toStdString()) == result) << "the finished result was replaced";
    kvr::test::expectWholeFilm(out);
    EXPECT_TRUE(kvr::test::partFiles(dir).empty());

    // A player's queue on such a file system: the job is done, and the player's log says why it wrote beside.
    const QString queued = QString::fromStdString((dir / "queued.mkv").string());
    QFile::remove(kvr::test::queueFile());
    QSettings().setValue(QStringLiteral("convert/paused"), true);
    {
        kvr::ui::TranscodeQueue stored;
        ASSERT_EQ(
            stored.addJobs({ film.path },
                { { "container", "mkv" }, { "videoCodec", "copy" }, { "audioCodec", "copy" },
                    { "destination", QString::fromStdString(dir.string()) }, { "filenamePattern", "queued.mkv" } }),
            1);
    }
    QSettings().setValue(QStringLiteral("convert/paused"), false);
    const size_t logged = readFile(kvr::test::playerLog()).size();
    QProcess player;
    QProcessEnvironment playerEnvironment = QProcessEnvironment::systemEnvironment();
    playerEnvironment.insert("LD_PRELOAD", QStringLiteral(KVR_NO_FILE_LOCKS));
    player.setProcessEnvironment(playerEnvironment);
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(QStringLiteral(KVR_PLAYER_EXE), {});
    const bool done
        = waitUntil([&] { return kvr::test::storedState() == "done" || player.state() == QProcess::NotRunning; },
            120000 * kSlowdown);
    player.terminate();
    EXPECT_TRUE(player.waitForFinished(60000 * kSlowdown));
    ASSERT_TRUE(done);
    EXPECT_EQ(kvr::test::storedState(), "done");
    const std::string log = kvr::test::playerLogSince(logged);
    EXPECT_NE(log.find("Transcoder: cannot lock " + queued.toStdString() + " (No locks available); writing "
                  + queued.toStdString() + "."),
        std::string::npos)
        << log;
    kvr::test::expectWholeFilm(queued);
    EXPECT_TRUE(kvr::test::partFiles(dir).empty());
}

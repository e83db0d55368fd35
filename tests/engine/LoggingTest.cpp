// Logging is set up once per process; CTest runs every case in a process of its own.
#include "engine/Logging.h"
#include "engine/PrivateDirectory.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavutil/log.h>
}
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvr::engine;
using kvr::test::readFile;

namespace {

int countOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

fs::path logFile()
{
    return privateDirectory() / "kvr.log";
}

} // namespace

TEST(Logging, SecondInitAddsNothing)
{
    init_logging();
    init_logging();
    const std::string trace = readFile(privateDirectory() / "kvr_trace.txt");
    EXPECT_EQ(countOf(trace, "init_logging: enter\n"), 1);
    EXPECT_EQ(countOf(trace, "init_logging: ok, file=" + logFile().string() + "\n"), 1);
    EXPECT_EQ(trace.find('\r'), std::string::npos);
    ASSERT_EQ(defaultLogger()->name(), "kvr");
    EXPECT_EQ(defaultLogger()->sinks().size(), 1u);
}

TEST(Logging, LineFormat)
{
    init_logging();
    defaultLogger()->info("Demuxer: hello {}", 42);
    defaultLogger()->debug("Demuxer: dropped");
    const std::string log = readFile(logFile());
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[t=\d+\] \[info\] Demuxer: hello 42\n)")))
        << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos);
}

TEST(Logging, ForwardsFfmpegWarningsAndErrorsOnly)
{
    init_logging();
    av_log(nullptr, AV_LOG_INFO, "quiet info %d\n", 1);
    av_log(nullptr, AV_LOG_VERBOSE, "quiet verbose\n");
    av_log(nullptr, AV_LOG_ERROR, "loud error %d\n", 2);
    av_log(nullptr, AV_LOG_WARNING, "a warning\r\n");
    av_log(nullptr, AV_LOG_ERROR, "\n\n");
    const std::string log = readFile(logFile());
    EXPECT_EQ(log.find("quiet"), std::string::npos);
    EXPECT_NE(log.find("[error] ffmpeg: loud error 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[warning] ffmpeg: a warning\n"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "ffmpeg:"), 2);
}

TEST(Logging, FfmpegMessagesNameAddressesWithoutCredentials)
{
    init_logging();
    av_log(nullptr, AV_LOG_ERROR, "Failed to open 'https://user:secret@127.0.0.1:8443/key.bin' from %s\n",
        "http://other:hidden@host/list.m3u8");
    const std::string log = readFile(logFile());
    EXPECT_NE(log.find("ffmpeg: Failed to open 'https://***@127.0.0.1:8443/key.bin' from http://***@host/list.m3u8\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("hidden"), std::string::npos);
}

TEST(Logging, RotatesPastFiveMebibytes)
{
    init_logging();
    const std::string filler(1000, 'x');
    for (int i = 0; i < 5400; ++i)
        defaultLogger()->info("Test: {}", filler);
    EXPECT_TRUE(fs::exists(privateDirectory() / "kvr.1.log"));
    EXPECT_LT(fs::file_size(logFile()), 5u * 1024 * 1024);
}

TEST(Logging, FallsBackToTheCurrentDirectory)
{
    const fs::path cwd = kvr::test::scratchDirectory() / "cwd";
    fs::create_directories(cwd);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ::unsetenv("XDG_RUNTIME_DIR");
    const fs::path tmp = kvr::test::scratchDirectory() / "blocked";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    fs::create_directory_symlink("/", tmp / ("kestrune-" + std::to_string(::geteuid())));

    init_logging();
    defaultLogger()->info("Test: here");
    EXPECT_NE(readFile(cwd / "kvr.log").find("Test: here"), std::string::npos);
    EXPECT_NE(readFile(cwd / "kvr_trace.txt").find("init_logging: ok, file=./kvr.log"), std::string::npos);
}

TEST(Logging, EmergencyTraceGoesToStandardErrorWhenTheFileCannotBeWritten)
{
    fs::create_directories(privateDirectory() / "kvr_trace.txt"); // a directory cannot be appended to
    testing::internal::CaptureStderr();
    emergencyTrace("last resort line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "last resort line\n");
}

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvr::test {

// Built with ThreadSanitizer every thread runs many times slower than real time: a figure measured against the
// wall clock means nothing there, and timing checks give way to the checks of outcome and order.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizedForThreads = true;
#else
inline constexpr bool sanitizedForThreads = false;
#endif

// Under AddressSanitizer freed memory waits in a quarantine before it is handed out again: the process's peak size
// then tells what was allocated in all, not what was held at once. Under ThreadSanitizer every byte has a shadow.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitizedForAddresses = true;
#else
inline constexpr bool sanitizedForAddresses = false;
#endif
inline constexpr bool sizesMeasurable = !sanitizedForAddresses && !sanitizedForThreads;

// A generated media fixture in the build tree (scripts/make-fixtures.sh).
std::filesystem::path fixture(const std::string& name);

// Gives this process its own scratch directory; call first thing in main.
void isolateEnvironment();

// This test process's own scratch directory; XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
// XDG_RUNTIME_DIR and TMPDIR all point below it.
std::filesystem::path scratchDirectory();

// An Ogg file's bytes with `count` empty pages that each begin a stream of their own, 27 bytes a page: after its
// last page (FFmpeg plays it as the file it starts with), or among its headers, after its first page (FFmpeg
// turns it away past a thousand streams). A reader that looks each page's stream up among all those begun takes
// quadratic time over either.
std::string oggOfEndlessStreams(const std::string& ogg, uint32_t count, bool amongHeaders = false);

// Hostile files for the tag write-back's reading, each its ordinary form followed by `count` small pieces: an MP4
// file and empty boxes of as many types (8 bytes each, up to a million types); an Ogg file and false page marks ("OggS"
// of a version that is none, 8 bytes each); an MP3 file and empty Lyrics3 v1 tags one before the other (20 bytes each).
// With `defused` the pieces are the same bytes but for a letter that makes them none, as a fair anchor.
std::string mp4OfManyBoxes(const std::string& mp4, uint32_t count, bool defused = false);
std::string oggOfFalsePageMarks(const std::string& ogg, uint32_t count, bool defused = false);
std::string mp3OfStackedLyrics(const std::string& mp3, uint32_t count, bool defused = false);
// A FLAC file with `count` APPLICATION blocks of one id after its STREAMINFO (8 bytes each); defused, one such block of
// as many bytes.
std::string flacOfApplicationBlocks(const std::string& flac, uint32_t count, bool defused = false);
// An MP3 file whose ID3v2.4 tag (the file's own frames first) holds `count` user text frames (TXXX) of distinct
// names; defused, one TXXX frame of as many bytes.
std::string mp3OfUserTextFrames(const std::string& mp3, uint32_t count, bool defused = false);
// A FLAC file whose Vorbis comment block holds `count` comments of distinct names more.
std::string flacOfManyComments(const std::string& flac, uint32_t count);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// The trace file at path without the logging set-up's own lines, which every test main writes at its start.
std::string readTraceWritten(const std::filesystem::path& path);

// Runs a shell command line, returns its exit status (-1 when it could not run).
int runCommand(const std::string& commandLine);

// What keeps a media file from being whole at its length, read from outside with the ffmpeg tools; empty when
// ffmpeg decodes it from end to end without a word, it lasts `seconds` (within a quarter of a second: the sound's
// last frame and an encoder's delay may reach past the pictures) and, with `pictures` above 0, its first video
// stream holds that many.
std::string wholeMediaProblem(const std::filesystem::path& file, double seconds, int pictures = 0);
// The files in dir that a conversion writes beside its output ("*.part").
std::vector<std::filesystem::path> partFiles(const std::filesystem::path& dir);

// Asks `done` every 20 ms until it holds (true) or the deadline has passed (false); for tests without an event
// loop to run meanwhile.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Threads of this process with that name ("kvr-open" for the bridge's open thread).
int countThreadsNamed(const std::string& name);

// True when a thread of process pid (0: this one) named `name` sleeps in the kernel where `where` says:
// "wait_for_partner" is the open of a named pipe without a writer, "pipe_read" a read of an empty one.
bool threadSleepsIn(int pid, const std::string& name, const std::string& where);

// A medium that blocks its reader for good: a named pipe at `path` that nobody ever opens to write, or, with
// `bytes`, one the test holds open for writing with those bytes in it and nothing more to come.
class StalledPipe {
public:
    explicit StalledPipe(std::filesystem::path path, const std::string& bytes = {});
    ~StalledPipe();
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;

    // The bytes the reader has not taken yet.
    int unread() const;
    // Lets the reader go: a writer comes and goes at once (an open waiting for one returns), or the test's own
    // end closes (the reader sees the end of the pipe).
    void release();

    const std::filesystem::path path;

private:
    int fd_ = -1;
};

// Ends the test process with a message when the scope outlives `bound` (five times that under AddressSanitizer or
// ThreadSanitizer, as the run's own limit): a wait on a thread stuck for good never returns, and the test would
// otherwise hang until the run kills it, without saying where.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds bound);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// A loopback port of that socket type (SOCK_STREAM, SOCK_DGRAM) that nobody uses right now.
int freeLoopbackPort(int type);

// True while a socket of this machine is bound to the UDP port, as a waiting receiver's is. Read from the
// kernel's table: binding the port to find out could take it from the receiver that is about to.
bool udpPortTaken(int port);

// A TCP socket listening on 127.0.0.1 at a port the system picks, written to `port`; -1 when it cannot listen.
int listenOnLoopback(int& port);

// How far the process's resident size rose, in KiB, above where it stood when `run` began (its peak).
int64_t peakRiseKiB(const std::function<void()>& run);

// Inside the network namespace harness (scripts/netns-run.sh): the peer's address in the other namespace.
// Empty outside it, where a test that needs a real network peer or sends multicast must skip.
std::string netnsPeer();

// The harness's directory for this run, which the peer sees too; empty outside the harness.
std::filesystem::path netnsDirectory();

} // namespace kvr::test

/*
 * Carries out the test support the header declares: a scratch environment per process, file and
 * command helpers, polling, thread inspection through /proc, a named pipe that keeps its reader
 * waiting, a watchdog thread, loopback socket helpers, a peak-memory probe and builders of hostile
 * media files. scratch is empty until isolateEnvironment runs, so scratchDirectory returns an
 * empty path before then, and the cleanup at exit is registered there too. Each media builder
 * takes a file's bytes and returns a new string with many small pieces spliced in or appended,
 * rewriting any size or checksum field the splice changes.
 */
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>

namespace kvr::test {
namespace {

// Set once by isolateEnvironment; empty until then, which removeScratch treats as nothing to
// remove.
std::filesystem::path scratch;

// Runs at exit through std::atexit; setting KVR_KEEP_SCRATCH to any value keeps the folder for a
// look after the run.
void removeScratch()
{
    std::error_code ec;
    if (!scratch.empty() && std::getenv("KVR_KEEP_SCRATCH") == nullptr)
        std::filesystem::remove_all(scratch, ec);
}

} // namespace

// Every test process gets its own settings, data, cache and runtime directories, set before anything reads
// them (Qt fixes its settings path at the first QSettings), so parallel runs never collide and never touch the
// user's files.
void isolateEnvironment()
{
    // TMPDIR is read here before the loop below points it into the scratch folder, so the scratch
    // folder itself lands in the caller's temporary directory.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kvr-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so templ holds the created folder's name
    // afterwards; without a scratch folder no test can run, hence the abort.
    if (!::mkdtemp(templ.data()))
        std::abort();
    scratch = templ;
    // Each pair is an environment variable and the subfolder of scratch it will point to; 0700
    // matches what the XDG base directory rules ask of XDG_RUNTIME_DIR.
    const char* dirs[][2] = { { "XDG_CONFIG_HOME", "config" }, { "XDG_DATA_HOME", "data" },
        { "XDG_CACHE_HOME", "cache" }, { "XDG_RUNTIME_DIR", "runtime" }, { "TMPDIR", "tmp" }, { "HOME", "home" } };
    for (const auto& d : dirs) {
        const auto path = scratch / d[1];
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0700);
        ::setenv(d[0], path.c_str(), 1);
    }
    // The last argument of 0 to the setenv below keeps a value the harness already set.
    std::atexit(removeScratch);
    // Receiver discovery sends multicast on every interface; only the network namespace harness turns it on.
    ::setenv("KESTRUNE_CAST_DISCOVERY", "off", 0);
}

std::filesystem::path scratchDirectory()
{
    return scratch;
}

std::filesystem::path fixture(const std::string& name)
{
    return std::filesystem::path(KVR_FIXTURE_DIR) / name;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Only lines at the very start are dropped: a trace beginning "init_logging: a\ninit_logging:
// b\nX" comes back as "X", while an "init_logging: " line after any other line stays.
std::string readTraceWritten(const std::filesystem::path& path)
{
    std::string text = readFile(path);
    while (text.rfind("init_logging: ", 0) == 0) {
        const size_t end = text.find('\n');
        text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    return text;
}

int runCommand(const std::string& commandLine)
{
    // std::system's status is decoded with the wait macros; a command killed by a signal also
    // gives -1.
    const int status = std::system(commandLine.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace {

// What a command line prints, standard error with it; false when it could not run or did not end with 0.
bool printed(const std::string& commandLine, std::string& said)
{
    said.clear();
    // Reads 511 bytes at a time through fgets until the pipe ends; pclose then gives the wait
    // status.
    FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        said += buffer;
    const int status = ::pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Wraps the path in single quotes for the shell, writing each quote inside as '\'' so that it's
// becomes 'it'\''s'.
std::string quoted(const std::filesystem::path& file)
{
    std::string text = "'";
    for (const char c : file.string())
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

} // namespace

std::string wholeMediaProblem(const std::filesystem::path& file, double seconds, int pictures)
{
    std::string said;
    // With -v error ffmpeg prints nothing when every stream decodes cleanly, so any output counts
    // as a problem even with exit status 0; the message keeps its first 600 characters.
    if (!printed("ffmpeg -nostdin -v error -i " + quoted(file) + " -map 0 -f null -", said) || !said.empty())
        return "ffmpeg decodes it with: " + said.substr(0, 600);
    if (!printed("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file), said))
        return "ffprobe reads no length: " + said;
    // The duration comes back as one line of seconds; a line atof cannot read gives 0 and so fails
    // the length check.
    const double length = std::atof(said.c_str());
    if (std::abs(length - seconds) > 0.25)
        return "it lasts " + std::to_string(length) + " s, not " + std::to_string(seconds);
    if (pictures > 0) {
        // This ffprobe's exit status is not checked: whatever it prints goes through atoi, and
        // text that is no number reads as 0 pictures.
        printed("ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "
                + quoted(file),
            said);
        if (std::atoi(said.c_str()) != pictures)
            return "it holds " + std::to_string(std::atoi(said.c_str())) + " pictures, not " + std::to_string(pictures);
    }
    return {};
}

std::vector<std::filesystem::path> partFiles(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> found;
    // Without an error_code, directory_iterator throws std::filesystem::filesystem_error when dir
    // cannot be opened.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".part")
            found.push_back(entry.path());
    return found;
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done is asked before the deadline is looked at, so even a zero timeout asks it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int countThreadsNamed(const std::string& name)
{
    int count = 0;
    std::error_code error;
    // A process's threads are the entries of /proc/self/task; an error opening it leaves the loop
    // empty and the count 0.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        // comm ends in a newline, stripped below; the kernel keeps at most 15 characters of a
        // thread's name, so a longer name never matches.
        std::string comm = readFile(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        count += comm == name ? 1 : 0;
    }
    return count;
}

bool threadSleepsIn(int pid, const std::string& name, const std::string& where)
{
    const std::filesystem::path tasks
        = std::filesystem::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid)) / "task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::string comm = readFile(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        // wchan names the kernel function the thread sleeps in, and find lets `where` match part
        // of it.
        if (comm == name && readFile(task.path() / "wchan").find(where) != std::string::npos)
            return true;
    }
    return false;
}

StalledPipe::StalledPipe(std::filesystem::path pipePath, const std::string& bytes)
    : path(std::move(pipePath))
{
    std::error_code error;
    std::filesystem::remove(path, error);
    // Any file already at path is removed first, since mkfifo fails on an existing name.
    if (::mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path;
        return;
    }
    if (bytes.empty())
        return;
    // Read and write: the test's own end makes the reader's open return at once, and keeps its reads waiting
    // once the bytes are taken.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        ADD_FAILURE() << "open " << path;
        return;
    }
    // F_SETPIPE_SZ returns the size the kernel set, possibly rounded up, so the whole of `bytes`
    // fits and the nonblocking write puts it all in at once or comes up short.
    if (::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(bytes.size())) < static_cast<int>(bytes.size())
        || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "could not put " << bytes.size() << " bytes into " << path;
}

StalledPipe::~StalledPipe()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void StalledPipe::release()
{
    if (fd_ < 0) {
        // Refused (ENXIO) when no reader waits: then there is nobody to let go.
        fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// FIONREAD on the test's own end counts what still sits in the pipe, the bytes the reader has not
// taken; without that end it reports 0.
int StalledPipe::unread() const
{
    int n = 0;
    if (fd_ >= 0)
        ::ioctl(fd_, FIONREAD, &n);
    return n;
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Watchdog multiplies its bound by this, so a 10 s bound becomes 50 s in a sanitized build.
constexpr int sanitizerSlowdown = 5;
#else
constexpr int sanitizerSlowdown = 1;
#endif

} // namespace

// thread_ is the last member, so mutex_, ended_ and done_ already exist when the thread starts.
// The predicate guards against spurious wakeups: only done_ set by the destructor ends the wait
// early, otherwise the process aborts after printing what and the bound.
Watchdog::Watchdog(std::string what, std::chrono::seconds given)
    : thread_([this, what = std::move(what), bound = given * sanitizerSlowdown] {
        std::unique_lock lock(mutex_);
        if (ended_.wait_for(lock, bound, [this] { return done_; }))
            return;
        std::fprintf(
            stderr, "Watchdog: %s did not end within %lld s\n", what.c_str(), static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::abort();
    })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard lock(mutex_);
        // done_ is set under the lock before notifying, so the thread sees it whether it is
        // already waiting or has not yet begun to.
        done_ = true;
    }
    ended_.notify_all();
    thread_.join();
}

std::string netnsPeer()
{
    const char* peer = std::getenv("KVR_NETNS_PEER");
    return peer ? peer : "";
}

std::filesystem::path netnsDirectory()
{
    const char* dir = std::getenv("KVR_NETNS_DIR");
    return dir ? dir : "";
}

namespace {

sockaddr_in loopbackAddress()
{
    // Port 0, left by the zeroing, lets bind pick a free port.
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int boundPort(int fd)
{
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

} // namespace

// The socket is closed before returning, so the port is only known free at that moment; the caller
// binds it afterwards.
int freeLoopbackPort(int type)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopbackAddress();
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int port = boundPort(fd);
    ::close(fd);
    return port;
}

bool udpPortTaken(int port)
{
    char hexPort[8];
    // /proc/net/udp writes a local address as hex address, a colon and four hex digits of port, so
    // 8000 is looked for as ":1F40 ". The space added after local stops the match at the port's
    // end, and the header line never matches.
    std::snprintf(hexPort, sizeof hexPort, ":%04X ", port);
    std::istringstream table(readFile("/proc/net/udp"));
    std::string line;
    while (std::getline(table, line)) {
        // "  sl  local_address rem_address ...": the port follows the local address.
        std::istringstream fields(line);
        std::string slot, local;
        if (fields >> slot >> local && (local + " ").find(hexPort) != std::string::npos)
            return true;
    }
    return false;
}

// On success the caller owns the returned descriptor and must close it; 8 is the listen backlog.
int listenOnLoopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopbackAddress();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        if (fd >= 0)
            ::close(fd);
        port = 0;
        return -1;
    }
    port = boundPort(fd);
    return fd;
}

namespace {

// A line such as "VmRSS:    1234 kB" yields 1234: stoll skips the spaces and stops at " kB". A
// field that is missing gives -1.
int64_t statusKiB(const char* field)
{
    std::istringstream status(readFile("/proc/self/status"));
    std::string line;
    const std::string name(field);
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0)
            return std::stoll(line.substr(name.size()));
    return -1;
}

} // namespace

int64_t peakRiseKiB(const std::function<void()>& run)
{
    // Writing 5 to clear_refs resets VmHWM to the current resident size, so the peak read
    // afterwards covers only run.
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from the present size
    const int64_t before = statusKiB("VmRSS:");
    run();
    return statusKiB("VmHWM:") - before;
}

namespace {

// The page CRC of Ogg (polynomial 0x04C11DB7, not reflected).
uint32_t oggCrc(const std::string& page)
{
    // Starts at 0, feeds each byte into the top eight bits and shifts out one bit at a time, with
    // no final inversion.
    uint32_t crc = 0;
    for (const char byte : page) {
        crc ^= uint32_t(static_cast<unsigned char>(byte)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

} // namespace

std::string oggOfEndlessStreams(const std::string& ogg, uint32_t count, bool amongHeaders)
{
    // Without amongHeaders the split sits at the end, so the pages are simply appended and the
    // final substr is empty.
    size_t firstPage = ogg.size();
    if (amongHeaders && ogg.size() >= 27) {
        const size_t segments = static_cast<unsigned char>(ogg[26]);
        // A page's length is its 27-byte header, one lacing byte per segment and the sum of those
        // lacing values: a page of one 30-byte segment is 27 + 1 + 30 = 58 bytes.
        firstPage = 27 + segments;
        for (size_t i = 27; i < 27 + segments && i < ogg.size(); ++i)
            firstPage += static_cast<unsigned char>(ogg[i]);
    }
    std::string out = ogg.substr(0, firstPage);
    out.reserve(ogg.size() + size_t(count) * 27);
    std::string page(27, '\0');
    page.replace(0, 4, "OggS");
    // Byte 5 is the header type, 0x02 marking a beginning of stream; byte 26, the segment count,
    // stays 0, so each page has no body.
    page[5] = 0x02;
    for (uint32_t i = 0; i < count; ++i) {
        // Distinct serials from 1000000 up give each page a stream of its own, written
        // little-endian at bytes 14 to 17.
        const uint32_t serial = 1000000 + i;
        for (int b = 0; b < 4; ++b) {
            page[14 + b] = static_cast<char>(serial >> (8 * b));
            // The checksum field is zeroed before computing, which also clears the previous page's
            // checksum left in the reused buffer.
            page[22 + b] = 0;
        }
        const uint32_t crc = oggCrc(page);
        for (int b = 0; b < 4; ++b)
            page[22 + b] = static_cast<char>(crc >> (8 * b));
        out += page;
    }
    return out + ogg.substr(std::min(firstPage, ogg.size()));
}

std::string mp4OfManyBoxes(const std::string& mp4, uint32_t count, bool defused)
{
    std::string out = mp4;
    out.reserve(mp4.size() + size_t(count) * 8);
    if (defused && count > 0) {
        // One box of as many bytes.
        const uint32_t size = count * 8;
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>(size >> shift);
        out += "AAAA";
        out.append(size - 8, '\0');
        return out;
    }
    // Types of capitals and digits, five bits of the count each: a million of them, none a type any reader knows.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    for (uint32_t i = 0; i < count; ++i) {
        // Each box is its own size of 8 in four big-endian bytes plus a four-letter type; the
        // shifts 15, 10, 5 and 0 take four 5-bit digits of i, 20 bits, so 1048576 distinct types.
        out += std::string("\0\0\0\x08", 4);
        for (int shift = 15; shift >= 0; shift -= 5)
            out += letters[(i >> shift) & 31];
    }
    return out;
}

std::string oggOfFalsePageMarks(const std::string& ogg, uint32_t count, bool defused)
{
    std::string out = ogg;
    out.reserve(ogg.size() + size_t(count) * 8);
    // Only the fourth letter differs between the two forms; each piece is 8 bytes.
    for (uint32_t i = 0; i < count; ++i)
        out += defused ? std::string("OggT\x01xyz", 8) : std::string("OggS\x01xyz", 8);
    return out;
}

std::string mp3OfStackedLyrics(const std::string& mp3, uint32_t count, bool defused)
{
    std::string out = mp3;
    out.reserve(mp3.size() + size_t(count) * 20);
    for (uint32_t i = 0; i < count; ++i)
        out += defused ? "LYRICSBEGINLYRICSENT" : "LYRICSBEGINLYRICSEND";
    return out;
}

std::string flacOfApplicationBlocks(const std::string& flac, uint32_t count, bool defused)
{
    // "fLaC", then STREAMINFO's header and its 34 bytes; its last-block flag moves to the blocks after it.
    if (flac.size() < 42 || flac.compare(0, 4, "fLaC") != 0 || count == 0)
        return flac;
    // The first 42 bytes are "fLaC", the 4-byte STREAMINFO header and its 34 bytes; byte 4 holds
    // the last-block flag in its top bit.
    std::string out = flac.substr(0, 42);
    const bool last = (static_cast<unsigned char>(out[4]) & 0x80) != 0;
    out[4] = static_cast<char>(out[4] & 0x7F);
    const auto block = [&](uint32_t size, bool final) {
        // Type 2 is APPLICATION; the 24-bit big-endian length counts the 4-byte id and its data,
        // so a block of size 4 takes 8 bytes.
        out += static_cast<char>((final ? 0x80 : 0) | 2);
        for (int shift = 16; shift >= 0; shift -= 8)
            out += static_cast<char>(size >> shift);
        out += "kvrt";
        out.append(size - 4, '\0');
    };
    if (defused)
        block(count * 8 - 4, last);
    for (uint32_t i = 0; !defused && i < count; ++i)
        block(4, last && i + 1 == count);
    return out + flac.substr(42);
}

std::string mp3OfUserTextFrames(const std::string& mp3, uint32_t count, bool defused)
{
    // ID3v2.4 sizes are syncsafe, 7 bits in each of four bytes: 200 is written 0, 0, 1, 72.
    const auto syncsafe = [](uint32_t n) {
        return std::string { char((n >> 21) & 127), char((n >> 14) & 127), char((n >> 7) & 127), char(n & 127) };
    };
    const auto frame = [&](const std::string& body) {
        return "TXXX" + syncsafe(uint32_t(body.size())) + std::string(2, '\0') + body;
    };
    // Bytes 0 to 2 are "ID3" and byte 3 the major version, 4 here; otherwise the bytes come back
    // unchanged.
    if (mp3.size() < 10 || mp3.compare(0, 3, "ID3") != 0 || mp3[3] != 4)
        return mp3;
    const uint32_t size = uint32_t(static_cast<unsigned char>(mp3[6])) << 21
        | uint32_t(static_cast<unsigned char>(mp3[7])) << 14 | uint32_t(static_cast<unsigned char>(mp3[8])) << 7
        | uint32_t(static_cast<unsigned char>(mp3[9]));
    std::string frames = mp3.substr(10, size);
    size_t end = 0;
    // Walks the existing frames by their 10-byte headers and syncsafe sizes, stopping at a zero
    // byte where padding begins, so the added frames follow the file's own and the padding is
    // dropped.
    while (end + 10 <= frames.size() && frames[end] != 0) {
        const auto byte = [&](size_t at) { return uint32_t(static_cast<unsigned char>(frames[at])); };
        end += 10 + (byte(end + 4) << 21 | byte(end + 5) << 14 | byte(end + 6) << 7 | byte(end + 7));
    }
    frames.resize(std::min(end, frames.size()));
    std::string added;
    char name[32];
    for (uint32_t i = 0; !defused && i < count; ++i) {
        // Each body is encoding byte 3, the 11-character name, a zero and "v", 14 bytes, so each
        // frame takes 24 bytes.
        std::snprintf(name, sizeof name, "Field %05u", i);
        added += frame(std::string("\3") + name + '\0' + "v");
    }
    if (defused)
        added = frame("\3One field" + std::string(1, '\0') + std::string(count * 24 - 10 - 11, 'v'));
    frames += added + std::string(16, '\0');
    // The first six bytes keep "ID3", the version and the flags; the tag size is rewritten to
    // cover the frames and 16 bytes of new padding.
    return mp3.substr(0, 6) + syncsafe(uint32_t(frames.size())) + frames + mp3.substr(10 + size);
}

std::string flacOfManyComments(const std::string& flac, uint32_t count)
{
    const auto byte = [&](size_t at) { return uint32_t(static_cast<unsigned char>(flac[at])); };
    size_t at = 4;
    // Steps over metadata blocks after "fLaC", each a 4-byte header with type in the low 7 bits, a
    // last flag in the top bit and a 24-bit length, until type 4, Vorbis comment, or the last
    // block.
    while (at + 4 <= flac.size() && (byte(at) & 0x7F) != 4 && !(byte(at) & 0x80))
        at += 4 + (byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
    if (at + 4 > flac.size() || (byte(at) & 0x7F) != 4)
        return flac;
    const size_t size = byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    std::string block = flac.substr(at + 4, size);
    const auto le32 = [](uint32_t n) { return std::string { char(n), char(n >> 8), char(n >> 16), char(n >> 24) }; };
    // A Vorbis comment block starts with a little-endian vendor length and the vendor string; the
    // comment count follows them at this offset.
    const size_t counted = 4 + (byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24);
    const uint32_t had = uint32_t(static_cast<unsigned char>(block[counted]))
        | uint32_t(static_cast<unsigned char>(block[counted + 1])) << 8;
    block.replace(counted, 4, le32(had + count));
    char entry[32];
    for (uint32_t i = 0; i < count; ++i) {
        const int n = std::snprintf(entry, sizeof entry, "FIELD%05u=v", i);
        block += le32(uint32_t(n)) + std::string(entry, size_t(n));
    }
    // The original header byte keeps the type and last flag; only the 24-bit length is rewritten
    // for the grown block.
    const std::string header { char(byte(at)), char(block.size() >> 16), char(block.size() >> 8), char(block.size()) };
    return flac.substr(0, at) + header + block + flac.substr(at + 4 + size);
}

} // namespace kvr::test

#include "tests/engine/internal/HeldSoundServer.h"

#include "tests/engine/internal/MonitorRecorder.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <vector>

namespace {

// A frame of the native protocol: a descriptor of five big-endian words (payload length, channel, offset high and
// low, flags), then the payload. Channel ~0 carries a command: a tagged structure that begins with the command
// and its tag as two 'L'-tagged words.
constexpr size_t descriptorBytes = 20;
constexpr uint32_t commandChannel = 0xFFFFFFFFu;
constexpr uint32_t authCommand = 8;
// The protocol version word of the authentication carries the client's offer of shared memory and memfd in its
// two top bits.
constexpr uint32_t sharedMemoryOffer = 0xC0000000u;

uint32_t wordAt(const std::string& bytes, size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void setWordAt(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = char(value >> (24 - 8 * i) & 0xFF);
}

int unixSocket(const std::string& path, bool listen)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0
                           : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// One client and its connection to the server, with what each side has sent and the other not yet taken.
struct HeldSoundServer::Pair {
    int client = -1;
    int server = -1;
    std::string fromClient; // not yet read as whole frames
    std::string toServer;
    std::string toClient;
    bool done = false;

    ~Pair()
    {
        ::close(client);
        ::close(server);
    }
};

namespace {
// Each relay listens at a name of its own: a client of an earlier one may still take that name for a live server.
std::atomic<int> relays { 0 };
} // namespace

HeldSoundServer::HeldSoundServer(const std::string& serverAddress)
    : path((kvr::test::scratchDirectory() / ("held-native-" + std::to_string(++relays))).string())
    , serverPath(serverAddress.rfind("unix:", 0) == 0 ? serverAddress.substr(5) : serverAddress)
{
    ::unlink(path.c_str());
    listener = unixSocket(path, true);
    if (listener < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (listener >= 0)
            ::close(listener);
        listener = -1;
        return;
    }
    thread = std::thread([this] { run(); });
}

HeldSoundServer::~HeldSoundServer()
{
    quit.store(true);
    if (wake[1] >= 0 && ::write(wake[1], "q", 1) < 0) { }
    if (thread.joinable())
        thread.join();
    for (int fd : { listener, wake[0], wake[1] }) {
        if (fd >= 0)
            ::close(fd);
    }
    ::unlink(path.c_str());
}

void HeldSoundServer::holdAt(Command command, std::chrono::milliseconds length)
{
    std::lock_guard<std::mutex> lock(mutex);
    begunNs.store(0);
    endedNs.store(0);
    untilNs.store(0);
    armedCommand = length.count() > 0 ? static_cast<uint32_t>(command) : 0;
    armedLengthNs = std::chrono::nanoseconds(length).count();
}

bool HeldSoundServer::holdOver() const
{
    return endedNs.load() != 0;
}

void HeldSoundServer::run()
{
    std::list<Pair> pairs;
    std::vector<pollfd> fds;
    std::vector<char> chunk(65536);
    // Reads what `fd` has into `into`; false at its end or on an error.
    const auto drain = [&](int fd, std::string& into) {
        for (;;) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n > 0) {
                into.append(chunk.data(), size_t(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
    };
    const auto send = [](int fd, std::string& from) {
        while (!from.empty()) {
            const ssize_t n = ::send(fd, from.data(), from.size(), MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            from.erase(0, size_t(n));
        }
        return true;
    };
    // Passes the client's whole frames on, noting the command that starts the hold and taking back the offer of
    // shared memory.
    const auto passFrames = [&](Pair& p) {
        size_t at = 0;
        while (p.fromClient.size() - at >= descriptorBytes) {
            const size_t length = wordAt(p.fromClient, at);
            if (p.fromClient.size() - at - descriptorBytes < length)
                break;
            const size_t payload = at + descriptorBytes;
            if (wordAt(p.fromClient, at + 4) == commandChannel && length >= 10 && p.fromClient[payload] == 'L') {
                const uint32_t command = wordAt(p.fromClient, payload + 1);
                if (command == authCommand && length >= 15 && p.fromClient[payload + 10] == 'L')
                    setWordAt(p.fromClient, payload + 11, wordAt(p.fromClient, payload + 11) & ~sharedMemoryOffer);
                std::lock_guard<std::mutex> lock(mutex);
                if (armedCommand != 0 && command == armedCommand) {
                    const int64_t now = steadyNs();
                    untilNs.store(now + armedLengthNs);
                    begunNs.store(now);
                    armedCommand = 0;
                }
            }
            p.toServer.append(p.fromClient, at, descriptorBytes + length);
            at += descriptorBytes + length;
        }
        p.fromClient.erase(0, at);
    };

    while (!quit.load()) {
        const int64_t now = steadyNs();
        const int64_t until = untilNs.load();
        const bool holding = until != 0 && now < until;
        if (until != 0 && !holding && endedNs.load() == 0
            && std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.toClient.empty(); }))
            endedNs.store(now);

        fds.clear();
        fds.push_back({ wake[0], POLLIN, 0 });
        fds.push_back({ listener, POLLIN, 0 });
        for (Pair& p : pairs) {
            fds.push_back({ p.client, short(POLLIN | (!holding && !p.toClient.empty() ? POLLOUT : 0)), 0 });
            fds.push_back({ p.server, short(POLLIN | (!p.toServer.empty() ? POLLOUT : 0)), 0 });
        }
        const int timeoutMs = holding           ? int(std::max<int64_t>(1, (until - now + 999'999) / 1'000'000))
            : until != 0 && endedNs.load() == 0 ? 1
                                                : -1;
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            const int server = client >= 0 ? unixSocket(serverPath, false) : -1;
            if (server >= 0) {
                pairs.emplace_back();
                pairs.back().client = client;
                pairs.back().server = server;
            } else if (client >= 0) {
                ::close(client);
            }
        }
        size_t i = 2;
        for (Pair& p : pairs) {
            if (i + 1 >= fds.size())
                break;
            const short c = fds[i++].revents;
            const short s = fds[i++].revents;
            if (c & (POLLIN | POLLHUP | POLLERR)) {
                p.done |= !drain(p.client, p.fromClient);
                passFrames(p);
            }
            if (s & (POLLIN | POLLHUP | POLLERR))
                p.done |= !drain(p.server, p.toClient);
            p.done |= !send(p.server, p.toServer);
            const int64_t later = untilNs.load();
            if (later == 0 || steadyNs() >= later)
                p.done |= !send(p.client, p.toClient);
        }
        pairs.remove_if([](const Pair& p) { return p.done; });
    }
}

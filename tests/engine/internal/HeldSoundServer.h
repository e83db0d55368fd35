#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// A sound server that answers late: a relay on a Unix socket of its own between the clients that connect to it and
// the real PulseAudio server. What the clients send passes at once, so the server does everything it is asked when
// it is asked; what the server sends back (replies, timing reports, requests for audio) can be held for a while from
// the moment a client sends a given command, and is then passed on in order.
//
// The relay asks the server for no shared memory (it cannot pass descriptors), so all audio goes through the socket.
class HeldSoundServer {
public:
    // Commands of the native protocol a hold can start at.
    enum class Command : uint32_t {
        DeletePlaybackStream = 4,
        TimingQuery = 14,
        Cork = 41,
        Flush = 42,
    };

    // Relays to the server at `serverAddress` ("unix:<path>", as PULSE_SERVER gives it).
    explicit HeldSoundServer(const std::string& serverAddress);
    ~HeldSoundServer();
    HeldSoundServer(const HeldSoundServer&) = delete;
    HeldSoundServer& operator=(const HeldSoundServer&) = delete;

    bool ok() const { return listener >= 0; }
    // What a client gives as its server ("unix:<path>").
    std::string address() const { return "unix:" + path; }

    // The next time a client sends `command`, everything the server sends from then on is held for `length`. A
    // zero length arms nothing.
    void holdAt(Command command, std::chrono::milliseconds length);
    // Whether the armed hold has begun, and whether it has ended (everything held was passed on).
    bool holdBegun() const { return begunNs.load() != 0; }
    bool holdOver() const;
    // When it began and ended, by the steady clock (0 before).
    int64_t holdBeganNs() const { return begunNs.load(); }
    int64_t holdEndedNs() const { return endedNs.load(); }

private:
    struct Pair;
    void run();

    std::string path;
    std::string serverPath;
    int listener = -1;
    int wake[2] = { -1, -1 };
    std::atomic<bool> quit { false };
    std::mutex mutex; // guards the armed hold
    uint32_t armedCommand = 0;
    int64_t armedLengthNs = 0;
    std::atomic<int64_t> begunNs { 0 };
    std::atomic<int64_t> untilNs { 0 };
    std::atomic<int64_t> endedNs { 0 };
    std::thread thread;
};

/*
 * Provides an audio render endpoint with no hardware behind it. The enumerator hands out an
 * endpoint device, which activates an audio client bound to a shared VirtualDevice. That client
 * hands out a render client, whose calls lock the device mutex and forward to the client's Locked
 * methods. The client counts frames written and frames consumed; their difference is the padding.
 * Consumption moves forward one period per tick of a steady-clock thread, or per advance() call
 * under manual pacing, and the event is set after the device mutex is released. Client state, the
 * counters, the capture ring and the active pointer all sit under the device mutex, and releases,
 * discards, consumption, start/stop and look-ups notify `changed` for waitUntil.
 */
#include "platform/audio/VirtualEndpoint.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <thread>

namespace kvr::platform::audio {

// Initializing a client makes it the device's active one, replacing any earlier client, so
// advance() and invalidate() reach only the newest initialized client.
class VirtualAudioClient : public AudioClient {
public:
    VirtualAudioClient(std::shared_ptr<VirtualDevice> device, const MixFormat& offered)
        : device(std::move(device))
        , offered(offered)
    {
    }

    ~VirtualAudioClient() override
    {
        // The ticker is joined before the device mutex is taken, because tick() itself locks that
        // mutex. The active pointer is cleared only if it is still this client, so a newer client
        // stays active.
        stopTicker();
        std::lock_guard<std::mutex> lock(device->mutex);
        if (device->active == this) {
            device->active = nullptr;
            device->stats.running = false;
        }
    }

    Status getMixFormat(MixFormat& format) override
    {
        format = offered;
        return Status::Ok;
    }

    bool isFormatSupported(const MixFormat& format) override { return format == offered; }

    Status initialize(const MixFormat& format, std::chrono::microseconds bufferDuration) override
    {
        try {
            std::lock_guard<std::mutex> lock(device->mutex);
            if (initialized || !(format == offered) || bufferDuration.count() <= 0)
                return Status::Failed;
            // For example, 48000 Hz and 20000 µs give 48000 * 20000 / 1000000 = 960 frames. A
            // duration shorter than one frame rounds to 0 and fails.
            bufferFrames = static_cast<uint32_t>(int64_t(format.sampleRate) * bufferDuration.count() / 1000000);
            if (bufferFrames == 0)
                return Status::Failed;
            // One scratch area serves every getBuffer call, so the granted data always starts at
            // the beginning of the buffer.
            buffer.assign(size_t(bufferFrames) * format.blockAlign(), 0);
            // Under manual pacing no thread starts, and only advance() consumes frames.
            if (!device->manualPacing)
                ticker = std::thread([this] { tick(); });
            initialized = true;
            device->active = this;
            // The new active client is not running until start() is called.
            device->stats.running = false;
            return Status::Ok;
        } catch (...) {
            return Status::Failed;
        }
    }

    Status getBufferSize(uint32_t& frames) override
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        if (!initialized)
            return Status::Failed;
        frames = bufferFrames;
        return Status::Ok;
    }

    Status setEventHandle(Event* e) override
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        if (!initialized || !e)
            return Status::Failed;
        event = e;
        return Status::Ok;
    }

    Status getService(std::unique_ptr<RenderClient>& renderClient) override;

    Status getCurrentPadding(uint32_t& frames) override
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        // After invalidate(GetBuffer), padding keeps succeeding until a getBuffer call clears
        // paddingStillWorks.
        if (invalid && !paddingStillWorks)
            return Status::DeviceInvalidated;
        if (!initialized)
            return Status::Failed;
        // Never more than bufferFrames, because getBuffer refuses requests beyond the free space
        // and consumption stops at written.
        frames = static_cast<uint32_t>(written - consumed);
        return Status::Ok;
    }

    Status start() override { return setRunning(true); }
    Status stop() override { return setRunning(false); }

    Status discardQueued() override
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        if (invalid)
            return Status::DeviceInvalidated;
        if (!initialized)
            return Status::Failed;
        // The device takes whole periods as they pass: everything not yet taken can go.
        const uint64_t dropped = written - consumed;
        // Padding drops to zero. The dropped frames are also removed from the capture, so
        // captured() holds only what actually plays.
        written = consumed;
        device->stats.framesDiscarded += dropped;
        uncapture(dropped);
        device->changed.notify_all();
        return Status::Ok;
    }

    // Render client calls, under the device mutex.
    Status getBufferLocked(uint32_t frames, uint8_t*& data)
    {
        if (invalid) {
            paddingStillWorks = false;
            return Status::DeviceInvalidated;
        }
        // Free space is bufferFrames minus padding: with a 960-frame buffer and 500 frames queued,
        // at most 460 can be requested. A request for 0 frames passes.
        if (!initialized || frames > bufferFrames - static_cast<uint32_t>(written - consumed))
            return Status::Failed;
        // Release may report fewer frames than granted, never more. Without a prior grant, only a
        // release of 0 frames passes.
        pending = frames;
        data = buffer.data();
        return Status::Ok;
    }

    Status releaseBufferLocked(uint32_t frames, bool silent)
    {
        if (invalid)
            return Status::DeviceInvalidated;
        if (frames > pending)
            return Status::Failed;
        pending = 0;
        written += frames;
        auto& s = device->stats;
        ++s.releases;
        s.framesWritten += frames;
        if (silent)
            s.silentFrames += frames;
        s.lastReleaseFrames = frames;
        s.lastReleaseSilent = silent;
        capture(frames, silent);
        device->changed.notify_all();
        return Status::Ok;
    }

    // Under the device mutex: `periods` periods pass.
    void consumeLocked(uint32_t periods)
    {
        // A stopped client keeps its padding, because no periods are consumed while it is not
        // running.
        if (!running || (invalid && !paddingStillWorks))
            return;
        const uint64_t before = consumed;
        // Whole periods are taken but clamped at what was written. With periodFrames 480, written
        // 1000, consumed 0 and 3 periods, the result is min(1000, 1440) = 1000.
        consumed = std::min<uint64_t>(written, consumed + uint64_t(periods) * device->periodFrames);
        device->stats.framesConsumed += consumed - before;
        device->changed.notify_all();
    }

    void invalidateLocked(VirtualDevice::FailAt where)
    {
        invalid = true;
        // With Padding, getCurrentPadding fails at once. With GetBuffer, padding and consumption
        // carry on until the next getBuffer.
        paddingStillWorks = where == VirtualDevice::FailAt::GetBuffer;
    }

    // The event is returned only while running or after invalidation, so invalidate() can wake a
    // waiting render loop even when the client is stopped.
    Event* eventLocked() const { return running || invalid ? event : nullptr; }

private:
    Status setRunning(bool on)
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        if (invalid)
            return Status::DeviceInvalidated;
        if (!initialized)
            return Status::Failed;
        running = on;
        if (device->active == this)
            device->stats.running = on;
        device->changed.notify_all();
        return Status::Ok;
    }

    void capture(uint32_t frames, bool silent)
    {
        auto& ring = device->capture;
        // Capture happens only for float32 formats and only when a ring was sized through
        // captureFrames.
        if (ring.empty() || offered.sampleType != SampleType::Float32)
            return;
        const float* src = reinterpret_cast<const float*>(buffer.data());
        const size_t n = size_t(frames) * size_t(offered.channels);
        for (size_t i = 0; i < n; ++i) {
            // A silent release writes zeros whatever the buffer holds. Non-silent samples are read
            // from the start of the buffer, where getBuffer pointed.
            ring[device->captureWrite] = silent ? 0.0f : src[i];
            device->captureWrite = (device->captureWrite + 1) % ring.size();
        }
        // The fill count stops growing at the ring size; the oldest samples are overwritten.
        device->captureFill = std::min(ring.size(), device->captureFill + n);
    }

    // Takes the newest `frames` frames back out of the capture.
    void uncapture(uint64_t frames)
    {
        auto& ring = device->capture;
        if (ring.empty() || offered.sampleType != SampleType::Float32)
            return;
        // The count is in samples, capped at the fill. With 2 channels, 100 dropped frames and a
        // fill of 150, n = min(200, 150) = 150, and the write index moves back 150 positions
        // modulo the ring size.
        const size_t n = size_t(std::min<uint64_t>(frames * uint64_t(offered.channels), device->captureFill));
        device->captureWrite = (device->captureWrite + ring.size() - n % ring.size()) % ring.size();
        device->captureFill -= n;
    }

    void tick()
    {
        pthread_setname_np(pthread_self(), "kvr-vaudio");
        // For example, 480 frames at 48000 Hz give 480 * 1e9 / 48000 = 10,000,000 ns, which is 10
        // ms.
        const auto period = std::chrono::nanoseconds(int64_t(device->periodFrames) * 1000000000 / offered.sampleRate);
        auto next = std::chrono::steady_clock::now() + period;
        std::unique_lock<std::mutex> lock(tickMutex);
        // The wait returns true only once tickQuit is set. Each timeout runs one period, and
        // `next` steps from the previous deadline rather than from the wake time, so late wake-ups
        // do not add drift.
        while (!tickCond.wait_until(lock, next, [this] { return tickQuit; })) {
            next += period;
            Event* e = nullptr;
            {
                std::lock_guard<std::mutex> deviceLock(device->mutex);
                consumeLocked(1);
                e = eventLocked();
            }
            // The event is set outside the device lock, so a woken render loop can take that lock
            // at once.
            if (e)
                e->set();
        }
    }

    void stopTicker()
    {
        {
            std::lock_guard<std::mutex> lock(tickMutex);
            // The flag is set under tickMutex so that the ticker cannot check its predicate and
            // then miss this notify.
            tickQuit = true;
        }
        tickCond.notify_all();
        if (ticker.joinable())
            ticker.join();
    }

    std::shared_ptr<VirtualDevice> device;
    const MixFormat offered;
    // Guarded by the device mutex.
    bool initialized = false;
    bool invalid = false;
    bool paddingStillWorks = false;
    bool running = false;
    uint32_t bufferFrames = 0;
    uint32_t pending = 0;
    uint64_t written = 0;
    uint64_t consumed = 0;
    std::vector<uint8_t> buffer;
    Event* event = nullptr;
    // The steady-clock pacing thread.
    std::thread ticker;
    std::mutex tickMutex;
    std::condition_variable tickCond;
    bool tickQuit = false;
};

// Holds pointers it does not own to the audio client and the device, and serialises each call on
// the device mutex.
class VirtualRenderClient : public RenderClient {
public:
    VirtualRenderClient(VirtualAudioClient* client, VirtualDevice* device)
        : client(client)
        , device(device)
    {
    }

    Status getBuffer(uint32_t frames, uint8_t*& data) override
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        return client->getBufferLocked(frames, data);
    }

    Status releaseBuffer(uint32_t frames, bool silent) override
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        return client->releaseBufferLocked(frames, silent);
    }

private:
    VirtualAudioClient* client;
    VirtualDevice* device;
};

Status VirtualAudioClient::getService(std::unique_ptr<RenderClient>& renderClient)
{
    try {
        renderClient = std::make_unique<VirtualRenderClient>(this, device.get());
        return Status::Ok;
    } catch (...) {
        return Status::Failed;
    }
}

class VirtualEndpointDevice : public Device {
public:
    explicit VirtualEndpointDevice(std::shared_ptr<VirtualDevice> device)
        : device(std::move(device))
    {
    }

    Status activate(std::unique_ptr<AudioClient>& client) override
    {
        try {
            MixFormat format;
            {
                std::lock_guard<std::mutex> lock(device->mutex);
                ++device->stats.activations;
                // The format is copied at activation, so a later setMixFormat affects only clients
                // activated after it.
                format = device->format;
            }
            client = std::make_unique<VirtualAudioClient>(device, format);
            return Status::Ok;
        } catch (...) {
            return Status::Failed;
        }
    }

private:
    std::shared_ptr<VirtualDevice> device;
};

class VirtualEnumerator : public DeviceEnumerator {
public:
    explicit VirtualEnumerator(std::shared_ptr<VirtualDevice> device)
        : device(std::move(device))
    {
    }

    Status getDefaultAudioEndpoint(std::unique_ptr<Device>& endpoint) override
    {
        {
            std::lock_guard<std::mutex> lock(device->mutex);
            // Failed look-ups are counted and notified too. failDefaultEndpoint(2) makes the next
            // two calls fail and the third succeed.
            ++device->stats.defaultEndpointCalls;
            device->changed.notify_all();
            if (device->failLookups > 0) {
                --device->failLookups;
                return Status::Failed;
            }
        }
        try {
            endpoint = std::make_unique<VirtualEndpointDevice>(device);
            return Status::Ok;
        } catch (...) {
            return Status::Failed;
        }
    }

private:
    std::shared_ptr<VirtualDevice> device;
};

// periodFrames is at least 1. The ring holds captureFrames * channels samples, with channels taken
// as at least 1.
VirtualDevice::VirtualDevice(VirtualDeviceOptions options)
    : periodFrames(std::max<uint32_t>(1, options.periodFrames))
    , manualPacing(options.manualPacing)
    , format(options.format)
    , capture(options.captureFrames * size_t(std::max(1, options.format.channels)), 0.0f)
{
}

VirtualDevice::~VirtualDevice() = default;

void VirtualDevice::setMixFormat(const MixFormat& f)
{
    std::lock_guard<std::mutex> lock(mutex);
    format = f;
}

void VirtualDevice::invalidate(FailAt where)
{
    Event* e = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Does nothing when no client has been initialized, or when the active client has been
        // destroyed.
        if (!active)
            return;
        active->invalidateLocked(where);
        e = active->eventLocked();
    }
    if (e)
        e->set();
}

void VirtualDevice::failDefaultEndpoint(int times)
{
    std::lock_guard<std::mutex> lock(mutex);
    failLookups = times;
}

void VirtualDevice::advance(uint32_t periods)
{
    Event* e = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!active)
            return;
        // manualPacing is not checked here, so if a ticker is also running, both consume periods.
        active->consumeLocked(periods);
        e = active->eventLocked();
    }
    if (e)
        e->set();
}

VirtualDevice::Counters VirtualDevice::counters()
{
    std::lock_guard<std::mutex> lock(mutex);
    return stats;
}

bool VirtualDevice::waitUntil(const std::function<bool(const Counters&)>& done, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before the first wait. The return value is its final result when
    // the timeout expires.
    return changed.wait_for(lock, timeout, [&] { return done(stats); });
}

std::vector<float> VirtualDevice::captured()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<float> out;
    out.reserve(captureFill);
    // Points at the oldest sample. With a ring of 8, write index 3 and fill 5, start is 6 and the
    // reads go 6, 7, 0, 1, 2. The max avoids a modulo by zero when the ring is empty, in which
    // case the fill is 0 and nothing is read.
    const size_t start = (captureWrite + capture.size() - captureFill) % std::max<size_t>(1, capture.size());
    for (size_t i = 0; i < captureFill; ++i)
        out.push_back(capture[(start + i) % capture.size()]);
    return out;
}

std::unique_ptr<DeviceEnumerator> makeVirtualEnumerator(std::shared_ptr<VirtualDevice> device)
{
    return std::make_unique<VirtualEnumerator>(std::move(device));
}

std::unique_ptr<DeviceEnumerator> makeSilentEnumerator(const MixFormat& format)
{
    VirtualDeviceOptions options;
    options.format = format;
    // The period is 10 ms of frames, for example 480 at 48000 Hz, and at least 1 frame for very
    // low rates.
    options.periodFrames = static_cast<uint32_t>(std::max(1, format.sampleRate / 100));
    return makeVirtualEnumerator(std::make_shared<VirtualDevice>(options));
}

} // namespace kvr::platform::audio

#include "engine/internal/SubtitleOverlayWorker.h"

#include "engine/internal/SubtitleRenderer.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <utility>

namespace kvr::engine::internal {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

constexpr int64_t kDrawWaitNs = std::chrono::nanoseconds(SubtitleOverlayWorker::kDrawWait).count();

} // namespace

struct SubtitleOverlayWorker::State {
    mutable std::mutex mutex;
    std::condition_variable wake; // the thread: a request came, or the end
    std::condition_variable answered; // the caller: a request was answered, or the thread ended
    Request pending;
    uint64_t requested = 0; // number of the newest request
    uint64_t started = 0; // of the request drawn last or now
    uint64_t answeredRequest = 0;
    bool stopping = false;
    bool running = false;
    int64_t drawStartNs = 0; // 0 while no draw is under way
    int64_t lastDrawNs = 0; // how long the last finished draw took
    SubtitleOverlay ready; // the newest overlay drawn
    uint64_t version = 0; // raised with every newer overlay
    uint64_t takenVersion = 0;
    uint64_t generation = 0; // the medium of the request answered last: the newest overlay holds for it
    uint64_t takenGeneration = 0;

    // The thread's own.
    SubtitleOverlay drawing;
    // The renderer that drew the newest overlay, or null when it was cleared here; compared, never used.
    const SubtitleRenderer* lastSource = nullptr;
    bool newestCleared = true;
};

namespace {

// Draws one request into state.drawing; true when that holds a newer overlay than the newest one.
bool draw(SubtitleOverlayWorker::State& state, const SubtitleOverlayWorker::Request& request)
{
    SubtitleRenderer* source = request.renderer.get();
    if (!source) {
        state.lastSource = nullptr;
        if (state.newestCleared)
            return false;
        state.drawing.width = request.width;
        state.drawing.height = request.height;
        state.drawing.empty = true;
        state.drawing.pixels.clear();
        state.newestCleared = true;
        return true;
    }
    // A renderer tells only what changed since it last drew; when the newest overlay came from elsewhere, it draws
    // afresh.
    if (source != state.lastSource)
        source->flush();
    state.lastSource = source;
    if (!source->renderInto(
            request.timeUs, request.width, request.height, request.storageWidth, request.storageHeight, state.drawing))
        return false;
    state.newestCleared = state.drawing.empty;
    return true;
}

void drawLoop(const std::shared_ptr<SubtitleOverlayWorker::State>& shared)
{
    pthread_setname_np(pthread_self(), "kvr-subs");
    SubtitleOverlayWorker::State& state = *shared;
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [&state] { return state.stopping || state.requested != state.started; });
        if (state.stopping)
            break;
        SubtitleOverlayWorker::Request request = std::move(state.pending);
        state.pending.renderer.reset();
        state.started = state.requested;
        const uint64_t number = state.started;
        const int64_t startNs = steadyNs();
        state.drawStartNs = startNs;
        lock.unlock();
        bool changed = false;
        try {
            changed = draw(state, request);
        } catch (const std::exception& e) {
            // Out of memory for a huge overlay: the one shown stays.
            spdlog::warn("Subtitles: an overlay could not be drawn: {}", e.what());
        }
        // The last hold on a renderer may go here, off the caller's thread.
        request.renderer.reset();
        lock.lock();
        state.drawStartNs = 0;
        state.lastDrawNs = steadyNs() - startNs;
        if (changed) {
            std::swap(state.drawing, state.ready);
            ++state.version;
        }
        state.generation = request.generation;
        state.answeredRequest = number;
        state.answered.notify_all();
    }
    state.pending.renderer.reset();
    state.running = false;
    state.answered.notify_all();
}

} // namespace

SubtitleOverlayWorker::SubtitleOverlayWorker()
    : state(std::make_shared<State>())
{
}

SubtitleOverlayWorker::~SubtitleOverlayWorker()
{
    if (!thread.joinable())
        return;
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->stopping = true;
        state->wake.notify_all();
        // A draw cannot be cut short: one that outlasts the wait ends on its own, with the state it shares.
        ended = state->answered.wait_for(lock, kLeaveAfter, [this] { return !state->running; });
    }
    if (ended) {
        thread.join();
    } else {
        spdlog::warn("Subtitles: a subtitle draw still running is left to finish on its own");
        thread.detach();
    }
}

SubtitleTake SubtitleOverlayWorker::take(Request&& request, SubtitleOverlay& overlay)
{
    State& s = *state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!thread.joinable() && !s.stopping) {
        try {
            s.running = true;
            thread = std::thread([shared = state] { drawLoop(shared); });
        } catch (const std::system_error& e) {
            s.running = false;
            s.stopping = true;
            spdlog::error("Subtitles: no thread for drawing subtitles: {}", e.what());
        }
    }
    s.pending = std::move(request);
    const uint64_t number = ++s.requested;
    s.wake.notify_one();
    // Waited for only while draws are quick: a draw that ran past the wait once is not waited for again until
    // one is quick.
    const int64_t now = steadyNs();
    const bool quick
        = s.running && s.lastDrawNs <= kDrawWaitNs && (s.drawStartNs == 0 || now - s.drawStartNs <= kDrawWaitNs);
    if (quick)
        s.answered.wait_until(
            lock, SteadyClock::now() + kDrawWait, [&s, number] { return s.answeredRequest >= number || !s.running; });
    SubtitleTake result;
    if (s.version != s.takenVersion) {
        std::swap(s.ready, overlay);
        s.takenVersion = s.version;
        result.changed = true;
    }
    s.takenGeneration = s.generation;
    result.generation = s.generation;
    return result;
}

bool SubtitleOverlayWorker::overlayWaiting() const
{
    const State& s = *state;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.version != s.takenVersion || s.generation != s.takenGeneration;
}

} // namespace kvr::engine::internal

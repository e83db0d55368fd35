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
    // Requests up to this one were outdated by a cleared overlay: what they draw is dropped.
    uint64_t outdated = 0;
    bool stopping = false;
    bool running = false;
    int64_t drawStartNs = 0; // 0 while no draw is under way
    int64_t lastDrawNs = 0; // how long the last finished draw took
    SubtitleOverlay ready; // the newest overlay
    uint64_t version = 0; // raised with every newer overlay
    uint64_t takenVersion = 0;
    uint64_t generation = 0; // the medium of the request answered last: the newest overlay holds for it
    uint64_t takenGeneration = 0;
    // The renderer that drew the newest overlay, or null when it came from elsewhere; compared, never used.
    const SubtitleRenderer* lastSource = nullptr;
    bool newestCleared = true;

    // The thread's own.
    SubtitleOverlay drawing;
};

namespace {

// Draws `request` into state.drawing, with the state's lock released; true when that holds a newer overlay.
bool draw(SubtitleOverlayWorker::State& state, const SubtitleOverlayWorker::Request& request, bool fresh)
{
    SubtitleRenderer& source = *request.renderer;
    // A renderer tells only what changed since it last drew: when the newest overlay is not its own, it draws
    // afresh.
    if (fresh)
        source.flush();
    try {
        return source.renderInto(
            request.timeUs, request.width, request.height, request.storageWidth, request.storageHeight, state.drawing);
    } catch (const std::exception& e) {
        // Out of memory for a huge overlay: the one shown stays.
        spdlog::warn("Subtitles: an overlay could not be drawn: {}", e.what());
        return false;
    }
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
        const bool fresh = request.renderer.get() != state.lastSource;
        const int64_t startNs = steadyNs();
        state.drawStartNs = startNs;
        lock.unlock();
        const bool changed = draw(state, request, fresh);
        const SubtitleRenderer* source = request.renderer.get();
        // The last hold on a renderer may go here, off the caller's thread.
        request.renderer.reset();
        lock.lock();
        state.drawStartNs = 0;
        state.lastDrawNs = steadyNs() - startNs;
        if (number > state.outdated) {
            state.lastSource = source;
            if (changed) {
                std::swap(state.drawing, state.ready);
                ++state.version;
                state.newestCleared = state.ready.empty;
            }
            state.generation = request.generation;
        } else {
            // The renderer believes its overlay is shown; the next draw must not build on that.
            state.lastSource = nullptr;
        }
        state.answeredRequest = number;
        state.answered.notify_all();
    }
    state.pending.renderer.reset();
    state.running = false;
    state.answered.notify_all();
}

// A cleared overlay as the newest, at once (the caller holds the lock): there is nothing to draw, and a line
// switched off, or its medium stopped, must not stay for a draw under way, whose overlay is then dropped.
void clearNow(SubtitleOverlayWorker::State& s, const SubtitleOverlayWorker::Request& request)
{
    if (!s.newestCleared) {
        s.ready.width = request.width;
        s.ready.height = request.height;
        s.ready.empty = true;
        s.ready.pixels.clear();
        ++s.version;
        s.newestCleared = true;
    }
    s.lastSource = nullptr;
    s.generation = request.generation;
    s.pending.renderer.reset();
    s.outdated = s.requested;
    s.started = s.requested;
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
    const bool clear = !request.renderer;
    if (clear) {
        clearNow(s, request);
    } else {
        s.pending = std::move(request);
        ++s.requested;
        s.wake.notify_one();
    }
    const uint64_t number = s.requested;
    // Waited for only while draws are quick: a draw that ran past the wait once is not waited for again until
    // one is quick.
    const int64_t now = steadyNs();
    const bool quick = !clear && s.running && s.lastDrawNs <= kDrawWaitNs
        && (s.drawStartNs == 0 || now - s.drawStartNs <= kDrawWaitNs);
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

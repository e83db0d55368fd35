/*
 * Replaces libass's ass_render_frame and ass_process_chunk with same-named C functions that
 * forward to the next definition, looked up with dlsym(RTLD_NEXT). A render first waits while the
 * gate is closed, counted in atGate under gateMutex. It may then burn CPU before calling the real
 * renderer and incrementing done. A chunk may sleep before the real call, then increments
 * eventsTaken. The kvr::test functions let the test program steer this shared state, and
 * environment variables steer the same hooks in a process the library is preloaded into.
 */
#include "tests/support/LibassRenderGate.h"

#include <ass/ass.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <thread>

namespace {

using RenderFrame = ASS_Image* (*)(ASS_Renderer*, ASS_Track*, long long, int*);
using ProcessChunk = void (*)(ASS_Track*, char*, int, long long, long long);

// gateMutex guards gateClosed and atGate, and gateOpened wakes the renders waiting on them. The
// counters are atomic and read without the lock.
std::mutex gateMutex;
std::condition_variable gateOpened;
bool gateClosed = false;
int atGate = 0;
std::atomic<long> done { 0 };

// -1: not set by the test program, so the environment's.
std::atomic<long> eventCost { -1 };
std::atomic<long> eventsTaken { 0 };

long eventCostMs()
{
    // The environment is read once, on the first call. Text strtol cannot parse gives 0.
    static const long fromEnvironment = [] {
        const char* text = std::getenv("KVR_TEST_LIBASS_EVENT_MS");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    const long set = eventCost.load();
    // Any value set from the program wins over the environment. For example,
    // setLibassEventCostMs(0) overrides a variable of 40.
    return set >= 0 ? set : fromEnvironment;
}

ProcessChunk libassProcessChunk()
{
    // RTLD_NEXT skips this definition and finds libass's own. The result is cached after the first
    // lookup.
    static const ProcessChunk next = reinterpret_cast<ProcessChunk>(dlsym(RTLD_NEXT, "ass_process_chunk"));
    return next;
}

RenderFrame libassRender()
{
    static const RenderFrame next = reinterpret_cast<RenderFrame>(dlsym(RTLD_NEXT, "ass_render_frame"));
    return next;
}

// Milliseconds of CPU each render spends first, from the environment of a process the library is preloaded into.
long costMs()
{
    static const long ms = [] {
        const char* text = std::getenv("KVR_TEST_LIBASS_RENDER_MS");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return ms;
}

void spendCpu(long ms)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    volatile unsigned sink = 0;
    // A busy loop rather than a sleep, so the time is spent on the CPU. volatile keeps the inner
    // loop from being dropped.
    while (Clock::now() < end) {
        for (unsigned i = 0; i < 10000; ++i)
            sink = sink + i;
    }
}

} // namespace

namespace kvr::test {

void closeLibassGate()
{
    std::lock_guard lock(gateMutex);
    // Only renders that reach the wait from now on are held; those already past it continue.
    gateClosed = true;
}

void openLibassGate()
{
    std::lock_guard lock(gateMutex);
    gateClosed = false;
    // Wakes every waiting render at once.
    gateOpened.notify_all();
}

int libassRendersAtGate()
{
    std::lock_guard lock(gateMutex);
    return atGate;
}

long libassRendersDone()
{
    return done.load();
}

void setLibassEventCostMs(long ms)
{
    eventCost = ms;
}

long libassEventsTaken()
{
    return eventsTaken.load();
}

} // namespace kvr::test

extern "C" ASS_Image* ass_render_frame(ASS_Renderer* renderer, ASS_Track* track, long long now, int* detectChange)
{
    {
        std::unique_lock lock(gateMutex);
        ++atGate;
        // The predicate lets a render pass at once when the gate is open, and sends it back to
        // waiting on a spurious wake-up.
        gateOpened.wait(lock, [] { return !gateClosed; });
        --atGate;
    }
    if (const long ms = costMs(); ms > 0)
        spendCpu(ms);
    // Called outside the lock, so the gate does not serialise renders.
    ASS_Image* images = libassRender()(renderer, track, now, detectChange);
    ++done;
    // A process the library is preloaded into tells its test that a track's events have been drawn.
    static const char* const drawnMark = std::getenv("KVR_TEST_LIBASS_DRAWN_MARK");
    static std::atomic<bool> drawn { false };
    // exchange lets only the first qualifying render create the file, even when several threads
    // render.
    if (drawnMark && track && track->n_events > 0 && !drawn.exchange(true)) {
        if (FILE* file = std::fopen(drawnMark, "w"))
            std::fclose(file);
    }
    return images;
}

extern "C" void ass_process_chunk(ASS_Track* track, char* data, int size, long long timecode, long long duration)
{
    // A process the library is preloaded into tells its test that a load is under way.
    static const bool marked = [] {
        const char* mark = std::getenv("KVR_TEST_LIBASS_EVENT_MARK");
        if (FILE* file = mark ? std::fopen(mark, "w") : nullptr)
            std::fclose(file);
        return true;
    }();
    (void)marked;
    if (const long ms = eventCostMs(); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    libassProcessChunk()(track, data, size, timecode, duration);
    // Counted after the real call returns, so the count covers events libass has already taken in.
    ++eventsTaken;
}

#include "tests/support/LibassRenderGate.h"

#include <ass/ass.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace {

using RenderFrame = ASS_Image* (*)(ASS_Renderer*, ASS_Track*, long long, int*);

std::mutex gateMutex;
std::condition_variable gateOpened;
bool gateClosed = false;
int atGate = 0;
std::atomic<long> done { 0 };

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
    gateClosed = true;
}

void openLibassGate()
{
    std::lock_guard lock(gateMutex);
    gateClosed = false;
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

} // namespace kvr::test

extern "C" ASS_Image* ass_render_frame(ASS_Renderer* renderer, ASS_Track* track, long long now, int* detectChange)
{
    {
        std::unique_lock lock(gateMutex);
        ++atGate;
        gateOpened.wait(lock, [] { return !gateClosed; });
        --atGate;
    }
    if (const long ms = costMs(); ms > 0)
        spendCpu(ms);
    ASS_Image* images = libassRender()(renderer, track, now, detectChange);
    ++done;
    return images;
}

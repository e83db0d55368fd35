/*
 * Counts the threads left to end on their own, and runs work on a thread that its owner can either
 * join or leave. The thread and its owner share a Shared record: the thread sets done under the
 * record's mutex and notifies, while endBy waits on that signal and then either joins the thread
 * or marks it left, counts it and detaches it. A left thread frees what its work captured, and
 * what it was handed to keep, on itself, and takes itself off the count.
 */
#include "engine/LeftThreads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace kvr::engine {
namespace {

std::atomic<int> leftRunning { 0 };

} // namespace

void noteThreadLeft()
{
    leftRunning.fetch_add(1);
}

void noteLeftThreadEnded()
{
    leftRunning.fetch_sub(1);
}

int leftThreadsRunning()
{
    return leftRunning.load();
}

LeavableThread::~LeavableThread()
{
    endBy(std::chrono::steady_clock::time_point::max());
}

bool LeavableThread::start(std::function<void()> work)
{
    // The time point max means wait without bound, so a previous thread is always joined before a
    // new one starts.
    endBy(std::chrono::steady_clock::time_point::max());
    auto shared = std::make_shared<Shared>();
    try {
        thread_ = std::thread([shared, work = std::move(work)]() mutable {
            try {
                work();
            } catch (...) {
                // Nothing may leave a thread; the work reports its own failures.
            }
            // What the work captured goes before the end is told: a left thread frees it alone.
            work = nullptr;
            // left is read under the same lock that sets done, and endBy marks left only while
            // done is still false. So either the owner joins the thread or the thread takes itself
            // off the count, never both.
            std::shared_ptr<void> kept;
            bool left = false;
            {
                std::lock_guard lock(shared->mutex);
                shared->done = true;
                left = shared->left;
                kept = std::move(shared->kept);
                shared->ended.notify_all();
            }
            // The kept object is destroyed here on this thread, outside the mutex.
            kept.reset();
            if (left)
                noteLeftThreadEnded();
        });
    } catch (const std::system_error&) {
        return false;
    }
    // shared_ is set only once the thread exists; on failure it stays empty, so running() gives
    // false and the waits return true at once.
    shared_ = std::move(shared);
    return true;
}

bool LeavableThread::running() const
{
    if (!shared_)
        return false;
    std::lock_guard lock(shared_->mutex);
    return !shared_->done;
}

bool LeavableThread::waitUntil(std::chrono::steady_clock::time_point until) const
{
    if (!shared_)
        return true;
    std::unique_lock lock(shared_->mutex);
    return shared_->ended.wait_until(lock, until, [this] { return shared_->done; });
}

bool LeavableThread::endBy(std::chrono::steady_clock::time_point until, std::shared_ptr<void> keep)
{
    if (!shared_)
        return true;
    std::unique_lock lock(shared_->mutex);
    const auto done = [this] { return shared_->done; };
    if (until == std::chrono::steady_clock::time_point::max())
        shared_->ended.wait(lock, done);
    else if (!shared_->ended.wait_until(lock, until, done)) {
        shared_->left = true;
        shared_->kept = std::move(keep);
        noteThreadLeft();
        lock.unlock();
        // The lambda holds its own copy of shared, so the record outlives this reset.
        thread_.detach();
        shared_.reset();
        return false;
    }
    lock.unlock();
    if (thread_.joinable())
        thread_.join();
    shared_.reset();
    return true;
}

bool runLeavable(const char* name, std::function<void()> work, std::chrono::steady_clock::time_point until,
    const std::atomic<bool>* abort)
{
    LeavableThread thread;
    const bool started = thread.start([name, work = std::move(work)] {
        pthread_setname_np(pthread_self(), name);
        work();
    });
    if (!started)
        return false;
    // Without an abort to look at, one wait; with one, short steps so that a raised abort is seen at once.
    constexpr auto step = std::chrono::milliseconds(10);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until || (abort && abort->load()))
            break;
        // With an abort flag, each wait lasts at most 10 ms: with until 300 ms off, the flag is
        // looked at about 30 times.
        if (thread.waitUntil(abort ? std::min(until, now + step) : until))
            break;
    }
    // The deadline is now, so a thread that has not ended is left without further waiting, and the
    // captures of work go with it.
    return thread.endBy(std::chrono::steady_clock::now());
}

} // namespace kvr::engine

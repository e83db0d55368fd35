#include "engine/BlockedCallWaker.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <system_error>

namespace kvr::engine {

namespace {

// Ignored by default: a wake that reaches a thread of a process without the handler does nothing.
constexpr int kWakeSignal = SIGURG;
constexpr long kWakeEveryNs = 50'000'000;

// Nothing to do: arriving without SA_RESTART, it ends the system call the thread is blocked in with EINTR.
void onWake(int) { }

} // namespace

bool BlockedCallWaker::installWakeSignal()
{
    static const bool installed = [] {
        struct sigaction wake { };
        wake.sa_handler = &onWake;
        sigemptyset(&wake.sa_mask);
        wake.sa_flags = 0; // no SA_RESTART: the blocked call must end
        return ::sigaction(kWakeSignal, &wake, nullptr) == 0;
    }();
    return installed;
}

BlockedCallWaker::BlockedCallWaker()
{
    ::sem_init(&posted_, 0, 0);
}

BlockedCallWaker::~BlockedCallWaker()
{
    if (thread_.joinable()) {
        ending_.store(true);
        ::sem_post(&posted_);
        thread_.join();
    }
    ::sem_destroy(&posted_);
}

bool BlockedCallWaker::watch(pthread_t thread, std::shared_ptr<const std::atomic<bool>> flag)
{
    if (!flag || !installWakeSignal())
        return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    // A thread that found nothing left to watch has ended (or is about to): the next watch starts another.
    if (idle_ && thread_.joinable())
        thread_.join();
    idle_ = false;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    try {
        targets_.push_back({ thread, std::move(flag) });
    } catch (const std::bad_alloc&) {
        return false;
    }
    ::sem_post(&posted_); // a flag raised already counts at once
    return true;
}

void BlockedCallWaker::unwatch(pthread_t thread)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(targets_, [thread](const Target& target) { return ::pthread_equal(target.thread, thread); });
    if (targets_.empty())
        ::sem_post(&posted_); // the thread sees it has nothing left and ends
}

void BlockedCallWaker::nudge()
{
    ::sem_post(&posted_);
}

void BlockedCallWaker::forgetFlag(const std::atomic<bool>* flag)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(targets_, [flag](const Target& target) { return target.flag.get() == flag; });
    if (targets_.empty())
        ::sem_post(&posted_);
}

BlockedCallWaker& BlockedCallWaker::shared()
{
    static auto* waker = new BlockedCallWaker();
    return *waker;
}

void BlockedCallWaker::run()
{
    ::pthread_setname_np(::pthread_self(), "kvr-cancel");
    while (!ending_.load()) {
        bool waking = false;
        {
            // Under the lock: a thread that unwatch has let go may be joined, and its id reused.
            const std::lock_guard<std::mutex> lock(mutex_);
            // Nothing to watch: the thread ends, so that a process whose engine has gone keeps none of it.
            if (targets_.empty()) {
                idle_ = true;
                return;
            }
            for (const Target& target : targets_) {
                if (target.flag->load()) {
                    ::pthread_kill(target.thread, kWakeSignal);
                    waking = true;
                }
            }
        }
        if (!waking) {
            while (::sem_wait(&posted_) != 0 && errno == EINTR) { }
            continue;
        }
        timespec until {};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kWakeEveryNs;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1'000'000'000;
        }
        ::sem_clockwait(&posted_, CLOCK_MONOTONIC, &until);
    }
}

WakeWhileBlocked::WakeWhileBlocked(BlockedCallWaker* waker, std::initializer_list<const std::atomic<bool>*> flags)
    : waker_(waker)
{
    if (!waker_)
        return;
    for (const std::atomic<bool>* flag : flags) {
        // The owner keeps the flag alive for longer than this scope; nothing is owned here.
        if (flag)
            waker_->watch(::pthread_self(), std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), flag));
    }
}

WakeWhileBlocked::~WakeWhileBlocked()
{
    if (waker_)
        waker_->unwatch(::pthread_self());
}

} // namespace kvr::engine

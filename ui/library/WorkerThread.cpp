#include "ui/library/WorkerThread.h"

#include "engine/LeftThreads.h"

#include <QDebug>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>

namespace kvr::ui::library {

namespace {

// As the backups: below normal, never idle-class, so that the job still moves on a busy machine.
constexpr int workerNice = 10;

} // namespace

WorkerThread::WorkerThread(const char* name, Job job)
    : job_(std::move(job))
    , thread_([this, name] { run(name); })
{
}

WorkerThread::~WorkerThread()
{
    cancel();
    if (thread_.joinable())
        thread_.join();
}

bool WorkerThread::cancelForExit(int boundMs)
{
    cancel();
    {
        std::unique_lock lock(endMutex_);
        if (!endedChanged_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return ended_; })) {
            // Left to the process's end, which does not wait for it; an owner that goes on after all still joins
            // it in its destructor.
            if (!left_) {
                left_ = true;
                kvr::engine::noteThreadLeft();
            }
            return false;
        }
    }
    if (thread_.joinable())
        thread_.join();
    return true;
}

void WorkerThread::run(const char* name)
{
    pthread_setname_np(pthread_self(), name);
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), workerNice);
    try {
        job_(cancel_);
    } catch (const std::exception& e) {
        qWarning().noquote() << "library:" << name << "failed:" << e.what();
    } catch (...) {
        qWarning().noquote() << "library:" << name << "failed";
    }
    std::lock_guard lock(endMutex_);
    ended_ = true;
    endedChanged_.notify_all();
    if (left_)
        kvr::engine::noteLeftThreadEnded();
}

} // namespace kvr::ui::library

#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kvr::ui::library {

// One job of the library's on a named thread of its own, below normal priority so that the window's thread wins
// every tie with it. The job touches no QObject: it hands its outcome over by posting it. The destructor sets
// the job's cancel flag and joins the thread.
class WorkerThread {
public:
    using Job = std::function<void(const std::atomic<bool>& cancel)>;

    // Starts job on a thread named name (at most 15 characters).
    WorkerThread(const char* name, Job job);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Asks the job to stop where it can; safe on any thread.
    void cancel() { cancel_ = true; }

    // For a process about to end: asks the job to stop and waits at most boundMs for it. True once it has ended;
    // false when it still runs, and is then left to run on, counted among the process's left threads until it
    // returns (the end of the process waits for none of those; this object still joins it if it is deleted).
    bool cancelForExit(int boundMs);

private:
    void run(const char* name);

    const Job job_;
    std::atomic<bool> cancel_ { false };
    std::mutex endMutex_;
    std::condition_variable endedChanged_;
    bool ended_ = false;
    bool left_ = false;
    std::thread thread_;
};

} // namespace kvr::ui::library

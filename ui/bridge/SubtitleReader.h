#pragma once

#include "engine/LeftThreads.h"

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kvr::engine {
struct SubtitleFileRead;
} // namespace kvr::engine

namespace kvr::ui {

// Reads subtitle files for the player on a thread of its own ("kvr-subread"), so that a long one never holds the
// window: one read at a time, the newest asked for. A new read or cancel() gives up the one in progress at once (its
// abort is raised) and drops those waiting; none of them reports. What was read reaches `done` on the receiver's
// thread, which must outlive the reader. It also frees what a read handed back (the content a shown file replaced),
// which may take a while for a long file. The thread starts with the first request. The destructor gives up what
// runs and waits a short bound for the thread: one the file holds then (a share that stopped answering) is left to
// end on its own, and reports to nobody.
class SubtitleReader {
public:
    explicit SubtitleReader(QObject* receiver);
    ~SubtitleReader();
    SubtitleReader(const SubtitleReader&) = delete;
    SubtitleReader& operator=(const SubtitleReader&) = delete;

    void read(std::shared_ptr<kvr::engine::SubtitleFileRead> file, std::function<void()> done);
    void cancel();
    // Frees `garbage` on the reader's thread.
    void release(std::shared_ptr<void> garbage);

private:
    struct Job {
        std::shared_ptr<kvr::engine::SubtitleFileRead> file;
        std::function<void()> done;
    };
    // What the thread uses: it stays with a thread that was left.
    struct State {
        QObject* receiver = nullptr;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        std::deque<std::shared_ptr<void>> garbage;
        // The read in progress (null: none), so that a later request can give it up.
        std::shared_ptr<kvr::engine::SubtitleFileRead> current;
        bool stopping = false;
        bool started = false;
        // Caller holds mutex.
        void abandonLocked();
    };
    void start(std::unique_lock<std::mutex>& lock);
    static void run(State& state);

    std::shared_ptr<State> state_;
    kvr::engine::LeavableThread thread_;
};

} // namespace kvr::ui

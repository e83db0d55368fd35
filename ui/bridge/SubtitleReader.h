#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kvr::engine {
struct SubtitleFileRead;
} // namespace kvr::engine

namespace kvr::ui {

// Reads subtitle files for the player on a thread of its own ("kvr-subread"), so that a long one never holds the
// window: one read at a time, the newest asked for. A new read or cancel() gives up the one in progress at once (its
// abort is raised) and drops those waiting; none of them reports. What was read reaches `done` on the receiver's
// thread, which must outlive the reader. It also frees what a read handed back (the content a shown file replaced),
// which may take a while for a long file. The thread starts with the first request; the destructor gives up what runs
// and ends it promptly.
class SubtitleReader {
public:
    explicit SubtitleReader(QObject* receiver)
        : receiver_(receiver)
    {
    }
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
    void start(std::unique_lock<std::mutex>& lock);
    void run();
    // Caller holds mutex_.
    void abandonLocked();

    QObject* const receiver_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::deque<std::shared_ptr<void>> garbage_;
    // The read in progress (null: none), so that a later request can give it up.
    std::shared_ptr<kvr::engine::SubtitleFileRead> current_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kvr::ui

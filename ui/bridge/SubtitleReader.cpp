#include "ui/bridge/SubtitleReader.h"

#include "engine/MediaSession.h"
#include "ui/PostedCall.h"

#include <exception>
#include <pthread.h>
#include <utility>

namespace kvr::ui {

SubtitleReader::~SubtitleReader()
{
    {
        std::lock_guard lock(mutex_);
        abandonLocked();
        stopping_ = true;
        wake_.notify_all();
    }
    // The read in progress looks at its abort between reads, packets and events: it ends within moments.
    if (thread_.joinable())
        thread_.join();
}

void SubtitleReader::read(std::shared_ptr<kvr::engine::SubtitleFileRead> file, std::function<void()> done)
{
    std::unique_lock lock(mutex_);
    abandonLocked();
    jobs_.push_back(Job { std::move(file), std::move(done) });
    start(lock);
}

void SubtitleReader::cancel()
{
    std::lock_guard lock(mutex_);
    abandonLocked();
}

void SubtitleReader::release(std::shared_ptr<void> garbage)
{
    if (!garbage)
        return;
    std::unique_lock lock(mutex_);
    garbage_.push_back(std::move(garbage));
    start(lock);
}

void SubtitleReader::abandonLocked()
{
    if (current_)
        current_->abort = true;
    current_.reset();
    jobs_.clear();
}

void SubtitleReader::start(std::unique_lock<std::mutex>& lock)
{
    if (thread_.joinable()) {
        wake_.notify_all();
        return;
    }
    lock.unlock();
    thread_ = std::thread([this] { run(); });
}

void SubtitleReader::run()
{
    pthread_setname_np(pthread_self(), "kvr-subread");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty() || !garbage_.empty(); });
        if (!garbage_.empty()) {
            std::shared_ptr<void> garbage = std::move(garbage_.front());
            garbage_.pop_front();
            lock.unlock();
            garbage.reset();
            lock.lock();
            continue;
        }
        if (stopping_)
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        current_ = job.file;
        lock.unlock();
        try {
            job.file->read();
        } catch (const std::exception& e) {
            job.file->ok = false;
            job.file->error = e.what();
        } catch (...) {
            job.file->ok = false;
            job.file->error = "unknown failure";
        }
        lock.lock();
        // Given up meanwhile (a later request, a cancel or the end): it tells nobody.
        const bool wanted = current_ == job.file && !job.file->abort.load();
        current_.reset();
        if (wanted)
            postCall(receiver_, std::move(job.done));
        // What the read held (a failed one's half-read events) goes here too, not on the receiver's thread.
        lock.unlock();
        job = Job {};
        lock.lock();
    }
}

} // namespace kvr::ui

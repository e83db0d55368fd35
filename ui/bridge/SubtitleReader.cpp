#include "ui/bridge/SubtitleReader.h"

#include "engine/MediaSession.h"
#include "ui/PostedCall.h"

#include <chrono>
#include <exception>
#include <pthread.h>
#include <utility>

namespace kvr::ui {

SubtitleReader::SubtitleReader(QObject* receiver)
    : state_(std::make_shared<State>())
{
    state_->receiver = receiver;
}

SubtitleReader::~SubtitleReader()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->abandonLocked();
        state_->stopping = true;
        state_->wake.notify_all();
    }
    // The read in progress looks at its abort between reads, packets and events: it ends within moments, unless a
    // read of the file itself does not return (a share that stopped answering). Then it is left with its state, and
    // tells nobody.
    thread_.endBy(std::chrono::steady_clock::now() + kvr::engine::LeavableThread::leaveAfter, state_);
}

void SubtitleReader::read(std::shared_ptr<kvr::engine::SubtitleFileRead> file, std::function<void()> done)
{
    std::unique_lock lock(state_->mutex);
    state_->abandonLocked();
    state_->jobs.push_back(Job { std::move(file), std::move(done) });
    start(lock);
}

void SubtitleReader::cancel()
{
    std::lock_guard lock(state_->mutex);
    state_->abandonLocked();
}

void SubtitleReader::release(std::shared_ptr<void> garbage)
{
    if (!garbage)
        return;
    std::unique_lock lock(state_->mutex);
    state_->garbage.push_back(std::move(garbage));
    start(lock);
}

void SubtitleReader::State::abandonLocked()
{
    if (current)
        current->abort = true;
    current.reset();
    jobs.clear();
}

void SubtitleReader::start(std::unique_lock<std::mutex>& lock)
{
    if (state_->started) {
        state_->wake.notify_all();
        return;
    }
    state_->started = true;
    lock.unlock();
    State* state = state_.get();
    thread_.start([state] { run(*state); });
}

void SubtitleReader::run(State& s)
{
    pthread_setname_np(pthread_self(), "kvr-subread");
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&s] { return s.stopping || !s.jobs.empty() || !s.garbage.empty(); });
        if (!s.garbage.empty()) {
            std::shared_ptr<void> garbage = std::move(s.garbage.front());
            s.garbage.pop_front();
            lock.unlock();
            garbage.reset();
            lock.lock();
            continue;
        }
        if (s.stopping)
            return;
        Job job = std::move(s.jobs.front());
        s.jobs.pop_front();
        s.current = job.file;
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
        // Given up meanwhile (a later request, a cancel or the end): it tells nobody. The receiver may be gone
        // once the reader is stopping.
        const bool wanted = !s.stopping && s.current == job.file && !job.file->abort.load();
        s.current.reset();
        if (wanted)
            postCall(s.receiver, std::move(job.done));
        // What the read held (a failed one's half-read events) goes here too, not on the receiver's thread.
        lock.unlock();
        job = Job {};
        lock.lock();
    }
}

} // namespace kvr::ui

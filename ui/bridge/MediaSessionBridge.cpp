// The bridge's session facet: attaching the engine, the state hand-over, the 100 ms tick with the end of
// media, the open thread and the transport operations.
#include "ui/bridge/MediaSessionBridge.h"

#include "engine/LeftThreads.h"
#include "engine/MediaSession.h"
#include "ui/AddressText.h"
#include "ui/PostedCall.h"
#include "ui/bridge/PlaylistFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <pthread.h>
#include <utility>

namespace kvr::ui {

using kvr::engine::PlayerState;

namespace {

constexpr int64_t endOverrunUs = 3'000'000;
constexpr int errorSkipDelayMs = 1500;
// Pictures count as coming while the sink asked for one within a tick. A held clock goes out by itself after
// 50 ms: by then the next picture of 20 fps material or more has been asked for.
constexpr qint64 picturesComingMs = 100;
constexpr int clockHoldMs = 50;
// How long the input may keep playback waiting before the window says it does not answer: longer than a live
// stream's ordinary wait for its next piece, short enough that a still picture is explained before it puzzles.
constexpr int64_t inputSilentAfterUs = 3'000'000;

} // namespace

MediaSessionBridge::MediaSessionBridge(QObject* parent)
    : QObject(parent)
{
    tickTimer_.setInterval(100);
    tickTimer_.setTimerType(Qt::CoarseTimer);
    connect(&tickTimer_, &QTimer::timeout, this, &MediaSessionBridge::onTickTimer);
    clockHoldTimer_.setSingleShot(true);
    clockHoldTimer_.setInterval(clockHoldMs);
    clockHoldTimer_.setTimerType(Qt::PreciseTimer);
    connect(&clockHoldTimer_, &QTimer::timeout, this, [this] {
        if (std::exchange(clockHeld_, false))
            emit clockUsChanged();
    });
    loadPreferences();
}

MediaSessionBridge::~MediaSessionBridge()
{
    cancelPendingOpen();
    endEngineWorker();
    if (session_)
        session_->setStateCallback({});
}

void MediaSessionBridge::setSession(kvr::engine::MediaSession* session)
{
    if (session == session_)
        return;
    // The open thread may be reporting through the old callback, and the caller may delete the old session
    // next; the thread must be gone before either is.
    cancelPendingOpen();
    endEngineWorker();
    requested_ = Requested {};
    if (session_) {
        session_->setStateCallback({});
        session_->setPicturesOnScreen(false);
    }
    session_ = session;
    if (session_) {
        // The window may have told the bridge before the session came.
        session_->setPicturesOnScreen(picturesOnScreen_ || picturesWindowToCome_);
        // Engine threads never touch the bridge: they only post the change to the GUI thread. The callback is
        // removed (after the open thread was joined) before the bridge goes away.
        session_->setStateCallback([this](PlayerState s) {
            QMetaObject::invokeMethod(
                this, "onEngineStateChanged", Qt::QueuedConnection, Q_ARG(int, static_cast<int>(s)));
            if (s != PlayerState::Opening)
                return;
            // An open asked for has reached the engine (past the teardown of what it leaves): the window shows
            // the engine's own states from here on.
            if (const uint64_t serial = openingSerial_.exchange(0))
                postCall(this, [this, serial] { requestReached(serial); });
            waitWhileReopensHeld();
        });
    }
    applySessionPreferences();
    emit sessionChanged();
    emit stateChanged();
    emit volumeChanged();
}

MediaSessionBridge::State MediaSessionBridge::engineState() const
{
    if (!session_)
        return Idle;
    if (requested_.active)
        return requested_.state;
    const int s = static_cast<int>(session_->state());
    return s >= Idle && s <= Error ? static_cast<State>(s) : Idle;
}

MediaSessionBridge::State MediaSessionBridge::state() const
{
    if (casting()) {
        const int s = remote_->state();
        return s >= Idle && s <= Error ? static_cast<State>(s) : Idle;
    }
    return engineState();
}

bool MediaSessionBridge::hasMedia() const
{
    // A reopen closes the medium for a moment; the window keeps it (no idle screen, controls stay on).
    return isLoaded(state()) || (reopening_ && !casting() && isLoaded(held_.state));
}

bool MediaSessionBridge::isOpening() const
{
    return state() == Opening;
}

bool MediaSessionBridge::casting() const
{
    return remote_ != nullptr && !remoteOwner_.isNull();
}

bool MediaSessionBridge::hasVideo() const
{
    return videoWidth() > 0 && videoHeight() > 0;
}

int MediaSessionBridge::videoWidth() const
{
    const int value = session_ ? session_->videoWidth() : 0;
    return value == 0 && reopening_ ? held_.videoWidth : value;
}

int MediaSessionBridge::videoHeight() const
{
    const int value = session_ ? session_->videoHeight() : 0;
    return value == 0 && reopening_ ? held_.videoHeight : value;
}

int MediaSessionBridge::displayWidth() const
{
    const int value = session_ ? session_->displayWidth() : 0;
    return value == 0 && reopening_ ? held_.displayWidth : value;
}

int MediaSessionBridge::displayHeight() const
{
    const int value = session_ ? session_->displayHeight() : 0;
    return value == 0 && reopening_ ? held_.displayHeight : value;
}

double MediaSessionBridge::videoFps() const
{
    const double value = session_ ? session_->videoFps() : 0.0;
    return value == 0.0 && reopening_ ? held_.videoFps : value;
}

QString MediaSessionBridge::lastError() const
{
    return session_ ? errorText(QString::fromStdString(session_->lastError())) : QString();
}

QString MediaSessionBridge::displayAddress(const QString& entry) const
{
    return kvr::ui::displayAddress(entry);
}

QString MediaSessionBridge::currentFile() const
{
    if (casting())
        return displayAddress(currentEntry());
    if (!session_)
        return {};
    // The engine may still hold the medium it leaves until it takes the open asked for.
    if (requested_.active && requested_.state == Opening)
        return displayAddress(requestedFile_);
    const std::string url = session_->currentUrl();
    // A reopen clears the address for a moment; the medium is still the one shown.
    if (url.empty() && reopening_)
        return held_.file;
    return displayAddress(QString::fromStdString(url));
}

qlonglong MediaSessionBridge::durationUs() const
{
    if (casting())
        return remote_->duration();
    const qlonglong value = session_ ? session_->durationUs() : 0;
    return value == 0 && reopening_ ? held_.durationUs : value;
}

qlonglong MediaSessionBridge::clockUs() const
{
    if (casting())
        return remote_->position();
    if (!session_)
        return 0;
    // Until a seek's reopen has ended the bar shows where it was asked to go; inside any other reopen the engine's
    // clock restarts from 0, and the bar stays where it was.
    if (reopening_ && pendingSeekUs_ >= 0)
        return pendingSeekUs_;
    if (reopening_ && !isLoaded(engineState()))
        return held_.clockUs;
    const int64_t clock = session_->clockUs();
    const int64_t duration = session_->durationUs();
    return duration > 0 && clock > duration ? duration : clock;
}

int MediaSessionBridge::currentAudioTrack() const
{
    if (reopening_ && pendingAudioTrack_ != -2)
        return pendingAudioTrack_;
    return session_ ? session_->currentAudioTrack() : -1;
}

int MediaSessionBridge::currentSubtitleTrack() const
{
    if (reopening_ && pendingSubtitleTrack_ != -2)
        return pendingSubtitleTrack_;
    return session_ ? session_->currentSubtitleTrack() : -1;
}

int MediaSessionBridge::currentChapter() const
{
    if (chapters_.isEmpty())
        return -1;
    const qlonglong t = clockUs() + 500'000;
    int found = -1;
    for (int i = 0; i < chapters_.size(); ++i) {
        if (chapters_[i].toMap().value(QStringLiteral("startUs")).toLongLong() <= t)
            found = i;
    }
    return found;
}

void MediaSessionBridge::nextChapter()
{
    if (chapters_.isEmpty()) {
        emit osd(tr("No chapters"));
        return;
    }
    const int next = currentChapter() + 1;
    if (next < chapters_.size())
        seekChapter(next);
}

std::shared_ptr<kvr::engine::VideoFrame> MediaSessionBridge::coverFrame() const
{
    return session_ ? session_->coverArt() : nullptr;
}

std::shared_ptr<kvr::engine::VideoFrame> MediaSessionBridge::takeFrame(int64_t clockUs, bool force)
{
    return session_ ? session_->takeFrame(clockUs, force) : nullptr;
}

int64_t MediaSessionBridge::videoClockUs() const
{
    return session_ ? session_->videoClockUs() : 0;
}

bool MediaSessionBridge::renderSubtitles(int width, int height, kvr::engine::internal::SubtitleOverlay& overlay)
{
    return session_ ? session_->renderSubtitles(width, height, overlay) : false;
}

kvr::engine::internal::SubtitleTake MediaSessionBridge::takeSubtitles(
    int64_t videoTimeUs, int width, int height, kvr::engine::internal::SubtitleOverlay& overlay)
{
    return session_ ? session_->takeSubtitles(videoTimeUs, width, height, overlay)
                    : kvr::engine::internal::SubtitleTake {};
}

bool MediaSessionBridge::frameDue(int64_t clockUs, bool force)
{
    return session_ ? session_->frameDue(clockUs, force) : false;
}

bool MediaSessionBridge::subtitleChangeDue() const
{
    return session_ ? session_->subtitleChangeDue() : false;
}

int64_t MediaSessionBridge::nextFramePtsUs() const
{
    return session_ ? session_->nextFramePtsUs() : -1;
}

void MediaSessionBridge::picturePaintRequested()
{
    sincePictureRequest_.start();
    if (!std::exchange(clockHeld_, false))
        return;
    clockHoldTimer_.stop();
    // Emitted now, before the event loop turns, the updates it causes join the paint just asked for.
    emit clockUsChanged();
}

void MediaSessionBridge::setPicturesOnScreen(bool onScreen)
{
    picturesOnScreen_ = onScreen;
    if (session_)
        session_->setPicturesOnScreen(picturesOnScreen_ || picturesWindowToCome_);
}

void MediaSessionBridge::setPicturesWindowToCome(bool toCome)
{
    picturesWindowToCome_ = toCome;
    if (session_)
        session_->setPicturesOnScreen(picturesOnScreen_ || picturesWindowToCome_);
}

std::shared_ptr<kvr::engine::AudioStartHold> MediaSessionBridge::audioStartHold() const
{
    return session_ ? session_->audioStartHold() : nullptr;
}

uint64_t MediaSessionBridge::sessionGeneration() const
{
    return session_ ? session_->generation() : 0;
}

size_t MediaSessionBridge::readAudioSamples(float* out, size_t frames)
{
    return session_ ? session_->recentAudioSamples(out, frames) : 0;
}

QString MediaSessionBridge::formatTime(qint64 us)
{
    const qint64 h = us / 3'600'000'000LL;
    const qint64 m = (us / 1'000'000 - h * 3600) / 60;
    const qint64 s = us / 1'000'000 - (us / 60'000'000) * 60;
    if (h <= 0)
        return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
}

void MediaSessionBridge::onEngineStateChanged(int new_state)
{
    emit stateChanged();
    emit sessionChanged();

    const State s = state();
    if (isLoaded(s)) {
        if (!tickTimer_.isActive())
            tickTimer_.start();
    } else if (tickTimer_.isActive()) {
        tickTimer_.stop();
    }
    if (s != Playing)
        updateInputAnswering(false);

    if (s == Prepared || s == Playing || s == Paused) {
        buildChapters();
        if (s == Playing) {
            consecutiveErrors_ = 0;
            if (pendingResumeUs_ > 0) {
                emit osd(tr("Resumed at %1").arg(formatTime(pendingResumeUs_)));
                pendingResumeUs_ = 0;
            }
        }
    }

    // Every transition of an open arrives here queued, so by the time the earlier ones (Ending … Opening) are
    // handled the failed open may already read Error. Only the report of the Error itself acts on it: one
    // message, one count, one skip per failed open.
    if (s != Error || new_state != Error)
        return;
    pendingResumeUs_ = 0;
    const QString entry = currentEntry();
    const QString name = QFileInfo(displayAddress(entry)).fileName();
    const QString error = lastError();
    emit osd(name.isEmpty() ? error : tr("%1: %2").arg(name, error));
    // The message may go by unseen (no window yet, or a started file); the log keeps the reason.
    reportOpenFailed(entry, error);
    ++consecutiveErrors_;
    if (!playPlaylist_ || consecutiveErrors_ >= playlist_.size())
        return;
    const int next = nextIndex();
    if (next < 0)
        return;
    const int failed = playlistIndex_;
    QTimer::singleShot(errorSkipDelayMs, this, [this, failed, next] {
        // The user may have chosen something else meanwhile.
        if (playlistIndex_ == failed && state() == Error)
            openEntry(next);
    });
}

void MediaSessionBridge::onTickTimer()
{
    // Every change to the window costs it a whole frame; while the sink paints pictures, the clock joins one.
    if (sincePictureRequest_.isValid() && sincePictureRequest_.elapsed() < picturesComingMs) {
        if (!clockHeld_) {
            clockHeld_ = true;
            clockHoldTimer_.start();
        }
    } else {
        emit clockUsChanged();
    }
    updateInputAnswering(true);
    // An end is acted on once, and only for the medium of the current entry: while an open or a close asked for is
    // on its way or runs, the engine may still hold the medium being left, which may have ended, or be about to.
    if (endHandled_ || !session_ || requested_.active || openRunning_)
        return;
    std::unique_lock lock(engineMutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // Polled on every tick, also outside Playing: the engine restarts its 300 ms hold-off there.
    const bool engineEnd = session_->reachedEnd();
    const int64_t duration = session_->durationUs();
    const bool ended = session_->state() == PlayerState::Playing
        && (engineEnd || (duration > 0 && session_->clockUs() > duration + endOverrunUs));
    lock.unlock();
    if (!ended)
        return;

    endHandled_ = true;
    recordPlayed(true);
    if (playlistIndex_ >= 0 && playlistIndex_ < playlist_.size())
        clearResumePosition(playlist_[playlistIndex_]);

    if (!openAfterEnd())
        stop();
}

void MediaSessionBridge::updateInputAnswering(bool look)
{
    const bool silent = look && session_ && !casting() && !requested_.active && !openRunning_
        && session_->state() == PlayerState::Playing && session_->inputStalledUs() >= inputSilentAfterUs;
    if (silent == inputNotAnswering_)
        return;
    inputNotAnswering_ = silent;
    emit inputAnsweringChanged();
    if (silent)
        emit osd(tr("The input is not answering: playback waits for it"));
}

void MediaSessionBridge::recordPlayed(bool ended)
{
    if (playedRecorded_ || !session_)
        return;
    if (!loadedAsSeen())
        return;
    const QString path = currentFile();
    if (path.isEmpty() || isNetworkUrl(path))
        return;
    const qlonglong duration = durationUs();
    qlonglong playedUs = duration;
    if (!ended) {
        const qlonglong p = clockUs();
        if (!(p >= 240'000'000 || (duration > 0 && p >= duration / 2)))
            return;
        playedUs = p;
    } else if (duration <= 0) {
        // Nothing else tells how long an entry of unknown length ran.
        playedUs = clockUs();
    }
    playedRecorded_ = true;
    emit played(path, std::max<qlonglong>(playedUs, 0));
}

void MediaSessionBridge::cancelPendingOpen()
{
    // An open abandoned here is not reported when it fails.
    ++openSerial_;
    // Nor is a subtitle file still read for the medium being left.
    cancelSubtitleRead();
    {
        // Under the queue's lock: the open thread clears the abort when it takes its next job, so a raised one
        // is never lost between the two.
        std::lock_guard queue(reopenMutex_);
        // A close asked stays: whatever comes next, what was stopped must not go on playing.
        std::erase_if(reopenJobs_, [](const EngineJob& job) { return job.kind != EngineJob::Kind::Close; });
        // The engine keeps an abort raised until its next job clears it, so it is raised only while a job runs:
        // media that already plays must not lose its reads. It also wakes the job from an open or a read that
        // blocks on the input.
        if (jobSession_ && !jobCancelled_) {
            jobCancelled_ = true;
            jobSession_->abortOpen();
        }
        // The job is let go, not waited for: the next job asked runs after it, on the same thread.
        reopenWorkerRunning_ = false;
        openRunning_ = false;
        reopensIdle_.notify_all();
        reopenHoldChanged_.notify_all();
    }
    // An open asked and not started is dropped with its job; what follows asks anew.
    if (requested_.active && requested_.state == Opening)
        requested_ = Requested {};
    endReopening();
}

void MediaSessionBridge::startOpenThread(const QString& path, int64_t startUs)
{
    // Bytes, never a wide string: a path built from wide characters throws on any non-ASCII name here.
    std::string bytes = QFile::encodeName(path).toStdString();
    EngineJob job;
    job.kind = EngineJob::Kind::Open;
    job.work = [bytes = std::move(bytes), startUs](kvr::engine::MediaSession& session) {
        if (session.open(std::filesystem::path(bytes), startUs))
            session.play();
    };
    // A failed open reports through the engine's Error; one that threw may leave the engine in another state, and
    // the user hears why all the same, unless another open or a stop took its place meanwhile.
    job.failed = [this, path, serial = ++openSerial_](std::string why) {
        postCall(this, [this, path, serial, why = QString::fromStdString(why)] {
            if (serial != openSerial_ || engineState() == Error)
                return;
            const QString text = errorText(why);
            emit osd(tr("%1: %2").arg(QFileInfo(displayAddress(path)).fileName(), text));
            reportOpenFailed(path, text);
        });
    };
    {
        std::unique_lock queue(reopenMutex_);
        openRunning_ = true;
        startJob(queue, std::move(job));
    }
    requestedFile_ = path;
    showRequested(Opening, lastJobSerial_);
}

void MediaSessionBridge::startClose()
{
    EngineJob job;
    job.kind = EngineJob::Kind::Close;
    job.work = [](kvr::engine::MediaSession& session) { session.close(); };
    bool nothingToClose = false;
    {
        std::unique_lock queue(reopenMutex_);
        // Nothing to close: no job runs or waits, and the engine holds nothing (Idle only ever follows a close).
        nothingToClose = !jobSession_ && reopenJobs_.empty() && session_->state() == PlayerState::Idle;
        if (!nothingToClose)
            startJob(queue, std::move(job));
    }
    if (!nothingToClose) {
        showRequested(Idle, lastJobSerial_);
        return;
    }
    // An open asked and dropped before it began showed Opening until now: the window is told it is gone.
    emit stateChanged();
    emit sessionChanged();
}

void MediaSessionBridge::startJob(std::unique_lock<std::mutex>& queue, EngineJob job)
{
    job.session = session_;
    job.serial = ++lastJobSerial_;
    reopenJobs_.push_back(std::move(job));
    if (workerAlive_) {
        reopenWake_.notify_one();
        return;
    }
    workerAlive_ = true;
    queue.unlock();
    // The thread before has found nothing to do and only returns: no job of it is left to wait for.
    if (openThread_.joinable())
        openThread_.join();
    openThread_ = std::thread([this] { engineWorker(); });
}

void MediaSessionBridge::endEngineWorker()
{
    {
        std::lock_guard queue(reopenMutex_);
        reopenWorkerStop_ = true;
        reopenWake_.notify_all();
        reopenHoldChanged_.notify_all();
    }
    if (openThread_.joinable())
        openThread_.join();
    std::lock_guard queue(reopenMutex_);
    // Nothing is left for a later thread to run on a session that may be gone by then.
    reopenJobs_.clear();
    reopenWorkerStop_ = false;
    reopenWorkerWaiting_ = false;
    workerAlive_ = false;
}

bool MediaSessionBridge::endForExit(std::chrono::milliseconds bound)
{
    cancelPendingOpen();
    {
        std::unique_lock queue(reopenMutex_);
        reopenWorkerStop_ = true;
        reopenWake_.notify_all();
        reopenHoldChanged_.notify_all();
        if (!reopensIdle_.wait_for(queue, bound, [this] { return !workerAlive_; })) {
            spdlog::warn("MediaSessionBridge: the engine is still held by its input at the end; left to the process's "
                         "end");
            openThread_.detach();
            // It never reports its end: the bridge and the session it uses are not deleted.
            kvr::engine::noteThreadLeft();
            return false;
        }
    }
    if (openThread_.joinable())
        openThread_.join();
    return true;
}

void MediaSessionBridge::showRequested(State s, uint64_t serial)
{
    requested_ = Requested { true, s, serial };
    tickTimer_.stop();
    updateInputAnswering(false);
    emit stateChanged();
    emit sessionChanged();
}

void MediaSessionBridge::requestReached(uint64_t serial)
{
    // A later open or close asked meanwhile keeps the window on its own request.
    if (!requested_.active || requested_.serial != serial)
        return;
    const State reached = requested_.state;
    requested_.active = false;
    // The engine may have gone on meanwhile (an open to Playing): what it shows now is taken in as a report of
    // its own would be, the tick and the medium's description included. An Error is acted on at its own report.
    onEngineStateChanged(static_cast<int>(reached));
}

bool MediaSessionBridge::reopen(
    std::function<void(kvr::engine::MediaSession&)> work, std::function<void()> done, bool isSeek)
{
    if (!session_)
        return false;
    std::unique_lock queue(reopenMutex_);
    if (reopenWorkerRunning_) {
        // Only the last target of a held key or a dragged bar is worth the reopen.
        if (isSeek) {
            reopenJobs_.erase(
                std::remove_if(reopenJobs_.begin(), reopenJobs_.end(), [](const EngineJob& job) { return job.isSeek; }),
                reopenJobs_.end());
        }
        EngineJob job;
        job.session = session_;
        job.work = std::move(work);
        job.done = std::move(done);
        job.isSeek = isSeek;
        reopenJobs_.push_back(std::move(job));
        return true;
    }
    // An open holds the engine until it plays; the worker may not have taken it yet or may still be returning.
    if (openRunning_)
        return false;
    if (closeRequested()) {
        // A stop's close is on its way: nothing is left to reopen, and the change is only stored, after it.
        EngineJob job;
        job.work = std::move(work);
        job.done = std::move(done);
        startJob(queue, std::move(job));
        return true;
    }
    if (!isLoaded(engineState()) && session_->currentUrl().empty()) {
        // Nothing open to reopen: the change is only stored (a speed for the next open), at once.
        queue.unlock();
        std::unique_lock lock(engineMutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        session_->clearAbort();
        work(*session_);
        return true;
    }
    if (!reopening_) {
        held_ = Held { state(), clockUs(), durationUs(), videoWidth(), videoHeight(), displayWidth(), displayHeight(),
            videoFps(), currentFile() };
        reopening_ = true;
    }
    EngineJob job;
    job.work = std::move(work);
    job.done = std::move(done);
    job.isSeek = isSeek;
    reopenWorkerRunning_ = true;
    openRunning_ = true;
    startJob(queue, std::move(job));
    return true;
}

void MediaSessionBridge::engineWorker()
{
    pthread_setname_np(pthread_self(), "kvr-open");
    kvr::engine::MediaSession* last = nullptr;
    for (;;) {
        EngineJob job;
        {
            std::unique_lock queue(reopenMutex_);
            jobSession_ = nullptr;
            jobCancelled_ = false;
            jobIsOpen_ = false;
            if (reopenJobs_.empty()) {
                reopenWorkerRunning_ = false;
                openRunning_ = false;
                reopensIdle_.notify_all();
                postCall(this, [this] { reopensEnded(); });
                // Kept only while there is a medium to reopen (a failed open or a close leaves none): the next
                // job starts another thread.
                if (!reopenWorkerStop_ && last && isLoaded(static_cast<State>(static_cast<int>(last->state())))) {
                    // Marked under the same hold as the end of the run, so startJob either wakes it or finds it
                    // gone.
                    reopenWorkerWaiting_ = true;
                    reopenWake_.wait(queue, [this] { return !reopenJobs_.empty() || reopenWorkerStop_; });
                    reopenWorkerWaiting_ = false;
                }
            }
            // Told to end, it still closes what was stopped (the session may be deleted next, or go on without
            // this bridge); the rest is dropped.
            if (reopenWorkerStop_)
                std::erase_if(reopenJobs_, [](const EngineJob& job) { return job.kind != EngineJob::Kind::Close; });
            if (reopenJobs_.empty()) {
                workerAlive_ = false;
                reopensIdle_.notify_all();
                return;
            }
            job = std::move(reopenJobs_.front());
            reopenJobs_.pop_front();
            jobSession_ = job.session;
            jobIsOpen_ = job.kind == EngineJob::Kind::Open;
            // Cleared with the job taken, under the lock cancelPendingOpen raises it with.
            job.session->clearAbort();
        }
        if (job.kind == EngineJob::Kind::Open)
            waitWhileOpensHeld();
        // The window shows an open asked once the engine reports it opening (see setSession), and a close once it
        // is done. Posted in order with the states the job reports, so that a late report of the job before never
        // counts, and the medium being left never shows again.
        const uint64_t serial = job.serial;
        if (job.kind == EngineJob::Kind::Open)
            openingSerial_ = serial;
        runJob(job);
        last = job.session;
        // An open that failed before it reported Opening (an exception) has reached the engine all the same.
        const uint64_t unreported = job.kind == EngineJob::Kind::Open ? openingSerial_.exchange(0) : 0;
        if (job.kind == EngineJob::Kind::Close || unreported != 0)
            postCall(this, [this, serial] { requestReached(serial); });
        // Queued to the GUI thread after the state changes the job posted; the bridge joins this thread before it
        // goes, and its posted calls go with it.
        if (job.done)
            postCall(this, [done = std::move(job.done)] { done(); });
    }
}

void MediaSessionBridge::runJob(EngineJob& job)
{
    const char* what = job.kind == EngineJob::Kind::Open ? "open"
        : job.kind == EngineJob::Kind::Close             ? "close"
                                                         : "reopen";
    std::string why;
    try {
        std::lock_guard lock(engineMutex_);
        job.work(*job.session);
        return;
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown failure";
    }
    spdlog::error("MediaSessionBridge: {} failed: {}", what, why);
    {
        std::lock_guard queue(reopenMutex_);
        if (jobCancelled_ || !job.failed)
            return;
    }
    try {
        job.failed(std::move(why));
    } catch (...) {
        spdlog::error("MediaSessionBridge: the failure of an {} went unreported", what);
    }
}

void MediaSessionBridge::holdReopensForTests(bool hold)
{
    std::lock_guard queue(reopenMutex_);
    holdReopens_ = hold;
    reopenHoldChanged_.notify_all();
}

void MediaSessionBridge::holdOpensForTests(OpenHold where)
{
    std::lock_guard queue(reopenMutex_);
    openHold_ = where;
    reopenHoldChanged_.notify_all();
}

void MediaSessionBridge::waitWhileOpensHeld()
{
    std::unique_lock queue(reopenMutex_);
    reopenHoldChanged_.wait(
        queue, [this] { return openHold_ != OpenHold::BeforeEngine || reopenWorkerStop_ || jobCancelled_; });
}

void MediaSessionBridge::waitWhileReopensHeld()
{
    std::unique_lock queue(reopenMutex_);
    if (reopenWorkerRunning_)
        reopenHoldChanged_.wait(
            queue, [this] { return !holdReopens_ || reopenWorkerStop_ || jobCancelled_ || !reopenWorkerRunning_; });
    else if (jobIsOpen_)
        reopenHoldChanged_.wait(
            queue, [this] { return openHold_ != OpenHold::InsideOpen || reopenWorkerStop_ || jobCancelled_; });
}

void MediaSessionBridge::endReopening()
{
    reopening_ = false;
    pendingSeekUs_ = -1;
    pendingSpeed_ = 0.0;
    pendingAudioTrack_ = -2;
    pendingSubtitleTrack_ = -2;
    pendingAudioEffects_.reset();
    pendingVideoFilters_.reset();
}

bool MediaSessionBridge::waitForReopens(std::chrono::milliseconds timeout)
{
    std::unique_lock queue(reopenMutex_);
    return reopensIdle_.wait_for(queue, timeout, [this] { return !reopenWorkerRunning_; });
}

void MediaSessionBridge::reopensEnded()
{
    {
        // A later request may have started another run meanwhile; its own end follows.
        std::lock_guard queue(reopenMutex_);
        if (reopenWorkerRunning_)
            return;
    }
    if (!reopening_)
        return;
    endReopening();
    emit stateChanged();
    emit clockUsChanged();
}

MediaSessionBridge::Control MediaSessionBridge::control(
    std::function<void(kvr::engine::MediaSession&)> work, std::function<void()> done)
{
    if (!session_)
        return Control::Dropped;
    {
        std::unique_lock queue(reopenMutex_);
        EngineJob job;
        job.session = session_;
        job.work = std::move(work);
        job.done = std::move(done);
        if (reopenWorkerRunning_) {
            reopenJobs_.push_back(std::move(job));
            return Control::Queued;
        }
        // An open asked holds the engine until it plays, or is about to.
        if (openRunning_)
            return Control::Dropped;
        if (closeRequested()) {
            // A stop's close is on its way: what is set now is kept for after it.
            startJob(queue, std::move(job));
            return Control::Queued;
        }
        work = std::move(job.work);
    }
    // Only this thread starts reopens, so none can start between the look above and here.
    std::unique_lock lock(engineMutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return Control::Dropped;
    work(*session_);
    return Control::Ran;
}

MediaSessionBridge::State MediaSessionBridge::desktopState() const
{
    return reopening_ ? held_.state : state();
}

qlonglong MediaSessionBridge::desktopClockUs() const
{
    return reopening_ ? held_.clockUs : clockUs();
}

void MediaSessionBridge::refreshPausedPicture()
{
    // Only a paused picture is drawn again; a playing one shows the filters with its next frame.
    if (session_->state() != PlayerState::Paused)
        return;
    reopen([](kvr::engine::MediaSession& s) { s.refreshPausedFrame(); });
}

bool MediaSessionBridge::openCurrentIfStopped()
{
    if (!session_ || playlist_.isEmpty())
        return false;
    bool stopped = false;
    if (casting()) {
        const State s = state();
        stopped = s == Idle || s == Error;
    } else {
        const State s = engineState();
        stopped = s == Idle || s == Closed || s == Error;
    }
    if (!stopped)
        return false;
    const int index = playlistIndex_ >= 0 && playlistIndex_ < playlist_.size() ? playlistIndex_ : 0;
    return openEntry(index);
}

bool MediaSessionBridge::refusedAsLive(const QString& text)
{
    if (casting() || !session_ || !loadedAsSeen() || session_->canSeek())
        return false;
    emit osd(text);
    return true;
}

void MediaSessionBridge::play()
{
    if (casting()) {
        if (state() == Idle)
            openCurrentIfStopped();
        else
            remote_->play();
        return;
    }
    // A reopen passes through Idle: that is no stop to open the entry again from.
    if (!reopening_ && openCurrentIfStopped())
        return;
    control([](kvr::engine::MediaSession& s) { s.play(); });
}

void MediaSessionBridge::pause()
{
    if (casting()) {
        remote_->pause();
        return;
    }
    control([](kvr::engine::MediaSession& s) { s.pause(); });
}

void MediaSessionBridge::togglePlayPause()
{
    if (casting()) {
        // A receiver's state changes only with its next status: a second press while the first is on its way
        // goes by what that one asked for, not by what the receiver still says.
        const int requested = remote_->requestedState();
        const State s = requested >= 0 ? static_cast<State>(requested) : state();
        if (s == Idle || s == Error)
            openCurrentIfStopped();
        else if (s == Playing)
            remote_->pause();
        else
            remote_->play();
        return;
    }
    if (!reopening_ && openCurrentIfStopped())
        return;
    // Read when it runs: after a reopen the session is back in the state it had before.
    control([](kvr::engine::MediaSession& s) {
        switch (s.state()) {
        case PlayerState::Prepared:
            s.play();
            break;
        case PlayerState::Playing:
            s.pause();
            break;
        case PlayerState::Paused:
            s.resume();
            break;
        default:
            break;
        }
    });
}

void MediaSessionBridge::stop()
{
    castLeft_ = {};
    if (casting()) {
        remoteCarries_ = false;
        remote_->stopPlayback();
        return;
    }
    saveResumePosition();
    cancelPendingOpen();
    pendingResumeUs_ = 0;
    // Closed on the open thread, after whatever it has to let go of: the window shows the stop at once.
    if (session_)
        startClose();
    mediaInfoPath_.clear();
    audioTracks_.clear();
    subtitleTracks_.clear();
    chapters_.clear();
    coverArtUrl_.clear();
    mediaTitle_.clear();
    mediaArtist_.clear();
    mediaAlbum_.clear();
    emit tracksChanged();
    emit mediaInfoChanged();
}

void MediaSessionBridge::seekUs(qlonglong target_us)
{
    if (casting()) {
        remote_->seek(std::max<qlonglong>(target_us, 0));
        emit clockUsChanged();
        return;
    }
    if (refusedAsLive(tr("This input is live: it cannot seek")))
        return;
    const bool started = reopen([target_us](kvr::engine::MediaSession& s) { s.seek(target_us); },
        [this] {
            endHandled_ = false;
            emit clockUsChanged();
        },
        true);
    if (!started)
        return;
    const qlonglong duration = durationUs();
    pendingSeekUs_ = std::clamp<qlonglong>(target_us, 0, duration > 0 ? duration : std::max<qlonglong>(target_us, 0));
    endHandled_ = false;
    emit clockUsChanged();
}

void MediaSessionBridge::seekFraction(double f)
{
    if (!casting() && !session_)
        return;
    const qlonglong d = durationUs();
    if (d < 1)
        return;
    if (std::isnan(f))
        f = 0.0;
    seekUs(static_cast<qlonglong>(static_cast<double>(d) * std::clamp(f, 0.0, 1.0)));
}

void MediaSessionBridge::seekRelative(qlonglong delta_us)
{
    if (!casting() && !session_)
        return;
    if (!hasMedia())
        return;
    // A held key steps on from the target still on its way, not from where the picture is now.
    const qlonglong c = casting() ? remote_->position() : pendingSeekUs_ >= 0 ? pendingSeekUs_ : session_->clockUs();
    qlonglong t = std::max<qlonglong>(0, c + delta_us);
    const qlonglong d = durationUs();
    if (d > 0 && t > d)
        t = d;
    seekUs(t);
}

void MediaSessionBridge::stepFrame(bool forward)
{
    if (casting()) {
        emit osd(tr("Frame stepping is not available while casting"));
        return;
    }
    // The size reads 0 inside a reopen; the step itself checks again when it runs.
    if (!session_ || (!reopening_ && (session_->videoWidth() <= 0 || session_->videoHeight() <= 0)))
        return;
    if (refusedAsLive(tr("This input is live: it cannot step frames")))
        return;
    const bool started = reopen([forward](kvr::engine::MediaSession& s) { s.stepFrame(forward); },
        [this] {
            endHandled_ = false;
            emit clockUsChanged();
        });
    if (!started)
        return;
    endHandled_ = false;
    emit clockUsChanged();
}

// At the end of an entry: the same entry again (repeat one) or the next one when the playlist plays on.
// False when nothing was opened.
bool MediaSessionBridge::openAfterEnd()
{
    if (repeatMode_ == RepeatOne && playlistIndex_ >= 0) {
        openEntry(playlistIndex_);
        return true;
    }
    if (playPlaylist_) {
        const int next = nextIndex();
        if (next >= 0) {
            openEntry(next);
            return true;
        }
    }
    return false;
}

} // namespace kvr::ui

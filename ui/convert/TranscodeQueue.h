#pragma once

#include "engine/BlockedCallWaker.h"
#include "engine/convert/Transcoder.h"
#include "ui/PathCalls.h"

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kvr::engine {
class OutputClaim;
} // namespace kvr::engine

namespace kvr::ui {

// The persistent conversion queue ("Converter" in QML): jobs run on worker threads and survive a restart in
// the queue file. Everything here runs on the GUI thread.
class TranscodeQueue : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList jobs READ jobs NOTIFY jobsChanged)
    Q_PROPERTY(QVariantMap capabilities READ capabilities NOTIFY capabilitiesChanged)
    Q_PROPERTY(int running READ running NOTIFY jobsChanged)
    Q_PROPERTY(int pending READ pending NOTIFY jobsChanged)
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY settingsChanged)
    Q_PROPERTY(int concurrency READ concurrency WRITE setConcurrency NOTIFY settingsChanged)
    Q_PROPERTY(bool keepPartial READ keepPartial WRITE setKeepPartial NOTIFY settingsChanged)
    Q_PROPERTY(QString filenamePattern READ filenamePattern WRITE setFilenamePattern NOTIFY settingsChanged)
    Q_PROPERTY(QVariantMap lastSettings READ lastSettings NOTIFY settingsChanged)
    Q_PROPERTY(QString unavailable READ unavailable CONSTANT)

public:
    // How one run of a job ended.
    struct RunEnd {
        bool ok = false;
        bool cancelled = false;
        QString message;
        // The conversion created or truncated the output: a partial file there is its own.
        bool outputOpened = false;
        // The file it left there, the one file a clean-up may remove.
        engine::OutputFileId outputFile;
        // Refused: another conversion's file is at the output, so the job follows its collision rule again.
        bool outputExists = false;
    };

    // What a job's worker ended with, shared with it. The worker posts its end as well; shutdown, which may come
    // before that post is delivered, applies what is kept here instead.
    struct WorkerResult {
        mutable std::mutex mutex;
        bool ended = false; // set with the rest, once the conversion has returned
        RunEnd end;
        // The worker is done with the queue (it has posted its end, or kept it back) and is about to end.
        bool returned = false;
        std::condition_variable returnedChanged;
        // Set by a quit that left the worker to the process's end: it no longer reaches the queue, which may be
        // gone by the time it comes back.
        bool abandoned = false;
        // The conversion's right to create its output, which such a quit takes back; set before the worker starts.
        std::shared_ptr<engine::OutputClaim> claim;
    };

    struct Job {
        int id = 0;
        QString input; // native separators
        QString output; // native separators
        QVariantMap settings;
        QString state = QStringLiteral("pending"); // "pending", "running", "done", "failed", "cancelled"
        double progress = 0;
        double speed = 0;
        double eta = -1;
        double fps = 0;
        qint64 bytes = 0;
        int pass = 1;
        int passes = 1;
        QString error;
        // The file this job last left at its output (its result, or a partial file kept), or the one a run is
        // writing there (partial): the only file there that a later run of it may replace.
        engine::OutputFileId made;
        // Made when the job starts and shared with its worker thread.
        std::shared_ptr<std::atomic<bool>> cancel;
        // Made when the job starts and filled by its worker when the conversion returns.
        std::shared_ptr<WorkerResult> result;
    };

    explicit TranscodeQueue(QObject* parent = nullptr);
    // A queue for a process that does not run the queue file (another process of the player does): it starts
    // empty, takes no job and writes nothing.
    struct WithoutStore { };
    explicit TranscodeQueue(WithoutStore, QObject* parent = nullptr);
    ~TranscodeQueue() override;

    // Raises the cancellation of every running job when cancelRunning is set, joins every worker and applies each
    // worker's result, whether or not its posted end has arrived: a job that finished is done, one that failed
    // failed, and only a job the quit cut short goes back to pending (deleting, unless keepPartial is set, what
    // it left: the job starts again from the beginning). Saves the queue file.
    // A worker blocked in its input (a FIFO without writer or data) is woken out of the call until it returns.
    // With processEnds (the quit of a process that ends next), a worker still not back after about 1 s is left
    // to the process's end and its job stored pending: a stalled "hard" network mount wakes for SIGKILL only.
    void shutdown(bool cancelRunning, bool processEnds = false);

    // Tests only: while set, a worker keeps its end to the shared result and posts nothing, as when the quit comes
    // in the event-loop turn its end would have been delivered in. heldEnds() counts the ends kept back so.
    void setHoldEnds(bool hold) { holdEnds_.store(hold); }
    int heldEnds() const { return heldEnds_.load(); }
    // Workers that a quit of this process left behind and that have not come back yet.
    static int leftWorkersOut();

    QVariantList jobs() const;
    // What can be written: the lists "video", "audio", "containers" and "hardware". Empty until the engine's
    // capability probe (test encodes, up to seconds) has answered on a worker thread; capabilitiesChanged
    // announces the lists. The first read starts the probe.
    QVariantMap capabilities() const;
    int running() const;
    int pending() const;
    bool paused() const { return paused_; }
    int concurrency() const { return concurrency_; }
    bool keepPartial() const { return keepPartial_; }
    QString filenamePattern() const { return filenamePattern_; }
    QVariantMap lastSettings() const { return lastSettings_; }
    // Why this queue takes no job, for the user; empty when it takes them.
    QString unavailable() const;

    // A changed value is stored under "convert/" and announced; an unchanged one does nothing.
    void setPaused(bool paused);
    void setConcurrency(int concurrency); // held to 1 .. 4
    void setKeepPartial(bool keepPartial);
    void setFilenamePattern(const QString& pattern); // trimmed; blank gives the default

public slots:
    // Queues one job per input ("file:" URLs or paths) and returns how many were added.
    int addJobs(const QStringList& inputs, const QVariantMap& settings);
    // The output path a job for this input would get, before any collision is settled; a "filenamePattern" in
    // settings stands in for the stored pattern.
    QString plannedOutput(const QString& input, const QVariantMap& settings) const;
    // Duration and tracks of a local file, read beside the calling thread, which waits a moment at most (the file
    // may be on a mount that does not answer): then "pending" is set and probed brings the answer once it comes.
    QVariantMap probe(const QString& input) const;
    // Empty when the container can hold the codecs, else the sentence to show.
    QString checkCodecs(const QString& container, const QString& video, const QString& audio) const;
    void cancel(int id);
    void retry(int id);
    void remove(int id);
    void move(int id, int delta);
    void clearFinished();
    void openOutputFolder(int id);
    QVariantMap jobSettings(int id) const;

signals:
    void jobsChanged();
    void settingsChanged();
    void capabilitiesChanged();
    // After the job's final state is set and the queue saved; message is the output's file name on success,
    // otherwise the job's error text.
    void jobFinished(int id, bool ok, const QString& message);
    // What probe read of input after it had answered "pending".
    void probed(const QString& input, const QVariantMap& info);

private:
    TranscodeQueue(QObject* parent, bool withStore);
    // Starts the capability probe on its worker unless it has started already.
    void probeCapabilities() const;
    Job* findJob(int id);
    const Job* findJob(int id) const;
    // Right before a job starts: when a file it did not make is at its output now, or another conversion (of this
    // process or another) writes it, the job follows its collision rule again: a free name when it renames, skipped
    // (false, failed with its error set) when it skips. Under "overwrite" only a file being written fails it.
    bool settleOutput(Job& job);
    // At a retry: a rule that renames gives the job a free name when another job writes its output or a file it
    // did not make is there.
    void settleName(Job& job) const;
    // The name a job's numbers count from: the planned name its output is, or was numbered from, so that a second
    // rename gives "x (3)" rather than "x (2) (2)". A name planned otherwise (an older pattern) counts from itself.
    QString numberedFrom(const Job& job) const;
    // Starts, in queue order and up to the concurrency, the pending jobs; announces the list in any case.
    void schedule();
    // Turns a pending job into a running one on a worker thread of its own; false (the job then failed) when
    // the thread cannot be made.
    bool start(Job& job);
    // The worker's body: converts and posts the outcome back. Nothing but the queue's address is used here.
    static void runWorker(TranscodeQueue* queue, int id, engine::TranscodeOptions options,
        std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<WorkerResult> kept);
    void applyProgress(int id, const engine::TranscodeProgress& report);
    // The file at a running job's output became its own (created, or taken at the end of a run under another name).
    void noteOutputMade(int id, const engine::OutputFileId& made, const std::shared_ptr<std::atomic<bool>>& flag);
    // The end of one run of a job, on the GUI thread. `flag` tells that run from a later one of the same job.
    void onJobFinished(int id, const RunEnd& end, const std::shared_ptr<std::atomic<bool>>& flag);
    // A run's end applied to its job: the final state and error, and its partial file deleted unless kept. A run
    // refused for another conversion's file at its output leaves the job pending, to settle its name again.
    void applyEnd(Job& job, const RunEnd& end);

    // A started job's worker thread and what it ends with.
    struct Worker {
        std::thread thread;
        std::shared_ptr<WorkerResult> result;
    };
    // Waits, waking the worker while its flag is up, until it has returned, or until the deadline when one is
    // given; true once it has.
    static bool awaitReturn(const Worker& worker, const std::chrono::steady_clock::time_point* deadline);
    // Waits for the worker to return and joins it.
    void finishWorker(Worker& worker);
    // Lets a worker that does not come back run on alone; it touches nothing of the queue from then on.
    void leaveWorker(Worker& worker);

    QString queueFilePath() const;
    // The ids in use (every job's and every worker's) and the lowest that may be free, so that a batch of fresh
    // ids costs one walk of the list, not one per id.
    struct IdPool {
        std::unordered_set<int> taken;
        int lowestFree = 1;
    };
    IdPool idPool() const;
    // An id no job or worker holds: the next in turn, or once those have run out, the lowest free one. The pool
    // counts it as taken from then on; the caller gives it to a job.
    int freshId(IdPool& pool);
    void loadQueue();
    void saveQueue() const;

    // False in a process that must not touch the queue file: nothing is read, written or started.
    const bool withStore_;
    std::vector<Job> jobList_;
    // Each started job's worker, keyed by job id, until its end has been handled.
    std::map<int, Worker> workers_;
    // Wakes a worker whose job is cancelled out of a blocking read or open of its input.
    engine::BlockedCallWaker waker_;
    int nextId_ = 1;
    bool paused_ = false;
    int concurrency_ = 1;
    bool keepPartial_ = false;
    QString filenamePattern_;
    QVariantMap lastSettings_;
    // The queue file as last read or written, so an unchanged queue is not written again.
    mutable QByteArray savedQueue_;
    QSettings settingsStore_;
    // Coalesces progress reports into one jobsChanged per 500 ms.
    QTimer changeTimer_;
    // The probe's answer as QML reads it, and its worker (joinable from its start until this object goes).
    QVariantMap capabilities_;
    mutable std::thread capabilitiesWorker_;
    std::atomic<bool> holdEnds_ { false };
    mutable PathCalls probes_ { this };
    std::atomic<int> heldEnds_ { 0 };
};

} // namespace kvr::ui

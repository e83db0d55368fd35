#include "ui/convert/TranscodeQueue.h"

#include "engine/LeftThreads.h"
#include "engine/convert/MediaProbe.h"
#include "engine/convert/OutputClaim.h"
#include "engine/convert/Transcoder.h"
#include "ui/convert/TranscodeSettings.h"
#include "ui/PathCalls.h"
#include "ui/PostedCall.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <exception>
#include <mutex>
#include <system_error>

namespace kvr::ui {

namespace {

const QString kPausedKey = QStringLiteral("convert/paused");
const QString kConcurrencyKey = QStringLiteral("convert/concurrency");
const QString kKeepPartialKey = QStringLiteral("convert/keepPartial");
const QString kPatternKey = QStringLiteral("convert/pattern");
const QString kLastKey = QStringLiteral("convert/last");

// How long a quit that ends the process waits for workers that their wakes do not bring back: with the rest of the
// quit's bounds, a process held by a silent mount still ends within three seconds.
constexpr std::chrono::milliseconds kLeaveWorkerAfter { 1000 };

// The workers quits left behind, for the whole process: they may outlive every queue, so the list is never freed.
std::mutex leftMutex;
std::vector<std::shared_ptr<TranscodeQueue::WorkerResult>>& leftWorkers()
{
    static auto* const list = new std::vector<std::shared_ptr<TranscodeQueue::WorkerResult>>();
    return *list;
}

const QString kPending = QStringLiteral("pending");
const QString kRunning = QStringLiteral("running");
const QString kDone = QStringLiteral("done");
const QString kFailed = QStringLiteral("failed");
const QString kCancelled = QStringLiteral("cancelled");

// Where a path writes, as the file system sees it: the file itself when one is there, else the nearest of its
// folders that exists and the rest of the path. A folder and a link to it give one key; names that differ only
// in letter case give two, as the file system tells them apart.
struct OutputKey {
    dev_t device = 0;
    ino_t inode = 0;
    QByteArray rest;
    bool operator<(const OutputKey& other) const
    {
        return std::tie(device, inode, rest) < std::tie(other.device, other.inode, other.rest);
    }
    bool operator==(const OutputKey& other) const
    {
        return device == other.device && inode == other.inode && rest == other.rest;
    }
};

// The queue's looks at the jobs' files run beside the window (PathCalls): an output or a folder on a mount that
// stopped answering holds a thread of its own, never the window's. What does not answer at once counts as not there.
PathCalls& queuePaths()
{
    static auto* const calls = new PathCalls(nullptr);
    return *calls;
}

template <typename T> T askPath(const QString& path, T otherwise, std::function<T()> call)
{
    return queuePaths().ask<T>(path, std::move(call)).value_or(std::move(otherwise));
}

OutputKey lookUpOutputKey(const QString& path);

// The name alone: the key of a path that does not answer.
OutputKey nameKey(const QString& path)
{
    return { 0, 0, QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath())) };
}

OutputKey outputKey(const QString& path)
{
    return askPath<OutputKey>(path, nameKey(path), [path] { return lookUpOutputKey(path); });
}

// One file, by its name or by what the name leads to. A look that answered late on a busy machine keys a path by
// its name alone, so a key alone could tell one file apart from itself.
bool sameOutput(const QString& a, const QString& b)
{
    return nameKey(a) == nameKey(b) || outputKey(a) == outputKey(b);
}

OutputKey lookUpOutputKey(const QString& path)
{
    QByteArray at = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    QByteArray rest;
    for (;;) {
        struct stat info { };
        if (::stat(at.constData(), &info) == 0)
            return { info.st_dev, info.st_ino, rest };
        const qsizetype slash = at.lastIndexOf('/');
        if (slash < 0 || at == "/")
            return { 0, 0, at + rest };
        rest.prepend(at.mid(slash));
        at.truncate(slash == 0 ? 1 : slash);
    }
}

// Each output by its name and by what the name leads to (see sameOutput).
using OutputKeys = std::set<OutputKey>;

void addKeys(OutputKeys& keys, const QString& path)
{
    keys.insert(nameKey(path));
    keys.insert(outputKey(path));
}

bool holds(const OutputKeys& keys, const QString& path)
{
    return keys.count(nameKey(path)) > 0 || keys.count(outputKey(path)) > 0;
}

// The outputs of the jobs that will still write (pending or running), but `except`.
OutputKeys outputsToWrite(const std::vector<TranscodeQueue::Job>& jobs, const TranscodeQueue::Job* except = nullptr)
{
    OutputKeys keys;
    for (const TranscodeQueue::Job& job : jobs) {
        if (&job != except && (job.state == QLatin1String("pending") || job.state == QLatin1String("running")))
            addKeys(keys, job.output);
    }
    return keys;
}

// Something is there, a link to nowhere as well; not a path that does not answer.
bool nameExists(const QString& path)
{
    return askPath<bool>(path, false, [path] {
        struct stat info { };
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
    });
}

// Taken: something is there, or a job that will still write it.
bool nameTaken(const QString& path, const OutputKeys& writing)
{
    return nameExists(path) || holds(writing, path);
}

// folder/base<insert>.suffix, from the parts of path.
QString withInsert(const QString& path, const QString& insert)
{
    const QFileInfo info(path);
    return QDir::toNativeSeparators(
        info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + insert + QLatin1Char('.') + info.suffix());
}

// The first name "<base> (n).<ext>" (n from 2) after taken that nothing takes. Given the first taken name (see
// numberedFrom), numbers never nest.
QString freeName(const QString& taken, const OutputKeys& writing)
{
    for (int n = 2;; ++n) {
        const QString name = withInsert(taken, QStringLiteral(" (%1)").arg(n));
        if (!nameTaken(name, writing))
            return name;
    }
}

QString collisionOf(const TranscodeQueue::Job& job)
{
    return job.settings.value(QStringLiteral("collision"), QStringLiteral("rename")).toString();
}

// A file the job did not leave there itself, as it left it, is at its output (or a link to nowhere).
bool othersFileAt(const TranscodeQueue::Job& job)
{
    if (!nameExists(job.output))
        return false;
    const std::string bytes = pathBytes(job.output);
    const std::optional<engine::OutputFileId> there = queuePaths().ask<engine::OutputFileId>(
        job.output, [bytes] { return engine::Transcoder::outputFileId(bytes); });
    return there && !job.made.matches(*there);
}

TranscodeQueue::RunEnd runEndOf(const engine::TranscodeResult& result)
{
    return { result.ok, result.cancelled, QString::fromStdString(result.message), result.outputOpened,
        result.outputFile, result.outputExists };
}

QStringList toStringList(const std::vector<std::string>& names)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(names.size()));
    for (const std::string& name : names)
        list.append(QString::fromStdString(name));
    return list;
}

QString trackLabel(const engine::TrackInfo& track)
{
    QString label = QString::fromStdString(track.title);
    if (!track.language.empty()) {
        if (!label.isEmpty())
            label += QStringLiteral(" · ");
        label += QString::fromStdString(track.language);
    }
    if (label.isEmpty())
        label = TranscodeQueue::tr("Track %1").arg(track.streamIndex);
    return label + QStringLiteral("  (%1)").arg(QString::fromStdString(track.codec));
}

// Deletes what a failed or cancelled conversion left at path: the file `written` alone, unless another conversion
// writes it by now. The file of a worker a quit left running is its own (it holds it), and goes in any case. True
// when it went.
bool removePartialOutput(const QString& path, const engine::OutputFileId& written, bool writtenByLeftWorker = false)
{
    const QByteArray name = QFile::encodeName(path);
    // Not answering, the file stays where it is.
    return askPath<bool>(path, false, [name, written, writtenByLeftWorker] {
        struct stat info { };
        if (!writtenByLeftWorker)
            return engine::Transcoder::removeOutputFile(name.toStdString(), written);
        return ::lstat(name.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(name.constData()) == 0;
    });
}

} // namespace

TranscodeQueue::TranscodeQueue(QObject* parent)
    : TranscodeQueue(parent, true)
{
}

TranscodeQueue::TranscodeQueue(WithoutStore, QObject* parent)
    : TranscodeQueue(parent, false)
{
}

TranscodeQueue::TranscodeQueue(QObject* parent, bool withStore)
    : QObject(parent)
    , withStore_(withStore)
    , filenamePattern_(QLatin1String(kDefaultFilenamePattern))
{
    paused_ = settingsStore_.value(kPausedKey, false).toBool();
    concurrency_ = std::clamp(settingsStore_.value(kConcurrencyKey, 1).toInt(), 1, 4);
    keepPartial_ = settingsStore_.value(kKeepPartialKey, false).toBool();
    filenamePattern_ = settingsStore_.value(kPatternKey, filenamePattern_).toString();
    lastSettings_ = settingsStore_.value(kLastKey).toMap();

    changeTimer_.setInterval(500);
    changeTimer_.setSingleShot(true);
    // A coarse timer may fire a little early; progress must never be announced more than twice a second.
    changeTimer_.setTimerType(Qt::PreciseTimer);
    connect(&changeTimer_, &QTimer::timeout, this, &TranscodeQueue::jobsChanged);

    if (!withStore_)
        return;
    loadQueue();
    // Pending jobs start once the event loop runs, not while the application is still being built.
    QTimer::singleShot(0, this, &TranscodeQueue::schedule);
}

TranscodeQueue::~TranscodeQueue()
{
    shutdown(true);
    // The probe cannot be cut short; its answer, posted to this object, is dropped with it.
    if (capabilitiesWorker_.joinable())
        capabilitiesWorker_.join();
}

void TranscodeQueue::shutdown(bool cancelRunning, bool processEnds)
{
    // The jobs whose cancel this quit raised: a cancel the user asked for earlier stays the user's.
    std::vector<int> cutByQuit;
    if (cancelRunning) {
        for (Job& job : jobList_) {
            if (job.state == kRunning && job.cancel && !job.cancel->exchange(true))
                cutByQuit.push_back(job.id);
        }
        waker_.nudge();
    }
    // One bound for all: the workers are woken together.
    const auto deadline = std::chrono::steady_clock::now() + kLeaveWorkerAfter;
    for (auto& [id, worker] : workers_) {
        if (processEnds && !awaitReturn(worker, &deadline))
            leaveWorker(worker);
        else
            finishWorker(worker);
    }
    workers_.clear();
    for (Job& job : jobList_) {
        if (job.state != kRunning)
            continue;
        // Every worker has ended, posted end delivered or not, or was left: its result, if any, is here.
        bool ended = false;
        RunEnd end;
        if (job.result) {
            const std::lock_guard<std::mutex> lock(job.result->mutex);
            ended = job.result->ended;
            end = job.result->end;
        }
        const bool byQuit = std::find(cutByQuit.begin(), cutByQuit.end(), job.id) != cutByQuit.end();
        if (ended && !(end.cancelled && byQuit)) {
            applyEnd(job, end);
            continue;
        }
        // Cut short by the quit, or left to the process's end: the next start runs it again from the beginning,
        // unless the user had cancelled it (a cancel no wake brought to its worker is a cancel all the same).
        // A worker left running creates no output from here on; one it created goes (unless partial files are
        // kept), whenever it was made.
        const bool cancelledByUser = !byQuit && job.cancel && job.cancel->load();
        job.state = cancelledByUser ? kCancelled : kPending;
        if (cancelledByUser)
            job.error = tr("Cancelled");
        const bool created = job.result && job.result->claim && job.result->claim->withdraw(!keepPartial_);
        if (end.outputOpened)
            job.made = end.outputFile;
        if (!keepPartial_ && (end.outputOpened || created) && removePartialOutput(job.output, end.outputFile, !ended))
            job.made = {};
        job.cancel.reset();
        job.result.reset();
    }
    saveQueue();
}

QString TranscodeQueue::unavailable() const
{
    return withStore_ ? QString() : tr("Conversions run in another window of the player; this one only plays.");
}

QVariantList TranscodeQueue::jobs() const
{
    QVariantList list;
    list.reserve(static_cast<qsizetype>(jobList_.size()));
    for (const Job& job : jobList_) {
        const QString summary = QStringLiteral("%1 · %2 / %3")
                                    .arg(job.settings.value(QStringLiteral("container")).toString().toUpper(),
                                        job.settings.value(QStringLiteral("videoCodec")).toString(),
                                        job.settings.value(QStringLiteral("audioCodec")).toString());
        list.append(QVariantMap {
            { QStringLiteral("id"), job.id },
            { QStringLiteral("input"), job.input },
            { QStringLiteral("output"), job.output },
            { QStringLiteral("name"), QFileInfo(job.output).fileName() },
            { QStringLiteral("state"), job.state },
            { QStringLiteral("progress"), job.progress },
            { QStringLiteral("speed"), job.speed },
            { QStringLiteral("eta"), job.eta },
            { QStringLiteral("fps"), job.fps },
            { QStringLiteral("bytes"), job.bytes },
            { QStringLiteral("pass"), job.pass },
            { QStringLiteral("passes"), job.passes },
            { QStringLiteral("error"), job.error },
            { QStringLiteral("summary"), summary },
        });
    }
    return list;
}

QVariantMap TranscodeQueue::capabilities() const
{
    probeCapabilities();
    return capabilities_;
}

void TranscodeQueue::probeCapabilities() const
{
    if (capabilitiesWorker_.joinable() || !capabilities_.isEmpty())
        return;
    // The engine's first answer runs its test encodes and holds the caller until they end (a dialog opened on
    // the GUI thread froze for their length); later answers are the stored record. Const: the first read of
    // the property starts it.
    auto* queue = const_cast<TranscodeQueue*>(this);
    const auto publish = [queue](const engine::TranscodeCapabilities& caps) {
        queue->capabilities_ = {
            { QStringLiteral("video"), toStringList(caps.videoCodecs) },
            { QStringLiteral("audio"), toStringList(caps.audioCodecs) },
            { QStringLiteral("containers"), toStringList(caps.containers) },
            { QStringLiteral("hardware"), toStringList(caps.hardwareEncoders) },
        };
        emit queue->capabilitiesChanged();
    };
    try {
        capabilitiesWorker_ = std::thread([queue, publish] {
            pthread_setname_np(pthread_self(), "kvr-caps-wait");
            try {
                engine::TranscodeCapabilities caps = engine::Transcoder::capabilities();
                postCall(queue, [publish, caps = std::move(caps)] { publish(caps); });
            } catch (...) {
                // Only memory can run out here (the probe keeps its own failures); the lists then stay empty.
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: the answer is waited for here, as it always was.
        publish(engine::Transcoder::capabilities());
    }
}

int TranscodeQueue::running() const
{
    return static_cast<int>(
        std::count_if(jobList_.begin(), jobList_.end(), [](const Job& job) { return job.state == kRunning; }));
}

int TranscodeQueue::pending() const
{
    return static_cast<int>(
        std::count_if(jobList_.begin(), jobList_.end(), [](const Job& job) { return job.state == kPending; }));
}

void TranscodeQueue::setPaused(bool paused)
{
    if (paused == paused_)
        return;
    paused_ = paused;
    settingsStore_.setValue(kPausedKey, paused);
    emit settingsChanged();
    if (!paused)
        schedule();
}

void TranscodeQueue::setConcurrency(int concurrency)
{
    concurrency = std::clamp(concurrency, 1, 4);
    if (concurrency == concurrency_)
        return;
    concurrency_ = concurrency;
    settingsStore_.setValue(kConcurrencyKey, concurrency);
    emit settingsChanged();
    schedule();
}

void TranscodeQueue::setKeepPartial(bool keepPartial)
{
    if (keepPartial == keepPartial_)
        return;
    keepPartial_ = keepPartial;
    settingsStore_.setValue(kKeepPartialKey, keepPartial);
    emit settingsChanged();
}

// A pattern as the queue keeps it: trimmed, and the default for a blank one.
static QString keptPattern(const QString& pattern)
{
    const QString value = pattern.trimmed();
    return value.isEmpty() ? QLatin1String(kDefaultFilenamePattern) : value;
}

void TranscodeQueue::setFilenamePattern(const QString& pattern)
{
    const QString value = keptPattern(pattern);
    if (value == filenamePattern_)
        return;
    filenamePattern_ = value;
    settingsStore_.setValue(kPatternKey, value);
    emit settingsChanged();
}

int TranscodeQueue::addJobs(const QStringList& inputs, const QVariantMap& settings)
{
    if (!withStore_)
        return 0;
    lastSettings_ = settings;
    settingsStore_.setValue(kLastKey, settings);
    emit settingsChanged();

    const QString collision = settings.value(QStringLiteral("collision"), QStringLiteral("rename")).toString();
    int added = 0;
    IdPool ids = idPool();
    OutputKeys writing = outputsToWrite(jobList_);
    for (const QString& text : inputs) {
        const QString input = QDir::toNativeSeparators(localPathOf(text));
        QString output = plannedOutput(input, settings);
        // Never write over the input itself, whatever the pattern says.
        if (sameOutput(output, input))
            output = withInsert(output, QStringLiteral("_converted"));
        if (nameTaken(output, writing)) {
            if (collision == QLatin1String("skip"))
                continue;
            if (collision == QLatin1String("rename"))
                output = freeName(output, writing);
        }
        addKeys(writing, output);
        Job job;
        job.id = freshId(ids);
        job.input = input;
        job.output = output;
        job.settings = settings;
        jobList_.push_back(std::move(job));
        ++added;
    }
    saveQueue();
    emit jobsChanged();
    schedule();
    return added;
}

QString TranscodeQueue::plannedOutput(const QString& input, const QVariantMap& settings) const
{
    const QFileInfo inputInfo(localPathOf(input));
    const QString container = settings.value(QStringLiteral("container"), QStringLiteral("mp4")).toString();
    QString folder = localPathOf(settings.value(QStringLiteral("destination")).toString());
    if (folder.isEmpty())
        folder = inputInfo.absolutePath();

    QString format = settings.value(QStringLiteral("videoCodec")).toString();
    if (format == QLatin1String("none"))
        format = settings.value(QStringLiteral("audioCodec")).toString();
    // A pattern still being typed (the dialog's preview) goes by the same rule as a stored one.
    const QString patternKey = QStringLiteral("filenamePattern");
    QString name
        = settings.contains(patternKey) ? keptPattern(settings.value(patternKey).toString()) : filenamePattern_;
    name.replace(QLatin1String("{name}"), inputInfo.completeBaseName());
    name.replace(QLatin1String("{format}"), format);
    name.replace(QLatin1String("{quality}"), qualityWord(settings.value(QStringLiteral("quality"), 2).toInt()));
    name.replace(QLatin1String("{ext}"), extensionForContainer(container));
    if (!name.contains(QLatin1Char('.')))
        name += QLatin1Char('.') + extensionForContainer(container);
    return QDir::toNativeSeparators(QFileInfo(QDir(folder), name).absoluteFilePath());
}

namespace {
QVariantMap probeFile(const QString& input);
} // namespace

QVariantMap TranscodeQueue::probe(const QString& input) const
{
    auto* queue = const_cast<TranscodeQueue*>(this);
    const std::optional<QVariantMap> info = probes_.ask<QVariantMap>(
        input, [input] { return probeFile(input); },
        [queue, input](const QVariantMap& late) { emit queue->probed(input, late); });
    return info.value_or(QVariantMap { { QStringLiteral("ok"), false }, { QStringLiteral("pending"), true } });
}

namespace {

QVariantMap probeFile(const QString& input)
{
    const QString path = QDir::toNativeSeparators(localPathOf(input));
    const engine::MediaInfo info = engine::probeMedia(QFile::encodeName(path).toStdString());
    QVariantList audio;
    QVariantList subtitles;
    bool hasVideo = false;
    for (const engine::TrackInfo& track : info.tracks) {
        if (track.kind != 1 && track.kind != 2) {
            hasVideo = true;
            continue;
        }
        const QVariantMap entry {
            { QStringLiteral("id"), track.streamIndex },
            { QStringLiteral("label"), trackLabel(track) },
            { QStringLiteral("bitmap"), track.bitmap },
        };
        (track.kind == 1 ? audio : subtitles).append(entry);
    }
    return {
        { QStringLiteral("ok"), !info.tracks.empty() },
        { QStringLiteral("durationUs"), static_cast<qint64>(info.durationUs) },
        { QStringLiteral("hasVideo"), hasVideo },
        { QStringLiteral("audio"), audio },
        { QStringLiteral("subtitles"), subtitles },
    };
}

} // namespace

QString TranscodeQueue::checkCodecs(const QString& container, const QString& video, const QString& audio) const
{
    return QString::fromStdString(
        engine::Transcoder::validate(container.toStdString(), video.toStdString(), audio.toStdString()));
}

void TranscodeQueue::cancel(int id)
{
    Job* job = findJob(id);
    if (!job)
        return;
    if (job->state == kRunning && job->cancel) {
        // The worker reports the end; until then the job stays running. A worker blocked in its input is woken
        // out of the call.
        job->cancel->exchange(true);
        waker_.nudge();
        return;
    }
    if (job->state != kPending)
        return;
    job->state = kCancelled;
    job->error = tr("Cancelled");
    saveQueue();
    emit jobsChanged();
}

void TranscodeQueue::retry(int id)
{
    Job* job = findJob(id);
    if (!job || job->state == kRunning || job->state == kPending)
        return;
    job->state = kPending;
    job->progress = 0;
    job->error.clear();
    settleName(*job);
    saveQueue();
    schedule();
}

void TranscodeQueue::remove(int id)
{
    Job* job = findJob(id);
    if (!job)
        return;
    if (job->state == kRunning) {
        cancel(id);
        return;
    }
    jobList_.erase(jobList_.begin() + (job - jobList_.data()));
    saveQueue();
    emit jobsChanged();
}

void TranscodeQueue::move(int id, int delta)
{
    Job* job = findJob(id);
    if (!job)
        return;
    const qint64 from = job - jobList_.data();
    const qint64 to = std::clamp<qint64>(from + delta, 0, static_cast<qint64>(jobList_.size()) - 1);
    if (to == from)
        return;
    Job moved = std::move(*job);
    jobList_.erase(jobList_.begin() + from);
    jobList_.insert(jobList_.begin() + to, std::move(moved));
    saveQueue();
    emit jobsChanged();
}

void TranscodeQueue::clearFinished()
{
    std::erase_if(jobList_, [](const Job& job) { return job.state == kDone || job.state == kCancelled; });
    saveQueue();
    emit jobsChanged();
}

void TranscodeQueue::openOutputFolder(int id)
{
    const Job* job = findJob(id);
    if (!job)
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(job->output).absolutePath()));
}

QVariantMap TranscodeQueue::jobSettings(int id) const
{
    const Job* job = findJob(id);
    if (!job)
        return {};
    QVariantMap settings = job->settings;
    settings.insert(QStringLiteral("input"), job->input);
    return settings;
}

TranscodeQueue::Job* TranscodeQueue::findJob(int id)
{
    auto it = std::find_if(jobList_.begin(), jobList_.end(), [id](const Job& job) { return job.id == id; });
    return it == jobList_.end() ? nullptr : &*it;
}

const TranscodeQueue::Job* TranscodeQueue::findJob(int id) const
{
    return const_cast<TranscodeQueue*>(this)->findJob(id);
}

bool TranscodeQueue::settleOutput(Job& job)
{
    // The name was free when the job was queued (or last ran); since then a --convert, another process of the
    // player, a later job or a run that a quit left behind may have written it, or be writing it now.
    const std::string bytes = pathBytes(job.output);
    const bool busy
        = askPath<bool>(job.output, false, [bytes] { return engine::Transcoder::outputBeingWritten(bytes); });
    const QString collision = collisionOf(job);
    const bool byRule = collision == QLatin1String("rename") || collision == QLatin1String("skip");
    if (!busy && (!byRule || !othersFileAt(job)))
        return true;
    if (collision == QLatin1String("rename")) {
        job.output = freeName(numberedFrom(job), outputsToWrite(jobList_, &job));
        job.made = {};
        return true;
    }
    job.state = kFailed;
    job.error = collision == QLatin1String("skip")
        ? tr("Skipped: %1 already exists").arg(QFileInfo(job.output).fileName())
        : QString::fromStdString(engine::Transcoder::outputBeingWrittenMessage(pathBytes(job.output)));
    return false;
}

void TranscodeQueue::settleName(Job& job) const
{
    if (collisionOf(job) != QLatin1String("rename"))
        return;
    const OutputKeys writing = outputsToWrite(jobList_, &job);
    if (holds(writing, job.output) || othersFileAt(job)) {
        job.output = freeName(numberedFrom(job), writing);
        job.made = {};
    }
}

QString TranscodeQueue::numberedFrom(const Job& job) const
{
    // Only names: nothing here touches the file system.
    const QString planned = plannedOutput(job.input, job.settings);
    for (const QString& base : { planned, withInsert(planned, QStringLiteral("_converted")) }) {
        if (job.output == base)
            return base;
        const QFileInfo info(base);
        const QString head
            = QDir::toNativeSeparators(info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + " (");
        const QString tail = QStringLiteral(").") + info.suffix();
        if (!job.output.startsWith(head) || !job.output.endsWith(tail)
            || job.output.size() <= head.size() + tail.size())
            continue;
        bool number = false;
        const int n
            = QStringView(job.output).mid(head.size(), job.output.size() - head.size() - tail.size()).toInt(&number);
        if (number && n >= 2)
            return base;
    }
    return job.output;
}

void TranscodeQueue::schedule()
{
    // A thread that cannot be made fails its job; those are reported once the walk is over, so that a slot of
    // jobFinished never sees the list half walked.
    std::vector<std::pair<int, QString>> failed;
    bool renamed = false;
    if (!paused_) {
        int count = running();
        for (size_t i = 0; i < jobList_.size() && count < concurrency_; ++i) {
            Job& job = jobList_[i];
            if (job.state != kPending)
                continue;
            // Two muxers writing one file corrupt it: the job waits for the other, and nothing behind it may
            // overtake it.
            const bool outputBusy = std::any_of(jobList_.begin(), jobList_.end(),
                [&job](const Job& other) { return other.state == kRunning && sameOutput(other.output, job.output); });
            if (outputBusy)
                break;
            const QString planned = job.output;
            if (!settleOutput(job)) {
                failed.emplace_back(job.id, job.error);
                continue;
            }
            if (job.output != planned)
                renamed = true;
            if (start(job))
                ++count;
            else
                failed.emplace_back(job.id, job.error);
        }
    }
    if (!failed.empty() || renamed)
        saveQueue();
    emit jobsChanged();
    for (const auto& [id, error] : failed)
        emit jobFinished(id, false, error);
}

bool TranscodeQueue::start(Job& job)
{
    job.state = kRunning;
    job.progress = 0;
    job.error.clear();
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.result = std::make_shared<WorkerResult>();
    engine::TranscodeOptions options = toTranscodeOptions(job.input, job.output, job.settings);
    // A file the job did not make that appears at its output meanwhile is left alone: the job settles its name
    // again instead.
    const QString collision = collisionOf(job);
    options.keepOtherFiles = collision == QLatin1String("rename") || collision == QLatin1String("skip");
    options.ownOutput = job.made;
    options.keepPartial = keepPartial_;
    job.result->claim = std::make_shared<engine::OutputClaim>();
    options.outputClaim = job.result->claim;

    const auto previous = workers_.find(job.id);
    if (previous != workers_.end()) {
        finishWorker(previous->second);
        workers_.erase(previous);
    }
    try {
        // The thread gets its own copies: a reference into jobList_ dangles once the list grows.
        Worker worker { std::thread(
                            &TranscodeQueue::runWorker, this, job.id, std::move(options), job.cancel, job.result),
            job.result };
        waker_.watch(worker.thread.native_handle(), job.cancel);
        workers_.emplace(job.id, std::move(worker));
    } catch (const std::system_error& e) {
        job.state = kFailed;
        job.error = QStringLiteral("thread: ") + QString::fromLocal8Bit(e.what());
        job.cancel.reset();
        job.result.reset();
        return false;
    }
    return true;
}

void TranscodeQueue::runWorker(TranscodeQueue* queue, int id, engine::TranscodeOptions options,
    std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<WorkerResult> kept)
{
    pthread_setname_np(pthread_self(), "kvr-convert");
    // Here, not on the window's thread: the folder may be on a mount that does not answer. An unusable folder shows
    // as the conversion's own failure to open the output.
    QDir().mkpath(QFileInfo(QFile::decodeName(QByteArray::fromStdString(options.output))).absolutePath());
    // Only posts reach the queue from here; everything the GUI thread applies is a copy.
    engine::TranscodeResult result;
    try {
        const engine::TranscodeProgressCallback progress = [queue, id, kept](const engine::TranscodeProgress& report) {
            const std::lock_guard<std::mutex> lock(kept->mutex);
            if (!kept->abandoned)
                postCall(queue, [queue, id, report] { queue->applyProgress(id, report); });
        };
        options.onOutputMade = [queue, id, kept, cancel](const engine::OutputFileId& made) {
            const std::lock_guard<std::mutex> lock(kept->mutex);
            if (!kept->abandoned)
                postCall(queue, [queue, id, made, cancel] { queue->noteOutputMade(id, made, cancel); });
        };
        result = engine::Transcoder::transcode(options, &progress, cancel.get());
    } catch (const std::exception& e) {
        result = {};
        result.message = std::string("convert: ") + e.what();
    } catch (...) {
        result = {};
        result.message = "convert: unknown error";
    }
    // Everything from here runs under the lock: a quit that leaves this worker behind sets abandoned under it, and
    // the queue may be gone from then on.
    const std::lock_guard<std::mutex> lock(kept->mutex);
    try {
        kept->end = runEndOf(result);
        kept->ended = true;
    } catch (...) {
        // Out of memory for the message: the end stays unknown and shutdown runs the job again.
    }
    if (!kept->abandoned && queue->holdEnds_.load()) {
        ++queue->heldEnds_;
    } else if (!kept->abandoned) {
        try {
            postCall(queue, [queue, id, result, cancel] { queue->onJobFinished(id, runEndOf(result), cancel); });
        } catch (...) {
            // Out of memory while posting: the job stays "running" until shutdown, but the process lives.
        }
    }
    kept->returned = true;
    kept->returnedChanged.notify_all();
    if (kept->abandoned)
        engine::noteLeftThreadEnded();
}

bool TranscodeQueue::awaitReturn(const Worker& worker, const std::chrono::steady_clock::time_point* deadline)
{
    if (!worker.result)
        return true;
    WorkerResult& result = *worker.result;
    std::unique_lock<std::mutex> lock(result.mutex);
    if (!deadline) {
        result.returnedChanged.wait(lock, [&result] { return result.returned; });
        return true;
    }
    return result.returnedChanged.wait_until(lock, *deadline, [&result] { return result.returned; });
}

void TranscodeQueue::finishWorker(Worker& worker)
{
    if (!worker.thread.joinable())
        return;
    // Woken while it blocks, until it has returned; only then may its id stop being watched.
    awaitReturn(worker, nullptr);
    waker_.unwatch(worker.thread.native_handle());
    worker.thread.join();
}

void TranscodeQueue::leaveWorker(Worker& worker)
{
    if (!worker.thread.joinable())
        return;
    if (worker.result) {
        bool back = false;
        {
            const std::lock_guard<std::mutex> lock(worker.result->mutex);
            back = worker.result->returned;
            if (!back) {
                worker.result->abandoned = true;
                // One count of every thread the process leaves: its end closes every descriptor, waits for none.
                engine::noteThreadLeft();
            }
        }
        // Came back after all: joined as any other.
        if (back) {
            finishWorker(worker);
            return;
        }
    }
    // Before the detach: a detached thread that ends frees its id for another.
    waker_.unwatch(worker.thread.native_handle());
    worker.thread.detach();
    if (worker.result) {
        try {
            const std::lock_guard<std::mutex> lock(leftMutex);
            leftWorkers().push_back(worker.result);
        } catch (...) {
            // Out of memory: the worker goes uncounted, nothing else.
        }
    }
}

int TranscodeQueue::leftWorkersOut()
{
    const std::lock_guard<std::mutex> lock(leftMutex);
    // Taking each one's lock also orders what a worker that came back did before whatever this thread does next.
    std::erase_if(leftWorkers(), [](const std::shared_ptr<WorkerResult>& result) {
        const std::lock_guard<std::mutex> resultLock(result->mutex);
        return result->returned;
    });
    return static_cast<int>(leftWorkers().size());
}

void TranscodeQueue::applyProgress(int id, const engine::TranscodeProgress& report)
{
    Job* job = findJob(id);
    if (!job || job->state != kRunning)
        return;
    job->progress = report.fraction;
    job->speed = report.speed;
    job->eta = report.etaSeconds;
    job->fps = report.rate;
    job->bytes = report.bytes;
    job->pass = report.pass;
    job->passes = report.passes;
    if (!changeTimer_.isActive())
        changeTimer_.start();
}

void TranscodeQueue::noteOutputMade(
    int id, const engine::OutputFileId& made, const std::shared_ptr<std::atomic<bool>>& flag)
{
    Job* job = findJob(id);
    if (!job || job->state != kRunning || job->cancel != flag)
        return;
    // Stored at once: after a crash the file at the output is still known for the job's own, and is written again.
    job->made = made;
    saveQueue();
}

void TranscodeQueue::onJobFinished(int id, const RunEnd& end, const std::shared_ptr<std::atomic<bool>>& flag)
{
    Job* job = findJob(id);
    // shutdown already took this run back (the job is pending again, or running anew): its end changes nothing.
    if (job && (job->state != kRunning || job->cancel != flag))
        return;
    const auto worker = workers_.find(id);
    if (worker != workers_.end()) {
        // The thread has posted its end, so this join is short.
        finishWorker(worker->second);
        workers_.erase(worker);
    }
    if (!job) {
        schedule();
        return;
    }
    applyEnd(*job, end);
    saveQueue();
    if (job->state != kPending)
        emit jobFinished(id, end.ok, end.ok ? QFileInfo(job->output).fileName() : job->error);
    schedule();
}

void TranscodeQueue::applyEnd(Job& job, const RunEnd& end)
{
    // What this run left at the output is the job's own from now on; before that, the file there is the user's,
    // or the good result of an earlier run.
    if (end.outputOpened)
        job.made = end.outputFile;
    if (end.ok) {
        job.state = kDone;
        job.progress = 1.0;
        job.eta = 0;
    } else if (end.outputExists && !end.cancelled) {
        job.state = kPending;
        job.progress = 0;
        job.made = {};
    } else {
        if (end.cancelled) {
            job.state = kCancelled;
            job.error = tr("Cancelled");
        } else {
            job.state = kFailed;
            job.error = end.message;
        }
        if (!keepPartial_ && end.outputOpened && removePartialOutput(job.output, end.outputFile))
            job.made = {};
    }
    job.cancel.reset();
    job.result.reset();
}

} // namespace kvr::ui

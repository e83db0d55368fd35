// The queue file: the jobs in queue order as one compact JSON array, so they survive a restart.
#include "ui/convert/TranscodeQueue.h"

#include "engine/Logging.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <climits>
#include <unordered_set>

namespace kvr::ui {

namespace {

// Ids run from 1 up to one below the largest int, so that the id after any of them is still an int.
constexpr int kLastId = INT_MAX - 1;

// The file a job left at its output, as text ("<device>:<inode>:<size>:<modified ns>", or "<device>:<inode>:partial"
// for one a run was writing): JSON numbers are doubles, which do not hold every inode.
QString madeText(const engine::OutputFileId& made)
{
    if (!made.known())
        return {};
    if (made.partial)
        return QStringLiteral("%1:%2:partial").arg(made.device).arg(made.inode);
    return QStringLiteral("%1:%2:%3:%4").arg(made.device).arg(made.inode).arg(made.size).arg(made.modifiedNs);
}

engine::OutputFileId madeOf(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    engine::OutputFileId made;
    bool ok[4] = {};
    if (parts.size() == 3 && parts[2] == QLatin1String("partial")) {
        made = { parts[0].toULongLong(&ok[0]), parts[1].toULongLong(&ok[1]) };
        made.partial = true;
        ok[2] = ok[3] = true;
    } else if (parts.size() == 4) {
        made = { parts[0].toULongLong(&ok[0]), parts[1].toULongLong(&ok[1]), parts[2].toLongLong(&ok[2]),
            parts[3].toLongLong(&ok[3]) };
    }
    return ok[0] && ok[1] && ok[2] && ok[3] ? made : engine::OutputFileId {};
}

} // namespace

TranscodeQueue::IdPool TranscodeQueue::idPool() const
{
    IdPool pool;
    pool.taken.reserve(jobList_.size() + workers_.size());
    for (const Job& job : jobList_)
        pool.taken.insert(job.id);
    for (const auto& worker : workers_)
        pool.taken.insert(worker.first);
    return pool;
}

int TranscodeQueue::freshId(IdPool& pool)
{
    int id = 0;
    if (nextId_ >= 1 && nextId_ <= kLastId && pool.taken.count(nextId_) == 0) {
        id = nextId_++;
    } else {
        // Only a queue file with ids near the end gets here. Ids are only taken while a pool lives, so the lowest
        // free one never moves back.
        while (pool.lowestFree < kLastId && pool.taken.count(pool.lowestFree) > 0)
            ++pool.lowestFree;
        id = pool.lowestFree;
    }
    pool.taken.insert(id);
    return id;
}

QString TranscodeQueue::queueFilePath() const
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    return folder + QStringLiteral("/transcode_queue.json");
}

void TranscodeQueue::loadQueue()
{
    QFile file(queueFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    savedQueue_ = file.readAll();
    const QJsonArray array = QJsonDocument::fromJson(savedQueue_).array();
    for (const QJsonValue& value : array) {
        const QJsonObject object = value.toObject();
        Job job;
        job.id = object.value(QLatin1String("id")).toInt(0);
        job.input = object.value(QLatin1String("input")).toString();
        job.output = object.value(QLatin1String("output")).toString();
        job.settings = object.value(QLatin1String("settings")).toObject().toVariantMap();
        job.state = object.value(QLatin1String("state")).toString();
        if (job.state == QLatin1String("running"))
            job.state = QStringLiteral("pending");
        job.progress = job.state == QLatin1String("done") ? 1.0 : 0.0;
        job.error = object.value(QLatin1String("error")).toString();
        job.made = madeOf(object.value(QLatin1String("made")).toString());
        if (job.id >= 1 && job.id <= kLastId)
            nextId_ = std::max(nextId_, job.id + 1);
        jobList_.push_back(std::move(job));
    }
    // Two jobs of one id would share one worker slot and one end report, an id of 0 or below cannot be told
    // from none, and one too large leaves no room for the next: such ids get fresh ones after all the others.
    // Every stored id counts as taken: a later job's keeps its own, and a renumbered job's old one is either out
    // of range or still held by the job it repeats.
    IdPool pool = idPool();
    std::unordered_set<int> seen;
    int renumbered = 0;
    for (Job& job : jobList_) {
        if (job.id <= 0 || job.id > kLastId || !seen.insert(job.id).second) {
            job.id = freshId(pool);
            seen.insert(job.id);
            ++renumbered;
        }
    }
    if (renumbered > 0)
        engine::logWarning("TranscodeQueue: {} jobs of the queue file had no id of their own; renumbered", renumbered);
}

void TranscodeQueue::saveQueue() const
{
    if (!withStore_)
        return;
    QJsonArray array;
    for (const Job& job : jobList_) {
        // A job cut short runs again from the start next time.
        const QString state = job.state == QLatin1String("running") ? QStringLiteral("pending") : job.state;
        QJsonObject object {
            { QStringLiteral("error"), job.error },
            { QStringLiteral("id"), job.id },
            { QStringLiteral("input"), job.input },
            { QStringLiteral("output"), job.output },
            { QStringLiteral("settings"), QJsonObject::fromVariantMap(job.settings) },
            { QStringLiteral("state"), state },
        };
        // Only where there is one: a queue without such files reads as it always did.
        if (job.made.known())
            object.insert(QStringLiteral("made"), madeText(job.made));
        array.append(object);
    }
    // Each write waits for the disk; the queue is saved at every change and again at quit, when mostly nothing
    // changed since.
    const QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Compact);
    if (bytes == savedQueue_ && QFile::exists(queueFilePath()))
        return;
    QSaveFile file(queueFilePath());
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(bytes);
    if (file.commit())
        savedQueue_ = bytes;
}

} // namespace kvr::ui

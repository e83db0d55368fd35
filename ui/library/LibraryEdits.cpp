#include "engine/convert/TagWriter.h"
#include "platform/Trash.h"
#include "ui/PostedCall.h"
#include "ui/library/Library.h"
#include "ui/library/LibraryScanner.h"
#include "ui/library/SearchRow.h"
#include "ui/library/Statement.h"
#include "ui/library/Transaction.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ui::library {

namespace {

std::vector<qint64> toIds(const QVariantList& ids)
{
    std::vector<qint64> out;
    out.reserve(size_t(ids.size()));
    for (const QVariant& id : ids)
        out.push_back(id.toLongLong());
    return out;
}

// Every row that belongs to one source; its tracks and videos rows follow through their foreign keys.
// Playlist entries name files by uri and stay.
bool removeSourceRows(Database& db, Transaction& tx, const std::vector<qint64>& ids)
{
    static const char* const statements[] = {
        "DELETE FROM search WHERE rowid = ?1",
        "DELETE FROM source_tags WHERE source_id = ?1",
        "DELETE FROM source_ratings WHERE source_id = ?1",
        "DELETE FROM play_stats WHERE source_id = ?1",
        "DELETE FROM play_history WHERE source_id = ?1",
        "DELETE FROM user_meta WHERE source_id = ?1",
        "DELETE FROM sources WHERE id = ?1",
    };
    for (const qint64 id : ids) {
        for (const char* sql : statements) {
            Statement remove = db.prepare(sql);
            remove.bindInt64(1, id);
            if (!tx.run(remove))
                return false;
        }
    }
    return true;
}

// The tag keys written into a file, each with the item field that gives its value and the user's own value
// of that field in sources.
constexpr struct {
    const char* tag;
    const char* field;
    const char* override;
} fileTags[] = {
    { "title", "title", "u_title" },
    { "artist", "artist", "u_artist" },
    { "album_artist", "album_artist", "u_album_artist" },
    { "album", "album", "u_album" },
    { "date", "year", "u_year" },
    { "genre", "genre", "u_genre" },
    { "composer", "composer", "u_composer" },
    { "track", "track_number", "u_track" },
};

// A failure as the list of a write-back shows it: the file, where it is, and why it was not written.
QString namedFailure(const std::string& path, const QString& error)
{
    return QStringLiteral("%1: %2").arg(
        QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(path))), error);
}

// Never two writes of one file at once, as a write-back on its worker and a single write here could be: each
// would take the other's temporary file for one a crash left.
std::mutex fileWriteMutex;

} // namespace

bool Library::writeOneFile(const FileTags& file, Database& records, QString& error, const std::atomic<bool>* cancel)
{
    const std::lock_guard lock(fileWriteMutex);
    if (cancel && *cancel)
        return false;
    engine::TagWriteOptions options;
    options.cancel = cancel;
    // Noted before the file exists and dropped once it is gone: a kill in between leaves the note, and the next
    // start removes the file.
    options.temporaryCreating = [&records](const std::string& path) {
        Statement note = records.prepare("INSERT OR REPLACE INTO tag_temporary_files(path) VALUES(?1)");
        note.bindBlob(1, QByteArray::fromStdString(path));
        return note.run();
    };
    options.temporaryGone = [&records](const std::string& path) {
        Statement drop = records.prepare("DELETE FROM tag_temporary_files WHERE path = ?1");
        drop.bindBlob(1, QByteArray::fromStdString(path));
        drop.run();
    };
    // Only a file the library noted as its own may be removed from under a temporary name.
    options.ownTemporaryFile = [&records](const std::string& path) {
        Statement noted = records.prepare("SELECT COUNT(*) FROM tag_temporary_files WHERE path = ?1");
        noted.bindBlob(1, QByteArray::fromStdString(path));
        return noted.next() && noted.columnInt64(0) > 0;
    };
    std::string message;
    if (engine::writeTags(file.path, file.tags, message, options))
        return true;
    error = QString::fromStdString(message);
    return false;
}

void Library::removeLeftTemporaryFiles()
{
    // A write-back of ours notes its file a moment before it makes it: a note without a file may be one of those
    // while a write-back runs. The next maintenance comes after it.
    if (tagWriter)
        return;
    std::vector<QByteArray> paths;
    {
        Statement select = db.prepare("SELECT path FROM tag_temporary_files");
        while (select.next())
            paths.emplace_back(select.columnUtf8(0).toByteArray());
    }
    Statement drop = db.prepare("DELETE FROM tag_temporary_files WHERE path = ?1");
    for (const QByteArray& path : paths) {
        // Beside a media file, maybe on a mount that does not answer: asked beside the window, and kept for the next
        // maintenance when it does not answer.
        const std::string bytes = path.toStdString();
        const std::optional<engine::LeftTemporaryFile> left = pathCalls.ask<engine::LeftTemporaryFile>(
            QFile::decodeName(path), [bytes] { return engine::removeLeftTemporaryFile(bytes); });
        if (!left)
            continue;
        switch (*left) {
        case engine::LeftTemporaryFile::Removed:
            qInfo().noquote() << "library: removed the left-over" << QFile::decodeName(path);
            break;
        case engine::LeftTemporaryFile::Absent:
            break;
        case engine::LeftTemporaryFile::InUse:
            continue;
        case engine::LeftTemporaryFile::Failed:
            qWarning().noquote() << "library: cannot remove the left-over" << QFile::decodeName(path);
            continue;
        }
        drop.reset();
        drop.bindBlob(1, path);
        drop.run();
    }
}

const QHash<QString, Library::EditableField>& Library::editableFields()
{
    static const QHash<QString, EditableField> fields = [] {
        const EditableField table[] = {
            { "title", "u_title", false },
            { "artist", "u_artist", false },
            { "album", "u_album", false },
            { "album_artist", "u_album_artist", false },
            { "year", "u_year", true },
            { "genre", "u_genre", false },
            { "track", "u_track", true },
            { "composer", "u_composer", false },
            { "category", "u_category", false },
            { "show", "u_show", false },
            { "season", "u_season", true },
            { "episode", "u_episode", true },
        };
        QHash<QString, EditableField> hash;
        for (const EditableField& field : table)
            hash.insert(QString::fromLatin1(field.key), field);
        return hash;
    }();
    return fields;
}

bool Library::refreshSearchIndex(Database& db, Transaction& tx, qint64 sourceId)
{
    Statement drop = db.prepare(searchRow::dropSql);
    Statement read = db.prepare(searchRow::readSql());
    Statement insert = db.prepare(searchRow::insertSql);
    return searchRow::write(tx, drop, read, insert, sourceId);
}

QVariantMap Library::item(qlonglong id) const
{
    Statement select = db.prepare(QStringLiteral("SELECT %1 FROM items WHERE id = ?1").arg(itemColumns));
    select.bindInt64(1, id);
    if (!select.next())
        return {};
    QVariantMap map;
    for (int i = 0; i < select.columnCount(); ++i)
        map.insert(select.columnName(i), select.columnValue(i));

    Statement tags = db.prepare("SELECT group_concat(tag, ', ') FROM source_tags WHERE source_id = ?1");
    tags.bindInt64(1, id);
    map.insert(QStringLiteral("tags"), tags.next() ? tags.columnText(0) : QString());

    Statement original = db.prepare(
        "SELECT COALESCE(t.title, v.title), ar.name, al.title, COALESCE(t.year, v.year), g.name, s.extra_json "
        "FROM sources s LEFT JOIN tracks t ON t.source_id=s.id LEFT JOIN videos v ON v.source_id=s.id "
        "LEFT JOIN artists ar ON ar.id=t.artist_id LEFT JOIN albums al ON al.id=t.album_id "
        "LEFT JOIN genres g ON g.id=COALESCE(t.genre_id, v.genre_id) WHERE s.id=?1");
    original.bindInt64(1, id);
    if (original.next()) {
        map.insert(QStringLiteral("original"),
            QVariantMap {
                { QStringLiteral("title"), original.columnText(0) },
                { QStringLiteral("artist"), original.columnText(1) },
                { QStringLiteral("album"), original.columnText(2) },
                { QStringLiteral("year"), original.columnInt64(3) },
                { QStringLiteral("genre"), original.columnText(4) },
            });
        if (!original.isNull(5)) {
            const QJsonDocument extra = QJsonDocument::fromJson(original.columnText(5).toUtf8());
            map.insert(QStringLiteral("extra"), extra.isObject() ? extra.object().toVariantMap() : QVariantMap());
        }
    }
    return map;
}

QStringList Library::urisFor(const QVariantList& ids) const
{
    QStringList uris;
    Statement select = db.prepare("SELECT uri FROM sources WHERE id = ?1");
    for (const qint64 id : toIds(ids)) {
        select.reset();
        select.bindInt64(1, id);
        if (select.next())
            uris << select.columnText(0);
    }
    return uris;
}

void Library::setRating(const QVariantList& ids, int stars)
{
    const int rating = qBound(0, stars, 5) * 20;
    bool saved = false;
    {
        Transaction tx(db);
        // Only for sources that exist: a rating row left for an unknown id would pass to whatever source is
        // given that id later.
        Statement insert = db.prepare("INSERT OR REPLACE INTO source_ratings(source_id, rating) "
                                      "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM sources WHERE id = ?1)");
        for (const qint64 id : toIds(ids)) {
            insert.reset();
            insert.bindInt64(1, id).bindInt64(2, rating);
            if (!tx.run(insert))
                break;
        }
        saved = tx.commit();
    }
    bumpRevision();
    if (!saved)
        reportSaveFailure();
}

void Library::setTags(const QVariantList& ids, const QString& commaSeparated, bool append)
{
    QStringList tags;
    for (const QString& part : commaSeparated.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString tag = part.trimmed();
        if (!tag.isEmpty())
            tags << tag;
    }

    bool saved = false;
    {
        Transaction tx(db);
        Statement clear = db.prepare("DELETE FROM source_tags WHERE source_id = ?1");
        // The tag column compares without ASCII case, so a tag the source has in another case is skipped. As
        // with ratings, an unknown id gets no rows.
        Statement insert = db.prepare("INSERT OR IGNORE INTO source_tags(source_id, tag) "
                                      "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM sources WHERE id = ?1)");
        for (const qint64 id : toIds(ids)) {
            if (!append) {
                clear.reset();
                clear.bindInt64(1, id);
                tx.run(clear);
            }
            for (const QString& tag : std::as_const(tags)) {
                insert.reset();
                insert.bindInt64(1, id).bindText(2, tag);
                tx.run(insert);
            }
            if (!refreshSearchIndex(db, tx, id))
                break;
        }
        saved = tx.commit();
    }
    bumpRevision();
    if (!saved)
        reportSaveFailure();
}

void Library::editMetadata(const QVariantList& ids, const QVariantMap& fields)
{
    const std::vector<qint64> sourceIds = toIds(ids);
    bool saved = false;
    {
        Transaction tx(db);
        for (auto entry = fields.constBegin(); entry != fields.constEnd() && tx.ok(); ++entry) {
            const auto field = editableFields().constFind(entry.key());
            if (field == editableFields().constEnd())
                continue;
            Statement update = db.prepare(
                QStringLiteral("UPDATE sources SET %1 = ?1 WHERE id = ?2").arg(QLatin1String(field->column)));
            const QString value = entry.value().toString().trimmed();
            for (const qint64 id : sourceIds) {
                update.reset();
                // An empty value drops the override, so the value read from the file shows again.
                if (value.isEmpty())
                    update.bindNull(1);
                else if (field->integer)
                    update.bindInt64(1, value.toLongLong(nullptr, 10));
                else
                    update.bindText(1, value);
                update.bindInt64(2, id);
                if (!tx.run(update))
                    break;
            }
        }
        for (const qint64 id : sourceIds) {
            if (!refreshSearchIndex(db, tx, id))
                break;
        }
        saved = tx.commit();
    }
    bumpRevision();
    if (!saved)
        reportSaveFailure();
}

bool Library::fileTagsFor(qlonglong id, FileTags& file)
{
    const QVariantMap shown = item(id);
    if (shown.isEmpty()) {
        file.error = tr("Not in the library");
        return false;
    }

    // Only the fields the user set: every other tag stays as the file holds it (the tag writer copies them).
    // The shown values of the others are the library's readings of the file, or stand-ins for a tag it lacks
    // (an album artist taken from the artist, a title from the file name), and would add or rewrite tags.
    QStringList overrides;
    for (const auto& pair : fileTags)
        overrides << QString::fromLatin1(pair.override);
    Statement select = db.prepare(QStringLiteral("SELECT %1 FROM sources WHERE id = ?1").arg(overrides.join(u',')));
    select.bindInt64(1, id);
    if (!select.next()) {
        file.error = tr("Not in the library");
        return false;
    }
    for (int i = 0; i < int(std::size(fileTags)); ++i) {
        if (select.isNull(i))
            continue;
        const QString value = shown.value(QString::fromLatin1(fileTags[i].field)).toString();
        if (!value.isEmpty() && value != QLatin1String("0"))
            file.tags.emplace_back(fileTags[i].tag, value.toStdString());
    }
    file.path = QFile::encodeName(shown.value(QStringLiteral("uri")).toString()).toStdString();
    return true;
}

QString Library::writeTagsToFile(qlonglong id)
{
    FileTags file;
    if (!fileTagsFor(id, file))
        return file.error;
    QString error;
    if (writeOneFile(file, db, error, nullptr))
        return QString();
    return error;
}

int Library::writeTagsToFiles(const QVariantList& ids)
{
    TagWriteBatch write { ++lastTagBatch, {} };
    for (const qint64 id : toIds(ids)) {
        FileTags file;
        fileTagsFor(id, file);
        write.files.push_back(std::move(file));
    }
    queuedTagWrites.push_back(std::move(write));
    startTagWrite();
    return lastTagBatch;
}

void Library::startTagWrite()
{
    if (tagWriter || queuedTagWrites.empty())
        return;
    auto files = std::make_shared<std::vector<FileTags>>(std::move(queuedTagWrites.front().files));
    const int batch = queuedTagWrites.front().batch;
    queuedTagWrites.pop_front();
    // A cancelled write-back is a quit's: the files not reached stay as they were, and nobody waits for the texts.
    const QString path = dbPath;
    tagWriter
        = std::make_unique<WorkerThread>("kvr-tagwrite", [this, batch, files, path](const std::atomic<bool>& cancel) {
              // A connection of the worker's own, for the notes of its temporary files.
              Database records;
              records.open(path);
              QStringList errors;
              for (const FileTags& file : *files) {
                  if (cancel)
                      return;
                  QString error;
                  if (!file.error.isEmpty())
                      errors << file.error;
                  else if (!writeOneFile(file, records, error, &cancel))
                      errors << namedFailure(file.path, error);
              }
              if (!cancel)
                  postCall(this, [this, batch, errors] { onTagsWritten(batch, errors); });
          });
}

void Library::onTagsWritten(int batch, const QStringList& errors)
{
    // The worker may not have returned yet: it is joined when the next write-back ends (the one before it, long
    // ended, is joined now) or by the destructor.
    endedTagWriter = std::move(tagWriter);
    startTagWrite();
    emit tagsWritten(batch, errors);
}

void Library::removeSources(const QVariantList& ids)
{
    bool saved = false;
    {
        Transaction tx(db);
        removeSourceRows(db, tx, toIds(ids));
        saved = tx.commit();
    }
    bumpRevision();
    if (!saved)
        reportSaveFailure();
}

QString Library::deleteFiles(const QVariantList& ids)
{
    // Only the rows of files that went to the trash leave the library: a file that stayed on disk keeps its
    // rating, tags and history instead of coming back bare at the next scan.
    std::vector<qint64> trashed;
    QStringList failed;
    QStringList waiting;
    // Each move is made beside the window: a file on a mount that does not answer waits there, and goes to the trash
    // (and out of the library) once it answers. The files after it in its folder are not waited for at all.
    QSet<QString> silentFolders;
    {
        Statement select = db.prepare("SELECT uri FROM sources WHERE id = ?1");
        for (const qint64 id : toIds(ids)) {
            select.reset();
            select.bindInt64(1, id);
            if (!select.next())
                continue;
            const QString uri = select.columnText(0);
            const QString folder = QFileInfo(uri).path();
            std::function<TrashMove()> move = [uri] {
                TrashMove made;
                made.moved = platform::moveToTrash(uri, &made.error);
                return made;
            };
            std::function<void(TrashMove)> late
                = [this, id, uri](const TrashMove& made) { trashedLate(id, uri, made); };
            std::optional<TrashMove> made;
            if (silentFolders.contains(folder))
                pathCalls.askLater<TrashMove>(uri, std::move(move), std::move(late));
            else
                made = pathCalls.ask<TrashMove>(uri, std::move(move), std::move(late));
            if (!made) {
                silentFolders.insert(folder);
                waiting << QFileInfo(uri).fileName();
            } else if (made->moved) {
                trashed.push_back(id);
            } else {
                qWarning().noquote() << "library:" << made->error;
                failed << QFileInfo(uri).fileName();
            }
        }
    }

    bool saved = false;
    {
        Transaction tx(db);
        removeSourceRows(db, tx, trashed);
        saved = tx.commit();
    }
    bumpRevision();
    if (!saved)
        reportSaveFailure();
    QStringList said;
    if (!failed.isEmpty())
        said << tr("Could not delete: %1").arg(failed.join(QStringLiteral(", ")));
    if (!waiting.isEmpty())
        said << tr("Not answering: %1; moved to the trash once it answers").arg(waiting.join(QStringLiteral(", ")));
    return said.join(QStringLiteral(" · "));
}

void Library::trashedLate(qint64 id, const QString& uri, const TrashMove& made)
{
    if (!made.moved) {
        qWarning().noquote() << "library:" << made.error;
        emit notice(tr("Could not delete: %1").arg(QFileInfo(uri).fileName()));
        return;
    }
    bool saved = false;
    {
        Transaction tx(db);
        removeSourceRows(db, tx, { id });
        saved = tx.commit();
    }
    bumpRevision();
    if (!saved)
        reportSaveFailure();
}

void Library::refreshCover(qlonglong id)
{
    Statement select = db.prepare("SELECT uri, cover_key FROM sources WHERE id = ?1");
    select.bindInt64(1, id);
    if (!select.next())
        return;
    const QString uri = select.columnText(0);
    const QString key = select.columnText(1);
    select.finalize();

    if (!key.isEmpty()) {
        // The full cover "<key>.jpg" and its sized copies "<key>_<size>.jpg", matched by name rather than by a
        // wildcard filter: "<key>*.jpg" would also take the covers of longer keys that begin with this one, and
        // a stored key is never read as a pattern.
        QDir covers(coversDir);
        const QString full = key + QStringLiteral(".jpg");
        const QString sized = key + QLatin1Char('_');
        for (const QString& name : covers.entryList({ QStringLiteral("*.jpg") }, QDir::Files, QDir::NoSort)) {
            if (name == full || (name.startsWith(sized) && name.endsWith(QLatin1String(".jpg"))))
                covers.remove(name);
        }
    }

    // With mtime 0 the next pass takes the file for changed and reads it, cover included, again.
    Statement reset = db.prepare("UPDATE sources SET mtime = 0 WHERE id = ?1");
    reset.bindInt64(1, id);
    reset.run();

    if (db.isOpen() && scanner)
        scanner->requestPaths({ QFileInfo(uri).absolutePath() });
}

} // namespace kvr::ui::library

#pragma once

#include "engine/convert/TagWriter.h"
#include "ui/library/BackupWorker.h"
#include "ui/library/Database.h"
#include "ui/library/ScanStatus.h"
#include "ui/library/WorkerThread.h"
#include "ui/PathCalls.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvr::ui::library {

class FolderWatch;
class LibraryScanner;
class Transaction;

// The media library ("Library" in QML): the folders, the scanner that keeps the database in step with them,
// and everything QML asks of the library. Lives on the GUI thread; its connection is used there only, while
// the scanner writes through its own.
class Library : public QObject {
    Q_OBJECT
    Q_CLASSINFO("QML.Element", "anonymous")
    Q_PROPERTY(QVariantList folders READ folders NOTIFY foldersChanged)
    Q_PROPERTY(QStringList excludedFolders READ excludedFolders NOTIFY foldersChanged)
    Q_PROPERTY(bool scanning READ scanning NOTIFY scanChanged)
    Q_PROPERTY(bool scanPaused READ scanPaused NOTIFY scanChanged)
    Q_PROPERTY(QVariantMap scanStatus READ scanStatus NOTIFY scanChanged)
    Q_PROPERTY(QVariantMap counts READ counts NOTIFY contentChanged)
    Q_PROPERTY(QVariantList playlists READ playlists NOTIFY playlistsChanged)
    Q_PROPERTY(int revision READ revision NOTIFY contentChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY errorChanged)
    Q_PROPERTY(int backupRetentionDays READ backupRetentionDays WRITE setBackupRetentionDays NOTIFY settingsChanged)
    Q_PROPERTY(int rescanHours READ rescanHours WRITE setRescanHours NOTIFY settingsChanged)
    Q_PROPERTY(bool backupRunning READ backupRunning NOTIFY backupRunningChanged)
    Q_PROPERTY(bool restoreRunning READ restoreRunning NOTIFY restoreRunningChanged)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY errorChanged)
    Q_PROPERTY(bool canRestore READ canRestore CONSTANT)

public:
    // How long after it is armed the start-up work (a full scan of the folders, then the maintenance pass) runs.
    static constexpr int kStartupDelayMs = 3000;

    // Arms the start-up work kStartupDelayMs from now.
    explicit Library(QObject* parent = nullptr);
    // The same with the scanner's worker at the given nice value instead of the lowest priority (tests lower it so
    // that busy loops cannot starve a pass for minutes).
    Library(QObject* parent, int scanThreadNice);
    // The library of a process that does not run it (another process of the player does): nothing is opened,
    // scanned, watched, maintained, backed up or restored, and lastError says why.
    struct WithoutStore { };
    explicit Library(WithoutStore, QObject* parent = nullptr);
    ~Library() override;

    // The cover cache (the application-data location followed by "/covers"), read by the image provider.
    QString coversDirectory() const { return coversDir; }
    // The database file, for start-up checks and tests.
    QString databasePath() const { return dbPath; }
    // Waits until the file is open and set up: it opens on a thread of its own. For whoever works on the file
    // beside this object (tests, as the scanner would).
    void waitUntilOpen() const { db.waitForOpen(); }

    // The player holds the start-up work until its window has shown its first frame, so that the scan and the
    // backup do not compete with the start: holdStartup stops the countdown, startupAfter starts it again from
    // now. Neither does anything once the work has run.
    void holdStartup();
    void startupAfter(int delayMs = kStartupDelayMs);
    // The countdown to the start-up work is running.
    bool startupPending() const { return startupTimer.isActive(); }
    // For a quit that ends the process: the countdown stops, the work under way is told to stop. The scan is not
    // waited for; a backup for a moment (about 200 ms), in which it removes what it wrote, or past which its copy
    // and part file are removed here. True when some work still runs: this object must then be left to the
    // process's end (their threads report to it). The library keeps what the scan committed.
    bool cancelWorkForExit();

    QVariantList folders() const;
    QStringList excludedFolders() const;
    bool scanning() const { return status.running; }
    bool scanPaused() const { return status.paused; }
    QVariantMap scanStatus() const;
    QVariantMap counts() const;
    QVariantList playlists() const;
    int revision() const { return revision_; }
    QString lastError() const
    {
        db.waitForOpen();
        return lastError_;
    }
    int backupRetentionDays() const
    {
        db.waitForOpen();
        return backupDays;
    }
    void setBackupRetentionDays(int days);
    int rescanHours() const
    {
        db.waitForOpen();
        return rescanHours_;
    }
    void setRescanHours(int hours);
    // A backup is being made (backupNow starts one; backupFinished ends it).
    bool backupRunning() const { return backupWorker != nullptr; }
    // A restore is being prepared (restoreBackup starts one; restoreFinished ends it).
    bool restoreRunning() const { return restoreWorker != nullptr; }
    // The library file is open here: folders, scans, edits, playlists, backups and exports work. Otherwise each
    // of them refuses, writes nothing and says why (lastError).
    bool isOpen() const { return db.isOpen(); }
    // This process runs the library, open or not: a backup can be restored (a damaged file is restored so).
    // Not in a process that only plays beside another that runs it.
    bool canRestore() const { return scanner != nullptr; }

    // One page of a library list for the list model: rows of the view params name, from offset, at most
    // limit of them; total, when given, receives the length of the whole list.
    QVariantList queryPage(const QVariantMap& params, int offset, int limit, int* total = nullptr);
    // The first limit rows of the same list, for a list read again after a change: the item views give the
    // ids of their rows alone (items true), a playlist the uris of its entries alone (entries true), the others
    // their rows. total as for queryPage.
    struct ListHead {
        bool items = false;
        bool entries = false;
        std::vector<qint64> ids;
        QStringList uris;
        QVariantList rows;
    };
    ListHead queryHead(const QVariantMap& params, int limit, int* total);
    // The item rows of ids as a page gives them, in that order; an invalid entry for an id that is gone.
    QVariantList itemsByIds(const std::vector<qint64>& ids);

    // A "file:" URL as its local file, any other text as it is, with native separators.
    static QString localPath(const QString& pathOrUrl);

    // The folder to show in the file manager: a folder row's own path, or the directory that holds an item,
    // as a file URL. Built by QUrl, so "#", "?" and "%" in a name stay part of the path. Empty for a path
    // that is empty or not absolute.
    Q_INVOKABLE QUrl folderUrl(const QString& path, bool isFolder) const;

    // The conditions of a WHERE under construction over the items view, joined with " AND ", and their
    // bound values in placeholder order, clause after clause. User text only ever travels in values.
    // One full-text query of a search, and whether the items it matches are the ones left out.
    struct FullTextTerm {
        QString query;
        bool negated = false;
    };
    // A search made of full-text terms alone: an item matches when all the terms of any one group do.
    using FullTextGroups = std::vector<std::vector<FullTextTerm>>;

    struct ClauseList {
        QStringList clauses;
        QVariantList values;
        // The search clauses again as full-text groups, when every term is one; empty otherwise.
        FullTextGroups fullText;
    };

    // One search text while it is being parsed: the expression so far, its values, the connective the
    // next term joins with and whether a NOT waits for the next term; the full-text groups as long as
    // every term has been one.
    struct SearchParse {
        QStringList parts;
        QVariantList values;
        QString connective = QStringLiteral(" AND ");
        bool pendingNot = false;
        FullTextGroups fullText;
        bool onlyFullText = true;
        // The terms of the current group (since the last OR), each as its negation, clause and values.
        QSet<QString> groupTerms;
    };

    // The search field's text as clauses: none for a text without terms, one parenthesised expression,
    // or, for unbalanced quotes or a text of keywords only, one full-text clause per word.
    static ClauseList parseSearch(const QString& text);
    // One field:value term as a clause with its values appended; false when the field or the value is not
    // understood (the caller searches the term as text). A full-text value without a character the index
    // keeps (letters, digits) is understood and gives an empty clause: there is nothing to look for.
    static bool fieldClause(const QString& field, const QString& value, QString& clause, QVariantList& values);
    // A number, comparison or range on column, scaled into the column's unit; false for anything else.
    static bool rangeClause(
        const QString& column, double scale, const QString& value, QString& clause, QVariantList& values);
    // Adds one understood term to the expression, negated when asked, joined by the pending connective.
    static void negateClause(SearchParse& parse, const QString& clause, const QVariantList& values, bool negate);
    // Whether the term repeats one of its group's (the terms that must all hold with it); notes it otherwise.
    static bool repeatsTerm(SearchParse& parse, const QString& clause, const QVariantList& values, bool negate);
    // Text as one FTS5 string: control characters as spaces, double quotes doubled, the whole enclosed in
    // double quotes.
    static QString ftsQuote(const QString& text);

    // The structured filters of the library view as clauses (genre, years, rating, format, bitrate, folder,
    // added and played within days, unplayed).
    static void applyFilters(ClauseList& where, const QVariantMap& filters);
    // "column IS ? COLLATE NOCASE" with the key's value when key holds name; IS, so a null value selects the
    // rows without one.
    static void equalsClause(ClauseList& where, const QVariantMap& key, const QString& name, const QString& column);
    // The current row of an item query as a map of column name to value, plus "type" = "item".
    static QVariantMap rowToMap(const Statement& row);

    // A grouping view: the grouped column, extra select text, its own WHERE clause and its order.
    struct GroupView {
        QString column;
        QString extra;
        QString clause;
        QString order;
    };
    static const QHash<QString, GroupView>& groupViews();
    // The "sort" keys of the item views and their ORDER BY texts.
    static const QHash<QString, QString>& sortOrders();
    // The select list of every item page.
    static const QString itemColumns;

    // A field editMetadata accepts: its key, the user-value column of sources it writes, and whether the
    // value is stored as an integer.
    struct EditableField {
        const char* key;
        const char* column;
        bool integer;
    };
    static const QHash<QString, EditableField>& editableFields();
    // Rebuilds the full-text row of one source from its effective values, inside the caller's transaction.
    static bool refreshSearchIndex(Database& db, Transaction& tx, qint64 sourceId);

public slots:
    // Folders and scans (Library.cpp, LibraryFolders.cpp).
    bool addFolder(const QString& pathOrUrl);
    void removeFolder(const QString& path);
    void excludeFolder(const QString& pathOrUrl);
    void includeFolder(const QString& path);
    void scanNow();
    void pauseScan(bool p);
    void cancelScan();

    // Items and edits (LibraryEdits.cpp).
    QVariantMap item(qlonglong id) const;
    QStringList urisFor(const QVariantList& ids) const;
    // Queries (LibraryQueries.cpp).
    QVariantList idsForQuery(const QVariantMap& params);
    void setRating(const QVariantList& ids, int stars);
    void setTags(const QVariantList& ids, const QString& commaSeparated, bool append);
    void editMetadata(const QVariantList& ids, const QVariantMap& fields);
    QString writeTagsToFile(qlonglong id);
    // The same for every id, on a worker, one file after another: the tags are read here, the files written
    // there. Returns at once with the number of this write-back; tagsWritten brings it with the failures' texts,
    // in the ids' order, once every file is done. A write-back asked while one runs follows it.
    int writeTagsToFiles(const QVariantList& ids);
    void removeSources(const QVariantList& ids);
    QString deleteFiles(const QVariantList& ids);
    void refreshCover(qlonglong id);
    // Play statistics (LibraryExports.cpp): one play of uri, playedUs microseconds long.
    void recordPlay(const QString& uri, qlonglong playedUs);
    // Playlists (LibraryPlaylists.cpp).
    int createPlaylist(const QString& name, const QStringList& uris);
    void appendToPlaylist(int id, const QStringList& uris);
    void removeFromPlaylist(int id, const QVariantList& positions);
    void renamePlaylist(int id, const QString& name);
    void deletePlaylist(int id);
    void undoDeletePlaylist();
    QStringList playlistUris(int id) const;
    void markPlaylistPlayed(int id);
    // Exports (LibraryExports.cpp); false, with nothing written, when the library is not open.
    bool exportPlaylist(int id, const QString& fileUrl) const;
    bool exportCsv(const QString& fileUrl) const;
    bool exportJson(const QString& fileUrl) const;
    // Backups (LibraryBackups.cpp). backupNow starts a backup on a worker and returns at once: true when it
    // started, false when one is already running or there is no library to copy; its outcome comes with
    // backupFinished.
    bool backupNow();
    QVariantList backups() const;
    // Starts preparing the restore of a backup (a local path or file URL) on a worker and returns at once: true
    // when it started, false while one runs; its outcome comes with restoreFinished.
    bool restoreBackup(const QString& file);

    QString searchHelp() const;

signals:
    void foldersChanged();
    void scanChanged();
    void contentChanged();
    void playlistsChanged();
    void errorChanged();
    void settingsChanged();
    // A short, translated message for the user (scan results, saved playlists and the like).
    void notice(const QString& text);
    void backupRunningChanged();
    // The backup backupNow started has ended: saved, or failed (nothing of it is kept).
    void backupFinished(bool saved);
    void restoreRunningChanged();
    // The restore restoreBackup started has ended: restored is true when the backup waits to be swapped in at
    // the next start, false when it could not be read (nothing of it is kept).
    void restoreFinished(bool restored);
    // The write-back writeTagsToFiles numbered batch has written every file it could; errors holds the texts of
    // those it could not, in order.
    void tagsWritten(int batch, const QStringList& errors);

protected:
    // Raises revision and emits contentChanged: content that QML shows has changed.
    void bumpRevision();
    // The folder watches follow the folders as the last look found them: no walk of them runs or waits.
    bool watchesCurrent() const { return !lookRunning && !lookAgain; }
    // The notice of a multi-row write that was rolled back, so a lost edit is never silent.
    void reportSaveFailure();
    // True, after a notice that says why, when the library is not open: the caller then writes nothing.
    bool refuseWhenClosed();

private:
    // The scanner, reporting to this object; made at the start and again after a cancelled pass was left.
    void makeScanner();
    void leaveCancelledPass();
    // A full scan, asked of the scanner only while the database is open, so a file the library could not
    // open or refused is never written.
    void requestFullScan();
    // Looks at the library folders again (on the folder watch's thread): which are there, the watches on them and
    // their subdirectories, and above each one that is not the nearest folder that is. A look asked while one runs
    // follows it; a look that has not answered within a moment shows the folders it has not told of yet as not
    // answering.
    void rewatchFolders();
    void onFolderLooked(quint64 serial, const QString& root, bool reachable);
    void onLooked(quint64 serial, const QStringList& unreachable);
    void onLookLate();
    // The folders a look found missing, or that have not answered it, changed: the rows are announced.
    void setUnreachable(const QSet<QString>& folders);
    // The library folders' paths in path order, without the item counts of folders().
    QStringList folderPaths() const;
    void onDirectoryChanged(const QString& path);
    void rescanPendingDirectories();
    void onScanProgress(const ScanStatus& scanStatus);
    void onScanFinished(const ScanStatus& scanStatus);
    void onStartupTimer();
    void runMaintenance();
    // The background open (on its thread): the folders, a restored file swapped in, the connection, the schema,
    // the settings; a failure's text in lastError_.
    void openFile();
    // Back on this thread after it: its notices, then the folder watches.
    void onOpened();
    void readSettings();
    // A file's move to the trash, made beside the window.
    struct TrashMove {
        bool moved = false;
        QString error;
    };
    // A move that did not answer in time has ended: a file that went leaves the library.
    void trashedLate(qint64 id, const QString& uri, const TrashMove& made);
    // Whether a file outside the library is there, asked beside the window; false when it does not answer.
    bool entryExists(const QString& path) const;
    // Writes an export's bytes to path beside the window; false, with a notice, when the path does not answer.
    bool saveExport(const QString& path, const QByteArray& bytes) const;
    // Stores one setting in library_meta.
    void writeSetting(const char* key, int value);
    // The text of a library file that SQLite finds damaged.
    static QString damagedText();
    // A backup found the live file damaged: say so, stop scanning and close the connection, so that the
    // file is left as it is for a restore.
    void setAsideDamagedFile();
    // The worker's outcome, back on this thread: the date of the last backup and the pruning after a good one,
    // the damaged file set aside after a copy that failed its check.
    void onBackupFinished(BackupWorker::Outcome outcome);
    void onRestoreFinished(bool restored);
    // One file of a write-back: its path, the tags to write, and the failure known before writing, if any.
    struct FileTags {
        std::string path;
        engine::TagList tags;
        QString error;
    };
    // Reads the tags the user set on item id (the only ones written); false with the error text otherwise.
    bool fileTagsFor(qlonglong id, FileTags& file);
    // Writes file's tags, never at the same time as another write-back of the library's; any thread. Each
    // temporary file is noted in records (a connection of the calling thread) while it exists, and only a file
    // noted there is ever removed from under a temporary name. False with the writer's message in error (for a
    // file whose other tags would not be kept, one that names those tags).
    static bool writeOneFile(const FileTags& file, Database& records, QString& error, const std::atomic<bool>* cancel);
    // Removes the temporary files that write-backs a kill or crash cut short left, as noted in the library; not
    // while a write-back of this object runs.
    void removeLeftTemporaryFiles();
    // Starts the next queued write-back when none runs.
    void startTagWrite();
    void onTagsWritten(int batch, const QStringList& errors);
    // The pages of queryPage that are not plain item lists (LibraryQueries.cpp).
    QVariantList groupPage(const QString& view, const GroupView& group, const QVariantMap& key, ClauseList& where,
        int offset, int limit, int* total);
    // A folder's subfolders, then its own items; the library folders for an empty folder.
    QVariantList folderRows(const QString& folder, ClauseList& where);
    // The entries of a playlist from offset, at most limit of them, each as the row of
    // its library item or of its file; total, when given, receives their number.
    QVariantList playlistPage(qint64 playlistId, int offset, int limit, int* total);
    int playlistCount(qint64 playlistId);

    // One list worked out whole: its SQL and values, the state of the content it was read in, and either the
    // ordered item ids (item views) or the groups' values, packed, and where each group's begin (group views).
    // A group's row map is built only when a page shows it: building thousands of maps cost more than the
    // grouping itself.
    struct ListCache {
        QString sql;
        QVariantList values;
        int revision = 0;
        qint64 dataVersion = 0;
        qint64 changes = 0;
        std::vector<qint64> ids;
        QStringList columns;
        QByteArray groupCells;
        std::vector<qsizetype> groupStarts;
        // A search list read in title order only as far as its pages have asked: whether ids is the whole
        // list, the whole list's length, and the ids it holds as bits.
        bool complete = true;
        int total = 0;
        std::vector<quint64> matches;
    };
    // The list of params: the rows of a view that is not a plain item list, or, with items set, nothing and
    // the item list the pages are cut from (its ids).
    QVariantList readPage(const QVariantMap& params, int offset, int limit, int* total, const ListCache*& items);
    // The cached list for sql and values, read again when it is missing, from another revision, or, when
    // fresh is asked (a reload that counts the list), when anything was written since. read fills a new entry
    // (its sql and values set).
    ListCache& cachedList(
        const QString& sql, const QVariantList& values, bool fresh, const std::function<void(ListCache&)>& read);
    // Reads into entry the search view's list of a search made of full-text groups, in its own order, at least
    // its first need ids; false when the full query has to (a library too sparse for bits of its ids).
    bool readSearchList(const FullTextGroups& groups, const QString& order, size_t need, ListCache& entry);
    // Its steps: the ids up to highest the groups match, as bits (countable false when a group of negated terms alone
    // also matches ids no item has); the unavailable items taken out; a few matches sorted in the order whole. Each
    // false when a read failed.
    bool matchSearchGroups(
        const FullTextGroups& groups, qint64 highest, std::vector<quint64>& matches, bool& countable);
    bool dropUnavailable(std::vector<quint64>& matches);
    bool sortMatches(const QString& order, ListCache& entry);
    // Walks the title order of the library for entry's matches until it holds need ids or all of them.
    void walkSearchList(ListCache& entry, size_t need);
    // The ordered ids of an item view's list, at least its first need (all when it has to be sorted whole);
    // fresh as for cachedList.
    const ListCache& itemList(const ClauseList& where, const QString& order, bool byTitle, size_t need, bool fresh);
    // Whether SQLite reads the rows of this SQL in their order, with no sort of them all first (remembered).
    bool indexOrdered(const QString& sql);
    // The first limit ids of entry's list as it reads now (all for the largest size_t).
    std::vector<qint64> readIds(const ListCache& entry, size_t limit);
    // Reads entry's list on to limit ids (all for the largest size_t), keeping the ids it gave.
    void readFurther(ListCache& entry, size_t limit);
    // The first limit groups of entry's group list, packed (all for the largest size_t).
    void readGroups(ListCache& entry, size_t limit);
    // What the lists read their rows from: the stored keys when the file has them, the items view otherwise.
    QString itemSource() const;
    // The item rows of ids[offset, offset + limit), in that order; a row gone since is left out.
    QVariantList itemRows(const std::vector<qint64>& ids, int offset, int limit);

    // Declared first, so it is closed last. Mutable: the const getters prepare their reads on it.
    mutable Database db;
    QString dbPath;
    QString coversDir;
    QString backupsDir;
    std::unique_ptr<LibraryScanner> scanner;
    // The scanner's thread's nice value.
    int scanNice = 0;
    // The backup under way, until its outcome has been handled; then the one that ended, until it is joined.
    std::unique_ptr<BackupWorker> backupWorker;
    std::unique_ptr<BackupWorker> endedBackup;
    // The same for a restore.
    std::unique_ptr<WorkerThread> restoreWorker;
    std::unique_ptr<WorkerThread> endedRestore;
    // The write-back under way and the one that ended, as for the backups, and those waiting, in order.
    std::unique_ptr<WorkerThread> tagWriter;
    std::unique_ptr<WorkerThread> endedTagWriter;
    struct TagWriteBatch {
        int batch = 0;
        std::vector<FileTags> files;
    };
    std::deque<TagWriteBatch> queuedTagWrites;
    int lastTagBatch = 0;
    // Everything that touches the folders' paths: their look and their watches, on a thread of its own. Left to the
    // process's end (never deleted) when a call holds it at the end.
    FolderWatch* folderWatch = nullptr;
    quint64 lookSerial = 0;
    bool lookRunning = false;
    bool lookAgain = false;
    // The folders the look under way has told of.
    QSet<QString> lookAnswered;
    QTimer lookTimer;
    ScanStatus status;
    // The folders the last look found missing, or that did not answer it.
    QSet<QString> unreachable;
    // Other calls on the paths the user names (a folder added, an export), never on this thread.
    mutable PathCalls pathCalls { this };
    QSet<QString> pendingDirs;
    QTimer watchTimer;
    QTimer maintenanceTimer;
    QTimer contentTimer;
    QTimer startupTimer;
    // Runs out a moment after a cancel: a pass still held in a call then is left, and a fresh scanner takes over.
    QTimer cancelTimer;
    bool startupRan = false;
    int revision_ = 0;
    // Written by the background open before any reader has waited for it, then on this thread only.
    QString lastError_;
    static constexpr int kDefaultBackupDays = 7;
    static constexpr int kDefaultRescanHours = 24;
    int backupDays = kDefaultBackupDays;
    int rescanHours_ = kDefaultRescanHours;
    int lastDeletedPlaylistId = 0;

    // The counts of the last read and the state of the content they belong to.
    struct CountsCache {
        bool valid = false;
        int revision = 0;
        int generation = 0;
        qint64 changes = 0;
        QVariantMap values;
    };
    mutable CountsCache countsCache;
    // The folder rows of the last read, kept as the counts are: every reader of a change shares one count of the
    // folders' items.
    struct FoldersCache {
        bool valid = false;
        int revision = 0;
        int generation = 0;
        qint64 changes = 0;
        QVariantList rows;
        // The available items of each folder row, by its id.
        QHash<qint64, qint64> items;
    };
    mutable FoldersCache foldersCache;
    // A progress report since the last contentChanged wrote items: the folder rows count them too.
    bool scanWroteItems = false;
    // Raised by folder and playlist changes, which the counts include and the revision does not follow.
    int countsGeneration = 0;
    // The last few lists read, most recent first: the pages of a list are cut from it.
    std::vector<ListCache> lists;
    QHash<QString, bool> indexOrders;
    // Declared after db, so they are finalized before the connection closes.
    Statement rowById;
    Statement matchIds;
    Statement titleWalk;
};

} // namespace kvr::ui::library

#pragma once

#include "engine/MediaInfo.h"
#include "engine/VideoFrame.h"
#include "ui/library/ScanStatus.h"
#include "ui/library/Statement.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QDirIterator;
class QElapsedTimer;

namespace kvr::ui::library {

// True when the file name's last extension, in any letter case, is one the library collects, and the name is not
// that of a tag write-back's temporary file ("<stem>.tagtmp<extension>").
bool isMediaFile(const QString& path);

// A cheap content identity: "<size>-<16 hex digits>" over the first and last 64 KiB. Null for a URL (never
// opened), or a file that cannot be opened.
QString contentFingerprint(const QString& path);

class Database;
class Transaction;

// Keeps the library database in step with the files in the library folders, on a worker thread of its own
// ("kvr-libscan") with its own connection. Requests may come from any thread; both callbacks run on the
// worker. The static members (tags, names, covers) are pure functions of their arguments and the files they
// name, safe on any thread.
class LibraryScanner {
public:
    using Callback = std::function<void(const ScanStatus&)>;
    // Reads a file's record and, from the same open, its embedded cover (empty when it has none).
    using Probe
        = std::function<engine::MediaInfo(const std::string& utf8Path, std::shared_ptr<engine::VideoFrame>& coverArt)>;

    // One queued request: a full scan of every enabled folder, or a scan of the given directories.
    struct Job {
        bool full = false;
        QStringList paths;
    };

    // The worker's nice value: the lowest priority, so a pass never slows playback or the window.
    static constexpr int kThreadNice = 19;

    // Starts the worker at threadNice (never below the process's own); an empty probe means engine::probeMedia.
    LibraryScanner(const QString& databasePath, const QString& coversDir, Callback progress, Callback finished,
        Probe probe = {}, int threadNice = kThreadNice);
    // Stops the worker: the pass in progress ends at its next check and still reports its end.
    ~LibraryScanner();

    LibraryScanner(const LibraryScanner&) = delete;
    LibraryScanner& operator=(const LibraryScanner&) = delete;

    // Replaces every queued job with one full scan.
    void requestFullScan();
    // Queues a scan of these directories, unless a full scan is queued last already.
    void requestPaths(const QStringList& paths);
    // Honoured between files of a pass.
    void setPaused(bool paused);
    // Drops queued jobs and ends the running pass at its next check.
    void cancel();
    // After a cancel: when the cancelled pass still runs (held in a call, as a walk that reached a folder on a mount
    // that stopped answering is), it is left to end on its own, counted among the process's left threads until its
    // call returns, and true. This scanner then runs nothing more and reports nothing; the owner must leave it to
    // the process's end and make another. False when the pass has ended (or none was cancelled).
    bool leaveCancelledPass();
    // For a quit that ends the process: cancels, and waits a moment for the running pass (at its low priority on a
    // busy machine it can take seconds to reach its next check; a file on a mount that stopped answering holds it
    // for good). True when a pass still runs: its thread is counted among the process's left threads until it
    // returns, and the scanner must be left to the process's end, which rolls back the pass's open batch and
    // keeps what it committed. No later request runs.
    // The file being read is not marked as the one an abnormal end came during: a quit is no such end.
    bool cancelForExit();

    // The values of one file. Text fields stay null when nothing was found (stored as NULL).
    struct Metadata {
        QString title;
        QString artist;
        QString albumArtist;
        QString album;
        QString genre;
        QString composer;
        QString comment;
        QString lyrics;
        QString show;
        QString director;
        QString description;
        int year = 0;
        int trackNumber = 0;
        int trackTotal = 0;
        int discNumber = 0;
        int discTotal = 0;
        int bpm = 0;
        int season = 0;
        int episode = 0;
        bool compilation = false;
        double rgTrack = std::numeric_limits<double>::quiet_NaN();
        double rgAlbum = std::numeric_limits<double>::quiet_NaN();
        bool lowConfidence = false;
        // "episode", "movie" or "other"; videos only.
        QString category;
        // Tags no field reads, under their keys as written in the file.
        QVariantMap extra;
    };

    // The record from the probe's tags, completed from the file name where the tags leave gaps.
    static Metadata readTags(const QFileInfo& file, const engine::MediaInfo& info, bool isVideo);

    // Fills the empty fields of `meta` from the file's base name and folder names, marking it low-confidence.
    static void parseFileName(const QFileInfo& file, bool isVideo, Metadata& meta);

    // The trimmed value of the first key (letter case ignored) whose first tag has a value; null when none has.
    static QString firstTag(const engine::MediaInfo& info, const QStringList& keys);

    // The digits at the start of the text after optional white space; 0 when there are none or too many.
    static int leadingNumber(const QString& text);

    // The digits after the first "/" (white space allowed between); 0 when there are none.
    static int totalAfterSlash(const QString& text);

    // Dots and underscores become spaces, runs of white space one space, both ends trimmed.
    static QString cleanName(const QString& text);

    // Finds the file's cover (embedded picture, image beside it, or for a video a frame of it), stores it as a
    // JPEG in coversDir unless one of its key is there already, and returns the key; empty when none was found.
    // keyBase is the file's fingerprint (or its path's hash) and names embedded pictures and frames. embedded,
    // when given, is the picture the probe found in the file (empty: none), which spares opening the file a
    // second time; without it the file is opened to look for one. formatHint, the container the probe found,
    // spares guessing the format again when a video's frame is taken. With
    // folderEntries, each folder is listed once into it (folder path -> names of the entries with an image's
    // extension) and images beside the file are looked for there rather than asked of the file system name by
    // name.
    using FolderEntries = QHash<QString, QSet<QString>>;
    static QString findCoverArt(const QString& coversDir, const QFileInfo& file, const QString& albumTitle,
        const QString& keyBase, bool isVideo, const std::shared_ptr<engine::VideoFrame>* embedded = nullptr,
        FolderEntries* folderEntries = nullptr, const std::string& formatHint = {});

    // The stored cover of a key ("<dir>/<key>.jpg"), or its copy of that size ("<dir>/<key>_<size>.jpg").
    static QString coverPath(const QString& coversDir, const QString& key, int size = 0);

    // The key of an image file in a media folder: it changes when the image is replaced or touched.
    static QString folderImageKey(const QString& absolutePath, qint64 modifiedSecs);

    // The one JPEG writer of the cover cache: the file appears whole under its name, or not at all (a crash
    // during the write leaves no truncated cover to be reused later). False, with one log line, on failure.
    static bool writeJpeg(const QImage& image, const QString& path, int quality);

    // Removes what a write into the cover cache that never finished left behind: QSaveFile's temporaries
    // beside a cover or thumbnail name ("<key>.jpg.XXXXXX", "<key>_<size>.jpg.XXXXXX", six letters) last
    // written before `before`, so that a write still under way is left alone. Returns how many went.
    static int removeUnfinishedCovers(const QString& coversDir, const QDateTime& before);

    // A file whose modification time lies this little in the past may still be growing: it is left for later.
    static constexpr qint64 settleMs = 5000;

private:
    struct Folder {
        qint64 id = 0;
        QString key;
    };

    void run();
    // Leaves the running pass, under mutex_ (held by lock): counted, and no report of it reaches the owner. Then
    // takes the mark of the file it reads away, as a quit is no abnormal end.
    void leaveRunningPass(std::unique_lock<std::mutex>& lock);
    // Calls report with status unless the pass was left.
    void tell(const Callback& report, const ScanStatus& status);
    void scan(const Job& job);
    // The steps of a pass, in order: the enabled folders, the directories to walk, the media files found in
    // them, the read of each file that is new or changed, and the pass's end (its line, report and checkpoint).
    static std::vector<Folder> readFolders(Database& db);
    static std::vector<QString> passRoots(const Job& job, const std::vector<Folder>& folders);
    QStringList collectFiles(
        const std::vector<QString>& roots, const std::vector<QString>& exclusions, ScanStatus& status);
    void walkTree(QDirIterator& it, const std::vector<QString>& exclusions, QStringList& files, ScanStatus& status);
    void readFiles(Database& db, const QStringList& files, const QHash<QString, QString>& quarantined,
        const std::vector<Folder>& folders, qint64 passTime, QSet<QString>& seen, ScanStatus& status);
    void waitWhilePaused(ScanStatus& status);
    // False when the file is to be left alone this pass: unchanged, still settling, or set aside. rowId
    // becomes the id of its row, 0 when it has none. size and modifiedMs are the file's as the pass read them.
    bool needsReading(Statement& lookup, const QFileInfo& file, const QString& uri, qint64 size, qint64 modifiedMs,
        const QHash<QString, QString>& quarantined, qint64& rowId, ScanStatus& status);
    void endPass(Database& db, const Job& job, const QElapsedTimer& clock, ScanStatus& status);
    void reportProgress(ScanStatus& status, bool force);
    // FileFacts is what the probe and the tags said of a file; gatherFacts fills it (false, with the file counted
    // as left out, when no track could be read).
    struct FileFacts;
    bool gatherFacts(const QFileInfo& file, const QString& uri, FileFacts& facts, ScanStatus& status);
    // A file read whose rows are not written yet; rowId is 0 when no row had its path.
    struct ReadFile;
    using ReadFiles = std::deque<ReadFile>;
    // Writes the rows of the files read (emptying `read`) and, when nextUri is not empty, marks it as the file
    // being read, in one commit. Should that commit fail, each file is written in one of its own and the mark
    // in a third, so that one bad file loses only its own rows.
    void commitReads(Database& db, ReadFiles& read, const QString& nextUri, const std::vector<Folder>& folders,
        qint64 passTime, ScanStatus& status);
    // The rows of one file, with the end of its quarantine marks, in tx; existed tells an update from an add.
    // Without withSearch its search row is left to the caller (writeSearch with the id returned).
    qint64 writeFile(Database& db, Transaction& tx, const ReadFile& file, const std::vector<Folder>& folders,
        qint64 passTime, bool& existed, bool withSearch = true);
    // The write steps of writeFile.
    // The row of a file with the same content whose path no longer exists, moved to uri; 0 when none.
    qint64 adoptMovedRow(Database& db, Transaction& tx, const QString& uri, const QString& fingerprint);
    // The source row of the file: rewritten, or, when rowId is 0, added whole. Its id; 0 when a new row could not
    // be written.
    qint64 writeSource(Database& db, Transaction& tx, qint64 rowId, qint64 size, qint64 mtime, const QString& uri,
        const FileFacts& facts, const std::vector<Folder>& folders, qint64 passTime);
    void writeVideo(Database& db, Transaction& tx, qint64 rowId, const Metadata& meta, qint64 genreId);
    void writeTrack(Database& db, Transaction& tx, qint64 rowId, const FileFacts& facts, qint64 genreId);
    // The album's id, found or added, given the file's cover when it has none yet; 0 without an album.
    qint64 albumFor(Database& db, Transaction& tx, const Metadata& meta, qint64 albumArtistId, const QString& coverKey);
    void writeTrackArtists(Database& db, Transaction& tx, qint64 rowId, const Metadata& meta, qint64 artistId);
    // The file's full-text row; a read of the view that fails fails tx. False when tx failed.
    bool writeSearch(Database& db, Transaction& tx, qint64 rowId);
    // Ends the file's quarantine marks with its rows.
    void settleMarks(Database& db, Transaction& tx, const QString& uri);
    // The statement that ends the file's quarantine marks, bound and ready to run.
    Statement& clearMarks(Database& db, const QString& uri);
    // A "probing" mark left behind by an earlier pass names the file being read when that process ended
    // abnormally. The first time it is only remembered ("interrupted"); when the next abnormal end comes while
    // the same file is read again, it is set aside: skipped from then on while its size and modification time
    // stay the same. Returns the files set aside as uri -> "<size>:<mtime>".
    static QHash<QString, QString> takeQuarantine(Database& db);
    void finalPhase(Database& db, const Job& job, const std::vector<Folder>& folders,
        const std::vector<QString>& rootPaths, const QSet<QString>& seen, qint64 passTime, ScanStatus& status);
    qint64 idFor(Database& db, const char* table, const char* column, const QString& value);
    // The pass's prepared statement of this text, reset for another round. Preparing the same texts again for
    // every file cost more than the probe of a small file.
    Statement& statement(Database& db, const QString& sql);
    // The same for a text that lives as long as the program (a literal): found by a hash of its bytes, with
    // no conversion to a QString and no comparison of long texts for every statement of every file.
    Statement& statement(Database& db, const char* sql);
    // Counts a file the pass leaves out, with one log line giving the reason; said again only when the file
    // or the reason has changed, so that the passes a directory's changes set off do not repeat it.
    void reportSkip(const QFileInfo& file, const char* reason, ScanStatus& status);
    void reportSkip(const QString& uri, const QString& fileStamp, const char* reason, ScanStatus& status);
    // The same for a folder: its media files are counted, and it is named once.
    void reportSkip(const QString& uri, const QString& stamp, const QString& reason, int files, ScanStatus& status);
    // Leaves out, counted and logged, the media files in the directory whose names are not valid UTF-8, and
    // those in its folders whose names are not, at any depth below them: Qt's listings skip both without a word
    // (a folder with everything below it), and no text can name them in the library.
    void leaveOutUnnamable(const QString& directory, ScanStatus& status);
    // The media files below the folder name in the directory open as parent, at any depth, hidden ones and
    // linked folders left out as the walk leaves them out.
    int countMediaFiles(int parent, const char* name);

    QString databasePath_;
    QString coversDir_;
    Callback progress_;
    Callback finished_;
    Probe probe_;
    const int threadNice_;
    // Guards queue_ and stop_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stop_ = false;
    // The worker was left to the process's end (cancelForExit, leaveCancelledPass); it is counted until it returns.
    bool left_ = false;
    // Held while a report is made, never together with mutex_: a report's callback may call back into the scanner
    // (a cancel), and a leave waits on it for the report in hand before it returns.
    std::mutex reportMutex_;
    bool silenced_ = false; // under reportMutex_: set once the pass was left
    // Set while the worker runs a job, from taking it under mutex_ until the job's pass has ended.
    std::atomic<bool> passRunning_ { false };
    std::atomic<bool> paused_ { false };
    std::atomic<bool> cancel_ { false };
    // Written and read by the worker only.
    // The mark of the next file was left out: the pass was cancelled when its write lock was taken.
    bool markSkipped_ = false;
    std::chrono::steady_clock::time_point lastReport_ = std::chrono::steady_clock::now();
    // The files left out and logged, as path -> "<size>:<mtime ms>:<reason>"; a file read later is forgotten.
    QHash<QString, QString> reportedSkips_;
    // The folders the running pass has listed for cover images, each listed once per pass.
    FolderEntries folderEntries_;
    // The statements of the running pass, by their text; finalized before its connection closes.
    std::map<QString, Statement> statements_;
    std::unordered_map<std::string_view, Statement> literalStatements_;
    std::thread worker_;
};

} // namespace kvr::ui::library

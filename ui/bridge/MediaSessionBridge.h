#pragma once

#include "ui/bridge/RemotePlayback.h"
#include "ui/bridge/SubtitleReader.h"
#include "ui/PathCalls.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr::engine {
class AudioStartHold;
class MediaSession;
struct SubtitleFileRead;
struct VideoFrame;
namespace internal {
struct SubtitleOverlay;
struct SubtitleTake;
} // namespace internal
} // namespace kvr::engine

namespace kvr::ui {

// The player as QML sees it ("Player"): drives one engine session, keeps the playlist, the navigation rules,
// the preferences and resume positions, tracks, effects and the hand-over to a cast receiver. It lives on the
// GUI thread; its only worker is the open thread, which opens, reopens and closes the media under engineMutex_,
// one job after another (and stays while the medium is loaded). Everything else on the GUI thread only tries
// that mutex, and never waits for the open thread, so an input that blocks never freezes the window.
//
// The class is spread over several sources, one per facet: MediaSessionBridge.cpp (session, state, tick,
// transport), ...Playlist.cpp, ...Prefs.cpp, ...Remote.cpp, ...Media.cpp, ...Errors.cpp, ...Snapshot.cpp and
// ...Effects.cpp.
class MediaSessionBridge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided to QML as a context property by kvr_app")

    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool hasMedia READ hasMedia NOTIFY stateChanged)
    Q_PROPERTY(bool isOpening READ isOpening NOTIFY stateChanged)
    Q_PROPERTY(bool casting READ casting NOTIFY stateChanged)
    Q_PROPERTY(bool inputNotAnswering READ inputNotAnswering NOTIFY inputAnsweringChanged)
    Q_PROPERTY(bool hasVideo READ hasVideo NOTIFY sessionChanged)
    Q_PROPERTY(int videoWidth READ videoWidth NOTIFY sessionChanged)
    Q_PROPERTY(int videoHeight READ videoHeight NOTIFY sessionChanged)
    Q_PROPERTY(int displayWidth READ displayWidth NOTIFY sessionChanged)
    Q_PROPERTY(int displayHeight READ displayHeight NOTIFY sessionChanged)
    Q_PROPERTY(double videoFps READ videoFps NOTIFY sessionChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY stateChanged)
    Q_PROPERTY(QString currentFile READ currentFile NOTIFY sessionChanged)
    Q_PROPERTY(QString mediaTitle READ mediaTitle NOTIFY mediaInfoChanged)
    Q_PROPERTY(QString mediaArtist READ mediaArtist NOTIFY mediaInfoChanged)
    Q_PROPERTY(QString mediaAlbum READ mediaAlbum NOTIFY mediaInfoChanged)
    Q_PROPERTY(QString coverArtUrl READ coverArtUrl NOTIFY mediaInfoChanged)
    Q_PROPERTY(qlonglong durationUs READ durationUs NOTIFY sessionChanged)
    Q_PROPERTY(qlonglong clockUs READ clockUs NOTIFY clockUsChanged)
    Q_PROPERTY(bool usesHwDecode READ usesHwDecode NOTIFY sessionChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(bool muted READ muted WRITE setMuted NOTIFY volumeChanged)
    Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
    Q_PROPERTY(QVariantList audioTracks READ audioTracks NOTIFY tracksChanged)
    Q_PROPERTY(QVariantList subtitleTracks READ subtitleTracks NOTIFY tracksChanged)
    Q_PROPERTY(int currentAudioTrack READ currentAudioTrack NOTIFY tracksChanged)
    Q_PROPERTY(int currentSubtitleTrack READ currentSubtitleTrack NOTIFY tracksChanged)
    Q_PROPERTY(int subtitleDelayMs READ subtitleDelayMs WRITE setSubtitleDelayMs NOTIFY subtitleSettingsChanged)
    Q_PROPERTY(double subtitleScale READ subtitleScale WRITE setSubtitleScale NOTIFY subtitleSettingsChanged)
    Q_PROPERTY(QVariantList chapters READ chapters NOTIFY mediaInfoChanged)
    Q_PROPERTY(int currentChapter READ currentChapter NOTIFY clockUsChanged)
    Q_PROPERTY(QStringList playlist READ playlist NOTIFY playlistChanged)
    Q_PROPERTY(int playlistIndex READ playlistIndex NOTIFY playlistChanged)
    Q_PROPERTY(int playlistCount READ playlistCount NOTIFY playlistChanged)
    // Entries added while their path did not answer (a silent mount): shown as such until it does.
    Q_PROPERTY(QStringList entriesNotAnswering READ entriesNotAnswering NOTIFY playlistChanged)
    Q_PROPERTY(int repeatMode READ repeatMode WRITE setRepeatMode NOTIFY repeatChanged)
    Q_PROPERTY(bool repeat READ repeat WRITE setRepeat NOTIFY repeatChanged)
    Q_PROPERTY(bool shuffle READ shuffle WRITE setShuffle NOTIFY shuffleChanged)
    Q_PROPERTY(bool playPlaylist READ playPlaylist WRITE setPlayPlaylist NOTIFY playPlaylistChanged)
    Q_PROPERTY(QStringList recentFiles READ recentFiles NOTIFY recentFilesChanged)
    Q_PROPERTY(bool resumePlayback READ resumePlayback WRITE setResumePlayback NOTIFY preferencesChanged)
    Q_PROPERTY(bool hwDecode READ hwDecode WRITE setHwDecode NOTIFY preferencesChanged)
    Q_PROPERTY(bool autoLoadSubtitles READ autoLoadSubtitles WRITE setAutoLoadSubtitles NOTIFY preferencesChanged)
    Q_PROPERTY(bool rememberPlaylist READ rememberPlaylist WRITE setRememberPlaylist NOTIFY preferencesChanged)
    Q_PROPERTY(QString audioLanguage READ audioLanguage WRITE setAudioLanguage NOTIFY preferencesChanged)
    Q_PROPERTY(QString subtitleLanguage READ subtitleLanguage WRITE setSubtitleLanguage NOTIFY preferencesChanged)
    Q_PROPERTY(int seekStepSeconds READ seekStepSeconds WRITE setSeekStepSeconds NOTIFY preferencesChanged)
    Q_PROPERTY(bool snapshotPng READ snapshotPng WRITE setSnapshotPng NOTIFY preferencesChanged)
    Q_PROPERTY(QVariantMap audioEffects READ audioEffects WRITE setAudioEffects NOTIFY effectsChanged)
    Q_PROPERTY(QVariantMap videoFilters READ videoFilters WRITE setVideoFilters NOTIFY effectsChanged)
    Q_PROPERTY(bool effectsForThisFile READ effectsForThisFile WRITE setEffectsForThisFile NOTIFY effectsChanged)
    Q_PROPERTY(int audioDelayMs READ audioDelayMs WRITE setAudioDelayMs NOTIFY effectsChanged)
    Q_PROPERTY(QVariantList eqPresets READ eqPresets NOTIFY eqPresetsChanged)
    Q_PROPERTY(double replayGainTrackDb READ replayGainTrackDb NOTIFY mediaInfoChanged)
    Q_PROPERTY(double replayGainAlbumDb READ replayGainAlbumDb NOTIFY mediaInfoChanged)
    Q_PROPERTY(int visualization READ visualization WRITE setVisualization NOTIFY preferencesChanged)

public:
    // Mirrors the engine's player states value for value.
    enum State { Idle = 0, Opening = 1, Prepared = 2, Playing = 3, Paused = 4, Ending = 5, Closed = 6, Error = 7 };
    Q_ENUM(State)
    enum RepeatMode { RepeatOff = 0, RepeatOne = 1, RepeatAll = 2 };
    Q_ENUM(RepeatMode)

    explicit MediaSessionBridge(QObject* parent = nullptr);
    ~MediaSessionBridge() override;

    // Attaches the engine (not owned); null detaches it.
    void setSession(kvr::engine::MediaSession* session);

    // For the video sink and the cover provider; these may run on the render thread.
    std::shared_ptr<kvr::engine::VideoFrame> coverFrame() const;
    std::shared_ptr<kvr::engine::VideoFrame> takeFrame(int64_t clockUs, bool force);
    int64_t videoClockUs() const;
    bool renderSubtitles(int width, int height, kvr::engine::internal::SubtitleOverlay& overlay);
    // The overlay drawn off the paint for the picture shown at `videoTimeUs` (MediaSession::takeSubtitles).
    kvr::engine::internal::SubtitleTake takeSubtitles(
        int64_t videoTimeUs, int width, int height, kvr::engine::internal::SubtitleOverlay& overlay);
    // Whether takeFrame or the subtitles would change the picture now; cheap enough for every repaint tick.
    bool frameDue(int64_t clockUs, bool force);
    bool subtitleChangeDue() const;
    int64_t nextFramePtsUs() const;
    uint64_t sessionGeneration() const;
    // The video sink's window shows the pictures; the hold on a video's sound that the sink releases when the
    // first picture is on screen (see MediaSession). The hold may be released on the render thread.
    void setPicturesOnScreen(bool onScreen);
    // A window that will show the pictures is being made: a video opened meanwhile keeps its sound for that
    // window's first picture, as for a sink's window already shown. Whoever makes the window clears it once the
    // window's sink can say for itself (setPicturesOnScreen).
    void setPicturesWindowToCome(bool toCome);
    std::shared_ptr<kvr::engine::AudioStartHold> audioStartHold() const;
    // The video sink has asked for a paint that shows a new picture (GUI thread). While pictures come, the tick's
    // clock waits for the next such paint, so the seek bar and the time are drawn with the picture and not in a
    // window frame of their own.
    void picturePaintRequested();
    // Copies up to frames of the newest output samples (stereo pairs) for the visualiser; 0 without a session.
    size_t readAudioSamples(float* out, size_t frames);

    // True from a reopen's request (seek, frame step, speed or track change, paused refresh) until the last one
    // asked for has ended.
    bool reopening() const { return reopening_; }
    // For tests of what is asked inside a reopen: while set, every reopen stops with the medium closed (the
    // engine in Opening) until this is cleared or stop, an open or a cast start abandons the reopen.
    void holdReopensForTests(bool hold);
    // For tests of the way from one entry to the next: where every open stops until this is set back to None, or
    // stop, another open or a cast start abandons it. BeforeEngine: before it takes the engine, the medium it
    // replaces still loaded as it was; InsideOpen: with the engine taken and that medium closed (in Opening).
    enum class OpenHold { None, BeforeEngine, InsideOpen };
    void holdOpensForTests(OpenHold where);
    // What the desktop's media controls and launcher show: through a reopen, the state and position from before
    // it, so the desktop never sees the stop a reopen passes through.
    State desktopState() const;
    qlonglong desktopClockUs() const;
    // Whether a medium is loaded as the user sees it: through a reopen, the one from before it. Its position is
    // clockUs(), a seek's target while the seek is on its way.
    bool loadedAsSeen() const { return isLoaded(desktopState()); }

    // For the end of the process only, after the quit's stop: the open thread is told to close the medium and end,
    // and waited for at most `bound`. False when the input still holds it there (a call that nothing wakes, such as
    // a name look-up or a hard network mount): the thread is left to the process's end, and then neither this
    // bridge nor its session may be deleted (that thread still uses both).
    bool endForExit(std::chrono::milliseconds bound);

    // Remembers where the current local file was left (and reports what was played); called at quit too.
    void saveResumePosition();
    void clearResumePosition(const QString& path);
    int64_t resumePositionFor(const QString& path) const;

    // Opens playlist entry index (locally on the open thread, or on the receiver while casting).
    bool openEntry(int index);
    // The entry to play after the current one, −1 when there is none.
    int nextIndex() const;
    void addRecentFile(const QString& path);
    // Applies the stored effects of a local entry (its own, else the default) before its open starts; not for
    // entries that play on a receiver.
    void loadEffectsForSource(const QString& path);

    static QString formatTime(qint64 us);
    // One sentence for the user from the engine's raw error text.
    static QString errorText(const QString& raw);
    static QString channelText(int channels);
    static QStringList supportedExtensions();
    static QStringList expandEntry(const QString& path);
    static QString toLocalPath(const QString& text);

    // Property readers and writers.
    State state() const;
    bool hasMedia() const;
    bool isOpening() const;
    bool casting() const;
    // While playing, the input has kept playback waiting for a few seconds: its read does not return and nothing
    // read is left to play (a mount or a server that stopped answering). Looked at on every tick.
    bool inputNotAnswering() const { return inputNotAnswering_; }
    bool hasVideo() const;
    int videoWidth() const;
    int videoHeight() const;
    int displayWidth() const;
    int displayHeight() const;
    double videoFps() const;
    QString lastError() const;
    QString currentFile() const;
    QString mediaTitle() const { return mediaTitle_; }
    QString mediaArtist() const { return mediaArtist_; }
    QString mediaAlbum() const { return mediaAlbum_; }
    QString coverArtUrl() const { return coverArtUrl_; }
    qlonglong durationUs() const;
    qlonglong clockUs() const;
    bool usesHwDecode() const;
    double volume() const;
    void setVolume(double volume);
    bool muted() const { return muted_; }
    void setMuted(bool muted);
    double speed() const;
    void setSpeed(double speed);
    QVariantList audioTracks() const { return audioTracks_; }
    QVariantList subtitleTracks() const { return subtitleTracks_; }
    int currentAudioTrack() const;
    int currentSubtitleTrack() const;
    int subtitleDelayMs() const;
    void setSubtitleDelayMs(int ms);
    double subtitleScale() const { return subtitleScale_; }
    void setSubtitleScale(double scale);
    QVariantList chapters() const { return chapters_; }
    int currentChapter() const;
    QStringList playlist() const { return playlist_; }
    QStringList entriesNotAnswering() const { return QStringList(notAnswering_.cbegin(), notAnswering_.cend()); }
    int playlistIndex() const { return playlistIndex_; }
    int playlistCount() const { return int(playlist_.size()); }
    int repeatMode() const { return repeatMode_; }
    void setRepeatMode(int mode);
    bool repeat() const { return repeatMode_ == RepeatOne; }
    void setRepeat(bool on);
    bool shuffle() const { return shuffle_; }
    void setShuffle(bool on);
    bool playPlaylist() const { return playPlaylist_; }
    void setPlayPlaylist(bool on);
    // The recent items as shown: addresses without their credentials.
    QStringList recentFiles() const;
    // How the window shows an entry (a playlist row, a title): an address without its credentials.
    Q_INVOKABLE QString displayAddress(const QString& entry) const;
    bool resumePlayback() const { return resumePlayback_; }
    void setResumePlayback(bool on);
    bool hwDecode() const { return hwDecode_; }
    void setHwDecode(bool on);
    bool autoLoadSubtitles() const { return autoLoadSubtitles_; }
    void setAutoLoadSubtitles(bool on);
    bool rememberPlaylist() const { return rememberPlaylist_; }
    void setRememberPlaylist(bool on);
    QString audioLanguage() const { return audioLanguage_; }
    void setAudioLanguage(const QString& language);
    QString subtitleLanguage() const { return subtitleLanguage_; }
    void setSubtitleLanguage(const QString& language);
    int seekStepSeconds() const { return seekStepSeconds_; }
    void setSeekStepSeconds(int seconds);
    bool snapshotPng() const { return snapshotPng_; }
    void setSnapshotPng(bool on);
    QVariantMap audioEffects() const;
    void setAudioEffects(const QVariantMap& map);
    QVariantMap videoFilters() const;
    void setVideoFilters(const QVariantMap& map);
    bool effectsForThisFile() const { return effectsForThisFile_; }
    void setEffectsForThisFile(bool on);
    int audioDelayMs() const;
    void setAudioDelayMs(int ms);
    QVariantList eqPresets() const;
    double replayGainTrackDb() const;
    double replayGainAlbumDb() const;
    int visualization() const { return visualization_; }
    void setVisualization(int mode);

signals:
    void sessionChanged();
    void stateChanged();
    void clockUsChanged();
    void volumeChanged();
    void speedChanged();
    void playlistChanged();
    void repeatChanged();
    void shuffleChanged();
    void playPlaylistChanged();
    void tracksChanged();
    void subtitleSettingsChanged();
    void mediaInfoChanged();
    void recentFilesChanged();
    void preferencesChanged();
    void effectsChanged();
    void eqPresetsChanged();
    void inputAnsweringChanged();
    // A short message for the on-screen display.
    void osd(QString text);
    // What was played of a local file: once per opened entry, when it ended or was left late enough.
    void played(QString path, qlonglong playedUs);
    // An entry could not be opened, or an added path gave nothing to play. line is what the log got:
    // "MediaSessionBridge: open failed: <entry>: <the text shown>", with any password of an address hidden.
    void openFailed(QString entry, QString line);
    // A snapshot was written, to path (native separators).
    void snapshotSaved(QString path);

public slots:
    bool open(const QString& path);
    void play();
    void pause();
    void togglePlayPause();
    void stop();
    void seekUs(qlonglong target_us);
    void seekFraction(double f);
    void seekRelative(qlonglong delta_us);
    void stepFrame(bool forward);
    void addToPlaylist(const QString& path);
    void openUrl(const QString& url);
    void removeFromPlaylist(int idx);
    void movePlaylistItem(int from, int to);
    void clearPlaylist();
    void playFromPlaylist(int idx);
    void playNext();
    void playPrevious();
    bool savePlaylist(const QString& fileUrl);
    void restorePlaylist(const QStringList& paths, int index);
    void playPaths(const QStringList& paths, int index = 0, bool shuffle = false);
    void enqueuePaths(const QStringList& paths);
    void playPathsNext(const QStringList& paths);
    void attachRemote(QObject* owner, kvr::ui::RemotePlayback* remote);
    // resumeLocally: playback goes on here at the receiver's position. takeUpLater (a receiver failed with the
    // entry): the next attachRemote plays it on the new receiver from there, unless the user opened or stopped
    // something meanwhile.
    void detachRemote(bool resumeLocally, bool takeUpLater = false);
    void remoteChanged();
    void remoteEnded();
    QString currentEntry() const;
    void selectAudioTrack(int id);
    void selectSubtitleTrack(int id);
    void cycleAudioTrack();
    void cycleSubtitleTrack();
    void loadSubtitleFile(const QString& fileUrl);
    void seekChapter(int index);
    void nextChapter();
    void previousChapter();
    // The picture on screen is written beside the window; snapshotSaved and the on-screen message tell the outcome.
    void saveSnapshot();
    QVariantMap mediaInfo() const;
    void clearRecentFiles();
    // `text` is an item as recentFiles shows it (or the stored path itself).
    void openRecent(const QString& text);
    void resetPreferences();
    void saveEqPreset(const QString& name, const QVariantList& bands, double preamp);
    void deleteEqPreset(const QString& name);
    void makeEffectsDefault();
    void resetEffectsToDefault();
    void factoryResetEffects();
    QVariantMap detectLetterbox();
    QVariantMap effectsDiagnostics() const;
    QString videoFilterChain() const;

private slots:
    void onEngineStateChanged(int new_state);
    void onTickTimer();

private:
    static bool isLoaded(State s) { return s >= Prepared && s <= Ending; }

    // Session facet.
    bool openAfterEnd();
    // Follows inputNotAnswering from the engine (the tick), or clears it (false).
    void updateInputAnswering(bool look);
    void recordPlayed(bool ended);
    // Abandons what the open thread runs (its abort is raised) and what waits for it. Waits for nothing: the
    // next job asked runs once the open thread has let the abandoned one go.
    void cancelPendingOpen();
    bool openCurrentIfStopped();
    // A seek, frame step or speed change of a medium that cannot seek (a pipe, a live stream) opens nothing: the
    // user is told `text` and playback goes on. True when refused so.
    bool refusedAsLive(const QString& text);
    // Asks the open thread to open and play path (after what it runs now), and to close the medium.
    void startOpenThread(const QString& path, int64_t startUs);
    void startClose();
    // A reopen of the playing medium (seek, frame step, speed or track change, paused refresh). It runs on the
    // open thread exactly as an open does (abandoned by stop, quit and the next entry), local or not: the GUI
    // thread only asks. Asked while a stop's close is on its way, it is kept for after the close (a speed for the
    // next open). Asked while another runs, it waits its turn; a waiting seek gives way to a later
    // one, so only the last target is sought. `done` follows on the GUI thread. False when dropped because an
    // open is still running.
    // A capture asked right after a seek must see the seek's picture: waits, at most `timeout`, until the open
    // thread has served the reopens asked so far. False when they still run.
    bool waitForReopens(std::chrono::milliseconds timeout);
    bool reopen(
        std::function<void(kvr::engine::MediaSession&)> work, std::function<void()> done = {}, bool isSeek = false);
    // A control that needs the engine (play, pause, an effect): runs here and now when nothing holds the engine,
    // after the reopens asked before it (on the open thread) while they run, and is dropped while an open holds
    // the engine.
    enum class Control { Ran, Queued, Dropped };
    Control control(std::function<void(kvr::engine::MediaSession&)> work, std::function<void()> done = {});
    struct EngineJob;
    // Queues job for the open thread, starting one when none is there to take it.
    void startJob(std::unique_lock<std::mutex>& queue, EngineJob job);
    void engineWorker();
    // Ends the open thread once what it runs now and the closes asked are done, and waits for that: for the
    // destructor and a change of session only, never on the way of a stop, an open or a quit.
    void endEngineWorker();
    // The window shows `s` until the open or close asked as job `serial` has reached the engine (see requested_).
    void showRequested(State s, uint64_t serial);
    void requestReached(uint64_t serial);
    bool closeRequested() const { return requested_.active && requested_.state == Idle; }
    // Runs one job under engineMutex_ on the open thread; nothing leaves it: what it threw is handed to the
    // job's failed.
    void runJob(EngineJob& job);
    // On the open thread, before an open job takes the engine: where holdOpensForTests(BeforeEngine) holds it.
    void waitWhileOpensHeld();
    // On the open thread, at each state the engine enters: where holdReopensForTests holds a reopen and
    // holdOpensForTests(InsideOpen) an open inside it.
    void waitWhileReopensHeld();
    // Applies an effects change through control() and draws a paused picture again; false when dropped.
    bool applyEffects(std::function<void(kvr::engine::MediaSession&)> apply);
    void reopensEnded();
    // The window and the desktop go back to the engine's own values: nothing is on its way any more.
    void endReopening();
    // After a filter change: the paused picture again through the new filters.
    void refreshPausedPicture();
    State engineState() const;
    bool openRunning() const { return openRunning_; }

    // Playlist facet.
    void appendEntries(const QStringList& entries);
    // What one added path stands for, as a look at it off the window's thread found it.
    struct Expansion {
        QStringList entries;
        QStringList refused;
        bool isDir = false;
    };
    static Expansion expand(const QString& path);
    // Appends what path stood for, or says why nothing.
    void addExpansion(const QString& path, const Expansion& expansion);
    // A path added while it did not answer has answered: its stand-in entries become what it stands for.
    void expansionAnswered(const QString& path, const Expansion& expansion);
    // Normalises the non-empty paths; entries the player must not open go to refused.
    static QStringList acceptPaths(const QStringList& paths, QStringList& refused);
    // Tells the user which entries were left out because the player must not open them; returns the message
    // shown, empty when there was none.
    QString reportRefused(const QStringList& refused);
    // Logs why entry gave nothing to play and emits openFailed.
    void reportOpenFailed(const QString& entry, const QString& text);

    // Preferences facet.
    void loadPreferences();
    void applySessionPreferences();

    // Media facet.
    void buildChapters();
    // A subtitle choice of a file (a listed external track `target`, or -3: the file `path` added by hand):
    // `prepare` runs with the engine through control(), and `then` here after it, unless a later choice, a stop or
    // an open came meanwhile. The same choice while it is on its way is not asked again.
    void askSubtitleChoice(int target, const QString& path, std::function<void(kvr::engine::MediaSession&)> prepare,
        std::function<void()> then);
    // Reads a subtitle file on the reader's thread and then shows it (through control()); `report` gets how that
    // went, unless a later choice, a stop or an open gave the read up.
    void readSubtitleFile(std::shared_ptr<kvr::engine::SubtitleFileRead> file, int target, const QString& path,
        std::function<void(bool ok, const std::string& error)> report);
    void cancelSubtitleRead();
    // control(), with `then` here once the work ran (at once when it ran now), `dropped` when it was dropped.
    void controlThen(std::function<void(kvr::engine::MediaSession&)> work, const std::function<void()>& then,
        const std::function<void()>& dropped);
    void reportSubtitleTrack(int id, bool ok);
    void reportSubtitleFile(const QString& path, bool ok, const std::string& error);

    // Effects facet.
    void storeEffects();

    kvr::engine::MediaSession* session_ = nullptr;
    bool inputNotAnswering_ = false;
    // Whether the video sink's window shows the pictures, for the session attached now or later.
    bool picturesOnScreen_ = false;
    bool picturesWindowToCome_ = false;
    QTimer tickTimer_;
    // The tick's clock held for the next picture paint, and the time by which it goes out without one; when the
    // sink last asked for a picture (invalid: never).
    bool clockHeld_ = false;
    QTimer clockHoldTimer_;
    QElapsedTimer sincePictureRequest_;
    QStringList playlist_;
    int playlistIndex_ = -1;
    bool playedRecorded_ = false;
    RemotePlayback* remote_ = nullptr;
    QPointer<QObject> remoteOwner_;
    // The receiver was told to play the current entry, from remoteStartUs_, and has not been stopped since.
    bool remoteCarries_ = false;
    int64_t remoteStartUs_ = 0;
    // The entry a failed cast was carrying and where it stood: the next cast takes it up, as long as the user
    // has neither opened nor stopped anything since. Empty path: none.
    struct CastLeft {
        QString path;
        int64_t us = 0;
    } castLeft_;
    int64_t pendingStartUs_ = -1;
    std::vector<int> playHistory_;
    int repeatMode_ = RepeatOff;
    bool shuffle_ = false;
    bool playPlaylist_ = true;
    bool endHandled_ = false;
    bool muted_ = false;
    double volumeBeforeMute_ = 0.8;
    int consecutiveErrors_ = 0;
    int64_t pendingResumeUs_ = 0;
    QString mediaInfoPath_;
    QString mediaTitle_;
    QString mediaArtist_;
    QString mediaAlbum_;
    QString coverArtUrl_;
    QVariantList audioTracks_;
    QVariantList subtitleTracks_;
    QVariantList chapters_;
    double subtitleScale_ = 1.0;
    QStringList recentFiles_; // as opened and stored, credentials included, so an item can be reopened
    bool resumePlayback_ = true;
    bool hwDecode_ = true;
    bool autoLoadSubtitles_ = true;
    bool rememberPlaylist_ = true;
    QString audioLanguage_;
    QString subtitleLanguage_;
    int seekStepSeconds_ = 5;
    bool snapshotPng_ = true;
    QString effectsKey_;
    bool effectsForThisFile_ = false;
    int visualization_ = 0;
    QSettings settings_;
    // Looks at added paths (folders, playlist files, files) off the window's thread, and the paths that have not
    // answered yet.
    PathCalls pathCalls_ { this };
    QSet<QString> notAnswering_;
    // Held by the open thread for a whole open and the play that follows; lock order: before any lock of the
    // engine. Recursive, as the engine may be driven from inside a locked section.
    std::recursive_mutex engineMutex_;
    std::thread openThread_;
    // From the request of an open (or the start of a run of reopens) until the open thread has served it, or it
    // was abandoned.
    std::atomic<bool> openRunning_ { false };
    // GUI thread only: counts the opens started and abandoned, so that the report of an abandoned one is dropped.
    uint64_t openSerial_ = 0;
    // One job of the open thread: an open (and its play), a close, or a reopen or control of the loaded medium.
    struct EngineJob {
        enum class Kind { Reopen, Open, Close };
        Kind kind = Kind::Reopen;
        kvr::engine::MediaSession* session = nullptr;
        std::function<void(kvr::engine::MediaSession&)> work;
        std::function<void()> done;
        // Called on the open thread with what the work threw, unless the job was abandoned meanwhile.
        std::function<void(std::string why)> failed;
        bool isSeek = false;
        uint64_t serial = 0;
    };
    // Guards the jobs waiting for the open thread and whether it serves them; taken after engineMutex_ when
    // both are held, never held while waiting for the engine.
    std::mutex reopenMutex_;
    // Told when the open thread has served every reopen asked.
    std::condition_variable reopensIdle_;
    std::deque<EngineJob> reopenJobs_;
    bool reopenWorkerRunning_ = false;
    // The open thread stays for the medium's next reopen once its jobs are served: a thread made anew for each
    // seek gets heap memory the last decoder did not use, and the decoder's open costs several times more. Told
    // through reopenWake_. It leaves when it finds nothing loaded (workerAlive_ false from then on: the next job
    // starts another, which first lets the old one end) or when reopenWorkerStop_ tells it to.
    std::condition_variable reopenWake_;
    bool reopenWorkerWaiting_ = false;
    bool reopenWorkerStop_ = false;
    bool workerAlive_ = false;
    // The session of the job the open thread runs now (null: none), and whether that job was abandoned.
    kvr::engine::MediaSession* jobSession_ = nullptr;
    bool jobCancelled_ = false;
    // Whether that job is an open (for holdOpensForTests).
    bool jobIsOpen_ = false;
    // GUI thread only. Each open and close asked gets the next serial. Until the open thread takes that open, or
    // has done that close, the window shows Opening or Idle (the engine still holds the medium it leaves, or an
    // open it was told to abandon): a late report of the old one neither shows nor counts.
    uint64_t lastJobSerial_ = 0;
    // The open job the open thread runs, until the engine reports it Opening (0: none); open thread only, read by
    // the state callback on it.
    std::atomic<uint64_t> openingSerial_ { 0 };
    struct Requested {
        bool active = false;
        State state = Idle;
        uint64_t serial = 0;
    };
    Requested requested_;
    // GUI thread only: the file of the last open asked for, shown while that open is on its way to the engine.
    QString requestedFile_;
    bool holdReopens_ = false;
    OpenHold openHold_ = OpenHold::None;
    std::condition_variable reopenHoldChanged_;
    // GUI thread only: see reopening(); the state and position the desktop keeps meanwhile; the last seek target
    // asked, so relative seeks build on it while it is on its way (−1: none).
    bool reopening_ = false;
    // What the window and the desktop keep showing while a reopen has closed the medium for a moment.
    struct Held {
        State state = Idle;
        qlonglong clockUs = 0;
        qlonglong durationUs = 0;
        int videoWidth = 0;
        int videoHeight = 0;
        int displayWidth = 0;
        int displayHeight = 0;
        double videoFps = 0.0;
        QString file;
    };
    Held held_;
    qlonglong pendingSeekUs_ = -1;
    double pendingSpeed_ = 0.0;
    // The tracks asked for while reopens run, so a quickly repeated cycle steps on from them (−2: none).
    int pendingAudioTrack_ = -2;
    int pendingSubtitleTrack_ = -2;
    // Effects asked while reopens run, shown as set until the engine has them, as a seek's target is.
    std::optional<QVariantMap> pendingAudioEffects_;
    std::optional<QVariantMap> pendingVideoFilters_;
    // GUI thread only: the track a subtitle read in progress is for (-2: none, -3: a file added by hand), and the
    // count of reads asked, so that one given up does not report.
    int subtitleReadTarget_ = -2;
    QString subtitleReadPath_;
    uint64_t subtitleReadSerial_ = 0;
    // Last, so that it ends (giving up what it reads) before anything it may report to goes.
    SubtitleReader subtitleReader_ { this };
};

} // namespace kvr::ui

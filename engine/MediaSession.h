#pragma once

#include "engine/AudioEffects.h"
#include "engine/AudioStartHold.h"
#include "engine/MediaInfo.h"
#include "engine/VideoFilters.h"
#include "engine/VideoFrame.h"
#include "engine/internal/SubtitleOverlay.h"
#include "engine/internal/SubtitleOverlayWorker.h"
#include "platform/audio/AudioEndpoint.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvr::engine {

// One subtitle file known for the open media. id is -1 while only found, 100000 or more once it belongs to the
// session (stream indices stay below). tag: for a sidecar whose stem continues the media stem with a dot, the
// text after that dot up to the next one, as written (usually a language); empty otherwise.
struct ExternalSubtitle {
    int32_t id = -1;
    std::string path;
    std::string fileName;
    std::string tag;
};

namespace internal {
struct FontAttachment;
class SubtitleRenderer;
} // namespace internal

class MediaSession;

// A subtitle file read for a session (MediaSession::prepareSubtitleTrack, prepareSubtitleFile). Reading and parsing
// a file takes time in proportion to its size and needs nothing of the session, so it may run on any thread; showing
// what was read (MediaSession::showSubtitleFile) takes moments.
struct SubtitleFileRead {
    std::string path;
    std::string fileName;
    // Raised by anyone to end the read early: it then fails at once.
    std::atomic<bool> abort { false };
    // After read(): whether the file gave events, and why not.
    bool ok = false;
    std::string error;

    // Reads and parses the file (slow); nothing of the session is touched.
    void read();
    // What the read holds: the events read, or once they are shown what they replaced; for its owner to free where
    // freeing a long script's events holds nobody up.
    std::shared_ptr<void> takeContent() { return std::move(content); }

private:
    friend class MediaSession;
    const MediaSession* session = nullptr;
    // The medium it is read for, and the external id it is shown as (-1: a file not listed yet).
    uint64_t medium = 0;
    int32_t id = -1;
    // The medium's own fonts, which a script beside it may use.
    std::shared_ptr<const std::vector<internal::FontAttachment>> fonts;
    std::shared_ptr<internal::SubtitleRenderer> content;
};

enum class PlayerState : int32_t {
    Idle = 0,
    Opening = 1,
    Prepared = 2,
    Playing = 3,
    Paused = 4,
    // Only ever the teardown state; it never means that the medium ran out.
    Ending = 5,
    Closed = 6,
    Error = 7,
};

// The log spelling of a state; "?" for a value outside the enumeration.
const char* playerStateName(PlayerState state);

// Plays one medium at a time: owns the demuxer, the decoders, the audio output, the subtitle renderer and the
// effect settings, runs the player state machine and keeps the playback clock.
//
// Threads: open and play run on the caller's open thread; the other operations on the GUI thread; takeFrame,
// renderSubtitles, takeSubtitles, videoClockUs and generation on the render thread. The operations that build or take
// apart the medium (open, play, pause, resume, seek, stepFrame, refreshPausedFrame, setSpeed, close, reachedEnd) must
// not overlap one another: the caller serialises them (the bridge's engine mutex). Everything else may be called from
// any thread at any time. abortOpen may be called at any time; the abort it raises stays raised until the caller
// clears it with clearAbort before its next open or reopen (seek, speed and track changes reopen too), on the
// thread that aborts: a reopen running on another thread must not clear an abort raised meanwhile.
class MediaSession {
public:
    enum class Reopen : int32_t {
        Fresh = 0,
        Seek = 1,
        Keep = 2,
    };

    MediaSession();
    // Plays audio on the endpoints `audioEndpoints` makes (tests give a virtual device).
    explicit MediaSession(platform::audio::EnumeratorFactory audioEndpoints);
    ~MediaSession();
    MediaSession(const MediaSession&) = delete;
    MediaSession& operator=(const MediaSession&) = delete;

    // Lifecycle and state machine.
    bool open(const std::filesystem::path& path, int64_t startUs);
    void play();
    void pause();
    void resume();
    void close();
    // Makes a pending or later open give up at once (also a blocked network read), until clearAbort.
    void abortOpen();
    // Call on the thread that calls abortOpen, before starting an open on another thread.
    void clearAbort();
    PlayerState state() const;
    uint64_t generation() const;
    std::string lastError() const;
    std::string currentUrl() const;
    // Called synchronously on the thread that changed the state, with no session lock held.
    void setStateCallback(std::function<void(PlayerState)> callback);

    // Clock, seeking, frame stepping, end of stream, frame and subtitle hand-out.
    int64_t clockUs() const;
    int64_t videoClockUs() const;
    // Whether the open medium can be played from another place. False for a pipe, a device or a live network
    // stream: every seek, frame step, speed and track change opens the input again, which would take the data
    // from its writer or cut the writer off, so those are refused (false) and playback goes on.
    bool canSeek() const;
    bool seek(int64_t positionUs);
    bool stepFrame(bool forward);
    void refreshPausedFrame();
    bool reachedEnd();
    std::shared_ptr<VideoFrame> takeFrame(int64_t clockUs, bool force);
    bool renderSubtitles(int32_t width, int32_t height, internal::SubtitleOverlay& overlay);
    // The overlay for the picture shown at video time `videoTimeUs`, drawn off the caller's thread (see
    // SubtitleOverlayWorker): asks for it at width × height and swaps the newest overlay drawn into `overlay`. The
    // overlay it hands over may have been drawn for an earlier time or size, or an earlier medium (`generation`),
    // when a draw outlasts the short wait. For one caller, the video sink's paint.
    internal::SubtitleTake takeSubtitles(
        int64_t videoTimeUs, int32_t width, int32_t height, internal::SubtitleOverlay& overlay);
    // Cheap questions for a repaint tick (any thread): would takeFrame hand out a picture now, would
    // renderSubtitles or takeSubtitles change the overlay now. Neither takes nor draws anything, nor allocates.
    bool frameDue(int64_t clockUs, bool force);
    bool subtitleChangeDue() const;
    // The pts of the next picture takeFrame would hand out; −1 when none is decoded yet.
    int64_t nextFramePtsUs() const;
    // A window shows the pictures (any thread): the sound of a video then waits for its first picture to be on
    // screen, which the window tells by releasing audioStartHold() at that picture's swap, instead of for its
    // decoding. It then waits 5 s at most, as a window's first frame, and on a busy machine the swap of any
    // medium's first picture, comes seconds after the open (1 s at most for the decoding). A window that stops
    // showing them lets the sound of a decoded first picture go at once.
    void setPicturesOnScreen(bool onScreen);
    // The hold on the sound of the open that plays; null before play or without sound and picture. Any thread.
    std::shared_ptr<AudioStartHold> audioStartHold() const;
    // Whether the sound of the open that plays started because its wait for the first picture ran out.
    bool audioStartRanOut() const;
    void logStats();

    // Loudness normalisation. Joining ends the worker, waiting for it until `until` (a short bound by default): one
    // still held by its input then (a mount that stopped answering) is left to end on its own.
    void startLoudnessScan();
    void joinLoudnessWorker();
    void joinLoudnessWorker(std::chrono::steady_clock::time_point until);
    double normalizationGainDb(const AudioEffects& effects) const;

    // Tracks and subtitles. Audio tracks are named by stream index; subtitles by stream index, by an external
    // id (100000 and up) or -1 for none. Track and subtitle-stream changes reopen at the clock; an external
    // file is loaded without a reopen.
    bool selectAudioTrack(int32_t streamIndex);
    bool selectSubtitleTrack(int32_t id);
    bool reopenAtClock(Reopen kind);
    // False, with a log line naming `what`, when the open medium cannot be opened again elsewhere (canSeek).
    bool inputAllowsReopen(const char* what) const;
    bool addSubtitleFile(const std::filesystem::path& path, std::string& errorText);
    // selectSubtitleTrack of an external id and addSubtitleFile in three steps, for a caller that reads the file on a
    // thread of its own: prepare (serialised as selectSubtitleTrack is), SubtitleFileRead::read on any thread, then
    // showSubtitleFile (serialised). A prepare that needs no read does what was asked at once and gives null, with
    // `shown` and `errorText` telling how it went. showSubtitleFile is false, with `errorText`, when the read failed,
    // was given up or the medium it was read for is gone; a listed file that failed then shows nothing (and sets the
    // last error), as selectSubtitleTrack does.
    std::shared_ptr<SubtitleFileRead> prepareSubtitleTrack(int32_t id, bool& shown);
    std::shared_ptr<SubtitleFileRead> prepareSubtitleFile(
        const std::filesystem::path& path, bool& shown, std::string& errorText);
    bool showSubtitleFile(SubtitleFileRead& read, std::string& errorText);
    // Subtitle files beside a local medium (Movie.srt, Movie.en.srt, ...), sorted by file name; ids are -1.
    static std::vector<ExternalSubtitle> findSidecarSubtitles(const std::filesystem::path& mediaPath);

    // Output controls and settings.
    void setVolume(float volume);
    bool setSpeed(double speed);
    // Audio delay: clamped to +-3 s.
    void setClockOffsetUs(int64_t offsetUs);
    void setSubtitleDelayUs(int64_t delayUs);
    // Clamped to 0.3..4; kept by the renderer, not the session.
    void setSubtitleScale(double scale);
    void setAudioEffects(const AudioEffects& effects);
    void setVideoFilters(const VideoFilters& filters);
    // Preferences, read by the next open (languages and sidecars: the next fresh open).
    void setHardwareDecoding(bool enabled);
    void setAutoLoadSubtitles(bool enabled);
    void setPreferredLanguages(std::string audio, std::string subtitle);
    // How long a network read or connect may stall before the open or the playback gives up (next opens).
    void setNetworkTimeoutUs(int64_t timeoutUs);

    // Black borders of the current open's picture (openFrame); false without one or without borders to measure.
    bool detectBlackBars(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const;
    // The newest `count` output frames (left, right pairs: `buffer` holds 2 x count floats); 0 without output.
    size_t recentAudioSamples(float* buffer, size_t count) const;

    // Subtitle pre-scan of an embedded stream. Stopping it waits for nothing: it feeds the renderer no more once the
    // call returns (it looks at its abort under the subtitle lock). Joining waits until `until` (a short bound by
    // default); one still held by its input then (a mount that stopped answering) is left to end on its own.
    void startSubtitlePrescan(std::string url, int32_t streamIndex);
    void stopSubtitlePrescan();
    void joinSubtitlePrescan();
    void joinSubtitlePrescan(std::chrono::steady_clock::time_point until);

    // How long the input has kept playback waiting: the time the read in progress has waited, while nothing read
    // is left to play; 0 otherwise. Any thread.
    int64_t inputStalledUs() const;

    // Accessors.
    int64_t durationUs() const;
    int32_t videoWidth() const;
    int32_t videoHeight() const;
    int32_t displayWidth() const;
    int32_t displayHeight() const;
    double videoFps() const;
    float volume() const;
    double speed() const;
    int64_t audioDelayUs() const;
    int64_t subtitleDelayUs() const;
    int32_t currentAudioTrack() const;
    int32_t currentSubtitleTrack() const;
    double trackGainDb() const;
    double albumGainDb() const;
    MediaInfo mediaInfo() const;
    AudioEffects audioEffects() const;
    VideoFilters videoFilters() const;
    std::shared_ptr<VideoFrame> currentFrame() const;
    // The picture of the current open: the one last shown, or, while a seek's first picture has not been shown
    // yet, that picture, waiting up to half a second for it to be decoded. Empty while the open has none.
    std::shared_ptr<VideoFrame> openFrame() const;
    std::shared_ptr<VideoFrame> coverArt() const;
    // Diagnostics of the running decoders; empty / 0 / false without the decoder.
    bool usesHardwareDecoding() const;
    std::string audioFilterDescription() const;
    std::string videoFilterDescription() const;
    double videoFilterMs() const;
    double videoTransferMs() const;

    struct Impl;

private:
    bool open_internal(const std::filesystem::path& path, int64_t startUs, Reopen kind);
    // The steps of an open, in order; those returning false have set the error and the Error state.
    void resetForOpen(int64_t startUs);
    void clearForFreshOpen(const std::string& audioLanguage, const std::string& subtitleLanguage);
    bool openDemuxer(const std::filesystem::path& path, int64_t startUs, Reopen kind);
    // Fonts, sidecar subtitles and the cover picture of a freshly opened medium.
    // False, with the state Error, when the open was given up meanwhile.
    bool takeMediumExtras(const std::filesystem::path& path, const std::string& url, bool autoLoadSubtitles);
    void publishMediaInfo();
    // Starts the chosen audio track, or the first of the others that can be played when it cannot.
    bool openAudio(int64_t startUs);
    // Starts the output and the decoder of the chosen audio track. False with `refusal` set when the track's
    // format is not played, false with the error set and the Error state when the start failed.
    bool startAudioTrack(std::string& refusal);
    void stopAudioTrack();
    // Drops the audio stream; false (with the reason as the error) when there is no video to play on.
    bool refuseAudio(std::string why);
    bool openVideo(bool hardwareDecoding);
    void setState(PlayerState state);
    // Tears the open medium down. The threads the input may hold (the demuxer's) are waited for until `until`, and
    // left to end on their own after it, with the sound and the pictures already gone.
    void teardown(std::chrono::steady_clock::time_point until);
    void releaseDemuxer(std::chrono::steady_clock::time_point until);
    void setLastError(std::string text);
    void setCurrentUrl(std::string url);
    void setUpSubtitles(Reopen kind, const std::string& url);
    // A fresh open without an embedded subtitle stream shows one sidecar.
    void autoLoadSidecar();
    // Replaces the external entries of mediaInfo; the caller holds mediaInfoMutex.
    void appendExternalTracks();
    // Hands a finished loudness measurement to the audio decoder when `url` is still the medium playing.
    void applyMeasuredLoudness(const std::string& url);

    std::unique_ptr<Impl> impl;
};

} // namespace kvr::engine

// The bridge's preferences facet: stored preferences, output controls and resume positions.
#include "ui/bridge/MediaSessionBridge.h"

#include "engine/MediaSession.h"
#include "ui/bridge/PlaylistFiles.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace kvr::ui {

namespace {

// One map from media path to its position in microseconds, read and written back whole on every
// change.
const QString positionsKey = QStringLiteral("resume/positions");
// Paths, newest first; saveResumePosition trims from the tail so that at most resumeLimit
// positions stay stored.
const QString orderKey = QStringLiteral("resume/order");
constexpr qsizetype resumeLimit = 200;
// Ten minutes in milliseconds, either way; setSubtitleDelayMs clamps to it before turning it into
// microseconds.
constexpr int maxSubtitleDelayMs = 600'000;

// Each of the nine keys from here to subtitleScaleKey is removed by resetPreferences; the
// playback, visualization and recent-file keys that loadPreferences reads by literal are not, so
// they survive a reset.
const QString resumePlaybackKey = QStringLiteral("prefs/resumePlayback");
const QString hwDecodeKey = QStringLiteral("prefs/hwDecode");
const QString autoLoadSubtitlesKey = QStringLiteral("prefs/autoLoadSubtitles");
const QString rememberPlaylistKey = QStringLiteral("prefs/rememberPlaylist");
const QString audioLanguageKey = QStringLiteral("prefs/audioLanguage");
const QString subtitleLanguageKey = QStringLiteral("prefs/subtitleLanguage");
const QString seekStepSecondsKey = QStringLiteral("prefs/seekStepSeconds");
const QString snapshotPngKey = QStringLiteral("prefs/snapshotPng");
const QString subtitleScaleKey = QStringLiteral("subtitles/scale");

} // namespace

// Reads each stored value with its default and clamps the numeric ones, so a damaged or
// hand-edited settings file cannot give an out-of-range step, scale or mode. It only fills fields:
// resetPreferences follows it with applySessionPreferences to reach the session.
void MediaSessionBridge::loadPreferences()
{
    resumePlayback_ = settings_.value(resumePlaybackKey, true).toBool();
    hwDecode_ = settings_.value(hwDecodeKey, true).toBool();
    autoLoadSubtitles_ = settings_.value(autoLoadSubtitlesKey, true).toBool();
    rememberPlaylist_ = settings_.value(rememberPlaylistKey, true).toBool();
    audioLanguage_ = settings_.value(audioLanguageKey).toString();
    subtitleLanguage_ = settings_.value(subtitleLanguageKey).toString();
    // A missing value gives 5. A stored 0, or text that does not read as a number, becomes 1, and
    // 500 becomes 120.
    seekStepSeconds_ = std::clamp(settings_.value(seekStepSecondsKey, 5).toInt(), 1, 120);
    snapshotPng_ = settings_.value(snapshotPngKey, true).toBool();
    subtitleScale_ = std::clamp(settings_.value(subtitleScaleKey, 1.0).toDouble(), 0.3, 4.0);
    recentFiles_ = settings_.value(QStringLiteral("recent/files")).toStringList();
    // A stored repeatMode wins, clamped into 0..2. Otherwise the boolean playback/repeat key maps
    // true to RepeatOne and false to RepeatOff.
    if (settings_.contains(QStringLiteral("playback/repeatMode")))
        repeatMode_ = std::clamp(settings_.value(QStringLiteral("playback/repeatMode")).toInt(), 0, 2);
    else
        repeatMode_ = settings_.value(QStringLiteral("playback/repeat"), false).toBool() ? RepeatOne : RepeatOff;
    shuffle_ = settings_.value(QStringLiteral("playback/shuffle"), false).toBool();
    playPlaylist_ = settings_.value(QStringLiteral("playback/playPlaylist"), true).toBool();
    visualization_ = std::clamp(settings_.value(QStringLiteral("prefs/visualization"), 0).toInt(), 0, 5);
}

// recordPlayed runs before any early return. Empty paths and network URLs never get a stored
// position.
void MediaSessionBridge::saveResumePosition()
{
    recordPlayed(false);
    if (!session_ || !loadedAsSeen())
        return;
    const QString path = currentFile();
    if (path.isEmpty() || isNetworkUrl(path))
        return;
    const qlonglong d = durationUs();
    const qlonglong p = clockUs();
    // A 50-second clip is under the one-minute floor. In a 30-minute file, a position at 8 s is
    // under 10 s, and one at 29:50 is within 15 s of the end. In each of these cases the stored
    // position is cleared, so the next open starts from the beginning.
    if (d < 60'000'000 || p < 10'000'000 || p > d - 15'000'000) {
        clearResumePosition(path);
        return;
    }
    QVariantMap positions = settings_.value(positionsKey).toMap();
    QStringList order = settings_.value(orderKey).toStringList();
    // The insert overwrites an earlier position for the same path. removeAll then prepend moves
    // the path to the front, so it appears only once in the order.
    positions.insert(path, p);
    order.removeAll(path);
    order.prepend(path);
    // With 200 paths stored, saving a new 201st path drops the path at the tail together with its
    // position.
    while (order.size() > resumeLimit)
        positions.remove(order.takeLast());
    settings_.setValue(positionsKey, positions);
    settings_.setValue(orderKey, order);
}

void MediaSessionBridge::clearResumePosition(const QString& path)
{
    QVariantMap positions = settings_.value(positionsKey).toMap();
    // A path with no stored position returns here and writes nothing to the settings.
    if (!positions.contains(path))
        return;
    positions.remove(path);
    QStringList order = settings_.value(orderKey).toStringList();
    order.removeAll(path);
    settings_.setValue(positionsKey, positions);
    settings_.setValue(orderKey, order);
}

int64_t MediaSessionBridge::resumePositionFor(const QString& path) const
{
    if (!resumePlayback_ || isNetworkUrl(path))
        return 0;
    // A path never stored reads as 0, the same value returned when resuming is off or the path is
    // a network URL.
    return settings_.value(positionsKey).toMap().value(path, 0).toLongLong();
}

double MediaSessionBridge::volume() const
{
    // While casting, the receiver's volume is reported, even when muted_ is set.
    if (casting())
        return remote_->volume();
    if (muted_)
        return 0.0;
    return session_ ? session_->volume() : 1.0;
}

double MediaSessionBridge::speed() const
{
    // A speed on its way shows as set, as a seek's target does.
    if (reopening_ && pendingSpeed_ > 0.0)
        return pendingSpeed_;
    return session_ ? session_->speed() : 1.0;
}

int MediaSessionBridge::subtitleDelayMs() const
{
    // Integer division truncates toward zero: -1500 µs reads as -1 ms.
    return session_ ? static_cast<int>(session_->subtitleDelayUs() / 1000) : 0;
}

void MediaSessionBridge::applySessionPreferences()
{
    if (!session_)
        return;
    // Straight to the session, never through engineMutex_: an open may hold that for as long as a network
    // server keeps it waiting, and the session takes these at any time for its next open.
    session_->setPreferredLanguages(audioLanguage_.toStdString(), subtitleLanguage_.toStdString());
    session_->setHardwareDecoding(hwDecode_);
    session_->setAutoLoadSubtitles(autoLoadSubtitles_);
    session_->setSubtitleScale(subtitleScale_);
}

void MediaSessionBridge::resetPreferences()
{
    // Repeat, shuffle, recent files and resume positions keep their stored values, since
    // loadPreferences reads them back unchanged.
    for (const QString& key : { resumePlaybackKey, hwDecodeKey, autoLoadSubtitlesKey, snapshotPngKey,
             rememberPlaylistKey, audioLanguageKey, subtitleLanguageKey, seekStepSecondsKey, subtitleScaleKey })
        settings_.remove(key);
    loadPreferences();
    applySessionPreferences();
    emit preferencesChanged();
    emit subtitleSettingsChanged();
    emit osd(tr("Preferences reset to defaults"));
}

void MediaSessionBridge::setVolume(double volume)
{
    // A NaN would pass every clamp and silence or distort the output.
    if (std::isnan(volume))
        return;
    if (casting()) {
        remote_->setVolume(std::clamp(volume, 0.0, 1.0));
        emit volumeChanged();
        return;
    }
    if (!session_)
        return;
    // Local output goes up to 2.0, while the receiver above is held to 1.0.
    volume = std::clamp(volume, 0.0, 2.0);
    // Raising the volume above zero while muted unmutes. Setting 0 while muted stays muted and
    // still reaches the session through the condition below.
    if (muted_ && volume > 0)
        muted_ = false;
    // One is added to both sides because qFuzzyCompare cannot compare a value against 0.0.
    if (!qFuzzyCompare(double(session_->volume()) + 1.0, volume + 1.0) || muted_)
        session_->setVolume(float(volume));
    emit volumeChanged();
}

void MediaSessionBridge::setMuted(bool muted)
{
    // A repeated request does nothing, so an unmute never reads a volume saved by a mute that did
    // not happen.
    if (!session_ || muted == muted_)
        return;
    if (muted) {
        volumeBeforeMute_ = session_->volume();
        session_->setVolume(0.0f);
    } else {
        // A saved volume at or below 0.001 comes back as 0.8, so unmuting never restores silence.
        session_->setVolume(float(volumeBeforeMute_ > 0.001 ? volumeBeforeMute_ : 0.8));
    }
    muted_ = muted;
    emit volumeChanged();
}

void MediaSessionBridge::setSpeed(double speed)
{
    if (casting()) {
        emit osd(tr("Speed cannot be changed while casting"));
        return;
    }
    if (!session_ || std::isnan(speed))
        return;
    if (refusedAsLive(tr("This input is live: its speed cannot change"))) {
        // A control that moved goes back to the speed that plays.
        emit speedChanged();
        return;
    }
    // For example, 8.0 becomes 4.0 and 0.1 becomes 0.25.
    speed = std::clamp(speed, 0.25, 4.0);
    // The engine takes the new speed once the reopen runs: read it again then.
    if (!reopen([speed](kvr::engine::MediaSession& s) { s.setSpeed(speed); }, [this] { emit speedChanged(); }))
        return;
    // speed() reports this while reopening_ holds, until the reopen's callback signals the
    // engine's own value.
    pendingSpeed_ = speed;
    emit speedChanged();
    emit osd(tr("Speed %1×").arg(QLocale().toString(speed, 'g', 3)));
}

void MediaSessionBridge::setSubtitleDelayMs(int ms)
{
    if (!session_)
        return;
    ms = std::clamp(ms, -maxSubtitleDelayMs, maxSubtitleDelayMs);
    session_->setSubtitleDelayUs(int64_t(ms) * 1000);
    emit subtitleSettingsChanged();
    // Positive delays get an explicit sign: 250 shows "+250", while 0 and -250 show as they are.
    emit osd(tr("Subtitle delay %1 ms").arg(ms >= 1 ? QStringLiteral("+%1").arg(ms) : QString::number(ms)));
}

void MediaSessionBridge::setSubtitleScale(double scale)
{
    if (std::isnan(scale))
        return;
    scale = std::clamp(scale, 0.3, 4.0);
    subtitleScale_ = scale;
    if (session_)
        session_->setSubtitleScale(scale);
    settings_.setValue(subtitleScaleKey, scale);
    emit subtitleSettingsChanged();
    // 1.25 shows as 125%.
    emit osd(tr("Subtitle size %1%").arg(std::lround(scale * 100)));
}

void MediaSessionBridge::setResumePlayback(bool on)
{
    // Each toggle returns early when unchanged, writing nothing and emitting nothing. Only the
    // values the session reads call applySessionPreferences.
    if (on == resumePlayback_)
        return;
    resumePlayback_ = on;
    settings_.setValue(resumePlaybackKey, on);
    emit preferencesChanged();
}

void MediaSessionBridge::setHwDecode(bool on)
{
    if (on == hwDecode_)
        return;
    hwDecode_ = on;
    settings_.setValue(hwDecodeKey, on);
    applySessionPreferences();
    emit preferencesChanged();
}

void MediaSessionBridge::setAutoLoadSubtitles(bool on)
{
    if (on == autoLoadSubtitles_)
        return;
    autoLoadSubtitles_ = on;
    settings_.setValue(autoLoadSubtitlesKey, on);
    applySessionPreferences();
    emit preferencesChanged();
}

void MediaSessionBridge::setRememberPlaylist(bool on)
{
    if (on == rememberPlaylist_)
        return;
    rememberPlaylist_ = on;
    settings_.setValue(rememberPlaylistKey, on);
    emit preferencesChanged();
}

void MediaSessionBridge::setAudioLanguage(const QString& language)
{
    // Trimmed before comparing, so " en " after "en" changes nothing. An empty value is stored as
    // it is.
    const QString value = language.trimmed();
    if (value == audioLanguage_)
        return;
    audioLanguage_ = value;
    settings_.setValue(audioLanguageKey, value);
    applySessionPreferences();
    emit preferencesChanged();
}

void MediaSessionBridge::setSubtitleLanguage(const QString& language)
{
    const QString value = language.trimmed();
    if (value == subtitleLanguage_)
        return;
    subtitleLanguage_ = value;
    settings_.setValue(subtitleLanguageKey, value);
    applySessionPreferences();
    emit preferencesChanged();
}

void MediaSessionBridge::setSeekStepSeconds(int seconds)
{
    // Clamped before the comparison, so asking for 0 when the step is already 1 writes nothing.
    seconds = std::clamp(seconds, 1, 120);
    if (seconds == seekStepSeconds_)
        return;
    seekStepSeconds_ = seconds;
    settings_.setValue(seekStepSecondsKey, seconds);
    emit preferencesChanged();
}

void MediaSessionBridge::setSnapshotPng(bool on)
{
    if (on == snapshotPng_)
        return;
    snapshotPng_ = on;
    settings_.setValue(snapshotPngKey, on);
    emit preferencesChanged();
}

} // namespace kvr::ui

// The bridge's remote facet: handing playback to a cast receiver and back. While casting, the playlist,
// the navigation rules and the resume store stay here; transport, opens and the state the QML side reads go
// to the receiver (see the casting branches of the session and playlist facets).
#include "ui/bridge/MediaSessionBridge.h"

#include "engine/MediaSession.h"
#include "ui/bridge/PlaylistFiles.h"

#include <algorithm>
#include <utility>

namespace kvr::ui {

void MediaSessionBridge::attachRemote(QObject* owner, kvr::ui::RemotePlayback* remote)
{
    if (!owner || !remote)
        return;
    const bool wasCasting = casting();
    // Inside a seek's reopen the medium still plays as the user sees it, at the seek's target.
    const bool wasPlaying = !wasCasting && loadedAsSeen();
    const int64_t start = wasPlaying ? clockUs() : 0;
    // An open still under way goes on on the receiver, whether or not it had a resume position.
    const bool openPending = !wasCasting && (openRunning() || pendingResumeUs_ > 0);
    const QString path = currentEntry();
    // A cast that failed while carrying this entry is taken up where it stood: the user asked for it to play.
    const CastLeft left = std::exchange(castLeft_, CastLeft {});
    const bool takeUp = !wasCasting && !wasPlaying && !openPending && !path.isEmpty() && left.path == path;

    if (!wasCasting && session_) {
        recordPlayed(false);
        cancelPendingOpen();
        // The abandoned open's resume message must not appear once the receiver reports that it plays.
        pendingResumeUs_ = 0;
        // Closed on the open thread, once it has let go of whatever it runs now.
        startClose();
    }

    remote_ = remote;
    remoteOwner_ = owner;
    playedRecorded_ = false;
    emit stateChanged();
    emit sessionChanged();

    if (!path.isEmpty()) {
        if (wasPlaying || openPending || takeUp) {
            remoteCarries_ = true;
            remoteStartUs_ = takeUp ? left.us : start;
            remote_->load(path, remoteStartUs_);
            return;
        }
    } else if (wasPlaying) {
        return;
    }
    // Nothing goes to the receiver until the user opens an entry: nothing is shown as playing either.
    mediaTitle_.clear();
    mediaArtist_.clear();
    mediaAlbum_.clear();
    coverArtUrl_.clear();
    emit mediaInfoChanged();
}

void MediaSessionBridge::detachRemote(bool resumeLocally, bool takeUpLater)
{
    if (!remote_)
        return;
    // Both read from the receiver before it is let go; a receiver whose owner is gone is not asked.
    const int64_t position = remoteOwner_ ? remote_->position() : 0;
    const State s = state();
    // An entry the receiver was still opening (the next item, say) stays loaded here too, from where it was to
    // start, which the receiver reports meanwhile.
    const bool wasActive = casting() && (s == Playing || s == Paused || (s == Opening && remoteCarries_));
    // A failed cast hands nothing back here; the next one takes the entry up where it stood, or where it was to
    // start when the receiver never got going (a refused load reports no position).
    castLeft_ = !resumeLocally && takeUpLater && remoteCarries_ && casting()
        ? CastLeft { currentEntry(), position > 0 ? position : remoteStartUs_ }
        : CastLeft {};
    remoteCarries_ = false;

    remote_ = nullptr;
    remoteOwner_.clear();
    emit stateChanged();
    emit sessionChanged();
    emit clockUsChanged();
    emit volumeChanged();

    if (!resumeLocally || !wasActive || playlistIndex_ < 0 || playlistIndex_ >= playlist_.size())
        return;
    pendingStartUs_ = position;
    // A start position left behind would apply to whatever entry opens next.
    if (!openEntry(playlistIndex_))
        pendingStartUs_ = -1;
}

void MediaSessionBridge::remoteChanged()
{
    emit stateChanged();
    emit clockUsChanged();
    emit volumeChanged();
}

void MediaSessionBridge::remoteEnded()
{
    if (!casting())
        return;
    const QString path = currentEntry();
    if (!path.isEmpty() && !isNetworkUrl(path) && !playedRecorded_) {
        playedRecorded_ = true;
        // As for local media: a receiver that never learnt the length reports how far it got.
        int64_t playedUs = remote_->duration();
        if (playedUs <= 0)
            playedUs = remote_->position();
        emit played(path, std::max<qlonglong>(playedUs, 0));
    }
    if (!path.isEmpty())
        clearResumePosition(path);

    remoteCarries_ = false;
    if (!openAfterEnd())
        emit stateChanged();
}

} // namespace kvr::ui

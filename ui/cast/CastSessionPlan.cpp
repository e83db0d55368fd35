// How a load reaches the receiver: sent as it is, remuxed or transcoded, and how its subtitles travel.
#include "ui/cast/CastSession.h"

#include "engine/convert/MediaExtraction.h"
#include "engine/convert/MediaProbe.h"
#include "ui/PathCalls.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/cast/CastController.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <optional>
#include <string>

namespace kvr::ui::cast {

namespace {

// The engine's functions take UTF-8 paths; a file name is passed as its own bytes, so that a name which is not
// valid UTF-8 still opens.
std::string enginePath(const QString& source)
{
    if (CastSession::isNetworkUrl(source))
        return source.toStdString();
    return QFile::encodeName(source).toStdString();
}

// The suffix of the file a source names: of the URL's path for a stream.
QString sourceSuffix(const QString& source)
{
    if (CastSession::isNetworkUrl(source))
        return QFileInfo(QUrl(source).path()).suffix();
    return QFileInfo(source).suffix();
}

bool isHttp(const QString& source)
{
    const QString scheme = QUrl(source).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool oneOf(const QString& codec, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (codec == QLatin1String(name))
            return true;
    }
    return false;
}

// What the receiver types take with a picture.
bool videoAccepted(int receiver, const QString& codec, bool webm)
{
    switch (receiver) {
    case 0:
        return codec == QLatin1String("h264") || (webm && oneOf(codec, { "vp8", "vp9" }));
    case 1:
    case 2:
        return codec == QLatin1String("h264");
    default:
        return false;
    }
}

bool audioWithVideoAccepted(int receiver, const QString& codec)
{
    switch (receiver) {
    case 0:
        return oneOf(codec, { "aac", "mp3", "opus", "vorbis" });
    case 1:
        return oneOf(codec, { "aac", "ac3", "eac3", "mp3" });
    case 2:
        return oneOf(codec, { "aac", "ac3", "mp3" });
    default:
        return false;
    }
}

bool containerAccepted(int receiver, const QString& format, bool mp4Family, bool webm)
{
    switch (receiver) {
    case 0:
        return mp4Family || webm;
    case 1:
        return mp4Family;
    case 2:
        return mp4Family || format.contains(QLatin1String("mpegts"));
    default:
        return false;
    }
}

// What the receiver types take as sound alone.
bool audioOnlyAccepted(int receiver, const QString& codec, const QString& format, bool mp4Family)
{
    switch (receiver) {
    case 0:
        return oneOf(codec, { "mp3", "flac", "opus", "vorbis", "pcm_s16le", "pcm_s24le" })
            || (codec == QLatin1String("aac") && (mp4Family || format == QLatin1String("aac")));
    case 1:
        return codec == QLatin1String("mp3") || codec == QLatin1String("pcm_s16le")
            || (mp4Family && oneOf(codec, { "aac", "alac" }));
    case 2:
        return oneOf(codec, { "mp3", "flac", "pcm_s16le" }) || (mp4Family && codec == QLatin1String("aac"));
    default:
        return false;
    }
}

// What a probed source offers a plan: its first picture, the sound to send, and the tests they pass.
struct SourceFacts {
    const engine::TrackInfo* video = nullptr;
    const engine::TrackInfo* audio = nullptr;
    QString format;
    QString suffix;
    QString vcodec;
    QString acodec;
    bool mp4Family = false;
    bool webm = false;
    bool overLimit = false;
    bool keepAudio = false;
    bool servable = false;
};

// An http(s) stream sent to the receiver as it is, unprobed.
CastSession::Plan streamPlan(const QString& source)
{
    CastSession::Plan plan;
    plan.mode = 0;
    if (source.contains(QLatin1String(".m3u8"))) {
        plan.mimeType = QStringLiteral("application/x-mpegURL");
    } else {
        plan.mimeType = CastServer::mimeTypeForExtension(QUrl(source).path());
        if (plan.mimeType == QLatin1String("application/octet-stream"))
            plan.mimeType = QStringLiteral("video/mp4");
    }
    plan.reason = CastSession::tr("network stream sent to the receiver as is");
    return plan;
}

const engine::TrackInfo* firstPicture(const engine::MediaInfo& info)
{
    for (const engine::TrackInfo& track : info.tracks) {
        if (track.kind == 0 && track.width > 0)
            return &track;
    }
    return nullptr;
}

// The audio track the player had chosen (wantedAudio, -1 none), else the default one, else the first.
const engine::TrackInfo* chosenAudio(const engine::MediaInfo& info, int wantedAudio)
{
    const engine::TrackInfo* audio = nullptr;
    if (wantedAudio >= 0) {
        for (const engine::TrackInfo& track : info.tracks) {
            if (track.kind == 1 && track.streamIndex == wantedAudio)
                audio = &track;
        }
    }
    // A chosen track that the probe does not find (the file changed since) leaves the usual choice.
    if (!audio) {
        const engine::TrackInfo* first = nullptr;
        for (const engine::TrackInfo& track : info.tracks) {
            if (track.kind != 1)
                continue;
            if (!first)
                first = &track;
            if (track.isDefault)
                audio = &track;
        }
        if (!audio)
            audio = first;
    }
    return audio;
}

SourceFacts sourceFacts(const engine::MediaInfo& info, const QString& source, int wantedAudio, int maxBitrateMbps)
{
    SourceFacts facts;
    facts.format = QString::fromStdString(info.formatName);
    facts.suffix = sourceSuffix(source);
    facts.video = firstPicture(info);
    facts.audio = chosenAudio(info, wantedAudio);
    const engine::TrackInfo* video = facts.video;
    const engine::TrackInfo* audio = facts.audio;
    facts.vcodec = video ? QString::fromStdString(video->codec) : QString();
    facts.acodec = audio ? QString::fromStdString(audio->codec) : QString();
    facts.mp4Family = facts.format.contains(QLatin1String("mp4")) || facts.format.contains(QLatin1String("mov"));
    facts.webm = facts.format.contains(QLatin1String("webm"))
        && facts.suffix.compare(QLatin1String("webm"), Qt::CaseInsensitive) == 0;
    facts.overLimit = maxBitrateMbps >= 1 && info.bitRate > qint64(maxBitrateMbps) * 1'000'000;
    facts.keepAudio = wantedAudio >= 0 && audio && audio->streamIndex == wantedAudio && !audio->isDefault;
    // A receiver given any other address than an http(s) one could not fetch it, and an address may carry the
    // user's credentials: such a stream is always served by the media server, through a conversion.
    facts.servable = !CastSession::isNetworkUrl(source);
    return facts;
}

CastSession::Plan videoPlan(
    const SourceFacts& facts, const QString& source, int receiver, bool force, int maxBitrateMbps)
{
    CastSession::Plan plan;
    const QString& vcodec = facts.vcodec;
    const QString& acodec = facts.acodec;
    const bool dlna = receiver == 2;
    plan.container = plan.extension = dlna ? QStringLiteral("ts") : QStringLiteral("mp4");
    plan.mimeType = dlna ? QStringLiteral("video/mp2t") : QStringLiteral("video/mp4");
    if (facts.keepAudio)
        plan.audioStream = facts.audio->streamIndex;
    const bool audioOk = acodec.isEmpty() || audioWithVideoAccepted(receiver, acodec);
    if (force || facts.overLimit || !videoAccepted(receiver, vcodec, facts.webm)) {
        plan.mode = 2;
        plan.videoCodec = QStringLiteral("h264");
        plan.audioCodec = acodec.isEmpty() ? QStringLiteral("none") : QStringLiteral("aac");
        if (force)
            plan.reason = CastSession::tr("transcoding requested");
        else if (facts.overLimit)
            plan.reason = CastSession::tr("bitrate above the %1 Mbps cast limit").arg(maxBitrateMbps);
        else
            plan.reason = CastSession::tr("%1 video is not supported by this receiver").arg(vcodec);
    } else if (audioOk && containerAccepted(receiver, facts.format, facts.mp4Family, facts.webm) && !facts.keepAudio
        && facts.servable) {
        plan.mode = 0;
        plan.mimeType = CastServer::mimeTypeForExtension(source);
        if (plan.mimeType == QLatin1String("video/quicktime"))
            plan.mimeType = QStringLiteral("video/mp4");
        plan.reason = CastSession::tr("%1/%2 in %3 plays on the receiver as is")
                          .arg(vcodec, acodec.isEmpty() ? CastSession::tr("no audio") : acodec, facts.suffix);
    } else {
        plan.mode = 1;
        plan.videoCodec = QStringLiteral("copy");
        if (acodec.isEmpty())
            plan.audioCodec = QStringLiteral("none");
        else
            plan.audioCodec = audioOk ? QStringLiteral("copy") : QStringLiteral("aac");
        plan.reason = audioOk ? CastSession::tr("%1 is repackaged without re-encoding").arg(vcodec)
                              : CastSession::tr("video is copied, %1 audio converted to AAC").arg(acodec);
    }
    return plan;
}

CastSession::Plan audioPlan(const SourceFacts& facts, const QString& source, int receiver, bool force)
{
    CastSession::Plan plan;
    const QString& acodec = facts.acodec;
    const bool audioOk = !acodec.isEmpty() && audioOnlyAccepted(receiver, acodec, facts.format, facts.mp4Family);
    if (audioOk && !force && !facts.overLimit && facts.servable) {
        plan.mode = 0;
        plan.mimeType = CastServer::mimeTypeForExtension(source);
        plan.reason = CastSession::tr("%1 audio plays on the receiver as is").arg(acodec);
        return plan;
    }
    plan.mode = 2;
    plan.videoCodec = QStringLiteral("none");
    if (receiver == 0) {
        plan.container = QStringLiteral("mp4");
        plan.audioCodec = QStringLiteral("aac");
        plan.extension = QStringLiteral("m4a");
        plan.mimeType = QStringLiteral("audio/mp4");
    } else {
        plan.container = plan.audioCodec = plan.extension = QStringLiteral("mp3");
        plan.mimeType = QStringLiteral("audio/mpeg");
    }
    plan.reason = force ? CastSession::tr("transcoding requested")
                        : CastSession::tr("%1 audio is converted for this receiver").arg(acodec);
    return plan;
}

} // namespace

bool CastSession::isNetworkUrl(const QString& text)
{
    if (text.startsWith(QLatin1Char('/')))
        return false;
    const qsizetype at = text.indexOf(QLatin1String("://"));
    return at >= 2 && at <= 9;
}

namespace {

// Everything but an http(s) stream that can go as it is gets probed.
bool needsProbe(const QString& source, bool force)
{
    return !(CastSession::isNetworkUrl(source) && isHttp(source) && !force);
}

engine::MediaInfo probeSource(const QString& source, bool force)
{
    return needsProbe(source, force) ? engine::probeMedia(enginePath(source)) : engine::MediaInfo {};
}

QString tagValue(const engine::MediaInfo& info, const char* key)
{
    for (const engine::MediaTag& tag : info.tags) {
        if (QString::fromStdString(tag.key).compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
            return QString::fromStdString(tag.value);
    }
    return {};
}

// The plan for the inputs' source, whose probe is info (empty for a stream that goes as it is); hasVideo: it has a
// picture to send.
CastSession::Plan planFor(const CastSession::LoadInputs& in, const engine::MediaInfo& info, bool& hasVideo)
{
    hasVideo = false;
    if (!needsProbe(in.source, in.force))
        return streamPlan(in.source);
    const SourceFacts facts = sourceFacts(info, in.source, in.chosen.audioTrack, in.maxBitrateMbps);
    if (facts.video) {
        hasVideo = true;
        return videoPlan(facts, in.source, in.receiver, in.force, in.maxBitrateMbps);
    }
    return audioPlan(facts, in.source, in.receiver, in.force);
}

// How long a subtitle file's conversion may take before the load goes on without it: such files are small.
constexpr std::chrono::milliseconds subtitleFileWithin { 1000 };

// A subtitle file beside source with its name, as the player loads one by itself; empty when there is none. Nothing
// when the folder does not tell within a moment: a file of it may stop answering alone, and the load goes on without.
std::optional<QString> subtitleFileBeside(const QString& source)
{
    const QFileInfo file(source);
    const QString stem = file.path() + QLatin1Char('/') + file.completeBaseName() + QLatin1Char('.');
    const std::optional<QString> found = PathCalls(nullptr).ask<QString>(stem, [stem] {
        for (const char* extension : { "srt", "ass", "ssa", "vtt" }) {
            const QString candidate = stem + QLatin1String(extension);
            if (QFileInfo(candidate).isFile())
                return candidate;
        }
        return QString();
    });
    return found;
}

struct Converted {
    bool ok = false;
    // The file did not answer: nothing is to read it.
    bool silent = false;
    std::string webvtt;
    std::string error;
};

// The subtitle file as WebVTT, or why not: also when it does not answer within a moment.
Converted convertSubtitleFile(const QString& path)
{
    const std::optional<Converted> answer = PathCalls(nullptr).ask<Converted>(
        path,
        [file = enginePath(path)] {
            Converted converted;
            converted.ok = engine::exportSubtitlesAsWebVtt(file, -1, converted.webvtt, converted.error);
            return converted;
        },
        {}, subtitleFileWithin);
    if (answer)
        return *answer;
    Converted silent;
    silent.silent = true;
    return silent;
}

// The subtitles as WebVTT when they could be converted, else why not: they are to be burned in instead.
void takeConversion(CastSession::SubtitleWay& way, const Converted& converted)
{
    if (converted.ok) {
        way.webvtt = QByteArray::fromStdString(converted.webvtt);
        way.diagnostic = QStringLiteral("Subtitles sent as WebVTT (%1 cues bytes)").arg(way.webvtt.size());
        way.stream = -1;
        way.file.clear();
        return;
    }
    way.diagnostic
        = QStringLiteral("Subtitles: %1 — burning them in instead").arg(QString::fromStdString(converted.error));
}

// How subtitles travel with the inputs' source, whose probe is info (empty for a stream). Reads the subtitle files it
// names; an embedded track to be sent as text is left for readEmbeddedSubtitles.
CastSession::SubtitleWay subtitleWay(const CastSession::LoadInputs& in, const engine::MediaInfo& info)
{
    CastSession::SubtitleWay way;
    bool bitmap = false;
    if (in.subtitleMode == QLatin1String("off"))
        return way;

    const bool network = CastSession::isNetworkUrl(in.source);
    const CastSession::TrackChoice& chosen = in.chosen;
    if (chosen.subtitleTrack != -2) {
        if (chosen.subtitleTrack < 0)
            return way;
        if (chosen.subtitleFile.isEmpty())
            way.stream = chosen.subtitleTrack < 100000 ? chosen.subtitleTrack : -1;
        else
            way.file = chosen.subtitleFile;
        bitmap = chosen.subtitleBitmap;
        way.language = chosen.subtitleLanguage;
    } else {
        if (in.autoLoadSubtitles && !network) {
            const std::optional<QString> beside = subtitleFileBeside(in.source);
            if (!beside)
                way.diagnostic = QStringLiteral("Subtitles: the files beside %1 are not answering — none is sent")
                                     .arg(QFileInfo(in.source).fileName());
            way.file = beside.value_or(QString());
        }
        if (way.file.isEmpty() && !network) {
            const std::string wanted = in.preferredLanguage.toStdString();
            for (const engine::TrackInfo& track : info.tracks) {
                if (track.kind != 2)
                    continue;
                const bool matches = !wanted.empty() && track.language.rfind(wanted, 0) == 0;
                if (matches || track.forced || (wanted.empty() && track.isDefault)) {
                    way.stream = track.streamIndex;
                    bitmap = track.bitmap;
                    way.language = QString::fromStdString(track.language);
                    break;
                }
            }
        }
    }
    if (way.stream < 0 && way.file.isEmpty())
        return way;

    // A stream's embedded track would have to be read to its end here, and a live stream has no end: its
    // subtitles are burned in by the conversion, which reads the stream as it comes.
    const bool readable = !way.file.isEmpty() || !network;
    if (in.textTracks && in.subtitleMode == QLatin1String("auto") && !bitmap && readable) {
        // A file's embedded track is read to its end: that takes its own while (readEmbeddedSubtitles).
        if (way.file.isEmpty()) {
            way.embeddedPending = true;
            return way;
        }
        const Converted converted = convertSubtitleFile(way.file);
        if (converted.silent) {
            // Burned in, it would hold the conversion instead.
            way.diagnostic = QStringLiteral("Subtitles: %1 is not answering — sent without them")
                                 .arg(QFileInfo(way.file).fileName());
            way.file.clear();
            return way;
        }
        takeConversion(way, converted);
    }
    return way;
}

bool sendsPicture(const CastSession::Plan& plan, bool hasVideo)
{
    return plan.videoCodec != QLatin1String("none") && hasVideo;
}

// Turns plan into an H.264 transcode that burns the given subtitles in, when there are any and a picture to draw
// them on (hasVideo: the source has one).
void burnIn(
    CastSession::Plan& plan, const QString& source, int subtitleStream, const QString& subtitleFile, bool hasVideo)
{
    if (subtitleStream < 0 && subtitleFile.isEmpty())
        return;
    if (!CastSession::isNetworkUrl(source) && !sendsPicture(plan, hasVideo))
        return;
    const bool wasDirect = plan.mode == 0;
    plan.mode = 2;
    plan.videoCodec = QStringLiteral("h264");
    if (plan.audioCodec.isEmpty() || plan.audioCodec == QLatin1String("copy"))
        plan.audioCodec = QStringLiteral("aac");
    if (plan.container.isEmpty()) {
        plan.container = plan.extension = QStringLiteral("mp4");
        plan.mimeType = QStringLiteral("video/mp4");
    } else if (wasDirect) {
        // A direct plan carries the type of the source file; the conversion writes the plan's container.
        plan.mimeType
            = plan.container == QLatin1String("ts") ? QStringLiteral("video/mp2t") : QStringLiteral("video/mp4");
    }
    plan.burnSubtitles = true;
    plan.subtitleStream = subtitleStream;
    plan.subtitleFile = subtitleFile;
    plan.reason = CastSession::tr("subtitles are burned into the picture");
}

} // namespace

CastSession::LoadInputs CastSession::loadInputs(const QString& source, bool force) const
{
    LoadInputs in;
    in.source = source;
    in.force = force;
    in.receiver = controller_ ? controller_->device().type : -1;
    in.textTracks = controller_ && controller_->supportsSubtitleTracks();
    in.subtitleMode = subtitleMode_;
    in.maxBitrateMbps = maxBitrateMbps_;
    in.autoLoadSubtitles = bridge_ && bridge_->autoLoadSubtitles();
    in.preferredLanguage = bridge_ ? bridge_->subtitleLanguage() : QString();
    if (source == selectionSource_)
        in.chosen = selection_;
    return in;
}

CastSession::PreparedLoad CastSession::prepareLoad(const LoadInputs& in)
{
    PreparedLoad prepared;
    const bool network = isNetworkUrl(in.source);
    // Probed once, for the length, the tags, the plan and the embedded subtitles alike.
    const engine::MediaInfo info = probeSource(in.source, in.force);
    if (!network && info.tracks.empty()) {
        prepared.readable = false;
        return prepared;
    }
    prepared.durationUs = network ? 0 : info.durationUs;
    if (!network) {
        prepared.title = tagValue(info, "title");
        prepared.artist = tagValue(info, "artist");
    }
    if (prepared.title.isEmpty())
        prepared.title = network ? in.source : QFileInfo(in.source).completeBaseName();
    // A stream's embedded subtitles are not looked for: its probe is the plan's only.
    prepared.subtitles = subtitleWay(in, network ? engine::MediaInfo {} : info);
    prepared.plan = planFor(in, info, prepared.hasVideo);
    if (!prepared.subtitles.embeddedPending)
        burnIn(prepared.plan, in.source, prepared.subtitles.stream, prepared.subtitles.file, prepared.hasVideo);
    return prepared;
}

void CastSession::readEmbeddedSubtitles(PreparedLoad& prepared, const QString& source)
{
    SubtitleWay& way = prepared.subtitles;
    if (!way.embeddedPending)
        return;
    way.embeddedPending = false;
    Converted converted;
    converted.ok = engine::exportSubtitlesAsWebVtt(enginePath(source), way.stream, converted.webvtt, converted.error);
    takeConversion(way, converted);
    burnIn(prepared.plan, source, way.stream, way.file, prepared.hasVideo);
}

CastSession::Plan CastSession::choosePlan(const QString& source, bool force)
{
    return planFor(loadInputs(source, force), probeSource(source, force), planSourceHasVideo_);
}

QUrl CastSession::planSubtitles(const QString& source, int& subtitleStream, QString& subtitleFile, QString& language)
{
    const engine::MediaInfo info = isNetworkUrl(source) ? engine::MediaInfo {} : probeSource(source, false);
    PreparedLoad prepared;
    prepared.subtitles = subtitleWay(loadInputs(source, false), info);
    readEmbeddedSubtitles(prepared, source);
    const SubtitleWay& way = prepared.subtitles;
    subtitleStream = way.stream;
    subtitleFile = way.file;
    language = way.language;
    return publishSubtitles(way);
}

QUrl CastSession::publishSubtitles(const SubtitleWay& way)
{
    if (!way.diagnostic.isEmpty())
        appendDiagnostic(way.diagnostic);
    if (way.webvtt.isEmpty())
        return {};
    return server_.publishBytes(way.webvtt, QStringLiteral("text/vtt"), QStringLiteral("vtt"));
}

bool CastSession::hasPicture(const Plan& plan) const
{
    return sendsPicture(plan, planSourceHasVideo_);
}

void CastSession::applyBurnIn(Plan& plan, const QString& source, int subtitleStream, const QString& subtitleFile) const
{
    burnIn(plan, source, subtitleStream, subtitleFile, planSourceHasVideo_);
}

void CastSession::setTrackChoice(const QString& source, int audioTrack, int subtitleTrack, const QString& subtitleFile,
    bool subtitleBitmap, const QString& subtitleLanguage)
{
    selectionSource_ = source;
    selection_ = { audioTrack, subtitleTrack, subtitleFile, subtitleBitmap, subtitleLanguage };
}

} // namespace kvr::ui::cast

// The bridge's snapshot facet: saving the picture on screen.
#include "ui/bridge/MediaSessionBridge.h"

#include "engine/FrameUtils.h"
#include "engine/MediaSession.h"
#include "ui/bridge/PlaylistFiles.h"
#include "ui/bridge/SnapshotJpeg.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSet>
#include <QTransform>

#include <mutex>
#include <vector>

namespace kvr::ui {

namespace {

QString snapshotFolder()
{
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty())
        pictures = QDir::homePath();
    return pictures + QStringLiteral("/Kestrune Media Player");
}

// How long encoding and writing a snapshot may take before its folder shows as not answering: a large picture
// encodes well within it.
constexpr std::chrono::milliseconds snapshotAnswerWithin { 3000 };

// Characters that a file name must not carry on any system the pictures may be copied to.
QString safeBaseName(QString name)
{
    for (QChar& c : name) {
        if (QStringView(u"\\/:*?\"<>|").contains(c))
            c = QLatin1Char('_');
    }
    return name;
}

// What writing a snapshot came to.
struct WrittenSnapshot {
    bool ok = false;
    QString path;
    QString error;
};

// The names of snapshots being written: two taken within the same second must not both pick the first free name.
std::mutex namesMutex;
QSet<QString>& namesBeingWritten()
{
    static auto* const names = new QSet<QString>();
    return *names;
}

// Writes image into folder as "<base>_<position>.<extension>", or with " (2)", " (3)" … before the extension when
// that name is taken: never over another file. Touches the folder, which may be on a mount that does not answer:
// never on the window's thread.
WrittenSnapshot writeSnapshot(
    const QImage& image, bool png, const QString& folder, const QString& base, const QString& position)
{
    WrittenSnapshot written;
    // A failure to create it shows up when saving.
    QDir().mkpath(folder);
    const QString extension = png ? QStringLiteral("png") : QStringLiteral("jpg");
    {
        const std::lock_guard lock(namesMutex);
        QString path = QStringLiteral("%1/%2_%3.%4").arg(folder, base, position, extension);
        for (int counter = 2; namesBeingWritten().contains(path) || QFileInfo::exists(path); ++counter)
            path = QStringLiteral("%1/%2_%3 (%4).%5").arg(folder, base, position, QString::number(counter), extension);
        namesBeingWritten().insert(path);
        written.path = path;
    }
    if (png) {
        written.ok = image.convertToFormat(QImage::Format_RGB32).save(written.path, "PNG");
    } else {
        std::vector<uint8_t> jpeg;
        written.ok = encodeSnapshotJpeg(
            image.constBits(), image.width(), image.height(), int(image.bytesPerLine()), jpeg, written.error);
        if (written.ok) {
            // Written aside and renamed into place, so a failed write leaves no partial file.
            QSaveFile out(written.path);
            written.ok = out.open(QIODevice::WriteOnly)
                && out.write(reinterpret_cast<const char*>(jpeg.data()), qint64(jpeg.size())) == qint64(jpeg.size())
                && out.commit();
        }
    }
    const std::lock_guard lock(namesMutex);
    namesBeingWritten().remove(written.path);
    return written;
}

} // namespace

void MediaSessionBridge::saveSnapshot()
{
    if (!session_)
        return;

    waitForReopens(std::chrono::seconds(2));
    const std::shared_ptr<kvr::engine::VideoFrame> shown = session_->openFrame();
    const std::shared_ptr<kvr::engine::VideoFrame> frame = shown ? kvr::engine::convertToBgra(*shown) : nullptr;
    if (!frame || frame->width <= 0 || frame->height <= 0 || frame->bytes.empty()) {
        emit osd(tr("No video frame to capture"));
        return;
    }

    // A deep copy: the frame may be released as soon as this returns.
    QImage image
        = QImage(frame->bytes.data(), frame->width, frame->height, frame->bytesStride, QImage::Format_ARGB32).copy();
    // A sample aspect beyond 1/8..8 is damage or mischief, not a picture shape: taken at its word it would
    // ask for an image of any size.
    const qint64 sarNum = frame->sarNum;
    const qint64 sarDen = frame->sarDen;
    const bool plausible = sarNum > 0 && sarDen > 0 && sarNum * 8 >= sarDen && sarNum <= sarDen * 8;
    if (plausible && sarNum != sarDen) {
        const qint64 width = qint64(frame->width) * sarNum / sarDen;
        image = image.scaled(int(width), frame->height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (frame->rotation != 0)
        image = image.transformed(QTransform().rotate(frame->rotation), Qt::FastTransformation);

    const QString folder = snapshotFolder();
    const QString file = currentFile();
    const QString base
        = isNetworkUrl(file) ? QStringLiteral("stream") : safeBaseName(QFileInfo(file).completeBaseName());
    const QString position
        = formatTime(frame->pts >= 0 ? frame->pts : clockUs()).replace(QLatin1Char(':'), QLatin1Char('-'));
    const bool png = snapshotPng_;
    // The folder may be on a mount that does not answer: the encoding and the write go beside the window, and the
    // message comes when they are done.
    pathCalls_.askLater<WrittenSnapshot>(
        folder, [image, png, folder, base, position] { return writeSnapshot(image, png, folder, base, position); },
        [this, folder](const WrittenSnapshot& written) {
            if (!written.ok) {
                emit osd(tr("Could not save the snapshot%1")
                             .arg(written.error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(written.error)));
                return;
            }
            // The folder as it is: without a Pictures folder it lies in the home folder.
            emit osd(tr("Snapshot saved to %1").arg(QDir::toNativeSeparators(folder)));
            emit snapshotSaved(QDir::toNativeSeparators(written.path));
        },
        [this, folder] {
            emit osd(
                tr("%1 is not answering; the snapshot is saved once it answers").arg(QDir::toNativeSeparators(folder)));
        },
        snapshotAnswerWithin);
}

} // namespace kvr::ui

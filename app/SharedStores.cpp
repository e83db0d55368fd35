/*
 * Takes three flock locks one by one, all or none: a busy one makes it drop those already taken
 * and try again every 50 ms until the deadline. Giving up points the UserScope native settings
 * path at a temporary copy of the settings file, and the destructor points it back.
 */
#include "app/SharedStores.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kvr::app {
namespace {

constexpr int kRetryPauseMs = 50;

} // namespace

SharedStores::~SharedStores()
{
    release();
    if (!settingsRoot_.isEmpty())
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsRoot_);
}

QStringList SharedStores::lockPaths()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return { folder + QStringLiteral("/queue.lock"), folder + QStringLiteral("/library.lock"),
        folder + QStringLiteral("/settings.lock") };
}

bool SharedStores::take(int waitMs)
{
    release();
    const QStringList paths = lockPaths();
    QDir().mkpath(QFileInfo(paths.constFirst()).absolutePath());
    // A negative wait counts as zero: one pass, then the expired deadline ends the loop.
    const QDeadlineTimer deadline(std::max(waitMs, 0));
    for (;;) {
        bool busy = false;
        for (const QString& path : paths) {
            const QByteArray name = QFile::encodeName(path);
            const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                // Nobody else can lock what cannot be opened either: the store's own failures are reported where
                // it is used.
                qWarning("SharedStores: cannot open the lock %s: %s", name.constData(), std::strerror(errno));
                continue;
            }
            int result = 0;
            // With LOCK_NB, only EINTR is retried; EWOULDBLOCK means another process holds this
            // lock.
            while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
            if (result != 0 && errno == EWOULDBLOCK) {
                ::close(fd);
                busy = true;
                break;
            }
            if (result != 0)
                qWarning("SharedStores: cannot lock %s: %s", name.constData(), std::strerror(errno));
            fds_.push_back(fd);
        }
        if (!busy) {
            held_ = true;
            return true;
        }
        // Closes the locks taken in this pass, so a waiting process never holds some while another
        // holds the rest.
        release();
        if (deadline.hasExpired())
            break;
        QThread::msleep(kRetryPauseMs);
    }
    useSettingsCopy();
    return false;
}

void SharedStores::release()
{
    held_ = false;
    // Left to the process end, the descriptors stay open and are only forgotten, so the kernel
    // lets the locks go when the process ends.
    if (!leftToProcessEnd_) {
        for (const int fd : fds_)
            ::close(fd);
    }
    fds_.clear();
}

void SharedStores::useSettingsCopy()
{
    // A copy already in use is kept through a second failed take.
    if (!settingsRoot_.isEmpty())
        return;
    // Every settings object, the windows' too, takes its path when it is made: from now on they all open the copy.
    const QFileInfo original(QSettings().fileName());
    auto copy = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kestrune-settings-XXXXXX"));
    if (!copy->isValid()) {
        qWarning("SharedStores: no folder for a private copy of the settings: %s", qPrintable(copy->errorString()));
        return;
    }
    const QString organisation = original.dir().dirName();
    QDir(copy->path()).mkpath(organisation);
    QFile::copy(original.absoluteFilePath(), copy->filePath(organisation + u'/' + original.fileName()));
    // For <config>/Org/App.conf the root is <config>, and the copy is made as <tmp>/Org/App.conf,
    // the same layout below the new path.
    settingsRoot_ = QFileInfo(original.absolutePath()).absolutePath();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, copy->path());
    settingsCopy_ = std::move(copy);
}

} // namespace kvr::app

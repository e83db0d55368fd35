#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace kvr::app {

// Qt Quick sizes each window's texture atlas to the window's size rounded up to powers of two (2048 x 1024,
// 8 MiB, for the main window) although only a few small icons live in it; a smaller atlas holds them all, and
// images too large for it get textures of their own. Qt 6.4 reads the size only from QSG_ATLAS_WIDTH and
// QSG_ATLAS_HEIGHT, whenever a window first renders, so they stay in this process's environment. Sets both
// unless the user set either; returns the names it set (none when the user's choice stands).
QStringList setSmallTextureAtlas();

// Opens what the player hands to the desktop (QDesktopServices::openUrl, Qt.openUrlExternally) with the
// desktop's handler, xdg-open, started without the variables the player set for itself: a browser or file
// manager the player starts must not inherit its atlas size. Serves "file", "http" and "https" while it lives.
class UrlOpener : public QObject {
    Q_OBJECT

public:
    UrlOpener(const QStringList& withheld, QObject* parent = nullptr);
    ~UrlOpener() override;

public slots:
    void open(const QUrl& url);

private:
    QStringList withheld_;
};

} // namespace kvr::app

#pragma once

#include <QString>
#include <QStringList>

namespace kvr::platform {

// Name of the desktop file the program ships ("kestrune.desktop"); media controls and launchers find the
// application by it.
QString desktopFileName();

// The MIME types of the media and playlist files the player opens, as its desktop file lists them.
QStringList supportedMimeTypes();

} // namespace kvr::platform

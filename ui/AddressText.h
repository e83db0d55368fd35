#pragma once

#include <QString>

namespace kvr::ui {

// How a playlist entry or an engine path is shown to the user: a network address without its
// "user:password@" part (as the log writes it) and with its percent escapes decoded where they spell readable
// text ("Tom%20%26%20Jerry.mkv" reads "Tom & Jerry.mkv"), anything else as a path with native separators.
// What is opened, stored in playlists or remembered for reopening stays as the user wrote it.
QString displayAddress(const QString& entry);

} // namespace kvr::ui

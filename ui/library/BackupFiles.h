#pragma once

#include <QString>

namespace kvr::ui::library {

// File steps the backups and restores share. Each is safe on any thread.

// Renames from over to, replacing an existing target in one step (QFile::rename refuses one).
bool renameOver(const QString& from, const QString& to);
// True when nothing is at path, or it could be removed.
bool removeIfPresent(const QString& path);
// Flushes a finished file to the disk before it takes a name that promises it is whole.
bool syncFile(const QString& path);

} // namespace kvr::ui::library

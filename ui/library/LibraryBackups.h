#pragma once

#include "ui/library/BackupWorker.h"
#include "ui/library/GzipStream.h"

#include <QString>

#include <atomic>

namespace kvr::ui::library {

// The start-up half of a restore: when a checked "<dbPath>.restore" waits beside the database, the live
// database and its log become "<dbPath>.pre-restore" (with "-wal"), the shared-memory index goes, and the
// restore file takes the database's name. Call it before anything opens the database. Nothing is deleted
// that holds data, so a start that dies half-way leaves a state the next start completes.
void swapInRestoredDatabase(const QString& dbPath);

// True when the file at path is a library this version can open: whole by SQLite's integrity check and of
// the current schema version; why receives the reason otherwise. Reads only, on a connection of its own. The
// check of every backup's copy and of every file to restore. Once cancelled is set (from any thread) the check
// stops where it is and fails.
bool checkLibraryFile(const QString& path, QString* why = nullptr, const std::atomic<bool>* cancelled = nullptr);

} // namespace kvr::ui::library

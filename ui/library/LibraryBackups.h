#pragma once

#include "ui/library/BackupWorker.h"
#include "ui/library/GzipStream.h"

#include <QString>

#include <atomic>

namespace kvr::ui::library {

// The start-up half of a restore: when a checked "<dbPath>.restore" waits beside the database, the live
// database becomes "<dbPath>.pre-restore" and the restore file takes the database's name in one rename. The
// live database's log is folded into it first; where it cannot be (or the file system has no hard links) the
// database and its log are moved aside under the kept name (with "-wal") before the rename. Call it before
// anything opens the database. Nothing is deleted that holds data, so a start that dies half-way leaves a
// state the next start completes.
void swapInRestoredDatabase(const QString& dbPath);

// A library that does not exist yet is made whole beside its name, as "<dbPath>.part", and moved in place in one
// rename, so that whoever reads or copies the file meanwhile finds no library or the whole new one, never an
// empty or half-made one. A name that holds anything more than an empty file is left alone; where the file
// cannot be made beside, nothing is done and the open makes it in place. Call it before anything opens the
// database.
void createNewLibraryWhole(const QString& dbPath);

// True when the file at path is a library this version can open: whole by SQLite's integrity check and of
// the current schema version; why receives the reason otherwise. Reads only, on a connection of its own. The
// check of every backup's copy and of every file to restore. Once cancelled is set (from any thread) the check
// stops where it is and fails.
bool checkLibraryFile(const QString& path, QString* why = nullptr, const std::atomic<bool>* cancelled = nullptr);

} // namespace kvr::ui::library

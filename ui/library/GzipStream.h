#pragma once

#include <QString>

#include <zlib.h>

namespace kvr::ui::library {

// Stands in for gzclose on every stream of the backups and restores, so a test can make the close that flushes
// the last buffered data fail the way a full disk makes it fail. It must close the stream. Unset in the player.
using GzipCloseHook = int (*)(gzFile file);
void setGzipCloseHook(GzipCloseHook hook);

// One gzip stream of the backups and restores. The result of close() is the verdict: gzwrite only buffers, so a
// full disk shows when the close flushes, and a truncated stream reads as a clean end until the close reports
// it. Used by one thread at a time.
class GzipStream {
public:
    GzipStream() = default;
    ~GzipStream() { close(); }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    bool open(const QString& path, const char* mode);
    // The bytes taken; fewer than size on an error.
    int write(const char* data, unsigned size) { return gzwrite(file_, data, size); }
    // The bytes read; 0 at the end of the data, negative on an error.
    int read(char* data, unsigned size) { return gzread(file_, data, size); }
    // Z_OK only when everything written reached the file, or the stream read ended where its data ends.
    int close();

private:
    gzFile file_ = nullptr;
};

} // namespace kvr::ui::library

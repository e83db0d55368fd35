#include "ui/library/GzipStream.h"

#include <QFile>

#include <atomic>
#include <utility>

namespace kvr::ui::library {

namespace {

// Set by tests while no backup runs; read on the backup's worker.
std::atomic<GzipCloseHook> closeHook { nullptr };

} // namespace

void setGzipCloseHook(GzipCloseHook hook)
{
    closeHook = hook;
}

bool GzipStream::open(const QString& path, const char* mode)
{
    file_ = gzopen(QFile::encodeName(path).constData(), mode);
    return file_ != nullptr;
}

int GzipStream::close()
{
    if (!file_)
        return Z_STREAM_ERROR;
    gzFile file = std::exchange(file_, nullptr);
    const GzipCloseHook hook = closeHook;
    return hook ? hook(file) : gzclose(file);
}

} // namespace kvr::ui::library

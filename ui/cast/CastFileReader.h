#pragma once

#include "engine/LeftThreads.h"
#include "ui/cast/ByteRange.h"
#include "ui/cast/GrowingFile.h"

#include <QByteArray>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <memory>
#include <optional>

namespace kvr::ui::cast {

// One connection's file, read beside the window: a thread of its own opens the file, resolves the range asked of
// it and hands the range's bytes through a small pipe, which the connection's socket side drains without touching
// the file system. A file on a mount that stops answering holds only that thread: the window's thread sees an empty
// pipe. Dropping the reader stops its thread, or leaves it (counted as left) while the file system holds it.
// Made, used and dropped on one thread (the window's); the reading thread shares nothing with it but the pipe and a
// stop flag.
class CastFileReader {
public:
    // What the open found, the first thing through the pipe.
    struct Opened {
        // The file could not be opened: nothing else comes.
        bool failed = false;
        // -1 while a growing file is unfinished.
        qint64 size = -1;
        ByteRange range;
    };

    // The pipe's capacity asked for: what one connection holds between the file and its socket.
    static constexpr int kPipeBytes = 262144;

    CastFileReader() = default;
    ~CastFileReader();
    CastFileReader(const CastFileReader&) = delete;
    CastFileReader& operator=(const CastFileReader&) = delete;

    // Starts reading path (a growing file while it grows, when given) for a request with this Range header (empty
    // for none); headOnly stops after the open. The pipe's notifier is a child of notifierParent. False when no pipe
    // or thread could be had.
    bool start(const QString& path, std::shared_ptr<GrowingFile> growing, const QByteArray& rangeHeader, bool headOnly,
        QObject* notifierParent);
    // The pipe's read end (non-blocking), for a notifier of its readiness; -1 before start.
    int descriptor() const { return readEnd_; }
    // The open's answer once it has come through the pipe; nullopt until then. Once only.
    std::optional<Opened> takeOpened();
    // Watches the pipe for bytes (or its end); made disabled by start. Disabled for good before the pipe closes, and
    // deleted later: the reader may go from within the notifier's own signal.
    QSocketNotifier* notifier() const { return notifier_; }

    // What the reading thread shares with this side besides the pipe.
    struct Stop;

private:
    int readEnd_ = -1;
    std::shared_ptr<Stop> stop_;
    QPointer<QSocketNotifier> notifier_;
    engine::LeavableThread thread_;
};

} // namespace kvr::ui::cast

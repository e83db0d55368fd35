#include "ui/cast/CastFileReader.h"

#include <QFile>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <vector>

namespace kvr::ui::cast {

static_assert(std::is_trivially_copyable_v<CastFileReader::Opened> && sizeof(CastFileReader::Opened) <= PIPE_BUF,
    "the open's answer goes through the pipe in one write");

struct CastFileReader::Stop {
    std::mutex mutex;
    std::condition_variable raised;
    bool stop = false;

    bool isRaised()
    {
        std::lock_guard lock(mutex);
        return stop;
    }
    // Waits up to ms, or until raised; true when raised.
    bool waitFor(int ms)
    {
        std::unique_lock lock(mutex);
        return raised.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop; });
    }
};

namespace {

// How often a reader that has sent all a growing file holds looks for more: what a live conversion adds meanwhile
// goes out in one piece.
constexpr int kGrowingPollMs = 100;
// The most one read takes from the file: the reader's one buffer.
constexpr qint64 kPieceBytes = 65536;

bool writeAll(int fd, const char* data, qint64 n)
{
    while (n > 0) {
        const ssize_t written = ::write(fd, data, size_t(n));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        n -= written;
    }
    return true;
}

// The reading thread: open, the answer of the open, then the range's bytes into the pipe until its end, the
// file's end, a failed read or a stop. The pipe's write end is closed when it returns, which the socket side reads
// as the body's end.
void readFile(const QByteArray& path, const std::shared_ptr<GrowingFile>& growing, const QByteArray& rangeHeader,
    bool headOnly, int out, CastFileReader::Stop& stop)
{
    // A socket side that has gone closes the pipe: the write fails with EPIPE, and the signal it raises stays
    // pending on this thread, which ends with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    CastFileReader::Opened opened;
    const int in = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    struct stat info { };
    if (in < 0 || ::fstat(in, &info) != 0) {
        opened.failed = true;
        writeAll(out, reinterpret_cast<const char*>(&opened), sizeof opened);
        if (in >= 0)
            ::close(in);
        return;
    }
    if (growing)
        opened.size = growing->isFinished() ? growing->writtenBytes() : -1;
    else
        opened.size = info.st_size;
    const qint64 written = growing ? growing->writtenBytes() : opened.size;
    opened.range = resolveByteRange(rangeHeader, opened.size, bool(growing), written);
    if (!writeAll(out, reinterpret_cast<const char*>(&opened), sizeof opened) || headOnly
        || opened.range.unsatisfiable) {
        ::close(in);
        return;
    }

    qint64 position = opened.range.start;
    const qint64 last = opened.range.lastByte;
    // Copied, not spliced: a page of the file's cache handed on through the pipe could still hold the socket side in
    // the file system (a page the kernel waits on there), and that side is the window's thread. Allocated once.
    std::vector<char> piece(static_cast<size_t>(kPieceBytes));
    while (!stop.isRaised()) {
        qint64 n = kPieceBytes;
        if (last >= 0) {
            if (position > last)
                break;
            n = std::min(n, last - position + 1);
        }
        if (growing) {
            // The end flags first, then the count: once the file is finished the count read after is final, so
            // no byte written just before the end is mistaken for missing.
            const bool ended = growing->isFinished() || growing->hasFailed();
            const qint64 available = growing->writtenBytes() - position;
            if (available <= 0) {
                if (ended || stop.waitFor(kGrowingPollMs))
                    break;
                continue;
            }
            n = std::min(n, available);
        }
        const ssize_t got = ::pread(in, piece.data(), size_t(n), off_t(position));
        if (got < 0 && errno == EINTR)
            continue;
        // The file's end, a failed read or a closed pipe (the socket side has gone): the receiver keeps what it
        // was sent. A write blocks while the pipe is full.
        if (got <= 0 || !writeAll(out, piece.data(), got))
            break;
        position += got;
    }
    ::close(in);
}

} // namespace

CastFileReader::~CastFileReader()
{
    // The notifier goes before the descriptor it watches; closing the read end fails the thread's next write.
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_->deleteLater();
    }
    if (readEnd_ >= 0)
        ::close(readEnd_);
    if (stop_) {
        {
            std::lock_guard lock(stop_->mutex);
            stop_->stop = true;
        }
        stop_->raised.notify_all();
    }
    // Never waited for: a thread the file system holds is left, and counted.
    thread_.endBy(std::chrono::steady_clock::now());
}

bool CastFileReader::start(const QString& path, std::shared_ptr<GrowingFile> growing, const QByteArray& rangeHeader,
    bool headOnly, QObject* notifierParent)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // The capacity is a wish: a user past the system's pipe allowance keeps the default.
    ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    stop_ = std::make_shared<Stop>();
    const bool started = thread_.start([stop = stop_, file = QFile::encodeName(path), growing = std::move(growing),
                                           rangeHeader, headOnly, out = ends[1]] {
        pthread_setname_np(pthread_self(), "kvr-castread");
        readFile(file, growing, rangeHeader, headOnly, out, *stop);
        ::close(out);
    });
    if (!started) {
        ::close(ends[0]);
        ::close(ends[1]);
        stop_.reset();
        return false;
    }
    readEnd_ = ends[0];
    notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, notifierParent);
    notifier_->setEnabled(false);
    return true;
}

std::optional<CastFileReader::Opened> CastFileReader::takeOpened()
{
    Opened opened;
    // Written at once and first: it is all there or not at all.
    const ssize_t got = ::read(readEnd_, &opened, sizeof opened);
    if (got == ssize_t(sizeof opened))
        return opened;
    if (got == 0) {
        // The pipe ended without an answer: the thread could not write it.
        opened.failed = true;
        return opened;
    }
    return std::nullopt;
}

} // namespace kvr::ui::cast

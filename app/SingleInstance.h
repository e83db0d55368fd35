#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <thread>

class QLockFile;

namespace kvr::app {

// At most one player per user: the first process becomes the primary and listens on a per-user local socket;
// later processes hand their files over on it and exit. The primary answers on a thread of its own, so a window
// busy for seconds still takes a hand-over at once; the files reach filesReceived on the object's thread.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // "KestruneMediaPlayer-<user>" (USERNAME, else USER, else "user"), made safe as a file name.
    static QString serverName();

    // The socket's full path in the private per-user directory; empty when there is no such directory.
    static QString socketPath();

    // The entries of one hand-over: "OPEN\t<entry>" lines, and "OPEN-ENCODED\t<entry percent-encoded>" lines;
    // other keys, empty entries, entries that are not UTF-8 and lines without a tab are skipped.
    static QStringList parseMessage(const QByteArray& bytes);
    // The hand-over of entries, each whole: "OPEN\t<entry>\n" as every primary reads it, or, for an entry that
    // holds a line break, "OPEN-ENCODED\t<entry percent-encoded>\n", which a primary of an earlier build skips
    // (it ignores keys it does not know) rather than splits.
    static QByteArray handOverMessage(const QStringList& entries, const QStringList& refused = {});
    // The names a start could not take (not valid UTF-8), as "REFUSED\t<name as shown, percent-encoded>" lines: the
    // window that runs says so, where that start's standard error may go unseen. Earlier builds skip the key.
    static QStringList parseRefused(const QByteArray& bytes);

    // True when this process is now the primary (with or without a channel); false when another one runs and
    // answered.
    bool tryBecomePrimary();

    // Hands the entries to the primary and waits (about 5 s at most) for it to close the connection, which it does
    // once it has read them all. False when it could not connect within the time-out, or the primary did not take
    // the entries: it did not answer (stopped or hung), or it went away with them unread (it was quitting). Without
    // entries nothing is sent and the result is true.
    bool sendToPrimary(const QStringList& entries, int timeoutMs, const QStringList& refused = {});

    bool isListening() const { return listening_; }

    // The quit has begun: no hand-over is taken or delivered any more, the socket goes (a later start fails to
    // reach it at once) and the election's lock is let go, so that a later start becomes the primary. A start
    // whose connection was still waiting to be read sees it closed unread, and runs on its own.
    void stopListening();

signals:
    void filesReceived(const QStringList& paths);
    // A later start could not take these names (they are not valid UTF-8).
    void namesRefused(const QStringList& names);

private:
    bool listenAsPrimary();
    // The listener thread: takes one connection after the other until woken through wakeFds_.
    void serve();
    void deliver(const QStringList& entries, const QStringList& refused);

    std::unique_ptr<QLockFile> lock;
    // GUI thread only.
    bool listening_ = false;
    // Set before the listener starts and closed after it has been joined.
    int listenFd_ = -1;
    int wakeFds_[2] = { -1, -1 };
    std::thread listener_;
};

} // namespace kvr::app

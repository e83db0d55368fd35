#pragma once

// A receiver on 127.0.0.1 that answers from threads of its own: its bytes come as fast as the loopback carries
// them, however busy the test's thread (the window's, to the player) is, and many requests are answered at once.
// It answers AirPlay 1 requests (by path) and UPnP SOAP calls (by the action their SOAPAction names) with small
// ordinary answers: enough for a controller to connect, load, see its item playing, poll and stop. A test plans
// the answer to one kind of request instead: an answer of a given size or without end, delivered whole, a byte at a
// time, in pieces, cut off, or cut off with the connection kept open, framed by a Content-Length or in chunks.

#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kvr::test {

class PlannedReceiver {
public:
    enum class Delivery {
        Whole, // in one write, then the connection closes
        Trickled, // a byte at a time, a millisecond apart
        Split, // in three pieces: inside the head, after the head, inside the body
        Cut, // the head and three bytes of the body, then the connection closes
        CutKeptOpen, // the same, then nothing more until the player closes
    };
    enum class Framing { Length, Chunked, UntilClose };
    struct Plan {
        Delivery delivery = Delivery::Whole;
        Framing framing = Framing::Length;
        // 0: the ordinary answer's body; more: a body of that many bytes, -1: one without end, each made of start
        // and then filler again and again (white space when empty).
        qint64 bodyBytes = 0;
        QByteArray start;
        QByteArray filler;
    };

    PlannedReceiver()
    {
        int port = 0;
        listener_ = listenOnLoopback(port);
        // A hundred requests may come at once.
        if (listener_ < 0 || ::listen(listener_, 512) != 0)
            return;
        port_ = static_cast<quint16>(port);
        acceptor_ = std::thread([this] { accept(); });
    }

    ~PlannedReceiver()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (const int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& thread : connections_)
            thread.join();
        ::close(listener_);
    }

    PlannedReceiver(const PlannedReceiver&) = delete;
    PlannedReceiver& operator=(const PlannedReceiver&) = delete;

    bool isListening() const { return port_ != 0; }
    quint16 port() const { return port_; }

    // kind: a SOAP action ("Stop") or an AirPlay path ("/stop").
    void plan(const QByteArray& kind, const Plan& plan)
    {
        std::lock_guard lock(mutex_);
        plans_.insert(kind, plan);
    }
    void clearPlans()
    {
        std::lock_guard lock(mutex_);
        plans_.clear();
    }
    // Requests of a kind that have come in.
    int received(const QByteArray& kind) const
    {
        std::lock_guard lock(mutex_);
        return received_.value(kind);
    }
    // Requests of a kind whose exchange is over: the answer went and the player closed the connection (or left
    // it), or the receiver cut it off as planned.
    int finished(const QByteArray& kind) const
    {
        std::lock_guard lock(mutex_);
        return finished_.value(kind);
    }

    // The ordinary answer's body to a request of that kind.
    static QByteArray ordinaryBody(const QByteArray& kind, bool soap)
    {
        if (!soap) {
            if (kind == "/playback-info")
                return plist("<key>duration</key><real>600.0</real><key>position</key><real>5.0</real>"
                             "<key>rate</key><real>1.0</real><key>readyToPlay</key><true/>");
            return plist("<key>model</key><string>Planned</string>");
        }
        QByteArray values;
        if (kind == "GetTransportInfo")
            values = "<CurrentTransportState>PLAYING</CurrentTransportState>"
                     "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>";
        else if (kind == "GetPositionInfo")
            values = "<Track>1</Track><TrackDuration>0:10:00</TrackDuration><RelTime>0:00:05</RelTime>";
        else if (kind == "GetVolume")
            values = "<CurrentVolume>40</CurrentVolume>";
        const QByteArray service = kind == "GetVolume" || kind == "SetVolume" ? "RenderingControl" : "AVTransport";
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:"
            + kind + "Response xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + values + "</u:" + kind
            + "Response></s:Body></s:Envelope>";
    }

private:
    static QByteArray plist(const QByteArray& dict)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + dict
            + "</dict>\n</plist>\n";
    }

    void accept()
    {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_ || (errno != EINTR && errno != ECONNABORTED))
                    return;
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.insert(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits up to 50 ms for the socket to have something to read (or to end); false once stopping.
    bool waitReadable(int fd) const
    {
        pollfd one { fd, POLLIN, 0 };
        while (!stopping_) {
            if (::poll(&one, 1, 50) > 0)
                return true;
        }
        return false;
    }

    bool sendAll(int fd, const char* data, size_t size) const
    {
        while (size > 0 && !stopping_) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<size_t>(sent);
        }
        return size == 0;
    }
    bool sendAll(int fd, const QByteArray& bytes) const
    {
        return sendAll(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    }

    void serve(int fd)
    {
        QByteArray request;
        qsizetype headEnd = -1;
        qsizetype length = 0;
        char buffer[16384];
        while (headEnd < 0 || request.size() < headEnd + 4 + length) {
            if (!waitReadable(fd))
                return release(fd, {});
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                return release(fd, {});
            request.append(buffer, got);
            if (headEnd < 0 && (headEnd = request.indexOf("\r\n\r\n")) >= 0)
                length = header(request.left(headEnd), "content-length").toLongLong();
        }
        const QByteArray head = request.left(headEnd);
        const QByteArray action = header(head, "soapaction");
        const bool soap = !action.isEmpty();
        const QByteArray kind = soap ? action.mid(action.lastIndexOf('#') + 1).replace('"', "")
                                     : head.split(' ').value(1).split('?').value(0);
        Plan how;
        {
            std::lock_guard lock(mutex_);
            ++received_[kind];
            how = plans_.value(kind);
        }
        const bool closedHere = answer(fd, how, how.bodyBytes == 0 ? ordinaryBody(kind, soap) : QByteArray(), soap);
        if (!closedHere) {
            // The exchange is over when the player closes its end (or drops the connection).
            while (waitReadable(fd) && ::recv(fd, buffer, sizeof(buffer), 0) > 0) { }
        }
        release(fd, kind);
    }

    // Sends the answer as planned; true when the receiver ends the connection itself (a cut).
    bool answer(int fd, const Plan& how, const QByteArray& ordinary, bool soap) const
    {
        const QByteArray contentType = soap ? "text/xml; charset=\"utf-8\"" : "text/x-apple-plist+xml";
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n";
        if (how.bodyBytes != 0) {
            flood(fd, head, how);
            return false;
        }
        if (how.framing == Framing::Length)
            head += "Content-Length: " + QByteArray::number(ordinary.size()) + "\r\n";
        else if (how.framing == Framing::Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        head += "Connection: close\r\n\r\n";
        const QByteArray chunkSize = QByteArray::number(ordinary.size(), 16) + "\r\n";
        const QByteArray body = how.framing == Framing::Chunked ? chunkSize + ordinary + "\r\n0\r\n\r\n" : ordinary;
        const QByteArray whole = head + body;
        switch (how.delivery) {
        case Delivery::Whole:
            sendAll(fd, whole);
            break;
        case Delivery::Trickled:
            for (qsizetype i = 0; i < whole.size() && !stopping_; ++i) {
                if (!sendAll(fd, whole.constData() + i, 1))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            break;
        case Delivery::Split: {
            const qsizetype cuts[] = { head.size() / 2, head.size(), head.size() + body.size() / 2, whole.size() };
            qsizetype from = 0;
            for (const qsizetype to : cuts) {
                if (!sendAll(fd, whole.mid(from, to - from)))
                    break;
                from = to;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            break;
        }
        case Delivery::Cut:
        case Delivery::CutKeptOpen: {
            // The body announced (by its length, or by its chunk's size), three of its bytes sent.
            const qsizetype start = how.framing == Framing::Chunked ? chunkSize.size() : 0;
            sendAll(fd, head + body.left(start + 3));
            return how.delivery == Delivery::Cut;
        }
        }
        // Whole answers end as the player reads them: the receiver says it has no more.
        ::shutdown(fd, SHUT_WR);
        return false;
    }

    // An answer of how.bodyBytes bytes (or without end) as planned, sent as fast as the player takes it; it ends
    // when the player stops taking it (false).
    bool flood(int fd, QByteArray head, const Plan& how) const
    {
        // Whole fillers in every piece, so the pattern runs on unbroken from one piece to the next.
        const QByteArray filler = how.filler.isEmpty() ? QByteArray(" ") : how.filler;
        QByteArray fillers;
        while (fillers.size() < 65536)
            fillers += filler;
        const QByteArray first = how.start + fillers;
        if (how.framing == Framing::Length && how.bodyBytes > 0)
            head += "Content-Length: " + QByteArray::number(how.bodyBytes) + "\r\n";
        else if (how.framing == Framing::Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        if (!sendAll(fd, head + "Connection: close\r\n\r\n"))
            return false;
        for (qint64 sent = 0; how.bodyBytes < 0 || sent < how.bodyBytes;) {
            const QByteArray& piece = sent == 0 ? first : fillers;
            const qsizetype size = static_cast<qsizetype>(
                how.bodyBytes < 0 ? piece.size() : std::min<qint64>(piece.size(), how.bodyBytes - sent));
            const bool chunked = how.framing == Framing::Chunked;
            if ((chunked && !sendAll(fd, QByteArray::number(size, 16) + "\r\n"))
                || !sendAll(fd, piece.constData(), static_cast<size_t>(size)) || (chunked && !sendAll(fd, "\r\n", 2)))
                return false;
            sent += size;
        }
        if (how.framing == Framing::Chunked)
            sendAll(fd, "0\r\n\r\n", 5);
        ::shutdown(fd, SHUT_WR);
        return true;
    }

    static QByteArray header(const QByteArray& head, const QByteArray& name)
    {
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }

    void release(int fd, const QByteArray& kind)
    {
        std::lock_guard lock(mutex_);
        if (!kind.isEmpty())
            ++finished_[kind];
        open_.erase(fd);
        ::close(fd);
    }

    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_ { false };
    std::thread acceptor_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::thread> connections_;
    std::set<int> open_;
    QHash<QByteArray, Plan> plans_;
    QHash<QByteArray, int> received_;
    QHash<QByteArray, int> finished_;
};

} // namespace kvr::test

// Name servers that take every query and never answer, on the addresses scripts/silent-resolver.sh names in the
// private /etc/resolv.conf of the test's namespaces: a host-name look-up then waits a minute or more per server
// (glibc's resolver resumes its wait after any signal), as behind a broken network.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kvr::test {

class SilentNameServers {
public:
    SilentNameServers()
    {
        const QStringList addresses
            = qEnvironmentVariable("KVR_SILENT_NAME_SERVERS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (addresses.isEmpty()) {
            why_ = "not inside scripts/silent-resolver.sh (run through ctest -L netns)";
            return;
        }
        for (const QString& address : addresses) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at {};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            if (fd < 0 || ::inet_pton(AF_INET, address.toLatin1().constData(), &at.sin_addr) != 1
                || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                why_ = "cannot take port 53 on " + address.toStdString();
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            sockets_.push_back(fd);
        }
    }
    ~SilentNameServers()
    {
        answering_ = false;
        ending_ = true;
        if (answerer_.joinable())
            answerer_.join();
        for (const int fd : sockets_)
            ::close(fd);
    }

    // From now on every name is 127.0.0.1 (an address query), or has no address of the other kind, until
    // stopAnswering: then the servers fall silent, in the middle of whatever uses them.
    void startAnswering()
    {
        answering_ = true;
        if (!answerer_.joinable())
            answerer_ = std::thread([this] { answer(); });
    }
    void stopAnswering() { answering_ = false; }
    SilentNameServers(const SilentNameServers&) = delete;
    SilentNameServers& operator=(const SilentNameServers&) = delete;

    // Empty when the servers listen; else why they cannot (the test then skips).
    const std::string& unavailable() const { return why_; }

    // True once a query has reached one of them (a look-up waits on it now). Leaves the query where it is.
    bool queried() const
    {
        std::vector<pollfd> fds;
        for (const int fd : sockets_)
            fds.push_back({ fd, POLLIN, 0 });
        return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
    }

    // Forgets the queries taken so far, so that queried() tells of the next one.
    void drain() const
    {
        char buffer[1500];
        for (const int fd : sockets_) {
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) { }
        }
    }

private:
    void answer()
    {
        while (!ending_) {
            std::vector<pollfd> fds;
            for (const int fd : sockets_)
                fds.push_back({ fd, POLLIN, 0 });
            if (!answering_ || ::poll(fds.data(), fds.size(), 20) <= 0) {
                if (!answering_)
                    ::usleep(20000);
                continue;
            }
            for (const pollfd& p : fds) {
                if (!(p.revents & POLLIN) || !answering_)
                    continue;
                uint8_t query[1500];
                sockaddr_in from {};
                socklen_t fromSize = sizeof from;
                const ssize_t n = ::recvfrom(
                    p.fd, query, sizeof query, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
                if (n < 17)
                    continue;
                // The question: the name's labels, then its type and class.
                size_t end = 12;
                while (end < size_t(n) && query[end] != 0)
                    end += query[end] + 1;
                end += 5;
                if (end > size_t(n))
                    continue;
                const bool address = query[end - 4] == 0 && query[end - 3] == 1;
                std::vector<uint8_t> reply(query, query + end);
                reply[2] = 0x81;
                reply[3] = 0x80;
                reply[4] = 0;
                reply[5] = 1;
                reply[6] = 0;
                reply[7] = address ? 1 : 0;
                for (int i = 8; i < 12; ++i)
                    reply[i] = 0;
                if (address) {
                    const uint8_t record[] = { 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1 };
                    reply.insert(reply.end(), record, record + sizeof record);
                }
                ::sendto(p.fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromSize);
            }
        }
    }

    std::vector<int> sockets_;
    std::string why_;
    std::atomic<bool> answering_ { false };
    std::atomic<bool> ending_ { false };
    std::thread answerer_;
};

// A stream address whose host only those servers could name.
inline QString unnamedStream()
{
    return QStringLiteral("http://stream.kvr-test.invalid/live.ts");
}

} // namespace kvr::test

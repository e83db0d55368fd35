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

#include <string>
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
        for (const int fd : sockets_)
            ::close(fd);
    }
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
    std::vector<int> sockets_;
    std::string why_;
};

// A stream address whose host only those servers could name.
inline QString unnamedStream()
{
    return QStringLiteral("http://stream.kvr-test.invalid/live.ts");
}

} // namespace kvr::test

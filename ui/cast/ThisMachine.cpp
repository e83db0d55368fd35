#include "ui/cast/ThisMachine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QNetworkInterface>
#include <QUrl>
#include <QtEndian>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kvr::ui::cast {

namespace {

// Asks the kernel how it would route a packet to address (as `ip route get` does): a local route means it is
// delivered here, whichever interface holds the address and whatever state that interface is in.
bool routedHere(const QHostAddress& address, bool ipv4, quint32 ipv4Address)
{
    struct Request {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request {};
    const int family = ipv4 ? AF_INET : AF_INET6;
    unsigned char destination[16] = {};
    int length = 4;
    if (ipv4) {
        const quint32 network = qToBigEndian(ipv4Address);
        std::memcpy(destination, &network, 4);
    } else {
        const Q_IPV6ADDR six = address.toIPv6Address();
        std::memcpy(destination, six.c, 16);
        length = 16;
    }
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    auto* attribute
        = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), destination, static_cast<size_t>(length));
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    // The kernel answers at once; the bound only guards against the unforeseen.
    const timeval bound { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    bool local = false;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == static_cast<ssize_t>(request.header.nlmsg_len)) {
        alignas(nlmsghdr) char answer[4096];
        const ssize_t received = ::recv(fd, answer, sizeof answer, 0);
        if (received > 0) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
            // No route at all (an error answer) is no local delivery either.
            if (NLMSG_OK(header, static_cast<unsigned>(received)) && header->nlmsg_type == RTM_NEWROUTE) {
                const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
                local = route->rtm_type == RTN_LOCAL;
            }
        }
    }
    ::close(fd);
    return local;
}

// Every address of every interface, in any state. Read again at most once a second: discovery asks for each
// description and mDNS instance, and a peer's flood must not cost a system call each. An address gained since
// the last read is delivered here, and the kernel's route says so meanwhile.
QList<QHostAddress> interfaceAddresses()
{
    static std::mutex mutex;
    static QList<QHostAddress> own;
    static QElapsedTimer read;
    const std::lock_guard lock(mutex);
    if (!read.isValid() || read.elapsed() >= 1000) {
        own.clear();
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry& entry : iface.addressEntries())
                own.append(entry.ip());
        }
        read.start();
    }
    return own;
}

} // namespace

bool isThisMachine(const QHostAddress& address)
{
    if (address.isNull())
        return false;
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    // Connecting to the unspecified address reaches this machine as well.
    if (address.isLoopback() || (isIpv4 && (ipv4 == 0 || QHostAddress(ipv4).isLoopback()))
        || address == QHostAddress(QHostAddress::AnyIPv6))
        return true;
    if (routedHere(address, isIpv4, ipv4))
        return true;
    // Compared without scope: fe80::1%eth0 is this machine whatever interface the text names.
    const QHostAddress bare(address.toIPv6Address());
    const QList<QHostAddress> own = interfaceAddresses();
    return std::any_of(own.cbegin(), own.cend(), [&](const QHostAddress& mine) {
        bool mineIsIpv4 = false;
        const quint32 mine4 = mine.toIPv4Address(&mineIsIpv4);
        if (mineIsIpv4 || isIpv4)
            return mineIsIpv4 && isIpv4 && mine4 == ipv4;
        return QHostAddress(mine.toIPv6Address()) == bare;
    });
}

bool isThisMachineCached(const QHostAddress& address)
{
    // Bounded: senders that change at every datagram only make it start over sooner.
    constexpr qsizetype kMostAddresses = 256;
    static std::mutex mutex;
    static QHash<QHostAddress, bool> answers;
    static QElapsedTimer since;
    {
        const std::lock_guard lock(mutex);
        if (!since.isValid() || since.elapsed() >= 1000 || answers.size() >= kMostAddresses) {
            answers.clear();
            since.start();
        }
        const auto found = answers.constFind(address);
        if (found != answers.cend())
            return *found;
    }
    const bool mine = isThisMachine(address);
    const std::lock_guard lock(mutex);
    answers.insert(address, mine);
    return mine;
}

QHostAddress thisMachineTarget(const CastDevice& device)
{
    if (device.reachedOnThisMachine)
        return {};
    QList<QHostAddress> targets { device.address };
    for (const QUrl& url : { device.avTransportUrl, device.renderingControlUrl }) {
        if (url.isValid() && !url.host().isEmpty())
            targets.append(QHostAddress(url.host()));
    }
    for (const QHostAddress& target : std::as_const(targets)) {
        if (isThisMachine(target))
            return target;
    }
    return {};
}

QString thisMachineRefusal(const QString& receiver, const QHostAddress& address)
{
    return QCoreApplication::translate(
        "kvr::ui::cast::ThisMachine", "%1 points at this computer (%2): nothing is sent there")
        .arg(receiver, address.toString());
}

} // namespace kvr::ui::cast

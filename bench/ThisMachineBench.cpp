// What asking whether an address is this machine's costs: the live check every request to a receiver makes (a
// route question to the kernel plus the interface list) beside the interface read the check made before
// (QNetworkInterface::allAddresses), the cached check discovery makes for each record, and the whole of a
// 9000-byte mDNS answer of A records from one local sender, the most a peer can make the player read at once.
// Rounds run A B A B …; medians and the spread of the rounds are printed. Run it anywhere, e.g.
//   build/bench/kvr_bench_this_machine
#include "ui/cast/CastDiscovery.h"
#include "ui/cast/ThisMachine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using kvr::ui::cast::CastDiscovery;

namespace {

constexpr int kRounds = 5;

QByteArray u16(int v)
{
    const char bytes[2] = { char((v >> 8) & 0xFF), char(v & 0xFF) };
    return QByteArray(bytes, 2);
}

// An mDNS response holding as many A records for distinct host names as fit in kMaxDatagramBytes.
QByteArray floodDatagram(int& records)
{
    QByteArray bytes = u16(0) + u16(0x8400) + u16(0) + u16(0) + u16(0) + u16(0);
    records = 0;
    for (;;) {
        const QByteArray label = "h" + QByteArray::number(records);
        const QByteArray record = char(label.size()) + label + "\x05local" + QByteArray(1, '\0') + u16(1)
            + u16(0x8001) + QByteArray("\0\0\x11\x94", 4) + u16(4) + QByteArray("\xc0\xa8\x01\x4d", 4);
        if (bytes.size() + record.size() > CastDiscovery::kMaxDatagramBytes)
            break;
        bytes += record;
        ++records;
    }
    bytes.replace(6, 2, u16(records));
    return bytes;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print(const char* name, const std::vector<double>& values, const char* unit)
{
    std::printf("%s: %.2f %s (rounds %.2f to %.2f)\n", name, median(values), unit,
        *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

// Microseconds per call of body, over calls calls.
double perCall(int calls, const std::function<void()>& body)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < calls; ++i)
        body();
    return static_cast<double>(timer.nsecsElapsed()) / 1000.0 / calls;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QHostAddress neighbour(QStringLiteral("192.168.1.77"));
    int records = 0;
    const QByteArray datagram = floodDatagram(records);
    CastDiscovery discovery;
    volatile int sink = 0;
    std::vector<double> live, anchor, cached, flood;
    for (int round = 0; round < kRounds; ++round) {
        live.push_back(perCall(5000, [&] { sink = sink + kvr::ui::cast::isThisMachine(neighbour); }));
        anchor.push_back(perCall(5000, [&] { sink = sink + int(QNetworkInterface::allAddresses().size()); }));
        cached.push_back(perCall(5000, [&] { sink = sink + kvr::ui::cast::isThisMachineCached(neighbour); }));
        flood.push_back(perCall(200, [&] { discovery.parseMdns(datagram, neighbour); }));
    }
    print("this_machine_live", live, "us/call");
    print("interface_read_anchor", anchor, "us/call");
    std::printf("live_vs_anchor: %.2f\n", median(live) / median(anchor));
    print("this_machine_cached", cached, "us/call");
    std::printf("mdns_flood_records: %d\n", records);
    print("mdns_flood_datagram", flood, "us/datagram");
    return sink < 0 ? 1 : 0;
}

#pragma once

#include "ui/cast/CastDevice.h"

#include <QHostAddress>
#include <QString>

namespace kvr::ui::cast {

// Whether a connection to address would reach this machine: loopback, the unspecified address, any address the
// kernel delivers here (its local routes, asked at each call, so an address gained a moment ago counts), and
// every address of an interface, up or down. IPv4-mapped forms count as their IPv4 address.
bool isThisMachine(const QHostAddress& address);
// The same, each address's answer kept for up to a second: for discovery, which asks for every record a peer
// sends, so that a flood of them costs the kernel one question per sender and second, not one per record.
// Requests and casts ask isThisMachine, which is never behind.
bool isThisMachineCached(const QHostAddress& address);

// The first address device's requests go to that reaches this machine, when the user did not reach the receiver
// on this machine; a null address when the receiver may be sent to.
QHostAddress thisMachineTarget(const CastDevice& device);

// What the user is told when nothing is sent to a receiver because it names this machine's address.
QString thisMachineRefusal(const QString& receiver, const QHostAddress& address);

} // namespace kvr::ui::cast

#pragma once

#include "comport.h"
#include "clientlink.h"

#include <QHostAddress>
#include <QString>

// The parts of the bridge's log lines that are read off a connection, the port or the network.
namespace texts {
// "host/address hh:nn:ss" of the admission and departure lines.
QString ClientText(const TClientLink *socket);
// "connect to a:port, b:port": where a client can reach a listener on bound:port.
QString ConnectToText(const QHostAddress &bound, quint16 port);
// Why a port could not be opened, as the system said it, with a hint when joining the group that
// owns the device would give access to it.
QString OpenFailureReason(const TComPort &port);
} // namespace texts

#pragma once

// Room settings/: what one bridge is asked to do, and the option table that reads it.

#include "accesspolicy.h"
#include "apiproxysettings.h"
#include "dialoutsettings.h"
#include "announcement.h"
#include "linesettings.h"
#include "packsettings.h"
#include "rs485settings.h"

#include <QHostAddress>
#include <QString>

#include <chrono>

// What one bridge is asked to do: the command line, the window's fields and one section of a
// configuration file all fill this value. Two bridges with equal settings are the same bridge: a
// reload keeps it running.
struct TBridgeSettings {
    QString serial = QStringLiteral("COM1");
    qint32 tcpPort = 8081;
    // The rate's item in the window's five-rate list, -1 for another rate; the rate itself is
    // line.baudRate.
    int baudIndex = 2;
    TLineSettings line;
    // NUL bytes from the line are passed on and counted rather than dropped.
    bool keepNul = false;
    QHostAddress bindAddress{QHostAddress::AnyIPv4};
    // Telnet with RFC 2217 instead of raw bytes.
    bool rfc2217 = false;
    // Modbus TCP clients served from a Modbus RTU line, with this answer timeout.
    bool modbusGateway = false;
    int modbusTimeoutMs = 1000;
    TAccessSettings access;
    // Every relayed chunk goes to this file when it is set, rotated at the cap.
    QString capturePath;
    qint64 captureMaxMib = 64;
    // How the line's bytes are packed into pieces for the client; no rule: not at all.
    TPackSettings pack;
    // A client or observer silent both ways this long is ended; 0: never.
    qint64 idleTimeoutSeconds = 0;
    // A two-wire RS-485 bus: who switches the transmitter, the echo, the driver's latency.
    TRs485Settings rs485;
    // The last KiB the line sent, given to each client as it comes; 0: none kept.
    qint64 backlogKib = 0;
    // What the line says goes to this text file when it is set, rotated at the cap.
    QString consoleLogPath;
    qint64 consoleLogMaxMib = 64;
    // Connect out to a server in place of listening, when it names one.
    TDialOutSettings dialOut;
    // What DNS-SD announces of the bridge; no profile: nothing.
    TAnnounceSettings announce;
    // While the line or its client streams, how long a read may wait for the next pieces; 0: none.
    qint64 coalesceMs = DefaultCoalesceMs;
    static constexpr qint64 DefaultCoalesceMs = 5;
    // What the bridge offers Home Assistant through the API front; its line then keeps NULs.
    TApiProxyKind apiProxy = TApiProxyKind::None;
    // The largest backlog and idle timeout the options take.
    static constexpr qint64 BacklogMaxKib = 16 * 1024;
    static constexpr std::chrono::seconds IdleTimeoutMax{2147483};

    friend bool operator==(const TBridgeSettings &, const TBridgeSettings &) = default;
};

/*
 * Turns the bridge's command-line options into TRunSettings fields. Each entry in the table from
 * BridgeOptions pairs a name, a value placeholder and help text with a parser. The parser either
 * stores the checked value and returns an empty string, or leaves the settings untouched and
 * returns a message saying what the value takes. FindBridgeOption looks entries up by name, and
 * ParseSwitch reads the yes/no words.
 */
#include "options.h"

#include "texts.h"

#include <algorithm>
#include <iterator>

namespace {
QString TcpPort(TRunSettings &settings, const QString &value) {
    // Any 32-bit value is taken, as the window's field takes it; Start rejects what is no TCP
    // port.
    bool ok = false;
    const qint32 port = value.toInt(&ok);
    if (!ok)
        return QStringLiteral("takes a whole number, not \"%1\"").arg(value);
    settings.tcpPort = port;
    return {};
}

QString Serial(TRunSettings &settings, const QString &value) {
    // Any text is stored as given, empty text included; the name is not checked here.
    settings.serial = value;
    return {};
}

QString Baud(TRunSettings &settings, const QString &value) {
    bool ok = false;
    const int rate = value.toInt(&ok);
    // The settings keep the rate's position in texts::BaudRates, not the rate itself; a number
    // absent from that table is refused just like text that does not parse.
    const auto found = std::find(std::begin(texts::BaudRates), std::end(texts::BaudRates), rate);
    if (!ok || found == std::end(texts::BaudRates))
        return QStringLiteral("must be 9600, 19200, 38400, 57600 or 115200, not \"%1\"").arg(value);
    settings.baudIndex = int(found - std::begin(texts::BaudRates));
    return {};
}

QString Bind(TRunSettings &settings, const QString &value) {
    // Text that is not an address, a host name and an IPv6 address all give a protocol other than
    // IPv4, so each is refused.
    const QHostAddress address(value);
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return QStringLiteral("takes an IPv4 address such as 127.0.0.1, not \"%1\"").arg(value);
    settings.bindAddress = address;
    return {};
}

// HOST:PORT, an IPv6 address in brackets ([::1]:8081).
QString Connect(TRunSettings &settings, const QString &value) {
    const QString wrong =
        QStringLiteral("takes HOST:PORT (a host name or address, then a TCP port from 1 to "
                       "65535; an IPv6 address in brackets), not \"%1\"")
            .arg(value);
    // The last colon splits host from port: "[::1]:8081" gives "[::1]", unwrapped to "::1", and
    // port 8081. A bare "::1:8081" leaves colons in the host and is refused. Text with no colon
    // fails the colon < 0 test below.
    const qsizetype colon = value.lastIndexOf(u':');
    QString host = value.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(u':'))
        return wrong;
    bool ok = false;
    // toUInt refuses signs and other non-digits, and the range test keeps 0 out, so the quint16
    // cast below keeps the number unchanged.
    const uint port = value.mid(colon + 1).toUInt(&ok);
    if (colon < 0 || host.isEmpty() || host.contains(u' ') || !ok || port < 1 || port > 65535)
        return wrong;
    settings.connectHost = host;
    settings.connectPort = quint16(port);
    return {};
}

QString Pty(TRunSettings &settings, const QString &value) {
    if (value.isEmpty())
        return QStringLiteral("takes the path of the link to make");
    settings.ptyPath = value;
    return {};
}

QString Rfc2217(TRunSettings &settings, const QString &value) {
    const std::optional<bool> on = ParseSwitch(value);
    if (!on)
        return QStringLiteral("takes true or false, not \"%1\"").arg(value);
    settings.rfc2217 = *on;
    return {};
}
} // namespace

const QList<TOption> &BridgeOptions() {
    // Built once, on the first call, and kept for the program's life, so the references and
    // pointers handed out stay valid.
    static const QList<TOption> options = {
        {QStringLiteral("tcp-port"), QStringLiteral("N"),
         QStringLiteral("TCP port to listen on (default 8081)."), TcpPort},
        {QStringLiteral("serial"), QStringLiteral("NAME"),
         QStringLiteral(
             "Serial port: COM1, a device name such as ttyUSB0, or a path (default COM1)."),
         Serial},
        {QStringLiteral("baud"), QStringLiteral("RATE"),
         QStringLiteral("Baud rate: 9600, 19200, 38400, 57600 or 115200 (default 38400)."), Baud},
        {QStringLiteral("bind"), QStringLiteral("ADDRESS"),
         QStringLiteral("Listen on this local IPv4 address only (default: all of them)."), Bind},
        {QStringLiteral("connect"), QStringLiteral("HOST:PORT"),
         QStringLiteral("Client mode: connect to the bridge at HOST:PORT and serve it as a local "
                        "serial port (with --pty)."),
         Connect},
        {QStringLiteral("pty"), QStringLiteral("PATH"),
         QStringLiteral("Client mode: the local serial port, a link to a pseudo-terminal made at "
                        "PATH (with --connect)."),
         Pty},
        {QStringLiteral("rfc2217"), QString(),
         QStringLiteral("Speak Telnet with RFC 2217 to clients, so that they can set the line "
                        "(default: raw bytes)."),
         Rfc2217},
    };
    return options;
}

const TOption *FindBridgeOption(const QString &name) {
    const QList<TOption> &options = BridgeOptions();
    // Linear search on the exact, case-sensitive name; the first match is returned, and nullptr
    // when none matches.
    const auto found = std::find_if(options.begin(), options.end(),
                                    [&](const TOption &option) { return option.name == name; });
    return found == options.end() ? nullptr : &*found;
}

std::optional<bool> ParseSwitch(const QString &text) {
    // Case and surrounding white space are ignored, so " Yes " gives true; any other word, empty
    // text included, gives no value.
    const QString value = text.trimmed().toLower();
    if (value == u"true" || value == u"yes" || value == u"on" || value == u"1")
        return true;
    if (value == u"false" || value == u"no" || value == u"off" || value == u"0")
        return false;
    return std::nullopt;
}

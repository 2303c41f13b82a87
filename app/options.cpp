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
    settings.serial = value;
    return {};
}

QString Baud(TRunSettings &settings, const QString &value) {
    bool ok = false;
    const int rate = value.toInt(&ok);
    const auto found = std::find(std::begin(texts::BaudRates), std::end(texts::BaudRates), rate);
    if (!ok || found == std::end(texts::BaudRates))
        return QStringLiteral("must be 9600, 19200, 38400, 57600 or 115200, not \"%1\"").arg(value);
    settings.baudIndex = int(found - std::begin(texts::BaudRates));
    return {};
}

QString Bind(TRunSettings &settings, const QString &value) {
    // "::" is every address of both families where the system allows, as a user means it.
    const QHostAddress address =
        value == u"::" ? QHostAddress(QHostAddress::Any) : QHostAddress(value);
    const auto protocol = address.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol &&
        protocol != QAbstractSocket::AnyIPProtocol)
        return QStringLiteral("takes an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not \"%1\"")
            .arg(value);
    settings.bindAddress = address;
    return {};
}

QString Allow(TRunSettings &settings, const QString &value) {
    QString bad;
    const auto networks = ParseAllowList(value, &bad);
    if (!networks)
        return QStringLiteral("has \"%1\", which is no IPv4 or IPv6 address or network such as "
                              "10.0.0.7, 192.168.1.0/24 or fd00::/8")
            .arg(bad);
    settings.access.allow = *networks;
    return {};
}

QString WhenBusy(TRunSettings &settings, const QString &value) {
    const auto whenBusy = ParseWhenBusy(value);
    if (!whenBusy)
        return QStringLiteral("must be refuse, replace or observe, not \"%1\"").arg(value);
    settings.access.whenBusy = *whenBusy;
    return {};
}

// The TLS files are read and checked together once every option is known.
QString TlsFile(QString TAccessSettings::*file, TRunSettings &settings, const QString &value) {
    if (value.isEmpty())
        return QStringLiteral("takes a file name");
    settings.access.*file = value;
    return {};
}
} // namespace

const QList<TOption> &BridgeOptions() {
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
         QStringLiteral("Listen on this local address only, IPv4 or IPv6; :: for every address of "
                        "both families (default: every IPv4 address)."),
         Bind},
        {QStringLiteral("allow"), QStringLiteral("LIST"),
         QStringLiteral("Only these addresses and networks may connect, comma-separated: "
                        "10.0.0.7,192.168.1.0/24,fd00::/8 (default: everyone)."),
         Allow},
        {QStringLiteral("when-busy"), QStringLiteral("RULE"),
         QStringLiteral("When a client is admitted, a newcomer is refused (default), replaces it, "
                        "or may observe what the line sends (up to 8)."),
         WhenBusy},
        {QStringLiteral("tls-cert"), QStringLiteral("FILE"),
         QStringLiteral("TLS listener with this PEM certificate (chain); needs --tls-key."),
         [](TRunSettings &s, const QString &v) {
             return TlsFile(&TAccessSettings::tlsCert, s, v);
         }},
        {QStringLiteral("tls-key"), QStringLiteral("FILE"),
         QStringLiteral("The PEM private key of --tls-cert, unencrypted."),
         [](TRunSettings &s, const QString &v) { return TlsFile(&TAccessSettings::tlsKey, s, v); }},
        {QStringLiteral("tls-client-ca"), QStringLiteral("FILE"),
         QStringLiteral("TLS clients must present a certificate signed by this PEM authority."),
         [](TRunSettings &s, const QString &v) {
             return TlsFile(&TAccessSettings::tlsClientCa, s, v);
         }},
    };
    return options;
}

const TOption *FindBridgeOption(const QString &name) {
    const QList<TOption> &options = BridgeOptions();
    const auto found = std::find_if(options.begin(), options.end(),
                                    [&](const TOption &option) { return option.name == name; });
    return found == options.end() ? nullptr : &*found;
}

std::optional<bool> ParseSwitch(const QString &text) {
    const QString value = text.trimmed().toLower();
    if (value == u"true" || value == u"yes" || value == u"on" || value == u"1")
        return true;
    if (value == u"false" || value == u"no" || value == u"off" || value == u"0")
        return false;
    return std::nullopt;
}

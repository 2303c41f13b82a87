/*
 * Reads the dial-out options into TDialOutSettings and checks them against the rest of a bridge's
 * settings. Each Parse function answers as the option table's apply does: it stores the value and
 * returns an empty text, or returns the rest of a sentence naming what is wrong and leaves
 * settings as they were. CheckDialOut and DialOutUselessOptions look across the whole
 * TBridgeSettings rather than at one value. WhenName and TargetText turn stored values back into
 * text.
 */
#include "dialoutsettings.h"

#include "bridgeoptions.h"
#include "bridgesettings.h"
#include "tlsconfig.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

namespace {
// Long enough for any registration string or id a server asks for; a hello is no payload.
constexpr qsizetype HelloMaxBytes = 1024;
} // namespace

QString ParseConnectOut(TDialOutSettings &settings, const QString &value) {
    const QString wanted =
        QStringLiteral("takes HOST:PORT, such as collector.example.com:9000 or [2001:db8::1]:9000, "
                       "not \"%1\"")
            .arg(value);
    // With no default host, a bare "9000" yields an empty host, which is refused here like a host
    // holding a space.
    const std::optional<THostPort> target = SplitHostPort(value.trimmed(), {});
    if (!target || target->host.isEmpty() || target->host.contains(u' '))
        return wanted;
    // The port arrives unsigned and wider than quint16, so it is bounded before the narrowing
    // below; otherwise 70000 would be stored as 4464.
    if (target->port < 1 || target->port > 65535)
        return QStringLiteral("needs a port from 1 to 65535, not %1").arg(target->port);
    settings.host = target->host;
    settings.port = quint16(target->port);
    return {};
}

QString ParseConnectHello(TDialOutSettings &settings, const QString &value) {
    // Groups are split at runs of spaces, commas or colons, and each must be whole hex pairs:
    // "51554159" and "51 55:41,59" both give four bytes, while "515" is refused.
    static const QRegularExpression separators(QStringLiteral("[\\s,:]+"));
    static const QRegularExpression hexPairs(QStringLiteral("^(?:[0-9a-fA-F]{2})+$"));
    QByteArray hello;
    for (const QString &group : value.split(separators, Qt::SkipEmptyParts)) {
        if (!hexPairs.match(group).hasMatch())
            return QStringLiteral(
                       "takes bytes in hexadecimal, two digits each, such as 51554159 or "
                       "51:55:41:59; \"%1\" in \"%2\" is not")
                .arg(group, value);
        hello += QByteArray::fromHex(group.toLatin1());
    }
    // A value of only separators, or an empty one, leaves no group and so no bytes.
    if (hello.isEmpty())
        return QStringLiteral("takes at least one byte in hexadecimal, such as 51554159");
    // The check runs on the decoded bytes, so 2049 hex digits of text fail earlier as an odd
    // group, and 2050 fail here as 1025 bytes.
    if (hello.size() > HelloMaxBytes)
        return QStringLiteral("takes at most %1 bytes, not %2")
            .arg(HelloMaxBytes)
            .arg(hello.size());
    settings.hello = hello;
    return {};
}

QString ParseConnectWhen(TDialOutSettings &settings, const QString &value) {
    // Case and surrounding spaces are ignored, so " Data " picks When::Data; the error still
    // quotes the value as given.
    const QString word = value.trimmed().toLower();
    if (word == u"always")
        settings.when = TDialOutSettings::When::Always;
    else if (word == u"data")
        settings.when = TDialOutSettings::When::Data;
    else
        return QStringLiteral("must be always or data, not \"%1\"").arg(value);
    return {};
}

QString ParseTlsCa(TDialOutSettings &settings, const QString &value) {
    if (value.isEmpty())
        return QStringLiteral("takes a file name");
    // A device or a pipe would be read without end.
    if (const QFileInfo file(value); file.exists() && !file.isFile())
        return QStringLiteral("takes a PEM file, and %1 is none").arg(value);
    // A path that does not exist passes the test above and is left to CheckCaFile to refuse.
    if (const QString error = CheckCaFile(value); !error.isEmpty())
        return QStringLiteral("cannot be used: ") + error;
    settings.tlsCa = value;
    return {};
}

QString WhenName(TDialOutSettings::When when) {
    // Any value but Data reads back as "always".
    return when == TDialOutSettings::When::Data ? QStringLiteral("data") : QStringLiteral("always");
}

QString TargetText(const QString &host, quint16 port) {
    // Only a literal IPv6 address gets brackets: ("::1", 502) gives "[::1]:502", while a host name
    // or IPv4 address is written as is.
    const bool v6 = QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol;
    return QStringLiteral("%1:%2").arg(v6 ? u'[' + host + u']' : host).arg(port);
}

QString CheckDialOut(const TBridgeSettings &settings) {
    const TDialOutSettings &dialOut = settings.dialOut;
    // Without a host none of the rules below applies.
    if (!dialOut.On())
        return {};
    if (settings.modbusGateway)
        return QStringLiteral("--connect-out cannot go with --modbus-gateway: the gateway serves "
                              "Modbus TCP clients that connect to it");
    // The client authority checks peers that connect in; the server is checked with --tls-ca.
    if (!settings.access.tlsClientCa.isEmpty())
        return QStringLiteral("--tls-client-ca cannot go with --connect-out, which accepts no "
                              "client to check: --tls-ca names the authority that vouches for "
                              "the server");
    // A client certificate or key offered to the server needs an authority to check that server in
    // turn.
    if (dialOut.tlsCa.isEmpty() &&
        (!settings.access.tlsCert.isEmpty() || !settings.access.tlsKey.isEmpty()))
        return QStringLiteral("--tls-cert and --tls-key with --connect-out need --tls-ca, the "
                              "authority that vouches for the server");
    return {};
}

QStringList DialOutUselessOptions(const TBridgeSettings &settings, const QStringList &given) {
    QStringList useless;
    // The two lists never mix: without a dial-out only its own options are reported, and with one
    // only those for listening.
    if (!settings.dialOut.On()) {
        for (const char *name : {"connect-hello", "connect-when", "tls-ca"})
            if (given.contains(QLatin1StringView(name)))
                useless.append(QStringLiteral("--%1 does nothing without --connect-out")
                                   .arg(QLatin1StringView(name)));
        return useless;
    }
    // A bridge that connects out listens for no one.
    for (const char *name : {"tcp-port", "bind", "allow", "when-busy", "announce"})
        if (given.contains(QLatin1StringView(name)))
            useless.append(QStringLiteral("--%1 does nothing with --connect-out, which listens "
                                          "for no one")
                               .arg(QLatin1StringView(name)));
    return useless;
}

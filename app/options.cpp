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
    const QHostAddress address(value);
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return QStringLiteral("takes an IPv4 address such as 127.0.0.1, not \"%1\"").arg(value);
    settings.bindAddress = address;
    return {};
}

QString Capture(TRunSettings &settings, const QString &value) {
    if (value.isEmpty())
        return QStringLiteral("takes a file name");
    settings.capturePath = value;
    return {};
}

QString CaptureMaxMib(TRunSettings &settings, const QString &value) {
    // Up to 1 TiB: far beyond any disk one file should fill, far below any overflow.
    bool ok = false;
    const qint64 mib = value.toLongLong(&ok);
    if (!ok || mib < 1 || mib > 1024 * 1024)
        return QStringLiteral("takes a whole number of MiB from 1 to 1048576, not \"%1\"")
            .arg(value);
    settings.captureMaxMib = mib;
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
         QStringLiteral("Listen on this local IPv4 address only (default: all of them)."), Bind},
        {QStringLiteral("capture"), QStringLiteral("FILE"),
         QStringLiteral("Append every relayed byte, both ways, with times, to this text file."),
         Capture},
        {QStringLiteral("capture-max-mib"), QStringLiteral("N"),
         QStringLiteral("Start a new capture file beyond N MiB, keeping the one before as "
                        "FILE.1 (default 64)."),
         CaptureMaxMib},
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

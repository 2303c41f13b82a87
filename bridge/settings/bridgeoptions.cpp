/*
 * Turns each bridge option into a change of TBridgeSettings. BridgeOptions holds one TOption per
 * option, pairing its group, name, value name and help text with a setter. The setter parses the
 * value text, writes a field and returns an empty text, or returns a reason when the value is bad.
 * The named setters here write nothing before they return a reason. OptionGroups gives each group
 * a heading and a help page, FindBridgeOption looks an option up by name, and ParseSwitch and
 * SplitHostPort are small parsers the file also offers.
 */
#include "bridgeoptions.h"

#include "linetexts.h"
#include "texts.h"

#include <QRegularExpression>

#include <algorithm>
#include <iterator>

namespace {
// Each named setter below returns the empty text on success and a reason otherwise. For example,
// "80" sets port 80, "70000" parses but is out of range, and "http" fails toInt.
QString TcpPort(TBridgeSettings &settings, const QString &value) {
    // Refused here rather than at Start, where the reason would be lost behind the port's line.
    bool ok = false;
    const qint32 port = value.toInt(&ok);
    if (!ok)
        return QStringLiteral("takes a whole number, not \"%1\"").arg(value);
    if (port < 1 || port > 65535)
        return QStringLiteral("must be 1 to 65535, not \"%1\"").arg(value);
    settings.tcpPort = port;
    return {};
}

// Any text is kept as given, empty included; nothing here checks that such a port exists.
QString Serial(TBridgeSettings &settings, const QString &value) {
    settings.serial = value;
    return {};
}

// The rate need not be one of texts::BaudRates. baudIndex is its position in that list, or -1 for
// a rate the list lacks, while line.baudRate holds the rate either way.
QString Baud(TBridgeSettings &settings, const QString &value) {
    const std::optional<qint32> rate = linetexts::ParseBaudRate(value);
    // The bounds in the reason come from linetexts' own constants, not from a copy of their
    // values.
    if (!rate)
        return QStringLiteral("takes a whole rate from %1 to %2, not \"%3\"")
            .arg(linetexts::MinBaudRate)
            .arg(linetexts::MaxBaudRate)
            .arg(value);
    // std::find compares whole rates, so a rate is found only when it equals a listed entry
    // exactly, and the index counts from the list's first element.
    const auto found = std::find(std::begin(texts::BaudRates), std::end(texts::BaudRates), *rate);
    settings.baudIndex =
        found == std::end(texts::BaudRates) ? -1 : int(found - std::begin(texts::BaudRates));
    settings.line.baudRate = *rate;
    return {};
}

// A word of a list as the parsers take it: words are taken in any case, with spaces around.
QString Word(const QString &value) { return value.trimmed().toLower(); }

// A line setting whose value is one word of a list.
template <class T>
std::function<QString(TBridgeSettings &, const QString &)>
OneOf(std::optional<T> (*parse)(const QString &), QStringList names, T TLineSettings::*field) {
    // The lambda keeps its own copies of parse, names and field, so one OneOf call yields one
    // field's setter. The word is trimmed and lowered before parse sees it, while the reason
    // quotes the value as written and lists the names joined by '|'.
    return [=](TBridgeSettings &settings, const QString &value) {
        const std::optional<T> parsed = parse(Word(value));
        if (!parsed)
            return QStringLiteral("takes %1, not \"%2\"").arg(names.join(u'|'), value);
        // field is a member pointer into TLineSettings, so this one template writes dataBits,
        // parity, stopBits, flow, dtr or rts, whichever BridgeOptions passed.
        settings.line.*field = *parsed;
        return QString();
    };
}

// ParseBindAddress maps "::" in any spelling to QHostAddress::Any, so this setter never stores
// AnyIPv6.
QString Bind(TBridgeSettings &settings, const QString &value) {
    const std::optional<QHostAddress> address = ParseBindAddress(value);
    if (!address)
        return QStringLiteral("takes an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not \"%1\"")
            .arg(value);
    settings.bindAddress = *address;
    return {};
}

// A mode that is on or off.
std::function<QString(TBridgeSettings &, const QString &)> Switch(bool TBridgeSettings::*field) {
    // Works like OneOf, but for a bool member of TBridgeSettings itself; ParseSwitch decides which
    // words count as on or off.
    return [=](TBridgeSettings &settings, const QString &value) {
        const std::optional<bool> on = ParseSwitch(value);
        if (!on)
            return SwitchError(value);
        settings.*field = *on;
        return QString();
    };
}

// A whole number from low to high, or nothing.
std::optional<qint64> WholeNumber(const QString &value, qint64 low, qint64 high) {
    // Both bounds are inclusive. With low 1 and high 60000, "60000" passes, while "0" and "60001"
    // fail, and text that is no 64-bit integer fails toLongLong.
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    if (!ok || number < low || number > high)
        return std::nullopt;
    return number;
}

QString ModbusTimeout(TBridgeSettings &settings, const QString &value) {
    // Up to a minute: a device slower than that is no device to wait for.
    const std::optional<qint64> ms = WholeNumber(value, 1, 60000);
    if (!ms)
        return QStringLiteral("takes a whole number of milliseconds from 1 to 60000, not \"%1\"")
            .arg(value);
    // The int cast loses nothing, since the value is at most 60000.
    settings.modbusTimeoutMs = int(*ms);
    return {};
}

QString Allow(TBridgeSettings &settings, const QString &value) {
    QString bad;
    const auto networks = ParseAllowList(value, &bad);
    if (!networks)
        return QStringLiteral("has \"%1\", which is no IPv4 or IPv6 address or network such as "
                              "10.0.0.7, 192.168.1.0/24 or fd00::/8")
            .arg(bad);
    // The whole list replaces any earlier allow value rather than adding to it.
    settings.access.allow = *networks;
    return {};
}

QString WhenBusy(TBridgeSettings &settings, const QString &value) {
    // ParseWhenBusy matches the exact lower-case names, so Word trims and lowers first: " Share"
    // becomes "share".
    const auto whenBusy = ParseWhenBusy(Word(value));
    if (!whenBusy)
        return QStringLiteral("must be refuse, replace, observe or share, not \"%1\"").arg(value);
    settings.access.whenBusy = *whenBusy;
    return {};
}

// The TLS files are read and checked together once every option is known.
QString TlsFile(QString TAccessSettings::*file, TBridgeSettings &settings, const QString &value) {
    // file picks which of the three TLS fields of access is set; only an empty name is refused
    // here.
    if (value.isEmpty())
        return QStringLiteral("takes a file name");
    settings.access.*file = value;
    return {};
}

QString Capture(TBridgeSettings &settings, const QString &value) {
    // Only an empty name is refused; any other path is stored without being opened or checked
    // here.
    if (value.isEmpty())
        return QStringLiteral("takes a file name");
    settings.capturePath = value;
    return {};
}

// Zero is refused, so the smallest cap is 1 MiB; the count is stored in MiB as given.
QString CaptureMaxMib(TBridgeSettings &settings, const QString &value) {
    // Up to 1 TiB: far beyond any disk one file should fill, far below any overflow.
    const std::optional<qint64> mib = WholeNumber(value, 1, 1024 * 1024);
    if (!mib)
        return QStringLiteral("takes a whole number of MiB from 1 to 1048576, not \"%1\"")
            .arg(value);
    settings.captureMaxMib = *mib;
    return {};
}

// When several values are given, the last one wins. auto sets gapAuto and resets gap, and a number
// clears gapAuto and sets gap, so neither leaves the other's state behind.
QString PackGap(TBridgeSettings &settings, const QString &value) {
    // auto is matched after trimming and lowering, so "AUTO" selects it too.
    if (Word(value) == u"auto") {
        settings.pack.gapAuto = true;
        settings.pack.gap = {};
        return {};
    }
    const std::optional<qint64> ms = WholeNumber(value, 1, 60000);
    if (!ms)
        return QStringLiteral("takes auto or a whole number of milliseconds from 1 to 60000, "
                              "not \"%1\"")
            .arg(value);
    settings.pack.gapAuto = false;
    // For example, "20" gives a 20 ms gap, and "0" fails because the smallest gap is 1 ms.
    settings.pack.gap = std::chrono::milliseconds(*ms);
    return {};
}

QString PackDelimiter(TBridgeSettings &settings, const QString &value) {
    // The pattern takes one or two hex digits per byte and at most two bytes split by a bare
    // comma, with no spaces. "0d,0a" gives the bytes 0x0D and 0x0A, and "d" gives 0x0D alone.
    static const QRegularExpression hexBytes(
        QStringLiteral("^([0-9a-fA-F]{1,2})(?:,([0-9a-fA-F]{1,2}))?$"));
    const QRegularExpressionMatch match = hexBytes.match(value);
    QByteArray delimiter;
    // When the optional second group takes no part, lastCapturedIndex is 1, so "0a" yields a
    // one-byte delimiter.
    for (int i = 1; i <= match.lastCapturedIndex(); ++i)
        delimiter.append(char(match.captured(i).toUInt(nullptr, 16)));
    if (!match.hasMatch())
        return QStringLiteral("takes one or two bytes in hexadecimal, such as 0a or 0d,0a, "
                              "not \"%1\"")
            .arg(value);
    // The delimiter is stored only once the match is confirmed, so a bad value leaves the earlier
    // one in place.
    settings.pack.delimiter = delimiter;
    return {};
}

QString PackMax(TBridgeSettings &settings, const QString &value) {
    // The upper bound is TPackSettings::HeldMaxBytes, which the reason quotes, and 0 is refused.
    const std::optional<qint64> bytes = WholeNumber(value, 1, TPackSettings::HeldMaxBytes);
    if (!bytes)
        return QStringLiteral("takes a whole number of bytes from 1 to %1, not \"%2\"")
            .arg(TPackSettings::HeldMaxBytes)
            .arg(value);
    settings.pack.max = *bytes;
    return {};
}

QString Backlog(TBridgeSettings &settings, const QString &value) {
    // 0 is allowed here and means no backlog, unlike the MiB caps, whose lowest value is 1.
    const std::optional<qint64> kib = WholeNumber(value, 0, TBridgeSettings::BacklogMaxKib);
    if (!kib)
        return QStringLiteral("takes a whole number of KiB from 0 (none) to %1, not \"%2\"")
            .arg(TBridgeSettings::BacklogMaxKib)
            .arg(value);
    settings.backlogKib = *kib;
    return {};
}

QString ConsoleLog(TBridgeSettings &settings, const QString &value) {
    if (value.isEmpty())
        return QStringLiteral("takes a file name");
    settings.consoleLogPath = value;
    return {};
}

QString ConsoleLogMaxMib(TBridgeSettings &settings, const QString &value) {
    // Takes the same bounds as the capture cap: 1 to 1048576 MiB, stored in MiB.
    const std::optional<qint64> mib = WholeNumber(value, 1, 1024 * 1024);
    if (!mib)
        return QStringLiteral("takes a whole number of MiB from 1 to 1048576, not \"%1\"")
            .arg(value);
    settings.consoleLogMaxMib = *mib;
    return {};
}

QString Announce(TBridgeSettings &settings, const QString &value) {
    // ParseAnnounceProfiles fills announce.profiles itself, and its text is returned as this
    // setter's own result.
    return ParseAnnounceProfiles(value, settings.announce.profiles);
}

QString AnnounceNameOption(TBridgeSettings &settings, const QString &value) {
    // DNS-SD instance names are at most 63 bytes.
    if (value.trimmed().isEmpty() || value.toUtf8().size() > 63)
        return QStringLiteral("takes a name of 1 to 63 bytes, not \"%1\"").arg(value);
    settings.announce.name = value.trimmed();
    return {};
}

QString AnnounceSerial(TBridgeSettings &settings, const QString &value) {
    // Uses the same checks as the name with a 200-byte limit: a value of spaces alone is refused,
    // and the stored serial is trimmed.
    if (value.trimmed().isEmpty() || value.toUtf8().size() > 200)
        return QStringLiteral("takes the adapter's serial number, 1 to 200 bytes, not \"%1\"")
            .arg(value);
    settings.announce.serial = value.trimmed();
    return {};
}

QString IdleTimeout(TBridgeSettings &settings, const QString &value) {
    // count() gives IdleTimeoutMax as a plain number, used both as the bound and in the reason; 0
    // means the timeout never ends a client.
    const std::optional<qint64> seconds = WholeNumber(value, 0, TBridgeSettings::IdleTimeoutMax.count());
    if (!seconds)
        return QStringLiteral("takes a whole number of seconds from 0 (never) to %1, not \"%2\"")
            .arg(TBridgeSettings::IdleTimeoutMax.count())
            .arg(value);
    settings.idleTimeoutSeconds = *seconds;
    return {};
}

QString Coalesce(TBridgeSettings &settings, const QString &value) {
    // Beyond a tenth of a second a console's echo would lag visibly; nothing is saved there.
    const std::optional<qint64> ms = WholeNumber(value, 0, 100);
    if (!ms)
        return QStringLiteral("takes a whole number of milliseconds from 0 (never wait) to 100, "
                              "not \"%1\"")
            .arg(value);
    settings.coalesceMs = *ms;
    return {};
}
} // namespace

const QList<TOptionGroupInfo> &OptionGroups() {
    // The list is built once, on the first call, as a function-local static whose initialisation
    // C++ makes thread-safe, so the returned reference lasts for the program's life. Each entry
    // pairs a group with its heading and the name of its help page.
    static const QList<TOptionGroupInfo> groups = {
        {TOptionGroup::Running, QStringLiteral("Running"), QStringLiteral("bridge-a-device.md")},
        {TOptionGroup::Line, QStringLiteral("The line"), QStringLiteral("line-settings.md")},
        {TOptionGroup::Access, QStringLiteral("Who may connect"),
         QStringLiteral("access-and-tls.md")},
        {TOptionGroup::Framed, QStringLiteral("Framed devices"),
         QStringLiteral("framed-devices.md")},
        {TOptionGroup::Watching, QStringLiteral("Watching"),
         QStringLiteral("monitor-and-capture.md")},
        {TOptionGroup::Service, QStringLiteral("The service"), QStringLiteral("service.md")},
        {TOptionGroup::Client, QStringLiteral("Client mode"), QStringLiteral("client-mode.md")},
        {TOptionGroup::Console, QStringLiteral("Console server"),
         QStringLiteral("console-server.md")},
        {TOptionGroup::Home, QStringLiteral("A device that calls home"),
         QStringLiteral("device-calls-home.md")},
        {TOptionGroup::Announce, QStringLiteral("Found on the network"),
         QStringLiteral("home-automation.md")},
        {TOptionGroup::HomeAssistant, QStringLiteral("Home Assistant"),
         QStringLiteral("home-assistant.md")},
    };
    return groups;
}

const QList<TOption> &BridgeOptions() {
    // This list is also built once on the first call. Each entry holds a group, the option name
    // without dashes, a value name (empty for options such as keep-nul), the help text and a
    // setter. The list is not ordered by group, so tcp-port (Access) comes first.
    static const QList<TOption> options = {
        {TOptionGroup::Access, QStringLiteral("tcp-port"), QStringLiteral("N"),
         QStringLiteral("TCP port to listen on (default 8081)."), TcpPort},
        {TOptionGroup::Line, QStringLiteral("serial"), QStringLiteral("NAME"),
         QStringLiteral(
             "Serial port: COM1, a device name such as ttyUSB0, or a path (default COM1)."),
         Serial},
        {TOptionGroup::Line, QStringLiteral("baud"), QStringLiteral("RATE"),
         QStringLiteral("Baud rate, any whole rate from 50 to 4000000 the port takes (default "
                        "38400)."),
         Baud},
        {TOptionGroup::Line, QStringLiteral("data-bits"), QStringLiteral("5|6|7|8"),
         QStringLiteral("Data bits of a character (default 8)."),
         OneOf(&linetexts::ParseDataBits, linetexts::DataBitsNames(), &TLineSettings::dataBits)},
        {TOptionGroup::Line, QStringLiteral("parity"), QStringLiteral("none|even|odd|mark|space"),
         QStringLiteral("Parity bit (default none)."),
         OneOf(&linetexts::ParseParity, linetexts::ParityNames(), &TLineSettings::parity)},
        {TOptionGroup::Line, QStringLiteral("stop-bits"), QStringLiteral("1|1.5|2"),
         QStringLiteral("Stop bits (default 1)."),
         OneOf(&linetexts::ParseStopBits, linetexts::StopBitsNames(), &TLineSettings::stopBits)},
        {TOptionGroup::Line, QStringLiteral("flow"), QStringLiteral("none|rtscts|xonxoff"),
         QStringLiteral("Flow control (default none); with rtscts it drives RTS itself."),
         OneOf(&linetexts::ParseFlow, linetexts::FlowNames(), &TLineSettings::flow)},
        {TOptionGroup::Line, QStringLiteral("dtr"), QStringLiteral("on|off"),
         QStringLiteral("DTR line state (default off)."),
         OneOf(&linetexts::ParseOnOff, linetexts::OnOffNames(), &TLineSettings::dtr)},
        {TOptionGroup::Line, QStringLiteral("rts"), QStringLiteral("on|off"),
         QStringLiteral("RTS line state (default off)."),
         OneOf(&linetexts::ParseOnOff, linetexts::OnOffNames(), &TLineSettings::rts)},
        {TOptionGroup::Line, QStringLiteral("keep-nul"), QString(),
         QStringLiteral("Pass NUL bytes from the line on and count them (default: dropped)."),
         Switch(&TBridgeSettings::keepNul)},
        {TOptionGroup::Access, QStringLiteral("bind"), QStringLiteral("ADDRESS"),
         QStringLiteral("Listen on this local address only, IPv4 or IPv6; :: for every address of "
                        "both families (default: every IPv4 address)."),
         Bind},
        {TOptionGroup::Line, QStringLiteral("rs485"),
         QStringLiteral("rts-on-send|rts-after-send[,rx-during-send]|off"),
         QStringLiteral("Drive an RS-485 transmitter with RTS, active while sending or after it: "
                        "the driver's own RS-485 mode where it has one, else Quaylink switches RTS "
                        "around each write; ,rx-during-send asks the driver to keep its receiver "
                        "on while sending, so that the line's echo comes back (take it out with "
                        "--echo-suppress); off: no RS-485 (the default)."),
         [](TBridgeSettings &s, const QString &v) { return ParseRs485(s.rs485, v); }},
        {TOptionGroup::Line, QStringLiteral("rs485-delay"), QStringLiteral("BEFORE,AFTER"),
         QStringLiteral("With --rs485, milliseconds RTS is set before the first byte and kept "
                        "after the last, 0 to 1000 each (default 0,0)."),
         [](TBridgeSettings &s, const QString &v) { return ParseRs485Delay(s.rs485, v); }},
        {TOptionGroup::Line, QStringLiteral("echo-suppress"), QString(),
         QStringLiteral("Take the line's echo of what the bridge sends out of what it receives (a "
                        "two-wire adapter that hears itself)."),
         [](TBridgeSettings &s, const QString &v) { return ParseEchoSuppress(s.rs485, v); }},
        {TOptionGroup::Line, QStringLiteral("low-latency"), QString(),
         QStringLiteral("Ask the driver to hand over received bytes at once (USB adapters: a 1 ms "
                        "latency timer); a refusal is logged and the bridge runs on."),
         [](TBridgeSettings &s, const QString &v) { return ParseLowLatency(s.rs485, v); }},
        {TOptionGroup::Line, QStringLiteral("coalesce"), QStringLiteral("MS"),
         QStringLiteral("While the line or its client streams, read it only every MS "
                        "milliseconds, so that each read and send carries several of the "
                        "device's pieces; the first bytes after a quiet spell, and answers over "
                        "within MS, go at once; 0 to 100, 0: every piece as it comes (default "
                        "5)."),
         Coalesce},
        {TOptionGroup::Line, QStringLiteral("rfc2217"), QString(),
         QStringLiteral("Speak Telnet with RFC 2217 to clients, so that they can set the line "
                        "(default: raw bytes)."),
         Switch(&TBridgeSettings::rfc2217)},
        {TOptionGroup::Framed, QStringLiteral("modbus-gateway"), QString(),
         QStringLiteral("Serve Modbus TCP clients (up to 16 at once) from a Modbus RTU line, one "
                        "request at a time (default: raw bytes)."),
         Switch(&TBridgeSettings::modbusGateway)},
        {TOptionGroup::Framed, QStringLiteral("modbus-timeout"), QStringLiteral("MS"),
         QStringLiteral("With --modbus-gateway, how long a device may take to answer before the "
                        "client gets exception 0x0B (default 1000)."),
         ModbusTimeout},
        {TOptionGroup::Access, QStringLiteral("allow"), QStringLiteral("LIST"),
         QStringLiteral("Only these addresses and networks may connect, comma-separated: "
                        "10.0.0.7,192.168.1.0/24,fd00::/8 (default: everyone)."),
         Allow},
        {TOptionGroup::Access, QStringLiteral("when-busy"),
         QStringLiteral("refuse|replace|observe|share"),
         QStringLiteral("When a client is admitted, a newcomer is refused (default), replaces it, "
                        "may observe what the line sends (up to 8), or shares the line: sees "
                        "what it sends and is heard on it (up to 8 clients)."),
         WhenBusy},
        {TOptionGroup::Access, QStringLiteral("tls-cert"), QStringLiteral("FILE"),
         QStringLiteral("TLS listener with this PEM certificate (chain); needs --tls-key."),
         [](TBridgeSettings &s, const QString &v) {
             // The lambda binds the member pointer so that TlsFile fits the setter's signature;
             // tls-key and tls-client-ca do the same with their own fields.
             return TlsFile(&TAccessSettings::tlsCert, s, v);
         }},
        {TOptionGroup::Access, QStringLiteral("tls-key"), QStringLiteral("FILE"),
         QStringLiteral("The PEM private key of --tls-cert, unencrypted."),
         [](TBridgeSettings &s, const QString &v) { return TlsFile(&TAccessSettings::tlsKey, s, v); }},
        {TOptionGroup::Access, QStringLiteral("tls-client-ca"), QStringLiteral("FILE"),
         QStringLiteral("TLS clients must present a certificate signed by this PEM authority."),
         [](TBridgeSettings &s, const QString &v) {
             return TlsFile(&TAccessSettings::tlsClientCa, s, v);
         }},
        {TOptionGroup::Watching, QStringLiteral("capture"), QStringLiteral("FILE"),
         QStringLiteral("Append every relayed byte, both ways, with times, to this text file."),
         Capture},
        {TOptionGroup::Watching, QStringLiteral("capture-max-mib"), QStringLiteral("N"),
         QStringLiteral("Start a new capture file beyond N MiB, keeping the one before as "
                        "FILE.1 (default 64)."),
         CaptureMaxMib},
        {TOptionGroup::Framed, QStringLiteral("pack-gap"), QStringLiteral("MS|auto"),
         QStringLiteral("Hold what the line sends until it has been quiet this long, then send it "
                        "to the client as one piece; auto: 3.5 characters at the line's settings, "
                        "1.75 ms above 19200 baud (default: no packing)."),
         PackGap},
        {TOptionGroup::Framed, QStringLiteral("pack-delimiter"), QStringLiteral("HEX[,HEX]"),
         QStringLiteral("Send what the line sends up to and including this byte or pair of "
                        "bytes, such as 0a or 0d,0a, as one piece."),
         PackDelimiter},
        {TOptionGroup::Framed, QStringLiteral("pack-max"), QStringLiteral("N"),
         QStringLiteral("Send what the line sends in pieces of N bytes (up to 65536); with other "
                        "packing rules, whichever is met first sends."),
         PackMax},
        {TOptionGroup::Framed, QStringLiteral("idle-timeout"), QStringLiteral("SECONDS"),
         QStringLiteral("End a client, sharer or observer that has neither sent nor received a "
                        "byte for this long, 0 to 2147483 (default 0: never)."),
         IdleTimeout},
        {TOptionGroup::Console, QStringLiteral("backlog"), QStringLiteral("KIB"),
         QStringLiteral("Keep the last KIB the line sent and give them to each client, sharer "
                        "and observer as it comes, before what the line sends live; 0 to 16384 "
                        "(default 0: none)."),
         Backlog},
        {TOptionGroup::Announce, QStringLiteral("announce"), QStringLiteral("PROFILES"),
         QStringLiteral("Announce the bridge on DNS-SD (mDNS) while it listens and its device is "
                        "present, comma-separated: iostream (_iostream._tcp, describing the "
                        "port), zwave (_zwave._tcp), zigbee:RADIO (_zigbee-coordinator._tcp, "
                        "radio_type=RADIO such as ezsp or znp). zwave and zigbee pass NUL bytes "
                        "on, as --keep-nul does."),
         Announce},
        {TOptionGroup::Announce, QStringLiteral("announce-name"), QStringLiteral("NAME"),
         QStringLiteral("The announced instance name (default: \"BRIDGE on HOST\", BRIDGE being "
                        "the section's name or the device's base name)."),
         AnnounceNameOption},
        {TOptionGroup::Announce, QStringLiteral("announce-serial"), QStringLiteral("SERIAL"),
         QStringLiteral("The serial number zigbee announces for an adapter that has no USB "
                        "serial number of its own."),
         AnnounceSerial},
        {TOptionGroup::Console, QStringLiteral("console-log"), QStringLiteral("FILE"),
         QStringLiteral("Append what the line says to this text file, each line stamped with the "
                        "time it began, bytes that do not print escaped."),
         ConsoleLog},
        {TOptionGroup::Console, QStringLiteral("console-log-max-mib"), QStringLiteral("N"),
         QStringLiteral("Start a new console log beyond N MiB, at a line's start, keeping the one "
                        "before as FILE.1 (default 64)."),
         ConsoleLogMaxMib},
        {TOptionGroup::Home, QStringLiteral("connect-out"), QStringLiteral("HOST:PORT"),
         QStringLiteral("Connect to this server instead of listening, and relay to it; connect "
                        "again after a loss, 1 s later, doubling to 30 s."),
         [](TBridgeSettings &s, const QString &v) { return ParseConnectOut(s.dialOut, v); }},
        {TOptionGroup::Home, QStringLiteral("connect-hello"), QStringLiteral("HEX"),
         QStringLiteral("With --connect-out, send these bytes first on every connection, such as "
                        "a registration id: two hexadecimal digits a byte (5155 or 51:55)."),
         [](TBridgeSettings &s, const QString &v) { return ParseConnectHello(s.dialOut, v); }},
        {TOptionGroup::Home, QStringLiteral("connect-when"), QStringLiteral("always|data"),
         QStringLiteral("With --connect-out, keep a connection up (always, the default) or make "
                        "one only once the line sends (data; --idle-timeout closes it)."),
         [](TBridgeSettings &s, const QString &v) { return ParseConnectWhen(s.dialOut, v); }},
        {TOptionGroup::Home, QStringLiteral("tls-ca"), QStringLiteral("FILE"),
         QStringLiteral("With --connect-out, speak TLS to the server, whose certificate must be "
                        "signed by this PEM authority and name its host; --tls-cert and "
                        "--tls-key are presented when it asks."),
         [](TBridgeSettings &s, const QString &v) { return ParseTlsCa(s.dialOut, v); }},
        {TOptionGroup::HomeAssistant, QStringLiteral("api-proxy"),
         QStringLiteral("serial:ttl|serial:rs232|serial:rs485|zwave|none"),
         QStringLiteral("Offer this line to Home Assistant through the ESPHome native API: as a "
                        "serial proxy of that port type, or as the Z-Wave proxy (default none). "
                        "Its NUL bytes are then passed on."),
         [](TBridgeSettings &s, const QString &v) {
             // ParseApiProxy trims and lowers the word itself, so the value is passed on as given;
             // the reason lists the five names the table holds.
             const std::optional<TApiProxyKind> kind = ParseApiProxy(v);
             if (!kind)
                 return QStringLiteral("takes serial:ttl, serial:rs232, serial:rs485, zwave or "
                                       "none, not \"%1\"").arg(v);
             s.apiProxy = *kind;
             return QString();
         }},
    };
    return options;
}

const TOption *FindBridgeOption(const QString &name) {
    const QList<TOption> &options = BridgeOptions();
    // A linear, case-sensitive search of the static list: "baud" is found, but "Baud" and "--baud"
    // are not.
    const auto found = std::find_if(options.begin(), options.end(),
                                    [&](const TOption &option) { return option.name == name; });
    // The pointer points into the static list, so it stays valid for the program's life; an
    // unknown name gives nullptr.
    return found == options.end() ? nullptr : &*found;
}

QString SwitchError(const QString &value) {
    // Switch uses this reason, which names every word pair ParseSwitch accepts.
    return QStringLiteral("takes true or false (or yes/no, on/off, 1/0), not \"%1\"").arg(value);
}

std::optional<bool> ParseSwitch(const QString &text) {
    // Words are matched after trimming and lowering. " Yes " is true and "OFF" is false, while an
    // empty or any other word gives nothing, which Switch turns into SwitchError's reason.
    const QString value = text.trimmed().toLower();
    if (value == u"true" || value == u"yes" || value == u"on" || value == u"1")
        return true;
    if (value == u"false" || value == u"no" || value == u"off" || value == u"0")
        return false;
    return std::nullopt;
}

std::optional<THostPort> SplitHostPort(const QString &value, const QString &defaultHost) {
    // The last colon splits the text, so "[::1]:2000" gives host "::1" and port 2000. An IPv6 host
    // must therefore be bracketed: "::1:2000" leaves a colon in the host and fails.
    const qsizetype colon = value.lastIndexOf(u':');
    // With no colon, the whole value is the port and defaultHost is the host: "2000" gives
    // defaultHost with port 2000, since colon + 1 is then 0.
    QString host = colon < 0 ? defaultHost : value.left(colon);
    // Brackets are stripped only as a pair enclosing the whole host.
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(u':'))
        return std::nullopt;
    bool ok = false;
    // An empty or non-numeric port fails toUInt, so "myhost:" gives nothing.
    const uint port = value.mid(colon + 1).toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return THostPort{host, port};
}

/*
 * Turns a bridge's announce settings and the facts of its serial port into DNS-SD service records,
 * and checks the text those records are built from. ParseAnnounceProfiles validates and
 * deduplicates the profile list. AnnouncementRecords places the services once with
 * PlaceForListener, fills each profile's type and TXT items through DnsSdTxtItem, and stops at the
 * first problem with an error. AnnounceName picks the instance name the services go out under. The
 * TAnnounceSettings helpers read the parsed profiles to pick out the radio profiles and the Zigbee
 * radio type.
 */
#include "announcement.h"

#include <QNetworkInterface>
#include <QRegularExpression>

namespace {
const QString IoStream = QStringLiteral("iostream");
const QString ZWave = QStringLiteral("zwave");
const QString ZigbeePrefix = QStringLiteral("zigbee:");

// Four hex digits, zero-padded on the left: a vendor id of 0x403 gives "0403".
QString Hex4(quint16 value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')); }

} // namespace

QString DnsSdTxtItem(const QString &key, const QString &value) {
    // An item holds at most 255 bytes, key and '=' included; a long value loses its end, never
    // part of a character.
    QByteArray item = (key + u'=' + value).toUtf8();
    // Byte 255 is the first byte past the limit. Stepping back over UTF-8 continuation bytes
    // (10xxxxxx) lands on the lead byte of its character, and truncating there drops that whole
    // character. Example: a three-byte character at bytes 254 to 256 makes end 254, so 254 bytes
    // are kept.
    if (item.size() > 255) {
        qsizetype end = 255;
        while (end > 0 && (quint8(item[end]) & 0xC0) == 0x80)
            --end;
        item.truncate(end);
    }
    return QString::fromUtf8(item);
}

bool PlaceForListener(const QHostAddress &bound, platform::TDnsSdService &service) {
    if (bound.isLoopback())
        return false;
    // A listener on every IPv4 address is reached over IPv4 on every interface; one on a single
    // address, on that address's interface in its family.
    service.interfaceIndex = -1;
    service.family = 0;
    if (bound == QHostAddress(QHostAddress::Any))
        return true;
    // Past the dual-stack wildcard the family follows the address: 6 for IPv6, 4 for anything
    // else.
    service.family = bound.protocol() == QAbstractSocket::IPv6Protocol ? 6 : 4;
    if (bound == QHostAddress(QHostAddress::AnyIPv4) || bound == QHostAddress(QHostAddress::AnyIPv6))
        return true;
    // A specific address is looked up among this machine's interfaces, and the first interface
    // that carries it is taken.
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &entry : interface.addressEntries())
            if (entry.ip().isEqual(bound)) {
                service.interfaceIndex = interface.index();
                return true;
            }
    // Not (yet) an address of this machine: its family at least.
    return true;
}

// True when any profile is zwave or zigbee:RADIO.
bool TAnnounceSettings::NeedsEveryByte() const { return !RadioProfiles().isEmpty(); }

QStringList TAnnounceSettings::RadioProfiles() const {
    QStringList radios;
    for (const QString &profile : profiles)
        if (profile == ZWave || profile.startsWith(ZigbeePrefix))
            radios.append(profile);
    return radios;
}

// The first zigbee: profile decides. ParseAnnounceProfiles lets through at most one distinct one.
QString TAnnounceSettings::ZigbeeRadio() const {
    for (const QString &profile : profiles)
        if (profile.startsWith(ZigbeePrefix))
            return profile.mid(ZigbeePrefix.size());
    return {};
}

// Each part is trimmed and lower-cased before it is checked, so " IoStream , ZIGBEE:EZSP" reads as
// iostream and zigbee:ezsp. profiles is assigned only when every part passes, so an error leaves
// it untouched. An empty value, or a trailing comma, yields an empty part, which is refused.
QString ParseAnnounceProfiles(const QString &value, QStringList &profiles) {
    // The radio type starts with a lower-case letter or digit, then letters, digits, '_' or '-'.
    // Upper-case input has already been lower-cased.
    static const QRegularExpression radio(QStringLiteral("^[a-z0-9][a-z0-9_-]*$"));
    QStringList read;
    for (const QString &part : value.split(u',')) {
        const QString profile = part.trimmed().toLower();
        if (profile == IoStream || profile == ZWave) {
            // Given twice is given once.
        } else if (profile.startsWith(ZigbeePrefix)) {
            const QString type = profile.mid(ZigbeePrefix.size());
            if (!radio.match(type).hasMatch())
                return QStringLiteral("needs a radio type after zigbee: (such as ezsp, znp, "
                                      "deconz, zigate), not \"%1\"")
                    .arg(part.trimmed());
            // Only the profiles read so far are compared: zigbee:ezsp given twice passes, but
            // zigbee:ezsp,zigbee:znp is refused at its second part.
            for (const QString &earlier : read)
                if (earlier.startsWith(ZigbeePrefix) && earlier != profile)
                    return QStringLiteral("names two Zigbee radios (%1 and %2); an adapter has one")
                        .arg(earlier, profile);
        } else {
            return QStringLiteral("takes iostream, zwave or zigbee:RADIO, comma-separated, not "
                                  "\"%1\"")
                .arg(part.trimmed());
        }
        // A duplicate keeps the position of its first mention.
        if (!read.contains(profile))
            read.append(profile);
    }
    profiles = read;
    return {};
}

TAnnouncementRecords AnnouncementRecords(const TAnnounceSettings &settings,
                                         const TPortFacts &port, const QString &serialOption) {
    TAnnouncementRecords records;
    platform::TDnsSdService placed;
    // The placement is worked out once and copied into every profile's service, so a loopback
    // listener refuses the whole announcement.
    if (!PlaceForListener(port.bound, placed)) {
        records.error = QStringLiteral("the bridge listens on %1 only, which no other host "
                                       "reaches")
                            .arg(port.bound.toString());
        return records;
    }
    for (const QString &profile : settings.profiles) {
        platform::TDnsSdService service = placed;
        service.port = port.tcpPort;
        if (profile == IoStream) {
            // The keys a serial port's discovery reads to build its URL (raw TCP or rfc2217://).
            service.type = QStringLiteral("_iostream._tcp");
            service.txt = {DnsSdTxtItem(QStringLiteral("provider"), QStringLiteral("quaylink")),
                           DnsSdTxtItem(QStringLiteral("devicetype"), port.usb
                                                                          ? QStringLiteral("serialusb")
                                                                          : QStringLiteral("serial")),
                           DnsSdTxtItem(QStringLiteral("gensiostack"),
                                        port.rfc2217 ? QStringLiteral("telnet(rfc2217),tcp")
                                                     : QStringLiteral("tcp"))};
            if (!port.device.isEmpty())
                service.txt.append(DnsSdTxtItem(QStringLiteral("devicename"), port.device));
            if (port.usb) {
                // USB ids go out as four lower-case hex digits, such as idVendor=0403.
                service.txt.append(DnsSdTxtItem(QStringLiteral("idVendor"), Hex4(port.vendorId)));
                service.txt.append(DnsSdTxtItem(QStringLiteral("idProduct"), Hex4(port.productId)));
                // Each of these keys is left out when the system reported no value for it.
                const std::pair<const char *, QString> optional[] = {
                    {"serial", port.serialNumber},
                    {"manufacturer", port.manufacturer},
                    {"product", port.product},
                    {"bInterfaceNumber", port.interfaceNumber}};
                for (const auto &[key, value] : optional)
                    if (!value.isEmpty())
                        service.txt.append(DnsSdTxtItem(QLatin1String(key), value));
            }
        } else if (profile == ZWave) {
            service.type = QStringLiteral("_zwave._tcp");
        } else {
            // A number that belongs to the adapter, never one made up: the consumers tell
            // adapters apart by it.
            const QString serial =
                port.serialNumber.isEmpty() ? settings.serial : port.serialNumber;
            if (serial.isEmpty()) {
                // This returns at once. Services for earlier profiles stay in records beside the
                // error, and callers go by error.
                records.error =
                    QStringLiteral("announce %1 needs the adapter's serial number, and %2 has none "
                                   "(it is no USB adapter with one): give %3")
                        .arg(profile, port.device, serialOption);
                return records;
            }
            service.type = QStringLiteral("_zigbee-coordinator._tcp");
            // radio_type is the part after "zigbee:", such as ezsp.
            service.txt = {DnsSdTxtItem(QStringLiteral("radio_type"), settings.ZigbeeRadio()),
                           DnsSdTxtItem(QStringLiteral("serial_number"), serial)};
        }
        records.services.append(service);
    }
    return records;
}

QString AnnounceName(const TAnnounceSettings &settings, const QString &bridge,
                     const QString &host) {
    if (!settings.name.isEmpty())
        return settings.name;
    // An instance name holds 63 bytes: a long device name gives way, the host stays.
    QString owner = bridge;
    const auto name = [&] { return QStringLiteral("%1 on %2").arg(owner, host); };
    // The bridge part loses one character at a time until "BRIDGE on HOST" fits 63 UTF-8 bytes.
    // With a 50-byte host, " on " plus the host take 54 bytes, so owner keeps 9:
    // "a-long-device-name" becomes "a-long-de". If the host alone is too long, owner empties and
    // the loop stops.
    while (name().toUtf8().size() > 63 && !owner.isEmpty())
        owner.chop(1);
    return name();
}

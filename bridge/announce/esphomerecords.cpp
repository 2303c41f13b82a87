/*
 * Checks the facts of an ESPHome API listener and turns them into DNS-SD records. The records are
 * an _esphomelib._tcp service and, for a Z-Wave proxy, a _zwave._tcp one on the same port and
 * placement. EsphomeNameProblem checks a device name, and EsphomeNameFromHost derives one from a
 * host name. EsphomeRecords refuses a bad name, a malformed MAC or a loopback listener, giving an
 * error in place of records.
 */
#include "esphomerecords.h"

#include <QRegularExpression>

namespace {
constexpr int NameMax = 31;

QString TxtItem(const char *key, const QString &value) {
    return DnsSdTxtItem(QLatin1String(key), value);
}
} // namespace

// Checked in this order: empty, then length, then form. The form allows only ASCII, so the
// character count equals the byte count.
QString EsphomeNameProblem(const QString &name) {
    static const QRegularExpression form(QStringLiteral("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$"));
    if (name.isEmpty())
        return QStringLiteral("is empty; a device needs a name");
    if (name.size() > NameMax)
        return QStringLiteral("\"%1\" is %2 characters long; an ESPHome device's name has at most %3")
            .arg(name)
            .arg(name.size())
            .arg(NameMax);
    if (!form.match(name).hasMatch())
        return QStringLiteral("\"%1\" is no ESPHome device's name: lower-case letters, digits and "
                              "hyphens only, no hyphen first or last")
            .arg(name);
    return {};
}

QString EsphomeNameFromHost(const QString &hostName) {
    QString name;
    // Only the host's first label is used. Runs of other characters become one hyphen, and leading
    // ones are dropped: "My_Laptop.local" gives "my-laptop".
    for (const QChar c : hostName.section(u'.', 0, 0).toLower()) {
        const bool kept = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (kept)
            name += c;
        else if (!name.isEmpty() && !name.endsWith(u'-'))
            name += u'-';
    }
    // Cutting to 31 can leave a hyphen at the end, which is then stripped. A name with nothing
    // left falls back to "quaylink".
    name.truncate(NameMax);
    while (name.endsWith(u'-'))
        name.chop(1);
    return name.isEmpty() ? QStringLiteral("quaylink") : name;
}

TAnnouncementRecords EsphomeRecords(const TEsphomeFacts &facts) {
    TAnnouncementRecords records;
    static const QRegularExpression macForm(QStringLiteral("^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$"));
    if (const QString problem = EsphomeNameProblem(facts.name); !problem.isEmpty()) {
        records.error = QStringLiteral("the device's name ") + problem;
        return records;
    }
    if (!macForm.match(facts.mac).hasMatch()) {
        records.error = QStringLiteral("the device's MAC \"%1\" is not of the form AA:BB:CC:DD:EE:FF")
                            .arg(facts.mac);
        return records;
    }
    platform::TDnsSdService service;
    if (!PlaceForListener(facts.bound, service)) {
        records.error = QStringLiteral("the API listens on %1 only, which no other host reaches")
                            .arg(facts.bound.toString());
        return records;
    }
    service.type = QStringLiteral("_esphomelib._tcp");
    service.port = facts.port;
    // As ESPHome devices publish it: lower-case, no colons (Home Assistant turns it back).
    const QString mac = facts.mac.toLower().remove(u':');
    if (!facts.friendlyName.isEmpty())
        service.txt.append(TxtItem("friendly_name", facts.friendlyName));
    service.txt.append(TxtItem("version", facts.version));
    service.txt.append(TxtItem("mac", mac));
    service.txt.append(TxtItem("platform", QStringLiteral("host")));
    service.txt.append(TxtItem("network", facts.network));
    // The encryption item is added only for an encrypted API.
    if (facts.encrypted)
        service.txt.append(TxtItem("api_encryption", EsphomeNoiseProtocol));
    records.services.append(service);
    if (facts.zwaveProxy) {
        // Z-Wave JS's enumerateSerialPorts lists it as esphome://HOST:PORT.
        service.type = QStringLiteral("_zwave._tcp");
        service.txt = {TxtItem("protocol", QStringLiteral("esphome"))};
        records.services.append(service);
    }
    return records;
}

/*
 * Turns named API settings, from options or global keys, into a TApiSettings one value at a time,
 * and then checks the combination. ApplyApiSetting validates and stores one value and returns the
 * rest of an error sentence or an empty text. CheckApiSettings runs once all values are in,
 * because conflicts such as a key given together with plaintext only show across several settings.
 */
#include "apisettings.h"

#include "apichannel.h"
#include "bridgeoptions.h"
#include "esphomerecords.h"

namespace {
const QString Api = QStringLiteral("api");
const QString Plaintext = QStringLiteral("api-plaintext");
} // namespace

// Built once on the first call. The switches use the shared constants, so ApiSettingIsSwitch
// matches the same spellings.
const QStringList &ApiSettingNames() {
    static const QStringList names = {
        Api, QStringLiteral("api-port"), QStringLiteral("api-bind"), QStringLiteral("api-key"),
        QStringLiteral("api-key-file"), QStringLiteral("api-state-dir"),
        QStringLiteral("api-name"), QStringLiteral("api-friendly-name"), Plaintext};
    return names;
}

bool ApiSettingIsSwitch(const QString &name) { return name == Api || name == Plaintext; }

QString ApplyApiSetting(TApiSettings &settings, const QString &name, const QString &value) {
    if (ApiSettingIsSwitch(name)) {
        const std::optional<bool> on = ParseSwitch(value);
        if (!on)
            return SwitchError(value);
        (name == Api ? settings.enabled : settings.plaintext) = *on;
        return {};
    }
    // Switches have already returned above, so only valued settings refuse an empty text.
    if (value.isEmpty())
        return QStringLiteral("has no value");
    if (name == u"api-port") {
        bool ok = false;
        const uint port = value.toUInt(&ok);
        // toUInt fails on anything that is not a number. 0 and, for example, 70000 pass it and are
        // refused here, so the cast to quint16 below never wraps.
        if (!ok || port < 1 || port > 65535)
            return QStringLiteral("must be a TCP port from 1 to 65535, not \"%1\"").arg(value);
        settings.port = quint16(port);
    } else if (name == u"api-bind") {
        const QHostAddress address(value);
        // A host name such as localhost gives a null address and is refused; only literal
        // addresses are taken.
        if (address.isNull())
            return QStringLiteral("takes an IPv4 or IPv6 address, not \"%1\"").arg(value);
        settings.bindAddress = address;
    } else if (name == u"api-key") {
        QString error;
        if (!TApiChannel::ParseKey(value, error))
            return QStringLiteral("takes base64 of 32 bytes: %1").arg(error);
        // The text is stored as given, not the decoded bytes; ParseKey only proves that it decodes
        // to a key.
        settings.key = value;
    } else if (name == u"api-key-file") {
        settings.keyFile = value;
    } else if (name == u"api-state-dir") {
        settings.stateDir = value;
    } else if (name == u"api-name") {
        // The name is the announcement's instance name and DeviceInfo's: one ESPHome accepts.
        if (const QString problem = EsphomeNameProblem(value); !problem.isEmpty())
            return problem;
        settings.name = value;
    } else if (name == u"api-friendly-name") {
        // Longer names are cut to 120 characters rather than refused.
        settings.friendlyName = value.left(120);
    } else {
        return QStringLiteral("is no setting of the API");
    }
    return {};
}

QString CheckApiSettings(const TApiSettings &settings) {
    // While the API is off, no conflict is reported.
    if (!settings.enabled)
        return {};
    if (settings.plaintext && (!settings.key.isEmpty() || !settings.keyFile.isEmpty()))
        return QStringLiteral("--api-plaintext does not go with --api-key or --api-key-file");
    if (!settings.key.isEmpty() && !settings.keyFile.isEmpty())
        return QStringLiteral("--api-key and --api-key-file do not go together");
    return {};
}

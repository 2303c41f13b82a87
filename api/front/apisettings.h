#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

// How the ESPHome native API front runs: where it listens, the key clients must know (or that it
// speaks plaintext because the user asked), and the names the device gives itself. The command
// line of a headless bridge (--api, --api-port...) and the configuration file's global keys
// (before the first section: api = yes, api-port = ...) fill it through ApplyApiSetting.
struct TApiSettings {
    static constexpr quint16 DefaultPort = 6053;

    bool enabled = false;
    QHostAddress bindAddress{QHostAddress::AnyIPv4};
    quint16 port = DefaultPort;
    // The key, base64 of 32 bytes; or a file holding it; neither: the one kept in stateDir,
    // made on the first start.
    QString key;
    QString keyFile;
    // Where a generated key is kept; empty: $STATE_DIRECTORY, else the XDG state directory.
    QString stateDir;
    // Empty: the host's name.
    QString name;
    QString friendlyName;
    // No encryption: anyone who can reach the port drives the lines.
    bool plaintext = false;

    friend bool operator==(const TApiSettings &, const TApiSettings &) = default;
};

// The names of the settings, as options without dashes and as global keys.
const QStringList &ApiSettingNames();
// Whether the named setting is a switch (api, api-plaintext).
bool ApiSettingIsSwitch(const QString &name);
// Puts value into settings; what is wrong with it as the rest of a sentence that starts with
// the setting's name, or an empty text. A switch takes "true" or "false".
QString ApplyApiSetting(TApiSettings &settings, const QString &name, const QString &value);
// What is wrong with the settings as a whole, or an empty text.
QString CheckApiSettings(const TApiSettings &settings);

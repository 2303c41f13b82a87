#pragma once

#include "announcement.h"
#include "reporting.h"

#include <QHostAddress>
#include <QString>

// The port the ESPHome native API listens on unless told otherwise, as every ESPHome device.
inline constexpr quint16 EsphomeApiPort = 6053;
// The Noise protocol the API encrypts with, named in the announcement when a key is set.
inline const QString EsphomeNoiseProtocol = QStringLiteral("Noise_NNpsk0_25519_ChaChaPoly_SHA256");

// What the announcement of the ESPHome native API says, as the API's front knows it. Home
// Assistant's ESPHome integration finds a device by its _esphomelib._tcp record, keys it on the
// mac item (and drops a record without one), names it by friendly_name and asks for a key before
// connecting when api_encryption is there.
struct TEsphomeFacts {
    // The device's name, as the API's DeviceInfo gives it ("quaylink-gw1"): the instance name,
    // which the clients' reconnection watches for.
    QString name;
    // The name shown to people; none: the name.
    QString friendlyName;
    // As platform::HostMac gives it ("AA:BB:CC:DD:EE:FF"), the same as DeviceInfo's.
    QString mac;
    // As DeviceInfo's esphome_version gives it.
    QString version = QuaylinkVersion;
    quint16 port = EsphomeApiPort;
    // A Noise key is set: clients must encrypt.
    bool encrypted = false;
    // How the host is on the network: "ethernet" or "wifi".
    QString network = QStringLiteral("ethernet");
    // The API offers a Z-Wave proxy: Z-Wave JS finds it under _zwave._tcp, which says
    // protocol=esphome so that it connects with the API rather than raw TCP.
    bool zwaveProxy = false;
    // The address the API's listener is bound to: the record goes out only where it takes
    // connections.
    QHostAddress bound{QHostAddress::AnyIPv4};

    friend bool operator==(const TEsphomeFacts &, const TEsphomeFacts &) = default;
};

// Why a text cannot be an ESPHome device's name (as ESPHome names them: 1 to 31 lower-case
// letters, digits and hyphens, no hyphen first or last), as the rest of a sentence that starts
// with what gave it; empty when it can.
QString EsphomeNameProblem(const QString &name);

// A device name made of a host name ("GW1.lan" -> "gw1"): its first label, lower-cased, other
// characters as hyphens, cut to 31; "quaylink" when nothing is left.
QString EsphomeNameFromHost(const QString &hostName);

// The _esphomelib._tcp record of facts (and the _zwave._tcp one of a Z-Wave proxy), or why there
// is none (error).
TAnnouncementRecords EsphomeRecords(const TEsphomeFacts &facts);

#pragma once

#include "dnssd.h"
#include "serialdevices.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// What a bridge is asked to announce on DNS-SD: its profiles ("iostream", "zwave",
// "zigbee:RADIO"), the instance name (empty: "BRIDGE on HOST") and a serial number for a Zigbee
// adapter that has none of its own.
struct TAnnounceSettings {
    QStringList profiles;
    QString name;
    QString serial;

    bool On() const { return !profiles.isEmpty(); }
    // A profile whose radio speaks a binary protocol, which needs every byte of the line, NULs
    // included.
    bool NeedsEveryByte() const;
    // Those profiles alone ("zwave", "zigbee:ezsp").
    QStringList RadioProfiles() const;
    // The Zigbee profile's radio type, or empty without one.
    QString ZigbeeRadio() const;

    friend bool operator==(const TAnnounceSettings &, const TAnnounceSettings &) = default;
};

// Reads "iostream,zigbee:ezsp" into profiles; what is wrong, as the rest of a sentence that
// starts with the option's name, or an empty text.
QString ParseAnnounceProfiles(const QString &value, QStringList &profiles);

// What an announcement says of the port: the listener, the device node ("/dev/ttyUSB0"), and
// what the system knows of it as a USB adapter.
struct TPortFacts : TUsbFacts {
    quint16 tcpPort = 0;
    bool rfc2217 = false;
    QString device;
    // The address the listener is bound to: the records go out only where it takes connections.
    QHostAddress bound{QHostAddress::AnyIPv4};
};

// The records of an announcement, or why there are none (error). serialOption names the option
// that gives a serial number, as the reader of the error knows it ("announce-serial" in a file,
// "--announce-serial" on the command line).
struct TAnnouncementRecords {
    QList<platform::TDnsSdService> services;
    QString error;
};
TAnnouncementRecords AnnouncementRecords(const TAnnounceSettings &settings, const TPortFacts &port,
                                         const QString &serialOption = QStringLiteral("announce-serial"));

// A DNS-SD TXT item "key=value", the value cut (at the end of a character) to the 255 bytes an
// item holds.
QString DnsSdTxtItem(const QString &key, const QString &value);

// Places a service where a listener bound to this address takes connections: that address's
// interface and family (every interface, and both families for QHostAddress::Any). False for a
// loopback address, which no other host reaches.
bool PlaceForListener(const QHostAddress &bound, platform::TDnsSdService &service);

// The instance name: the one asked for, else "BRIDGE on HOST".
QString AnnounceName(const TAnnounceSettings &settings, const QString &bridge, const QString &host);

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

struct TBridgeSettings;

// Where a bridge that calls home connects, what it says first, and when: a plain value that the
// command line and a configuration file fill. Without a host the bridge listens instead.
struct TDialOutSettings {
    enum class When { Always, Data };

    QString host;
    quint16 port = 0;
    // Sent first on every connection, before any byte of the line.
    QByteArray hello;
    // Always keep a connection up, or make one only once the line has something to send.
    When when = When::Always;
    // A PEM file of the authority the server's certificate must be signed by; empty: plain TCP.
    QString tlsCa;

    bool On() const { return !host.isEmpty(); }
    bool operator==(const TDialOutSettings &) const = default;
};

// "HOST:PORT", an IPv6 host in brackets; the option's sentences for what is wrong, or an empty
// text, as the option table's readers answer.
QString ParseConnectOut(TDialOutSettings &settings, const QString &value);
// Bytes in hexadecimal, two digits each, optionally parted by spaces, colons or commas.
QString ParseConnectHello(TDialOutSettings &settings, const QString &value);
QString ParseConnectWhen(TDialOutSettings &settings, const QString &value);
// The file is read now, so that a wrong one is refused with the option rather than at each try.
QString ParseTlsCa(TDialOutSettings &settings, const QString &value);

// Options that cannot work with a dial-out, as a sentence; an empty text when none.
QString CheckDialOut(const TBridgeSettings &settings);
// Of the options given, those a dial-out makes useless or that need one, each as a sentence.
QStringList DialOutUselessOptions(const TBridgeSettings &settings, const QStringList &given);

QString WhenName(TDialOutSettings::When when);
// "host:port", "[::1]:port" for an IPv6 address.
QString TargetText(const QString &host, quint16 port);

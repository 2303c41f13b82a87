/*
 * Builds the text pieces of the bridge's log lines from live state. These are a client
 * connection's host, address and time stamp, the addresses a listener can be reached on, and a
 * port's open error with a group-access hint read from the device file's owner and permissions.
 * Each function stands alone and keeps no state between calls.
 */
#include "bridgetexts.h"

#include "texts.h"

#include <QFileInfo>
#include <QNetworkInterface>

namespace texts {
// Joins the local host name and the remote address with a slash, then adds a space and
// TimeStamp(), in that order.
QString ClientText(const TClientLink *socket) {
    return socket->LocalHostName() + QStringLiteral("/") + socket->RemoteAddress() +
           QStringLiteral(" ") + TimeStamp();
}

QString ConnectToText(const QHostAddress &bound, quint16 port) {
    // A listener on one address is reached there only; one on every address is reached on each
    // address of an interface that is up, loopback last (IPv6 ones too when it listens on both).
    QList<QHostAddress> addresses;
    const bool everyV4 = bound == QHostAddress(QHostAddress::AnyIPv4);
    const bool every = everyV4 || bound == QHostAddress(QHostAddress::Any) ||
                       bound == QHostAddress(QHostAddress::AnyIPv6);
    if (!every) {
        addresses.append(bound);
    } else {
        // An IPv6 entry is kept only when the listener is not IPv4-only and the address has no
        // scope id, so scoped addresses such as link-local ones are left out.
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
            if (interface.flags() & QNetworkInterface::IsUp)
                for (const QNetworkAddressEntry &entry : interface.addressEntries())
                    if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol ||
                        (!everyV4 && entry.ip().scopeId().isEmpty()))
                        addresses.append(entry.ip());
    }
    QStringList outside, loopback;
    for (const QHostAddress &address : addresses) {
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? u'[' + address.toString() + u']'
                                 : address.toString();
        (address.isLoopback() ? loopback : outside).append(host + u':' + QString::number(port));
    }
    return QStringLiteral("connect to ") + (outside + loopback).join(QStringLiteral(", "));
}

QString OpenFailureReason(const TComPort &port) {
    QString reason = port.ErrorString();
    const QFileInfo device(TComPort::DevicePath(port.Port()));
    const auto groupReadWrite = QFile::ReadGroup | QFile::WriteGroup;
    // The hint is added only when the device exists, this process cannot both read and write it,
    // its group has both rights, and that group has a name.
    if (device.exists() && !(device.isReadable() && device.isWritable()) &&
        (device.permissions() & groupReadWrite) == groupReadWrite && !device.group().isEmpty()) {
        reason += QStringLiteral(": join the group \"%1\" that owns %2 (sudo usermod -aG %1 $USER), "
                                 "then log in again")
                      .arg(device.group(), device.filePath());
    }
    return reason;
}
} // namespace texts

// The host's MAC for protocols that name a device by one, made from the machine identifier the
// platform file reads.
#include "machineid.h"
#include "platform.h"

#include <QMessageAuthenticationCode>
#include <QSysInfo>

#include <algorithm>
#include <cctype>

namespace platform {

namespace {
// This program's application id (made once with `systemd-id128 new`): another program's hash of
// the same machine identifier tells nothing of ours.
constexpr char ApplicationId[] = "0eaa8ff6735d410596ad88b18fc7daf6";

QByteArray KeyOf(QByteArrayView machineId) {
    const QByteArray text = machineId.toByteArray().trimmed();
    QByteArray digits = text;
    digits.replace('-', QByteArray());
    const bool hex = digits.size() == 32 && std::all_of(digits.begin(), digits.end(), [](char c) {
                         return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     });
    return hex ? QByteArray::fromHex(digits) : text;
}
} // namespace

QString MacFromMachineId(QByteArrayView machineId) {
    QByteArray bytes = QMessageAuthenticationCode::hash(QByteArray::fromHex(ApplicationId),
                                                        KeyOf(machineId),
                                                        QCryptographicHash::Sha256)
                           .left(6);
    // Locally administered (bit 1), unicast (bit 0 clear).
    bytes[0] = char((quint8(bytes[0]) | 0x02) & ~0x01);
    return QString::fromLatin1(bytes.toHex(':').toUpper());
}

QString HostMac() {
    const QByteArray id = MachineId();
    return MacFromMachineId(id.isEmpty() ? "host:" + QSysInfo::machineHostName().toUtf8() : id);
}

} // namespace platform

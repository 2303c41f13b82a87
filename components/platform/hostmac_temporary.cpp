// TEMPORARY: a stand-in for platform::HostMac until the host's stable MAC (derived from
// /etc/machine-id) arrives from its own branch; replace this file with that one.
#include "platform.h"

#include <QCryptographicHash>
#include <QHostInfo>

namespace platform {
QString HostMac() {
    QByteArray bytes =
        QCryptographicHash::hash(QHostInfo::localHostName().toUtf8(), QCryptographicHash::Sha256)
            .first(6);
    // Locally administered, unicast.
    bytes[0] = char((quint8(bytes[0]) & 0xFC) | 0x02);
    return QString::fromLatin1(bytes.toHex(':')).toUpper();
}
} // namespace platform

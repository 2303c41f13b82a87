#include "accesspolicy.h"

#include <algorithm>

namespace {
QHostAddress PlainAddress(const QHostAddress &address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// The IPv4 address an IPv4-mapped IPv6 one (::ffff:a.b.c.d) stands for.
std::optional<quint32> MappedIPv4(const QHostAddress &address) {
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0)
            return std::nullopt;
    if (bytes[10] != 0xFF || bytes[11] != 0xFF)
        return std::nullopt;
    return quint32(bytes[12]) << 24 | quint32(bytes[13]) << 16 | quint32(bytes[14]) << 8 |
           quint32(bytes[15]);
}

// "a.b.c.d", "a.b.c.d/n", "x::y" or "x::y/n", the address in full.
std::optional<TNetwork> ParseNetwork(const QString &entry) {
    const qsizetype slash = entry.indexOf(u'/');
    const QString addressText = slash < 0 ? entry : entry.left(slash);
    // QHostAddress would also take a scope ("fe80::1%eth0"), which names no network.
    if (addressText.contains(u'%'))
        return std::nullopt;
    const QHostAddress address(addressText);
    const auto protocol = address.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    // Short forms such as "10.1" (10.0.0.1) are easy to misread: an IPv4 address has four parts.
    if (protocol == QAbstractSocket::IPv4Protocol && addressText.count(u'.') != 3)
        return std::nullopt;
    const int maxLength = protocol == QAbstractSocket::IPv4Protocol ? 32 : 128;
    int length = maxLength;
    if (slash >= 0) {
        const QString lengthText = entry.mid(slash + 1);
        bool ok = !lengthText.isEmpty() && std::all_of(lengthText.begin(), lengthText.end(),
                                                       [](QChar c) { return c.isDigit(); });
        length = ok ? lengthText.toInt(&ok) : -1;
        if (!ok || length < 0 || length > maxLength)
            return std::nullopt;
    }
    // Peers are compared by their IPv4 address when they have one (PlainAddress): a mapped
    // network is the IPv4 network it stands for, and one wider than the mapped range names
    // peers that never compare as such.
    QHostAddress network = address;
    if (const std::optional<quint32> v4 = MappedIPv4(address)) {
        if (length < 96)
            return std::nullopt;
        network = QHostAddress(*v4);
        length -= 96;
    }
    // Host bits set in a network ("192.168.1.5/24") are cleared: the network is meant.
    return TNetwork{
        QHostAddress::parseSubnet(network.toString() + u'/' + QString::number(length)).first,
        length};
}
} // namespace

std::optional<QList<TNetwork>> ParseAllowList(const QString &text, QString *badEntry) {
    QList<TNetwork> networks;
    if (text.trimmed().isEmpty())
        return networks;
    for (const QString &part : text.split(u',')) {
        const QString entry = part.trimmed();
        const std::optional<TNetwork> network = ParseNetwork(entry);
        if (!network) {
            if (badEntry)
                *badEntry = entry;
            return std::nullopt;
        }
        networks.append(*network);
    }
    return networks;
}

QString AllowListText(const QList<TNetwork> &networks) {
    QStringList entries;
    for (const TNetwork &network : networks) {
        const int full = network.address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
        entries.append(network.prefixLength == full ? network.address.toString()
                                                    : network.address.toString() + u'/' +
                                                          QString::number(network.prefixLength));
    }
    return entries.join(u',');
}

std::optional<QHostAddress> ParseBindAddress(const QString &text) {
    QHostAddress address(text);
    // "::" is every address of both families where the system allows, as a user means it,
    // however it is spelled ("::0", " :: "): one spelling listening on IPv6 only would read
    // back as the other.
    if (address == QHostAddress(QHostAddress::AnyIPv6))
        address = QHostAddress(QHostAddress::Any);
    const auto protocol = address.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol &&
        protocol != QAbstractSocket::AnyIPProtocol)
        return std::nullopt;
    return address;
}

QString BindAddressText(const QHostAddress &address) {
    if (address == QHostAddress(QHostAddress::AnyIPv4))
        return {};
    if (address == QHostAddress(QHostAddress::Any))
        return QStringLiteral("::");
    return address.toString();
}

std::optional<TAccessSettings::WhenBusy> ParseWhenBusy(const QString &text) {
    using WhenBusy = TAccessSettings::WhenBusy;
    for (const WhenBusy whenBusy :
         {WhenBusy::Refuse, WhenBusy::Replace, WhenBusy::Observe, WhenBusy::Share})
        if (text == WhenBusyName(whenBusy))
            return whenBusy;
    return std::nullopt;
}

QString WhenBusyName(TAccessSettings::WhenBusy whenBusy) {
    switch (whenBusy) {
    case TAccessSettings::WhenBusy::Replace:
        return QStringLiteral("replace");
    case TAccessSettings::WhenBusy::Observe:
        return QStringLiteral("observe");
    case TAccessSettings::WhenBusy::Share:
        return QStringLiteral("share");
    case TAccessSettings::WhenBusy::Refuse:
        break;
    }
    return QStringLiteral("refuse");
}

bool TAccessPolicy::Allows(const QHostAddress &peer) const {
    if (settings_.allow.isEmpty())
        return true;
    const QHostAddress address = PlainAddress(peer);
    return std::any_of(settings_.allow.begin(), settings_.allow.end(),
                       [&](const TNetwork &network) {
                           return address.isInSubnet(network.address, network.prefixLength);
                       });
}

TAccessPolicy::Newcomer TAccessPolicy::WhenTaken(int observers, int sharers) const {
    switch (settings_.whenBusy) {
    case TAccessSettings::WhenBusy::Share:
        return 1 + sharers < MaxSharers ? Newcomer::Share : Newcomer::TurnAway;
    case TAccessSettings::WhenBusy::Replace:
        return Newcomer::Replace;
    case TAccessSettings::WhenBusy::Observe:
        return observers < MaxObservers ? Newcomer::Observe : Newcomer::TurnAway;
    case TAccessSettings::WhenBusy::Refuse:
        break;
    }
    return Newcomer::TurnAway;
}

QString TRefusalLog::Refused(const QString &address, const QString &stamp, const QString &detail) {
    auto found = entries_.find(address);
    if (found == entries_.end()) {
        if (entries_.size() >= MaxAddresses) {
            ++hiddenElsewhere_;
            return {};
        }
        found = entries_.insert(address, Entry{});
    }
    if (found->shown) {
        ++found->hidden;
        return {};
    }
    found->shown = true;
    return prefix_ + address + u' ' + stamp + (detail.isEmpty() ? QString() : u' ' + detail);
}

QStringList TRefusalLog::Tick(const QString &stamp) {
    QStringList lines;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (entry->hidden == 0) {
            // Quiet for a whole second: the next refusal is shown at once again.
            entry = entries_.erase(entry);
            continue;
        }
        lines.append(prefix_ + entry.key() + u' ' + stamp +
                     QStringLiteral(" (%1 more not shown)").arg(entry->hidden));
        // This line is the address's line for the second that starts now.
        entry->hidden = 0;
        ++entry;
    }
    if (hiddenElsewhere_ > 0) {
        lines.append(prefix_ +
                     QStringLiteral("%1 more from other addresses ").arg(hiddenElsewhere_) + stamp);
        hiddenElsewhere_ = 0;
    }
    return lines;
}

#pragma once

// Room announce/: DNS-SD announcements, what they say and when they are on the network.

#include "announcement.h"
#include "announcewords.h"
#include "dnssd.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

// What a bridge's announcement profiles become as DNS-SD records, and their lifecycle: on the
// network while the bridge listens and its device is present, off it otherwise; every change
// said in one log line. Each service type is a group of its own, so that a name taken under one
// type renames that type alone.
class TAnnouncer : public QObject {
    Q_OBJECT
public:
    explicit TAnnouncer(std::function<void(const QString &)> log, QObject *parent = nullptr);

    void SetSettings(const TAnnounceSettings &settings) { settings_ = settings; }
    const TAnnounceSettings &Settings() const { return settings_; }
    // The bridge's name in the default instance name; without one, the device's base name.
    void SetBridgeName(const QString &name) { bridgeName_ = name; }
    // The listener's address: the records go out only where it takes connections.
    void SetBound(const QHostAddress &address) { bound_ = address; }

    // Why a bridge on device must not start: a Zigbee profile without a serial number to
    // announce. Empty when it may, or when the device is not there to tell. serialOption names
    // the option that gives one, as the reader knows it.
    QString Refusal(const QString &device,
                    const QString &serialOption = QStringLiteral("announce-serial")) const;
    // Announces (once) while on, withdraws while off.
    void Update(bool on, const QString &device, quint16 tcpPort, bool rfc2217);

    QList<TAnnouncementStatus> Status() const;

private:
    // One service type's records and the state last reported in the log, so that each change is
    // said once.
    struct TTypeGroup {
        QString type;
        std::unique_ptr<platform::TDnsSdGroup> group;
        platform::TDnsSdGroup::State said = platform::TDnsSdGroup::State::Withdrawn;
    };
    void GroupChanged(TTypeGroup &entry);
    TTypeGroup &GroupOf(const QString &type);
    // The service types the profiles announce, in their order.
    QStringList Types() const;
    TPortFacts Facts(const QString &device, quint16 tcpPort, bool rfc2217) const;

    std::function<void(const QString &)> log_;
    TAnnounceSettings settings_;
    QString bridgeName_;
    QHostAddress bound_{QHostAddress::AnyIPv4};
    // Made at a type's first announcement, kept (withdrawn) when it goes.
    std::vector<std::unique_ptr<TTypeGroup>> groups_;
    bool on_ = false;
    quint16 port_ = 0;
};

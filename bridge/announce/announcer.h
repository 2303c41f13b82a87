#pragma once

// Room announce/: DNS-SD announcements, what they say and when they are on the network.

#include "announcement.h"
#include "dnssd.h"

#include <QObject>

#include <functional>

// One announcement as an operator sees it: the service type, the name it carries and its state
// in a word (announced, renamed, registering, no_daemon, failed, withdrawn, unavailable) and in
// words ("announced as NAME", "renamed to NAME", "no DNS-SD daemon").
struct TAnnouncementStatus {
    QString type;
    QString name;
    QString state;
    QString text;
};

// What a bridge's announcement profiles become as DNS-SD records, and their lifecycle: on the
// network while the bridge listens and its device is present, off it otherwise; every change
// said in one log line.
class TAnnouncer : public QObject {
    Q_OBJECT
public:
    explicit TAnnouncer(std::function<void(const QString &)> log, QObject *parent = nullptr);

    void SetSettings(const TAnnounceSettings &settings) { settings_ = settings; }
    const TAnnounceSettings &Settings() const { return settings_; }
    // The bridge's name in the default instance name; without one, the device's base name.
    void SetBridgeName(const QString &name) { bridgeName_ = name; }

    // Why a bridge on device must not start: a Zigbee profile without a serial number to
    // announce. Empty when it may, or when the device is not there to tell.
    QString Refusal(const QString &device) const;
    // Announces (once) while on, withdraws while off.
    void Update(bool on, const QString &device, quint16 tcpPort, bool rfc2217);

    QList<TAnnouncementStatus> Status() const;

private:
    void GroupChanged();
    TPortFacts Facts(const QString &device, quint16 tcpPort, bool rfc2217) const;

    std::function<void(const QString &)> log_;
    TAnnounceSettings settings_;
    QString bridgeName_;
    platform::TDnsSdGroup group_;
    bool on_ = false;
    // The state last reported in the log, so that each change is said once.
    platform::TDnsSdGroup::State said_ = platform::TDnsSdGroup::State::Withdrawn;
    QStringList types_;
    quint16 port_ = 0;
};

#include "announcer.h"

#include "comport.h"
#include "serialdevices.h"
#include "texts.h"

#include <QFileInfo>
#include <QSysInfo>

using State = platform::TDnsSdGroup::State;

TAnnouncer::TAnnouncer(std::function<void(const QString &)> log, QObject *parent)
    : QObject(parent), log_([log = std::move(log)](const QString &line) {
          log(line + u' ' + texts::TimeStamp());
      }) {
    connect(&group_, &platform::TDnsSdGroup::Changed, this, &TAnnouncer::GroupChanged);
    connect(&group_, &platform::TDnsSdGroup::Renamed, this,
            [this](const QString &taken, const QString &now) {
                log_(QStringLiteral("DNS-SD: the name \"%1\" is taken on the network; announcing "
                                    "as \"%2\"")
                         .arg(taken, now));
            });
}

TPortFacts TAnnouncer::Facts(const QString &device, quint16 tcpPort, bool rfc2217) const {
    TPortFacts facts;
    facts.tcpPort = tcpPort;
    facts.rfc2217 = rfc2217;
    if (device == TComPort::LoopName) {
        facts.device = device;
        return facts;
    }
    // A link (/dev/serial/by-id/...) is followed to the node the system describes.
    const QFileInfo node(TComPort::DevicePath(device));
    facts.device = node.exists() ? node.canonicalFilePath() : node.filePath();
    static_cast<TUsbFacts &>(facts) = UsbFacts(facts.device);
    return facts;
}

QString TAnnouncer::Refusal(const QString &device) const {
    if (settings_.ZigbeeRadio().isEmpty() || !settings_.serial.isEmpty() ||
        !QFileInfo::exists(TComPort::DevicePath(device)))
        return {};
    return AnnouncementRecords(settings_, Facts(device, 0, false)).error;
}

void TAnnouncer::Update(bool on, const QString &device, quint16 tcpPort, bool rfc2217) {
    if (!settings_.On() || on == on_)
        return;
    on_ = on;
    if (!on) {
        const bool wasOut = group_.GetState() == State::Published;
        group_.Withdraw();
        if (wasOut)
            log_(QStringLiteral("DNS-SD: announcement withdrawn"));
        return;
    }
    const TAnnouncementRecords records =
        AnnouncementRecords(settings_, Facts(device, tcpPort, rfc2217));
    if (!records.error.isEmpty()) {
        log_(QStringLiteral("DNS-SD: not announced: ") + records.error);
        return;
    }
    types_.clear();
    for (const platform::TDnsSdService &service : records.services)
        types_.append(service.type);
    port_ = tcpPort;
    const QString owner = bridgeName_.isEmpty() ? QFileInfo(device).fileName() : bridgeName_;
    group_.Publish(AnnounceName(settings_, owner, QSysInfo::machineHostName()), records.services);
}

void TAnnouncer::GroupChanged() {
    const State state = group_.GetState();
    if (state == said_)
        return;
    said_ = state;
    switch (state) {
    case State::Published:
        log_(QStringLiteral("DNS-SD: announced as \"%1\" (%2, port %3)")
                 .arg(group_.Name(), types_.join(QStringLiteral(", ")))
                 .arg(port_));
        break;
    case State::NoDaemon:
        log_(QStringLiteral("DNS-SD: no daemon to announce with (%1); the bridge serves as "
                            "usual and is announced once Avahi runs")
                 .arg(group_.Error()));
        break;
    case State::Failed:
        log_(QStringLiteral("DNS-SD: the announcement was refused (%1)").arg(group_.Error()));
        break;
    case State::Unavailable:
        log_(QStringLiteral("DNS-SD is not available on this build: nothing is announced"));
        break;
    case State::Withdrawn:
    case State::Registering:
        break;
    }
}

QList<TAnnouncementStatus> TAnnouncer::Status() const {
    QList<TAnnouncementStatus> list;
    if (!settings_.On())
        return list;
    const State state = group_.GetState();
    const bool renamed = group_.Name() != group_.RequestedName();
    QString key, text;
    switch (state) {
    case State::Published:
        key = renamed ? QStringLiteral("renamed") : QStringLiteral("announced");
        text = (renamed ? QStringLiteral("renamed to %1") : QStringLiteral("announced as %1"))
                   .arg(group_.Name());
        break;
    case State::Registering:
        key = QStringLiteral("registering");
        text = QStringLiteral("registering %1").arg(group_.Name());
        break;
    case State::NoDaemon:
        key = QStringLiteral("no_daemon");
        text = QStringLiteral("no DNS-SD daemon");
        break;
    case State::Failed:
        key = QStringLiteral("failed");
        text = QStringLiteral("refused: %1").arg(group_.Error());
        break;
    case State::Unavailable:
        key = QStringLiteral("unavailable");
        text = QStringLiteral("DNS-SD is not available on this build");
        break;
    case State::Withdrawn:
        key = QStringLiteral("withdrawn");
        text = QStringLiteral("not announced");
        break;
    }
    // The types as the profiles name them, also before the first announcement.
    QStringList types = types_;
    if (types.isEmpty())
        for (const QString &profile : settings_.profiles)
            types.append(profile == u"iostream" ? QStringLiteral("_iostream._tcp")
                         : profile == u"zwave"  ? QStringLiteral("_zwave._tcp")
                                                : QStringLiteral("_zigbee-coordinator._tcp"));
    for (const QString &type : types)
        list.append({type, group_.Name(), key, text});
    return list;
}

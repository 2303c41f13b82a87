/*
 * Keeps a bridge's DNS-SD announcement in step with whether the bridge is on, with one TDnsSdGroup
 * per service type. Update builds the records from the settings and the port's facts through
 * AnnouncementRecords. It publishes each record in the group of its type, which GroupOf makes on
 * first use. Turning off withdraws every group. Each group's Changed and Renamed signals come back
 * to GroupChanged and the log, which report a state only when it differs from the one last said.
 */
#include "announcer.h"

#include "comport.h"
#include "serialdevices.h"
#include "texts.h"

#include <QFileInfo>
#include <QSysInfo>

#include <algorithm>

using State = platform::TDnsSdGroup::State;

namespace {
// Mirrors the types AnnouncementRecords gives: any profile other than iostream or zwave is taken
// as Zigbee.
QString ProfileType(const QString &profile) {
    return profile == u"iostream" ? QStringLiteral("_iostream._tcp")
           : profile == u"zwave"  ? QStringLiteral("_zwave._tcp")
                                  : QStringLiteral("_zigbee-coordinator._tcp");
}
} // namespace

TAnnouncer::TAnnouncer(std::function<void(const QString &)> log, QObject *parent)
    : QObject(parent), log_([log = std::move(log)](const QString &line) {
          log(line + u' ' + texts::TimeStamp());
      }) {}

// A linear search by type. A new entry is made with its group and its signal connections.
// unique_ptr keeps each TTypeGroup at one address while the vector grows, and the pointer the
// lambdas capture relies on that.
TAnnouncer::TTypeGroup &TAnnouncer::GroupOf(const QString &type) {
    for (const std::unique_ptr<TTypeGroup> &entry : groups_)
        if (entry->type == type)
            return *entry;
    auto entry = std::make_unique<TTypeGroup>();
    entry->type = type;
    entry->group = std::make_unique<platform::TDnsSdGroup>();
    TTypeGroup *made = entry.get();
    connect(made->group.get(), &platform::TDnsSdGroup::Changed, this,
            [this, made] { GroupChanged(*made); });
    connect(made->group.get(), &platform::TDnsSdGroup::Renamed, this,
            [this, made](const QString &taken, const QString &now) {
                log_(RenamedLine(made->type, taken, now));
            });
    groups_.push_back(std::move(entry));
    return *made;
}

QStringList TAnnouncer::Types() const {
    QStringList types;
    for (const QString &profile : settings_.profiles)
        types.append(ProfileType(profile));
    return types;
}

TPortFacts TAnnouncer::Facts(const QString &device, quint16 tcpPort, bool rfc2217) const {
    TPortFacts facts;
    facts.tcpPort = tcpPort;
    facts.rfc2217 = rfc2217;
    facts.bound = bound_;
    // The loop device has no node to resolve and no USB facts.
    if (device == TComPort::LoopName) {
        facts.device = device;
        return facts;
    }
    // A link (/dev/serial/by-id/...) is followed to the node the system describes.
    const QFileInfo node(TComPort::DevicePath(device));
    // canonicalFilePath resolves links. A node that does not exist keeps the path as given.
    facts.device = node.exists() ? node.canonicalFilePath() : node.filePath();
    // Only the USB part is overwritten; tcpPort, rfc2217, device and bound stay as set above.
    static_cast<TUsbFacts &>(facts) = UsbFacts(facts.device);
    return facts;
}

QString TAnnouncer::Refusal(const QString &device, const QString &serialOption) const {
    // No refusal without a Zigbee profile, with a serial number given, or with no device node to
    // inspect.
    if (settings_.ZigbeeRadio().isEmpty() || !settings_.serial.isEmpty() ||
        !QFileInfo::exists(TComPort::DevicePath(device)))
        return {};
    // Port 0 and no RFC 2217, since only the error is read.
    TPortFacts facts = Facts(device, 0, false);
    // Where it would be published is no reason not to start.
    facts.bound = QHostAddress(QHostAddress::Any);
    return AnnouncementRecords(settings_, facts, serialOption).error;
}

void TAnnouncer::Update(bool on, const QString &device, quint16 tcpPort, bool rfc2217) {
    // A repeated on value does nothing, so a second Update(true) while on does not republish, even
    // with a new port.
    if (!settings_.On() || on == on_)
        return;
    // on_ is set before the records are checked. An announcement refused here counts as on, so it
    // is tried again only after an Update(false).
    on_ = on;
    if (!on) {
        bool wasOut = false;
        for (const std::unique_ptr<TTypeGroup> &entry : groups_) {
            // Whether anything was out is read before Withdraw changes the state.
            wasOut = wasOut || entry->group->GetState() == State::Published;
            entry->group->Withdraw();
        }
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
    port_ = tcpPort;
    // Without a bridge name the device's file name stands in: "/dev/ttyUSB0" gives "ttyUSB0".
    const QString owner = bridgeName_.isEmpty() ? QFileInfo(device).fileName() : bridgeName_;
    const QString name = AnnounceName(settings_, owner, QSysInfo::machineHostName());
    for (const platform::TDnsSdService &service : records.services)
        GroupOf(service.type).group->Publish(name, {service});
}

void TAnnouncer::GroupChanged(TTypeGroup &entry) {
    const State state = entry.group->GetState();
    if (state == entry.said)
        return;
    // said is updated even when the line is then suppressed, so this group does not report the
    // same state again.
    entry.said = state;
    // The daemon's absence is the bridge's, not a type's: said once.
    const bool saidByAnother =
        std::any_of(groups_.begin(), groups_.end(), [&](const std::unique_ptr<TTypeGroup> &other) {
            return other.get() != &entry && other->said == state;
        });
    // A missing daemon or a build without DNS-SD is logged by the first group to reach that state;
    // the rest stay quiet.
    if ((state == State::NoDaemon || state == State::Unavailable) && saidByAnother)
        return;
    if (const QString line = GroupStateLine(*entry.group, entry.type, port_); !line.isEmpty())
        log_(line);
}

QList<TAnnouncementStatus> TAnnouncer::Status() const {
    QList<TAnnouncementStatus> list;
    // The list follows the configured profiles, and a type with no group yet is reported by
    // GroupStatus as withdrawn.
    for (const QString &type : Types()) {
        const platform::TDnsSdGroup *group = nullptr;
        for (const std::unique_ptr<TTypeGroup> &entry : groups_)
            if (entry->type == type)
                group = entry->group.get();
        // Before its first announcement a type is as good as withdrawn.
        list.append(GroupStatus(type, group));
    }
    return list;
}

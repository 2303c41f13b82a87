/*
 * Keeps the ESPHome API's single DNS-SD group in step with whether the API listens. Update builds
 * records with EsphomeRecords and publishes them, or withdraws the group. The group's Changed
 * signal comes back to GroupChanged, which logs a state only when it differs from said_. refused_
 * holds the last error, so a refusal that repeats across Updates is logged once.
 */
#include "esphomeannouncer.h"

#include "texts.h"

using State = platform::TDnsSdGroup::State;

namespace {
const QString Type = QStringLiteral("_esphomelib._tcp");
}

TEsphomeAnnouncer::TEsphomeAnnouncer(std::function<void(const QString &)> log, QObject *parent)
    : QObject(parent), log_([log = std::move(log)](const QString &line) {
          log(line + u' ' + texts::TimeStamp());
      }) {
    connect(&group_, &platform::TDnsSdGroup::Changed, this, &TEsphomeAnnouncer::GroupChanged);
    connect(&group_, &platform::TDnsSdGroup::Renamed, this,
            [this](const QString &taken, const QString &now) { log_(RenamedLine(Type, taken, now)); });
}

void TEsphomeAnnouncer::Update(bool listening, const TEsphomeFacts &facts) {
    const auto withdraw = [this] {
        const bool wasOut = group_.GetState() == State::Published;
        group_.Withdraw();
        if (wasOut)
            log_(QStringLiteral("DNS-SD: announcement of %1 withdrawn").arg(Type));
    };
    if (!listening) {
        // Clearing refused_ on stop means the same refusal is said again after the API listens
        // anew.
        refused_.clear();
        withdraw();
        return;
    }
    const TAnnouncementRecords records = EsphomeRecords(facts);
    if (!records.error.isEmpty()) {
        // Facts that cannot be announced also take down what went out before.
        withdraw();
        if (records.error != refused_)
            log_(QStringLiteral("DNS-SD: %1 not announced: %2").arg(Type, records.error));
        refused_ = records.error;
        return;
    }
    refused_.clear();
    // Kept for the port in the log line that reports the published state.
    port_ = facts.port;
    group_.Publish(facts.name, records.services);
}

void TEsphomeAnnouncer::GroupChanged() {
    const State state = group_.GetState();
    if (state == said_)
        return;
    said_ = state;
    if (const QString line = GroupStateLine(group_, Type, port_, QStringLiteral("the API"));
        !line.isEmpty())
        log_(line);
}

TAnnouncementStatus TEsphomeAnnouncer::Status() const { return GroupStatus(Type, &group_); }

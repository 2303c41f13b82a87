// No DNS-SD on this build: every group says so and publishes nothing.
#include "dnssd.h"

namespace platform {

bool DnsSdAvailable() { return false; }

struct TDnsSdGroup::TImpl {};

TDnsSdGroup::TDnsSdGroup(QObject *parent) : QObject(parent) {}

TDnsSdGroup::~TDnsSdGroup() = default;

void TDnsSdGroup::Publish(const QString &name, const QList<TDnsSdService> &services) {
    requested_ = name_ = name;
    services_ = services;
    SetState(State::Unavailable, QStringLiteral("DNS-SD is not available on this build"));
}

void TDnsSdGroup::Withdraw() { SetState(State::Withdrawn); }

} // namespace platform

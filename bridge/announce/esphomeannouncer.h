#pragma once

#include "announcewords.h"
#include "dnssd.h"
#include "esphomerecords.h"

#include <QObject>

#include <functional>

// The ESPHome native API's announcement on DNS-SD, for the front that serves the API: on the
// network while the API listens, off it once it stops; every change said in one log line. A name
// taken on the network goes out as the responder's next one ("NAME #2"), said in the log.
class TEsphomeAnnouncer : public QObject {
    Q_OBJECT
public:
    explicit TEsphomeAnnouncer(std::function<void(const QString &)> log, QObject *parent = nullptr);

    // While the API listens, announces facts (anew when they changed); once it stops,
    // withdraws. Facts that cannot be announced are said once, and nothing goes out.
    void Update(bool listening, const TEsphomeFacts &facts);

    TAnnouncementStatus Status() const;

private:
    void GroupChanged();

    std::function<void(const QString &)> log_;
    platform::TDnsSdGroup group_;
    platform::TDnsSdGroup::State said_ = platform::TDnsSdGroup::State::Withdrawn;
    quint16 port_ = 0;
    // Why the facts last given could not be announced, once said.
    QString refused_;
};

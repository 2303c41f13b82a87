#pragma once

#include "accesspolicy.h"
#include "serversocket.h"

#include <QString>
#include <QStringList>

// Who may reach the bridge's listener: its peer filter and TLS, set from the access settings at
// each Start, and the refusals it reports, a peer's repeats at most once a second.
class TDoorkeeper {
public:
    explicit TDoorkeeper(TServerSocket &server) : server_(server) {}

    void SetSettings(const TAccessSettings &settings) { policy_.SetSettings(settings); }
    const TAccessPolicy &Policy() const { return policy_; }
    // Sets the listener's filter and TLS; what is wrong with the TLS files, or an empty text.
    QString Prepare();
    // Said in the log and the caption while a TLS listener runs; empty for plain TCP.
    const QString &TlsSummary() const { return tlsSummary_; }

    // A peer was turned away (with detail) or failed its TLS handshake: the line to show now,
    // or an empty text while its repeats are held for the tick.
    QString Refused(const QString &address, const QString &detail = {});
    QString HandshakeFailed(const QString &address, const QString &reason);
    // Nothing held for the tick.
    bool Idle() const { return refusals_.Idle() && failedHandshakes_.Idle(); }
    // The lines of the repeats held since the last tick.
    QStringList Tick();

private:
    TServerSocket &server_;
    TAccessPolicy policy_;
    QString tlsSummary_;
    TRefusalLog refusals_{QStringLiteral("Client refused :")};
    TRefusalLog failedHandshakes_{QStringLiteral("TLS handshake failed :")};
};

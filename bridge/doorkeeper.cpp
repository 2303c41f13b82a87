/*
 * Applies the access settings to the listener and turns refusals into log lines. Prepare sets a
 * peer filter that asks the policy only when it has an allow list, and loads TLS only when the
 * settings turn it on. Two refusal logs, one for turned-away peers and one for failed handshakes,
 * hold a peer's repeats until Tick.
 */
#include "doorkeeper.h"

#include "texts.h"
#include "tlsconfig.h"

QString TDoorkeeper::Prepare() {
    server_.SetPeerFilter(policy_.HasAllowList() ? TListener::TFilter([this](const QHostAddress &peer) {
        return policy_.Allows(peer);
    })
                                                 : TListener::TFilter());
    // Cleared first, so a plain start or a failed TLS load shows no summary left from an earlier
    // run.
    tlsSummary_.clear();
    const TAccessSettings &settings = policy_.Settings();
    if (!settings.TlsOn()) {
        server_.SetTls(std::nullopt);
        return {};
    }
    const TTlsLoad tls =
        LoadTlsConfiguration({settings.tlsCert, settings.tlsKey, settings.tlsClientCa});
    // On a load failure the error text goes back to the caller, and the listener's TLS is not set
    // here.
    if (!tls.configuration)
        return tls.error;
    server_.SetTls(tls.configuration);
    tlsSummary_ = ::TlsSummary(*tls.configuration);
    return {};
}

QString TDoorkeeper::Refused(const QString &address, const QString &detail) {
    return refusals_.Refused(address, texts::TimeStamp(), detail);
}

QString TDoorkeeper::HandshakeFailed(const QString &address, const QString &reason) {
    return failedHandshakes_.Refused(address, texts::TimeStamp(), u'(' + reason + u')');
}

QStringList TDoorkeeper::Tick() {
    // A quiet second formats no time stamp.
    QStringList lines;
    for (TRefusalLog *log : {&refusals_, &failedHandshakes_})
        if (!log->Idle())
            lines += log->Tick(texts::TimeStamp());
    return lines;
}

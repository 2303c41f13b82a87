#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace platform {

// One service record set to publish: its type ("_iostream._tcp"), the port it serves and its
// TXT items ("key=value", in order).
struct TDnsSdService {
    QString type;
    quint16 port = 0;
    QStringList txt;
    // Where it is published: the interface of this index (-1: every interface) and this address
    // family (4 or 6; 0: both), as the listener it describes takes connections.
    int interfaceIndex = -1;
    int family = 0;

    friend bool operator==(const TDnsSdService &, const TDnsSdService &) = default;
};

// Whether this build can publish on DNS-SD at all; where it cannot, every group stays
// Unavailable.
bool DnsSdAvailable();

// A set of services published together under one instance name on the system's DNS-SD
// responder (Avahi on Linux), driven from the event loop of the thread that made it. A name
// already taken on the network is replaced by the responder's next alternative, and the group
// carries on under that one. With no responder running it waits for one to appear.
class TDnsSdGroup : public QObject {
    Q_OBJECT
public:
    enum class State {
        // Nothing published, nothing asked.
        Withdrawn,
        // Asked, and the responder is registering the records.
        Registering,
        // On the network under Name().
        Published,
        // Asked, but no responder runs; the records go out when one appears.
        NoDaemon,
        // The responder refused the records (Error() says why); tried again at the next Publish.
        Failed,
        // This build has no DNS-SD.
        Unavailable,
    };

    explicit TDnsSdGroup(QObject *parent = nullptr);
    ~TDnsSdGroup() override;

    // Publishes these services under name, in place of anything published before.
    void Publish(const QString &name, const QList<TDnsSdService> &services);
    // Takes every record of the group off the network.
    void Withdraw();

    State GetState() const { return state_; }
    // The name asked for, and the one the records carry now (different after a collision).
    QString RequestedName() const { return requested_; }
    QString Name() const { return name_; }
    QString Error() const { return error_; }

signals:
    // The state, the name or the error changed.
    void Changed();
    // The name was taken on the network; the records go out as now instead.
    void Renamed(const QString &taken, const QString &now);

public:
    // The platform's side of the group, which reports the responder's events through SetState.
    struct TImpl;

private:
    void SetState(State state, const QString &error = {}) {
        if (state == state_ && error == error_)
            return;
        state_ = state;
        error_ = error;
        emit Changed();
    }

    std::unique_ptr<TImpl> impl_;
    State state_ = State::Withdrawn;
    QString requested_, name_, error_;
    QList<TDnsSdService> services_;
};

} // namespace platform

#pragma once

#include "serversocket.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

class TIdleWatch;

// Clients that receive what the line sends without being admitted: read-only, each with a queue
// of its own, so that a slow one loses only its own bytes and never holds up the line.
class TObservers {
public:
    explicit TObservers(TIdleWatch &idle) : idle_(idle) {}

    void Arrive(TClientConnection *connection);
    // False when connection was none of them.
    bool Leave(TClientConnection *connection);
    void Clear() { observers_.clear(); }
    int Count() const { return int(observers_.size()); }
    bool IsEmpty() const { return observers_.isEmpty(); }
    QList<TClientConnection *> Connections() const;

    // Each observer takes what its queue has room for; the rest is its loss alone.
    void Send(const QByteArray &data);
    // Bytes lost since the last tick, not yet reported.
    qint64 Unreported() const;
    // Whether the tick has work here: losses to report, or sent bytes not yet acknowledged.
    bool NeedsTick() const;
    // Reports each observer's losses as a line (to report) and returns their sum; ends the
    // observers that stopped acknowledging what they were sent vanishedMs ago.
    qint64 Tick(qint64 vanishedMs, const std::function<void(const QString &)> &report);

private:
    struct TObserver {
        QPointer<TClientConnection> connection;
        qint64 dropped = 0;
    };
    TIdleWatch &idle_;
    QList<TObserver> observers_;
};

#pragma once

#include "clientlink.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

class TIdleWatch;

// The clients beside the admitted one, and which of the line's bytes each gets: observers are
// read-only and lose only their own bytes when slow; sharers may also write to the line and are
// ended when they fall behind. Each has a queue of its own, so none holds up the line or the
// others.
class TObservers {
public:
    // tooSlow: a sharer (or the admitted client while sharing) fell a queue behind the line and
    // must be ended; queued is what it had waiting.
    explicit TObservers(TIdleWatch &idle,
                        std::function<void(TClientLink *, qint64 queued)> tooSlow = {})
        : idle_(idle), tooSlow_(std::move(tooSlow)) {}

    // shares: the newcomer may write to the line too.
    void Arrive(TClientLink *connection, bool shares = false);
    // False when connection was none of them.
    bool Leave(TClientLink *connection);
    void Clear() { observers_.clear(); }
    // Read-only observers, and sharers beside the admitted client.
    int Count() const;
    int Sharers() const { return int(observers_.size()) - Count(); }
    bool IsEmpty() const { return observers_.isEmpty(); }
    QList<TClientLink *> Connections() const;
    QList<TClientLink *> SharerConnections() const;
    // Whether connection's bytes go to the line: one of the sharers.
    bool MayWrite(const TClientLink *connection) const;
    // The sharer that has been here longest leaves the audience to take the admitted client's
    // place; nullptr when none is left.
    TClientLink *TakeFirstSharer();

    // Each observer takes what its queue has room for; the rest is its loss alone. A sharer
    // without room is ended.
    void Send(const QByteArray &data);
    // The admitted client had no room for line bytes: while clients share the line it is ended
    // as a sharer would be; true when so.
    bool AdmittedFellBehind(TClientLink *admitted);
    // Bytes lost since the last tick, not yet reported.
    qint64 Unreported() const;
    // Whether the tick has work here: losses to report, or sent bytes not yet acknowledged.
    bool NeedsTick() const;
    // Reports each observer's losses as a line (to report) and returns their sum; ends the
    // observers that stopped acknowledging what they were sent vanishedMs ago.
    qint64 Tick(qint64 vanishedMs, const std::function<void(const QString &)> &report);

private:
    struct TObserver {
        QPointer<TClientLink> connection;
        qint64 dropped = 0;
        bool shares = false;
    };
    void EndSlow(TClientLink *connection);

    TIdleWatch &idle_;
    std::function<void(TClientLink *, qint64)> tooSlow_;
    QList<TObserver> observers_;
    // The connections already told to end for falling behind, so that each is ended once.
    QList<QPointer<TClientLink>> ending_;
};

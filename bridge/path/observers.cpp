/*
 * Keeps the clients beside the admitted one in arrival order, each with a guarded pointer, a count
 * of lost bytes and whether it shares the line. Send gives every one the same chunk. A read-only
 * observer that falls short adds to its count, which Tick reports and zeroes. A sharer that falls
 * short goes through EndSlow, which notes it once, tells tooSlow_ and closes it on a later turn of
 * the event loop. Arriving and leaving also start and stop the idle watch for the connection.
 */
#include "observers.h"

#include "accesspolicy.h"
#include "idlewatch.h"
#include "texts.h"

#include <QMetaObject>

#include <algorithm>

void TObservers::Arrive(TClientLink *connection, bool shares) {
    // The observer queue limit bounds how far one can fall behind before its sends come back short
    // and count as lost.
    connection->SetSendQueueLimit(TAccessPolicy::ObserverQueueBytes);
    connection->EnableKeepAlive();
    observers_.append({connection, 0, shares});
    idle_.Watch(connection);
}

bool TObservers::Leave(TClientLink *connection) {
    const auto found =
        std::find_if(observers_.begin(), observers_.end(),
                     [connection](const TObserver &o) { return o.connection == connection; });
    if (found == observers_.end())
        return false;
    observers_.erase(found);
    idle_.Forget(connection);
    return true;
}

// Only non-sharers are counted; Sharers is derived from this, so both include entries whose
// connection has already gone.
int TObservers::Count() const {
    return int(std::count_if(observers_.begin(), observers_.end(),
                             [](const TObserver &o) { return !o.shares; }));
}

QList<TClientLink *> TObservers::Connections() const {
    QList<TClientLink *> connections;
    for (const TObserver &observer : observers_)
        if (observer.connection)
            connections.append(observer.connection);
    return connections;
}

QList<TClientLink *> TObservers::SharerConnections() const {
    QList<TClientLink *> connections;
    for (const TObserver &observer : observers_)
        if (observer.connection && observer.shares)
            connections.append(observer.connection);
    return connections;
}

bool TObservers::MayWrite(const TClientLink *connection) const {
    return std::any_of(observers_.begin(), observers_.end(), [connection](const TObserver &o) {
        return o.shares && o.connection == connection;
    });
}

TClientLink *TObservers::TakeFirstSharer() {
    for (auto observer = observers_.begin(); observer != observers_.end(); ++observer) {
        // Skips read-only observers, deleted connections and sharers already being ended, so the
        // one taken is the earliest arrival still usable.
        if (!observer->shares || !observer->connection || ending_.contains(observer->connection))
            continue;
        TClientLink *connection = observer->connection;
        observers_.erase(observer);
        return connection;
    }
    return nullptr;
}

void TObservers::Send(const QByteArray &data) {
    // A send that fails ends its observer, which leaves observers_ there and then.
    const QList<TObserver> targets = observers_;
    for (const TObserver &target : targets) {
        if (!target.connection)
            continue;
        const qint64 lost = data.size() - target.connection->Send(data);
        idle_.Active(target.connection);
        if (lost <= 0)
            continue;
        if (target.shares) {
            EndSlow(target.connection);
            continue;
        }
        // Losses go through observers_ rather than the copy, so a connection that left during the
        // loop gets no count.
        for (TObserver &observer : observers_)
            if (observer.connection == target.connection)
                observer.dropped += lost;
    }
}

bool TObservers::AdmittedFellBehind(TClientLink *admitted) {
    // With no sharers, the caller counts the admitted client's shortfall itself; with sharers it
    // is ended as a sharer would be.
    if (Sharers() == 0)
        return false;
    EndSlow(admitted);
    return true;
}

void TObservers::EndSlow(TClientLink *connection) {
    // Pointers nulled by deleted connections are pruned first; contains then keeps a second call
    // for the same connection from reporting or closing it again.
    ending_.removeAll(nullptr);
    if (ending_.contains(connection))
        return;
    ending_.append(connection);
    // queued is read before the close, so it is what the connection still had waiting.
    if (tooSlow_)
        tooSlow_(connection, connection->BytesToSend());
    // Ended on the next turn of the event loop, not in the middle of handing out a chunk; what
    // the line sends meanwhile goes to the others as ever.
    QMetaObject::invokeMethod(connection, &TClientLink::Close, Qt::QueuedConnection);
}

qint64 TObservers::Unreported() const {
    qint64 dropped = 0;
    for (const TObserver &observer : observers_)
        dropped += observer.dropped;
    return dropped;
}

bool TObservers::NeedsTick() const {
    return std::any_of(observers_.begin(), observers_.end(), [](const TObserver &observer) {
        return observer.dropped > 0 ||
               (observer.connection && observer.connection->UnansweredMs() > 0);
    });
}

qint64 TObservers::Tick(qint64 vanishedMs, const std::function<void(const QString &)> &report) {
    qint64 reported = 0;
    QList<TClientLink *> vanished;
    for (TObserver &observer : observers_) {
        if (!observer.connection)
            continue;
        // Example: an observer short 300 bytes of one chunk and 200 of another reports 500 once,
        // adds 500 to the return and starts again from 0.
        if (observer.dropped > 0) {
            reported += observer.dropped;
            report(QStringLiteral("TCP observer %1 too slow: %2 bytes dropped ")
                       .arg(observer.connection->RemoteAddress())
                       .arg(observer.dropped) +
                   texts::TimeStamp());
            observer.dropped = 0;
        }
        // Sharers and read-only observers alike are collected here and closed after the loop,
        // since an ended observer leaves observers_ at once.
        if (observer.connection->UnansweredMs() >= vanishedMs)
            vanished.append(observer.connection);
    }
    for (TClientLink *observer : vanished)
        observer->Close();
    return reported;
}

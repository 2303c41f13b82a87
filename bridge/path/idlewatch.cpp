/*
 * Keeps each watched connection's last-active time on one monotonic clock, with a single-shot
 * timer set for the earliest deadline. Check forgets every connection idle for the limit, hands
 * each to onIdle_, then rearms. A limit of zero forgets everything, and Watch does nothing while
 * the watch is off.
 */
#include "idlewatch.h"

#include <algorithm>

TIdleWatch::TIdleWatch(TIdle onIdle, QObject *parent) : QObject(parent), onIdle_(std::move(onIdle)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &TIdleWatch::Check);
    clock_.start();
}

void TIdleWatch::SetLimit(std::chrono::seconds limit) {
    // Negative limits become 0, which turns the watch off; LimitMax caps what the timer's int
    // milliseconds must hold.
    limit_ = std::clamp(limit, std::chrono::seconds{0}, LimitMax);
    if (!On())
        ForgetAll();
    else
        Arm();
}

void TIdleWatch::Watch(TClientLink *connection) {
    if (!On())
        return;
    watched_.append({connection, clock_.elapsed()});
    if (!timer_.isActive())
        Arm();
}

void TIdleWatch::Forget(TClientLink *connection) {
    watched_.removeIf([connection](const TWatched &w) { return w.connection == connection; });
    if (watched_.isEmpty())
        timer_.stop();
}

void TIdleWatch::ForgetAll() {
    watched_.clear();
    timer_.stop();
}

void TIdleWatch::NoteActive(TClientLink *connection) {
    for (TWatched &watched : watched_)
        if (watched.connection == connection)
            watched.lastActiveMs = clock_.elapsed();
}

void TIdleWatch::Check() {
    const qint64 limitMs = std::chrono::milliseconds(limit_).count();
    const qint64 now = clock_.elapsed();
    QList<TClientLink *> idle;
    // Connections deleted since they were watched leave null QPointers; dropping them keeps null
    // from reaching onIdle_.
    watched_.removeIf([](const TWatched &w) { return !w.connection; });
    for (const TWatched &watched : watched_)
        if (now - watched.lastActiveMs >= limitMs)
            idle.append(watched.connection);
    // Ending a connection forgets it, so the list is walked before any is ended.
    for (TClientLink *connection : idle) {
        Forget(connection);
        onIdle_(connection);
    }
    Arm();
}

void TIdleWatch::Arm() {
    if (watched_.isEmpty()) {
        timer_.stop();
        return;
    }
    const qint64 limitMs = std::chrono::milliseconds(limit_).count();
    const auto first = std::min_element(
        watched_.begin(), watched_.end(),
        [](const TWatched &a, const TWatched &b) { return a.lastActiveMs < b.lastActiveMs; });
    // Example: limit 60 s, oldest activity at 10 000 ms, clock at 50 000 ms: the timer fires in 20
    // 000 ms; an overdue entry gives 0, so Check runs at once.
    timer_.start(int(std::max<qint64>(first->lastActiveMs + limitMs - clock_.elapsed(), 0)));
}

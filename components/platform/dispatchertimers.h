#pragma once

#include <QAbstractEventDispatcher>
#include <QList>

#include <cstdint>
#include <vector>

// The timers of one thread's event dispatcher, kept as Qt's own dispatcher on Unix keeps them so
// that a timer behaves alike under either: precise timers to the millisecond; coarse ones moved
// by up to 5 % of their interval onto round fractions of the second, so that the timers of a
// thread wake it together (20 ms and under count as precise, 20 s and over as very coarse); very
// coarse ones in whole seconds. A timer is re-armed from the time it was due, not from the time
// it fired, and never fires again while its own handler still runs (a nested event loop).
class TDispatcherTimers {
public:
    TDispatcherTimers() = default;
    ~TDispatcherTimers();
    TDispatcherTimers(const TDispatcherTimers &) = delete;
    TDispatcherTimers &operator=(const TDispatcherTimers &) = delete;

    void Register(int id, qint64 intervalMs, Qt::TimerType type, QObject *object);
    bool Unregister(int id);
    // Every timer of object; false when it had none.
    bool UnregisterAll(QObject *object);
    QList<QAbstractEventDispatcher::TimerInfo> Registered(QObject *object) const;
    // Milliseconds until the timer is due, rounded up; 0 when overdue, -1 for no such timer.
    int RemainingMs(int id) const;
    // Milliseconds until the first timer is due that is not in its handler now, rounded up; -1
    // when there is none.
    int WaitMs() const;
    // Sends its QTimerEvent to the object of each timer due, once each; returns how many fired,
    // zero-interval timers left out (they fire on every pass and tell of no event).
    int Activate();

private:
    using Nanoseconds = std::int64_t;
    struct TTimer {
        int id = 0;
        // Milliseconds; whole seconds for a very coarse timer.
        qint64 interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject *object = nullptr;
        // When it is due next, on the monotonic clock.
        Nanoseconds due = 0;
        // While its handler runs: the pass's pointer to it, cleared if the timer goes meanwhile.
        TTimer **firing = nullptr;
    };

    static Nanoseconds Now();
    static void AlignCoarse(TTimer &timer, Nanoseconds now);
    static void Advance(TTimer &timer, Nanoseconds now);
    void Insert(TTimer *timer);
    void Forget(std::vector<TTimer *>::iterator at);

    // Sorted by due time; timers due at the same time in the order they were armed.
    std::vector<TTimer *> timers_;
    // The timer a pass fired first: met again, the pass has gone round (zero-interval timers).
    TTimer *lap_ = nullptr;
};

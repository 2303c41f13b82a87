#include "dispatchertimers.h"

#include <QCoreApplication>
#include <QTimerEvent>

#include <algorithm>
#include <chrono>

namespace {
constexpr std::int64_t NsPerMs = 1'000'000;
constexpr std::int64_t NsPerSecond = 1'000'000'000;

int CeilMs(std::int64_t ns) { return int((ns + NsPerMs - 1) / NsPerMs); }
} // namespace

TDispatcherTimers::~TDispatcherTimers() {
    for (TTimer *timer : timers_) {
        if (timer->firing)
            *timer->firing = nullptr;
        delete timer;
    }
}

TDispatcherTimers::Nanoseconds TDispatcherTimers::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Moves a coarse timer's due time by at most 5 % of its interval onto a round fraction of the
// second: under 40 ms to an even millisecond, under 100 ms to a multiple of 4, else to the first
// of a whole second, a half, a quarter, a multiple of 200, 100, 50 or 25 ms within reach.
void TDispatcherTimers::AlignCoarse(TTimer &timer, Nanoseconds now) {
    const qint64 interval = timer.interval;
    const Nanoseconds second = timer.due / NsPerSecond * NsPerSecond;
    qint64 ms = (timer.due - second) / NsPerMs;
    const qint64 reach = interval / 20;

    if (interval < 100 && interval != 25 && interval != 50 && interval != 75) {
        // Rounded with a lean towards the next multiple of 50 (or 100) ms.
        if (interval < 50)
            ms = ((ms >> 1) | (ms % 50 >= 25 ? 1 : 0)) << 1;
        else
            ms = ((ms >> 2) | (ms % 100 >= 50 ? 1 : 0)) << 2;
    } else {
        const qint64 low = std::max<qint64>(0, ms - reach);
        const qint64 high = std::min<qint64>(1000, ms + reach);
        if (low == 0) {
            ms = 0;
        } else if (high == 1000) {
            ms = 1000;
        } else if (interval % 500 == 0 && interval >= 5000) {
            ms = ms >= 500 ? high : low;
        } else {
            qint64 step = 25;
            if (interval % 500 == 0)
                step = 500;
            else if (interval % 50 == 0) {
                const qint64 fifties = interval / 50;
                step = fifties % 4 == 0 ? 200 : fifties % 2 == 0 ? 100 : fifties % 5 == 0 ? 250 : 50;
            }
            const qint64 base = ms / step * step;
            ms = ms < base + step / 2 ? std::max(base, low) : std::min(base + step, high);
        }
    }
    timer.due = second + ms * NsPerMs;
    if (timer.due < now)
        timer.due += interval * NsPerMs;
}

// The next due time of a timer that has just come due: one interval on from when it was due, or
// from now when it is a whole interval late.
void TDispatcherTimers::Advance(TTimer &timer, Nanoseconds now) {
    if (timer.type == Qt::VeryCoarseTimer) {
        Nanoseconds seconds = timer.due / NsPerSecond + timer.interval;
        if (seconds <= now / NsPerSecond)
            seconds = now / NsPerSecond + timer.interval;
        timer.due = seconds * NsPerSecond;
        return;
    }
    timer.due += timer.interval * NsPerMs;
    if (timer.due < now)
        timer.due = now + timer.interval * NsPerMs;
    if (timer.type == Qt::CoarseTimer)
        AlignCoarse(timer, now);
}

void TDispatcherTimers::Insert(TTimer *timer) {
    const auto at = std::upper_bound(timers_.begin(), timers_.end(), timer,
                                     [](const TTimer *a, const TTimer *b) { return a->due < b->due; });
    timers_.insert(at, timer);
}

void TDispatcherTimers::Forget(std::vector<TTimer *>::iterator at) {
    TTimer *timer = *at;
    timers_.erase(at);
    if (timer == lap_)
        lap_ = nullptr;
    if (timer->firing)
        *timer->firing = nullptr;
    delete timer;
}

void TDispatcherTimers::Register(int id, qint64 intervalMs, Qt::TimerType type, QObject *object) {
    auto *timer = new TTimer{id, std::max<qint64>(0, intervalMs), type, object};
    const Nanoseconds now = Now();
    if (type == Qt::CoarseTimer && timer->interval >= 20'000)
        timer->type = Qt::VeryCoarseTimer;
    if (timer->type == Qt::VeryCoarseTimer) {
        // Whole seconds, the nearest; counted from now's second, or the next past its half.
        timer->interval = (timer->interval / 500 + 1) >> 1;
        Nanoseconds seconds = now / NsPerSecond + timer->interval;
        if (now % NsPerSecond > NsPerSecond / 2)
            ++seconds;
        timer->due = seconds * NsPerSecond;
    } else {
        timer->due = now + timer->interval * NsPerMs;
        if (timer->type == Qt::CoarseTimer) {
            // 5 % of 20 ms or less is under a millisecond: such a timer is as good as precise.
            if (timer->interval <= 20)
                timer->type = Qt::PreciseTimer;
            else
                AlignCoarse(*timer, now);
        }
    }
    Insert(timer);
}

bool TDispatcherTimers::Unregister(int id) {
    const auto at = std::find_if(timers_.begin(), timers_.end(),
                                 [id](const TTimer *t) { return t->id == id; });
    if (at == timers_.end())
        return false;
    Forget(at);
    return true;
}

bool TDispatcherTimers::UnregisterAll(QObject *object) {
    bool found = false;
    for (auto at = timers_.begin(); at != timers_.end();) {
        if ((*at)->object == object) {
            const auto index = at - timers_.begin();
            Forget(at);
            at = timers_.begin() + index;
            found = true;
        } else {
            ++at;
        }
    }
    return found;
}

QList<QAbstractEventDispatcher::TimerInfo> TDispatcherTimers::Registered(QObject *object) const {
    QList<QAbstractEventDispatcher::TimerInfo> found;
    for (const TTimer *t : timers_)
        if (t->object == object)
            found.append({t->id, int(t->type == Qt::VeryCoarseTimer ? t->interval * 1000 : t->interval),
                          t->type});
    return found;
}

int TDispatcherTimers::RemainingMs(int id) const {
    for (const TTimer *t : timers_)
        if (t->id == id)
            return CeilMs(std::max<Nanoseconds>(0, t->due - Now()));
    return -1;
}

int TDispatcherTimers::WaitMs() const {
    for (const TTimer *t : timers_)
        if (!t->firing)
            return CeilMs(std::max<Nanoseconds>(0, t->due - Now()));
    return -1;
}

int TDispatcherTimers::Activate() {
    if (timers_.empty())
        return 0;
    const Nanoseconds now = Now();
    // Only the timers due when the pass began: a zero-interval timer re-armed by it is due again
    // at once, and would otherwise keep the pass going for ever.
    qsizetype due = std::find_if(timers_.begin(), timers_.end(),
                                 [now](const TTimer *t) { return t->due > now; }) -
                    timers_.begin();
    int fired = 0;
    lap_ = nullptr;
    while (due-- > 0 && !timers_.empty()) {
        TTimer *timer = timers_.front();
        if (timer->due > now)
            break;
        if (!lap_)
            lap_ = timer;
        else if (timer == lap_)
            break;
        else if (timer->interval <= lap_->interval)
            lap_ = timer;
        timers_.erase(timers_.begin());
        Advance(*timer, now);
        Insert(timer);
        if (timer->interval > 0)
            ++fired;
        if (timer->firing)
            continue;
        timer->firing = &timer;
        QTimerEvent event(timer->id);
        QCoreApplication::sendEvent(timer->object, &event);
        // The handler may have killed the timer, which then cleared our pointer.
        if (timer)
            timer->firing = nullptr;
    }
    lap_ = nullptr;
    return fired;
}

#include "avahipoll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <algorithm>
#include <climits>

// Avahi's types are opaque to it; these are their definitions for this loop.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent wanted = AvahiWatchEvent(0);
    // What the callback in progress was called for; watch_get_events reports it.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
};

struct AvahiTimeout {
    QTimer *timer = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
};

namespace {
// A notifier is let go only once the event loop has left it: Avahi frees watches from within
// their own callbacks.
void Release(QSocketNotifier *&notifier) {
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->disconnect();
    notifier->deleteLater();
    notifier = nullptr;
}

void Fire(AvahiWatch *watch, AvahiWatchEvent event) {
    watch->happened = event;
    // The callback may free the watch: nothing of it is touched afterwards.
    watch->callback(watch, watch->fd, event, watch->userdata);
}

void WatchUpdate(AvahiWatch *watch, AvahiWatchEvent events) {
    watch->wanted = events;
    // Hang-ups and errors show as readable: the read that follows finds them, as in Avahi's own
    // loop, which reports them together with input.
    if (!watch->read) {
        watch->read = new QSocketNotifier(watch->fd, QSocketNotifier::Read);
        QObject::connect(watch->read, &QSocketNotifier::activated, watch->read,
                         [watch] { Fire(watch, AVAHI_WATCH_IN); });
    }
    if (!watch->write) {
        watch->write = new QSocketNotifier(watch->fd, QSocketNotifier::Write);
        QObject::connect(watch->write, &QSocketNotifier::activated, watch->write,
                         [watch] { Fire(watch, AVAHI_WATCH_OUT); });
    }
    watch->read->setEnabled(events & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP));
    watch->write->setEnabled(events & AVAHI_WATCH_OUT);
}

AvahiWatch *WatchNew(const AvahiPoll *, int fd, AvahiWatchEvent events,
                     AvahiWatchCallback callback, void *userdata) {
    auto *watch = new AvahiWatch;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    WatchUpdate(watch, events);
    return watch;
}

AvahiWatchEvent WatchGetEvents(AvahiWatch *watch) { return watch->happened; }

void WatchFree(AvahiWatch *watch) {
    Release(watch->read);
    Release(watch->write);
    delete watch;
}

// Avahi gives times as absolute wall-clock times of gettimeofday.
void TimeoutUpdate(AvahiTimeout *timeout, const struct timeval *tv) {
    if (!tv) {
        timeout->timer->stop();
        return;
    }
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const long long ms = (tv->tv_sec - now.tv_sec) * 1000LL + (tv->tv_usec - now.tv_usec) / 1000;
    timeout->timer->start(int(std::clamp<long long>(ms, 0, INT_MAX)));
}

AvahiTimeout *TimeoutNew(const AvahiPoll *, const struct timeval *tv,
                         AvahiTimeoutCallback callback, void *userdata) {
    auto *timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer;
    timeout->timer->setSingleShot(true);
    timeout->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timeout->timer, &QTimer::timeout, timeout->timer,
                     [timeout] { timeout->callback(timeout, timeout->userdata); });
    TimeoutUpdate(timeout, tv);
    return timeout;
}

void TimeoutFree(AvahiTimeout *timeout) {
    timeout->timer->stop();
    timeout->timer->disconnect();
    timeout->timer->deleteLater();
    delete timeout;
}
} // namespace

namespace platform {

const AvahiPoll *QtAvahiPoll() {
    static const AvahiPoll poll = {nullptr,       WatchNew,   WatchUpdate, WatchGetEvents,
                                   WatchFree,     TimeoutNew, TimeoutUpdate, TimeoutFree};
    return &poll;
}

} // namespace platform

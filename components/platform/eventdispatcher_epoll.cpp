#include "eventdispatcher_epoll.h"

#include "eventdispatcher.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// The epoll data of the wake-up handle; a descriptor's is the descriptor itself.
constexpr std::uint64_t WakeToken = ~std::uint64_t(0);
// Events taken from the kernel per wait; more ready descriptors are taken on the next turn.
constexpr int MaxEvents = 128;

// What each notifier type (read, write, exception) waits for, and what wakes it: a hang-up or
// an error wakes them all, as with poll.
constexpr std::uint32_t Wants[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr std::uint32_t WokenBy[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                      EPOLLPRI | EPOLLHUP | EPOLLERR};
} // namespace

std::uint32_t TEpollDispatcher::TWatch::Wanted() const {
    std::uint32_t wanted = 0;
    for (int type = 0; type < 3; ++type)
        if (byType[type].notifier && !byType[type].muted)
            wanted |= Wants[type];
    return wanted;
}

bool TEpollDispatcher::TWatch::Empty() const {
    return !byType[0].notifier && !byType[1].notifier && !byType[2].notifier;
}

TEpollDispatcher::TEpollDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent), epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!IsValid())
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WakeToken;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) < 0) {
        close(wake_);
        wake_ = -1;
    }
}

TEpollDispatcher::~TEpollDispatcher() {
    for (TActivation *a = activating_; a; a = a->outer)
        a->notifier = nullptr;
    if (epoll_ >= 0)
        close(epoll_);
    if (wake_ >= 0)
        close(wake_);
}

void TEpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier) {
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    TWatch &watch = watches_[fd];
    TSlot &slot = watch.byType[type];
    if (slot.notifier && slot.notifier != notifier)
        qWarning("QSocketNotifier: Multiple socket notifiers for same socket %d and type %d", fd,
                 type);
    slot = TSlot{notifier};
    MarkDirty(fd, watch);
}

void TEpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier) {
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    pending_.erase(std::remove(pending_.begin(), pending_.end(), notifier), pending_.end());
    for (TActivation *a = activating_; a; a = a->outer)
        if (a->notifier == notifier)
            a->notifier = nullptr;
    const auto found = watches_.find(fd);
    if (found == watches_.end() || found->second.byType[type].notifier != notifier)
        return;
    TWatch &watch = found->second;
    watch.byType[type] = TSlot{};
    if (!watch.Empty()) {
        MarkDirty(fd, watch);
        return;
    }
    // The descriptor may be closed next: its registration goes now, while it still names it.
    if (watch.armed)
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    if (watch.plainFile)
        --plainFiles_;
    watches_.erase(found);
}

void TEpollDispatcher::MarkDirty(int fd, TWatch &watch) {
    if (watch.dirty)
        return;
    watch.dirty = true;
    dirty_.push_back(fd);
}

void TEpollDispatcher::ApplyChanges() {
    for (const int fd : dirty_) {
        const auto found = watches_.find(fd);
        if (found == watches_.end() || !found->second.dirty)
            continue;
        found->second.dirty = false;
        Apply(fd, found->second);
    }
    dirty_.clear();
}

void TEpollDispatcher::Apply(int fd, TWatch &watch) {
    const std::uint32_t wanted = watch.Wanted();
    if (watch.plainFile || wanted == watch.armed)
        return;
    if (wanted == 0) {
        // Not even hang-ups: they would wake every wait while the handler that mutes it runs.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        watch.armed = 0;
        return;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = std::uint64_t(fd);
    int op = watch.armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int done = epoll_ctl(epoll_, op, fd, &event);
    // The set may hold what we did not expect: a descriptor closed (and dropped from it) and
    // opened again under the same number, or one added by an earlier notifier that failed.
    if (done < 0 && (errno == ENOENT || errno == EEXIST)) {
        op = errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        done = epoll_ctl(epoll_, op, fd, &event);
    }
    if (done == 0) {
        watch.armed = wanted;
        return;
    }
    watch.armed = 0;
    if (errno == EPERM) {
        // A plain file or a directory, which epoll refuses and poll reports ready at all times.
        watch.plainFile = true;
        ++plainFiles_;
        return;
    }
    qWarning("QSocketNotifier: cannot watch descriptor %d: %s", fd, std::strerror(errno));
}

bool TEpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    interrupted_.store(false, std::memory_order_relaxed);
    const Qt::HANDLE self = QThread::currentThreadId();
    if (owner_.load(std::memory_order_relaxed) != self)
        owner_.store(self, std::memory_order_relaxed);

    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    // Anything posted since has asked for a wake-up, which forbids waiting as well.
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) &&
                         !interrupted_.load(std::memory_order_relaxed) &&
                         wakeRequested_.load(std::memory_order_acquire) == 0;
    if (canWait)
        emit aboutToBlock();
    if (interrupted_.load(std::memory_order_relaxed))
        return false;

    if (withNotifiers)
        ApplyChanges();
    int timeoutMs = 0;
    if (canWait) {
        timeoutMs = withTimers ? timers_.WaitMs() : -1;
        if (withNotifiers && plainFiles_ > 0)
            timeoutMs = 0;
    }
    int events = 0;
    if (withNotifiers) {
        events += WaitAll(timeoutMs);
        events += ActivateNotifiers();
    } else {
        events += WaitForWakeUp(timeoutMs);
    }
    if (withTimers)
        events += timers_.Activate();
    return events > 0;
}

bool TEpollDispatcher::WaitAll(int timeoutMs) {
    // A wake-up asked for since the turn began forbids the wait; the flag is taken here, so
    // that one asked for from now on writes the handle and ends the wait.
    bool woken = wakeRequested_.exchange(0, std::memory_order_acq_rel) != 0;
    epoll_event events[MaxEvents];
    const int count = epoll_wait(epoll_, events, MaxEvents, woken ? 0 : timeoutMs);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == WakeToken) {
            TakeWakeUp();
            woken = true;
        } else {
            MarkReady(int(events[i].data.u64), events[i].events);
        }
    }
    if (plainFiles_ > 0)
        MarkPlainFilesReady();
    return woken;
}

bool TEpollDispatcher::WaitForWakeUp(int timeoutMs) {
    bool woken = wakeRequested_.exchange(0, std::memory_order_acq_rel) != 0;
    pollfd wake{wake_, POLLIN, 0};
    if (poll(&wake, 1, woken ? 0 : timeoutMs) > 0 && (wake.revents & POLLIN)) {
        TakeWakeUp();
        woken = true;
    }
    return woken;
}

void TEpollDispatcher::TakeWakeUp() {
    eventfd_t value;
    eventfd_read(wake_, &value);
}

void TEpollDispatcher::MarkReady(int fd, std::uint32_t events) {
    const auto found = watches_.find(fd);
    if (found == watches_.end())
        return;
    for (int type = 0; type < 3; ++type) {
        TSlot &slot = found->second.byType[type];
        if (!slot.notifier || !(events & WokenBy[type]))
            continue;
        if (slot.busy) {
            slot.muted = true;
            MarkDirty(fd, found->second);
        } else if (std::find(pending_.begin(), pending_.end(), slot.notifier) == pending_.end()) {
            pending_.push_back(slot.notifier);
        }
    }
}

void TEpollDispatcher::MarkPlainFilesReady() {
    for (const auto &[fd, watch] : watches_)
        if (watch.plainFile)
            MarkReady(fd, EPOLLIN | EPOLLOUT);
}

int TEpollDispatcher::ActivateNotifiers() {
    int fired = 0;
    QEvent event(QEvent::SockAct);
    while (!pending_.empty()) {
        QSocketNotifier *notifier = pending_.front();
        pending_.erase(pending_.begin());
        const int fd = int(notifier->socket());
        const int type = int(notifier->type());
        const auto found = watches_.find(fd);
        if (found == watches_.end() || found->second.byType[type].notifier != notifier)
            continue;
        found->second.byType[type].busy = true;
        TActivation activation{notifier, activating_};
        activating_ = &activation;
        QCoreApplication::sendEvent(notifier, &event);
        activating_ = activation.outer;
        ++fired;
        // Switched off or deleted by its handler: nothing of it is left to restore.
        if (!activation.notifier)
            continue;
        const auto still = watches_.find(fd);
        if (still == watches_.end() || still->second.byType[type].notifier != notifier)
            continue;
        TSlot &slot = still->second.byType[type];
        slot.busy = false;
        if (slot.muted) {
            slot.muted = false;
            MarkDirty(fd, still->second);
        }
    }
    return fired;
}

void TEpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                     QObject *object) {
    timers_.Register(timerId, interval, timerType, object);
}

bool TEpollDispatcher::unregisterTimer(int timerId) { return timers_.Unregister(timerId); }

bool TEpollDispatcher::unregisterTimers(QObject *object) { return timers_.UnregisterAll(object); }

QList<QAbstractEventDispatcher::TimerInfo> TEpollDispatcher::registeredTimers(QObject *object) const {
    return timers_.Registered(object);
}

int TEpollDispatcher::remainingTime(int timerId) { return timers_.RemainingMs(timerId); }

void TEpollDispatcher::wakeUp() {
    if (wakeRequested_.exchange(1, std::memory_order_acq_rel) != 0)
        return;
    // The thread itself is not waiting now, and takes the flag before it next waits.
    if (owner_.load(std::memory_order_relaxed) == QThread::currentThreadId())
        return;
    eventfd_write(wake_, 1);
}

void TEpollDispatcher::interrupt() {
    interrupted_.store(true, std::memory_order_relaxed);
    wakeUp();
}

namespace platform {

QAbstractEventDispatcher *NewEventDispatcher() {
    auto *dispatcher = new TEpollDispatcher;
    if (dispatcher->IsValid())
        return dispatcher;
    delete dispatcher;
    return nullptr;
}

const char *EventDispatcherName() { return "epoll"; }

} // namespace platform

#pragma once

#include "dispatchertimers.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

// One thread's event dispatcher on Linux, waiting with epoll; it behaves as Qt's own dispatcher
// on Unix does (posted events first, then descriptors, then timers; level-triggered notifiers
// that fire again on every turn while their descriptor stays ready; the same timers), but a
// wake-up costs nothing per descriptor watched.
//
// A notifier switched on or off is not passed to the kernel at once: the changes of a turn are
// applied together just before the next wait, so that a notifier switched off and on again
// within a turn costs no system call at all. Only a descriptor's last notifier going away is
// applied at once, since its descriptor may be closed next (and a duplicate of it would keep
// its registration alive). A notifier is not fired again while its own handler still runs (a
// nested event loop): its descriptor is left out of the waits until the handler returns.
class TEpollDispatcher final : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    explicit TEpollDispatcher(QObject *parent = nullptr);
    ~TEpollDispatcher() override;

    // Whether the system gave the epoll set and the wake-up handle.
    bool IsValid() const { return epoll_ >= 0 && wake_ >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

private:
    // One notifier of a descriptor: busy while its handler runs, muted once a nested turn found
    // it ready then (left out of the waits until the handler returns).
    struct TSlot {
        QSocketNotifier *notifier = nullptr;
        bool busy = false;
        bool muted = false;
    };
    // A descriptor's notifiers by type (read, write, exception), what the epoll set has for it,
    // whether it waits among the changes of the turn, and whether the system cannot watch it
    // (a plain file, which poll reports ready at all times).
    struct TWatch {
        TSlot byType[3];
        std::uint32_t armed = 0;
        bool dirty = false;
        bool plainFile = false;
        std::uint32_t Wanted() const;
        bool Empty() const;
    };
    // The notifiers whose handlers run now, innermost first; a notifier that goes away meanwhile
    // is cleared from its entry.
    struct TActivation {
        QSocketNotifier *notifier;
        TActivation *outer;
    };

    void MarkDirty(int fd, TWatch &watch);
    void ApplyChanges();
    void Apply(int fd, TWatch &watch);
    void MarkReady(int fd, std::uint32_t events);
    void MarkPlainFilesReady();
    // Waits up to timeoutMs (-1: no limit) for the descriptors and the wake-up handle; returns
    // whether a wake-up came.
    bool WaitAll(int timeoutMs);
    bool WaitForWakeUp(int timeoutMs);
    void TakeWakeUp();
    int ActivateNotifiers();

    int epoll_ = -1;
    int wake_ = -1;
    // Set by wakeUp until the thread takes it before a wait; the handle is written only from
    // other threads, since the thread itself is not waiting while it calls wakeUp.
    std::atomic<int> wakeRequested_{0};
    std::atomic<Qt::HANDLE> owner_{nullptr};
    std::atomic<bool> interrupted_{false};
    std::unordered_map<int, TWatch> watches_;
    std::vector<int> dirty_;
    // Ready notifiers not yet fired; a notifier switched off or deleted leaves it.
    std::vector<QSocketNotifier *> pending_;
    TActivation *activating_ = nullptr;
    int plainFiles_ = 0;
    TDispatcherTimers timers_;
};

#include "servicenotifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <climits>
#include <ctime>

namespace {
void Notify(const QByteArray &state) { sd_notify(0, state.constData()); }
} // namespace

TServiceNotifier::TServiceNotifier(QObject *parent) : QObject(parent) {
    // A manager that watches us says so, with its limit, in the environment. The keep-alive
    // goes at half the limit, from the event loop: a loop that hangs stops it, and the manager
    // restarts the service. Without a watchdog nothing is armed, so an idle service sleeps.
    uint64_t limitUs = 0;
    if (sd_watchdog_enabled(0, &limitUs) <= 0 || limitUs == 0)
        return;
    watchdog_.setInterval(std::max(1, int(std::min<uint64_t>(limitUs / 2000, INT_MAX))));
    watchdog_.setTimerType(Qt::PreciseTimer);
    connect(&watchdog_, &QTimer::timeout, this, [] { Notify("WATCHDOG=1"); });
    watchdog_.start();
}

void TServiceNotifier::Ready() { Notify("READY=1"); }

void TServiceNotifier::Reloading() {
    // The time stamp lets a manager that waits for the reload's end match it to this request.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const quint64 nowUs = quint64(now.tv_sec) * 1000000 + quint64(now.tv_nsec) / 1000;
    Notify("RELOADING=1\nMONOTONIC_USEC=" + QByteArray::number(nowUs));
}

void TServiceNotifier::Stopping() { Notify("STOPPING=1"); }

void TServiceNotifier::Status(const QString &line) {
    if (line == status_)
        return;
    status_ = line;
    Notify("STATUS=" + line.toUtf8());
}

/*
 * Runs one deadline at a time, either on a platform timer handle whose readiness a socket notifier
 * reports through the event loop, or on a single-shot precise QTimer when no handle opens. Start
 * clears the once-per-start put-off and arms; Expire ignores expiries after Stop, may re-arm once
 * at zero through the put-off callback, then emits Expired.
 */
#include "precisetimer.h"

#include "platform.h"

#include <QSocketNotifier>

TPreciseTimer::TPreciseTimer(QObject *parent)
    : QObject(parent), handle_(platform::OpenPreciseTimer()) {
    if (handle_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(handle_, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
            platform::AcknowledgePreciseTimer(handle_);
            Expire();
        });
        return;
    }
    coarse_.setSingleShot(true);
    coarse_.setTimerType(Qt::PreciseTimer);
    connect(&coarse_, &QTimer::timeout, this, &TPreciseTimer::Expire);
}

TPreciseTimer::~TPreciseTimer() {
    // The notifier goes first so that it never watches a handle already closed.
    notifier_.reset();
    platform::ClosePreciseTimer(handle_);
}

void TPreciseTimer::Start(std::chrono::nanoseconds delay) {
    putOffDone_ = false;
    Arm(delay);
}

void TPreciseTimer::Arm(std::chrono::nanoseconds delay) {
    using namespace std::chrono;
    active_ = true;
    if (handle_ >= 0) {
        platform::ArmPreciseTimer(handle_, delay);
        return;
    }
    // Qt counts whole milliseconds: rounded up, never early.
    coarse_.start(ceil<milliseconds>(std::max(delay, nanoseconds{0})));
}

void TPreciseTimer::Stop() {
    active_ = false;
    putOffDone_ = false;
    if (handle_ >= 0)
        platform::DisarmPreciseTimer(handle_);
    else
        coarse_.stop();
}

void TPreciseTimer::Expire() {
    // An expiry that was already on its way when the timer was stopped is no expiry.
    if (!active_)
        return;
    if (putOff_ && !putOffDone_ && putOff_()) {
        putOffDone_ = true;
        // A zero delay fires again on a later turn of the loop; putOffDone_ keeps the callback
        // from being asked twice.
        Arm(std::chrono::nanoseconds{0});
        return;
    }
    active_ = false;
    emit Expired();
}

/*
 * Switches a bridge's one-second tick between its own timer and an outside driver. SetMode picks
 * the driver, Arm wakes the tick when work appears, and Done lets it sleep again once the needed
 * callback reports nothing waiting.
 */
#include "bridgetick.h"

TBridgeTick::TBridgeTick(std::function<void()> tick, std::function<bool()> needed,
                         std::function<void()> arming)
    : needed_(std::move(needed)), arming_(std::move(arming)) {
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, std::move(tick));
    timer.start();
}

void TBridgeTick::SetMode(Mode mode) {
    mode_ = mode;
    // Leaving Always disarms the tick and stops the timer first, so the Arm below rearms only if
    // the needed callback still reports work.
    armed_ = mode == Mode::Always;
    if (mode == Mode::Always)
        timer.start();
    else
        timer.stop();
    if (needed_())
        Arm();
}

void TBridgeTick::Arm() {
    if (armed_)
        return;
    armed_ = true;
    arming_();
    if (mode_ == Mode::OnDemand)
        timer.start();
    else
        emit Wanted();
}

void TBridgeTick::Done() {
    if (mode_ == Mode::Always)
        return;
    armed_ = needed_();
    if (!armed_ && mode_ == Mode::OnDemand)
        timer.stop();
}

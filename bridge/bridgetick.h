#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// Who drives a bridge's one-second tick, and when it sleeps, so that an idle bridge makes no
// wakeup at all. Always: its own timer every second, from start-up to the end (the window's rate
// display). OnDemand: its own timer, only while something needs it. Shared: someone else's tick
// (the service's), asked for through Wanted and then calling the bridge's Tick while Armed().
class TBridgeTick : public QObject {
    Q_OBJECT
public:
    enum class Mode { Always, OnDemand, Shared };

    // tick: the bridge's tick; needed: whether anything waits on it; arming: the tick is about to
    // be armed after a sleep.
    TBridgeTick(std::function<void()> tick, std::function<bool()> needed,
                std::function<void()> arming);

    void SetMode(Mode mode);
    Mode GetMode() const { return mode_; }
    // Something happened that may need the tick: arms it unless it is armed.
    void Arm();
    // Armed since something began to need the tick, until a tick finds nothing needs it.
    bool Armed() const { return armed_; }
    // A tick's work is done: the tick sleeps when nothing needs it any more.
    void Done();

    // The bridge's own timer, every 1000 ms while it runs.
    QTimer timer;

signals:
    // The tick was disarmed and something needs it now (Shared mode only).
    void Wanted();

private:
    std::function<bool()> needed_;
    std::function<void()> arming_;
    Mode mode_ = Mode::Always;
    bool armed_ = true;
};

#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

// A one-shot timer for deadlines a fraction of a millisecond apart: the system's own timer where
// the platform has one, woken through the event loop like any socket; else Qt's precise timer.
class TPreciseTimer : public QObject {
    Q_OBJECT
public:
    explicit TPreciseTimer(QObject *parent = nullptr);
    ~TPreciseTimer() override;

    // Expires once after delay (at once when it is due already), in place of any earlier start.
    void Start(std::chrono::nanoseconds delay);
    void Stop();
    bool IsActive() const { return active_; }
    // Keeps time below a millisecond: the system's timer, not Qt's.
    bool Fine() const { return handle_ >= 0; }
    // Asked when the timer runs out: true puts the expiry off by one turn of the event loop, once
    // per start, so that input which had come but waits behind the expiry is taken in first.
    void SetPutOff(std::function<bool()> waiting) { putOff_ = std::move(waiting); }

signals:
    void Expired();

private:
    void Expire();
    void Arm(std::chrono::nanoseconds delay);

    qintptr handle_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer coarse_;
    bool active_ = false;
    std::function<bool()> putOff_;
    bool putOffDone_ = false;
};

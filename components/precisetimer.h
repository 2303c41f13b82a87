#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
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

signals:
    void Expired();

private:
    void Expire();

    qintptr handle_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer coarse_;
    bool active_ = false;
};

#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <chrono>

// Reads a streaming source in fewer, larger reads: once its reads have kept coming back full for
// longer than the budget, its read notifier is held off for the budget after each read, so that
// the next read takes several pieces at once. A read that comes back short ends the hold, and the
// first bytes after a quiet spell are read at once as always. Every hold on a thread is woken by
// one shared timer, so that many lines held at about the same time are read in one pass.
class TReadHold {
public:
    using Clock = std::chrono::steady_clock;

    TReadHold() = default;
    ~TReadHold();
    TReadHold(const TReadHold &) = delete;
    TReadHold &operator=(const TReadHold &) = delete;

    // Holds the read notifier among owner's children (the one Qt's serial port or socket reads
    // by), looked up when first needed; where there is none, nothing is ever held.
    void Attach(QObject *owner) { owner_ = owner; }
    // Lets go of the notifier for good: its owner is closing it.
    void Forget();
    // The longest a byte may wait for its read beyond what it would wait anyway; zero: no hold.
    void SetBudget(std::chrono::microseconds budget);
    std::chrono::microseconds Budget() const { return budget_; }
    // What the source delivers at most, in bytes a second: a read that took at least half of
    // what could have come since the read before is full, and a run of reads that took far more
    // than that shows no paced source, which is not held. Zero: no read is ever full.
    void SetRate(double bytesPerSecond) { rate_ = bytesPerSecond; }
    // A read took bytes just now and the reader has done with them: holds the notifier off while
    // the source streams. Reads of nothing are not counted.
    void Took(qint64 bytes, Clock::time_point now = Clock::now());
    bool Holding() const { return holding_; }
    // Lets the notifier go now.
    void Release();

private:
    friend class TReadPacer;
    void Wake();
    QSocketNotifier *Notifier();

    QPointer<QObject> owner_;
    QPointer<QSocketNotifier> notifier_;
    std::chrono::microseconds budget_{0};
    double rate_ = 0;
    Clock::time_point lastRead_{};
    // Since when the reads have come back full, while they do.
    Clock::time_point runStart_{};
    qint64 runBytes_ = 0;
    bool running_ = false;
    bool holding_ = false;
    // The next read is the first after a hold.
    bool wokenFromHold_ = false;
    // Holds in a row whose next read came back short.
    int shortHolds_ = 0;
    // How many budgets a run must last before it is held: one, doubled by each hold in a row
    // after the first that held back an answer rather than a stream, back to one when a hold
    // pays off.
    int patience_ = 1;
    static constexpr int MaxPatience = 64;
    // A gap between two reads longer than this many budgets is a quiet spell (a held line's reads
    // come a budget apart, later on a busy machine).
    static constexpr int QuietSpellBudgets = 20;
};

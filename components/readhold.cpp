#include "readhold.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <vector>

// Wakes the holds of one thread from one timer. A hold due no earlier than the timer's next
// expiry waits for it, and one that expiry finds past half its budget goes with it: lines held at
// about the same time come to share their wakeups, and each read takes more.
class TReadPacer : public QObject {
public:
    using Clock = TReadHold::Clock;

    static TReadPacer &ForThisThread() {
        static thread_local QPointer<TReadPacer> pacer;
        if (!pacer) {
            QCoreApplication *app = QCoreApplication::instance();
            pacer = new TReadPacer(app && app->thread() == QThread::currentThread() ? app : nullptr);
        }
        return *pacer;
    }

    void Add(TReadHold *hold, Clock::time_point earliest, Clock::time_point due) {
        entries_.push_back({hold, earliest, due});
        if (!timer_.isActive() || due < armedFor_)
            Arm(due);
    }

    void Remove(TReadHold *hold) {
        std::erase_if(entries_, [hold](const Entry &e) { return e.hold == hold; });
        if (entries_.empty())
            timer_.stop();
    }

private:
    struct Entry {
        TReadHold *hold;
        Clock::time_point earliest;
        Clock::time_point due;
    };

    explicit TReadPacer(QObject *parent) : QObject(parent) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, &TReadPacer::Fire);
    }

    void Arm(Clock::time_point due) {
        // Qt's timers count whole milliseconds: rounding down wakes a little early, which the
        // half budget of slack absorbs, rather than late.
        const auto wait = std::chrono::floor<std::chrono::milliseconds>(due - Clock::now());
        timer_.start(std::max<qint64>(0, wait.count()));
        armedFor_ = due;
    }

    void Fire() {
        const Clock::time_point now = Clock::now();
        // Taken out before any is woken: a woken hold may hold again at once.
        woken_.clear();
        std::erase_if(entries_, [&](const Entry &e) {
            if (e.earliest > now)
                return false;
            woken_.push_back(e.hold);
            return true;
        });
        if (!entries_.empty())
            Arm(std::min_element(entries_.begin(), entries_.end(), [](auto &a, auto &b) {
                    return a.due < b.due;
                })->due);
        for (TReadHold *hold : woken_)
            hold->Wake();
    }

    std::vector<Entry> entries_;
    std::vector<TReadHold *> woken_;
    QTimer timer_;
    Clock::time_point armedFor_{};
};

TReadHold::~TReadHold() { Release(); }

void TReadHold::Forget() {
    Release();
    notifier_ = nullptr;
    running_ = false;
}

void TReadHold::SetBudget(std::chrono::microseconds budget) {
    budget_ = std::max(budget, std::chrono::microseconds(0));
    if (budget_.count() == 0)
        Release();
}

QSocketNotifier *TReadHold::Notifier() {
    if (!notifier_ && owner_) {
        // Qt may keep a closed notifier until its deletion: the live one is enabled, since it has
        // just reported the read.
        for (QSocketNotifier *n : owner_->findChildren<QSocketNotifier *>())
            if (n->type() == QSocketNotifier::Read && n->isEnabled()) {
                notifier_ = n;
                break;
            }
    }
    return notifier_;
}

void TReadHold::Took(qint64 bytes, Clock::time_point now) {
    if (bytes <= 0)
        return;
    const Clock::time_point before = std::exchange(lastRead_, now);
    if (budget_.count() == 0 || rate_ <= 0) {
        running_ = false;
        return;
    }
    const auto carried = [this](Clock::duration d) {
        return rate_ * std::chrono::duration<double>(d).count();
    };
    // A hold that ended in a short read may have held back an answer (an echo or a reply in lock
    // step with its asker, which can come at just the line's rate) rather than a stream; a
    // stream on a busy machine ends one now and then too. From the second such hold in a row
    // each doubles how long the next run must last before it is held; a held read that comes
    // back full shows a stream again.
    const bool afterHold = std::exchange(wokenFromHold_, false);
    // A short read: the line paused, and what follows is read at once.
    if (double(bytes) < carried(now - before) / 2) {
        running_ = false;
        if (afterHold && ++shortHolds_ >= 2)
            patience_ = std::min(patience_ * 2, MaxPatience);
        return;
    }
    if (afterHold) {
        shortHolds_ = 0;
        patience_ = 1;
    }
    // After a quiet spell the first read takes what came at any pace over the silence (a flood
    // starting, a reader that did not read for a while): a run starts with it, so that only the
    // reads after it tell whether the source is paced like the line.
    if (now - before > QuietSpellBudgets * budget_) {
        running_ = true;
        runStart_ = now;
        runBytes_ = 0;
        return;
    }
    if (!running_) {
        running_ = true;
        runStart_ = before;
        runBytes_ = 0;
    }
    // Far more than the line carries over the run is no paced line (a pseudo-terminal, a client
    // sending a file): its reads stay as large as the kernel's buffer allows, which a hold would
    // cap. The slack is for pieces that came in unevenly, as a FIFO or a USB packet hands them.
    constexpr double PieceSlackBytes = 256;
    runBytes_ += bytes;
    if (double(runBytes_) > 1.5 * carried(now - runStart_) + PieceSlackBytes) {
        running_ = false;
        return;
    }
    // Read early (Qt let its notifier go on its own): the hold stands until it was due.
    if (holding_) {
        if (notifier_)
            notifier_->setEnabled(false);
        return;
    }
    // A burst shorter than the budget (an answer, a paste) is never held back, nor a run that
    // does not carry what the line does: polls whose answers fill half the line pass for full
    // reads one by one, and a pty's echo in lock step with its client (twice the line's rate,
    // not yet far above it) is no stream either; holding them would delay every answer.
    // Over a run, a streaming line delivers what it carries, give or take a piece.
    constexpr double FullLineLow = 0.8, FullLineHigh = 1.25;
    const double load = double(runBytes_) / carried(now - runStart_);
    if (now - runStart_ < patience_ * budget_ || load < FullLineLow || load > FullLineHigh)
        return;
    QSocketNotifier *notifier = Notifier();
    if (!notifier)
        return;
    holding_ = true;
    notifier->setEnabled(false);
    TReadPacer::ForThisThread().Add(this, now + budget_ / 2, now + budget_);
}

void TReadHold::Release() {
    if (!holding_)
        return;
    TReadPacer::ForThisThread().Remove(this);
    Wake();
}

void TReadHold::Wake() {
    holding_ = false;
    wokenFromHold_ = true;
    if (notifier_)
        notifier_->setEnabled(true);
}

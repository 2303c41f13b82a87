#include "rs485driver.h"

#include <chrono>

TRs485Driver::TRs485Driver(TComPort &port, const platform::TRs485Mode &mode)
    : port_(port), mode_(mode) {
    connect(&before_, &TPreciseTimer::Expired, this, [this] {
        if (state_ != State::Raising)
            return;
        state_ = State::Sending;
        port_.ResumeOutput();
    });
}

TRs485Driver::~TRs485Driver() {
    port_.SetWriteGate(nullptr);
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        if (job_ >= 0)
            platform::DiscardOutput(job_);
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

QString TRs485Driver::Start() {
    port_.SetWriteGate(this);
    const qintptr handle = port_.Handle();
    // A turn in hand puts RTS back itself when it ends.
    if (handle >= 0 && state_ != State::Idle)
        return {};
    const QString refused = handle < 0 ? QStringLiteral("the port is not open")
                                       : platform::SetRts(handle, !mode_.rtsOnSend);
    // Counted as trouble until a turn drives RTS after all.
    Note(refused);
    return refused;
}

bool TRs485Driver::MayWrite() {
    if (state_ == State::Idle)
        BeginTurn();
    return state_ == State::Sending;
}

void TRs485Driver::BeginTurn() {
    raiseTrouble_ = platform::SetRts(port_.Handle(), mode_.rtsOnSend);
    if (mode_.delayBeforeMs <= 0) {
        state_ = State::Sending;
        return;
    }
    state_ = State::Raising;
    before_.Start(std::chrono::milliseconds{mode_.delayBeforeMs});
}

void TRs485Driver::Emptied() {
    if (state_ != State::Sending && state_ != State::Raising)
        return;
    // Thrown away while RTS was rising: it goes down again all the same.
    before_.Stop();
    state_ = State::Lowering;
    const qintptr own = platform::DuplicateHandle(port_.Handle());
    if (own < 0) {
        TurnDone(QStringLiteral("no handle on the device to drain it"));
        return;
    }
    if (!worker_.joinable())
        worker_ = std::thread(&TRs485Driver::Work, this);
    {
        const std::lock_guard lock(mutex_);
        job_ = own;
    }
    wake_.notify_all();
}

void TRs485Driver::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || job_ >= 0; });
        if (job_ < 0)
            return;
        const qintptr handle = job_;
        lock.unlock();
        QString trouble = platform::DrainOutput(handle);
        lock.lock();
        // The delay after is cut short only when the driver goes away.
        wake_.wait_for(lock, std::chrono::milliseconds{mode_.delayAfterMs},
                       [this] { return stopping_; });
        lock.unlock();
        const QString lowered = platform::SetRts(handle, !mode_.rtsOnSend);
        if (trouble.isEmpty())
            trouble = lowered;
        lock.lock();
        // Closed under the lock: the destructor may be discarding its output.
        job_ = -1;
        platform::CloseHandle(handle);
        // Queued to the loop's thread; dropped by Qt if this object is gone by then.
        QMetaObject::invokeMethod(
            this, [this, trouble] { TurnDone(trouble); }, Qt::QueuedConnection);
    }
}

void TRs485Driver::TurnDone(const QString &trouble) {
    state_ = State::Idle;
    ++turns_;
    Note(raiseTrouble_.isEmpty() ? trouble : raiseTrouble_);
    emit Released();
    // Bytes that came while the transmitter went off go in a turn of their own.
    if (port_.BytesToWrite() > 0 && MayWrite())
        port_.ResumeOutput();
}

void TRs485Driver::Note(const QString &trouble) {
    if (trouble == trouble_)
        return;
    trouble_ = trouble;
    emit TroubleChanged(trouble_);
}

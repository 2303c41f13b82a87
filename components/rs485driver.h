#pragma once

#include "comport.h"
#include "platform.h"
#include "precisetimer.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

// Switches an RS-485 transmitter (through RTS) on before each burst of bytes the port sends and
// off once the last stop bit has left, for devices whose driver will not do it itself.
//
// The transmitter may go off only once the device's output is empty, and only tcdrain tells that
// (the output queue count, TIOCOUTQ, leaves out what sits in the UART's FIFO); it blocks for as
// long as the line takes, some 270 ms for 256 bytes at 9600 baud. So a worker thread of this port
// waits in tcdrain, the delay after, and lowers RTS: the event loop never blocks, and the
// turnaround is the kernel's own plus a thread's wakeup, with no turn of the loop in it. Polling
// TIOCOUTQ from a timer would still need that blocking tcdrain at the end, and would add up to a
// poll period to every turnaround. The delay before is a precise timer on the loop, which holds
// the bytes in the port's queue meanwhile. Bytes that come for the line while the transmitter
// goes off wait in the port's queue for the next turn: half-duplex protocols wait for the answer
// anyway, and a half-lowered transmitter must not carry them.
class TRs485Driver : public QObject, public TWriteGate {
    Q_OBJECT
public:
    // mode: the polarity and the delays; whether the receiver is on while sending is the
    // adapter's (wired) business here.
    TRs485Driver(TComPort &port, const platform::TRs485Mode &mode);
    // Bytes that have not left the device yet are thrown away, so that ending never waits for
    // the line.
    ~TRs485Driver() override;

    // Takes over the open port's writes and puts RTS at its idle level; the reason when the
    // device will not set RTS (the writes are taken over all the same). Again after each opening.
    QString Start();

    const platform::TRs485Mode &Mode() const { return mode_; }
    // Bursts sent and the transmitter turned off after them.
    qint64 Turns() const { return turns_; }
    // The transmitter is on or going off: bytes for the line wait.
    bool Busy() const { return state_ != State::Idle; }
    // Why the start or the last turn could not drive RTS or drain; empty once one could again.
    QString Trouble() const { return trouble_; }

signals:
    // The transmitter is off after a burst: the bus is the devices'.
    void Released();
    // A turn failed to drive RTS or to drain (reason), or turns work again (empty), said once
    // each time it changes.
    void TroubleChanged(const QString &reason);

private:
    enum class State { Idle, Raising, Sending, Lowering };

    bool MayWrite() override;
    void Emptied() override;
    void BeginTurn();
    void TurnDone(const QString &trouble);
    void Note(const QString &trouble);
    // The worker: drains, waits the delay after, and lowers RTS, one turn at a time.
    void Work();

    TComPort &port_;
    const platform::TRs485Mode mode_;
    State state_ = State::Idle;
    TPreciseTimer before_;
    qint64 turns_ = 0;
    QString trouble_;
    QString raiseTrouble_;

    std::mutex mutex_;
    std::condition_variable wake_;
    // A handle of its own on the device for the turn in hand (the port may close meanwhile).
    qintptr job_ = -1;
    bool stopping_ = false;
    std::thread worker_;
};

#pragma once

#include "linesettings.h"
#include "readhold.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QString>

#include <memory>

// Decides when bytes queued for the line may go to the device, and hears when the device has
// taken them all: RS-485 direction control turns its transmitter on first and off after.
class TWriteGate {
public:
    virtual ~TWriteGate() = default;
    // Bytes wait for the device: true when they may go now. After false the gate calls the port's
    // ResumeOutput once they may.
    virtual bool MayWrite() = 0;
    // The device has taken every queued byte (they may still be on their way out of it), or the
    // queue was thrown away.
    virtual void Emptied() = 0;
};

// The serial line of the bridge: one port driven by its line settings (by default 8 data bits, no
// parity, one stop bit, no flow control, DTR and RTS inactive), with every NUL byte received from
// the line dropped unless it is told to keep them.
// It never blocks: writes are queued and drained as the line takes them, and a port whose
// device goes away is closed and reported once through OnLost.
// The name "loop://" opens a built-in echo device: what is written comes back as received bytes,
// through the same queues, NUL rule and events as a real line.
class TComPort : public QObject {
    Q_OBJECT
public:
    // Bytes held for the reader before the port stops taking more from the device.
    static constexpr qint64 InputQueueBytes = 64 * 1024;
    static inline const QString LoopName = QStringLiteral("loop://");

    explicit TComPort(QObject *parent = nullptr);
    ~TComPort() override;

    qint32 BaudRate() const { return line_.baudRate; }
    // Stores the rate and applies it to an open port; false when the open port refuses it.
    bool SetBaudRate(qint32 rate);

    const TLineSettings &LineSettings() const { return line_; }
    // Stores the settings and applies them to an open port, all or nothing: when the open port
    // refuses one, the settings in force before stay in force, and ErrorString() names the
    // setting and the system's reason.
    bool SetLineSettings(const TLineSettings &settings);
    // What the device refused at the last failed Open or SetLineSettings: the rate, another
    // setting, or nothing (the failure was no refusal, or there was none).
    enum class Refusal { None, Rate, Setting };
    Refusal LastRefusal() const { return refusal_; }
    // NUL bytes from the line are passed on like any other byte rather than dropped.
    void SetKeepNul(bool keep) { keepNul_ = keep; }
    bool KeepNul() const { return keepNul_; }
    // Holds the line in the break state, or ends it. False when the device refuses.
    bool SetBreak(bool on);
    // The modem lines as the device reports them; empty for a device without them.
    QSerialPort::PinoutSignals ModemLines() const;
    // Throws away what waits for the line, what was received and not yet read, or both.
    void Purge(bool toLine, bool fromLine);

    QString Port() const { return port_; }
    // Stores the name; an open port is closed and the new one opened at once.
    // False when that opening fails, leaving the port closed.
    bool SetPort(const QString &name);

    // Opens the named device for exclusive use; true at once when already open.
    bool Open();
    void Close();
    bool Connected() const { return serial_.isOpen() || loopOpen_; }
    // True when the open device waits for its reader instead of losing what it delivers, so
    // that received bytes may be left unread without loss: the echo device.
    bool HoldsBack() const { return loopOpen_; }

    // The reason of the last failed Open, SetPort, SetBaudRate or of a lost device.
    QString ErrorString() const { return errorString_; }

    // Takes up to maxBytes of the received bytes.
    QByteArray Read(qint64 maxBytes);
    // Received bytes waiting to be read.
    qint64 BytesAvailable() const { return rxQueue_.size(); }
    // True when the device has delivered bytes the event loop has not brought in yet: a timer
    // that ends a frame asks, so that bytes which came in time are not cut off only because
    // the timer's turn came before theirs. Such a reader frames by time, which held reads would
    // cut: from the first call on, the line's reads are no longer held.
    bool InputWaiting();
    // NUL bytes dropped from what the line sent, since the port was made.
    qint64 DroppedNuls() const { return droppedNuls_; }
    // Queues bytes for the line; they drain in the background.
    void Write(const QByteArray &data);
    // Hands the device what it takes at once and queues the rest only while no more than
    // queueLimit bytes wait for the line; returns the bytes of data taken (the rest stays the
    // caller's).
    qint64 WriteUpTo(const QByteArray &data, qint64 queueLimit);
    // Bytes queued for the line and not yet taken by the device.
    qint64 BytesToWrite() const;
    // Lets gate hold queued bytes back (with the platform's direct writes; nothing elsewhere);
    // nullptr, the default, lets them go at once. The gate must outlive its use here.
    void SetWriteGate(TWriteGate *gate) { gate_ = gate; }
    // The gate lets the bytes it held go to the device now.
    void ResumeOutput();
    // While the line streams, reads wait up to budget after each other so that each takes several
    // of the device's pieces; the first bytes after a quiet spell are read at once. Zero: every
    // piece is read as it comes.
    void SetReadHold(std::chrono::microseconds budget) { hold_.SetBudget(budget); }
    // The open device's own handle, for the platform's calls; -1 when closed or the echo device.
    qintptr Handle() const { return serial_.isOpen() ? serial_.handle() : -1; }

    // The device a port name stands for: "COM1".. are the first serial ports, a name that
    // starts with "/" is a path, any other name is looked up among the devices.
    static QString DevicePath(const QString &name);

signals:
    // Received bytes are waiting; count is all of them, earlier unread ones included.
    void OnRxChar(qint64 count);
    // The device accepted some queued bytes; pending is what still waits for the line.
    void OnTxProgress(qint64 pending);
    // The device went away (unplugged, hung up); the port is already closed.
    void OnLost(const QString &reason);
    // The line sent a break (on a device whose driver counts them), with the bytes just told.
    void OnLineBreak();

private:
    void PullInput();
    void SchedulePull();
    void HandleError(QSerialPort::SerialPortError error);
    void ScheduleLoss(const QString &reason);
    void HandleLoss();
    void FlushOutput();
    void ReportWriteFailure(const QString &reason);
    void AppendReceived(QByteArray chunk);
    // Reads on from the device after the port delivered lastRead bytes.
    void ReadAhead(qsizetype lastRead);
    // Notes a break when bytes, just received, hold the NUL byte that a counted break leaves.
    void LookForBreak(const char *bytes, qsizetype size);
    // Removes the NUL bytes of bytes from index from on, counting them.
    void DropNuls(QByteArray &bytes, qsizetype from);
    void LoopTransfer();
    bool GateOpen() { return !gate_ || gate_->MayWrite(); }

    // Applies line to the open device (or stores it for the next opening of a closed one); the
    // first setting refused, named with its value ("parity mark"), if any.
    struct Refused {
        Refusal what = Refusal::None;
        QString setting;
        // Why, when the port itself gives no reason.
        QString reason;
    };
    Refused ApplyLine(const TLineSettings &line);
    // Keeps what the device refused and its reason for LastRefusal and ErrorString.
    void NoteRefusal(const Refused &refused);
    void ApplyModemLines();

    QSerialPort serial_;
    QString port_ = QStringLiteral("COM1");
    TLineSettings line_;
    QString errorString_;
    Refusal refusal_ = Refusal::None;
    bool keepNul_ = false;
    QByteArray rxQueue_;
    qint64 droppedNuls_ = 0;
    // Breaks the driver had counted at the last look; -1 where it counts none.
    qint64 breaksCounted_ = -1;
    bool breaksPending_ = false;
    // Bytes for the line from txHead_ on, written as the device takes them (with the platform's
    // direct writes; without them the port's own queue holds the bytes).
    QByteArray txQueue_;
    qsizetype txHead_ = 0;
    std::unique_ptr<QSocketNotifier> txNotifier_;
    TWriteGate *gate_ = nullptr;
    bool opening_ = false;
    bool pullScheduled_ = false;
    bool lossScheduled_ = false;
    // The echo device: bytes written and not yet looped back.
    bool loopOpen_ = false;
    bool loopScheduled_ = false;
    QByteArray loopLine_;
    TReadHold hold_;
};

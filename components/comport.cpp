#include "comport.h"

#include "linetexts.h"
#include "platform.h"

#include <algorithm>
#include <cstring>
#include <limits>

TComPort::TComPort(QObject *parent) : QObject(parent) {
    connect(&serial_, &QSerialPort::readyRead, this, &TComPort::PullInput);
    connect(&serial_, &QSerialPort::bytesWritten, this,
            [this](qint64) { emit OnTxProgress(serial_.bytesToWrite()); });
    connect(&serial_, &QSerialPort::errorOccurred, this, &TComPort::HandleError);
    hold_.Attach(&serial_);
}

TComPort::~TComPort() { Close(); }

QString TComPort::DevicePath(const QString &name) { return platform::DevicePath(name); }

bool TComPort::SetBaudRate(qint32 rate) {
    if (rate == line_.baudRate)
        return true;
    TLineSettings settings = line_;
    settings.baudRate = rate;
    return SetLineSettings(settings);
}

bool TComPort::SetLineSettings(const TLineSettings &settings) {
    refusal_ = Refusal::None;
    if (settings == line_)
        return true;
    const TLineSettings before = line_;
    line_ = settings;
    if (!serial_.isOpen())
        return true;
    if (const Refused refused = ApplyLine(line_); refused.what != Refusal::None) {
        NoteRefusal(refused);
        line_ = before;
        ApplyLine(line_);
        serial_.clearError();
        return false;
    }
    ApplyModemLines();
    return true;
}

void TComPort::NoteRefusal(const Refused &refused) {
    refusal_ = refused.what;
    // The device is named: a service runs many, and the setting alone does not say whose.
    errorString_ = refused.setting + QStringLiteral(": ") +
                   (refused.reason.isEmpty() ? serial_.errorString() : refused.reason) +
                   QStringLiteral(" (on %1)").arg(Port());
    serial_.clearError();
}

TComPort::Refused TComPort::ApplyLine(const TLineSettings &line) {
    using namespace linetexts;
    if (!serial_.setBaudRate(line.baudRate))
        return {Refusal::Rate, QStringLiteral("baud rate %1").arg(line.baudRate), {}};
    if (!serial_.setDataBits(line.dataBits))
        return {Refusal::Setting, QStringLiteral("data bits ") + DataBitsName(line.dataBits), {}};
    if (!serial_.setParity(line.parity))
        return {Refusal::Setting, QStringLiteral("parity ") + ParityName(line.parity), {}};
    // Qt leaves the mark/space bit (and the odd bit, going to none) of an earlier parity behind.
    if (serial_.isOpen() && line.parity != QSerialPort::MarkParity &&
        line.parity != QSerialPort::SpaceParity)
        platform::ClearStaleParityBits(serial_.handle(), line.parity == QSerialPort::OddParity);
    // Qt would quietly set one stop bit instead.
    if (line.stopBits == QSerialPort::OneAndHalfStop && !platform::HasOneAndHalfStopBits())
        return {Refusal::Setting, QStringLiteral("stop bits 1.5"),
                QStringLiteral("not available on this system (1 or 2 are)")};
    if (!serial_.setStopBits(line.stopBits))
        return {Refusal::Setting, QStringLiteral("stop bits ") + StopBitsName(line.stopBits), {}};
    if (!serial_.setFlowControl(line.flow))
        return {Refusal::Setting, QStringLiteral("flow control ") + FlowName(line.flow), {}};
    return {};
}

void TComPort::ApplyModemLines() {
    // A pseudo-terminal has no modem lines: these fail there, and that is fine.
    serial_.setDataTerminalReady(line_.dtr);
    if (line_.flow != QSerialPort::HardwareControl)
        serial_.setRequestToSend(line_.rts);
    serial_.clearError();
}

bool TComPort::SetBreak(bool on) {
    if (!serial_.isOpen())
        return loopOpen_;
    const bool done = serial_.setBreakEnabled(on);
    serial_.clearError();
    return done;
}

QSerialPort::PinoutSignals TComPort::ModemLines() const {
    if (!serial_.isOpen())
        return {};
    auto &port = const_cast<QSerialPort &>(serial_);
    const QSerialPort::PinoutSignals lines = port.pinoutSignals();
    port.clearError();
    return lines;
}

void TComPort::Purge(bool toLine, bool fromLine) {
    if (toLine) {
        txQueue_.clear();
        txHead_ = 0;
        if (txNotifier_)
            txNotifier_->setEnabled(false);
        loopLine_.clear();
    }
    if (fromLine)
        rxQueue_.clear();
    if (serial_.isOpen()) {
        QSerialPort::Directions directions;
        if (toLine)
            directions |= QSerialPort::Output;
        if (fromLine)
            directions |= QSerialPort::Input;
        serial_.clear(directions);
        serial_.clearError();
    }
    if (toLine) {
        if (gate_)
            gate_->Emptied();
        emit OnTxProgress(BytesToWrite());
    }
}

bool TComPort::SetPort(const QString &name) {
    if (name == port_)
        return true;
    port_ = name;
    if (!Connected())
        return true;
    Close();
    return Open();
}

bool TComPort::Open() {
    if (Connected())
        return true;
    if (port_ == LoopName) {
        loopOpen_ = true;
        return true;
    }
    if (port_.isEmpty()) {
        errorString_ = QStringLiteral("No port name given");
        return false;
    }
    serial_.setPortName(DevicePath(port_));
    // The device opens with the classic settings, which every device takes, and gets its own
    // ones once open, so that a setting it refuses is told apart from a device that cannot be
    // opened.
    ApplyLine(TLineSettings{});
    serial_.setReadBufferSize(InputQueueBytes);

    opening_ = true;
    refusal_ = Refusal::None;
    bool opened = serial_.open(QIODevice::ReadWrite);
    if (!opened) {
        errorString_ = serial_.errorString();
        // Qt calls a lock another process holds a permission error, which sends people to the
        // device's group; the lock file tells who holds the device.
        if (serial_.error() == QSerialPort::PermissionError)
            if (const auto holder = platform::HolderOfDeviceLock(DevicePath(port_)))
                errorString_ = holder->program.isEmpty()
                                   ? QStringLiteral("Device in use by process %1").arg(holder->pid)
                                   : QStringLiteral("Device in use by process %1 (%2)")
                                         .arg(holder->pid)
                                         .arg(holder->program);
    } else if (const Refused refused = ApplyLine(line_); refused.what != Refusal::None) {
        NoteRefusal(refused);
        // Closing gives the device back the settings it had before we opened it.
        serial_.close();
        opened = false;
    } else {
        ApplyModemLines();
        platform::RequestLowLatency(serial_.handle());
        breaksCounted_ = platform::BreaksReceived(serial_.handle());
        if (platform::DirectIo) {
            txNotifier_ =
                std::make_unique<QSocketNotifier>(serial_.handle(), QSocketNotifier::Write);
            txNotifier_->setEnabled(false);
            connect(txNotifier_.get(), &QSocketNotifier::activated, this, &TComPort::FlushOutput);
        }
    }
    serial_.clearError();
    opening_ = false;
    lossScheduled_ = false;
    return opened;
}

void TComPort::Close() {
    hold_.Forget();
    rxQueue_.clear();
    breaksCounted_ = -1;
    breaksPending_ = false;
    txNotifier_.reset();
    txQueue_.clear();
    txHead_ = 0;
    loopLine_.clear();
    loopOpen_ = false;
    if (gate_)
        gate_->Emptied();
    if (serial_.isOpen())
        serial_.close();
    serial_.clearError();
}

QByteArray TComPort::Read(qint64 maxBytes) {
    QByteArray taken;
    if (maxBytes >= rxQueue_.size()) {
        taken = std::move(rxQueue_);
        rxQueue_ = QByteArray();
    } else if (maxBytes > 0) {
        taken = rxQueue_.first(maxBytes);
        rxQueue_.remove(0, maxBytes);
    }
    // Input held back by a full queue raises no new readyRead: fetch it ourselves.
    const bool moreWaiting =
        loopOpen_ ? !loopLine_.isEmpty() : serial_.isOpen() && serial_.bytesAvailable() > 0;
    if (!taken.isEmpty() && moreWaiting)
        SchedulePull();
    return taken;
}

void TComPort::Write(const QByteArray &data) {
    WriteUpTo(data, std::numeric_limits<qint64>::max());
}

qint64 TComPort::WriteUpTo(const QByteArray &data, qint64 queueLimit) {
    const auto fitting = [&](qint64 waiting, qint64 size) {
        return std::clamp<qint64>(queueLimit - waiting, 0, size);
    };
    if (loopOpen_) {
        const qint64 taken = fitting(loopLine_.size(), data.size());
        if (taken > 0) {
            loopLine_.append(data.constData(), taken);
            SchedulePull();
        }
        return taken;
    }
    if (!serial_.isOpen() || data.isEmpty())
        return 0;
    if (!platform::DirectIo) {
        const qint64 taken = fitting(serial_.bytesToWrite(), data.size());
        return taken > 0 ? std::max<qint64>(serial_.write(data.constData(), taken), 0) : 0;
    }
    // With nothing queued ahead of them the bytes go to the device now, rather than a turn of
    // the event loop later; what it does not take waits in our queue, whose allocation is kept
    // from one write to the next.
    qsizetype written = 0;
    if (txHead_ == txQueue_.size() && !lossScheduled_ && GateOpen()) {
        const platform::WriteResult put =
            platform::WriteNow(serial_.handle(), data.constData(), data.size());
        if (put.failed)
            ReportWriteFailure(put.reason);
        written = put.taken;
    }
    const qint64 queued = fitting(txQueue_.size() - txHead_, data.size() - written);
    if (queued > 0) {
        if (txHead_ > 0) {
            txQueue_.remove(0, txHead_);
            txHead_ = 0;
        }
        txQueue_.append(data.constData() + written, queued);
        txNotifier_->setEnabled(!lossScheduled_ && GateOpen());
    } else if (written > 0 && gate_ && txHead_ == txQueue_.size()) {
        gate_->Emptied();
    }
    return written + queued;
}

void TComPort::FlushOutput() {
    const platform::WriteResult put = platform::WriteNow(
        serial_.handle(), txQueue_.constData() + txHead_, txQueue_.size() - txHead_);
    if (put.failed) {
        ReportWriteFailure(put.reason);
        return;
    }
    txHead_ += put.taken;
    if (txHead_ == txQueue_.size()) {
        txQueue_.resize(0);
        txHead_ = 0;
        txNotifier_->setEnabled(false);
        if (gate_)
            gate_->Emptied();
    }
    emit OnTxProgress(BytesToWrite());
}

void TComPort::ResumeOutput() {
    // At once rather than at the next turn of the event loop: the line is ready for them now.
    if (txNotifier_ && txHead_ < txQueue_.size() && !lossScheduled_)
        FlushOutput();
}

void TComPort::ReportWriteFailure(const QString &reason) {
    // The device is gone or broken. What waits for it is lost with it when the port closes; until
    // then it still counts as waiting, so that the bridge takes no more from the client.
    txNotifier_->setEnabled(false);
    ScheduleLoss(QStringLiteral("Write failed: ") + reason);
}

bool TComPort::InputWaiting() {
    hold_.SetBudget(std::chrono::microseconds(0));
    return serial_.isOpen() && platform::InputWaiting(serial_.handle()) > 0;
}

qint64 TComPort::BytesToWrite() const {
    if (loopOpen_)
        return loopLine_.size();
    if (!serial_.isOpen())
        return 0;
    return serial_.bytesToWrite() + (txQueue_.size() - txHead_);
}

void TComPort::DropNuls(QByteArray &bytes, qsizetype from) {
    if (std::memchr(bytes.constData() + from, '\0', size_t(bytes.size() - from)) != nullptr) {
        const auto kept = std::remove(bytes.begin() + from, bytes.end(), '\0');
        droppedNuls_ += bytes.end() - kept;
        bytes.erase(kept, bytes.end());
    }
}

void TComPort::LookForBreak(const char *bytes, qsizetype size) {
    // Only a NUL byte can be a break, and only a driver that counts them tells which it was.
    if (breaksCounted_ < 0 || size <= 0 || std::memchr(bytes, '\0', size_t(size)) == nullptr)
        return;
    const qint64 counted = platform::BreaksReceived(serial_.handle());
    if (counted > breaksCounted_)
        breaksPending_ = true;
    if (counted >= 0)
        breaksCounted_ = counted;
}

void TComPort::AppendReceived(QByteArray chunk) {
    LookForBreak(chunk.constData(), chunk.size());
    if (!keepNul_)
        DropNuls(chunk, 0);
    if (rxQueue_.isEmpty())
        rxQueue_ = std::move(chunk);
    else
        rxQueue_.append(chunk);
}

void TComPort::LoopTransfer() {
    // The echo device takes written bytes only as fast as its reader makes room for them.
    const qint64 room = InputQueueBytes - rxQueue_.size();
    if (room <= 0 || loopLine_.isEmpty())
        return;
    if (loopLine_.size() <= room) {
        AppendReceived(std::move(loopLine_));
        loopLine_ = QByteArray();
    } else {
        AppendReceived(loopLine_.first(room));
        loopLine_.remove(0, room);
    }
    emit OnTxProgress(loopLine_.size());
}

void TComPort::PullInput() {
    pullScheduled_ = false;
    if (loopOpen_) {
        LoopTransfer();
    } else if (serial_.isOpen()) {
        const qsizetype queued = rxQueue_.size();
        while (rxQueue_.size() < InputQueueBytes && serial_.bytesAvailable() > 0) {
            // Asking for exactly what the port holds lets it hand over its buffer uncopied.
            QByteArray chunk =
                serial_.read(std::min(serial_.bytesAvailable(), InputQueueBytes - rxQueue_.size()));
            if (chunk.isEmpty())
                break;
            AppendReceived(std::move(chunk));
        }
        const qsizetype pulled = rxQueue_.size() - queued;
        hold_.SetRate(BytesPerSecond(line_));
        hold_.Took(pulled);
        // A held line is read again once the hold ends, with whatever came meanwhile.
        if (!hold_.Holding())
            ReadAhead(pulled);
    } else {
        return;
    }
    if (!rxQueue_.isEmpty())
        emit OnRxChar(rxQueue_.size());
    // Told after the bytes it came with, which the reader may have taken by now.
    if (breaksPending_) {
        breaksPending_ = false;
        emit OnLineBreak();
    }
}

void TComPort::ReadAhead(qsizetype lastRead) {
    if (!platform::DirectIo)
        return;
    // A full chunk from the port means the device had more coming: take what has arrived since
    // in this same turn, up to the queue's limit, so that one event and one send to the client
    // carry it all instead of one per chunk. A short chunk means a quiet line, not worth another
    // system call. Errors, hangups and end of file are left to the port's own next read, which
    // reports them as usual.
    constexpr qsizetype QuietLineBytes = 512;
    while (lastRead >= QuietLineBytes && rxQueue_.size() < InputQueueBytes) {
        const qsizetype before = rxQueue_.size();
        if (rxQueue_.capacity() < InputQueueBytes)
            rxQueue_.reserve(InputQueueBytes);
        rxQueue_.resize(InputQueueBytes);
        lastRead =
            platform::ReadNow(serial_.handle(), rxQueue_.data() + before, InputQueueBytes - before);
        rxQueue_.resize(before + lastRead);
        LookForBreak(rxQueue_.constData() + before, lastRead);
        if (!keepNul_)
            DropNuls(rxQueue_, before);
    }
}

void TComPort::SchedulePull() {
    if (pullScheduled_)
        return;
    pullScheduled_ = true;
    QMetaObject::invokeMethod(this, &TComPort::PullInput, Qt::QueuedConnection);
}

void TComPort::HandleError(QSerialPort::SerialPortError error) {
    if (opening_ || !serial_.isOpen())
        return;
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
        ScheduleLoss(serial_.errorString());
        break;
    default:
        break;
    }
}

void TComPort::ScheduleLoss(const QString &reason) {
    // The port keeps signalling until it is closed; close it outside Qt's own handler.
    if (lossScheduled_)
        return;
    lossScheduled_ = true;
    errorString_ = reason;
    QMetaObject::invokeMethod(this, &TComPort::HandleLoss, Qt::QueuedConnection);
}

void TComPort::HandleLoss() {
    if (!lossScheduled_ || !serial_.isOpen())
        return;
    const QString reason = errorString_;
    Close();
    emit OnLost(reason);
}

#include "bridge.h"

#include "texts.h"

#include <QFileInfo>

#include <cmath>

using texts::TimeStamp;

namespace {
const QString StartCaption = QStringLiteral("Start");
const QString StopCaption = QStringLiteral("Stop");

// Why a port could not be opened, as the system said it, with a hint when joining the group that
// owns the device would give access to it.
QString OpenFailureReason(const TComPort &port) {
    QString reason = port.ErrorString();
    const QFileInfo device(TComPort::DevicePath(port.Port()));
    const auto groupReadWrite = QFile::ReadGroup | QFile::WriteGroup;
    if (device.exists() && !(device.isReadable() && device.isWritable()) &&
        (device.permissions() & groupReadWrite) == groupReadWrite && !device.group().isEmpty()) {
        reason += QStringLiteral(": join the group \"%1\" that owns %2 (sudo usermod -aG %1 $USER), "
                                 "then log in again")
                      .arg(device.group(), device.filePath());
    }
    return reason;
}
} // namespace

TBridge::TBridge(TFormView &view, QObject *parent) : QObject(parent), view_(view) {
    connect(&ServerSocket1, &TServerSocket::OnClientConnect, this,
            &TBridge::ServerSocket1ClientConnect);
    connect(&ServerSocket1, &TServerSocket::OnClientDisconnect, this,
            &TBridge::ServerSocket1ClientDisconnect);
    connect(&ServerSocket1, &TServerSocket::OnClientHalfClose, this,
            &TBridge::ServerSocket1ClientHalfClose);
    connect(&ServerSocket1, &TServerSocket::OnClientRead, this, &TBridge::ServerSocket1ClientRead);
    connect(&ServerSocket1, &TServerSocket::OnClientWrite, this, &TBridge::ServerSocket1ClientWrite);
    connect(&ComPort, &TComPort::OnRxChar, this, &TBridge::ComPortRxChar);
    connect(&ComPort, &TComPort::OnLost, this, &TBridge::ComPortLost);
    connect(&ComPort, &TComPort::OnTxProgress, this, [this](qint64 pending) {
        if (pending <= SerialBacklogBytes)
            ResumeClientToSerial();
    });
    halfClosedCheck_.setSingleShot(true);
    connect(&halfClosedCheck_, &QTimer::timeout, this, &TBridge::EndHalfClosedClient);
    Timer1.setInterval(1000);
    connect(&Timer1, &QTimer::timeout, this, &TBridge::Timer1Timer);
    Timer1.start();
}

bool TBridge::Running() const { return view_.StartStopCaption() != StartCaption; }

void TBridge::AddDisplayLine(const QString &text) {
    view_.DisplayBeginUpdate();
    if (view_.DisplayLineCount() > DisplayMaxLines)
        view_.DisplayDeleteFirstLines(DisplayTrimLines);
    view_.DisplayAppendLine(text);
    view_.DisplayEndUpdate();
}

void TBridge::bsSkinButton1Click() { view_.DisplayClear(); }

void TBridge::btnStartStopClick() {
    if (Running())
        Stop();
    else
        Start();
}

QString TBridge::TcpUartText() const {
    return QStringLiteral("Server TCP(") + view_.PortText() + QStringLiteral(") <-->") +
           QStringLiteral(" UART(") + view_.UARTportText() + QStringLiteral(")");
}

void TBridge::ReportTcpError() {
    AddDisplayLine(QStringLiteral("Port: ") + view_.PortText() +
                   QStringLiteral(" ..busy...or TCP errors!!"));
}

void TBridge::ReportComError() {
    AddDisplayLine(QStringLiteral("COMerror: ") + view_.UARTportText() +
                   QStringLiteral(" ..busy...or wrong port !!"));
    if (const QString reason = OpenFailureReason(ComPort); !reason.isEmpty())
        AddDisplayLine(reason);
}

void TBridge::Start() {
    if (const qint32 rate = texts::BaudForIndex(view_.PortBaudIndex());
        rate != 0 && !ComPort.SetBaudRate(rate)) {
        ReportTcpError();
        return;
    }
    // A port that cannot be opened is a serial error, also when it replaces an open one.
    if (!ComPort.SetPort(view_.UARTportText()) || !ComPort.Open()) {
        ReportComError();
        return;
    }
    serialLost_ = false;

    // Checked before any conversion: a listener would silently wrap 70000 to 4464.
    const double value = view_.PortValue();
    if (!std::isfinite(value) || std::llround(value) < 1 || std::llround(value) > 65535 ||
        !ServerSocket1.SetPort(std::llround(value)) || !ServerSocket1.SetActive(true)) {
        ReportTcpError();
        return;
    }

    view_.SetWindowCaption(TcpUartText());
    AddDisplayLine(TcpUartText() + QStringLiteral(" .. started ") + TimeStamp());
    view_.SetStartStopCaption(StopCaption);

    // Bytes that waited while we were stopped go with the next byte that arrives; once the
    // port's queue is full no further byte can arrive, so they go now.
    if (ComPort.BytesAvailable() >= TComPort::InputQueueBytes)
        ComPortRxChar(ComPort.BytesAvailable());
}

void TBridge::Stop() {
    view_.SetStartStopCaption(StartCaption);
    ServerSocket1.SetActive(false);
    view_.SetWindowCaption(TcpUartText() + QStringLiteral(" stopped !!"));
    AddDisplayLine(QStringLiteral("TCP/UART Server stopped !!"));
    admitted_ = nullptr;
}

QString TBridge::ClientText(const TClientConnection *socket) {
    return socket->LocalHostName() + QStringLiteral("/") + socket->RemoteAddress() +
           QStringLiteral(" ") + TimeStamp();
}

void TBridge::ServerSocket1ClientConnect(TClientConnection *socket) {
    if (admitted_) {
        socket->Close();
        return;
    }
    AddDisplayLine(QStringLiteral("Client connected :") + ClientText(socket));
    admitted_ = socket;
    socket->EnableKeepAlive();
    socket->KeepSendingAfterEof();
}

void TBridge::ServerSocket1ClientDisconnect(TClientConnection *socket) {
    if (socket != admitted_)
        return;
    // What the client sent before it left still goes to the line.
    if (ComPort.Connected())
        ComPort.Write(socket->ReceiveAll());
    admitted_ = nullptr;
    AddDisplayLine(QStringLiteral("Client disonnected :") + ClientText(socket));
}

void TBridge::ServerSocket1ClientHalfClose(TClientConnection *socket) {
    if (socket != admitted_) {
        socket->Close();
        return;
    }
    // Everything the client sent before its end of stream goes to the line; the line's answer
    // goes to the client until the line falls quiet.
    if (ComPort.Connected())
        ComPort.Write(socket->ReceiveAll());
    serialToHalfClosed_.start();
    halfClosedLimit_.setRemainingTime(HalfClosedMaxMs);
    halfClosedCheck_.start(HalfClosedQuietMs);
}

void TBridge::EndHalfClosedClient() {
    if (!admitted_ || !admitted_->ReadEnded())
        return;
    const qint64 quietMs = serialToHalfClosed_.elapsed();
    const bool answered = quietMs >= HalfClosedQuietMs && admitted_->BytesToSend() == 0;
    if (answered || halfClosedLimit_.hasExpired()) {
        admitted_->Close();
        return;
    }
    // Bytes still queued for the client are given a little longer to go, up to the limit.
    constexpr qint64 QueuedRecheckMs = 50;
    const qint64 waitMs =
        quietMs < HalfClosedQuietMs ? HalfClosedQuietMs - quietMs : QueuedRecheckMs;
    halfClosedCheck_.start(int(std::min(waitMs, halfClosedLimit_.remainingTime())));
}

void TBridge::ServerSocket1ClientRead(TClientConnection *socket) {
    if (socket != admitted_) {
        socket->ReceiveAll();
        return;
    }
    // Leaving the bytes unread lets TCP hold the client back until the line catches up
    // or the lost port returns.
    if (!ComPort.Connected() || ComPort.BytesToWrite() > SerialBacklogBytes)
        return;
    socket->ReceiveAll(clientToSerial_);
    ComPort.Write(clientToSerial_);
}

void TBridge::ResumeClientToSerial() {
    if (admitted_ && admitted_->BytesAvailable() > 0)
        ServerSocket1ClientRead(admitted_);
}

void TBridge::ComPortRxChar(qint64 count) {
    if (!ComPort.Connected() || !ServerSocket1.Active())
        return;
    // A device that waits for its reader is read only as fast as the client takes the bytes.
    if (ComPort.HoldsBack() && admitted_)
        count = qMin(count, admitted_->SendRoom());
    if (count <= 0)
        return;
    const QByteArray data = ComPort.Read(count);
    const qint64 received = data.size();
    rxBytes_ += received;
    totalRxBytes_ += received;
    view_.SetCounter(totalRxBytes_);
    if (admitted_)
        droppedToClient_ += received - admitted_->Send(data);
    // A send may have ended the connection. A half-closed client is answered while the line talks.
    if (admitted_ && admitted_->ReadEnded())
        serialToHalfClosed_.start();
}

void TBridge::ServerSocket1ClientWrite(TClientConnection *socket) {
    if (socket == admitted_ && ComPort.HoldsBack() && ComPort.BytesAvailable() > 0)
        ComPortRxChar(ComPort.BytesAvailable());
}

void TBridge::ComPortLost() {
    AddDisplayLine(QStringLiteral("COMerror: ") + ComPort.Port() + QStringLiteral(" ..lost !! ") +
                   TimeStamp());
    serialLost_ = Running();
}

void TBridge::TryReopenSerial() {
    if (!ComPort.Open())
        return;
    serialLost_ = false;
    AddDisplayLine(QStringLiteral("UART(") + ComPort.Port() + QStringLiteral(") .. reopened ") +
                   TimeStamp());
    ResumeClientToSerial();
}

void TBridge::Timer1Timer() {
    view_.SetRateText(texts::Rate(rxBytes_));
    rxBytes_ = 0;
    if (droppedToClient_ > 0) {
        AddDisplayLine(QStringLiteral("TCP client too slow: %1 bytes dropped ").arg(droppedToClient_) +
                       TimeStamp());
        droppedToClient_ = 0;
    }
    if (serialLost_ && Running())
        TryReopenSerial();
    if (admitted_ && admitted_->UnansweredMs() >= VanishedClientMs)
        admitted_->Close();
}

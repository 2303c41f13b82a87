#include "bridge.h"

#include "texts.h"

#include <QFileInfo>

#include <algorithm>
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
    connect(&ServerSocket1, &TServerSocket::OnClientRead, this, &TBridge::ServerSocket1ClientRead);
    connect(&ServerSocket1, &TServerSocket::OnClientWrite, this, &TBridge::ServerSocket1ClientWrite);
    connect(&ComPort, &TComPort::OnRxChar, this, &TBridge::ComPortRxChar);
    connect(&ComPort, &TComPort::OnLost, this, &TBridge::ComPortLost);
    connect(&ComPort, &TComPort::OnTxProgress, this, [this](qint64 pending) {
        if (pending < SerialBacklogFor(ComPort.LineSettings()))
            ResumeClientToSerial();
    });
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

void TBridge::SetRfc2217(bool on) {
    EndTelnetSession();
    if (!on)
        rfc2217_.reset();
    else if (!rfc2217_)
        rfc2217_ = std::make_unique<TRfc2217Server>(
            ComPort, [this](const QString &line) { AddDisplayLine(line + u' ' + TimeStamp()); });
}

void TBridge::EndTelnetSession() {
    if (rfc2217_)
        rfc2217_->End();
}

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

void TBridge::ReportRefusedSetting() {
    if (ComPort.LastRefusal() == TComPort::Refusal::Rate)
        ReportTcpError();
    AddDisplayLine(ComPort.ErrorString());
}

TLineSettings TBridge::ChosenLine() const {
    TLineSettings line = view_.LineSettings();
    const qint32 rate = view_.PortBaudRate();
    line.baudRate = rate != 0 ? rate : ComPort.BaudRate();
    return line;
}

qint64 TBridge::SerialBacklogFor(const TLineSettings &line) {
    // A character on the line is a start bit, the data bits, the parity bit and the stop bits;
    // counted in half bits for one and a half stop bits.
    const qint64 stopHalfBits = line.stopBits == QSerialPort::TwoStop          ? 4
                                : line.stopBits == QSerialPort::OneAndHalfStop ? 3
                                                                               : 2;
    const qint64 frameHalfBits =
        2 * (1 + qint64(line.dataBits) + (line.parity == QSerialPort::NoParity ? 0 : 1)) +
        stopHalfBits;
    return std::clamp(2 * qint64(line.baudRate) / frameHalfBits, SerialBacklogMinBytes,
                      SerialBacklogBytes);
}

void TBridge::LineSettingsChanged() {
    ComPort.SetKeepNul(view_.KeepNul());
    if (!Running() || !ComPort.Connected())
        return;
    TLineSettings line = view_.LineSettings();
    line.baudRate = ComPort.BaudRate();
    if (!ComPort.SetLineSettings(line))
        AddDisplayLine(ComPort.ErrorString());
}

void TBridge::Start() {
    ComPort.SetKeepNul(view_.KeepNul());
    if (!ComPort.SetLineSettings(ChosenLine())) {
        ReportRefusedSetting();
        return;
    }
    // A port that cannot be opened is a serial error, also when it replaces an open one; one
    // that opens but refuses a setting is reported as that refusal.
    if (!ComPort.SetPort(view_.UARTportText()) || !ComPort.Open()) {
        if (ComPort.LastRefusal() != TComPort::Refusal::None)
            ReportRefusedSetting();
        else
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
    EndTelnetSession();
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
    if (rfc2217_)
        socket->Send(rfc2217_->Begin());
}

void TBridge::ServerSocket1ClientDisconnect(TClientConnection *socket) {
    if (socket != admitted_)
        return;
    // What the client sent before it left still goes to the line.
    if (ComPort.Connected() && rfc2217_)
        ClientToSerialTelnet(socket, socket->ReceiveAll());
    else if (ComPort.Connected())
        ComPort.Write(socket->ReceiveAll());
    admitted_ = nullptr;
    EndTelnetSession();
    AddDisplayLine(QStringLiteral("Client disonnected :") + ClientText(socket));
}

void TBridge::ServerSocket1ClientRead(TClientConnection *socket) {
    if (socket != admitted_) {
        socket->ReceiveAll();
        return;
    }
    // Leaving the bytes unread lets TCP hold the client back until the line catches up
    // or the lost port returns.
    if (!ComPort.Connected())
        return;
    const qint64 backlog = SerialBacklogFor(ComPort.LineSettings());
    // Each turn takes no more than the room left, and what the device does not take at once
    // counts against it.
    for (qint64 room;
         (room = backlog - ComPort.BytesToWrite()) > 0 && socket->BytesAvailable() > 0;) {
        socket->Receive(clientToSerial_, room);
        if (rfc2217_)
            ClientToSerialTelnet(socket, clientToSerial_);
        else
            ComPort.Write(clientToSerial_);
    }
}

void TBridge::ClientToSerialTelnet(TClientConnection *socket, const QByteArray &fromClient) {
    telnetToSerial_.clear();
    telnetToClient_.clear();
    rfc2217_->FromClient(fromClient, telnetToSerial_, telnetToClient_);
    ComPort.Write(telnetToSerial_);
    if (!telnetToClient_.isEmpty())
        socket->Send(telnetToClient_);
    // A resume, or line bytes held back for want of room, go now.
    if (socket == admitted_ && ComPort.BytesAvailable() > 0)
        ComPortRxChar(ComPort.BytesAvailable());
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
    // A Telnet client takes line bytes only when it has not suspended them, and only as many as
    // its send queue takes whole once escaped: the rest wait in the port.
    if (rfc2217_ && admitted_)
        count = rfc2217_->LineBytesWanted(count, admitted_->SendRoom());
    if (count <= 0)
        return;
    const QByteArray data = ComPort.Read(count);
    const qint64 received = data.size();
    rxBytes_ += received;
    totalRxBytes_ += received;
    view_.SetCounter(totalRxBytes_);
    if (admitted_ && rfc2217_) {
        telnetToClient_.clear();
        TRfc2217Server::ToClient(data, telnetToClient_);
        admitted_->Send(telnetToClient_);
    } else if (admitted_) {
        droppedToClient_ += received - admitted_->Send(data);
    }
}

void TBridge::ServerSocket1ClientWrite(TClientConnection *socket) {
    if (socket == admitted_ && (ComPort.HoldsBack() || rfc2217_) && ComPort.BytesAvailable() > 0)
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
    if (admitted_ && rfc2217_)
        admitted_->Send(rfc2217_->PollModemLines());
    if (admitted_ && admitted_->UnansweredMs() >= VanishedClientMs)
        admitted_->Close();
}

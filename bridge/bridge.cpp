#include "bridge.h"

#include "texts.h"
#include "tlsconfig.h"

#include <QFileInfo>
#include <QNetworkInterface>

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
    connect(&ServerSocket1, &TServerSocket::OnClientHalfClose, this,
            &TBridge::ServerSocket1ClientHalfClose);
    connect(&ServerSocket1, &TServerSocket::OnClientRead, this, &TBridge::ClientReady);
    connect(&ServerSocket1, &TServerSocket::OnClientWrite, this, &TBridge::ServerSocket1ClientWrite);
    connect(&ComPort, &TComPort::OnRxChar, this, &TBridge::LineReady);
    connect(&ComPort, &TComPort::OnLost, this, &TBridge::ComPortLost);
    connect(&ComPort, &TComPort::OnTxProgress, this, [this](qint64 pending) {
        if (pending <= SerialBacklogFor(ComPort.LineSettings()) / 2)
            ResumeClientToSerial();
    });
    connect(&ServerSocket1, &TServerSocket::OnClientRefused, this, [this](const QString &address) {
        ++counters_.refusedNotAllowed;
        if (const QString line = refusals_.Refused(address, TimeStamp()); !line.isEmpty())
            AddDisplayLine(line);
        ArmTick();
    });
    connect(&ServerSocket1, &TServerSocket::OnClientHandshakeFailed, this,
            [this](const QString &address, const QString &reason) {
                ++counters_.refusedTls;
                const QString line =
                    failedHandshakes_.Refused(address, TimeStamp(), u'(' + reason + u')');
                if (!line.isEmpty())
                    AddDisplayLine(line);
                ArmTick();
            });
    connect(&ServerSocket1, &TServerSocket::OnClientHandshakeBegun, this, &TBridge::ArmTick);
    lineWay_.run = [this](qint64 budget) { return LineTurn(budget); };
    clientWay_.run = [this](qint64 budget) { return ClientTurn(budget); };
    halfClosedCheck_.setSingleShot(true);
    connect(&halfClosedCheck_, &QTimer::timeout, this, &TBridge::EndHalfClosedClient);
    Timer1.setInterval(1000);
    connect(&Timer1, &QTimer::timeout, this, &TBridge::Timer1Timer);
    Timer1.start();
    rates_.Sample(TRateHistory::NowMs(), Totals());
}

TBridge::~TBridge() { SetFairShare(nullptr); }

void TBridge::SetFairShare(TFairShare *share) {
    if (share_) {
        share_->Forget(lineWay_);
        share_->Forget(clientWay_);
    }
    share_ = share;
}

void TBridge::LineReady(qint64 count) {
    if (!share_ || !share_->Defer(lineWay_, count))
        ComPortRxChar(count);
}

void TBridge::ClientReady(TClientConnection *socket) {
    if (!share_ || socket != admitted_ || !share_->Defer(clientWay_, socket->BytesAvailable()))
        ServerSocket1ClientRead(socket);
}

bool TBridge::LineTurn(qint64 budget) {
    const qint64 before = ComPort.BytesAvailable();
    if (before > 0)
        ComPortRxChar(std::min(before, budget));
    const qint64 after = ComPort.BytesAvailable();
    return after > 0 && after < before;
}

bool TBridge::ClientTurn(qint64 budget) {
    if (!admitted_ || ServerSocket1ClientRead(admitted_, budget) == 0)
        return false;
    // More waits, and the line has room for it; else the line's progress brings it back.
    return admitted_ && admitted_->BytesAvailable() > 0 &&
           ComPort.BytesToWrite() <= SerialBacklogFor(ComPort.LineSettings()) / 2;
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

void TBridge::SetPacking(const TPackSettings &settings) {
    DeliverHeld();
    packer_ = settings.On() ? std::make_unique<TPacker>(
                                  settings, ComPort.LineSettings(),
                                  [this](const QByteArray &piece) { DeliverFromLine(piece); })
                            : nullptr;
    if (packer_)
        packer_->SetInputWaiting([this] { return ComPort.InputWaiting(); });
}

void TBridge::SetIdleTimeout(std::chrono::seconds limit) {
    idle_.ForgetAll();
    idle_.SetLimit(limit);
    if (!idle_.On())
        return;
    if (admitted_)
        idle_.Watch(admitted_);
    for (const TObserver &observer : observers_)
        if (observer.connection)
            idle_.Watch(observer.connection);
}

void TBridge::DeliverHeld() {
    if (packer_ && packer_->Holding())
        DeliverFromLine(packer_->TakeHeld());
}

void TBridge::EndIdle(TClientConnection *socket) {
    const QString who = socket == admitted_ ? QStringLiteral("Client") : QStringLiteral("Observer");
    AddDisplayLine(who + QStringLiteral(" idle for %1 s, ending it :").arg(idle_.Limit().count()) +
                   ClientText(socket));
    socket->Close();
}

void TBridge::SetModbusGateway(std::optional<int> timeoutMs) {
    if (!timeoutMs) {
        modbus_.reset();
        return;
    }
    if (!modbus_)
        modbus_ = std::make_unique<TModbusGateway>(
            ComPort, [this](const QString &line) { AddDisplayLine(line + u' ' + TimeStamp()); },
            [this](TTrafficDirection direction, const QByteArray &frame) {
                if (tap_.Active())
                    tap_.Pass(direction, frame);
            });
    connect(modbus_.get(), &TModbusGateway::FailureCounted, this, &TBridge::ArmTick,
            Qt::UniqueConnection);
    modbus_->SetTimeoutMs(*timeoutMs);
}

void TBridge::ModbusClientConnect(TClientConnection *socket) {
    if (!modbus_->Join(socket)) {
        const QString line = refusals_.Refused(
            socket->RemoteAddress(), TimeStamp(),
            QStringLiteral("(%1 Modbus clients already)").arg(TModbusGateway::MaxClients));
        socket->Close();
        if (!line.isEmpty())
            AddDisplayLine(line);
        return;
    }
    AddDisplayLine(QStringLiteral("Client connected :") + ClientText(socket));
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
    return std::clamp(2 * qint64(line.baudRate) / CharacterHalfBits(line), SerialBacklogMinBytes,
                      SerialBacklogBytes);
}

void TBridge::LineSettingsChanged() {
    ComPort.SetKeepNul(view_.KeepNul() || modbus_);
    if (!Running() || !ComPort.Connected())
        return;
    TLineSettings line = view_.LineSettings();
    line.baudRate = ComPort.BaudRate();
    if (!ComPort.SetLineSettings(line))
        AddDisplayLine(ComPort.ErrorString());
}

void TBridge::StartAwaitingDevice() {
    if (!Running())
        Start(true);
}

void TBridge::Start(bool awaitDevice) {
    ComPort.SetKeepNul(view_.KeepNul() || modbus_);
    if (!ComPort.SetLineSettings(ChosenLine())) {
        ReportRefusedSetting();
        return;
    }
    // A port that cannot be opened is a serial error, also when it replaces an open one; one
    // that opens but refuses a setting is reported as that refusal.
    if (!ComPort.SetPort(view_.UARTportText()) || !ComPort.Open()) {
        if (ComPort.LastRefusal() != TComPort::Refusal::None) {
            ReportRefusedSetting();
            return;
        }
        ReportComError();
        if (!awaitDevice)
            return;
        // Counted as lost: the tick opens it once it can, as after an unplugging.
        DeviceAbsent();
        ArmTick();
    } else {
        serialLost_ = false;
        counters_.deviceAbsentSince = {};
    }

    if (!ApplyAccess())
        return;
    // Checked before any conversion: a listener would silently wrap 70000 to 4464.
    const double value = view_.PortValue();
    if (!std::isfinite(value) || std::llround(value) < 1 || std::llround(value) > 65535 ||
        !ServerSocket1.SetPort(std::llround(value)) || !ServerSocket1.SetActive(true)) {
        ReportTcpError();
        return;
    }

    view_.SetWindowCaption(TcpUartText() +
                           (tlsSummary_.isEmpty() ? QString() : QStringLiteral(" [TLS]")));
    AddDisplayLine(TcpUartText() + QStringLiteral(" .. started ") + TimeStamp());
    AddDisplayLine(ConnectToText());
    if (!tlsSummary_.isEmpty())
        AddDisplayLine(tlsSummary_);
    view_.SetStartStopCaption(StopCaption);

    // Bytes that waited while we were stopped go with the next byte that arrives; once the
    // port's queue is full no further byte can arrive, so they go now.
    counters_.startedAt = QDateTime::currentDateTimeUtc();
    emit StateChanged();
    if (ComPort.BytesAvailable() >= TComPort::InputQueueBytes)
        LineReady(ComPort.BytesAvailable());
}

void TBridge::Stop() {
    view_.SetStartStopCaption(StartCaption);
    ServerSocket1.SetActive(false);
    view_.SetWindowCaption(TcpUartText() + QStringLiteral(" stopped !!"));
    AddDisplayLine(QStringLiteral("TCP/UART Server stopped !!"));
    admitted_ = nullptr;
    EndTelnetSession();
    observers_.clear();
    idle_.ForgetAll();
    DeliverHeld();
    counters_.admittedAt = counters_.deviceAbsentSince = counters_.startedAt = {};
    emit StateChanged();
    if (modbus_)
        modbus_->Reset();
}

QString TBridge::ClientText(const TClientConnection *socket) {
    return socket->LocalHostName() + QStringLiteral("/") + socket->RemoteAddress() +
           QStringLiteral(" ") + TimeStamp();
}

void TBridge::ServerSocket1ClientConnect(TClientConnection *socket) {
    if (modbus_) {
        ModbusClientConnect(socket);
        return;
    }
    // A client that has ended its side is only waiting for the line's last answer: a newcomer
    // (often the same program connecting again) takes the place rather than being turned away.
    if (admitted_ && admitted_->ReadEnded())
        admitted_->Close();
    if (admitted_) {
        switch (access_.WhenTaken(observers_.size())) {
        case TAccessPolicy::Newcomer::TurnAway:
            ++counters_.refusedBusy;
            socket->Close();
            return;
        case TAccessPolicy::Newcomer::Observe:
            ObserverArrives(socket);
            return;
        case TAccessPolicy::Newcomer::Replace:
            // Its departure line comes first, and its last bytes still reach the line.
            admitted_->Close();
            break;
        }
    }
    AddDisplayLine(QStringLiteral("Client connected :") + ClientText(socket));
    DeliverHeld();
    admitted_ = socket;
    ArmTick();
    ++counters_.admissions;
    counters_.admittedAt = QDateTime::currentDateTimeUtc();
    idle_.Watch(socket);
    socket->EnableKeepAlive();
    if (rfc2217_)
        socket->Send(rfc2217_->Begin());
    socket->KeepSendingAfterEof();
    emit StateChanged();
}

void TBridge::ServerSocket1ClientDisconnect(TClientConnection *socket) {
    if (modbus_) {
        if (modbus_->Leave(socket))
            AddDisplayLine(QStringLiteral("Client disonnected :") + ClientText(socket));
        return;
    }
    if (socket != admitted_) {
        if (!observers_.isEmpty())
            ObserverLeaves(socket);
        return;
    }
    // What the client sent before it left still goes to the line.
    WriteRestToLine(socket);
    admitted_ = nullptr;
    counters_.admittedAt = {};
    idle_.Forget(socket);
    DeliverHeld();
    EndTelnetSession();
    AddDisplayLine(QStringLiteral("Client disonnected :") + ClientText(socket));
    emit StateChanged();
}

bool TBridge::DisconnectClient() {
    if (!admitted_)
        return false;
    AddDisplayLine(QStringLiteral("Client ended by the operator :") + ClientText(admitted_));
    admitted_->Close();
    return true;
}

void TBridge::WriteRestToLine(TClientConnection *socket) {
    if (!ComPort.Connected())
        return;
    const QByteArray rest = socket->ReceiveAll();
    if (rfc2217_) {
        ClientToSerialTelnet(socket, rest);
        return;
    }
    if (tap_.Active())
        tap_.Pass(TTrafficDirection::ClientToLine, rest);
    ComPort.Write(rest);
    counters_.clientToLine += rest.size();
}

void TBridge::ServerSocket1ClientHalfClose(TClientConnection *socket) {
    if (socket != admitted_) {
        socket->Close();
        return;
    }
    // Everything the client sent before its end of stream goes to the line; the line's answer
    // goes to the client until the line falls quiet.
    WriteRestToLine(socket);
    serialToHalfClosed_.start();
    halfClosedLimit_.setRemainingTime(HalfClosedMaxMs);
    halfClosedCheck_.start(HalfClosedQuietMs);
}

void TBridge::EndHalfClosedClient() {
    if (!admitted_ || !admitted_->ReadEnded())
        return;
    const qint64 quietMs = serialToHalfClosed_.elapsed();
    const bool answered = quietMs >= HalfClosedQuietMs && admitted_->BytesToSend() == 0 &&
                          !(packer_ && packer_->Holding());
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

qint64 TBridge::ServerSocket1ClientRead(TClientConnection *socket, qint64 budget) {
    if (modbus_) {
        modbus_->ClientRead(socket);
        return 0;
    }
    idle_.Active(socket);
    if (socket != admitted_) {
        socket->ReceiveAll();
        return 0;
    }
    // Leaving the bytes unread lets TCP hold the client back until the line catches up
    // or the lost port returns.
    if (!ComPort.Connected())
        return 0;
    // The device gets all it takes at once; only what it leaves counts against the backlog, and
    // what does not fit stays with the client. Going on only once half the backlog is free keeps
    // the chunks large.
    const qint64 backlog = SerialBacklogFor(ComPort.LineSettings());
    qint64 moved = 0;
    for (qint64 waiting; moved < budget && (waiting = ComPort.BytesToWrite()) <= backlog / 2 &&
                         socket->BytesAvailable() > 0;) {
        if (rfc2217_) {
            socket->Peek(clientToSerial_, std::min(backlog - waiting, budget - moved));
            socket->Skip(clientToSerial_.size());
            moved += clientToSerial_.size();
            ClientToSerialTelnet(socket, clientToSerial_);
            continue;
        }
        // Behind a queue the device takes nothing at once: only the queue's room is worth a copy.
        socket->Peek(clientToSerial_,
                     std::min(waiting > 0 ? backlog - waiting : TClientConnection::ReceiveBufferBytes,
                              budget - moved));
        const qint64 taken = ComPort.WriteUpTo(clientToSerial_, backlog);
        counters_.clientToLine += taken;
        if (taken > 0 && tap_.Active())
            tap_.Pass(TTrafficDirection::ClientToLine, clientToSerial_.first(taken));
        socket->Skip(taken);
        moved += taken;
        if (taken == 0)
            break;
    }
    return moved;
}

void TBridge::ClientToSerialTelnet(TClientConnection *socket, const QByteArray &fromClient) {
    telnetToSerial_.resize(0);
    telnetToClient_.resize(0);
    rfc2217_->FromClient(fromClient, telnetToSerial_, telnetToClient_);
    if (tap_.Active())
        tap_.Pass(TTrafficDirection::ClientToLine, telnetToSerial_);
    ComPort.Write(telnetToSerial_);
    counters_.clientToLine += telnetToSerial_.size();
    if (!telnetToClient_.isEmpty())
        socket->Send(telnetToClient_);
    // A resume, or line bytes held back for want of room, go now.
    if (socket == admitted_ && ComPort.BytesAvailable() > 0)
        LineReady(ComPort.BytesAvailable());
}

void TBridge::ResumeClientToSerial() {
    if (admitted_ && admitted_->BytesAvailable() > 0)
        ClientReady(admitted_);
}

void TBridge::ComPortRxChar(qint64 count) {
    if (!ComPort.Connected() || !ServerSocket1.Active())
        return;
    if (modbus_) {
        modbus_->FromLine(ReadSerialCounted(count));
        return;
    }
    if (rfc2217_ && admitted_) {
        SerialToClientTelnet(count);
        return;
    }
    // A device that waits for its reader is read only as fast as the client takes the bytes.
    if (ComPort.HoldsBack() && admitted_)
        count = qMin(count, admitted_->SendRoom());
    if (count <= 0)
        return;
    PassFromLine(ReadSerialCounted(count));
}

void TBridge::PassFromLine(const QByteArray &data) {
    if (packer_)
        packer_->Take(data);
    else
        DeliverFromLine(data);
}

void TBridge::DeliverFromLine(const QByteArray &data) {
    const bool toClient = admitted_;
    const bool telnet = rfc2217_ && toClient;
    qint64 sent = 0;
    if (telnet) {
        telnetToClient_.resize(0);
        TRfc2217Server::ToClient(data, telnetToClient_);
        admitted_->Send(telnetToClient_);
        // The Telnet path reads from the line only what the client has room for.
        sent = data.size();
    } else if (toClient) {
        sent = admitted_->Send(data);
        // A packed piece may go long after its bytes were read and the tick fell asleep.
        if (sent < data.size()) {
            droppedToClient_ += data.size() - sent;
            ArmTick();
        }
    } else {
        counters_.droppedNoClient += data.size();
    }
    // A send may have ended the connection. A half-closed client is answered while the line talks.
    if (admitted_ && admitted_->ReadEnded())
        serialToHalfClosed_.start();
    // Observers of a Telnet port read the same escaped stream.
    if (!observers_.isEmpty())
        SendToObservers(telnet ? telnetToClient_ : data);
    if (tap_.Active())
        TapFromLine(data, toClient, sent);
    idle_.Active(admitted_);
}

QByteArray TBridge::ReadSerialCounted(qint64 count) {
    QByteArray data = ComPort.Read(count);
    rxBytes_ += data.size();
    ArmTick();
    totalRxBytes_ += data.size();
    view_.SetCounter(totalRxBytes_);
    return data;
}

void TBridge::SerialToClientTelnet(qint64 count) {
    // A Telnet client takes line bytes only when it has not suspended them, and only as many as
    // its send queue takes whole once escaped: the rest wait in the port.
    count = rfc2217_->LineBytesWanted(count, admitted_->SendRoom());
    if (count <= 0)
        return;
    PassFromLine(ReadSerialCounted(count));
}

void TBridge::AttachSink(TTrafficSink *sink) {
    // NULs dropped before the sink came are none of its business.
    if (!tap_.Active())
        nulsSeen_ = ComPort.DroppedNuls();
    tap_.Attach(sink);
}

bool TBridge::CaptureTo(const QString &path, qint64 maxBytes) {
    StopCapture();
    capture_ = std::make_unique<TCaptureFile>(path, maxBytes, [this](const QString &line) {
        // A capture that failed stops watching; the relay goes on.
        tap_.Detach(capture_.get());
        AddDisplayLine(line);
    });
    if (!capture_->Open()) {
        capture_.reset();
        return false;
    }
    AttachSink(capture_.get());
    return true;
}

void TBridge::StopCapture() {
    if (!capture_)
        return;
    tap_.Detach(capture_.get());
    capture_.reset();
}

void TBridge::TapFromLine(const QByteArray &data, bool toClient, qint64 sent) {
    using enum TTrafficDirection;
    if (const qint64 nuls = ComPort.DroppedNuls() - nulsSeen_; nuls > 0) {
        nulsSeen_ += nuls;
        tap_.Drop(LineToClient, TTrafficDrop::LineNul, nuls);
    }
    tap_.Pass(LineToClient, data);
    if (!toClient)
        tap_.Drop(LineToClient, TTrafficDrop::NoClient, data.size());
    else if (sent < data.size())
        tap_.Drop(LineToClient, TTrafficDrop::SlowClient, data.size() - sent);
}

QString TBridge::ConnectToText() const {
    // A listener on one address is reached there only; one on every address is reached on each
    // address of an interface that is up, loopback last (IPv6 ones too when it listens on both).
    QList<QHostAddress> addresses;
    const QHostAddress bound = ServerSocket1.BindAddress();
    const bool everyV4 = bound == QHostAddress(QHostAddress::AnyIPv4);
    const bool every = everyV4 || bound == QHostAddress(QHostAddress::Any) ||
                       bound == QHostAddress(QHostAddress::AnyIPv6);
    if (!every) {
        addresses.append(bound);
    } else {
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
            if (interface.flags() & QNetworkInterface::IsUp)
                for (const QNetworkAddressEntry &entry : interface.addressEntries())
                    if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol ||
                        (!everyV4 && entry.ip().scopeId().isEmpty()))
                        addresses.append(entry.ip());
    }
    QStringList outside, loopback;
    for (const QHostAddress &address : addresses) {
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? u'[' + address.toString() + u']'
                                 : address.toString();
        (address.isLoopback() ? loopback : outside)
            .append(host + u':' + QString::number(ServerSocket1.Port()));
    }
    return QStringLiteral("connect to ") + (outside + loopback).join(QStringLiteral(", "));
}

void TBridge::ServerSocket1ClientWrite(TClientConnection *socket) {
    if (socket == admitted_ && (ComPort.HoldsBack() || rfc2217_) && ComPort.BytesAvailable() > 0)
        LineReady(ComPort.BytesAvailable());
}

void TBridge::ComPortLost() {
    AddDisplayLine(QStringLiteral("COMerror: ") + ComPort.Port() + QStringLiteral(" ..lost !! ") +
                   TimeStamp());
    ++counters_.deviceLosses;
    if (Running())
        DeviceAbsent();
    else
        serialLost_ = false;
    ArmTick();
    emit StateChanged();
}

void TBridge::DeviceAbsent() {
    serialLost_ = true;
    if (counters_.deviceAbsentSince.isNull())
        counters_.deviceAbsentSince = QDateTime::currentDateTimeUtc();
}

TBridgeCounters TBridge::Counters() const {
    TBridgeCounters now = counters_;
    now.droppedSlowClient += droppedToClient_;
    for (const TObserver &observer : observers_)
        now.droppedSlowObserver += observer.dropped;
    return now;
}

void TBridge::TryReopenSerial() {
    if (!ComPort.Open())
        return;
    serialLost_ = false;
    counters_.deviceAbsentSince = {};
    AddDisplayLine(QStringLiteral("UART(") + ComPort.Port() + QStringLiteral(") .. reopened ") +
                   TimeStamp());
    emit StateChanged();
    ResumeClientToSerial();
}

void TBridge::Timer1Timer() {
    // Every quiet second shows the same text: formatted once, so that an idle tick stays cheap.
    if (rxBytes_ == 0 && quietRateText_.isNull())
        quietRateText_ = texts::Rate(0);
    view_.SetRateText(rxBytes_ == 0 ? quietRateText_ : texts::Rate(rxBytes_));
    lastTickBytes_ = rxBytes_;
    rxBytes_ = 0;
    rates_.Sample(TRateHistory::NowMs(), Totals());
    if (droppedToClient_ > 0) {
        counters_.droppedSlowClient += droppedToClient_;
        AddDisplayLine(QStringLiteral("TCP client too slow: %1 bytes dropped ").arg(droppedToClient_) +
                       TimeStamp());
        droppedToClient_ = 0;
    }
    if (serialLost_ && Running())
        TryReopenSerial();
    if (modbus_)
        modbus_->Tick();
    if (admitted_ && rfc2217_)
        admitted_->Send(rfc2217_->PollModemLines());
    if (admitted_ && admitted_->UnansweredMs() >= VanishedClientMs)
        admitted_->Close();
    TickAccess();
    if (tickMode_ == TickMode::Always)
        return;
    tickArmed_ = NeedsTick();
    if (!tickArmed_ && tickMode_ == TickMode::OnDemand)
        Timer1.stop();
}

void TBridge::SetTickMode(TickMode mode) {
    tickMode_ = mode;
    tickArmed_ = mode == TickMode::Always;
    if (mode == TickMode::Always)
        Timer1.start();
    else
        Timer1.stop();
    if (NeedsTick())
        ArmTick();
}

void TBridge::ArmTick() {
    if (tickArmed_)
        return;
    tickArmed_ = true;
    // The rate history's quiet stretch ends here, not at the next tick.
    rates_.Sample(TRateHistory::NowMs(), Totals());
    if (tickMode_ == TickMode::OnDemand)
        Timer1.start();
    else
        emit TickWanted();
}

bool TBridge::NeedsTick() const {
    const auto unanswered = [](const TClientConnection *client) {
        return client && client->UnansweredMs() > 0;
    };
    return rxBytes_ > 0 || lastTickBytes_ > 0 || droppedToClient_ > 0 || rates_.Moving() ||
           (serialLost_ && Running()) || (admitted_ && rfc2217_) || unanswered(admitted_) ||
           ServerSocket1.Handshakes() > 0 || (modbus_ && modbus_->Unreported()) ||
           !refusals_.Idle() || !failedHandshakes_.Idle() ||
           std::any_of(observers_.begin(), observers_.end(), [&](const TObserver &observer) {
               return observer.dropped > 0 || unanswered(observer.connection);
           });
}

bool TBridge::ApplyAccess() {
    ServerSocket1.SetPeerFilter(
        access_.HasAllowList()
            ? TListener::TFilter([this](const QHostAddress &peer) { return access_.Allows(peer); })
            : TListener::TFilter());
    tlsSummary_.clear();
    const TAccessSettings &settings = access_.Settings();
    if (!settings.TlsOn()) {
        ServerSocket1.SetTls(std::nullopt);
        return true;
    }
    const TTlsLoad tls =
        LoadTlsConfiguration({settings.tlsCert, settings.tlsKey, settings.tlsClientCa});
    if (!tls.configuration) {
        ReportTcpError();
        AddDisplayLine(QStringLiteral("TLS: ") + tls.error);
        return false;
    }
    ServerSocket1.SetTls(tls.configuration);
    tlsSummary_ = TlsSummary(*tls.configuration);
    return true;
}

void TBridge::ObserverArrives(TClientConnection *socket) {
    socket->SetSendQueueLimit(TAccessPolicy::ObserverQueueBytes);
    socket->EnableKeepAlive();
    observers_.append({socket, 0});
    idle_.Watch(socket);
    AddDisplayLine(QStringLiteral("Observer connected :") + ClientText(socket));
}

void TBridge::ObserverLeaves(TClientConnection *socket) {
    const auto found =
        std::find_if(observers_.begin(), observers_.end(),
                     [socket](const TObserver &o) { return o.connection == socket; });
    if (found == observers_.end())
        return;
    observers_.erase(found);
    idle_.Forget(socket);
    AddDisplayLine(QStringLiteral("Observer disconnected :") + ClientText(socket));
}

void TBridge::SendToObservers(const QByteArray &data) {
    // Each observer takes what its own queue has room for; the rest is its loss alone. A send
    // that fails ends its observer, which leaves observers_ there and then.
    const QList<TObserver> targets = observers_;
    for (const TObserver &target : targets) {
        if (!target.connection)
            continue;
        const qint64 lost = data.size() - target.connection->Send(data);
        idle_.Active(target.connection);
        for (TObserver &observer : observers_)
            if (lost > 0 && observer.connection == target.connection)
                observer.dropped += lost;
    }
}

void TBridge::TickAccess() {
    ServerSocket1.Tick();
    // A quiet second formats no time stamp.
    for (TRefusalLog *log : {&refusals_, &failedHandshakes_})
        if (!log->Idle())
            for (const QString &line : log->Tick(TimeStamp()))
                AddDisplayLine(line);
    QList<TClientConnection *> vanished;
    for (TObserver &observer : observers_) {
        if (!observer.connection)
            continue;
        if (observer.dropped > 0) {
            counters_.droppedSlowObserver += observer.dropped;
            AddDisplayLine(QStringLiteral("TCP observer %1 too slow: %2 bytes dropped ")
                               .arg(observer.connection->RemoteAddress())
                               .arg(observer.dropped) +
                           TimeStamp());
            observer.dropped = 0;
        }
        if (observer.connection->UnansweredMs() >= VanishedClientMs)
            vanished.append(observer.connection);
    }
    for (TClientConnection *observer : vanished)
        observer->Close();
}

/*
 * Runs the bridge at run time: the constructor wires the port's and listener's signals to
 * handlers, and the setters swap optional units (Telnet server, packer, backlog, Modbus gateway,
 * capture and console log) in and out, pointing both byte directions at whatever is present. Line
 * bytes go LineReady, then either a fair-share turn (LineTurn) or straight to MoveFromLine, then
 * lineToClient_ or the gateway. Client bytes go ClientReady, then MoveFromClient, then
 * clientToLine_ or the gateway. Tick and NeedsTick share one list of pending work, so an idle
 * bridge stops ticking.
 */
#include "bridge.h"

#include "bridgetexts.h"
#include "texts.h"

#include <algorithm>

using texts::ClientText;
using texts::TimeStamp;

TBridge::TBridge(TFormView &view, QObject *parent) : QObject(parent), view_(view) {
    connect(&ServerSocket1, &TServerSocket::OnClientConnect, this,
            [this](TClientConnection *connection) { ClientArrives(connection); });
    connect(&ComPort, &TComPort::OnRxChar, this, &TBridge::LineReady);
    connect(&ComPort, &TComPort::OnLost, this, &TBridge::DeviceLost);
    connect(&ComPort, &TComPort::OnLineBreak, this, &TBridge::LineBreak);
    // Resumes only once the port's unsent bytes fall to half its backlog: were the backlog 4096,
    // writing starts again at 2048 or fewer.
    connect(&ComPort, &TComPort::OnTxProgress, this, [this](qint64 pending) {
        if (pending <= SerialBacklogFor(ComPort.LineSettings()) / 2)
            ResumeClientToSerial();
    });
    connect(&ServerSocket1, &TServerSocket::OnClientRefused, this, [this](const QString &address) {
        ++counters_.refusedNotAllowed;
        // An empty line from the doorkeeper means nothing is shown this time; the tick is armed
        // either way so pending refusals get reported.
        if (const QString line = door_.Refused(address); !line.isEmpty())
            AddDisplayLine(line);
        ArmTick();
    });
    connect(&ServerSocket1, &TServerSocket::OnClientHandshakeFailed, this,
            [this](const QString &address, const QString &reason) {
                ++counters_.refusedTls;
                if (const QString line = door_.HandshakeFailed(address, reason); !line.isEmpty())
                    AddDisplayLine(line);
                ArmTick();
            });
    connect(&ServerSocket1, &TServerSocket::OnClientHandshakeBegun, this, &TBridge::ArmTick);
    connect(&tick_, &TBridgeTick::Wanted, this, &TBridge::TickWanted);
    // Announced while listening with the device present, withdrawn otherwise.
    connect(this, &TBridge::StateChanged, this, [this] {
        // Recomputed on every state change: the record goes out only while running with the device
        // open and not lost.
        announcer_.Update(Running() && !serialLost_ && ComPort.Connected(), ComPort.Port(),
                          quint16(ServerSocket1.Port()), Rfc2217());
    });
    // Sharers whose bytes waited behind another's run go on once the line is theirs.
    clientToLine_.SetFloorFreed([this] {
        // Queued, so the resume runs from the event loop after clientToLine_ returns rather than
        // inside its own callback.
        QMetaObject::invokeMethod(this, &TBridge::ResumeClientToSerial, Qt::QueuedConnection);
    });
    lineWay_.run = [this](qint64 budget) { return LineTurn(budget); };
    clientWay_.run = [this](qint64 budget) { return ClientTurn(budget); };
    // A first sample gives the rate history its starting point.
    rates_.Sample(TRateHistory::NowMs(), Totals());
}

// Takes both ways out of any share so it keeps no reference to this bridge.
TBridge::~TBridge() { SetFairShare(nullptr); }

// Sizes arrive in KiB and MiB: backlogKib 64 becomes 65536 bytes. An empty capture or log path
// leaves any running one as it is.
void TBridge::Apply(const TBridgeSettings &settings) {
    ServerSocket1.SetBindAddress(settings.bindAddress);
    SetRfc2217(settings.rfc2217);
    SetModbusGateway(settings.modbusGateway ? std::optional(settings.modbusTimeoutMs)
                                            : std::nullopt);
    SetAccess(settings.access);
    SetDialOut(settings.dialOut);
    SetPacking(settings.pack);
    SetIdleTimeout(std::chrono::seconds(settings.idleTimeoutSeconds));
    SetRs485(settings.rs485);
    SetBacklog(settings.backlogKib * 1024);
    announcer_.SetSettings(settings.announce);
    announcer_.SetBound(settings.bindAddress);
    SetCoalesce(std::chrono::milliseconds(settings.coalesceMs));
    if (!settings.capturePath.isEmpty())
        CaptureTo(settings.capturePath, settings.captureMaxMib * 1024 * 1024);
    if (!settings.consoleLogPath.isEmpty())
        ConsoleLogTo(settings.consoleLogPath, settings.consoleLogMaxMib * 1024 * 1024);
}

void TBridge::SetFairShare(TFairShare *share) {
    // Both ways leave the old share before the pointer changes; nullptr just detaches.
    if (share_) {
        share_->Forget(lineWay_);
        share_->Forget(clientWay_);
    }
    share_ = share;
}

void TBridge::LineReady(qint64 count) {
    // With no share, or when the share does not defer, the bytes move now; a deferred call comes
    // back later through lineWay_.run as LineTurn.
    if (!share_ || !share_->Defer(lineWay_, count))
        MoveFromLine(count);
}

void TBridge::ClientReady(TClientLink *socket) {
    // Only the admitted client's bytes take turns; sharers and observers move at once.
    if (!share_ || socket != admitted_ || !share_->Defer(clientWay_, socket->BytesAvailable()))
        MoveFromClient(socket);
}

// True only when the turn moved something and bytes remain: with 5000 waiting and a budget of
// 2000, 3000 are left and it returns true. If MoveFromLine moved nothing, after equals before and
// the turn ends.
bool TBridge::LineTurn(qint64 budget) {
    const qint64 before = ComPort.BytesAvailable();
    if (before > 0)
        MoveFromLine(std::min(before, budget));
    const qint64 after = ComPort.BytesAvailable();
    return after > 0 && after < before;
}

bool TBridge::ClientTurn(qint64 budget) {
    // Nothing moved, or no client: the turn ends so the share does not spin.
    if (!admitted_ || MoveFromClient(admitted_, budget) == 0)
        return false;
    // More waits, and the line has room for it; else the line's progress brings it back.
    return admitted_ && admitted_->BytesAvailable() > 0 && clientToLine_.LineHasRoom();
}

void TBridge::AddDisplayLine(const QString &text) {
    view_.DisplayBeginUpdate();
    // Once over 200 lines the 50 oldest go before the append: at 201 lines the display drops to
    // 151 and then shows 152.
    if (view_.DisplayLineCount() > DisplayMaxLines)
        view_.DisplayDeleteFirstLines(DisplayTrimLines);
    view_.DisplayAppendLine(text);
    view_.DisplayEndUpdate();
}

void TBridge::ClearDisplay() { view_.DisplayClear(); }

void TBridge::SetRfc2217(bool on) {
    // Any Telnet session ends first. The server is made once and kept while on. Both directions
    // are re-pointed, at nullptr when off.
    EndTelnetSession();
    if (!on)
        rfc2217_.reset();
    else if (!rfc2217_) {
        rfc2217_ = std::make_unique<TRfc2217Server>(
            ComPort, [this](const QString &line) { AddDisplayLine(line + u' ' + TimeStamp()); });
        rfc2217_->SetRtsHeld([this] { return rs485_.Enabled(); });
    }
    lineToClient_.SetTelnet(rfc2217_.get());
    clientToLine_.SetTelnet(rfc2217_.get());
}

void TBridge::SetPacking(const TPackSettings &settings) {
    // Bytes held under the old rules go out before the packer is replaced.
    lineToClient_.DeliverHeld();
    packer_ = settings.On() ? std::make_unique<TPacker>(
                                  settings, ComPort.LineSettings(),
                                  [this](const QByteArray &piece) { lineToClient_.Deliver(piece); })
                            : nullptr;
    if (packer_)
        packer_->SetInputWaiting([this] { return ComPort.InputWaiting(); });
    lineToClient_.SetPacker(packer_.get());
}

void TBridge::SetIdleTimeout(std::chrono::seconds limit) {
    // Watches are rebuilt from scratch: the admitted client and every observer again, only when a
    // limit is on.
    idle_.ForgetAll();
    idle_.SetLimit(limit);
    if (!idle_.On())
        return;
    if (admitted_)
        idle_.Watch(admitted_);
    for (TClientLink *observer : observers_.Connections())
        idle_.Watch(observer);
}

void TBridge::SetRs485(const TRs485Settings &settings) {
    rs485_ = settings;
    TEchoSuppressor *echo = settings.echoSuppress ? &echo_ : nullptr;
    clientToLine_.SetEcho(echo);
    // The gateway takes the echo out of its answers itself.
    lineToClient_.SetEcho(modbus_ ? nullptr : echo);
    if (modbus_)
        modbus_->SetEchoSuppressor(echo);
}

void TBridge::SetBacklog(qint64 bytes) {
    // The same capacity keeps the existing backlog and its contents; a new size starts empty.
    if (bytes <= 0)
        backlog_.reset();
    else if (!backlog_ || backlog_->Capacity() != bytes)
        backlog_ = std::make_unique<TBacklog>(bytes);
    lineToClient_.SetBacklog(backlog_.get());
}

void TBridge::GiveBacklog(TClientLink *socket) {
    if (!backlog_ || backlog_->Size() == 0)
        return;
    // A dial-out's new connection gets only what none before it had.
    const QByteArray kept =
        dialOut_ ? backlog_->Contents().right(dialOut_->Missed()) : backlog_->Contents();
    if (rfc2217_) {
        QByteArray escaped;
        // Escaped so data bytes are not read as Telnet commands. The counter below counts the
        // unescaped bytes.
        TRfc2217Server::ToClient(kept, escaped);
        socket->Send(escaped);
    } else {
        socket->Send(kept);
    }
    counters_.backlogSent += kept.size();
}

void TBridge::EndIdle(TClientLink *socket) {
    const QString who = socket == admitted_          ? QStringLiteral("Client")
                        : observers_.MayWrite(socket) ? QStringLiteral("Sharer")
                                                      : QStringLiteral("Observer");
    AddDisplayLine(who + QStringLiteral(" idle for %1 s, ending it :").arg(idle_.Limit().count()) +
                   ClientText(socket));
    socket->Close();
}

void TBridge::SetModbusGateway(std::optional<int> timeoutMs) {
    if (!timeoutMs) {
        modbus_.reset();
        return;
    }
    // The gateway is made once. UniqueConnection keeps a repeated call from connecting the signal
    // twice.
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
    // Rerun so the echo goes to the gateway or to lineToClient_, depending on whether a gateway is
    // present.
    SetRs485(rs485_);
}

void TBridge::EndTelnetSession() {
    if (rfc2217_)
        rfc2217_->End();
}

qint64 TBridge::MoveFromClient(TClientLink *socket, qint64 budget) {
    // The gateway reads every client itself; nothing counts as moved here.
    if (modbus_) {
        modbus_->ClientRead(socket);
        return 0;
    }
    idle_.Active(socket);
    // A socket that is neither admitted nor a writing sharer is drained by ReceiveAll and not
    // relayed.
    if (socket != admitted_ && (observers_.IsEmpty() || !observers_.MayWrite(socket))) {
        socket->ReceiveAll();
        return 0;
    }
    return clientToLine_.Move(*socket, budget);
}

void TBridge::ResumeClientToSerial() {
    // The admitted client goes back through ClientReady and its fair-share turn; sharers move
    // directly while the line has room.
    if (admitted_ && admitted_->BytesAvailable() > 0)
        ClientReady(admitted_);
    if (observers_.IsEmpty())
        return;
    for (TClientLink *sharer : observers_.SharerConnections())
        if (sharer->BytesAvailable() > 0 && clientToLine_.LineHasRoom())
            MoveFromClient(sharer);
}

void TBridge::MoveFromLine(qint64 count) {
    // Bytes stay in the port when the device is closed or nothing listens or dials out to take
    // them.
    if (!ComPort.Connected() || (!ServerSocket1.Active() && !DialOutTakesLine()))
        return;
    if (modbus_) {
        modbus_->FromLine(lineToClient_.ReadCounted(count));
        return;
    }
    lineToClient_.Move(count);
}

void TBridge::ClientTookBytes(TClientLink *socket) {
    // Line bytes held back for a full send queue move again once the admitted client's queue
    // drains.
    if (socket == admitted_ && (ComPort.HoldsBack() || rfc2217_) && ComPort.BytesAvailable() > 0)
        LineReady(ComPort.BytesAvailable());
}

void TBridge::AttachSink(TTrafficSink *sink) {
    // The line side is told before the sink joins the tap.
    lineToClient_.SinkAttaching();
    tap_.Attach(sink);
}

bool TBridge::CaptureTo(const QString &path, qint64 maxBytes) {
    StopCapture();
    // On a write failure the sink leaves the tap, but capture_ stays until StopCapture or the next
    // CaptureTo.
    capture_ = std::make_unique<TCaptureFile>(path, maxBytes, [this](const QString &line) {
        // A capture that failed stops watching; the relay goes on.
        tap_.Detach(capture_.get());
        AddDisplayLine(line);
    });
    // A file that cannot be opened leaves no capture; the error line comes from TCaptureFile
    // itself.
    if (!capture_->Open()) {
        capture_.reset();
        return false;
    }
    AttachSink(capture_.get());
    return true;
}

bool TBridge::ConsoleLogTo(const QString &path, qint64 maxBytes) {
    StopConsoleLog();
    consoleLog_ = std::make_unique<TConsoleLog>(path, maxBytes, [this](const QString &line) {
        // A log that failed stops watching; the relay goes on.
        tap_.Detach(consoleLog_.get());
        AddDisplayLine(line);
    });
    if (!consoleLog_->Open()) {
        consoleLog_.reset();
        return false;
    }
    AttachSink(consoleLog_.get());
    return true;
}

void TBridge::StopConsoleLog() {
    if (!consoleLog_)
        return;
    tap_.Detach(consoleLog_.get());
    consoleLog_.reset();
}

void TBridge::StopCapture() {
    if (!capture_)
        return;
    tap_.Detach(capture_.get());
    capture_.reset();
}

TBridgeCounters TBridge::Counters() const {
    // Pending drops are read, not taken, so calling this does not change what the next Tick
    // reports.
    TBridgeCounters now = counters_;
    now.clientToLine = clientToLine_.Moved();
    now.droppedNoClient = lineToClient_.DroppedNoClient();
    now.droppedSlowClient += lineToClient_.UnreportedToClient();
    now.droppedSlowObserver += observers_.Unreported();
    return now;
}

void TBridge::Tick() {
    // Every quiet second shows the same text: formatted once, so that an idle tick stays cheap.
    const qint64 rxBytes = lineToClient_.TakeSinceTick();
    if (rxBytes == 0 && quietRateText_.isNull())
        quietRateText_ = texts::Rate(0);
    view_.SetRateText(rxBytes == 0 ? quietRateText_ : texts::Rate(rxBytes));
    lastTickBytes_ = rxBytes;
    rates_.Sample(TRateHistory::NowMs(), Totals());
    // Taken here, so each drop is counted and reported once.
    if (const qint64 dropped = lineToClient_.TakeUnreportedToClient(); dropped > 0) {
        counters_.droppedSlowClient += dropped;
        AddDisplayLine(QStringLiteral("TCP client too slow: %1 bytes dropped ").arg(dropped) +
                       TimeStamp());
    }
    if (serialLost_ && Running())
        TryReopenSerial();
    if (modbus_)
        modbus_->Tick();
    if (admitted_ && rfc2217_)
        admitted_->Send(rfc2217_->PollModemLines());
    // A client silent for 25000 ms of unacknowledged bytes is closed.
    if (admitted_ && admitted_->UnansweredMs() >= VanishedClientMs)
        admitted_->Close();
    TickAccess();
    // Done comes last, after all of the tick's work.
    tick_.Done();
}

bool TBridge::NeedsTick() const {
    // lastTickBytes_ keeps one more tick after traffic stops, so the rate shown returns to 0.
    return lineToClient_.SinceTick() > 0 || lastTickBytes_ > 0 ||
           lineToClient_.UnreportedToClient() > 0 || rates_.Moving() ||
           (serialLost_ && Running()) || (admitted_ && rfc2217_) ||
           (admitted_ && admitted_->UnansweredMs() > 0) || ServerSocket1.Handshakes() > 0 ||
           (modbus_ && modbus_->Unreported()) || !door_.Idle() ||
           observers_.NeedsTick();
}

void TBridge::TickAccess() {
    ServerSocket1.Tick();
    for (const QString &line : door_.Tick())
        AddDisplayLine(line);
    // Observer drops from this tick add to the running count.
    counters_.droppedSlowObserver +=
        observers_.Tick(VanishedClientMs, [this](const QString &line) { AddDisplayLine(line); });
}

// Starting and stopping a bridge, and its device going and coming back.
#include "bridge.h"

#include "bridgetexts.h"
#include "rs485settings.h"
#include "texts.h"

#include <utility>

#include <cmath>

using texts::TimeStamp;

namespace {
// Any caption other than this one counts as running: Running() compares against it, Stop() sets
// it, and Started() replaces it with the stop caption.
const QString StartCaption = QStringLiteral("Start");
const QString StopCaption = QStringLiteral("Stop");
} // namespace

// The running state lives only in the view's button caption, so it turns true only once Started()
// has run and false as soon as Stop() begins.
bool TBridge::Running() const { return view_.StartStopCaption() != StartCaption; }

void TBridge::StartStop() {
    if (Running())
        Stop();
    else
        Start();
}

QString TBridge::TcpUartText() const {
    // The gateway's clients speak Modbus TCP, not raw bytes: its lines say so.
    return (modbus_ ? QStringLiteral("Modbus TCP gateway(") : QStringLiteral("Server TCP(")) +
           view_.PortText() + QStringLiteral(") <-->") +
           QStringLiteral(" UART(") + view_.UARTportText() + QStringLiteral(")");
}

void TBridge::ReportTcpError() {
    AddDisplayLine(QStringLiteral("Port: ") + view_.PortText() +
                   QStringLiteral(" ..busy...or TCP errors!!"));
}

void TBridge::ReportComError() {
    AddDisplayLine(QStringLiteral("COMerror: ") + view_.UARTportText() +
                   QStringLiteral(" ..busy...or wrong port !!"));
    if (const QString reason = texts::OpenFailureReason(ComPort); !reason.isEmpty())
        AddDisplayLine(reason);
}

void TBridge::ReportRefusedSetting() {
    // A refused rate is reported first with the TCP port line; in every case the port's own error
    // string follows.
    if (ComPort.LastRefusal() == TComPort::Refusal::Rate)
        ReportTcpError();
    AddDisplayLine(ComPort.ErrorString());
}

void TBridge::DeviceOpened() {
    echo_.Clear();
    echo_.SetLine(ComPort.LineSettings());
    if (rs485_.Enabled()) {
        // The engage text comes back whatever the outcome and is logged with a time; the trouble
        // signal is connected only when a program-driven fallback was created.
        AddDisplayLine(EngageRs485(ComPort, rs485_, rs485Fallback_) + u' ' + TimeStamp());
        if (rs485Fallback_)
            connect(rs485Fallback_.get(), &TRs485Driver::TroubleChanged, this,
                    [this](const QString &reason) {
                        AddDisplayLine((reason.isEmpty()
                                            ? QStringLiteral("RS-485: RTS switching works again")
                                            : QStringLiteral("RS-485: RTS switching fails (%1)")
                                                  .arg(reason)) +
                                       u' ' + TimeStamp());
                    });
    }
    if (rs485_.lowLatency)
        AddDisplayLine(EngageLowLatency(ComPort) + u' ' + TimeStamp());
}

// With RS-485, RTS rests where the transmitter is off: low for rts-on-send, high after-send.
static TLineSettings WithRs485Rts(TLineSettings line, const TRs485Settings &rs485) {
    if (rs485.Enabled())
        line.rts = rs485.rts == TRs485Settings::Rts::AfterSend;
    return line;
}

// A view rate of 0 keeps the port's current rate: with the port at 9600 and the view at 0, the
// line gets 9600; with the view at 115200, it gets 115200.
TLineSettings TBridge::ChosenLine() const {
    TLineSettings line = WithRs485Rts(view_.LineSettings(), rs485_);
    const qint32 rate = view_.PortBaudRate();
    line.baudRate = rate != 0 ? rate : ComPort.BaudRate();
    return line;
}

void TBridge::LineSettingsChanged() {
    // NULs are kept when the view asks, when a Modbus gateway runs, or when the announcer's radio
    // profile needs every byte; this holds even while stopped.
    ComPort.SetKeepNul(view_.KeepNul() || modbus_ || announcer_.Settings().NeedsEveryByte());
    if (!Running() || !ComPort.Connected())
        return;
    TLineSettings line = WithRs485Rts(view_.LineSettings(), rs485_);
    // Only the view's framing is applied here; the rate stays the one the port already runs at.
    line.baudRate = ComPort.BaudRate();
    if (!ComPort.SetLineSettings(line))
        AddDisplayLine(ComPort.ErrorString());
}

void TBridge::StartAwaitingDevice() {
    if (!Running())
        Start(true);
}

// The order is: announcer check, NUL rule, line settings, port, then the front (dial-out or
// listener); Started() runs only if that front comes up.
void TBridge::Start(bool awaitDevice) {
    if (const QString why = announcer_.Refusal(view_.UARTportText()); !why.isEmpty()) {
        AddDisplayLine(why);
        return;
    }
    // A radio's binary protocol needs every byte: its profile passes NULs on.
    if (announcer_.Settings().NeedsEveryByte() && !view_.KeepNul())
        AddDisplayLine(QStringLiteral("NUL bytes from the line are passed on: announce %1 is for "
                                      "a radio whose protocol is binary")
                           .arg(announcer_.Settings().RadioProfiles().join(u',')));
    ComPort.SetKeepNul(view_.KeepNul() || modbus_ || announcer_.Settings().NeedsEveryByte());
    if (!ComPort.SetLineSettings(ChosenLine())) {
        ReportRefusedSetting();
        return;
    }
    // A port that cannot be opened is a serial error, also when it replaces an open one; one
    // that opens but refuses a setting is reported as that refusal.
    if (!ComPort.SetPort(view_.UARTportText()) || !ComPort.Open()) {
        // A recorded refusal means the port opened but rejected a setting, so it is not reported
        // as a busy or wrong port.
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
        // A successful open clears any earlier loss and its start time before the device is set
        // up.
        serialLost_ = false;
        counters_.deviceAbsentSince = {};
        DeviceOpened();
    }

    // If the front fails, the caption stays at Start and Running() stays false, so the bridge
    // reads as stopped.
    if (dialOut_ ? StartDialOut() : StartListening())
        Started();
}

bool TBridge::StartListening() {
    if (!ApplyAccess())
        return false;
    // Checked before any conversion: a listener would silently wrap 70000 to 4464.
    const double value = view_.PortValue();
    // The checks short-circuit in order: 0.4 rounds to 0 and is refused, 65535.4 rounds to 65535
    // and is accepted; SetPort and SetActive run only for a value in range, and activation only
    // after SetPort succeeds.
    if (!std::isfinite(value) || std::llround(value) < 1 || std::llround(value) > 65535 ||
        !ServerSocket1.SetPort(std::llround(value)) || !ServerSocket1.SetActive(true)) {
        ReportTcpError();
        return false;
    }

    const QString &tlsSummary = door_.TlsSummary();
    view_.SetWindowCaption(TcpUartText() +
                           (tlsSummary.isEmpty() ? QString() : QStringLiteral(" [TLS]")));
    AddDisplayLine(TcpUartText() + QStringLiteral(" .. started ") + TimeStamp());
    // The port was checked to lie within 1..65535, so it fits the 16-bit cast.
    AddDisplayLine(texts::ConnectToText(ServerSocket1.BindAddress(), quint16(ServerSocket1.Port())));
    if (!tlsSummary.isEmpty())
        AddDisplayLine(tlsSummary);
    return true;
}

void TBridge::Started() {
    view_.SetStartStopCaption(StopCaption);

    // Bytes that waited while we were stopped go with the next byte that arrives; once the
    // port's queue is full no further byte can arrive, so they go now.
    counters_.startedAt = QDateTime::currentDateTimeUtc();
    emit StateChanged();
    // Below a full queue nothing is sent here; the held bytes wait for the next arrival to trigger
    // LineReady.
    if (ComPort.BytesAvailable() >= TComPort::InputQueueBytes)
        LineReady(ComPort.BytesAvailable());
}

void TBridge::Stop() {
    view_.SetStartStopCaption(StartCaption);
    ServerSocket1.SetActive(false);
    // Clients of other fronts end as the listener's do, without a departure line.
    for (const QPointer<TClientLink> &client : std::exchange(foreign_, {})) {
        if (client) {
            client->disconnect(this);
            client->Close();
        }
    }
    if (dialOut_)
        dialOut_->Stop();
    view_.SetWindowCaption((dialOut_ ? dialOut_->Caption(view_.UARTportText()) : TcpUartText()) +
                           QStringLiteral(" stopped !!"));
    AddDisplayLine(QStringLiteral("TCP/UART Server stopped !!"));
    // The admitted client is dropped before the Telnet session ends, and observers, idle watches
    // and held bytes are cleared after it, so nothing of the session survives a stop.
    admitted_ = nullptr;
    EndTelnetSession();
    observers_.Clear();
    idle_.ForgetAll();
    lineToClient_.DeliverHeld();
    counters_.admittedAt = counters_.deviceAbsentSince = counters_.startedAt = {};
    emit StateChanged();
    if (modbus_)
        modbus_->Reset();
}

void TBridge::LineBreak() {
    AddDisplayLine(QStringLiteral("Break received from the line ") + TimeStamp());
    tap_.LineBreak();
    // The break reaches the client only in an RFC 2217 session with an admitted client; the tap
    // hears it either way.
    if (admitted_ && rfc2217_)
        admitted_->Send(rfc2217_->LineBreak());
}

void TBridge::DeviceLost() {
    AddDisplayLine(QStringLiteral("COMerror: ") + ComPort.Port() + QStringLiteral(" ..lost !! ") +
                   TimeStamp());
    ++counters_.deviceLosses;
    // Only a running bridge waits for its device; a stopped one clears the flag, and the tick is
    // armed and the state announced in both cases.
    if (Running())
        DeviceAbsent();
    else
        serialLost_ = false;
    ArmTick();
    emit StateChanged();
}

void TBridge::DeviceAbsent() {
    serialLost_ = true;
    // The first loss sets the time; further losses before a reopen keep it, so the status shows
    // how long the device has been gone.
    if (counters_.deviceAbsentSince.isNull())
        counters_.deviceAbsentSince = QDateTime::currentDateTimeUtc();
}

void TBridge::TryReopenSerial() {
    // A failed open changes nothing, so serialLost_ stays true and a later call tries again.
    if (!ComPort.Open())
        return;
    serialLost_ = false;
    counters_.deviceAbsentSince = {};
    AddDisplayLine(QStringLiteral("UART(") + ComPort.Port() + QStringLiteral(") .. reopened ") +
                   TimeStamp());
    DeviceOpened();
    emit StateChanged();
    // Client-to-serial traffic resumes only after the port is open, the device is set up and the
    // new state is announced.
    ResumeClientToSerial();
}

bool TBridge::ApplyAccess() {
    // A failed door preparation is reported twice: as the generic TCP error and then with its TLS
    // reason.
    if (const QString error = door_.Prepare(); !error.isEmpty()) {
        ReportTcpError();
        AddDisplayLine(QStringLiteral("TLS: ") + error);
        return false;
    }
    return true;
}

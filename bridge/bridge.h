#pragma once

// bridge/: the joiner and its rooms below (docs/ARCHITECTURE.md draws them); this room starts,
// stops and admits, and wires one unit per job.

#include "announcer.h"
#include "backlog.h"
#include "bridgecounters.h"
#include "bridgesettings.h"
#include "bridgetick.h"
#include "capturefile.h"
#include "consolelog.h"
#include "dialout.h"
#include "clienttoline.h"
#include "comport.h"
#include "doorkeeper.h"
#include "echosuppressor.h"
#include "fairshare.h"
#include "formview.h"
#include "halfclose.h"
#include "idlewatch.h"
#include "linetoclient.h"
#include "modbusgateway.h"
#include "observers.h"
#include "packer.h"
#include "ratehistory.h"
#include "rfc2217server.h"
#include "rs485driver.h"
#include "rs485settings.h"
#include "serversocket.h"
#include "trafficsink.h"

#include <QObject>
#include <QPointer>

#include <limits>
#include <memory>

// The bridge between one TCP client and the serial line. It alone decides: it starts and stops,
// admits one client at a time, and reports every outcome through the window's fields. It joins
// the units that do the rest: the two directions of the byte path, the observers, the half-close
// and idle watches, the tick, the Telnet session, the packer, the Modbus gateway and the capture.
// The components only report events to it.
class TBridge : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 SerialBacklogMinBytes = TClientToLine::BacklogMinBytes;
    static constexpr qint64 SerialBacklogBytes = TClientToLine::BacklogMaxBytes;
    static qint64 SerialBacklogFor(const TLineSettings &line) {
        return TClientToLine::BacklogFor(line);
    }
    static constexpr int DisplayMaxLines = 200;
    static constexpr int DisplayTrimLines = 50;
    // A client whose sent bytes go unacknowledged this long has vanished. Keepalive notices a
    // vanished client within the same time when nothing is sent to it.
    static constexpr qint64 VanishedClientMs = 25000;

    explicit TBridge(TFormView &view, QObject *parent = nullptr);
    ~TBridge() override;

    // Takes the settings that are the bridge's own (listening address, protocol, access, packing,
    // idle timeout, capture); device, port and line are read from the view at each Start.
    void Apply(const TBridgeSettings &settings);
    // Starts when stopped, stops when running: the Start/Stop button.
    void StartStop();
    // Starts as StartStop does, except that a device that cannot be opened now does not keep
    // the bridge from listening: its failure is reported, and from then on it is tried every
    // tick as a lost device is, while an admitted client waits for it.
    void StartAwaitingDevice();
    // Empties the activity display.
    void ClearDisplay();
    // The one-second tick: the rate, the dropped-bytes report, the reopening of a lost port and
    // the release of a client that vanished while the line streams to it.
    void Tick();
    using TickMode = TBridgeTick::Mode;
    void SetTickMode(TickMode mode) { tick_.SetMode(mode); }
    // Whether anything waits on the tick: a rate to show (or to bring back to 0), dropped bytes
    // to report, a lost device to reopen, an RFC 2217 client's modem lines, sent bytes a client
    // or observer has not acknowledged yet, a TLS handshake under way, refusals to report.
    // The one place that says so: an idle bridge makes no wakeup at all.
    bool NeedsTick() const;
    bool TickArmed() const { return tick_.Armed(); }
    void AddDisplayLine(const QString &text);
    // The window's line settings changed: a running port takes them at once (its rate stays
    // until the next Start, as the baud list's does).
    void LineSettingsChanged();
    // Takes turns with the other bridges of the share to move floods; without one (the
    // default) every byte waiting moves at once.
    void SetFairShare(TFairShare *share);
    // Speaks Telnet with RFC 2217 to clients admitted from now on, or plain bytes (the default).
    void SetRfc2217(bool on);
    bool Rfc2217() const { return rfc2217_ != nullptr; }
    // Serves up to 16 Modbus TCP clients at once from a Modbus RTU line, with this answer
    // timeout, from the next Start on; nothing for the plain relay (the default).
    void SetModbusGateway(std::optional<int> timeoutMs);
    // The gateway and its counters, or nullptr.
    const TModbusGateway *ModbusGateway() const { return modbus_.get(); }
    // Packs what the line sends into pieces by these rules from now on; with no rule each chunk
    // goes as the line delivered it (the default). Bytes held under earlier rules go first.
    void SetPacking(const TPackSettings &settings);
    const TPacker *Packer() const { return packer_.get(); }
    // Ends a client or observer that has neither sent nor received a byte for this long; 0 never.
    void SetIdleTimeout(std::chrono::seconds limit);
    // Drives an RS-485 transmitter, takes the line's echo out and asks for low latency as these
    // say, from the next opening of the device on.
    void SetRs485(const TRs485Settings &settings);
    const TRs485Settings &Rs485() const { return rs485_; }
    // The program's own RTS switching where the driver has no RS-485 mode, or nullptr.
    const TRs485Driver *Rs485Fallback() const { return rs485Fallback_.get(); }
    const TEchoSuppressor &Echo() const { return echo_; }
    // Keeps the last bytes the line sent and gives them to each client, sharer and observer as
    // it comes, before the line's live bytes; 0 keeps none (the default).
    void SetBacklog(qint64 bytes);
    const TBacklog *Backlog() const { return backlog_.get(); }
    // Connects out to a server from the next Start on, in place of listening, and relays to that
    // connection as to an admitted client; settings without a host: listens (the default).
    void SetDialOut(const TDialOutSettings &settings);
    // The dial-out, or nullptr for a bridge that listens.
    const TDialOut *DialOut() const { return dialOut_.get(); }
    // While the line or a client streams, its reads wait up to this long after each other, so
    // that each takes several pieces; 0: every piece is read as it comes (the default here).
    void SetCoalesce(std::chrono::milliseconds wait) {
        coalesce_ = wait;
        ComPort.SetReadHold(wait);
    }

    bool Running() const;
    // A client of another front (a stream inside another protocol) arrives while the bridge
    // runs: it is admitted, turned away, shares or observes as a TCP client would, and is closed
    // at Stop as they are. The front keeps it alive until its OnEnd.
    void TakeClient(TClientLink *client);
    // A client is admitted: serial data go to it, and newcomers are turned away.
    bool ClientConnected() const { return admitted_ != nullptr; }
    qint64 RxBytes() const { return lineToClient_.SinceTick(); }
    qint64 TotalRxBytes() const { return lineToClient_.Total(); }
    TClientLink *AdmittedClient() const { return admitted_; }

    // Who may connect, from the next Start on.
    void SetAccess(const TAccessSettings &settings) {
        door_.SetSettings(settings);
        clientToLine_.SetWholeChunks(settings.whenBusy == TAccessSettings::WhenBusy::Share);
    }
    const TAccessSettings &Access() const { return door_.Policy().Settings(); }
    // Clients that receive what the line sends without being admitted.
    int Observers() const { return observers_.Count(); }
    // Every client sharing the line (--when-busy share), the admitted one first; empty under the
    // other rules.
    QList<TClientLink *> Sharers() const;
    // Sinks watch every chunk relayed, both ways, while they are attached; with none attached
    // nothing is copied or formatted.
    void AttachSink(TTrafficSink *sink);
    void DetachSink(TTrafficSink *sink) { tap_.Detach(sink); }
    int SinkCount() const { return tap_.SinkCount(); }
    // Writes every relayed chunk to a capture file from now on, in place of any earlier one.
    // False, after a log line saying why, when the file cannot be opened.
    bool CaptureTo(const QString &path, qint64 maxBytes = TCaptureFile::DefaultMaxBytes);
    void StopCapture();
    // The capture file being written, or nullptr.
    const TCaptureFile *Capture() const { return capture_.get(); }
    // Writes what the line says, as stamped text lines, to a file from now on, in place of any
    // earlier one. False, after a log line saying why, when the file cannot be opened.
    bool ConsoleLogTo(const QString &path, qint64 maxBytes = TConsoleLog::DefaultMaxBytes);
    void StopConsoleLog();
    TConsoleLog *ConsoleLog() const { return consoleLog_.get(); }

    // What the bridge counted, with the drops its next tick would report already in.
    TBridgeCounters Counters() const;
    // The bytes each way since the bridge was made, and their history.
    TRateHistory::TTotals Totals() const {
        return {lineToClient_.Total(), clientToLine_.Moved()};
    }
    const TRateHistory &Rates() const { return rates_; }
    // The device is away (lost, or not there at Start) and is tried every tick.
    bool SerialLost() const { return serialLost_; }
    // Ends the admitted client on an operator's word; false when there is none.
    bool DisconnectClient();

    // The DNS-SD announcement of the bridge, which follows its state.
    TAnnouncer &Announcer() { return announcer_; }
    const TAnnouncer &Announcer() const { return announcer_; }

    TComPort ComPort;
    TServerSocket ServerSocket1;

signals:
    // The tick was disarmed and something needs it now (Shared mode only).
    void TickWanted();
    // Started or stopped, a client admitted or gone, the device lost or back.
    void StateChanged();

private:
    void ArmTick() { tick_.Arm(); }
    void Start(bool awaitDevice = false);
    bool StartListening();
    bool StartDialOut();
    // The rest of a Start once the bridge serves.
    void Started();
    // Whether the line's bytes move now for a dial-out: while no connection is up they wake a
    // dormant one, and wait in the port while an attempt is under way.
    bool DialOutTakesLine();
    void Stop();
    // A client connected: it is admitted, turned away, made an observer, or replaces the one
    // admitted, as the access settings say.
    void ClientArrives(TClientLink *socket);
    void ClientLeaves(TClientLink *socket);
    void ClientEndedItsSide(TClientLink *socket);
    // Moves up to budget of a client's bytes on; the bytes moved.
    qint64 MoveFromClient(TClientLink *socket,
                          qint64 budget = std::numeric_limits<qint64>::max());
    void MoveFromLine(qint64 count);
    // The admitted client's send queue has room again: line bytes held back for it may go.
    void ClientTookBytes(TClientLink *socket);
    // Bytes are waiting, from the line or from a client: they move now, or in their turn when
    // the fair share has them wait.
    void LineReady(qint64 count);
    void ClientReady(TClientLink *socket);
    // One turn of the fair share: true when bytes moved and more wait.
    bool LineTurn(qint64 budget);
    bool ClientTurn(qint64 budget);
    void ResumeClientToSerial();
    void Admit(TClientLink *socket);
    void ModbusClientConnect(TClientLink *socket);
    void EndIdle(TClientLink *socket);
    void SharerTooSlow(TClientLink *socket, qint64 queued);
    // What the line said before socket came, when a backlog is kept.
    void GiveBacklog(TClientLink *socket);
    // The admitted client left: the sharer here longest takes its place.
    void PromoteSharer();
    void EndTelnetSession();
    void DeviceLost();
    // The line sent a break: the log, the capture and console log, an RFC 2217 client that asked.
    void LineBreak();
    void DeviceAbsent();
    void TryReopenSerial();
    // The device was opened: RS-485 and low latency as asked, and a clean echo filter.
    void DeviceOpened();
    bool ApplyAccess();
    void TickAccess();
    // The line as the window has it; with no rate selected, the rate in force stays.
    TLineSettings ChosenLine() const;

    QString TcpUartText() const;
    void ReportTcpError();
    void ReportComError();
    // A setting the device refused: a refused rate is a failure of the Start like any other.
    void ReportRefusedSetting();

    TFormView &view_;
    TBridgeCounters counters_;
    TRateHistory rates_;
    // The bytes the last tick showed as the rate, and the rate text of a second without bytes.
    qint64 lastTickBytes_ = 0;
    QString quietRateText_;
    bool serialLost_ = false;
    TRs485Settings rs485_;
    std::unique_ptr<TRs485Driver> rs485Fallback_;
    TEchoSuppressor echo_;
    QPointer<TClientLink> admitted_;
    // The clients that TakeClient brought, which the listener does not end at Stop.
    QList<QPointer<TClientLink>> foreign_;
    // Present only while RFC 2217 is on; the raw relay never looks further than this pointer.
    std::unique_ptr<TRfc2217Server> rfc2217_;
    // Present only in gateway mode, where it takes every client and every byte of the line.
    std::unique_ptr<TModbusGateway> modbus_;
    // Present only while packing is on, as rfc2217_.
    std::unique_ptr<TPacker> packer_;
    // Present only while a backlog is kept, as rfc2217_.
    std::unique_ptr<TBacklog> backlog_;
    // Present only for a bridge that connects out, as rfc2217_.
    std::unique_ptr<TDialOut> dialOut_;
    TIdleWatch idle_{[this](TClientLink *socket) { EndIdle(socket); }};
    TObservers observers_{idle_, [this](TClientLink *socket, qint64 queued) {
                              SharerTooSlow(socket, queued);
                          }};
    TTrafficTap tap_;
    std::unique_ptr<TCaptureFile> capture_;
    std::unique_ptr<TConsoleLog> consoleLog_;
    THalfCloseWatch halfClose_{
        [this] { return admitted_ && admitted_->ReadEnded(); },
        [this] { return admitted_->BytesToSend() > 0 || (packer_ && packer_->Holding()); },
        [this] { admitted_->Close(); }};
    TLineToClient lineToClient_{{ComPort, tap_, observers_, idle_, halfClose_, admitted_},
                                [this] { ArmTick(); },
                                [this](qint64 total) { view_.SetCounter(total); }};
    TClientToLine clientToLine_{ComPort, tap_, [this](TClientLink *socket) {
                                    if (socket == admitted_ && ComPort.BytesAvailable() > 0)
                                        LineReady(ComPort.BytesAvailable());
                                }};
    TBridgeTick tick_{[this] { Tick(); }, [this] { return NeedsTick(); },
                      // The rate history's quiet stretch ends here, not at the next tick.
                      [this] { rates_.Sample(TRateHistory::NowMs(), Totals()); }};

    TFairShare *share_ = nullptr;
    TFairShare::TWay lineWay_, clientWay_;
    std::chrono::milliseconds coalesce_{0};

    TDoorkeeper door_{ServerSocket1};
    TAnnouncer announcer_{[this](const QString &line) { AddDisplayLine(line); }};

public:
    // The tick's own timer, for tests that drive the tick by hand.
    QTimer &Timer1 = tick_.timer;
};

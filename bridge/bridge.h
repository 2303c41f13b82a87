#pragma once

#include "accesspolicy.h"
#include "bridgecounters.h"
#include "capturefile.h"
#include "comport.h"
#include "fairshare.h"
#include "formview.h"
#include "idlewatch.h"
#include "packer.h"
#include "ratehistory.h"
#include "modbusgateway.h"
#include "rfc2217server.h"
#include "serversocket.h"
#include "trafficsink.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <limits>
#include <memory>

// The bridge between one TCP client and the serial line. It alone decides: it starts and stops,
// admits one client at a time, moves and counts the bytes, and reports every outcome through
// the window's fields. The components only report events to it.
class TBridge : public QObject {
    Q_OBJECT
public:
    // Bounds of the client bytes waiting for the line above which we stop reading from the
    // client: about one second of line time, never less than a few frames' worth of the client's
    // writes nor more than the largest queue.
    static constexpr qint64 SerialBacklogMinBytes = 512;
    static constexpr qint64 SerialBacklogBytes = 64 * 1024;
    // The bytes one second of the line carries, within the bounds above.
    static qint64 SerialBacklogFor(const TLineSettings &line);
    static constexpr int DisplayMaxLines = 200;
    static constexpr int DisplayTrimLines = 50;
    // A client whose sent bytes go unacknowledged this long has vanished. Keepalive notices a
    // vanished client within the same time when nothing is sent to it.
    static constexpr qint64 VanishedClientMs = 25000;
    // A client that ended its side still gets what the line delivers, until the line has been
    // quiet this long, and for this long at most.
    static constexpr qint64 HalfClosedQuietMs = 500;
    static constexpr qint64 HalfClosedMaxMs = 5000;

    explicit TBridge(TFormView &view, QObject *parent = nullptr);
    ~TBridge() override;

    // The Start/Stop button.
    void btnStartStopClick();
    // Starts as the button does, except that a device that cannot be opened now does not keep
    // the bridge from listening: its failure is reported, and from then on it is tried every
    // tick as a lost device is, while an admitted client waits for it.
    void StartAwaitingDevice();
    // The "Clear Display" button.
    void bsSkinButton1Click();
    // The one-second tick: the rate, the dropped-bytes report, the reopening of a lost port and
    // the release of a client that vanished while the line streams to it.
    void Timer1Timer();
    // Who drives the tick. Always: Timer1, every second from start-up to the end (the window's
    // rate display). OnDemand: Timer1, only while NeedsTick(). Shared: someone else's tick (the
    // service's), asked for through TickWanted and then calling Timer1Timer while TickArmed().
    enum class TickMode { Always, OnDemand, Shared };
    void SetTickMode(TickMode mode);
    // Whether anything waits on the tick: a rate to show (or to bring back to 0), dropped bytes
    // to report, a lost device to reopen, an RFC 2217 client's modem lines, sent bytes a client
    // or observer has not acknowledged yet, a TLS handshake under way, refusals to report.
    // The one place that says so: an idle bridge makes no wakeup at all.
    bool NeedsTick() const;
    // Armed since something began to need the tick, until a tick finds NeedsTick() false.
    bool TickArmed() const { return tickArmed_; }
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

    bool Running() const;
    // A client is admitted: serial data go to it, and newcomers are turned away.
    bool ClientConnected() const { return admitted_ != nullptr; }
    qint64 RxBytes() const { return rxBytes_; }
    qint64 TotalRxBytes() const { return totalRxBytes_; }
    TClientConnection *AdmittedClient() const { return admitted_; }

    // Who may connect, from the next Start on.
    void SetAccess(const TAccessSettings &settings) { access_.SetSettings(settings); }
    const TAccessSettings &Access() const { return access_.Settings(); }
    // Clients that receive what the line sends without being admitted.
    int Observers() const { return observers_.size(); }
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

    // What the bridge counted, with the drops its next tick would report already in.
    TBridgeCounters Counters() const;
    // The bytes each way since the bridge was made, and their history.
    TRateHistory::TTotals Totals() const { return {totalRxBytes_, counters_.clientToLine}; }
    const TRateHistory &Rates() const { return rates_; }
    // The device is away (lost, or not there at Start) and is tried every tick.
    bool SerialLost() const { return serialLost_; }
    // Ends the admitted client on an operator's word; false when there is none.
    bool DisconnectClient();

    TComPort ComPort;
    TServerSocket ServerSocket1;
    QTimer Timer1;

signals:
    // The tick was disarmed and something needs it now (Shared mode only).
    void TickWanted();
    // Started or stopped, a client admitted or gone, the device lost or back.
    void StateChanged();

private:
    // Something happened that may need the tick: arms it unless it is armed.
    void ArmTick();
    void Start(bool awaitDevice = false);
    void Stop();
    void ServerSocket1ClientConnect(TClientConnection *socket);
    void ServerSocket1ClientDisconnect(TClientConnection *socket);
    void ServerSocket1ClientHalfClose(TClientConnection *socket);
    void EndHalfClosedClient();
    // Moves up to budget of the admitted client's bytes to the line; the bytes moved.
    qint64 ServerSocket1ClientRead(TClientConnection *socket,
                                   qint64 budget = std::numeric_limits<qint64>::max());
    // Bytes are waiting, from the line or from a client: they move now, or in their turn when
    // the fair share has them wait.
    void LineReady(qint64 count);
    void ClientReady(TClientConnection *socket);
    // One turn of the fair share: true when bytes moved and more wait.
    bool LineTurn(qint64 budget);
    bool ClientTurn(qint64 budget);
    // What a leaving or half-closing client sent and we had not read yet goes to the line.
    void WriteRestToLine(TClientConnection *socket);
    void ServerSocket1ClientWrite(TClientConnection *socket);
    void ComPortRxChar(qint64 count);
    // Reads up to count bytes from the line and counts them.
    QByteArray ReadSerialCounted(qint64 count);
    void SerialToClientTelnet(qint64 count);
    // Line bytes to the packer when packing, else straight on to the client.
    void PassFromLine(const QByteArray &data);
    // Line bytes, one chunk or one packed piece, to the admitted client, the observers and the
    // sinks.
    void DeliverFromLine(const QByteArray &data);
    // What the packer holds goes to whoever is there now: at a change of client, a client's held
    // bytes are lost as its unsent ones are.
    void DeliverHeld();
    void EndIdle(TClientConnection *socket);
    // Client bytes through the Telnet session: data to the line, answers back to the client.
    void ClientToSerialTelnet(TClientConnection *socket, const QByteArray &fromClient);
    void EndTelnetSession();
    void ComPortLost();
    void ResumeClientToSerial();
    void TryReopenSerial();
    bool ApplyAccess();
    void ObserverArrives(TClientConnection *socket);
    void ObserverLeaves(TClientConnection *socket);
    void SendToObservers(const QByteArray &data);
    void TickAccess();
    // Hands a chunk read from the line to the sinks, with what the port and the client dropped.
    void TapFromLine(const QByteArray &data, bool toClient, qint64 sent);
    // "connect to a:port, b:port": where a client can reach the listener.
    QString ConnectToText() const;

    QString TcpUartText() const;
    // "host/address hh:nn:ss" of the admission and departure lines.
    static QString ClientText(const TClientConnection *socket);
    void ReportTcpError();
    void ReportComError();
    // A setting the device refused: a refused rate is a failure of the Start like any other.
    void ReportRefusedSetting();
    // The line as the window has it; with no rate selected, the rate in force stays.
    TLineSettings ChosenLine() const;

    void DeviceAbsent();

    TFormView &view_;
    TBridgeCounters counters_;
    TRateHistory rates_;
    qint64 rxBytes_ = 0;
    // The bytes the last tick showed as the rate.
    qint64 lastTickBytes_ = 0;
    TickMode tickMode_ = TickMode::Always;
    bool tickArmed_ = true;
    qint64 totalRxBytes_ = 0;
    qint64 droppedToClient_ = 0;
    bool serialLost_ = false;
    // The rate text of a second without bytes.
    QString quietRateText_;
    QPointer<TClientConnection> admitted_;
    // The admitted client's bytes on their way to the line; kept to reuse its allocation.
    QByteArray clientToSerial_;
    // Present only while RFC 2217 is on; the raw relay never looks further than this pointer.
    std::unique_ptr<TRfc2217Server> rfc2217_;
    // Present only in gateway mode, where it takes every client and every byte of the line.
    std::unique_ptr<TModbusGateway> modbus_;
    void ModbusClientConnect(TClientConnection *socket);
    // Present only while packing is on, as rfc2217_.
    std::unique_ptr<TPacker> packer_;
    TIdleWatch idle_{[this](TClientConnection *socket) { EndIdle(socket); }};
    // The Telnet session's output of one chunk; emptied with resize(0), which keeps their
    // allocations (clear() would free them).
    QByteArray telnetToSerial_;
    QByteArray telnetToClient_;

    TFairShare *share_ = nullptr;
    TFairShare::TWay lineWay_, clientWay_;

    TAccessPolicy access_;
    // Said in the log and the caption while a TLS listener runs; empty for plain TCP.
    QString tlsSummary_;
    TRefusalLog refusals_{QStringLiteral("Client refused :")};
    TRefusalLog failedHandshakes_{QStringLiteral("TLS handshake failed :")};
    struct TObserver {
        QPointer<TClientConnection> connection;
        qint64 dropped = 0;
    };
    QList<TObserver> observers_;
    TTrafficTap tap_;
    std::unique_ptr<TCaptureFile> capture_;
    // The port's count of dropped NULs already handed to the sinks.
    qint64 nulsSeen_ = 0;
    // The admitted client ended its side: when its answer ends.
    QTimer halfClosedCheck_;
    QElapsedTimer serialToHalfClosed_;
    QDeadlineTimer halfClosedLimit_;
};

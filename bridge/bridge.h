#pragma once

#include "comport.h"
#include "formview.h"
#include "rfc2217server.h"
#include "serversocket.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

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

    explicit TBridge(TFormView &view, QObject *parent = nullptr);

    // The Start/Stop button.
    void btnStartStopClick();
    // The "Clear Display" button.
    void bsSkinButton1Click();
    // The one-second tick: the rate, the dropped-bytes report, the reopening of a lost port and
    // the release of a client that vanished while the line streams to it.
    void Timer1Timer();
    void AddDisplayLine(const QString &text);
    // Speaks Telnet with RFC 2217 to clients admitted from now on, or plain bytes (the default).
    void SetRfc2217(bool on);
    bool Rfc2217() const { return rfc2217_ != nullptr; }
    // The window's line settings changed: a running port takes them at once (its rate stays
    // until the next Start, as the baud list's does).
    void LineSettingsChanged();

    bool Running() const;
    // A client is admitted: serial data go to it, and newcomers are turned away.
    bool ClientConnected() const { return admitted_ != nullptr; }
    qint64 RxBytes() const { return rxBytes_; }
    qint64 TotalRxBytes() const { return totalRxBytes_; }
    TClientConnection *AdmittedClient() const { return admitted_; }

    TComPort ComPort;
    TServerSocket ServerSocket1;
    QTimer Timer1;

private:
    void Start();
    void Stop();
    void ServerSocket1ClientConnect(TClientConnection *socket);
    void ServerSocket1ClientDisconnect(TClientConnection *socket);
    void ServerSocket1ClientRead(TClientConnection *socket);
    void ServerSocket1ClientWrite(TClientConnection *socket);
    void ComPortRxChar(qint64 count);
    // Client bytes through the Telnet session: data to the line, answers back to the client.
    void ClientToSerialTelnet(TClientConnection *socket, const QByteArray &fromClient);
    void EndTelnetSession();
    void ComPortLost();
    void ResumeClientToSerial();
    void TryReopenSerial();

    QString TcpUartText() const;
    // "host/address hh:nn:ss" of the admission and departure lines.
    static QString ClientText(const TClientConnection *socket);
    void ReportTcpError();
    void ReportComError();
    // A setting the device refused: a refused rate is a failure of the Start like any other.
    void ReportRefusedSetting();
    // The line as the window has it; with no rate selected, the rate in force stays.
    TLineSettings ChosenLine() const;

    TFormView &view_;
    qint64 rxBytes_ = 0;
    qint64 totalRxBytes_ = 0;
    qint64 droppedToClient_ = 0;
    bool serialLost_ = false;
    QPointer<TClientConnection> admitted_;
    // The admitted client's bytes on their way to the line; kept to reuse its allocation.
    QByteArray clientToSerial_;
    // Present only while RFC 2217 is on; the raw relay never looks further than this pointer.
    std::unique_ptr<TRfc2217Server> rfc2217_;
    // The Telnet session's output of one chunk; kept to reuse their allocations.
    QByteArray telnetToSerial_;
    QByteArray telnetToClient_;
};

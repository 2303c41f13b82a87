#pragma once

#include "comport.h"
#include "formview.h"
#include "serversocket.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

// The bridge between one TCP client and the serial line. It alone decides: it starts and stops,
// admits one client at a time, moves and counts the bytes, and reports every outcome through
// the window's fields. The components only report events to it.
class TBridge : public QObject {
    Q_OBJECT
public:
    // Client bytes waiting for the line above which we stop reading from the client.
    static constexpr qint64 SerialBacklogBytes = 64 * 1024;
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

    // The Start/Stop button.
    void btnStartStopClick();
    // The "Clear Display" button.
    void bsSkinButton1Click();
    // The one-second tick: the rate, the dropped-bytes report, the reopening of a lost port and
    // the release of a client that vanished while the line streams to it.
    void Timer1Timer();
    void AddDisplayLine(const QString &text);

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
    void ServerSocket1ClientHalfClose(TClientConnection *socket);
    void EndHalfClosedClient();
    void ServerSocket1ClientRead(TClientConnection *socket);
    void ServerSocket1ClientWrite(TClientConnection *socket);
    void ComPortRxChar(qint64 count);
    void ComPortLost();
    void ResumeClientToSerial();
    void TryReopenSerial();

    QString TcpUartText() const;
    // "host/address hh:nn:ss" of the admission and departure lines.
    static QString ClientText(const TClientConnection *socket);
    void ReportTcpError();
    void ReportComError();

    TFormView &view_;
    qint64 rxBytes_ = 0;
    qint64 totalRxBytes_ = 0;
    qint64 droppedToClient_ = 0;
    bool serialLost_ = false;
    QPointer<TClientConnection> admitted_;
    // The admitted client's bytes on their way to the line; kept to reuse its allocation.
    QByteArray clientToSerial_;
    // The admitted client ended its side: when its answer ends.
    QTimer halfClosedCheck_;
    QElapsedTimer serialToHalfClosed_;
    QDeadlineTimer halfClosedLimit_;
};

#pragma once

#include "capturefile.h"
#include "comport.h"
#include "formview.h"
#include "serversocket.h"
#include "trafficsink.h"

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
    // Client bytes waiting for the line above which we stop reading from the client.
    static constexpr qint64 SerialBacklogBytes = 64 * 1024;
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

    bool Running() const;
    // A client is admitted: serial data go to it, and newcomers are turned away.
    bool ClientConnected() const { return admitted_ != nullptr; }
    qint64 RxBytes() const { return rxBytes_; }
    qint64 TotalRxBytes() const { return totalRxBytes_; }
    TClientConnection *AdmittedClient() const { return admitted_; }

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
    void ComPortLost();
    void ResumeClientToSerial();
    void TryReopenSerial();
    // Hands a chunk read from the line to the sinks, with what the port and the client dropped.
    void TapFromLine(const QByteArray &data, bool toClient, qint64 sent);
    // "connect to a:port, b:port": where a client can reach the listener.
    QString ConnectToText() const;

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
    TTrafficTap tap_;
    std::unique_ptr<TCaptureFile> capture_;
    // The port's count of dropped NULs already handed to the sinks.
    qint64 nulsSeen_ = 0;
};

#pragma once
// POSIX only, as the pseudo-terminal it joins.

#include "ptyport.h"
#include "rfc2217client.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

// Client mode: joins a local pseudo-terminal, which a program opens as its serial port, to a
// remote bridge over TCP, and keeps that connection: lost, it is made again with growing
// pauses while the local port stays and what the program writes waits.
class TClientBridge : public QObject {
    Q_OBJECT
public:
    // Bytes from the program waiting for the server above which we stop reading the pty, which
    // then holds the program back.
    static constexpr qint64 ServerBacklogBytes = 64 * 1024;
    // Bytes from the server waiting for the program above which we stop reading the server,
    // whose TCP window then holds it back.
    static constexpr qint64 ProgramBacklogBytes = TPtyPort::OutputQueueBytes;
    // Pauses between attempts: the first, and the longest they grow to.
    static constexpr std::chrono::seconds FirstRetry{1};
    static constexpr std::chrono::seconds LongestRetry{30};
    // A connection that lasted this long was a working one: the next loss retries at once.
    static constexpr std::chrono::seconds SettledConnection{10};
    // An attempt that neither succeeds nor fails within this long is given up.
    static constexpr std::chrono::seconds ConnectTimeout{15};

    struct TSettings {
        QString host;
        quint16 port = 0;
        QString linkPath;
        // Telnet with RFC 2217 instead of raw bytes: the program's settings travel.
        bool rfc2217 = false;
        // The data bits and parity to ask of the server: a pseudo-terminal does not show the
        // program's own.
        TLineSettings line;
    };

    explicit TClientBridge(TSettings settings, QObject *parent = nullptr);
    ~TClientBridge() override;

    // Where the activity lines go.
    std::function<void(const QString &line)> lineSink;

    // Opens the local port and starts connecting. False, with ErrorString(), when the port
    // cannot be made; PathRefused() then tells whether the path was refused.
    bool Start();
    void Stop();
    QString ErrorString() const { return errorString_; }
    bool PathRefused() const { return pathRefused_; }
    bool Connected() const { return connected_; }

    // The pause after the attempt that follows one of the given pause.
    static std::chrono::seconds NextRetry(std::chrono::seconds previous);

    TPtyPort Pty;

private:
    void Connect();
    void SocketConnected();
    void SocketEnded();
    void ProgramToServer();
    void FlushToServer();
    // last: the connection has ended; what it left goes to the program whatever waits.
    void ServerToProgram(bool last = false);
    void AddLine(const QString &text);
    // The line as the program set it, with the data bits and parity of our settings.
    TLineSettings CurrentLine() const;
    void CheckSettings();
    void QueueToServer(const QByteArray &bytes);
    QString ServerText() const;

    TSettings settings_;
    QTcpSocket socket_;
    // Times both the pause before the next attempt and the attempt itself.
    QTimer retryTimer_;
    std::chrono::seconds retryPause_ = FirstRetry;
    void ReleaseSendFd();
    // Our own descriptor on the connected socket, for sending; -1 while not connected.
    int sendFd_ = -1;
    std::unique_ptr<QSocketNotifier> sendNotifier_;
    qint64 connectedSinceMs_ = 0;
    bool connected_ = false;
    bool attemptTimedOut_ = false;
    bool everConnected_ = false;
    // The outage has been reported: further failed attempts stay quiet until one succeeds.
    bool outageReported_ = false;
    bool running_ = false;
    bool pathRefused_ = false;
    QString errorString_;
    // The program's bytes on their way to the server: kept across a lost connection, sent from
    // toServerHead_ on.
    QByteArray toServer_;
    qsizetype toServerHead_ = 0;
    // The server's bytes on their way to the program; kept to reuse its allocation.
    QByteArray toProgram_;
    // RFC 2217 only: the session, the settings last seen, the tick that polls them, and the
    // bytes between the socket or the pty and the codec.
    std::unique_ptr<TRfc2217Client> rfc2217_;
    TLineSettings lineSeen_;
    QTimer settingsTick_;
    QByteArray unescaped_;
};

#pragma once

// Room gateway/: Modbus TCP clients served one request at a time from an RTU line.

#include "modbusframe.h"
#include "precisetimer.h"
#include "trafficsink.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>

class TComPort;
class TClientLink;
class TEchoSuppressor;

// What the gateway has done since it was made.
struct TModbusCounters {
    // Requests taken from clients, answers relayed to them, requests the line left unanswered,
    // frames from the line with a bad CRC, well-formed frames that answered no request in hand,
    // and requests refused because the queue was full.
    qint64 requests = 0;
    qint64 answers = 0;
    qint64 timeouts = 0;
    qint64 crcErrors = 0;
    qint64 strays = 0;
    qint64 busy = 0;
};

// Serves Modbus TCP clients from a Modbus RTU line: their requests go to the line one at a time,
// in the order they arrived, and each answer goes back to the client that asked, under its
// transaction id.
class TModbusGateway : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxClients = 16;
    static constexpr qsizetype MaxQueued = 64;
    static constexpr int DefaultTimeoutMs = 1000;
    // After a broadcast, which no device answers, the line is left to the devices this long
    // before the next request.
    static constexpr int BroadcastTurnaroundMs = 100;

    // log: a line for the activity log, without its time stamp. watch: every frame to and from
    // the line, for the monitor and the capture.
    TModbusGateway(TComPort &port, std::function<void(const QString &)> log,
                   std::function<void(TTrafficDirection, const QByteArray &)> watch);

    void SetTimeoutMs(int ms) { timeoutMs_ = ms; }
    // The line repeats what the gateway sends: echo is told every request and takes its echo out
    // of what the line sends, so that an echoed request is never taken for the answer. nullptr,
    // the default, for a line without echo; echo must outlive its use here.
    void SetEchoSuppressor(TEchoSuppressor *echo) { echo_ = echo; }
    int TimeoutMs() const { return timeoutMs_; }

    // A client arrives; false when MaxClients are already served.
    bool Join(TClientLink *client);
    // A client leaves: its queued requests are dropped, and its request in hand is answered
    // to nobody. False for a connection that was never served.
    bool Leave(TClientLink *client);
    void ClientRead(TClientLink *client);
    // Bytes the line delivered.
    void FromLine(const QByteArray &line);
    // Forgets every client and request, as when the bridge stops.
    void Reset();
    // The one-second tick: a line for the failures of the second, if any.
    void Tick();

    int Clients() const { return clients_.size(); }
    const TModbusCounters &Counters() const { return counters_; }
    // Failures counted since the last Tick.
    bool Unreported() const;

signals:
    // A failure was counted: the next tick has something to say.
    void FailureCounted();

private:
    struct TClient {
        QPointer<TClientLink> connection;
        QByteArray received;
    };
    struct TPending {
        QPointer<TClientLink> client;
        modbus::TRequest request;
    };

    TClient *Find(const TClientLink *client);
    // Sends the next queued request once the line has been quiet for the gap.
    void Dispatch();
    void EndOfFrame();
    void NoAnswer();
    // Ends the request in hand with this PDU to its client (none for a broadcast), then goes on.
    void Finish(std::optional<QByteArray> pdu);
    void Refuse(TClientLink *client, const modbus::TRequest &request, quint8 code);
    std::chrono::microseconds Gap() const;
    // How long the line takes to carry bytes.
    std::chrono::microseconds WireTime(qsizetype bytes) const;

    TComPort &port_;
    TEchoSuppressor *echo_ = nullptr;
    std::function<void(const QString &)> log_;
    std::function<void(TTrafficDirection, const QByteArray &)> watch_;
    int timeoutMs_ = DefaultTimeoutMs;
    QList<TClient> clients_;
    std::deque<TPending> queue_;
    std::optional<TPending> inHand_;
    // A frame from the line, complete once the line is quiet for the gap.
    QByteArray frame_;
    QElapsedTimer clock_;
    // When the next request may go, on clock_: the gap after the line's last byte either way,
    // or the turnaround after a broadcast.
    qint64 lineFreeAtNs_ = 0;
    // The gap is under two milliseconds at most rates: Qt's whole milliseconds would add a
    // quarter to each transaction.
    TPreciseTimer frameEnd_;
    QTimer answerDeadline_;
    TPreciseTimer nextRequest_;
    TModbusCounters counters_;
    TModbusCounters reported_;
};

#pragma once

#include "dialoutsettings.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class QTcpSocket;
class TClientConnection;
class TClientLink;
class TServerSocket;

// How a bridge that calls home stands, for the status.
struct TDialOutStatus {
    QString target;
    QString when;
    bool tls = false;
    bool connected = false;
    // Null unless connected.
    QDateTime connectedSince;
    bool dialing = false;
    // Waiting for the line to send before it dials (data).
    bool dormant = false;
    // Seconds to the next attempt; -1 when none is planned.
    int nextTrySeconds = -1;
    // Why the last attempt failed or the last connection ended; empty after a success.
    QString failure;
    // Attempts that failed since the last connection, and connections made since the start.
    qint64 failures = 0;
    qint64 connections = 0;
};

// Keeps the bridge's one outgoing connection up: dials the server, says the hello, hands the
// connection to the server socket as if a client had come, and dials again after a failure or
// a loss, the pause growing from 1 s to 30 s.
class TDialOut : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds FirstRetry{1};
    static constexpr std::chrono::seconds LongestRetry{30};
    // A connection that lasted this long was a working one: the pause after its loss is the first.
    static constexpr std::chrono::seconds SettledConnection{10};
    // An attempt (connection and TLS handshake) that has not finished within this is given up.
    static constexpr std::chrono::seconds AttemptTimeout{15};

    // log: an activity line; unsent: the line's bytes so far that no connection took (kept in the
    // backlog when there is one).
    TDialOut(TServerSocket &server, std::function<void(const QString &)> log,
             std::function<qint64()> unsent, QObject *parent = nullptr);
    ~TDialOut() override;

    // From the next Start on; cert and key are presented to a server that asks, with TLS.
    void SetSettings(const TDialOutSettings &settings, const QString &cert, const QString &key);
    const TDialOutSettings &Settings() const { return settings_; }

    // Reads the TLS files and begins: dials now (always) or once the line sends (data). What is
    // wrong with the TLS files, or an empty text.
    QString Start();
    // Ends any attempt and planned attempt; the connection is the server socket's to end.
    void Stop();
    bool Running() const { return state_ != State::Off; }
    // The line has bytes and no connection takes them: a dormant dial-out dials now, one that
    // waits dials when its pause ends.
    void LineSpoke();
    // An attempt is under way: the line's bytes wait for it in the port.
    bool Dialing() const { return state_ == State::Dialing; }
    // Of the line's bytes no connection took, those since the last connection began: what a new
    // connection gets from the backlog, so that nothing the last one had goes twice.
    qint64 Missed() const { return unsent_() - unsentMark_; }

    // "Dial-out TCP(host:port) <--> UART(name)": the bridge's caption and first line.
    QString Caption(const QString &uart) const;
    // Said at the start when TLS is on; empty for plain TCP.
    const QString &TlsSummary() const { return tlsSummary_; }
    TDialOutStatus Status() const;

signals:
    // An attempt ended, with a connection or without: bytes the line held for it may move.
    void AttemptEnded();

private:
    enum class State { Off, Dormant, Waiting, Dialing, Connected };
    void Dial();
    void AttemptSucceeded();
    void AttemptFailed();
    void ConnectionEnded(TClientLink *connection);
    void WaitBeforeNext();
    void PauseOver();
    void DropAttempt();
    QString Target() const { return TargetText(settings_.host, settings_.port); }
    void Log(const QString &text);

    TServerSocket &server_;
    std::function<void(const QString &)> log_;
    std::function<qint64()> unsent_;
    TDialOutSettings settings_;
    QString cert_, key_;
    std::optional<QSslConfiguration> tls_;
    QString tlsSummary_;

    State state_ = State::Off;
    QPointer<QTcpSocket> attempt_;
    QPointer<QTcpSocket> socket_;
    QPointer<TClientConnection> connection_;
    // Times the pause before the next attempt, and the attempt itself.
    QTimer timer_;
    std::chrono::seconds nextPause_ = FirstRetry;
    QString failure_;
    // The failure last logged: a repeat of it stays quiet.
    QString failureLogged_;
    QStringList tlsErrors_;
    bool timedOut_ = false;
    // The line sent while no connection took its bytes (data).
    bool spoke_ = false;
    qint64 unsentMark_ = 0;
    qint64 failures_ = 0;
    qint64 connections_ = 0;
    QDateTime connectedSince_;
};

// The status in words: "connected to host:port since 14:02:11", "not connected to host:port
// (Connection refused), next try in 4 s", "connecting to host:port", "not connected to
// host:port, connects when the line sends".
QString DialOutText(const TDialOutStatus &status);
// The "connect_out" object of the status JSON.
QJsonObject DialOutJson(const TDialOutStatus &status);

/*
 * Keeps an outgoing TCP or TLS connection from the bridge to a configured host and hands each
 * connected socket to the server as a client link. The state runs through Off, Dormant (waiting
 * for the line to send), Dialing, Connected and Waiting. One single-shot timer is both the attempt
 * timeout while dialing and the pause before the next dial while waiting. Pauses start at
 * FirstRetry and double up to LongestRetry after each failure or loss, and go back to FirstRetry
 * only after a connection has lasted SettledConnection. A failure is logged only when its reason
 * changes, and Status gathers the state for DialOutText and DialOutJson.
 */
#include "dialout.h"

#include "serversocket.h"
#include "texts.h"
#include "tlsconfig.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>

TDialOut::TDialOut(TServerSocket &server, std::function<void(const QString &)> log,
                   std::function<qint64()> unsent, QObject *parent)
    : QObject(parent), server_(server), log_(std::move(log)), unsent_(std::move(unsent)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (state_ == State::Dialing && attempt_) {
            // An attempt that hangs (a server that drops our packets) is given up like a refusal.
            timedOut_ = true;
            // The abort takes the socket to the unconnected state, and the queued handler then
            // turns that into AttemptFailed with the timeout as its reason.
            attempt_->abort();
        } else if (state_ == State::Waiting) {
            PauseOver();
        }
    });
}

TDialOut::~TDialOut() { Stop(); }

void TDialOut::SetSettings(const TDialOutSettings &settings, const QString &cert,
                           const QString &key) {
    settings_ = settings;
    cert_ = cert;
    key_ = key;
}

void TDialOut::Log(const QString &text) { log_(text + u' ' + texts::TimeStamp()); }

QString TDialOut::Caption(const QString &uart) const {
    return QStringLiteral("Dial-out TCP(%1) <--> UART(%2)").arg(Target(), uart);
}

QString TDialOut::Start() {
    // A restart first drops any attempt or connection; a TLS load error is returned before any
    // dial.
    Stop();
    tls_.reset();
    tlsSummary_.clear();
    if (!settings_.tlsCa.isEmpty()) {
        const TTlsLoad load = LoadTlsClientConfiguration(settings_.tlsCa, cert_, key_);
        if (!load.configuration)
            return load.error;
        tls_ = load.configuration;
        tlsSummary_ = TlsClientSummary(*tls_);
    }
    // A fresh start forgets the backoff and the failure history.
    nextPause_ = FirstRetry;
    failures_ = 0;
    failure_.clear();
    failureLogged_.clear();
    spoke_ = false;
    // What the line sent before the start is nobody's to miss.
    unsentMark_ = unsent_();
    // Always dials at once; otherwise the first LineSpoke wakes the dormant dial-out.
    if (settings_.when == TDialOutSettings::When::Always)
        Dial();
    else
        state_ = State::Dormant;
    return {};
}

void TDialOut::Stop() {
    timer_.stop();
    DropAttempt();
    connection_ = nullptr;
    socket_ = nullptr;
    connectedSince_ = {};
    state_ = State::Off;
}

void TDialOut::LineSpoke() {
    // spoke_ also records data that arrives while dialing or waiting, so that PauseOver dials
    // instead of going dormant.
    spoke_ = true;
    if (state_ == State::Dormant)
        Dial();
}

void TDialOut::Dial() {
    // Each attempt uses a new socket, owned by this object until DropAttempt or adoption.
    DropAttempt();
    state_ = State::Dialing;
    timedOut_ = false;
    tlsErrors_.clear();
    QTcpSocket *socket = nullptr;
    if (tls_) {
        auto *tls = new QSslSocket(this);
        tls->setSslConfiguration(*tls_);
        // With TLS, success is the end of the handshake, not the TCP connect; sslErrors only
        // gathers the texts for the failure reason.
        connect(tls, &QSslSocket::encrypted, this, &TDialOut::AttemptSucceeded);
        connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            for (const QSslError &error : errors)
                tlsErrors_.append(error.errorString());
        });
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &TDialOut::AttemptSucceeded);
    }
    attempt_ = socket;
    // Every end of an attempt passes through the unconnected state, whatever ended it; handled a
    // turn later, outside the socket's own handlers.
    connect(
        socket, &QAbstractSocket::stateChanged, this,
        [this, socket](QAbstractSocket::SocketState state) {
            // The check skips a socket that is no longer the current attempt, and any state change
            // after the dial has ended.
            if (state == QAbstractSocket::UnconnectedState && socket == attempt_ &&
                state_ == State::Dialing)
                AttemptFailed();
        },
        Qt::QueuedConnection);
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        tls->connectToHostEncrypted(settings_.host, settings_.port);
    else
        socket->connectToHost(settings_.host, settings_.port);
    // The timer is stopped only on success or failure, so AttemptTimeout also bounds the TLS
    // handshake.
    timer_.start(AttemptTimeout);
}

void TDialOut::DropAttempt() {
    if (!attempt_)
        return;
    QTcpSocket *socket = attempt_;
    attempt_ = nullptr;
    // Disconnecting first keeps the abort's state change from reaching AttemptFailed.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void TDialOut::AttemptSucceeded() {
    timer_.stop();
    QTcpSocket *socket = attempt_;
    attempt_ = nullptr;
    // From here the end of the connection reaches this object only through the link's OnEnd;
    // socket_ is kept to read its error.
    socket->disconnect(this);
    socket_ = socket;
    state_ = State::Connected;
    connectedSince_ = QDateTime::currentDateTimeUtc();
    ++connections_;
    spoke_ = false;
    // The recovery from a cause that was logged: after failed attempts, or a lost connection.
    if (failures_ > 0)
        Log(QStringLiteral("Dial-out to %1 connected after %2 failed attempts")
                .arg(Target())
                .arg(failures_));
    else if (!failure_.isEmpty())
        Log(QStringLiteral("Dial-out to %1 connected again").arg(Target()));
    failures_ = 0;
    failure_.clear();
    failureLogged_.clear();
    // The hello goes ahead of everything the bridge sends: the socket's queue keeps the order.
    if (!settings_.hello.isEmpty()) {
        socket->write(settings_.hello);
        socket->flush();
    }
    connection_ = server_.Adopt(socket);
    connect(connection_, &TClientLink::OnEnd, this, &TDialOut::ConnectionEnded);
    unsentMark_ = unsent_();
    emit AttemptEnded();
}

void TDialOut::AttemptFailed() {
    timer_.stop();
    // The reason prefers the timeout, then the TLS errors, then the socket's error text; it must
    // be read before DropAttempt clears attempt_.
    QString reason = timedOut_ ? QStringLiteral("no answer within %1 s").arg(AttemptTimeout.count())
                     : !tlsErrors_.isEmpty() ? tlsErrors_.join(QStringLiteral("; "))
                                             : attempt_->errorString();
    DropAttempt();
    ++failures_;
    failure_ = reason;
    // The pause that is logged is the one about to run, read before WaitBeforeNext doubles it.
    const std::chrono::seconds pause = nextPause_;
    WaitBeforeNext();
    // A repeated reason is logged once: ten refusals in a row give one line, though failures_
    // counts all ten.
    if (reason != failureLogged_) {
        failureLogged_ = reason;
        Log(QStringLiteral("Dial-out to %1 failed (%2), next try in %3 s")
                .arg(Target(), reason)
                .arg(pause.count()));
    }
    emit AttemptEnded();
}

void TDialOut::ConnectionEnded(TClientLink *connection) {
    // The end of another link, or of a connection that Stop already dropped, is ignored.
    if (state_ != State::Connected || connection != connection_)
        return;
    // A peer's close or reset is the socket's error; the bridge's own end of it (idle, operator)
    // leaves none.
    const QString reason = socket_ && socket_->error() != QAbstractSocket::UnknownSocketError
                               ? socket_->errorString()
                               : QString();
    // Only a connection that lasted SettledConnection resets the pause, so a connection that keeps
    // dropping keeps the backoff growing.
    if (connectedSince_.secsTo(QDateTime::currentDateTimeUtc()) >= SettledConnection.count())
        nextPause_ = FirstRetry;
    connection_ = nullptr;
    socket_ = nullptr;
    connectedSince_ = {};
    failure_ = reason;
    // Recording the loss reason as logged keeps a next attempt that fails the same way from being
    // logged again.
    failureLogged_ = reason;
    WaitBeforeNext();
    if (!reason.isEmpty())
        Log(QStringLiteral("Dial-out to %1 lost (%2)").arg(Target(), reason));
}

void TDialOut::WaitBeforeNext() {
    state_ = State::Waiting;
    timer_.start(nextPause_);
    // With a pause of 4 s, this wait is 4 s and the next one 8 s, until LongestRetry caps it.
    nextPause_ = std::min(nextPause_ * 2, LongestRetry);
}

void TDialOut::PauseOver() {
    // In Data mode, a pause with no line data goes dormant instead of dialing again.
    if (settings_.when == TDialOutSettings::When::Data && !spoke_)
        state_ = State::Dormant;
    else
        Dial();
}

TDialOutStatus TDialOut::Status() const {
    TDialOutStatus status;
    status.target = Target();
    status.when = WhenName(settings_.when);
    status.tls = !settings_.tlsCa.isEmpty();
    status.connected = state_ == State::Connected;
    status.connectedSince = connectedSince_;
    status.dialing = state_ == State::Dialing;
    status.dormant = state_ == State::Dormant;
    // Rounded, not up: a coarse timer may run a little past its interval.
    if (state_ == State::Waiting)
        status.nextTrySeconds = std::max(1, int((timer_.remainingTime() + 500) / 1000));
    status.failure = failure_;
    status.failures = failures_;
    status.connections = connections_;
    return status;
}

namespace {
// Local time of day, with the date when it is not today.
QString Since(const QDateTime &time) {
    const QDateTime local = time.toLocalTime();
    return local.date() == QDate::currentDate()
               ? local.toString(QStringLiteral("HH:mm:ss"))
               : local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
} // namespace

QString DialOutText(const TDialOutStatus &status) {
    // Connected and connecting texts leave out any failure; otherwise the last failure follows,
    // then the next try or the dormant note.
    if (status.connected)
        return QStringLiteral("connected to %1 since %2")
            .arg(status.target, Since(status.connectedSince));
    if (status.dialing)
        return QStringLiteral("connecting to %1").arg(status.target);
    QString text = QStringLiteral("not connected to %1").arg(status.target);
    if (!status.failure.isEmpty())
        text += QStringLiteral(" (%1)").arg(status.failure);
    if (status.nextTrySeconds >= 0)
        return text + QStringLiteral(", next try in %1 s").arg(status.nextTrySeconds);
    return status.dormant ? text + QStringLiteral(", connects when the line sends") : text;
}

QJsonObject DialOutJson(const TDialOutStatus &status) {
    // Empty texts, an unset time and no pending try become JSON null.
    const auto orNull = [](const QString &text) {
        return text.isEmpty() ? QJsonValue() : QJsonValue(text);
    };
    return {{QStringLiteral("target"), status.target},
            {QStringLiteral("when"), status.when},
            {QStringLiteral("tls"), status.tls},
            {QStringLiteral("connected"), status.connected},
            {QStringLiteral("since"),
             status.connectedSince.isNull()
                 ? QJsonValue()
                 : QJsonValue(status.connectedSince.toString(Qt::ISODateWithMs))},
            {QStringLiteral("next_try_seconds"),
             status.nextTrySeconds < 0 ? QJsonValue() : QJsonValue(status.nextTrySeconds)},
            {QStringLiteral("failure"), orNull(status.failure)},
            {QStringLiteral("failures"), double(status.failures)},
            {QStringLiteral("connections"), double(status.connections)}};
}

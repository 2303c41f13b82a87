// POSIX only: sends on the socket's descriptor through the system's own call.
#include "clientbridge.h"

#include "platform.h"
#include "texts.h"

#include <QDateTime>
#include <QHostAddress>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

using texts::TimeStamp;

TClientBridge::TClientBridge(TSettings settings, QObject *parent)
    : QObject(parent), settings_(std::move(settings)) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, [this] {
        if (socket_.state() == QAbstractSocket::UnconnectedState) {
            Connect();
            return;
        }
        // The attempt hangs (a server that drops our packets): give it up like a refusal.
        attemptTimedOut_ = true;
        socket_.abort();
    });
    // Every end of an attempt or of a connection passes through the unconnected state, whatever
    // ended it; handled a turn later, outside the socket's own handlers.
    connect(
        &socket_, &QAbstractSocket::stateChanged, this,
        [this](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState && running_)
                SocketEnded();
        },
        Qt::QueuedConnection);
    connect(&socket_, &QAbstractSocket::connected, this, &TClientBridge::SocketConnected);
    connect(&socket_, &QAbstractSocket::readyRead, this, &TClientBridge::ServerToProgram);
    connect(&Pty, &TPtyPort::OnReadyRead, this, &TClientBridge::ProgramToServer);
    connect(&Pty, &TPtyPort::OnTxProgress, this, [this](qint64 pending) {
        if (pending <= ProgramBacklogBytes)
            ServerToProgram();
    });
}

TClientBridge::~TClientBridge() {
    running_ = false;
    ReleaseSendFd();
    socket_.abort();
}

std::chrono::seconds TClientBridge::NextRetry(std::chrono::seconds previous) {
    return std::min(previous * 2, LongestRetry);
}

QString TClientBridge::ServerText() const {
    const bool v6 = QHostAddress(settings_.host).protocol() == QAbstractSocket::IPv6Protocol;
    return QStringLiteral("TCP(%1:%2)")
        .arg(v6 ? u'[' + settings_.host + u']' : settings_.host)
        .arg(settings_.port);
}

void TClientBridge::AddLine(const QString &text) {
    if (lineSink)
        lineSink(text);
}

bool TClientBridge::Start() {
    const TPtyPort::OpenFailure failure = Pty.Open(settings_.linkPath);
    if (failure != TPtyPort::OpenFailure::None) {
        pathRefused_ = failure == TPtyPort::OpenFailure::PathRefused;
        errorString_ = Pty.ErrorString();
        return false;
    }
    running_ = true;
    AddLine(QStringLiteral("Client PTY(%1 on %2) <--> %3 .. started ")
                .arg(Pty.LinkPath(), Pty.SlavePath(), ServerText()) +
            TimeStamp());
    socket_.setReadBufferSize(ProgramBacklogBytes);
    Connect();
    return true;
}

void TClientBridge::Stop() {
    if (!running_)
        return;
    running_ = false;
    retryTimer_.stop();
    ReleaseSendFd();
    socket_.abort();
    connected_ = false;
    Pty.Close();
    AddLine(QStringLiteral("PTY/TCP Client stopped !!"));
}

void TClientBridge::Connect() {
    attemptTimedOut_ = false;
    socket_.connectToHost(settings_.host, settings_.port);
    retryTimer_.start(ConnectTimeout);
}

void TClientBridge::SocketConnected() {
    retryTimer_.stop();
    connected_ = true;
    connectedSinceMs_ = QDateTime::currentMSecsSinceEpoch();
    outageReported_ = false;
    AddLine(
        ServerText() +
        (everConnected_ ? QStringLiteral(" .. reconnected ") : QStringLiteral(" .. connected ")) +
        TimeStamp());
    everConnected_ = true;
    // Small writes of the program must not wait for Nagle's algorithm; keepalive notices a
    // server that vanished without a word while the line is quiet.
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    platform::TuneKeepAlive(socket_.socketDescriptor());
    // We send ourselves and never through the socket's own write queue, so that what the kernel
    // has not taken stays ours to send again after a loss. A descriptor of our own keeps our
    // write notifier apart from the socket's.
    sendFd_ = ::dup(int(socket_.socketDescriptor()));
    sendNotifier_ = std::make_unique<QSocketNotifier>(sendFd_, QSocketNotifier::Write);
    sendNotifier_->setEnabled(false);
    connect(sendNotifier_.get(), &QSocketNotifier::activated, this, &TClientBridge::FlushToServer);
    FlushToServer();
    ServerToProgram();
}

void TClientBridge::ReleaseSendFd() {
    sendNotifier_.reset();
    if (sendFd_ >= 0)
        ::close(sendFd_);
    sendFd_ = -1;
}

void TClientBridge::SocketEnded() {
    ReleaseSendFd();
    const QString reason =
        attemptTimedOut_ ? QStringLiteral("Connection timed out") : socket_.errorString();
    if (connected_) {
        connected_ = false;
        // What the server sent before it went still reaches the program.
        toProgram_ = socket_.readAll();
        Pty.Write(toProgram_.constData(), toProgram_.size());
        AddLine(ServerText() + QStringLiteral(" ..lost !! ") + TimeStamp());
        AddLine(reason);
        outageReported_ = true;
        const qint64 lastedMs = QDateTime::currentMSecsSinceEpoch() - connectedSinceMs_;
        if (lastedMs >= std::chrono::milliseconds(SettledConnection).count())
            retryPause_ = FirstRetry;
    } else if (!outageReported_) {
        AddLine(ServerText() + QStringLiteral(" ..unreachable !! ") + TimeStamp());
        AddLine(reason);
        outageReported_ = true;
    }
    socket_.abort();
    retryTimer_.start(retryPause_);
    retryPause_ = NextRetry(retryPause_);
}

void TClientBridge::ProgramToServer() {
    const qint64 room = ServerBacklogBytes - (toServer_.size() - toServerHead_);
    if (room > 0) {
        if (toServerHead_ == toServer_.size()) {
            toServer_.resize(0);
            toServerHead_ = 0;
        }
        Pty.Read(toServer_, room);
        if (connected_)
            FlushToServer();
    }
    // Full: the program's bytes wait in the pty, which holds it back, until the server takes
    // ours or the connection is back.
    Pty.SetReading(toServer_.size() - toServerHead_ < ServerBacklogBytes);
}

void TClientBridge::FlushToServer() {
    while (connected_ && toServerHead_ < toServer_.size()) {
        const ssize_t sent =
            ::send(sendFd_, toServer_.constData() + toServerHead_,
                   size_t(toServer_.size() - toServerHead_), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) {
            // Full: wait until the kernel takes more. A failed connection is the socket's to
            // report: its own reading sees the reset or the end.
            if (sent < 0 && (errno == EAGAIN || errno == EINTR) && sendNotifier_)
                sendNotifier_->setEnabled(true);
            break;
        }
        toServerHead_ += sent;
    }
    if (toServerHead_ == toServer_.size()) {
        toServer_.resize(0);
        toServerHead_ = 0;
        if (sendNotifier_)
            sendNotifier_->setEnabled(false);
    }
    Pty.SetReading(toServer_.size() - toServerHead_ < ServerBacklogBytes);
}

void TClientBridge::ServerToProgram() {
    // Leaving the bytes unread lets TCP hold the server back until the program catches up.
    if (!connected_ || Pty.BytesToWrite() > ProgramBacklogBytes)
        return;
    toProgram_.resize(socket_.bytesAvailable());
    const qint64 got =
        toProgram_.isEmpty() ? 0 : socket_.read(toProgram_.data(), toProgram_.size());
    if (got > 0)
        Pty.Write(toProgram_.constData(), got);
}

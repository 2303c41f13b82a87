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
    connect(&socket_, &QAbstractSocket::readyRead, this, [this] { ServerToProgram(); });
    connect(&Pty, &TPtyPort::OnReadyRead, this, &TClientBridge::ProgramToServer);
    connect(&Pty, &TPtyPort::OnTxProgress, this, [this](qint64 pending) {
        if (pending <= ProgramBacklogBytes)
            ServerToProgram();
    });
    if (settings_.rfc2217) {
        rfc2217_ = std::make_unique<TRfc2217Client>([this](const QString &line) { AddLine(line); });
        connect(&Pty, &TPtyPort::OnSettingsChanged, this, &TClientBridge::CheckSettings);
        settingsTick_.setInterval(1000);
        connect(&settingsTick_, &QTimer::timeout, this, &TClientBridge::CheckSettings);
    }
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
    if (rfc2217_) {
        Pty.WatchSettings();
        lineSeen_ = CurrentLine();
        settingsTick_.start();
    }
    Connect();
    return true;
}

void TClientBridge::Stop() {
    if (!running_)
        return;
    running_ = false;
    retryTimer_.stop();
    settingsTick_.stop();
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
    if (rfc2217_) {
        // The negotiation and the whole line go ahead of what the program wrote meanwhile.
        lineSeen_ = CurrentLine();
        toServer_.insert(toServerHead_, rfc2217_->Begin(lineSeen_));
    }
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
        ServerToProgram(true);
        // A doubled 0xFF cut in two by the loss goes again whole: the next server must not
        // take its second half for a command.
        if (rfc2217_) {
            qsizetype run = 0;
            while (toServerHead_ - run > 0 && quint8(toServer_[toServerHead_ - run - 1]) == 0xFF)
                ++run;
            if (run % 2 == 1 && toServerHead_ < toServer_.size())
                --toServerHead_;
        }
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
        if (rfc2217_) {
            unescaped_.resize(0);
            Pty.Read(unescaped_, room);
            TRfc2217Client::ToServer(unescaped_, toServer_);
        } else {
            Pty.Read(toServer_, room);
        }
        if (connected_)
            FlushToServer();
    }
    // Full: the program's bytes wait in the pty, which holds it back, until the server takes
    // ours or the connection is back.
    Pty.SetReading(toServer_.size() - toServerHead_ < ServerBacklogBytes);
}

void TClientBridge::FlushToServer() {
    while (connected_ && toServerHead_ < toServer_.size() && !(rfc2217_ && rfc2217_->Suspended())) {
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

void TClientBridge::ServerToProgram(bool last) {
    // Leaving the bytes unread lets TCP hold the server back until the program catches up.
    if (!last && (!connected_ || Pty.BytesToWrite() > ProgramBacklogBytes))
        return;
    QByteArray &fromSocket = rfc2217_ ? unescaped_ : toProgram_;
    fromSocket.resize(socket_.bytesAvailable());
    const qint64 got =
        fromSocket.isEmpty() ? 0 : socket_.read(fromSocket.data(), fromSocket.size());
    fromSocket.resize(std::max<qint64>(got, 0));
    if (rfc2217_) {
        QByteArray answers;
        toProgram_.resize(0);
        rfc2217_->FromServer(unescaped_, toProgram_, answers);
        // Also a resume of our data, which asks nothing.
        if (!last) {
            toServer_.append(answers);
            FlushToServer();
        }
    }
    Pty.Write(toProgram_.constData(), toProgram_.size());
}

TLineSettings TClientBridge::CurrentLine() const {
    TLineSettings line = Pty.LineSettings();
    line.dataBits = settings_.line.dataBits;
    line.parity = settings_.line.parity;
    return line;
}

void TClientBridge::CheckSettings() {
    const TLineSettings line = CurrentLine();
    if (line == lineSeen_)
        return;
    lineSeen_ = line;
    // Without a connection the next one sends the whole line anyway.
    if (connected_)
        QueueToServer(rfc2217_->Change(line));
}

void TClientBridge::QueueToServer(const QByteArray &bytes) {
    if (bytes.isEmpty())
        return;
    toServer_.append(bytes);
    FlushToServer();
}

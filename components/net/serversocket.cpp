#include "serversocket.h"

#include "platform.h"

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>

TClientConnection::TClientConnection(QTcpSocket *socket, TServerSocket *server)
    : TClientLink(server), socket_(socket), server_(server) {
    socket_->setParent(this);
    socket_->setReadBufferSize(ReceiveBufferBytes);
    // Small writes from the line must not wait for Nagle's algorithm.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    remoteAddress_ = AddressText(socket_->peerAddress());
    remotePort_ = socket_->peerPort();
    direct_ = platform::DirectIo && !socket_->inherits("QSslSocket");

    connect(socket_, &QTcpSocket::readyRead, this, [this] {
        if (ended_)
            return;
        const qint64 brought = socket_->bytesAvailable() - unread_;
        emit OnRead(this);
        // Judged once the bridge has read: Qt lets its notifier go again when its buffer empties.
        if (!ended_) {
            unread_ = socket_->bytesAvailable();
            hold_.Took(brought);
        }
    });
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] {
        if (!ended_)
            emit OnWrite(this);
    });
    // A reset and an orderly close both end here.
    connect(socket_, &QTcpSocket::disconnected, this, &TClientConnection::PeerEnded);
    if (auto *tls = qobject_cast<QSslSocket *>(socket_)) {
        // A TLS client ends its stream with close_notify, perhaps keeping its socket open for
        // our answer. Queued: the TLS socket reports it from inside its own reading.
        connect(
            tls, &QSslSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                if (error == QAbstractSocket::RemoteHostClosedError)
                    ClosedByTlsPeer();
            },
            Qt::QueuedConnection);
    }
}

TClientConnection::~TClientConnection() { platform::ReleaseSocket(held_); }

void TClientConnection::ReceiveAll(QByteArray &into) {
    into.resize(socket_->bytesAvailable());
    const qint64 got = into.isEmpty() ? 0 : socket_->read(into.data(), into.size());
    into.resize(std::max<qint64>(got, 0));
    unread_ = socket_->bytesAvailable();
}

void TClientConnection::Peek(QByteArray &into, qint64 maxBytes) {
    into.resize(std::min(socket_->bytesAvailable(), maxBytes));
    const qint64 got = into.isEmpty() ? 0 : socket_->peek(into.data(), into.size());
    into.resize(std::max<qint64>(got, 0));
}

void TClientConnection::Skip(qint64 bytes) {
    if (bytes > 0)
        socket_->skip(bytes);
    unread_ = socket_->bytesAvailable();
}

qint64 TClientConnection::BytesAvailable() const { return socket_->bytesAvailable(); }

qint64 TClientConnection::Send(const QByteArray &data) {
    if (readEnded_ && !ended_)
        return SendAfterEof(data);
    if (ended_ || socket_->state() != QAbstractSocket::ConnectedState)
        return 0;
    const qint64 room = SendRoom();
    if (room == 0)
        return 0;
    const qint64 taken = std::min<qint64>(room, data.size());
    qint64 sent = 0;
    // With nothing queued ahead of them the bytes go straight to the kernel, sparing the copy
    // into the socket's buffer and the switching of its write notifier on and off. A failure
    // is left to the socket's own write below, which ends the connection as usual.
    if (direct_ && socket_->bytesToWrite() == 0)
        sent = platform::SendNow(socket_->socketDescriptor(), data.constData(), taken);
    if (sent < taken) {
        socket_->write(data.constData() + sent, taken - sent);
        // Hand the bytes to the kernel now rather than on the next turn of the event loop.
        socket_->flush();
    }
    return taken;
}

void TClientConnection::SetReadHold(std::chrono::microseconds budget, double bytesPerSecond) {
    if (!direct_)
        return;
    hold_.Attach(socket_);
    hold_.SetBudget(budget);
    hold_.SetRate(bytesPerSecond);
}

qint64 TClientConnection::BytesToSend() const {
    return readEnded_ ? afterEof_.size() : socket_->bytesToWrite();
}

void TClientConnection::KeepSendingAfterEof() {
    // TLS ends with close_notify, and bytes sent on the bare handle would go unencrypted.
    if (held_ < 0 && !ended_ && !socket_->inherits("QSslSocket"))
        held_ = platform::HoldSocket(socket_->socketDescriptor());
}

bool TClientConnection::EndPending() const {
    return !ended_ && !readEnded_ && platform::PeerEnded(socket_->socketDescriptor());
}

void TClientConnection::CatchUp() {
    // Each round reads what the kernel holds, up to the socket's buffer, and raises OnRead; the
    // end is read after the last of the bytes. A bridge that cannot take them (its line is full)
    // leaves the end unread, and the rounds stop.
    for (int round = 0; round < 16 && !ended_ && !readEnded_; ++round) {
        const qint64 before = socket_->bytesAvailable();
        if (!socket_->waitForReadyRead(0) && socket_->bytesAvailable() == before)
            break;
    }
}

void TClientConnection::PeerEnded() {
    // Qt has closed its socket on reading the end of stream; a client that only ended its own
    // side can still be answered through the handle we hold. A reset or a full close ends here.
    if (ended_ || !platform::PeerHalfClosed(held_)) {
        End();
        return;
    }
    readEnded_ = true;
    afterEofNotifier_ = std::make_unique<QSocketNotifier>(held_, QSocketNotifier::Write);
    afterEofNotifier_->setEnabled(false);
    connect(afterEofNotifier_.get(), &QSocketNotifier::activated, this,
            &TClientConnection::FlushAfterEof);
    emit OnHalfClose(this);
}

qint64 TClientConnection::SendAfterEof(const QByteArray &data) {
    const qint64 taken = std::min<qint64>(SendRoom(), data.size());
    const qint64 sent = afterEof_.isEmpty() ? platform::SendNow(held_, data.constData(), taken) : 0;
    if (sent < taken) {
        // Also a failed send waits here: the notifier then finds the connection gone.
        afterEof_.append(data.constData() + sent, taken - sent);
        afterEofNotifier_->setEnabled(true);
    }
    return taken;
}

void TClientConnection::FlushAfterEof() {
    const qint64 sent = platform::SendNow(held_, afterEof_.constData(), afterEof_.size());
    if (sent == 0 && !platform::PeerHalfClosed(held_)) {
        // The client closed altogether (it answered with a reset): nothing more reaches it.
        End();
        return;
    }
    afterEof_.remove(0, sent);
    afterEofNotifier_->setEnabled(!afterEof_.isEmpty());
    if (sent > 0)
        emit OnWrite(this);
}

void TClientConnection::ClosedByTlsPeer() {
    // Ended as for a client that closes: our end of stream is the answer. Qt sends no
    // close_notify of its own once it has read the peer's.
    End();
}

void TClientConnection::Close() {
    if (ended_)
        return;
    End();
}

QString TClientConnection::AddressText(const QHostAddress &address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}


QString TClientConnection::Label() const {
    const QString address = remoteAddress_.contains(u':') ? u'[' + remoteAddress_ + u']' : remoteAddress_;
    return address + u':' + QString::number(remotePort_);
}

void TClientConnection::EnableKeepAlive() {
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    platform::TuneKeepAlive(socket_->socketDescriptor());
}

qint64 TClientConnection::UnansweredMs() const {
    return ended_ ? 0 : platform::UnacknowledgedMs(socket_->socketDescriptor());
}

void TClientConnection::End() {
    if (ended_)
        return;
    ended_ = true;
    emit OnEnd(this);
    Release();
}

void TClientConnection::Release() {
    ended_ = true;
    hold_.Forget();
    socket_->disconnect(this);
    socket_->abort();
    // Closing the held handle sends our end of stream after whatever the kernel still holds.
    if (afterEofNotifier_)
        afterEofNotifier_->setEnabled(false);
    platform::ReleaseSocket(held_);
    held_ = -1;
    server_->Forget(this);
    deleteLater();
}

TServerSocket::TServerSocket(QObject *parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, &TServerSocket::AcceptPending);
    connect(&server_, &TListener::Refused, this, [this](const QHostAddress &peer) {
        emit OnClientRefused(TClientConnection::AddressText(peer));
    });
    connect(&server_, &TListener::HandshakeFailed, this,
            [this](const QHostAddress &peer, const QString &reason) {
                emit OnClientHandshakeFailed(TClientConnection::AddressText(peer), reason);
            });
    connect(&server_, &TListener::HandshakeBegun, this, &TServerSocket::OnClientHandshakeBegun);
}

TServerSocket::~TServerSocket() { SetActive(false); }

bool TServerSocket::SetPort(qint64 port) {
    if (server_.isListening()) {
        errorString_ = QStringLiteral("Cannot change the port of an active server");
        return false;
    }
    if (port < 1 || port > 65535) {
        errorString_ = QStringLiteral("%1 is not a TCP port (1 to 65535)").arg(port);
        return false;
    }
    port_ = port;
    return true;
}

bool TServerSocket::SetActive(bool active) {
    if (active == server_.isListening() && (active || connections_.isEmpty()))
        return true;
    if (active) {
        if (port_ < 1 || port_ > 65535) {
            errorString_ = QStringLiteral("No TCP port set");
            return false;
        }
        if (!server_.listen(bindAddress_, static_cast<quint16>(port_))) {
            errorString_ = server_.errorString();
            return false;
        }
        return true;
    }
    const auto ending = connections_;
    for (TClientConnection *connection : ending)
        connection->Release();
    server_.DropHandshakes();
    server_.close();
    return true;
}

void TServerSocket::AcceptPending() {
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        auto *connection = new TClientConnection(socket, this);
        connections_.append(connection);
        emit OnClientConnect(connection);
    }
}

TClientConnection *TServerSocket::Adopt(QTcpSocket *socket) {
    auto *connection = new TClientConnection(socket, this);
    connections_.append(connection);
    emit OnClientConnect(connection);
    return connection;
}

void TServerSocket::Forget(TClientConnection *connection) { connections_.removeOne(connection); }

/*
 * Accepts connections for the bridge. With neither filter nor TLS the base server takes each one
 * as usual. Otherwise the listener wraps the descriptor in a socket itself, drops refused peers,
 * and in TLS mode tracks a handshake per socket. EndHandshake is the one exit for a tracked
 * handshake. The owner's once-a-second Tick ends the stalled ones.
 */
#include "listener.h"

#include <QSslSocket>

void TListener::incomingConnection(qintptr descriptor) {
    // Nothing to check, so the base class makes and queues the socket itself.
    if (!mayConnect_ && !tls_) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    QTcpSocket *socket = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
    socket->setSocketDescriptor(descriptor);
    // The peer is judged before any of its bytes are read; its address is saved first, because the
    // socket is gone by the time Refused is raised.
    if (mayConnect_ && !mayConnect_(socket->peerAddress())) {
        const QHostAddress peer = socket->peerAddress();
        socket->abort();
        delete socket;
        emit Refused(peer);
        return;
    }
    if (!tls_) {
        addPendingConnection(socket);
        return;
    }
    StartHandshake(static_cast<QSslSocket *>(socket));
}

void TListener::StartHandshake(QSslSocket *socket) {
    // With MaxHandshakes at 64, the sixty-fifth concurrent handshake is closed at once.
    if (handshakes_.size() >= MaxHandshakes) {
        const QHostAddress peer = socket->peerAddress();
        socket->abort();
        delete socket;
        emit HandshakeFailed(peer, QStringLiteral("too many handshakes under way"));
        return;
    }
    socket->setSslConfiguration(*tls_);
    handshakes_.append({socket, 0});
    // This path bypasses the base class's own queuing, so newConnection has to be raised here once
    // the socket is pending.
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        EndHandshake(socket, {});
        addPendingConnection(socket);
        emit newConnection();
    });
    // A failure ends the connection; the error comes first and carries the reason.
    connect(socket, &QSslSocket::errorOccurred, this,
            [this, socket] { EndHandshake(socket, socket->errorString()); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        EndHandshake(socket, QStringLiteral("closed during the handshake"));
    });
    socket->startServerEncryption();
    emit HandshakeBegun();
}

void TListener::EndHandshake(QSslSocket *socket, const QString &failure) {
    const auto found = std::find_if(handshakes_.begin(), handshakes_.end(),
                                    [socket](const Handshake &h) { return h.socket == socket; });
    // A socket already ended, say by an error and then its disconnect, is ignored, so each
    // handshake ends once.
    if (found == handshakes_.end())
        return;
    handshakes_.erase(found);
    // Cuts this listener's connections so the lambdas stop firing; on success the socket lives on
    // as a pending connection.
    socket->disconnect(this);
    if (failure.isEmpty())
        return;
    const QHostAddress peer = socket->peerAddress();
    socket->abort();
    // Deleted later, since this may run inside the socket's own signal.
    socket->deleteLater();
    emit HandshakeFailed(peer, failure);
}

void TListener::Tick() {
    // Sockets are gathered first because EndHandshake erases from the list being walked; one begun
    // is ended on its tenth tick.
    QList<QSslSocket *> stalled;
    for (Handshake &handshake : handshakes_)
        if (handshake.socket && ++handshake.ticks >= HandshakeTicks)
            stalled.append(handshake.socket);
    for (QSslSocket *socket : stalled)
        EndHandshake(socket,
                     QStringLiteral("no finished handshake within %1 s").arg(HandshakeTicks));
}

void TListener::DropHandshakes() {
    // Emptied before aborting, so a signal raised by abort finds no entry; no HandshakeFailed is
    // raised here.
    const auto ending = handshakes_;
    handshakes_.clear();
    for (const Handshake &handshake : ending) {
        if (!handshake.socket)
            continue;
        handshake.socket->disconnect(this);
        handshake.socket->abort();
        handshake.socket->deleteLater();
    }
}

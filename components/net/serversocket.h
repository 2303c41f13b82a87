#pragma once

#include <QByteArray>
#include <algorithm>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include "clientlink.h"
#include "listener.h"
#include "readhold.h"

#include <memory>

class QSocketNotifier;
class QTcpSocket;
class TServerSocket;

// One TCP client, accepted or connected by us: a client link over a socket, with keepalive, the
// peer's acknowledgements, the read hold and half-close where the system has them.
class TClientConnection : public TClientLink {
    Q_OBJECT
public:
    using TClientLink::ReceiveAll;
    void ReceiveAll(QByteArray &into) override;
    void Peek(QByteArray &into, qint64 maxBytes) override;
    void Skip(qint64 bytes) override;
    qint64 BytesAvailable() const override;

    qint64 Send(const QByteArray &data) override;
    qint64 BytesToSend() const override;

    // Not through TLS.
    void SetReadHold(std::chrono::microseconds budget, double bytesPerSecond) override;

    void Close() override;

    // The peer's address: an IPv4 one in dotted-decimal form, also through a dual-stack listener.
    QString RemoteAddress() const override { return remoteAddress_; }
    QString Label() const override;
    static QString AddressText(const QHostAddress &address);

    // Within well under a minute.
    void EnableKeepAlive() override;
    // It grows for a peer that vanished while we send, which keepalive does not probe; a peer
    // that merely stopped reading keeps acknowledging.
    qint64 UnansweredMs() const override;

    // Where the system allows it: a second handle on the socket carries the answer.
    void KeepSendingAfterEof() override;

    bool EndPending() const override;
    void CatchUp() override;

private:
    friend class TServerSocket;
    TClientConnection(QTcpSocket *socket, TServerSocket *server);
    ~TClientConnection() override;
    void PeerEnded();
    void ClosedByTlsPeer();
    qint64 SendAfterEof(const QByteArray &data);
    void FlushAfterEof();
    void End();
    void Release();

    QTcpSocket *socket_;
    TServerSocket *server_;
    QString remoteAddress_;
    quint16 remotePort_ = 0;
    // Bytes may bypass the socket's buffer; not through TLS, which must encrypt them.
    bool direct_ = false;
    // After the client's end of stream Qt has closed its socket; this second handle carries
    // what still goes to the client, with its own queue.
    qintptr held_ = -1;
    QByteArray afterEof_;
    std::unique_ptr<QSocketNotifier> afterEofNotifier_;
    TReadHold hold_;
    // Received bytes the bridge left unread at the last read, to tell what each read brought.
    qint64 unread_ = 0;
};

// The listening side: accepts clients on one TCP port and reports their arrival, their data and
// their departure. Every accepted client stays in the live list until it ends.
class TServerSocket : public QObject {
    Q_OBJECT
public:
    explicit TServerSocket(QObject *parent = nullptr);
    ~TServerSocket() override;

    qint64 Port() const { return port_; }
    // Fails while the server is active, and for values that are no TCP port (1 to 65535).
    bool SetPort(qint64 port);

    // The address to listen on: every local IPv4 address unless set otherwise.
    void SetBindAddress(const QHostAddress &address) { bindAddress_ = address; }
    QHostAddress BindAddress() const { return bindAddress_; }

    bool Active() const { return server_.isListening(); }
    // Listening starts or stops. Stopping ends every connection without OnEnd, the adopted ones
    // too.
    bool SetActive(bool active);
    QString ErrorString() const { return errorString_; }

    // Peers the filter refuses are closed before they are connections (OnClientRefused).
    void SetPeerFilter(TListener::TFilter mayConnect) { server_.SetFilter(std::move(mayConnect)); }
    // TLS from the next activation on; plain TCP without a configuration.
    void SetTls(std::optional<QSslConfiguration> configuration) {
        server_.SetTls(std::move(configuration));
    }
    bool TlsOn() const { return server_.TlsOn(); }
    // One second passed: drops TLS handshakes that stalled.
    void Tick() { server_.Tick(); }
    // TLS handshakes under way, which the tick watches.
    int Handshakes() const { return server_.Handshakes(); }

    // Takes a socket this side connected itself as one of its connections, raising
    // OnClientConnect for it as for an accepted client; the connection owns the socket now.
    TClientConnection *Adopt(QTcpSocket *socket);

    int ActiveConnections() const { return connections_.size(); }
    TClientConnection *Connection(int index) const { return connections_.value(index); }

signals:
    // A connection was accepted or adopted; what it does from then on, it raises itself (its
    // OnRead, OnWrite, OnHalfClose and OnEnd).
    void OnClientConnect(TClientConnection *connection);
    // A peer closed before it became a connection: the filter refused it, or its TLS handshake
    // failed (reason given).
    void OnClientRefused(const QString &address);
    void OnClientHandshakeFailed(const QString &address, const QString &reason);
    // A TLS handshake began; it ends in OnClientConnect or OnClientHandshakeFailed.
    void OnClientHandshakeBegun();

private:
    friend class TClientConnection;
    void AcceptPending();
    void Forget(TClientConnection *connection);

    TListener server_;
    QHostAddress bindAddress_{QHostAddress::AnyIPv4};
    qint64 port_ = 0;
    QString errorString_;
    QList<TClientConnection *> connections_;
};

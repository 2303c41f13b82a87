#pragma once

#include <QByteArray>
#include <algorithm>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include "listener.h"
#include "readhold.h"

#include <memory>

class QSocketNotifier;
class QTcpSocket;
class TServerSocket;

// One accepted TCP client: receives what it sent and sends to it through a bounded queue.
class TClientConnection : public QObject {
    Q_OBJECT
public:
    // Bytes held for a client that reads slower than we send.
    static constexpr qint64 SendQueueBytes = 4 * 1024 * 1024;
    // Bytes read from the client and not yet taken by us; beyond this TCP holds the client back.
    static constexpr qint64 ReceiveBufferBytes = 64 * 1024;

    // Everything received and not yet taken; may be empty.
    QByteArray ReceiveAll();
    // The same into a buffer the caller keeps, so that its allocation serves every read.
    void ReceiveAll(QByteArray &into);
    // A copy of up to maxBytes of what was received, left in place until Skip takes it.
    void Peek(QByteArray &into, qint64 maxBytes);
    void Skip(qint64 bytes);
    qint64 BytesAvailable() const;

    // Queues data for the client, as much as the bounded queue takes; returns the bytes taken.
    // Nothing is taken once the connection has ended.
    qint64 Send(const QByteArray &data);
    qint64 BytesToSend() const;
    // Bytes the send queue can still take.
    qint64 SendRoom() const { return std::max<qint64>(0, sendQueueLimit_ - BytesToSend()); }
    // A smaller queue than SendQueueBytes, for a client whose losses matter less.
    void SetSendQueueLimit(qint64 bytes) { sendQueueLimit_ = bytes; }

    // While the client streams at about bytesPerSecond or faster, its reads wait up to budget
    // after each other so that each takes several of its writes; the first bytes after a quiet
    // spell are read at once. Zero: every write is read as it comes. Not through TLS.
    void SetReadHold(std::chrono::microseconds budget, double bytesPerSecond);

    // Ends the connection: OnClientDisconnect is raised for it before this returns.
    void Close();
    bool Connected() const { return !ended_; }

    // This computer's host name, as the bridge reports it beside the peer's address.
    QString LocalHostName() const;
    // The peer's address: an IPv4 one in dotted-decimal form, also through a dual-stack listener.
    QString RemoteAddress() const { return remoteAddress_; }
    static QString AddressText(const QHostAddress &address);

    // Notices a peer that vanished without a word within well under a minute while nothing is
    // sent to it.
    void EnableKeepAlive();
    // How long bytes sent to the peer have gone without any acknowledgement from it, in
    // milliseconds; 0 while none wait for one. It grows for a peer that vanished while we send,
    // which keepalive does not probe; a peer that merely stopped reading keeps acknowledging.
    qint64 UnansweredMs() const;

    // Lets the connection go on sending after the client ends its side (where the system allows
    // it): OnClientHalfClose is then raised instead of OnClientDisconnect, and the connection
    // sends until Close.
    void KeepSendingAfterEof();
    // The client ended its side; the connection only sends now.
    bool ReadEnded() const { return readEnded_; }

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
    qint64 sendQueueLimit_ = SendQueueBytes;
    // Bytes may bypass the socket's buffer; not through TLS, which must encrypt them.
    bool direct_ = false;
    bool ended_ = false;
    // After the client's end of stream Qt has closed its socket; this second handle carries
    // what still goes to the client, with its own queue.
    qintptr held_ = -1;
    bool readEnded_ = false;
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
    // Listening starts or stops. Stopping ends every connection without OnClientDisconnect, the
    // adopted ones too.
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
    void OnClientConnect(TClientConnection *connection);
    void OnClientDisconnect(TClientConnection *connection);
    // The client ended its side of a connection that keeps sending (KeepSendingAfterEof).
    void OnClientHalfClose(TClientConnection *connection);
    void OnClientRead(TClientConnection *connection);
    // The connection handed some of its queued bytes to the network.
    void OnClientWrite(TClientConnection *connection);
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

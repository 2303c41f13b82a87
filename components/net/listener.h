#pragma once

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>
#include <optional>

class QSslSocket;

// The listening socket of TServerSocket: turns away the peers its filter refuses before a byte of
// theirs is read, and in TLS mode hands a connection on only once its handshake has finished.
class TListener : public QTcpServer {
    Q_OBJECT
public:
    // A handshake that has not finished after this many ticks is dropped.
    static constexpr int HandshakeTicks = 10;
    // Handshakes under way at once; a newcomer beyond them is closed at once.
    static constexpr int MaxHandshakes = 64;

    using TFilter = std::function<bool(const QHostAddress &peer)>;
    // Empty: every peer is taken.
    void SetFilter(TFilter mayConnect) { mayConnect_ = std::move(mayConnect); }
    // Plain TCP without a configuration. Applies to connections accepted from now on.
    void SetTls(std::optional<QSslConfiguration> configuration) { tls_ = std::move(configuration); }
    bool TlsOn() const { return tls_.has_value(); }

    // One second passed: ends the handshakes that have lasted HandshakeTicks.
    void Tick();
    int Handshakes() const { return handshakes_.size(); }
    // Ends every handshake under way, as when the listener closes.
    void DropHandshakes();

signals:
    // A peer the filter refused, closed already.
    void Refused(const QHostAddress &peer);
    // A TLS handshake that failed or stalled, closed already; reason as TLS put it.
    void HandshakeFailed(const QHostAddress &peer, const QString &reason);
    // A TLS handshake began: the tick has one to watch until it ends.
    void HandshakeBegun();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Handshake {
        QPointer<QSslSocket> socket;
        int ticks = 0;
    };
    void StartHandshake(QSslSocket *socket);
    void EndHandshake(QSslSocket *socket, const QString &failure);

    TFilter mayConnect_;
    std::optional<QSslConfiguration> tls_;
    QList<Handshake> handshakes_;
};

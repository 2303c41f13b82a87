#pragma once

#include "apichannel.h"
#include "apiserver.h"
#include "apisession.h"
#include "proxylink.h"

#include <QHash>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

// One client of the API: its socket, channel and session, and the device side it talks to. Each
// proxy instance it subscribes to becomes a TProxyLink handed to that bridge's TakeClient, so the
// bridge's admission, counters, capture and watches see it as any client.
class TApiConnection : public QObject, public TApiDevice {
    Q_OBJECT
public:
    TApiConnection(QTcpSocket *socket, TApiServer &server, const QByteArray &psk);
    ~TApiConnection() override;

    // Ends the connection; the reason goes to the log.
    void Close(const QString &reason);
    TApiClientStatus Status() const;
    void HomeIdChanged(quint32 homeId) { session_->SendZWaveHomeId(homeId); }

    void ConfigureSerial(quint32 instance, const TSerialLine &line) override;
    void WriteSerial(quint32 instance, QByteArrayView data) override;
    void SetModemPins(quint32 instance, quint32 lines) override;
    void GetModemPins(quint32 instance) override;
    void SerialRequest(quint32 instance, TSerialRequest request) override;
    void WriteZWave(QByteArrayView frame) override;
    void ZWaveSubscription(bool subscribed) override;

signals:
    void Closed(TApiConnection *connection);

private:
    // The links' key: a serial instance, or ZWaveKey.
    static constexpr quint32 ZWaveKey = 0xFFFFFFFFu;

    void Read();
    void Write(const apiframe::TMessage &message);
    void TakeNotes();
    // The bridge behind a serial instance or the Z-Wave proxy; nullptr when it does not run.
    TBridge *BridgeOf(quint32 key) const;
    QString ProxyName(quint32 key) const;
    // Subscribes: a link handed to the bridge; what the bridge made of it, as the answer's
    // status and text.
    TSerialStatus Subscribe(quint32 key, QString &text);
    void Unsubscribe(quint32 key);
    void LinkEnded(quint32 key, TProxyLink *link);
    // The client's link holds the line (admitted, or sharing it): it may change the line.
    QString MayChangeLine(quint32 key) const;
    void Flush(quint32 instance);

    QPointer<QTcpSocket> socket_;
    TApiServer &server_;
    QString peer_;
    TApiChannel channel_;
    std::unique_ptr<TApiSession> session_;
    QHash<quint32, QPointer<TProxyLink>> links_;
    // A link being handed to its bridge, which may turn it away at once.
    TProxyLink *arriving_ = nullptr;
    QTimer handshakeTimer_;
    bool readPaused_ = false;
    bool closed_ = false;
    QString closeReason_;
};

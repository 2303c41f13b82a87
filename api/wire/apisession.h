#pragma once

#include "apidevice.h"
#include "apiframes.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// One client's conversation with the device, free of sockets: the connection's messages
// answered (hello, device info, entities, pings, goodbye), the serial and Z-Wave proxies'
// messages handed to the device side, and what the device says sent only to a client that
// subscribed to it.
class TApiSession {
public:
    // The API version this device speaks: clients of 1.11 and later skip the authentication
    // request.
    static constexpr quint32 ApiVersionMajor = 1;
    static constexpr quint32 ApiVersionMinor = 14;

    enum class State {
        WaitingForHello,
        Connected,
        Disconnecting, // the device asked the client to go
        Closed,        // CloseReason() says why; the front closes the connection
    };

    using TSend = std::function<void(const apiframe::TMessage &)>;

    TApiSession(TApiDeviceInfo info, TApiDevice &device, TSend send);

    // One message from the client.
    void Receive(const apiframe::TMessage &message);

    // Asks the client whether it is still there; its answer counts in Pongs().
    void Ping();
    // Asks the client to go; the session closes on its answer (or the front closes it later).
    void Disconnect();
    // Ends the session: the device hears that every subscription of this client ended.
    void End(const QString &reason);

    // What the device sends; each returns false where this client has not subscribed to it.
    bool SendSerialData(quint32 instance, QByteArrayView data);
    void SendModemPins(quint32 instance, quint32 lines);
    void SendSerialRequestResult(quint32 instance, TSerialRequest request, TSerialStatus status,
                                 const QString &error = {});
    bool SendZWaveFrame(QByteArrayView frame);
    bool SendZWaveHomeId(quint32 homeId);

    State CurrentState() const { return state_; }
    QString CloseReason() const { return closeReason_; }
    // As the client named itself in its hello: "Home Assistant 2026.1.0".
    QString ClientInfo() const { return clientInfo_; }
    bool SerialSubscribed(quint32 instance) const;
    bool ZWaveSubscribed() const { return zwaveSubscribed_; }
    int Pongs() const { return pongs_; }
    // What the session ignored and why, for the log: "message type 4242 unknown, ignored".
    QStringList TakeNotes() { return std::exchange(notes_, {}); }

private:
    void Reply(quint32 type, const QByteArray &payload = {});
    void Note(const QString &text);
    void HandleHello(const QByteArray &payload);
    void SendDeviceInfo();
    // Each of these returns false where the payload is no such message.
    bool HandleSerial(const apiframe::TMessage &message);
    bool HandleSerialRequest(const QByteArray &payload);
    bool HandleZWave(const apiframe::TMessage &message);
    bool KnownInstance(quint32 instance, const char *what);

    TApiDeviceInfo info_;
    TApiDevice &device_;
    TSend send_;
    State state_ = State::WaitingForHello;
    QString closeReason_;
    QString clientInfo_;
    QList<bool> serialSubscribed_;
    bool zwaveSubscribed_ = false;
    int pongs_ = 0;
    QStringList notes_;
};

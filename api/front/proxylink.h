#pragma once

#include "clientlink.h"

#include <QByteArray>
#include <QString>

#include <functional>

// One proxy instance a client of the API subscribed to, as the proxied bridge sees it: a client
// like any other. What the API client writes to the instance (serial proxy writes, Z-Wave
// frames) is received here; what the bridge sends goes out as the instance's data messages,
// within a room that follows the API connection's socket queue.
class TProxyLink : public TClientLink {
    Q_OBJECT
public:
    struct THooks {
        // Sends the line's bytes as one message; never more than MessageBytes at a time.
        std::function<void(const QByteArray &)> send;
        // Bytes the API connection's socket still holds for its peer.
        std::function<qint64()> queued;
        // The link's inbox got room: the connection may read its socket again.
        std::function<void()> drained;
    };
    // The most line bytes one data message carries.
    static constexpr qint64 MessageBytes = 16 * 1024;

    TProxyLink(QString address, THooks hooks, QObject *parent = nullptr);

    // The API client's bytes for the line.
    void Feed(QByteArrayView bytes);
    // The API connection's socket took bytes: room again.
    void SocketDrained() { emit OnWrite(this); }
    // Ends the link from the API side (unsubscribe, the connection's end): the bridge sees it go.
    void End();
    // The link ended on the bridge's word (turned away, disconnected, idle, stopped) rather than
    // by the API side.
    bool EndedByBridge() const { return endedByBridge_; }

    void ReceiveAll(QByteArray &into) override;
    void Peek(QByteArray &into, qint64 maxBytes) override;
    void Skip(qint64 bytes) override;
    qint64 BytesAvailable() const override { return inbox_.size(); }
    qint64 Send(const QByteArray &data) override;
    qint64 BytesToSend() const override;
    void Close() override;
    QString RemoteAddress() const override { return address_; }

private:
    void Taken();

    QString address_;
    THooks hooks_;
    QByteArray inbox_;
    bool endedByBridge_ = false;
};

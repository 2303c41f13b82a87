#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <algorithm>
#include <chrono>

// What a client is to a bridge, however it arrived (an accepted socket, a dial-out's, a stream
// inside another protocol): bytes received and taken, bytes sent within a bounded room, its end,
// the text that names it, and hints that only some transports take.
class TClientLink : public QObject {
    Q_OBJECT
public:
    // Bytes held for a client that reads slower than we send.
    static constexpr qint64 SendQueueBytes = 4 * 1024 * 1024;
    // Bytes received and not yet taken that a client holds at most; beyond this its transport
    // holds the peer back (TCP's window).
    static constexpr qint64 ReceiveBufferBytes = 64 * 1024;

    // Everything received and not yet taken; may be empty.
    QByteArray ReceiveAll() {
        QByteArray all;
        ReceiveAll(all);
        return all;
    }
    // The same into a buffer the caller keeps, so that its allocation serves every read.
    virtual void ReceiveAll(QByteArray &into) = 0;
    // A copy of up to maxBytes of what was received, left in place until Skip takes it.
    virtual void Peek(QByteArray &into, qint64 maxBytes) = 0;
    virtual void Skip(qint64 bytes) = 0;
    virtual qint64 BytesAvailable() const = 0;

    // Queues data for the client, as much as the bounded queue takes; returns the bytes taken.
    // Nothing is taken once the client has ended.
    virtual qint64 Send(const QByteArray &data) = 0;
    virtual qint64 BytesToSend() const = 0;
    // Bytes the send queue can still take.
    qint64 SendRoom() const { return std::max<qint64>(0, sendQueueLimit_ - BytesToSend()); }
    // A smaller queue than SendQueueBytes, for a client whose losses matter less.
    void SetSendQueueLimit(qint64 bytes) { sendQueueLimit_ = bytes; }

    // Ends the client: OnEnd is raised for it before this returns.
    virtual void Close() = 0;
    bool Connected() const { return !ended_; }
    // Lets the client go on receiving after it ends its side, where the transport can: OnHalfClose
    // is then raised instead of OnEnd, and it receives until Close.
    virtual void KeepSendingAfterEof() {}
    // The client ended its side; it only receives now.
    bool ReadEnded() const { return readEnded_; }

    // Events may reach the loop in another order than they happened on the wire: a newcomer's
    // arrival before the end of a client that left first. True when the peer has ended although
    // its end has not been raised yet; CatchUp then reads what it sent and its end now, raising
    // OnRead and OnHalfClose or OnEnd as the loop would have. Where the transport cannot tell:
    // false, and nothing to do.
    virtual bool EndPending() const { return false; }
    virtual void CatchUp() {}

    // Who the client is, as the log and the status name it: its address.
    virtual QString RemoteAddress() const = 0;
    // Its address and, where the transport has one, what tells apart clients of one address
    // (a TCP port): "192.0.2.7:50312".
    virtual QString Label() const { return RemoteAddress(); }
    // This computer's host name, as the bridge reports it beside the peer's address.
    virtual QString LocalHostName() const;

    // Hints only some transports take; the others ignore them.
    // While the client streams at about bytesPerSecond or faster, its reads wait up to budget
    // after each other so that each takes several of its writes.
    virtual void SetReadHold(std::chrono::microseconds /*budget*/, double /*bytesPerSecond*/) {}
    // Notices a peer that vanished without a word while nothing is sent to it.
    virtual void EnableKeepAlive() {}
    // How long bytes sent have gone without any acknowledgement from the peer, in
    // milliseconds; 0 while none wait for one, or where the transport cannot tell.
    virtual qint64 UnansweredMs() const { return 0; }

signals:
    // Bytes arrived (ReceiveAll takes them).
    void OnRead(TClientLink *client);
    // Some of the queued bytes left: the send queue has room again.
    void OnWrite(TClientLink *client);
    // The client ended, by its own doing or by Close.
    void OnEnd(TClientLink *client);
    // The client ended its side and still receives (KeepSendingAfterEof).
    void OnHalfClose(TClientLink *client);

protected:
    explicit TClientLink(QObject *parent = nullptr) : QObject(parent) {}

    bool ended_ = false;
    bool readEnded_ = false;

private:
    qint64 sendQueueLimit_ = SendQueueBytes;
};

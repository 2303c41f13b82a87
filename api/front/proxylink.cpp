#include "proxylink.h"

#include <algorithm>

TProxyLink::TProxyLink(QString address, THooks hooks, QObject *parent)
    : TClientLink(parent), address_(std::move(address)), hooks_(std::move(hooks)) {
    // The room is what the connection's socket still has queued, for all its instances
    // together: as much as a TCP client gets, so that a client through the API loses no byte
    // that one on the bridge's TCP port would keep.
}

void TProxyLink::Feed(QByteArrayView bytes) {
    if (ended_ || bytes.isEmpty())
        return;
    inbox_.append(bytes);
    emit OnRead(this);
}

void TProxyLink::Taken() {
    if (inbox_.size() < ReceiveBufferBytes && hooks_.drained)
        hooks_.drained();
}

void TProxyLink::ReceiveAll(QByteArray &into) {
    into = std::exchange(inbox_, {});
    Taken();
}

void TProxyLink::Peek(QByteArray &into, qint64 maxBytes) {
    into = inbox_.first(std::min<qint64>(maxBytes, inbox_.size()));
}

void TProxyLink::Skip(qint64 bytes) {
    inbox_.remove(0, bytes);
    Taken();
}

qint64 TProxyLink::Send(const QByteArray &data) {
    if (ended_)
        return 0;
    const qint64 take = std::min<qint64>(data.size(), SendRoom());
    for (qint64 at = 0; at < take; at += MessageBytes)
        hooks_.send(data.sliced(at, std::min(MessageBytes, take - at)));
    return take;
}

qint64 TProxyLink::BytesToSend() const { return ended_ ? 0 : hooks_.queued(); }

void TProxyLink::Close() {
    if (ended_)
        return;
    endedByBridge_ = true;
    ended_ = true;
    emit OnEnd(this);
}

void TProxyLink::End() {
    if (ended_)
        return;
    ended_ = true;
    emit OnEnd(this);
}

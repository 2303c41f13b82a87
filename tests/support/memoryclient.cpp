/*
 * Keeps a client's traffic in two buffers: Feed fills the inbox that the bridge drains, Send fills
 * the outbox only as far as SendRoom allows, and TakeSent empties it again.
 */
#include "memoryclient.h"

void TMemoryClient::Feed(const QByteArray &bytes) {
    if (!Connected() || ReadEnded())
        return;
    inbox_.append(bytes);
    emit OnRead(this);
}

QByteArray TMemoryClient::TakeSent(qint64 maxBytes) {
    const QByteArray taken = outbox_.first(std::min<qint64>(maxBytes, outbox_.size()));
    outbox_.remove(0, taken.size());
    // Taking bytes frees room, so the bridge is told it may send more; nothing is signalled when
    // nothing was taken.
    if (!taken.isEmpty() && Connected())
        emit OnWrite(this);
    return taken;
}

void TMemoryClient::EndSide() {
    // Without KeepSendingAfterEof, ending the client's side is the same as a hangup.
    if (!keepSending_) {
        End();
        return;
    }
    readEnded_ = true;
    emit OnHalfClose(this);
}

void TMemoryClient::ReceiveAll(QByteArray &into) {
    into = inbox_;
    inbox_.clear();
}

void TMemoryClient::Peek(QByteArray &into, qint64 maxBytes) {
    into = inbox_.first(std::min<qint64>(maxBytes, inbox_.size()));
}

qint64 TMemoryClient::Send(const QByteArray &data) {
    if (!Connected())
        return 0;
    const qint64 taken = std::min<qint64>(SendRoom(), data.size());
    outbox_.append(data.constData(), taken);
    return taken;
}

void TMemoryClient::End() {
    if (ended_)
        return;
    ended_ = true;
    emit OnEnd(this);
}

#pragma once

#include "clientlink.h"

#include <QByteArray>
#include <QString>

#include <limits>

// A client that lives in memory: what the test feeds it the bridge receives, and what the bridge
// sends waits in its outbox, within a room the test chooses, until the test takes it.
class TMemoryClient : public TClientLink {
    Q_OBJECT
public:
    explicit TMemoryClient(QString name = QStringLiteral("memory")) : name_(std::move(name)) {}

    // The test's side.
    void Feed(const QByteArray &bytes);
    // Takes up to maxBytes of what the bridge sent, which frees that much room.
    QByteArray TakeSent(qint64 maxBytes = std::numeric_limits<qint64>::max());
    // Ends the client's side: the bridge still answers where it asked to (KeepSendingAfterEof),
    // or sees the client end.
    void EndSide();
    // The client goes away.
    void Hangup() { End(); }
    bool AskedToKeepSending() const { return keepSending_; }

    void ReceiveAll(QByteArray &into) override;
    void Peek(QByteArray &into, qint64 maxBytes) override;
    void Skip(qint64 bytes) override { inbox_.remove(0, bytes); }
    qint64 BytesAvailable() const override { return inbox_.size(); }
    qint64 Send(const QByteArray &data) override;
    qint64 BytesToSend() const override { return outbox_.size(); }
    void Close() override { End(); }
    void KeepSendingAfterEof() override { keepSending_ = true; }
    QString RemoteAddress() const override { return name_; }

private:
    void End();

    QString name_;
    QByteArray inbox_;
    QByteArray outbox_;
    bool keepSending_ = false;
};

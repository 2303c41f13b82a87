#include "linetoclient.h"

#include "echosuppressor.h"
#include "backlog.h"
#include "halfclose.h"
#include "idlewatch.h"
#include "observers.h"
#include "packer.h"
#include "rfc2217server.h"

TLineToClient::TLineToClient(TParts parts, std::function<void()> armTick,
                             std::function<void(qint64)> counted)
    : parts_(parts), armTick_(std::move(armTick)), counted_(std::move(counted)) {}

void TLineToClient::Move(qint64 count) {
    TClientLink *client = parts_.admitted;
    if (telnet_ && client) {
        // A Telnet client takes line bytes only when it has not suspended them, and only as many
        // as its send queue takes whole once escaped: the rest wait in the port.
        count = telnet_->LineBytesWanted(count, client->SendRoom());
    } else if (parts_.port.HoldsBack() && client) {
        // A device that waits for its reader is read only as fast as the client takes the bytes.
        count = qMin(count, client->SendRoom());
    }
    if (count <= 0)
        return;
    const QByteArray data = ReadCounted(count);
    if (!data.isEmpty())
        Pass(data);
}

QByteArray TLineToClient::ReadCounted(qint64 count) {
    QByteArray data = parts_.port.Read(count);
    if (echo_)
        data = echo_->Filter(data, TEchoSuppressor::Clock::now());
    sinceTick_ += data.size();
    armTick_();
    total_ += data.size();
    counted_(total_);
    return data;
}

void TLineToClient::Pass(const QByteArray &data) {
    if (packer_)
        packer_->Take(data);
    else
        Deliver(data);
}

void TLineToClient::Deliver(const QByteArray &data) {
    TClientLink *client = parts_.admitted;
    const bool toClient = client;
    const bool telnet = telnet_ && toClient;
    qint64 sent = 0;
    if (telnet) {
        telnetToClient_.resize(0);
        TRfc2217Server::ToClient(data, telnetToClient_);
        client->Send(telnetToClient_);
        // The Telnet path reads from the line only what the client has room for.
        sent = data.size();
    } else if (toClient) {
        sent = client->Send(data);
        // A packed piece may go long after its bytes were read and the tick fell asleep.
        // A client sharing the line that falls behind is ended rather than losing bytes.
        if (sent < data.size() && !parts_.observers.AdmittedFellBehind(client)) {
            droppedToClient_ += data.size() - sent;
            armTick_();
        }
    } else {
        droppedNoClient_ += data.size();
    }
    // A send may have ended the connection. A half-closed client is answered while the line talks.
    if (parts_.admitted && parts_.admitted->ReadEnded())
        parts_.halfClose.LineTalked();
    if (backlog_)
        backlog_->Keep(data);
    // Observers and sharers; those of a Telnet port read the same escaped stream.
    if (!parts_.observers.IsEmpty())
        parts_.observers.Send(telnet ? telnetToClient_ : data);
    if (parts_.tap.Active())
        Tap(data, toClient, sent);
    parts_.idle.Active(parts_.admitted);
}

void TLineToClient::DeliverHeld() {
    if (packer_ && packer_->Holding())
        Deliver(packer_->TakeHeld());
}

void TLineToClient::SinkAttaching() {
    if (!parts_.tap.Active())
        nulsSeen_ = parts_.port.DroppedNuls();
}

void TLineToClient::Tap(const QByteArray &data, bool toClient, qint64 sent) {
    using enum TTrafficDirection;
    if (const qint64 nuls = parts_.port.DroppedNuls() - nulsSeen_; nuls > 0) {
        nulsSeen_ += nuls;
        parts_.tap.Drop(LineToClient, TTrafficDrop::LineNul, nuls);
    }
    parts_.tap.Pass(LineToClient, data);
    if (!toClient)
        parts_.tap.Drop(LineToClient, TTrafficDrop::NoClient, data.size());
    else if (sent < data.size())
        parts_.tap.Drop(LineToClient, TTrafficDrop::SlowClient, data.size() - sent);
}

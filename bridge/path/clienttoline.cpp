#include "clienttoline.h"

#include "echosuppressor.h"
#include "rfc2217server.h"

#include <algorithm>

TClientToLine::TClientToLine(TComPort &port, TTrafficTap &tap,
                             std::function<void(TClientLink *)> afterTelnet)
    : port_(port), tap_(tap), afterTelnet_(std::move(afterTelnet)) {}

qint64 TClientToLine::BacklogFor(const TLineSettings &line) {
    return std::clamp(2 * qint64(line.baudRate) / CharacterHalfBits(line), BacklogMinBytes,
                      BacklogMaxBytes);
}

qint64 TClientToLine::Move(TClientLink &client, qint64 budget) {
    // Leaving the bytes unread lets TCP hold the client back until the line catches up
    // or the lost port returns.
    if (!port_.Connected())
        return 0;
    // The device gets all it takes at once; only what it leaves counts against the backlog, and
    // what does not fit stays with the client. Going on only once half the backlog is free keeps
    // the chunks large.
    if (wholeChunks_ && floor_ && floor_ != &client)
        return 0;
    // The floor's holder finishes the run it began and no more: what it sent since is a run of
    // its own, which must not be cut where the floor passes on.
    if (wholeChunks_ && floor_ == &client)
        budget = std::min(budget, floorOwed_);
    const qint64 available = wholeChunks_ ? client.BytesAvailable() : 0;
    const qint64 backlog = BacklogFor(port_.LineSettings());
    qint64 moved = 0;
    for (qint64 waiting; moved < budget && (waiting = port_.BytesToWrite()) <= backlog / 2 &&
                         client.BytesAvailable() > 0;) {
        if (telnet_) {
            client.Peek(chunk_, std::min(backlog - waiting, budget - moved));
            client.Skip(chunk_.size());
            moved += chunk_.size();
            ThroughTelnet(client, chunk_);
            continue;
        }
        // Behind a queue the device takes nothing at once: only the queue's room is worth a copy.
        // Whole chunks are never more than the queue's room, which takes them all.
        client.Peek(chunk_, std::min(waiting > 0 || wholeChunks_
                                         ? backlog - waiting
                                         : TClientLink::ReceiveBufferBytes,
                                     budget - moved));
        const qint64 taken = port_.WriteUpTo(chunk_, backlog);
        moved_ += taken;
        if (echo_ && taken > 0)
            echo_->Sent(QByteArrayView(chunk_).first(taken), TEchoSuppressor::Clock::now());
        if (taken > 0 && tap_.Active())
            tap_.Pass(TTrafficDirection::ClientToLine, chunk_.first(taken));
        client.Skip(taken);
        moved += taken;
        if (taken == 0)
            break;
    }
    if (wholeChunks_)
        Settle(client, available, moved);
    return moved;
}

void TClientToLine::Settle(TClientLink &client, qint64 available, qint64 moved) {
    if (floor_ != &client) {
        if (moved < available) {
            floor_ = &client;
            floorOwed_ = available - moved;
        }
        return;
    }
    floorOwed_ -= moved;
    if (floorOwed_ <= 0)
        ReleaseFloor();
}

void TClientToLine::MoveRest(TClientLink &client) {
    if (!port_.Connected())
        return;
    const QByteArray rest = client.ReceiveAll();
    if (telnet_) {
        ThroughTelnet(client, rest);
        return;
    }
    if (tap_.Active())
        tap_.Pass(TTrafficDirection::ClientToLine, rest);
    Write(rest);
    if (floor_ == &client)
        ReleaseFloor();
}

void TClientToLine::ReleaseFloor() {
    floor_ = nullptr;
    if (floorFreed_)
        floorFreed_();
}

void TClientToLine::Write(const QByteArray &bytes) {
    port_.Write(bytes);
    moved_ += bytes.size();
    if (echo_ && !bytes.isEmpty())
        echo_->Sent(bytes, TEchoSuppressor::Clock::now());
}

void TClientToLine::ThroughTelnet(TClientLink &client, const QByteArray &fromClient) {
    telnetToLine_.resize(0);
    telnetToClient_.resize(0);
    telnet_->FromClient(fromClient, telnetToLine_, telnetToClient_);
    if (tap_.Active())
        tap_.Pass(TTrafficDirection::ClientToLine, telnetToLine_);
    Write(telnetToLine_);
    if (!telnetToClient_.isEmpty())
        client.Send(telnetToClient_);
    afterTelnet_(&client);
}

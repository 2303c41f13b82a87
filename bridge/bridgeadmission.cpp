#include "bridge.h"

#include "bridgetexts.h"
#include "texts.h"

// Who a client is to the bridge: admitted, turned away, sharing or observing, as the access
// settings say; and what happens when it leaves, ends its side or is ended.

using texts::ClientText;
using texts::TimeStamp;

void TBridge::TakeClient(TClientLink *client) {
    if (!Running()) {
        client->Close();
        return;
    }
    foreign_.append(client);
    ClientArrives(client);
}

void TBridge::ClientArrives(TClientLink *socket) {
    connect(socket, &TClientLink::OnEnd, this, &TBridge::ClientLeaves);
    connect(socket, &TClientLink::OnHalfClose, this, &TBridge::ClientEndedItsSide);
    connect(socket, &TClientLink::OnRead, this, &TBridge::ClientReady);
    connect(socket, &TClientLink::OnWrite, this, &TBridge::ClientTookBytes);
    socket->SetReadHold(coalesce_, BytesPerSecond(ComPort.LineSettings()));
    if (modbus_) {
        ModbusClientConnect(socket);
        return;
    }
    // The admitted client may have ended before the newcomer came, its end not read yet because
    // the loop took the listener first: its bytes and its end are taken now, in the wire's order.
    if (admitted_ && admitted_->EndPending())
        admitted_->CatchUp();
    // A client that has ended its side is only waiting for the line's last answer: a newcomer
    // (often the same program connecting again) takes the place rather than being turned away.
    if (admitted_ && admitted_->ReadEnded())
        admitted_->Close();
    if (admitted_) {
        switch (door_.Policy().WhenTaken(observers_.Count(), observers_.Sharers())) {
        case TAccessPolicy::Newcomer::TurnAway: {
            ++counters_.refusedBusy;
            // Where newcomers are welcome as sharers or observers, a full house is worth a line
            // (at most one a second from each address); a plain bridge turns away in silence.
            QString line;
            if (Access().whenBusy == TAccessSettings::WhenBusy::Share)
                line = door_.Refused(socket->RemoteAddress(),
                                     QStringLiteral("(%1 sharers already)").arg(TAccessPolicy::MaxSharers));
            else if (Access().whenBusy == TAccessSettings::WhenBusy::Observe)
                line = door_.Refused(socket->RemoteAddress(),
                                     QStringLiteral("(%1 observers already)").arg(TAccessPolicy::MaxObservers));
            socket->Close();
            if (!line.isEmpty())
                AddDisplayLine(line);
            ArmTick();
            return;
        }
        case TAccessPolicy::Newcomer::Share:
            // A Telnet session is the admitted client's alone: sharers of a Telnet port observe.
            if (!rfc2217_) {
                observers_.Arrive(socket, true);
                AddDisplayLine(QStringLiteral("Sharer connected :") + ClientText(socket));
                GiveBacklog(socket);
                emit StateChanged();
                return;
            }
            [[fallthrough]];
        case TAccessPolicy::Newcomer::Observe:
            observers_.Arrive(socket);
            AddDisplayLine(QStringLiteral("Observer connected :") + ClientText(socket));
            GiveBacklog(socket);
            return;
        case TAccessPolicy::Newcomer::Replace:
            // Its departure line comes first, and its last bytes still reach the line.
            admitted_->Close();
            break;
        }
    }
    Admit(socket);
}

void TBridge::Admit(TClientLink *socket) {
    AddDisplayLine(QStringLiteral("Client connected :") + ClientText(socket));
    lineToClient_.DeliverHeld();
    admitted_ = socket;
    ArmTick();
    ++counters_.admissions;
    counters_.admittedAt = QDateTime::currentDateTimeUtc();
    idle_.Watch(socket);
    socket->EnableKeepAlive();
    if (rfc2217_)
        socket->Send(rfc2217_->Begin());
    GiveBacklog(socket);
    socket->KeepSendingAfterEof();
    emit StateChanged();
}

void TBridge::ModbusClientConnect(TClientLink *socket) {
    if (!modbus_->Join(socket)) {
        const QString line = door_.Refused(
            socket->RemoteAddress(),
            QStringLiteral("(%1 Modbus clients already)").arg(TModbusGateway::MaxClients));
        socket->Close();
        if (!line.isEmpty())
            AddDisplayLine(line);
        return;
    }
    AddDisplayLine(QStringLiteral("Client connected :") + ClientText(socket));
}

void TBridge::ClientLeaves(TClientLink *socket) {
    foreign_.removeOne(socket);
    if (modbus_) {
        if (modbus_->Leave(socket))
            AddDisplayLine(QStringLiteral("Client disonnected :") + ClientText(socket));
        return;
    }
    if (socket != admitted_) {
        if (observers_.IsEmpty())
            return;
        const bool shared = observers_.MayWrite(socket);
        if (shared)
            clientToLine_.MoveRest(*socket);
        if (observers_.Leave(socket)) {
            AddDisplayLine((shared ? QStringLiteral("Sharer disconnected :")
                                   : QStringLiteral("Observer disconnected :")) +
                           ClientText(socket));
            if (shared)
                emit StateChanged();
        }
        return;
    }
    // What the client sent before it left still goes to the line.
    clientToLine_.MoveRest(*socket);
    admitted_ = nullptr;
    counters_.admittedAt = {};
    idle_.Forget(socket);
    lineToClient_.DeliverHeld();
    EndTelnetSession();
    AddDisplayLine(QStringLiteral("Client disonnected :") + ClientText(socket));
    if (!observers_.IsEmpty())
        PromoteSharer();
    emit StateChanged();
}

void TBridge::PromoteSharer() {
    TClientLink *next = observers_.TakeFirstSharer();
    if (!next)
        return;
    admitted_ = next;
    counters_.admittedAt = QDateTime::currentDateTimeUtc();
    AddDisplayLine(QStringLiteral("Sharer takes the client's place :") + ClientText(next));
    idle_.Watch(next);
    ArmTick();
}

QList<TClientLink *> TBridge::Sharers() const {
    if (!admitted_ || Access().whenBusy != TAccessSettings::WhenBusy::Share)
        return {};
    return QList<TClientLink *>{admitted_} + observers_.SharerConnections();
}

void TBridge::SharerTooSlow(TClientLink *socket, qint64 queued) {
    AddDisplayLine(QStringLiteral("Sharer %1 too slow: %2 bytes wait for it, ending it ")
                       .arg(socket->RemoteAddress())
                       .arg(queued) +
                   TimeStamp());
}

bool TBridge::DisconnectClient() {
    if (!admitted_)
        return false;
    AddDisplayLine(QStringLiteral("Client ended by the operator :") + ClientText(admitted_));
    admitted_->Close();
    return true;
}

void TBridge::ClientEndedItsSide(TClientLink *socket) {
    if (socket != admitted_) {
        // A sharer's last bytes still reach the line; nobody else's are read.
        if (observers_.MayWrite(socket))
            clientToLine_.MoveRest(*socket);
        socket->Close();
        return;
    }
    // Everything the client sent before its end of stream goes to the line; the line's answer
    // goes to the client until the line falls quiet.
    clientToLine_.MoveRest(*socket);
    halfClose_.Begin();
}

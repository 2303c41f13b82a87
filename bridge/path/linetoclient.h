#pragma once

// Room path/: the byte path's units, each direction and the policies beside it, talking to
// clients only through TClientLink.

#include "comport.h"
#include "clientlink.h"
#include "trafficsink.h"

#include <QByteArray>
#include <QPointer>

#include <functional>
#include <utility>

class TEchoSuppressor;
class TBacklog;
class TIdleWatch;
class TObservers;
class TPacker;
class THalfCloseWatch;
class TRfc2217Server;

// Moves what the line sends to the admitted client, the observers and the sinks, and counts it.
// Where the line waits for its reader, or Telnet must escape the bytes whole, it reads only what
// the client has room for; elsewhere what the client cannot take is counted as dropped.
class TLineToClient {
public:
    struct TParts {
        TComPort &port;
        TTrafficTap &tap;
        TObservers &observers;
        TIdleWatch &idle;
        THalfCloseWatch &halfClose;
        const QPointer<TClientLink> &admitted;
    };
    // armTick: something for the tick to do (a rate, a loss to report); counted: the line's bytes
    // read since the bridge was made are now total.
    TLineToClient(TParts parts, std::function<void()> armTick,
                  std::function<void(qint64 total)> counted);

    // Through this Telnet session from now on; nullptr for raw bytes.
    void SetTelnet(TRfc2217Server *telnet) { telnet_ = telnet; }
    // Takes the line's echo of our own bytes out through echo; nullptr (the default): none.
    void SetEcho(TEchoSuppressor *echo) { echo_ = echo; }
    // Packs the line's bytes through packer before they go; nullptr: each chunk as it came.
    void SetPacker(TPacker *packer) { packer_ = packer; }
    // Keeps what goes out in backlog too; nullptr: nothing kept.
    void SetBacklog(TBacklog *backlog) { backlog_ = backlog; }

    // Moves up to count of the bytes the line has waiting.
    void Move(qint64 count);
    // Reads up to count bytes from the line and counts them, for a caller that takes them itself;
    // what is left of them once the echo is taken out.
    QByteArray ReadCounted(qint64 count);
    // One chunk or packed piece to the admitted client, the observers and the sinks.
    void Deliver(const QByteArray &data);
    // What the packer holds goes to whoever is there now: at a change of client, a client's held
    // bytes are lost as its unsent ones are.
    void DeliverHeld();
    // NULs dropped before a sink came are none of its business.
    void SinkAttaching();

    qint64 Total() const { return total_; }
    // Bytes read since the last tick, and the next tick's start.
    qint64 SinceTick() const { return sinceTick_; }
    qint64 TakeSinceTick() { return std::exchange(sinceTick_, 0); }
    // Bytes the admitted client had no room for, not yet reported, and their report.
    qint64 UnreportedToClient() const { return droppedToClient_; }
    qint64 TakeUnreportedToClient() { return std::exchange(droppedToClient_, 0); }
    qint64 DroppedNoClient() const { return droppedNoClient_; }

private:
    // Line bytes to the packer when packing, else straight on.
    void Pass(const QByteArray &data);
    // Hands a chunk to the sinks, with what the port and the client dropped of it.
    void Tap(const QByteArray &data, bool toClient, qint64 sent);

    TParts parts_;
    std::function<void()> armTick_;
    std::function<void(qint64)> counted_;
    TRfc2217Server *telnet_ = nullptr;
    TPacker *packer_ = nullptr;
    TEchoSuppressor *echo_ = nullptr;
    TBacklog *backlog_ = nullptr;
    qint64 total_ = 0;
    qint64 sinceTick_ = 0;
    qint64 droppedToClient_ = 0;
    qint64 droppedNoClient_ = 0;
    // The port's count of dropped NULs already handed to the sinks.
    qint64 nulsSeen_ = 0;
    // The Telnet escaping of one chunk, kept to reuse its allocation.
    QByteArray telnetToClient_;
};

#pragma once

#include "comport.h"
#include "clientlink.h"
#include "trafficsink.h"

#include <QByteArray>
#include <QPointer>

#include <functional>
#include <limits>

class TEchoSuppressor;
class TRfc2217Server;

// Moves the admitted client's bytes to the line, never more than about a second of line time
// ahead of it: what does not fit stays unread in the client's socket, so that TCP holds the
// client back until the line catches up.
class TClientToLine {
public:
    // Bounds of the client bytes waiting for the line: about one second of line time, never
    // less than a few frames' worth of the client's writes nor more than the largest queue.
    static constexpr qint64 BacklogMinBytes = 512;
    static constexpr qint64 BacklogMaxBytes = 64 * 1024;
    // The bytes one second of the line carries, within the bounds above.
    static qint64 BacklogFor(const TLineSettings &line);

    // afterTelnet: a Telnet exchange with client is done, and line bytes held back for it (a
    // resume, or room made) may go now.
    TClientToLine(TComPort &port, TTrafficTap &tap,
                  std::function<void(TClientLink *client)> afterTelnet);

    // Through this Telnet session from now on; nullptr for raw bytes.
    void SetTelnet(TRfc2217Server *telnet) { telnet_ = telnet; }
    // Tells echo of every byte handed to the line; nullptr (the default) for a line without echo.
    void SetEcho(TEchoSuppressor *echo) { echo_ = echo; }
    // For clients sharing the line: what a client has sent by the time it is read goes to the
    // line in one run, with no other client's bytes inside it. A client whose bytes did not all
    // fit holds the floor until they have gone; the others wait, and floorFreed says when they
    // may go on.
    void SetWholeChunks(bool whole) { wholeChunks_ = whole; }
    void SetFloorFreed(std::function<void()> floorFreed) { floorFreed_ = std::move(floorFreed); }
    // The client holding the floor, or nullptr.
    const TClientLink *Floor() const { return floor_; }
    // Moves up to budget of client's bytes to the line; the bytes moved.
    qint64 Move(TClientLink &client, qint64 budget = std::numeric_limits<qint64>::max());
    // What a leaving or half-closing client sent and was not read yet goes to the line whole.
    void MoveRest(TClientLink &client);
    // The line has taken enough that reading from the client may go on.
    bool LineHasRoom() const { return port_.BytesToWrite() <= BacklogFor(port_.LineSettings()) / 2; }
    // Client bytes written to the line since the bridge was made.
    qint64 Moved() const { return moved_; }

private:
    // Bytes to the line, counted, and told to the echo filter.
    void Write(const QByteArray &bytes);
    // Client bytes through the Telnet session: data to the line, answers back to the client.
    void ThroughTelnet(TClientLink &client, const QByteArray &fromClient);

    TComPort &port_;
    TTrafficTap &tap_;
    std::function<void(TClientLink *)> afterTelnet_;
    TRfc2217Server *telnet_ = nullptr;
    TEchoSuppressor *echo_ = nullptr;
    // Settles the floor after client moved moved of the available bytes it had.
    void Settle(TClientLink &client, qint64 available, qint64 moved);
    // No client holds the floor any more: the others may go on.
    void ReleaseFloor();

    bool wholeChunks_ = false;
    QPointer<TClientLink> floor_;
    qint64 floorOwed_ = 0;
    std::function<void()> floorFreed_;
    qint64 moved_ = 0;
    // The bytes on their way and the Telnet session's output of one chunk, kept to reuse their
    // allocations: emptied with resize(0), never clear().
    QByteArray chunk_;
    QByteArray telnetToLine_;
    QByteArray telnetToClient_;
};

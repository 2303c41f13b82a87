#pragma once

// Room status/: what a bridge counts and shows (counters, rate history, the view).

#include <QDateTime>
#include <QtGlobal>

// What a bridge has counted since it was made, beyond the bytes it relays: who came, who was
// turned away, what was lost and when things last changed. Kept for operators who ask; nothing
// here is read on the byte path.
struct TBridgeCounters {
    qint64 clientToLine = 0;
    // Bytes of the line given up: read while no client was admitted, beyond a slow client's
    // queue, beyond a slow observer's queue (NULs the port drops are its own count).
    qint64 droppedNoClient = 0;
    qint64 droppedSlowClient = 0;
    qint64 droppedSlowObserver = 0;
    qint64 admissions = 0;
    // Peers closed before admission: not on the allow-list, the place taken, a failed TLS
    // handshake.
    qint64 refusedNotAllowed = 0;
    qint64 refusedBusy = 0;
    qint64 refusedTls = 0;
    qint64 deviceLosses = 0;
    // Bytes of the backlog given to clients as they came: line bytes once more, counted apart.
    qint64 backlogSent = 0;
    // Wall-clock times; null when it has not happened or no longer holds.
    QDateTime startedAt;
    QDateTime admittedAt;
    QDateTime deviceAbsentSince;
};

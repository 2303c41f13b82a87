#pragma once

#include "announcer.h"
#include "echosuppressor.h"
#include "bridgecounters.h"
#include "dialout.h"
#include "linesettings.h"
#include "ratehistory.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

#include <vector>

class TBridge;

// One bridge as an operator sees it at a moment: what it serves, its state and its figures.
// Filled from what the bridge keeps anyway; the service adds the name and why a bridge is not
// running.
struct TBridgeStatus {
    // The rate is the mean over this window; the history is that many steps of this length.
    static constexpr qint64 RateWindowMs = 5000;
    static constexpr qint64 HistoryStepMs = 5000;
    static constexpr int HistorySteps = 60;

    // Connecting: a bridge that connects out has no connection up.
    enum class State { Stopped, Listening, Client, DeviceAbsent, CannotStart, Connecting };

    QString name;
    // The device as the settings name it, the node it leads to now (empty while there is none)
    // and, when it was named by a link, that link.
    QString deviceNamed;
    QString devicePath;
    QString deviceLink;
    bool devicePresent = false;
    TLineSettings line;
    bool keepNul = false;
    // Who switches an RS-485 transmitter: off, driver (its own mode), program (RTS around each
    // write) or failing (the program's switching, but the device refuses RTS); and the echo
    // filter's counts while it is on.
    QString rs485 = QStringLiteral("off");
    std::optional<TEchoCounters> echo;
    QString listenAddress;
    qint64 listenPort = 0;
    bool tls = false;
    bool rfc2217 = false;
    State state = State::Stopped;
    QString clientAddress;
    QString cannotStartReason;
    int nextTrySeconds = 0;
    int observers = 0;
    // The addresses of the clients sharing the line, the admitted one first; empty unless the
    // busy rule is share.
    QStringList sharers;
    // The backlog's bytes kept now and its size; 0 and 0 without one.
    qint64 backlogKept = 0;
    qint64 backlogCapacity = 0;
    TRateHistory::TTotals bytes;
    qint64 droppedLineNul = 0;
    TRateHistory::TRate rate;
    // Oldest first; empty unless asked for.
    std::vector<TRateHistory::TRate> history;
    TBridgeCounters counters;
    // A bridge that connects out: where to and how it stands.
    std::optional<TDialOutStatus> dialOut;
    // Each DNS-SD announcement of the bridge; empty without one.
    QList<TAnnouncementStatus> announcements;
};

// The status of bridge now; the rate history only when withHistory.
TBridgeStatus BridgeStatus(const TBridge &bridge, bool withHistory);

// The state in words: "listening", "client 10.0.0.7 since 14:02:11", "device absent since
// 14:02:11", "cannot start: REASON, next try in 5 s"; a dial-out's "connected to HOST:PORT
// since 14:02:11" or "not connected to HOST:PORT (REASON), next try in 4 s".
QString StateText(const TBridgeStatus &status);
// The stable name of a state: listening, client, device_absent, cannot_start, stopped,
// connecting.
QString StateKey(TBridgeStatus::State state);

// The status as the JSON object documented for operators; its keys do not change.
QJsonObject StatusJson(const TBridgeStatus &status);

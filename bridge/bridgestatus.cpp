/*
 * Turns a bridge into a snapshot and renders that snapshot for operators: BridgeStatus copies
 * device, line, listener, client, counter and rate figures out of a TBridge into a TBridgeStatus,
 * and StateKey, StateText and StatusJson read only that struct. StatusJson calls the other two, so
 * one snapshot yields the key, the sentence and the JSON object together. BridgeStatus leaves
 * name, cannotStartReason and nextTrySeconds at their defaults, and the CannotStart state is never
 * chosen there. Null times and empty texts become JSON null rather than empty strings.
 */
#include "bridgestatus.h"

#include "bridge.h"
#include "linetexts.h"

#include <QFileInfo>
#include <QJsonArray>

namespace {
// A null time becomes JSON null; any other time becomes ISO 8601 text with milliseconds.
QJsonValue Time(const QDateTime &time) {
    return time.isNull() ? QJsonValue() : QJsonValue(time.toString(Qt::ISODateWithMs));
}

// Empty text becomes JSON null, so an absent path or link reads as null rather than "".
QJsonValue Text(const QString &text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

// Local time of day, with the date when it is not today.
QString Since(const QDateTime &time) {
    // The comparison uses the local date, so a time from before local midnight shows its date.
    const QDateTime local = time.toLocalTime();
    return local.date() == QDate::currentDate() ? local.toString(QStringLiteral("HH:mm:ss"))
                                                 : local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Both values go in as doubles, because QJsonValue keeps numbers as double; callers convert their
// 64-bit counts first.
QJsonObject Directions(double lineToClient, double clientToLine) {
    return {{QStringLiteral("line_to_client"), lineToClient},
            {QStringLiteral("client_to_line"), clientToLine}};
}
} // namespace

TBridgeStatus BridgeStatus(const TBridge &bridge, bool withHistory) {
    TBridgeStatus status;
    const TComPort &port = bridge.ComPort;
    status.deviceNamed = port.Port();
    // The loop port has no device node, so its name serves as its path and no link is looked up.
    if (port.Port() == TComPort::LoopName) {
        status.devicePath = port.Port();
    } else {
        // When the name is a symlink, the link is kept as given and the path is resolved to its
        // canonical target; a node that does not exist gives an empty path.
        const QFileInfo device(TComPort::DevicePath(port.Port()));
        if (device.isSymLink())
            status.deviceLink = device.filePath();
        status.devicePath = device.exists() ? device.canonicalFilePath() : QString();
    }
    status.devicePresent = port.Connected();
    status.line = port.LineSettings();
    status.keepNul = port.KeepNul();
    // There are three outcomes: no fallback object means the driver switches, a fallback without
    // trouble means the program switches, and a fallback with trouble is failing; with RS-485 off
    // the field keeps "off".
    if (bridge.Rs485().Enabled())
        status.rs485 = !bridge.Rs485Fallback()                    ? QStringLiteral("driver")
                       : bridge.Rs485Fallback()->Trouble().isEmpty() ? QStringLiteral("program")
                                                                     : QStringLiteral("failing");
    if (bridge.Rs485().echoSuppress)
        status.echo = bridge.Echo().Counters();
    status.listenAddress = bridge.ServerSocket1.BindAddress().toString();
    status.listenPort = bridge.ServerSocket1.Port();
    status.tls = bridge.Access().TlsOn();
    status.rfc2217 = bridge.Rfc2217();
    status.counters = bridge.Counters();
    // Precedence: stopped first, then device absent even while a client is connected, then client,
    // then a dial-out that is still connecting, and otherwise listening.
    if (!bridge.Running())
        status.state = TBridgeStatus::State::Stopped;
    else if (bridge.SerialLost())
        status.state = TBridgeStatus::State::DeviceAbsent;
    else if (bridge.ClientConnected())
        status.state = TBridgeStatus::State::Client;
    else if (bridge.DialOut())
        status.state = TBridgeStatus::State::Connecting;
    else
        status.state = TBridgeStatus::State::Listening;
    if (const TClientLink *client = bridge.AdmittedClient())
        status.clientAddress = client->RemoteAddress();
    status.observers = bridge.Observers();
    // For a dial-out bridge, the TLS flag is taken from its connection and replaces the listener's
    // setting.
    if (const TDialOut *dialOut = bridge.DialOut()) {
        status.dialOut = dialOut->Status();
        status.tls = status.dialOut->tls;
    }
    if (const TBacklog *backlog = bridge.Backlog()) {
        status.backlogKept = backlog->Size();
        status.backlogCapacity = backlog->Capacity();
    }
    // Sharers() returns nothing unless a client is admitted and the busy rule is share, so the
    // list is usually empty.
    for (const TClientLink *sharer : bridge.Sharers())
        status.sharers.append(sharer->Label());
    status.announcements = bridge.Announcer().Status();
    status.bytes = bridge.Totals();
    status.droppedLineNul = port.DroppedNuls();
    // One timestamp serves both the rate and the history, so the two describe the same moment.
    const qint64 now = TRateHistory::NowMs();
    status.rate = bridge.Rates().Rate(now, status.bytes, TBridgeStatus::RateWindowMs);
    if (withHistory)
        status.history = bridge.Rates().Series(now, status.bytes, TBridgeStatus::HistoryStepMs,
                                               TBridgeStatus::HistorySteps);
    return status;
}

// Stopped and any value not listed both fall through to "stopped".
QString StateKey(TBridgeStatus::State state) {
    switch (state) {
    case TBridgeStatus::State::Listening:
        return QStringLiteral("listening");
    case TBridgeStatus::State::Client:
        return QStringLiteral("client");
    case TBridgeStatus::State::DeviceAbsent:
        return QStringLiteral("device_absent");
    case TBridgeStatus::State::CannotStart:
        return QStringLiteral("cannot_start");
    case TBridgeStatus::State::Connecting:
        return QStringLiteral("connecting");
    case TBridgeStatus::State::Stopped:
        break;
    }
    return QStringLiteral("stopped");
}

QString StateText(const TBridgeStatus &status) {
    const TBridgeCounters &counters = status.counters;
    // A client is named only when both its address and its admission time are known.
    QString client =
        status.clientAddress.isEmpty() || counters.admittedAt.isNull()
            ? QString()
            : QStringLiteral("client %1 since %2").arg(status.clientAddress, Since(counters.admittedAt));
    // A bridge that connects out has its server in the client's place.
    if (status.dialOut)
        client = DialOutText(*status.dialOut);
    switch (status.state) {
    case TBridgeStatus::State::Connecting:
        return client;
    case TBridgeStatus::State::Listening:
        return QStringLiteral("listening");
    case TBridgeStatus::State::Client:
        // The first sharer is the admitted client, so only the rest are listed: ["a","b","c"]
        // gives "client a since …, sharing with b, c"; a single entry adds nothing.
        return status.sharers.size() > 1
                   ? client + QStringLiteral(", sharing with %1").arg(status.sharers.mid(1).join(u", "))
                   : client;
    case TBridgeStatus::State::DeviceAbsent: {
        QString text = QStringLiteral("device absent");
        if (!counters.deviceAbsentSince.isNull())
            text += QStringLiteral(" since ") + Since(counters.deviceAbsentSince);
        // Any client still connected is appended after the absence, separated by a comma.
        return client.isEmpty() ? text : text + QStringLiteral(", ") + client;
    }
    case TBridgeStatus::State::CannotStart:
        // With reason R and 5 seconds, this reads "cannot start: R, next try in 5 s".
        return QStringLiteral("cannot start: %1, next try in %2 s")
            .arg(status.cannotStartReason)
            .arg(status.nextTrySeconds);
    case TBridgeStatus::State::Stopped:
        break;
    }
    return QStringLiteral("stopped");
}

// Every count is written as a double and rates are rounded to whole numbers; objects that do not
// apply, such as client, cannot_start or connect_out, are JSON null.
QJsonObject StatusJson(const TBridgeStatus &status) {
    const TBridgeCounters &counters = status.counters;
    const TLineSettings &line = status.line;
    QJsonObject json{
        {QStringLiteral("name"), status.name},
        {QStringLiteral("state"), StateKey(status.state)},
        {QStringLiteral("state_text"), StateText(status)},
        {QStringLiteral("device"),
         QJsonObject{{QStringLiteral("named"), status.deviceNamed},
                     {QStringLiteral("path"), Text(status.devicePath)},
                     {QStringLiteral("link"), Text(status.deviceLink)},
                     {QStringLiteral("present"), status.devicePresent},
                     {QStringLiteral("absent_since"), Time(counters.deviceAbsentSince)}}},
        {QStringLiteral("line"),
         QJsonObject{{QStringLiteral("baud"), line.baudRate},
                     {QStringLiteral("data_bits"), linetexts::DataBitsName(line.dataBits)},
                     {QStringLiteral("parity"), linetexts::ParityName(line.parity)},
                     {QStringLiteral("stop_bits"), linetexts::StopBitsName(line.stopBits)},
                     {QStringLiteral("flow"), linetexts::FlowName(line.flow)},
                     {QStringLiteral("text"), linetexts::Summary(line, status.keepNul)},
                     {QStringLiteral("rs485"), status.rs485},
                     {QStringLiteral("echo"),
                      status.echo ? QJsonValue(QJsonObject{
                                        {QStringLiteral("echoed"), status.echo->echoed},
                                        {QStringLiteral("mismatches"), status.echo->mismatches},
                                        {QStringLiteral("timeouts"), status.echo->timeouts}})
                                  : QJsonValue()}}},
        {QStringLiteral("listen"),
         QJsonObject{{QStringLiteral("address"), status.listenAddress},
                     {QStringLiteral("port"), status.listenPort},
                     {QStringLiteral("tls"), status.tls},
                     {QStringLiteral("rfc2217"), status.rfc2217}}},
        {QStringLiteral("client"),
         status.clientAddress.isEmpty()
             ? QJsonValue()
             : QJsonObject{{QStringLiteral("address"), status.clientAddress},
                           {QStringLiteral("since"), Time(counters.admittedAt)}}},
        {QStringLiteral("cannot_start"),
         status.state != TBridgeStatus::State::CannotStart
             ? QJsonValue()
             : QJsonObject{{QStringLiteral("reason"), status.cannotStartReason},
                           {QStringLiteral("next_try_seconds"), status.nextTrySeconds}}},
        {QStringLiteral("started"), Time(counters.startedAt)},
        {QStringLiteral("observers"), status.observers},
        {QStringLiteral("sharers"), QJsonArray::fromStringList(status.sharers)},
        {QStringLiteral("bytes"),
         Directions(double(status.bytes.lineToClient), double(status.bytes.clientToLine))},
        {QStringLiteral("rate"), Directions(double(qRound64(status.rate.lineToClient)),
                                            double(qRound64(status.rate.clientToLine)))},
        {QStringLiteral("dropped"),
         QJsonObject{{QStringLiteral("line_nul"), double(status.droppedLineNul)},
                     {QStringLiteral("no_client"), double(counters.droppedNoClient)},
                     {QStringLiteral("slow_client"), double(counters.droppedSlowClient)},
                     {QStringLiteral("slow_observer"), double(counters.droppedSlowObserver)}}},
        {QStringLiteral("refused"),
         QJsonObject{{QStringLiteral("not_allowed"), double(counters.refusedNotAllowed)},
                     {QStringLiteral("busy"), double(counters.refusedBusy)},
                     {QStringLiteral("tls_handshake"), double(counters.refusedTls)}}},
        {QStringLiteral("admissions"), double(counters.admissions)},
        {QStringLiteral("backlog"),
         QJsonObject{{QStringLiteral("kept"), double(status.backlogKept)},
                     {QStringLiteral("capacity"), double(status.backlogCapacity)},
                     {QStringLiteral("sent"), double(counters.backlogSent)}}},
        {QStringLiteral("device_losses"), double(counters.deviceLosses)},
        {QStringLiteral("connect_out"),
         status.dialOut ? QJsonValue(DialOutJson(*status.dialOut)) : QJsonValue()},
    };
    // The announcements key is always present, as an empty array when there are none.
    QJsonArray announcements;
    for (const TAnnouncementStatus &announcement : status.announcements)
        announcements.append(QJsonObject{{QStringLiteral("type"), announcement.type},
                                         {QStringLiteral("name"), announcement.name},
                                         {QStringLiteral("state"), announcement.state},
                                         {QStringLiteral("text"), announcement.text}});
    json.insert(QStringLiteral("announcements"), announcements);
    // History is added only when it was requested and filled, so its key is absent otherwise.
    if (!status.history.empty()) {
        QJsonArray lineToClient, clientToLine;
        for (const TRateHistory::TRate &rate : status.history) {
            lineToClient.append(qRound64(rate.lineToClient));
            clientToLine.append(qRound64(rate.clientToLine));
        }
        // With a step of 5000 ms, step_seconds is 5; the two arrays list the oldest step first.
        json.insert(QStringLiteral("history"),
                    QJsonObject{{QStringLiteral("step_seconds"),
                                 int(TBridgeStatus::HistoryStepMs / 1000)},
                                {QStringLiteral("line_to_client"), lineToClient},
                                {QStringLiteral("client_to_line"), clientToLine}});
    }
    return json;
}

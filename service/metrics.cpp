/*
 * Renders each bridge's status, and optionally the API front's client counts, as Prometheus text
 * exposition. A fixed table of metric families pairs each family's name, type and help with one or
 * more series, and each series has an optional extra label and a function that reads its number
 * from a TBridgeStatus. MetricsText walks that table family by family, writing the HELP and TYPE
 * lines once and then one sample per bridge per series. ApiMetricsText builds its two gauges
 * separately from the API server's JSON status, and its result is meant to be appended after
 * MetricsText's.
 */
#include "metrics.h"

#include <QJsonArray>
#include <QMap>

#include <functional>

namespace {
// A label value with its backslashes, quotes and line breaks escaped.
QByteArray Label(const QString &value) {
    QByteArray text = value.toUtf8();
    // Order matters only in that backslashes go first, so the backslashes added for quotes are not
    // doubled again; a name a"b becomes a\"b and a line break becomes the two characters \n.
    text.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return text;
}

// One sample line of a family: with a null label the line carries only the bridge label, otherwise
// the extra pair is appended after it.
struct TSeries {
    const char *label; // an extra label's name, or nullptr
    const char *value; // its value
    // Returns a double for every series, counters and gauges alike; the caller prints it with no
    // decimals.
    std::function<double(const TBridgeStatus &)> get;
};

// All series of a family share the one HELP and TYPE header, which Prometheus expects once per
// metric name.
struct TFamily {
    const char *name;
    const char *type;
    const char *help;
    QList<TSeries> series;
};

// Turns a state into the 0 or 1 that the gauges report.
double Flag(bool on) { return on ? 1 : 0; }
} // namespace

QByteArray MetricsText(const QList<TBridgeStatus> &bridges) {
    using S = const TBridgeStatus &;
    // Built once on first call and shared by every later call; the lambdas read only their
    // argument, so the table holds no per-call state.
    static const QList<TFamily> families = {
        {"quaylink_bytes_total", "counter", "Bytes relayed since the bridge started.",
         {{"direction", "line_to_client", [](S s) { return double(s.bytes.lineToClient); }},
          {"direction", "client_to_line", [](S s) { return double(s.bytes.clientToLine); }}}},
        {"quaylink_dropped_bytes_total", "counter", "Bytes from the line that reached nobody.",
         {{"reason", "line_nul", [](S s) { return double(s.droppedLineNul); }},
          {"reason", "no_client", [](S s) { return double(s.counters.droppedNoClient); }},
          {"reason", "slow_client", [](S s) { return double(s.counters.droppedSlowClient); }},
          {"reason", "slow_observer", [](S s) { return double(s.counters.droppedSlowObserver); }}}},
        {"quaylink_admissions_total", "counter", "Clients admitted.",
         {{nullptr, nullptr, [](S s) { return double(s.counters.admissions); }}}},
        {"quaylink_refusals_total", "counter", "Peers closed before admission.",
         {{"reason", "not_allowed", [](S s) { return double(s.counters.refusedNotAllowed); }},
          {"reason", "busy", [](S s) { return double(s.counters.refusedBusy); }},
          {"reason", "tls_handshake", [](S s) { return double(s.counters.refusedTls); }}}},
        {"quaylink_device_losses_total", "counter", "Times the serial device went away.",
         {{nullptr, nullptr, [](S s) { return double(s.counters.deviceLosses); }}}},
        {"quaylink_client_connected", "gauge", "1 while a client is admitted.",
         {{nullptr, nullptr, [](S s) { return Flag(!s.clientAddress.isEmpty()); }}}},
        {"quaylink_device_present", "gauge", "1 while the serial device is open.",
         {{nullptr, nullptr, [](S s) { return Flag(s.devicePresent); }}}},
        {"quaylink_listening", "gauge",
         "1 while the bridge listens; 0 while it cannot start, and for one that connects out.",
         {{nullptr, nullptr, [](S s) {
               // A dial-out bridge never listens, so it reports 0 whichever state it is in.
               return Flag(s.state != TBridgeStatus::State::CannotStart &&
                           s.state != TBridgeStatus::State::Stopped && !s.dialOut);
           }}}},
        {"quaylink_observers", "gauge", "Clients observing what the line sends.",
         {{nullptr, nullptr, [](S s) { return double(s.observers); }}}},
        {"quaylink_backlog_sent_bytes_total", "counter",
         "Bytes of the backlog given to clients as they came, apart from the line's bytes.",
         {{nullptr, nullptr, [](S s) { return double(s.counters.backlogSent); }}}},
        {"quaylink_sharers", "gauge", "Clients sharing the line (--when-busy share).",
         {{nullptr, nullptr, [](S s) { return double(s.sharers.size()); }}}},
        {"quaylink_echo_bytes_total", "counter",
         "Bytes of the line's echo of what the bridge sent, taken out (--echo-suppress).",
         {{nullptr, nullptr, [](S s) { return s.echo ? double(s.echo->echoed) : 0.0; }}}},
        {"quaylink_echo_failures_total", "counter",
         "Writes whose echo differed from them or did not come back in time (--echo-suppress).",
         {{"reason", "mismatch", [](S s) { return s.echo ? double(s.echo->mismatches) : 0.0; }},
          {"reason", "timeout", [](S s) { return s.echo ? double(s.echo->timeouts) : 0.0; }}}},
    };

    QByteArray text;
    // A size hint to avoid regrowing the buffer; the text may still grow past it.
    text.reserve(256 + bridges.size() * 1200);
    // Families form the outer loop so that every sample of one metric name follows its header;
    // with no bridges the output is headers only.
    for (const TFamily &family : families) {
        text += QByteArray("# HELP ") + family.name + ' ' + family.help + "\n# TYPE " +
                family.name + ' ' + family.type + '\n';
        for (const TBridgeStatus &bridge : bridges) {
            // Escaped once per bridge and reused for each of that family's series.
            const QByteArray name = Label(bridge.name);
            for (const TSeries &series : family.series) {
                text += family.name;
                text += "{bridge=\"" + name + '"';
                if (series.label)
                    text += QByteArray(",") + series.label + "=\"" + series.value + '"';
                // A sample reads e.g.
                // quaylink_bytes_total{bridge="plc",direction="line_to_client"} 42; the 'f', 0
                // format prints 42.0 as 42, with no exponent for large counts.
                text += "} " + QByteArray::number(series.get(bridge), 'f', 0) + '\n';
            }
        }
    }
    return text;
}

QByteArray ApiMetricsText(const QJsonObject &api) {
    // An empty status stands for no API front, and the empty result adds nothing to the metrics.
    if (api.isEmpty())
        return {};
    int encrypted = 0, plaintext = 0;
    // Seeded with every proxied bridge at 0, so a bridge without subscribers still shows a sample
    // and subscriptions to bridges that offer no proxy are not counted; QMap also orders the
    // samples by bridge name.
    QMap<QString, int> subscriptions;
    for (const QJsonValue &proxy : api[u"proxies"].toArray())
        subscriptions.insert(proxy[u"bridge"].toString(), 0);
    for (const QJsonValue &value : api[u"clients"].toArray()) {
        // The conditional picks which counter to bump; a client without an "encrypted" field
        // counts as plaintext.
        ++(value[u"encrypted"].toBool() ? encrypted : plaintext);
        for (const QJsonValue &each : value[u"subscriptions"].toArray()) {
            // "serial 0 (plc)": the bridge in the brackets.
            const QString text = each.toString();
            // For "serial 0 (plc)" the text after the first '(' is "plc)", and dropping its last
            // character leaves "plc".
            const QString bridge = text.section(u'(', 1).chopped(1);
            if (subscriptions.contains(bridge))
                ++subscriptions[bridge];
        }
    }
    // Both families are written even when there are no clients, so the encrypted gauges read 0
    // rather than vanish.
    QByteArray text = "# HELP quaylink_api_clients ESPHome native API clients connected.\n"
                      "# TYPE quaylink_api_clients gauge\n";
    text += "quaylink_api_clients{encrypted=\"true\"} " + QByteArray::number(encrypted) + '\n';
    text += "quaylink_api_clients{encrypted=\"false\"} " + QByteArray::number(plaintext) + '\n';
    text += "# HELP quaylink_api_subscriptions API clients subscribed to the bridge's proxy.\n"
            "# TYPE quaylink_api_subscriptions gauge\n";
    for (auto it = subscriptions.cbegin(); it != subscriptions.cend(); ++it)
        text += "quaylink_api_subscriptions{bridge=\"" + Label(it.key()) + "\"} " +
                QByteArray::number(it.value()) + '\n';
    return text;
}

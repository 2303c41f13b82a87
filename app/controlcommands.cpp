/*
 * Runs an operator's command against a running service. It finds the control socket, sends one
 * JSON line with the command and any bridge names, and waits for one JSON line back. A status
 * answer is printed as JSON or as an aligned table of bridges with their announcements and the API
 * front. Reload and disconnect answers get short reports. The exit status is 0 on success, 1 when
 * the service refuses, 2 for a refused reload that lists errors, and 3 when no service connects or
 * answers.
 */
#include "controlcommands.h"

#include "controlserver.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <cstdio>

namespace {
constexpr int ConnectTimeoutMs = 5000;
// A reload starts bridges before it answers.
constexpr int AnswerTimeoutMs = 60000;

void Print(FILE *stream, const QString &text) { std::fputs(qPrintable(text + u'\n'), stream); }

// The socket to ask: the one named, else the default; a user's default that is not there gives
// way to the system service's.
QString ControlPath(const TRunSettings &settings) {
    if (!settings.controlPath.isEmpty())
        return settings.controlPath;
    const QString path = DefaultControlPath();
    const QString system = QStringLiteral("/run/quaylink/control");
    // The system socket replaces a user's default only when the user's is missing and the system
    // one exists. Otherwise the user's path is kept, and the error names it.
    return !QFileInfo::exists(path) && QFileInfo::exists(system) ? system : path;
}

// Shown in binary units with one decimal, capped at TiB: 1536 gives "1.5 KiB" and 2^50 gives
// "1024.0 TiB". Under 1024, whole bytes are shown.
QString Bytes(double bytes) {
    if (bytes < 1024)
        return QString::number(qint64(bytes)) + QStringLiteral(" B");
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    int unit = -1;
    // unit starts at -1 because the first division reaches KiB, which is index 0.
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        ++unit;
    }
    return QString::number(bytes, 'f', 1) + u' ' + QLatin1StringView(units[unit]);
}

// "115200 8N1", with the flow control when there is one.
QString LineText(const QJsonObject &line) {
    // Parity keeps its first letter, upper-cased, so "none" becomes "N". Baud 115200, data bits
    // "8" and stop bits "1" give "115200 8N1".
    QString text = QString::number(line[u"baud"].toInteger()) + u' ' +
                   line[u"data_bits"].toString() +
                   line[u"parity"].toString().left(1).toUpper() + line[u"stop_bits"].toString();
    if (const QString flow = line[u"flow"].toString(); flow != u"none")
        text += u' ' + flow;
    return text;
}

// Adds the positive counts and names each one: {"a": 2, "b": 0, "c": 3} gives "5 (a 2, c 3)". With
// no positive count it gives "0".
QString Sum(const QJsonObject &counts) {
    double total = 0;
    QStringList parts;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (const double count = it.value().toDouble(); count > 0) {
            total += count;
            parts.append(QStringLiteral("%1 %2").arg(it.key()).arg(qint64(count)));
        }
    return parts.isEmpty() ? QStringLiteral("0")
                           : QStringLiteral("%1 (%2)").arg(qint64(total)).arg(parts.join(u", "));
}

void PrintTable(const QJsonArray &bridges) {
    QList<QStringList> rows = {{QStringLiteral("NAME"), QStringLiteral("DEVICE"),
                                QStringLiteral("LINE"), QStringLiteral("LISTEN"),
                                QStringLiteral("OBS"), QStringLiteral("LINE>CLIENT"),
                                QStringLiteral("CLIENT>LINE"), QStringLiteral("DROPPED"),
                                QStringLiteral("REFUSED"), QStringLiteral("STATE")}};
    for (const QJsonValue &value : bridges) {
        const QJsonObject bridge = value.toObject();
        const QJsonObject device = bridge[u"device"].toObject();
        // The device's path if it has one, else the name it was given.
        QString deviceText = device[u"path"].toString(device[u"named"].toString());
        if (const QString link = device[u"link"].toString(); !link.isEmpty())
            deviceText += QStringLiteral(" (") + link + u')';
        const QJsonObject listen = bridge[u"listen"].toObject();
        QString listenText = listen[u"address"].toString() + u':' +
                             QString::number(listen[u"port"].toInteger());
        // A bridge that connects out listens nowhere: its server is shown instead.
        if (const QJsonObject out = bridge[u"connect_out"].toObject(); !out.isEmpty())
            listenText = QStringLiteral("to ") + out[u"target"].toString();
        if (listen[u"tls"].toBool())
            listenText += QStringLiteral(" TLS");
        if (listen[u"rfc2217"].toBool())
            listenText += QStringLiteral(" RFC2217");
        const QJsonObject bytes = bridge[u"bytes"].toObject(), rate = bridge[u"rate"].toObject();
        const auto flow = [&](const QString &direction) {
            return Bytes(bytes[direction].toDouble()) + QStringLiteral(" at ") +
                   Bytes(rate[direction].toDouble()) + QStringLiteral("/s");
        };
        QJsonObject refused = bridge[u"refused"].toObject();
        rows.append({bridge[u"name"].toString(), deviceText, LineText(bridge[u"line"].toObject()),
                     listenText, QString::number(bridge[u"observers"].toInt()),
                     flow(QStringLiteral("line_to_client")), flow(QStringLiteral("client_to_line")),
                     Sum(bridge[u"dropped"].toObject()), Sum(refused),
                     bridge[u"state_text"].toString()});
    }
    // Each column is as wide as its widest cell, header included. Every column but the last gets
    // two extra spaces, so no line ends in padding.
    QList<qsizetype> widths(rows[0].size(), 0);
    for (const QStringList &row : rows)
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        Print(stdout, line);
    }
    // The DNS-SD announcements below the table, one line each.
    for (const QJsonValue &value : bridges)
        for (const QJsonValue &announcement : value[u"announcements"].toArray())
            Print(stdout, QStringLiteral("[%1] %2: %3")
                              .arg(value[u"name"].toString(), announcement[u"type"].toString(),
                                   announcement[u"text"].toString()));
}

QString Names(const QJsonValue &names) {
    QStringList list;
    for (const QJsonValue &name : names.toArray())
        list.append(name.toString());
    return list.join(QStringLiteral(", "));
}

// The API front below the table: where it listens, its key, and a line per client.
void PrintApi(const QJsonObject &api) {
    // An absent or empty api object prints nothing.
    if (api.isEmpty())
        return;
    Print(stdout, QStringLiteral("API %1 on %2:%3, %4")
                      .arg(api[u"name"].toString(), api[u"address"].toString())
                      .arg(api[u"port"].toInt())
                      .arg(api[u"encrypted"].toBool() ? QStringLiteral("encrypted")
                                                      : QStringLiteral("without encryption")));
    if (const QString key = api[u"key"].toString(); !key.isEmpty())
        Print(stdout, QStringLiteral("API key (for Home Assistant): %1  (%2)")
                          .arg(key, api[u"key_source"].toString()));
    if (const QJsonObject announced = api[u"announcement"].toObject(); !announced.isEmpty())
        Print(stdout, QStringLiteral("API %1: %2")
                          .arg(announced[u"type"].toString(), announced[u"text"].toString()));
    for (const QJsonValue &value : api[u"clients"].toArray()) {
        const QJsonObject client = value.toObject();
        QStringList subscriptions;
        for (const QJsonValue &each : client[u"subscriptions"].toArray())
            subscriptions.append(each.toString());
        Print(stdout, QStringLiteral("API client %1%2, %3: %4")
                          .arg(client[u"address"].toString(),
                               client[u"client"].toString().isEmpty()
                                   ? QString()
                                   : QStringLiteral(" (%1)").arg(client[u"client"].toString()),
                               client[u"encrypted"].toBool() ? QStringLiteral("encrypted")
                                                             : QStringLiteral("plaintext"),
                               subscriptions.isEmpty() ? QStringLiteral("no subscription")
                                                       : subscriptions.join(QStringLiteral(", "))));
    }
}

// Prints each non-empty group of names, then every bridge that could not start with its state. It
// returns 0 because the service accepted the reload.
int PrintReload(const QJsonObject &answer) {
    bool any = false;
    for (const char *what : {"started", "restarted", "stopped", "unchanged"})
        if (const QString names = Names(answer[QLatin1StringView(what)]); !names.isEmpty()) {
            Print(stdout, QStringLiteral("%1: %2").arg(QLatin1StringView(what), names));
            any = true;
        }
    if (!any)
        Print(stdout, QStringLiteral("no bridge in the file"));
    for (const QJsonValue &value : answer[u"cannot_start"].toArray()) {
        const QJsonObject bridge = value.toObject();
        Print(stdout, QStringLiteral("[%1] %2").arg(bridge[u"name"].toString(),
                                                   bridge[u"state_text"].toString()));
    }
    return 0;
}
} // namespace

int RunControlCommand(const TRunSettings &settings) {
    const QString path = ControlPath(settings);
    const QString &verb = settings.command[0];
    // "history" is requested only for JSON output, and the words after the verb go as "bridges".
    QJsonObject request{{QStringLiteral("command"), verb}};
    if (settings.json)
        request.insert(QStringLiteral("history"), true);
    if (settings.command.size() > 1)
        request.insert(QStringLiteral("bridges"),
                       QJsonArray::fromStringList(settings.command.sliced(1)));

    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(ConnectTimeoutMs)) {
        Print(stderr, QStringLiteral("quaylink: no service answers at %1 (%2): is it running? "
                                     "--control names another socket")
                          .arg(path, QFileInfo::exists(path) ? socket.errorString()
                                                             : QStringLiteral("no such socket")));
        // 3 marks a service that could not be reached, apart from the 1 and 2 of a service that
        // refuses.
        return 3;
    }
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(AnswerTimeoutMs);
    // Waits until a whole line arrives, the service hangs up, or the minute passes; each wait is
    // at least 1 ms.
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState &&
           !deadline.hasExpired())
        socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
    // A partial line, or nothing at all, counts as no answer.
    if (!socket.canReadLine()) {
        Print(stderr, QStringLiteral("quaylink: the service at %1 gave no answer").arg(path));
        return 3;
    }
    // Text that does not parse gives an empty object, which has no "ok" and so takes the failure
    // path below with its default message.
    const QJsonObject answer = QJsonDocument::fromJson(socket.readLine()).object();
    if (!answer[u"ok"].toBool()) {
        for (const QJsonValue &error : answer[u"errors"].toArray())
            Print(stderr, error.toString());
        Print(stderr, QStringLiteral("quaylink: ") +
                          answer[u"error"].toString(QStringLiteral("the service's answer is no "
                                                                   "JSON object")));
        // Only a reload whose answer lists errors exits 2; every other refusal exits 1.
        return verb == u"reload" && answer.contains(u"errors") ? 2 : 1;
    }
    if (verb == u"reload")
        return PrintReload(answer);
    if (verb == u"disconnect") {
        // The command line lets disconnect through only with exactly one bridge name, so
        // command[1] exists.
        Print(stdout, QStringLiteral("[%1] client %2 ended")
                          .arg(settings.command[1], answer[u"client"].toString()));
        return 0;
    }
    if (settings.json) {
        // The JSON output is the service's answer without its ok flag.
        QJsonObject document = answer;
        document.remove(u"ok");
        const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Compact) + '\n';
        std::fputs(json.constData(), stdout);
    } else {
        PrintTable(answer[u"bridges"].toArray());
        PrintApi(answer[u"api"].toObject());
    }
    return 0;
}

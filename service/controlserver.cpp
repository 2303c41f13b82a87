/*
 * Runs the local control socket. Accept registers each connection and Serve reads its
 * newline-separated requests as they arrive. Each request is answered by Answer, which looks
 * bridges up in the shared TService, and the reply goes back as one compact JSON line through
 * Send. Clients stay in clients_ so that the oldest can be dropped at MaxClients, and each is
 * removed and deleted once it disconnects.
 */
#include "controlserver.h"

#include "bridge.h"
#include "controlrequest.h"
#include "service.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QScopeGuard>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

TControlServer::TControlServer(TService &service, QObject *parent)
    : QObject(parent), service_(service) {
    server_.setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &TControlServer::Accept);
}

// path_ is set only when Listen succeeds, so a failed Listen never removes a socket file that
// belongs to another service.
TControlServer::~TControlServer() {
    server_.close();
    if (!path_.isEmpty())
        QFile::remove(path_);
}

bool TControlServer::Listen(const QString &path) {
    const QFileInfo place(path);
    if (!QDir().mkpath(place.absolutePath())) {
        error_ = QStringLiteral("cannot make the directory %1").arg(place.absolutePath());
        return false;
    }
    // A leftover file may still be a live socket. A connection accepted within one second means
    // another service owns it, and only otherwise is the stale file removed so that listen does
    // not fail on it.
    if (place.exists()) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(1000)) {
            error_ = QStringLiteral("another service answers there");
            return false;
        }
        QLocalServer::removeServer(path);
    }
    if (!server_.listen(path)) {
        error_ = server_.errorString();
        return false;
    }
    path_ = path;
    return true;
}

void TControlServer::Accept() {
    while (QLocalSocket *client = server_.nextPendingConnection()) {
        // With 16 clients connected, the 17th arrival aborts the earliest one, which is taken out
        // of the list here.
        if (clients_.size() >= MaxClients)
            clients_.takeFirst()->abort();
        clients_.append(client);
        // The buffer is capped one byte above the request limit, so a line without a break stops
        // growing just past MaxRequestBytes and Serve can tell it is too long.
        client->setReadBufferSize(MaxRequestBytes + 1);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { Serve(client); });
        connect(client, &QLocalSocket::disconnected, this, [this, client] {
            clients_.removeOne(client);
            client->deleteLater();
        });
    }
}

void TControlServer::Serve(QLocalSocket *client) {
    // Qt closes a local socket as soon as it reads the client's end of input, and drops what
    // waits to be written then: the answers go to the kernel before this returns, so that a
    // client that sends its requests and half-closes gets every one of them.
    const auto handOver = qScopeGuard([client] { client->flush(); });
    // One readyRead may carry several requests, so every complete line already buffered is served.
    // The loop returns when no whole line is left and waits for the next readyRead.
    while (client->state() == QLocalSocket::ConnectedState) {
        // The queue is checked before each answer is added, so a client that lets more than 4 MiB
        // of answers pile up is aborted rather than buffered without bound.
        if (client->bytesToWrite() > MaxUnreadAnswerBytes) {
            client->abort();
            return;
        }
        if (!client->canReadLine()) {
            // A partial line longer than the limit can never end within the capped buffer. It is
            // refused, and the graceful disconnect still lets that answer be written.
            if (client->bytesAvailable() > MaxRequestBytes) {
                Send(client,
                     ControlFailure(
                         QStringLiteral("request longer than %1 bytes").arg(MaxRequestBytes)));
                client->disconnectFromServer();
            }
            return;
        }
        const QByteArray line = client->readLine().trimmed();
        if (line.size() > MaxRequestBytes) {
            Send(client, ControlFailure(
                             QStringLiteral("request longer than %1 bytes").arg(MaxRequestBytes)));
            client->disconnectFromServer();
            return;
        }
        const TControlRequest request = ParseControlRequest(line);
        if (request.kind == TControlRequest::Kind::Empty)
            continue;
        Send(client,
             request.kind == TControlRequest::Kind::Refused ? request.refusal : Answer(request));
    }
}

void TControlServer::Send(QLocalSocket *client, const QJsonObject &answer) {
    client->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
}

QJsonObject TControlServer::Answer(const QJsonObject &request) {
    const TControlRequest read = ReadControlRequest(request);
    return read.kind == TControlRequest::Kind::Refused ? read.refusal : Answer(read);
}

QJsonObject TControlServer::Answer(const TControlRequest &request) {
    const QString &command = request.command;
    const QStringList &names = request.bridges;
    // Every named bridge is checked before any command runs, so a misspelled name fails even a
    // status request.
    for (const QString &name : names)
        if (!service_.Bridge(name))
            return ControlFailure(
                QStringLiteral("no bridge named \"%1\" in %2").arg(name, service_.ConfigFile()));

    if (command == u"status") {
        QJsonObject answer = ServiceStatusJson(service_, names, request.history);
        answer.insert(QStringLiteral("ok"), true);
        // The key for the user to paste into Home Assistant: only here, where the control
        // socket's permissions guard it, never on the status page.
        if (answer.contains(u"api") && !service_.ApiKey().text.isEmpty()) {
            // toObject() gives a copy, so the extended api object has to be inserted back into the
            // answer.
            QJsonObject api = answer[u"api"].toObject();
            api.insert(QStringLiteral("key"), service_.ApiKey().text);
            api.insert(QStringLiteral("key_source"), service_.ApiKey().source);
            answer.insert(QStringLiteral("api"), api);
        }
        return answer;
    }
    if (command == u"disconnect") {
        // Exactly one name is required, and it was validated above, so Bridge cannot return null
        // here.
        if (names.size() != 1)
            return ControlFailure(QStringLiteral("disconnect takes one bridge name"));
        TBridge *bridge = service_.Bridge(names.constFirst());
        // The address is read before DisconnectClient, because afterwards there may be no admitted
        // client left to report.
        const QString client =
            bridge->AdmittedClient() ? bridge->AdmittedClient()->RemoteAddress() : QString();
        if (!bridge->DisconnectClient())
            return ControlFailure(
                QStringLiteral("bridge \"%1\" has no client").arg(names.constFirst()));
        return {{QStringLiteral("ok"), true}, {QStringLiteral("client"), client}};
    }
    if (command == u"reload") {
        const TReloadOutcome outcome = service_.Reload();
        if (!outcome.errors.isEmpty())
            return {{QStringLiteral("ok"), false},
                    {QStringLiteral("error"),
                     QStringLiteral("%1 has errors; every bridge runs on as before")
                         .arg(service_.ConfigFile())},
                    {QStringLiteral("errors"), QJsonArray::fromStringList(outcome.errors)}};
        QJsonArray failed;
        // Every bridge this reload tried to start and could not, whether its section changed or not.
        for (const TBridgeStatus &status : service_.Status(false))
            if (status.state == TBridgeStatus::State::CannotStart &&
                !outcome.stopped.contains(status.name))
                failed.append(StatusJson(status));
        // A reload answers ok true even when some bridges could not start; those are listed under
        // cannot_start with their full status.
        return {{QStringLiteral("ok"), true},
                {QStringLiteral("started"), QJsonArray::fromStringList(outcome.started)},
                {QStringLiteral("restarted"), QJsonArray::fromStringList(outcome.restarted)},
                {QStringLiteral("stopped"), QJsonArray::fromStringList(outcome.stopped)},
                {QStringLiteral("unchanged"), QJsonArray::fromStringList(outcome.unchanged)},
                {QStringLiteral("cannot_start"), failed}};
    }
    return ControlFailure(
        command.isEmpty()
            ? QStringLiteral("no \"command\" (status, disconnect or reload)")
            : QStringLiteral("unknown command \"%1\" (status, disconnect or reload)").arg(command));
}

// An empty names list selects every bridge. Unknown names simply match nothing here, since only
// Answer validates them.
QJsonObject ServiceStatusJson(const TService &service, const QStringList &names, bool history) {
    QJsonArray bridges;
    for (const TBridgeStatus &status : service.Status(history))
        if (names.isEmpty() || names.contains(status.name))
            bridges.append(StatusJson(status));
    QJsonObject status{{QStringLiteral("config"), service.ConfigFile()},
                       {QStringLiteral("bridges"), bridges}};
    if (const TApiServer *api = service.Api())
        status.insert(QStringLiteral("api"), api->StatusJson());
    return status;
}

QString DefaultControlPath() {
    const QString runtime = qEnvironmentVariable("RUNTIME_DIRECTORY").section(u':', 0, 0);
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/control");
#if defined(Q_OS_UNIX)
    if (::geteuid() == 0)
        return QStringLiteral("/run/quaylink/control");
    const QString user = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Without XDG_RUNTIME_DIR, a per-user directory under the temp path is named by the effective
    // uid. For example, uid 1000 with /tmp as the temp path gives /tmp/quaylink-1000/control.
    return (user.isEmpty() ? QDir::tempPath() + QStringLiteral("/quaylink-%1").arg(::geteuid())
                           : user + QStringLiteral("/quaylink")) +
           QStringLiteral("/control");
#else
    return QStringLiteral("quaylink-control");
#endif
}

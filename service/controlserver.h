#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;
class TService;
struct TControlRequest;

// The control socket where operators ask the service: one request a line, a JSON object such as
// {"command":"status"}, and one answer a line, a JSON object with "ok". A request too long, or a
// client that does not read its answers, loses its connection; the bridges never wait for one.
class TControlServer : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 MaxRequestBytes = 64 * 1024;
    // Answers queued for a client that does not read them; beyond this it is cut off.
    static constexpr qint64 MaxUnreadAnswerBytes = 4 * 1024 * 1024;
    // Control clients at once; a newcomer beyond them ends the oldest.
    static constexpr int MaxClients = 16;

    explicit TControlServer(TService &service, QObject *parent = nullptr);
    ~TControlServer() override;

    // Listens at path, readable and writable by the owner and the group only. A socket left
    // there by a service that ended is replaced; one where a service answers is not.
    bool Listen(const QString &path);
    QString ErrorString() const { return error_; }

    // The answer to one request.
    QJsonObject Answer(const QJsonObject &request);

private:
    void Accept();
    void Serve(QLocalSocket *client);
    void Send(QLocalSocket *client, const QJsonObject &answer);
    QJsonObject Answer(const TControlRequest &request);

    TService &service_;
    QLocalServer server_;
    QString path_;
    QString error_;
    QList<QLocalSocket *> clients_;
};

// The status of the service's bridges as one JSON document: {"config": FILE, "bridges": [...]},
// those named or all of them, with their rate history when asked.
QJsonObject ServiceStatusJson(const TService &service, const QStringList &names, bool history);

// Where the service's control socket is when none is named: in the runtime directory systemd
// gives the service, else /run/quaylink/control for root, else in the user's runtime directory.
QString DefaultControlPath();

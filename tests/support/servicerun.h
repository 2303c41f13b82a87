#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// A real service (quaylink --config) as a child process, with a configuration file and a control
// socket of its own in a temporary directory; its output collected as lines.
class ServiceRun {
public:
    // Writes the configuration file and starts the service with it and the extra arguments.
    explicit ServiceRun(const QString &config, const QStringList &extra = {});
    ~ServiceRun();

    void Rewrite(const QString &config);
    QString ConfigPath() const { return dir_.filePath(QStringLiteral("quaylink.conf")); }
    QString ControlPath() const { return dir_.filePath(QStringLiteral("control")); }

    // Standard output and error so far.
    QString Output();
    // Waits (bounded) until a whole line matches the regular expression pattern.
    bool WaitForLine(const QString &pattern, int timeoutMs = 10000);
    // Waits (bounded) until the control socket answers.
    bool WaitForControl(int timeoutMs = 10000);
    qint64 ProcessId() const { return process_.processId(); }

    // quaylink ARGUMENTS --control SOCKET, run to its end.
    struct Result {
        int exitCode = -1;
        QString out, err;
    };
    Result Command(const QStringList &arguments) const;
    // quaylink status --json for every bridge; the document, or an empty one after a failure.
    QJsonObject Status() const;
    // The object of the bridge of that name in Status().
    QJsonObject BridgeStatus(const QString &name) const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    QByteArray out_;
};

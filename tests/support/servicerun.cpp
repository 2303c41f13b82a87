/*
 * Runs the service binary as a child whose configuration file and control socket live in its own
 * temporary directory; Output gathers its merged output, the Wait methods poll while events run,
 * and Command runs the same binary as a control client against that socket.
 */
#include "servicerun.h"

#include "headlessbridge.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTest>

ServiceRun::ServiceRun(const QString &config, const QStringList &extra) {
    Rewrite(config);
    // Merged so that WaitForLine also sees what the service prints on standard error.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(HeadlessBridge::Executable(),
                   QStringList{QStringLiteral("--config"), ConfigPath(), QStringLiteral("--control"),
                               ControlPath()} +
                       extra);
}

ServiceRun::~ServiceRun() {
    // The service gets five seconds to end after the terminate request before it is killed.
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

// When the file cannot be opened, nothing is written and no error is reported.
void ServiceRun::Rewrite(const QString &config) {
    QFile file(ConfigPath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(config.toUtf8());
}

QString ServiceRun::Output() {
    // readAll returns only what arrived since the last call, so everything is kept in out_ and the
    // whole output is matched each time.
    out_ += process_.readAll();
    return QString::fromLocal8Bit(out_);
}

bool ServiceRun::WaitForLine(const QString &pattern, int timeoutMs) {
    // Anchored per line in multiline mode, so the pattern "ready" matches only a line that is
    // exactly ready.
    const QRegularExpression line(QStringLiteral("^(") + pattern + QStringLiteral(")$"),
                                  QRegularExpression::MultilineOption);
    return QTest::qWaitFor([&] { return line.match(Output()).hasMatch(); }, timeoutMs);
}

bool ServiceRun::WaitForControl(int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            // A fresh socket on each try waits at most 200 ms, and qWaitFor repeats the try until
            // the deadline.
            QLocalSocket probe;
            probe.connectToServer(ControlPath());
            return probe.waitForConnected(200);
        },
        timeoutMs);
}

ServiceRun::Result ServiceRun::Command(const QStringList &arguments) const {
    QProcess command;
    command.start(HeadlessBridge::Executable(),
                  arguments + QStringList{QStringLiteral("--control"), ControlPath()});
    Result result;
    if (!command.waitForFinished(30000)) {
        command.kill();
        command.waitForFinished(5000);
        return result;
    }
    // A crash gives -1, as does a command that ran past 30 seconds and was killed.
    result.exitCode = command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1;
    result.out = QString::fromLocal8Bit(command.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(command.readAllStandardError());
    return result;
}

QJsonObject ServiceRun::Status() const {
    const Result result = Command({QStringLiteral("status"), QStringLiteral("--json")});
    // A failed command gives an empty object, and so does output that is not a JSON object.
    return result.exitCode == 0 ? QJsonDocument::fromJson(result.out.toUtf8()).object()
                                : QJsonObject();
}

QJsonObject ServiceRun::BridgeStatus(const QString &name) const {
    // An unknown name, or a failed Status, gives an empty object.
    for (const QJsonValue &bridge : Status()[u"bridges"].toArray())
        if (bridge[u"name"].toString() == name)
            return bridge.toObject();
    return {};
}

#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>

// Z-Wave JS's side of the tests: its mock controller on a pty, as a stick's serial side would
// be, and a driver as Z-Wave JS UI runs one (tests/npm/zwave-mock-controller.cjs and
// zwave-driver.cjs).

// Ends a child process: SIGTERM, then SIGKILL after 5 s.
void StopProcess(QProcess &process);

// Z-Wave JS's mock controller with three nodes, its serial side put on a pty by socat, as a
// stick's would be.
class MockStick {
public:
    ~MockStick();
    // Empty once the pty is there; otherwise why not.
    QString Start();
    QString Device() const { return dir_.filePath(QStringLiteral("zwave-stick")); }
    QString Output();

private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    QProcess controller_, socat_;
    QByteArray output_;
};

// tests/npm/zwave-driver.cjs: a Z-Wave JS driver that tells what it sees as JSON lines.
class DriverRun {
public:
    // url: tcp://127.0.0.1:PORT, esphome://127.0.0.1:PORT/?key=KEY...
    DriverRun(const QString &url, int readyTimeoutMs);
    DriverRun(quint16 bridgePort, int readyTimeoutMs)
        : DriverRun(QStringLiteral("tcp://127.0.0.1:%1").arg(bridgePort), readyTimeoutMs) {}
    ~DriverRun();

    // The first event of that name, waiting for it (bounded); an empty object when none came.
    QJsonObject WaitFor(const QString &event, int timeoutMs);
    void Ask(const QByteArray &line) { process_.write(line + '\n'); }
    // Everything it printed, for failure messages.
    QString Output();

private:
    void Read();

    QTemporaryDir cache_;
    QProcess process_;
    QByteArray out_, pending_;
    QList<QJsonObject> events_;
};

/*
 * Starts and stops the Node helpers that the Z-Wave tests talk to. MockStick launches the mock
 * controller on a port the system chooses, reads that port from the controller's merged output,
 * and then has socat join the port to a pty linked at Device(); Device() exists only after Start
 * succeeds. DriverRun starts the driver script against a URL and turns its standard output into
 * JSON events line by line; WaitFor and Output both pull new output through Read, which keeps both
 * the raw text and the parsed events. Both destructors end their child processes through
 * StopProcess.
 */
#include "zwaverig.h"

#include "nodescripts.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

void StopProcess(QProcess &process) {
    // A process that never started or has already ended needs nothing.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

MockStick::~MockStick() {
    StopProcess(socat_);
    StopProcess(controller_);
}

QString MockStick::Start() {
    controller_.setProcessChannelMode(QProcess::MergedChannels);
    controller_.setProcessEnvironment(nodescripts::Environment());
    // It takes a port of the system's choosing: a port probed free here could be taken by
    // any connection's local end before the mock listens on it.
    controller_.start(QStringLiteral("node"), {nodescripts::Script("zwave-mock-controller.cjs"),
                                               QStringLiteral("0")});
    static const QRegularExpression listening(QStringLiteral("Server listening on tcp://[^:]+:(\\d+)"));
    QRegularExpressionMatch match;
    if (!QTest::qWaitFor([&] { return (match = listening.match(Output())).hasMatch(); }, 30000))
        return "the mock controller did not listen: " + Output();
    port_ = match.captured(1).toUShort();
    socat_.setProcessChannelMode(QProcess::MergedChannels);
    socat_.start(QStringLiteral("socat"), {"PTY,raw,echo=0,link=" + Device(),
                                           QStringLiteral("TCP:127.0.0.1:%1").arg(port_)});
    // socat creates the link only once its pty is up, so waiting for the file keeps the test from
    // opening Device() too early.
    if (!QTest::qWaitFor([&] { return QFileInfo::exists(Device()); }, 10000))
        return "socat made no pty: " + QString::fromLocal8Bit(socat_.readAll());
    return {};
}

QString MockStick::Output() {
    // readAll consumes the controller's output, so it is kept in output_ and each match runs on
    // everything printed so far.
    output_ += controller_.readAll();
    return QString::fromLocal8Bit(output_);
}

DriverRun::DriverRun(const QString &url, int readyTimeoutMs) {
    process_.setProcessEnvironment(nodescripts::Environment());
    process_.start(QStringLiteral("node"), {nodescripts::Script("zwave-driver.cjs"), url,
                                            cache_.path(), QString::number(readyTimeoutMs)});
}

DriverRun::~DriverRun() { StopProcess(process_); }

QJsonObject DriverRun::WaitFor(const QString &event, int timeoutMs) {
    // Each call scans every event seen so far, so an event already read by an earlier call is
    // found again, and only the first match counts.
    QJsonObject found;
    const auto seen = [&] {
        Read();
        for (const QJsonObject &one : events_) {
            if (one.value("event").toString() == event) {
                found = one;
                return true;
            }
        }
        return false;
    };
    // When the event is missing, waits until it appears or the process ends; if the process ended,
    // the final seen() picks up its last lines. On a timeout found stays empty.
    if (!seen() &&
        QTest::qWaitFor([&] { return seen() || process_.state() == QProcess::NotRunning; },
                        timeoutMs))
        seen(); // what it printed before it ended
    return found;
}

QString DriverRun::Output() {
    Read();
    // Standard error is read but not kept, so each call shows only the standard error printed
    // since the previous call.
    return QString::fromLocal8Bit(out_ + process_.readAllStandardError());
}

void DriverRun::Read() {
    const QByteArray fresh = process_.readAllStandardOutput();
    out_ += fresh;
    pending_ += fresh;
    // Only complete lines are parsed; a partial last line stays in pending_ until the next Read. A
    // line that is not a JSON object parses to an empty object and is skipped.
    for (qsizetype end; (end = pending_.indexOf('\n')) >= 0; pending_.remove(0, end + 1)) {
        const QJsonObject event = QJsonDocument::fromJson(pending_.left(end)).object();
        if (!event.isEmpty())
            events_.append(event);
    }
}

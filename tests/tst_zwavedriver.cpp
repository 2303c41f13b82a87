// Z-Wave JS, as Z-Wave JS UI runs it, through a real service to Z-Wave JS's own mock controller
// on a pty: the driver interviews every node, carries on after the operator ends its
// connection, and never gets ready where the bridge drops the line's NUL bytes.
#include "bridgerig.h"
#include "nodescripts.h"
#include "servicerun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// What a bridge for a Z-Wave stick adds to its section: the zwave announcement, which passes every
// byte of the line.
const QString ZwaveStick = QStringLiteral("announce = zwave\n");

QString Section(const QString &device, quint16 port, const QString &extra) {
    return QStringLiteral("[zwave]\nserial = %1\ntcp-port = %2\nbind = 127.0.0.1\n%3")
        .arg(device)
        .arg(port)
        .arg(extra);
}

void Stop(QProcess &process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Z-Wave JS's mock controller with three nodes, its serial side put on a pty by socat, as a
// stick's would be.
class MockStick {
public:
    ~MockStick() {
        Stop(socat_);
        Stop(controller_);
    }

    // Empty once the pty is there; otherwise why not.
    QString Start() {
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
        if (!QTest::qWaitFor([&] { return QFileInfo::exists(Device()); }, 10000))
            return "socat made no pty: " + QString::fromLocal8Bit(socat_.readAll());
        return {};
    }

    QString Device() const { return dir_.filePath(QStringLiteral("zwave-stick")); }

    QString Output() {
        output_ += controller_.readAll();
        return QString::fromLocal8Bit(output_);
    }

private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    QProcess controller_, socat_;
    QByteArray output_;
};

// tests/npm/zwave-driver.cjs: a Z-Wave JS driver that tells what it sees as JSON lines.
class DriverRun {
public:
    DriverRun(quint16 bridgePort, int readyTimeoutMs) {
        process_.setProcessEnvironment(nodescripts::Environment());
        process_.start(QStringLiteral("node"),
                       {nodescripts::Script("zwave-driver.cjs"),
                        QStringLiteral("tcp://127.0.0.1:%1").arg(bridgePort), cache_.path(),
                        QString::number(readyTimeoutMs)});
    }
    ~DriverRun() { Stop(process_); }

    // The first event of that name, waiting for it (bounded); an empty object when none came.
    QJsonObject WaitFor(const QString &event, int timeoutMs) {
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
        if (!seen() &&
            QTest::qWaitFor([&] { return seen() || process_.state() == QProcess::NotRunning; },
                            timeoutMs))
            seen(); // what it printed before it ended
        return found;
    }

    void Ask(const QByteArray &line) { process_.write(line + '\n'); }

    // Everything it printed, for failure messages.
    QString Output() {
        Read();
        return QString::fromLocal8Bit(out_ + process_.readAllStandardError());
    }

private:
    void Read() {
        const QByteArray fresh = process_.readAllStandardOutput();
        out_ += fresh;
        pending_ += fresh;
        for (qsizetype end; (end = pending_.indexOf('\n')) >= 0; pending_.remove(0, end + 1)) {
            const QJsonObject event = QJsonDocument::fromJson(pending_.left(end)).object();
            if (!event.isEmpty())
                events_.append(event);
        }
    }

    QTemporaryDir cache_;
    QProcess process_;
    QByteArray out_, pending_;
    QList<QJsonObject> events_;
};
} // namespace

class TstZwaveDriver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (const QString missing = nodescripts::Missing(); !missing.isEmpty())
            QFAIL(qPrintable(missing));
        if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
            QFAIL("socat not found (scripts/deps.sh installs it)");
        // No DNS-SD daemon for the service: nothing it might announce reaches a real network.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quaylink-test-bus");
    }

    void driverInterviewsEveryNodeAndCarriesOnAfterDisconnect() {
        MockStick stick;
        if (const QString failure = stick.Start(); !failure.isEmpty())
            QFAIL(qPrintable(failure));
        const quint16 port = FreeTcpPort();
        ServiceRun service(Section(stick.Device(), port, ZwaveStick));
        QVERIFY2(service.WaitForControl(), qPrintable(service.Output()));

        DriverRun driver(port, 90000);
        const QJsonObject ready = driver.WaitFor("all nodes ready", 100000);
        QVERIFY2(!ready.isEmpty(), qPrintable(driver.Output() + service.Output()));
        const QJsonArray nodes = ready.value("nodes").toArray();
        QCOMPARE(nodes.size(), 4); // the controller and its three nodes
        for (const QJsonValue node : nodes) {
            QVERIFY2(node["ready"].toBool(), qPrintable(QJsonDocument(node.toObject()).toJson()));
            QCOMPARE(node["interview"].toString(), QStringLiteral("Complete"));
        }
        qInfo("driver ready after %d ms, every node after %d ms",
              driver.WaitFor("driver ready", 0).value("ms").toInt(), ready.value("ms").toInt());

        const ServiceRun::Result ended = service.Command({"disconnect", "zwave"});
        QVERIFY2(ended.exitCode == 0, qPrintable(ended.out + ended.err));
        QVERIFY(service.WaitForLine("\\[zwave\\] Client ended by the operator :.*"));
        // Z-Wave JS opens its port again a second after losing it.
        const QRegularExpression connected(QStringLiteral("^\\[zwave\\] Client connected"),
                                           QRegularExpression::MultilineOption);
        QVERIFY2(QTest::qWaitFor([&] { return service.Output().count(connected) == 2; }, 20000),
                 qPrintable(service.Output()));

        QElapsedTimer sinceBack;
        sinceBack.start();
        driver.Ask("read");
        const QJsonObject read = driver.WaitFor("value read", 30000);
        QVERIFY2(!read.isEmpty(), qPrintable(driver.Output() + service.Output()));
        QCOMPARE(read.value("node").toInt(), 2);
        QVERIFY(read.value("value").isBool());
        qInfo("the switch of node 2 read again %lld ms after the driver was back (attempt %d)",
              sinceBack.elapsed(), read.value("attempt").toInt());
    }

    // The line's historical rule (NUL bytes dropped) breaks every frame that carries a zero,
    // and the controller's answers carry many: the driver cannot even initialise.
    void withNulDroppedTheDriverNeverGetsReady() {
        MockStick stick;
        if (const QString failure = stick.Start(); !failure.isEmpty())
            QFAIL(qPrintable(failure));
        const quint16 port = FreeTcpPort();
        ServiceRun service(Section(stick.Device(), port, QString()));
        QVERIFY2(service.WaitForControl(), qPrintable(service.Output()));

        DriverRun driver(port, 40000);
        const QJsonObject failed = driver.WaitFor("error", 45000);
        QVERIFY2(failed.value("message").toString().startsWith("Failed to initialize the driver"),
                 qPrintable(driver.Output()));
        QVERIFY(driver.WaitFor("driver ready", 0).isEmpty());
        qInfo("the driver gave up after %d ms: %s", failed.value("ms").toInt(),
              qPrintable(failed.value("message").toString().section('\n', 0, 0)));
        const QJsonObject status = service.BridgeStatus(QStringLiteral("zwave"));
        QVERIFY2(status["dropped"]["line_nul"].toInteger() > 0,
                 qPrintable(QJsonDocument(status).toJson()));
    }
};

QTEST_GUILESS_MAIN(TstZwaveDriver)
#include "tst_zwavedriver.moc"

// Z-Wave JS, as Z-Wave JS UI runs it, through a real service to Z-Wave JS's own mock controller
// on a pty: the driver interviews every node, carries on after the operator ends its
// connection, and never gets ready where the bridge drops the line's NUL bytes.
#include "bridgerig.h"
#include "nodescripts.h"
#include "servicerun.h"
#include "zwaverig.h"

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

// Z-Wave JS through the API front's Z-Wave proxy of a real service, whose bridge drives Z-Wave
// JS's mock controller on a pty: with the key, the driver and every node become ready, the
// service reads the controller's home id, quaylink status and /metrics show the client, and
// after `quaylink disconnect` the driver connects again and a node answers; the same in
// plaintext where the file asks for it; with a wrong key it is refused, the reason in the log.
#include "bridgerig.h"
#include "nodescripts.h"
#include "servicerun.h"
#include "zwaverig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

namespace {
// The key the service is configured with in the encrypted row and the one the driver is given; the
// test also checks that it shows in the status text only in that row and never in /api/status.
const QString Key = QStringLiteral("px7Rb4Jl0TnQ2v8ZkqEw3hYc5sGm9dUa1LfNo6tCiJQ=");

// Builds the service's configuration: the API on apiPort bound to loopback, the security line
// passed in whole (an api-key or api-plaintext setting), and a [zwave] section on the given serial
// device offered through the API as the proxy named zwave. The single arg(security, device) call
// fills %2 and %3 together, and the Z-Wave TCP port is a further free port taken at call time.
QString Config(const QString &device, quint16 apiPort, const QString &security) {
    return QStringLiteral("api = yes\napi-port = %1\napi-bind = 127.0.0.1\napi-name = quaylink-test\n"
                          "%2\n[zwave]\nserial = %3\ntcp-port = %4\nbind = 127.0.0.1\n"
                          "api-proxy = zwave\n")
        .arg(apiPort)
        .arg(security, device)
        .arg(FreeTcpPort());
}

// An empty key gives a bare address, which is the plaintext connection. Otherwise the key is
// percent-encoded into the query, because characters such as '+', '/' and '=' would otherwise be
// read as URL syntax.
QString Url(quint16 port, const QString &key) {
    return key.isEmpty() ? QStringLiteral("esphome://127.0.0.1:%1").arg(port)
                         : QStringLiteral("esphome://127.0.0.1:%1/?key=%2")
                               .arg(port)
                               .arg(QString::fromLatin1(QUrl::toPercentEncoding(key)));
}

// GET path from 127.0.0.1:port; the body.
QByteArray HttpGet(quint16 port, const QByteArray &path) {
    // Returns an empty body when no connection can be made.
    std::unique_ptr<QTcpSocket> socket = ConnectClient(port);
    if (!socket)
        return {};
    // HTTP/1.0 with no keep-alive, so the server ends the connection after its answer, and that
    // close is what ends the wait below.
    socket->write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    // Collects bytes as they arrive until the socket is unconnected or 5 seconds pass.
    WaitUntil(
        [&] {
            answer += socket->readAll();
            return socket->state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    // Takes any bytes that were still buffered when the close was seen or when the wait timed out.
    answer += socket->readAll();
    // The body starts after the first blank line. With no blank line, indexOf gives -1 and mid(3)
    // keeps all but the first three bytes.
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}
} // namespace

class TApiZWaveTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Without the node scripts the whole test is skipped, while a missing socat is a failure.
        if (const QString missing = nodescripts::Missing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
            QFAIL("socat not found (scripts/deps.sh installs it)");
        // Points the system bus at a socket path that does not exist, so the service under test
        // reaches no system D-Bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quaylink-test-bus");
    }

    void zwaveJsDrivesTheStickThroughTheProxy_data() {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("encrypted") << true;
        QTest::newRow("plaintext, asked for") << false;
    }

    void zwaveJsDrivesTheStickThroughTheProxy() {
        QFETCH(bool, encrypted);
        MockStick stick;
        // The mock controller's pty must be up before the configuration can name its device.
        if (const QString failure = stick.Start(); !failure.isEmpty())
            QFAIL(qPrintable(failure));
        const quint16 apiPort = FreeTcpPort(), httpPort = FreeTcpPort();
        // The --http listener on httpPort serves the /metrics and /api/status pages read below.
        ServiceRun service(Config(stick.Device(), apiPort,
                                  encrypted ? "api-key = " + Key : QStringLiteral("api-plaintext = yes")),
                           {"--http", QStringLiteral("127.0.0.1:%1").arg(httpPort)});
        QVERIFY2(service.WaitForControl(), qPrintable(service.Output()));
        // The service must have read the controller's home id (eight hex digits) before the driver
        // is started against the proxy.
        QVERIFY2(service.WaitForLine("API: the Z-Wave controller's home id is [0-9a-f]{8}"),
                 qPrintable(service.Output()));

        DriverRun driver(Url(apiPort, encrypted ? Key : QString()), 90000);
        // An empty object means the "all nodes ready" message did not come within 100 seconds.
        // Each node in it must then report ready.
        const QJsonObject ready = driver.WaitFor("all nodes ready", 100000);
        QVERIFY2(!ready.isEmpty(), qPrintable(driver.Output() + service.Output()));
        const QJsonArray nodes = ready.value("nodes").toArray();
        QCOMPARE(nodes.size(), 4); // the controller and its three nodes
        for (const QJsonValue node : nodes)
            QVERIFY2(node["ready"].toBool(), qPrintable(QJsonDocument(node.toObject()).toJson()));

        // The status names the client and what it subscribed to; the key shows only there.
        const ServiceRun::Result status = service.Command({"status"});
        // The client line names the transport mode, "encrypted" or "plaintext", matching the row.
        QVERIFY2(status.out.contains(QStringLiteral("API client 127.0.0.1 (zwave-js), %1: zwave (zwave)")
                                         .arg(encrypted ? "encrypted" : "plaintext")),
                 qPrintable(status.out));
        // The key line must be present exactly when the row is encrypted.
        QCOMPARE(status.out.contains("API key (for Home Assistant): " + Key), encrypted);
        const QJsonObject api = service.Status()["api"].toObject();
        QCOMPARE(api["encrypted"].toBool(), encrypted);
        QCOMPARE(api["clients"].toArray().size(), 1);
        // A home id of all zeros would mean the controller's id was never read.
        QVERIFY(api["zwave_home_id"].toString() != "00000000");
        // Exactly one client, counted under its encryption label, and one subscription to the
        // zwave bridge.
        const QByteArray metrics = HttpGet(httpPort, "/metrics");
        QVERIFY2(metrics.contains(QStringLiteral("quaylink_api_clients{encrypted=\"%1\"} 1")
                                      .arg(encrypted ? "true" : "false")
                                      .toUtf8()) &&
                     metrics.contains("quaylink_api_subscriptions{bridge=\"zwave\"} 1"),
                 metrics.constData());
        // Checked in both rows: the key never appears in the HTTP status.
        QVERIFY(!HttpGet(httpPort, "/api/status").contains(Key.toUtf8()));

        // The operator's disconnect must succeed and be logged as such before the reconnect is
        // awaited.
        const ServiceRun::Result ended = service.Command({"disconnect", "zwave"});
        QVERIFY2(ended.exitCode == 0, qPrintable(ended.out + ended.err));
        QVERIFY(service.WaitForLine("\\[zwave\\] Client ended by the operator :.*"));
        // Z-Wave JS connects again on its own once the connection ended.
        const QRegularExpression connected(
            QStringLiteral("^\\[zwave\\] Client connected :.*\\(API Z-Wave\\)"),
            QRegularExpression::MultilineOption);
        QVERIFY2(QTest::qWaitFor([&] { return service.Output().count(connected) == 2; }, 30000),
                 qPrintable(service.Output()));
        // After the reconnect the driver is asked for a value read, and the answer must come from
        // node 2.
        driver.Ask("read");
        const QJsonObject read = driver.WaitFor("value read", 30000);
        QVERIFY2(!read.isEmpty(), qPrintable(driver.Output() + service.Output()));
        QCOMPARE(read.value("node").toInt(), 2);
    }

    void zwaveJsWithAWrongKeyIsRefused() {
        MockStick stick;
        if (const QString failure = stick.Start(); !failure.isEmpty())
            QFAIL(qPrintable(failure));
        const quint16 apiPort = FreeTcpPort();
        ServiceRun service(Config(stick.Device(), apiPort, "api-key = " + Key));
        QVERIFY2(service.WaitForControl(), qPrintable(service.Output()));
        // A key of the same length as Key, ending in '=' like it, but with other content. The
        // service must log the mismatch as the reason the client left.
        DriverRun driver(Url(apiPort, QString(43, u'A') + u'='), 20000);
        QVERIFY2(service.WaitForLine("API client 127.0.0.1 left: the client's encryption key is "
                                     "not the device's",
                                     20000),
                 qPrintable(service.Output()));
        // The driver never reports ready. The short wait comes after the refusal is already in the
        // log.
        QVERIFY(driver.WaitFor("driver ready", 2000).isEmpty());
        // No proxy client was ever connected for Z-Wave.
        QVERIFY(!service.Output().contains("(API Z-Wave)"));
    }
};

QTEST_GUILESS_MAIN(TApiZWaveTest)
#include "tst_apizwave.moc"

// The API's wire against clients nobody here wrote, over loopback TCP to a test device made of
// the wire's units: dissononce's Noise as the client's side of the handshake and transport,
// esphome-client (Home Assistant's protocol from Node.js) plaintext and encrypted, and Z-Wave
// JS's own ESPHome transport on the Z-Wave proxy.
#include "nodescripts.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

namespace {
// The same base64 key is given to the test device and to the clients, so only the scenarios that
// change it fail the handshake.
const QString Key = QStringLiteral("px7Rb4Jl0TnQ2v8ZkqEw3hYc5sGm9dUa1LfNo6tCiJQ=");

// The test device, running until the end of the test function.
class TDevice {
public:
    // Starts the test server and reads its first line, "listening <port>". port_ stays 0 when the
    // process does not start within 5 s, prints nothing, or prints another first line. Tests check
    // Port() != 0 for that reason.
    explicit TDevice(const QStringList &arguments) {
        process_.start(QStringLiteral(QUAYLINK_API_TEST_SERVER), arguments);
        if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000))
            return;
        const QByteArray line = process_.readLine().trimmed();
        // mid(10) skips the 10 characters of "listening "; toUShort gives 0 for a non-number,
        // which again reads as not started.
        if (line.startsWith("listening "))
            port_ = line.mid(10).toUShort();
    }
    // kill, then a bounded wait, so a server stuck in any state cannot outlive the test function.
    ~TDevice() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    quint16 Port() const { return port_; }
    // What the device side and the connections said so far.
    QString Log() {
        // Waits up to 200 ms for more output and appends everything read. Repeated calls from QTRY
        // loops therefore see a growing log; the first line was consumed by readLine and is not in
        // it.
        process_.waitForReadyRead(200);
        log_ += QString::fromUtf8(process_.readAll());
        return log_;
    }

private:
    QProcess process_;
    quint16 port_ = 0;
    QString log_;
};

// Runs a client to its end; its standard output.
QString Run(const QString &program, const QStringList &arguments) {
    // Every client, the Python one included, gets the environment nodescripts prepares.
    QProcess client;
    client.setProcessEnvironment(nodescripts::Environment());
    client.start(program, arguments);
    // After 30 s the client is killed and the result is a "client did not finish: " text. That
    // text can never match an expected output.
    if (!client.waitForFinished(30000)) {
        client.kill();
        client.waitForFinished(5000);
        return QStringLiteral("client did not finish: ") + QString::fromUtf8(client.readAll());
    }
    // The result is all of stdout followed by all of stderr, not interleaved, so an error message
    // lands after the normal lines.
    return QString::fromUtf8(client.readAllStandardOutput() + client.readAllStandardError());
}
} // namespace

class TApiClientsTest : public QObject {
    Q_OBJECT

private slots:
    void dissononceShakesHandsAndTalks_data();
    void dissononceShakesHandsAndTalks();
    void esphomeClientUsesTheSerialProxy_data();
    void esphomeClientUsesTheSerialProxy();
    void esphomeClientIsToldItsKeyIsWrong();
    void zwaveJsOpensTheZWaveProxy();
};

// Each row gives a scenario for the Noise client and the line prefixes it must print, in order.
void TApiClientsTest::dissononceShakesHandsAndTalks_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("expected");
    const QString hello = QStringLiteral("hello 1 quaylink-test 02:00:00:00:00:01");
    // HelloResponse: API 1.14, "Quaylink 0.90", "quaylink-test"; then DeviceInfo, Ping, goodbye.
    const QStringList talk{hello, "handshake done",
                           "message 2 0801100e1a0d517561796c696e6b20302e3930220d717561796c696e6b2d74657374",
                           "message 10 ", "message 8 ", "message 6 ", "closed"};
    // Sending the hello and the handshake in one write must lead to the same conversation as
    // sending the hello first.
    QTest::newRow("hello first") << "ok" << talk;
    QTest::newRow("hello and handshake together") << "together" << talk;
    // A wrong key ends right after the hello with the refusal; no messages follow.
    QTest::newRow("wrong key") << "wrong-key" << QStringList{hello, "refused Handshake MAC failure"};
    // In the tamper scenario the client sees only the close; the device log is checked for the
    // reason below.
    QTest::newRow("tampered frame") << "tamper" << QStringList{hello, "handshake done", "closed"};
}

void TApiClientsTest::dissononceShakesHandsAndTalks() {
    QFETCH(QString, scenario);
    QFETCH(QStringList, expected);
    // The test depends on the distribution's python3 package path; without that path the test
    // function is skipped.
    if (!QFile::exists(QStringLiteral("/usr/lib/python3/dist-packages/dissononce")))
        QSKIP("dissononce is missing: scripts/deps.sh installs python3-dissononce");
    TDevice device({"--key", Key, "--serial", "uart:rs232"});
    QVERIFY2(device.Port() != 0, "the test device did not start");
    // SkipEmptyParts drops blank lines, so the count below compares only printed lines.
    const QStringList lines =
        Run("/usr/bin/python3", {QUAYLINK_SOURCE_DIR "/tests/apiwire_noise_client.py",
                                 QString::number(device.Port()), Key, scenario})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), expected.size());
    // Lines are compared by prefix. "message 10 " therefore matches whatever payload follows,
    // while the hello response is checked to its last byte.
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(expected[i]), qPrintable(lines[i]));
    // Only the tamper row checks the device side, retrying for up to 5 s because the log arrives
    // asynchronously.
    if (scenario == QLatin1String("tamper"))
        QTRY_VERIFY_WITH_TIMEOUT(device.Log().contains("closed an encrypted frame does not decrypt"),
                                 5000);
}

void TApiClientsTest::esphomeClientUsesTheSerialProxy_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plaintext") << false;
    QTest::newRow("encrypted") << true;
}

void TApiClientsTest::esphomeClientUsesTheSerialProxy() {
    QFETCH(bool, encrypted);
    if (const QString missing = nodescripts::Missing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    // Two proxied ports. uart:rs232 and bus:rs485 appear in the info as portType 1 and 2.
    QStringList arguments{"--serial", "uart:rs232", "--serial", "bus:rs485"};
    if (encrypted)
        arguments << "--key" << Key;
    TDevice device(arguments);
    QVERIFY2(device.Port() != 0, "the test device did not start");
    // "-" tells the script to connect without a key.
    const QString out = Run(nodescripts::Node22(), {nodescripts::Script("esphome-client-session.mjs"),
                                                    QString::number(device.Port()),
                                                    encrypted ? Key : QStringLiteral("-"), "serial"});
    const QString info = QStringLiteral(
        R"(info {"name":"quaylink-test","friendlyName":"Quaylink test","mac":"02:00:00:00:00:01",)"
        R"("encryption":%1,"manufacturer":"Quaylink","model":"test server",)"
        R"("serial":[{"name":"uart","portType":1},{"name":"bus","portType":2}],)"
        R"("zwaveFlags":0,"zwaveHomeId":0})").arg(encrypted ? "true" : "false");
    // The whole output is compared exactly: info, pin count, echoed bytes in hex, the flush result
    // and the end marker.
    QCOMPARE(out, info + "\npins 2\necho 68656c6c6f00776f726c64ff\nflush 0\ndone\n");
    // The device side saw the line settings, the pins, and the write after the subscription.
    QTRY_VERIFY_WITH_TIMEOUT(device.Log().contains("closed the client said goodbye"), 5000);
    const QString log = device.Log();
    // The device must have seen these in order: line settings for port 0, pins, the subscription
    // request, then a 12-byte write.
    QVERIFY2(log.contains("configure 0 57600 7E2 rtscts\npins 0 2\nrequest 0 0\nwrite 0 12\n"),
             qPrintable(log));
}

void TApiClientsTest::esphomeClientIsToldItsKeyIsWrong() {
    if (const QString missing = nodescripts::Missing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    // A device with a key is tried twice: once with the wrong key, once with none.
    TDevice device({"--key", Key, "--serial", "uart:ttl"});
    QVERIFY2(device.Port() != 0, "the test device did not start");
    const QString node = nodescripts::Node22();
    const QString script = nodescripts::Script("esphome-client-session.mjs");
    const QString port = QString::number(device.Port());
    QCOMPARE(Run(node, {script, port, Key, "wrong-key"}),
             "connect failed EncryptionKeyInvalidError Noise handshake failure: Handshake MAC "
             "failure.\n");
    // Without a key at a device that has one, the client learns that encryption is required.
    QCOMPARE(Run(node, {script, port, "-", "serial"}),
             "connect failed EncryptionRequiredError Server requires encryption but no PSK was "
             "configured.\n");
}

void TApiClientsTest::zwaveJsOpensTheZWaveProxy() {
    if (const QString missing = nodescripts::Missing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    TDevice device({"--key", Key, "--zwave", "1:0xC0FFEE01"});
    QVERIFY2(device.Port() != 0, "the test device did not start");
    // The key is percent-encoded because base64 text may hold '+', '/' and '=', which have meaning
    // in a URL query.
    const QString url = QStringLiteral("esphome://127.0.0.1:%1/?key=%2")
                            .arg(device.Port())
                            .arg(QString::fromLatin1(QUrl::toPercentEncoding(Key)));
    const QString script = nodescripts::Script("zwave-esphome-transport.cjs");
    // The script sends the given frame. It must report the open and the frame coming back, and the
    // device log must show the subscription and the same bytes.
    QCOMPARE(Run(nodescripts::Node22(), {script, url, "01030002fe"}), "open\nframe 01030002fe\n");
    QTRY_VERIFY_WITH_TIMEOUT(device.Log().contains("zwave subscribed 1\nzwave 01030002fe\n"), 5000);
    // 44 characters, 43 'A' and a final '=', is well-formed base64 of 32 bytes (44 / 4 * 3 = 33,
    // minus one pad byte) but not the device's key. The failure is a MAC failure, not a format
    // error.
    const QString wrong = QStringLiteral("esphome://127.0.0.1:%1/?key=%2")
                              .arg(device.Port())
                              .arg(QString(44, QLatin1Char('A')).replace(43, 1, "="));
    QCOMPARE(Run(nodescripts::Node22(), {script, wrong, "06"}),
             "open failed Noise handshake failed: Handshake MAC failure (ZW0112)\n");
}

QTEST_GUILESS_MAIN(TApiClientsTest)
#include "tst_apiclients.moc"

// What quaylink status --json says of a real service through a day of a bridge: listening, a
// client that arrives, bytes both ways, the device pulled out; and a bridge that cannot start.
#include "bridgerig.h"
#include "servicerun.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QTest>

// One scenario in order, since each status depends on the steps before it: listening, a client
// with traffic, the device lost, the client gone.
class TstStatusJson : public QObject {
    Q_OBJECT
private slots:
    void scenario() {
        // The dev bridge is named by link, which points at pty, so status can report both the link
        // and the real path. radio is opened so that its path exists.
        TestPty pty, radio;
        TestLink link;
        link.PointAt(pty.SlavePath());
        const quint16 port = FreeTcpPort(), radioPort = FreeTcpPort();
        QTcpServer taken;
        // taken holds a port on loopback so that the busy bridge cannot listen on it.
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        ServiceRun service(QStringLiteral("[dev]\nserial = %1\ntcp-port = %2\nbind = 127.0.0.1\n"
                                          "baud = 115200\nstop-bits = 2\n"
                                          "[busy]\nserial = loop://\ntcp-port = %3\n"
                                          "bind = 127.0.0.1\n"
                                          // Refused by its settings before device or listener
                                          // were set.
                                          "[radio]\nserial = %4\ntcp-port = %5\nbind = 127.0.0.1\n"
                                          "baud = 57600\nparity = even\nannounce = zigbee:ezsp\n")
                               .arg(link.Path())
                               .arg(port)
                               .arg(taken.serverPort())
                               .arg(radio.SlavePath())
                               .arg(radioPort));
        // The control channel answering means the service is up. Its output is printed on failure.
        QVERIFY2(service.WaitForControl(), qPrintable(service.Output()));

        QJsonObject dev = service.BridgeStatus("dev");
        QVERIFY2(dev[u"state"].toString() == "listening", qPrintable(dev[u"state_text"].toString()));
        QCOMPARE(dev[u"state_text"].toString(), "listening");
        QCOMPARE(dev[u"device"][u"named"].toString(), link.Path());
        QCOMPARE(dev[u"device"][u"link"].toString(), link.Path());
        QCOMPARE(dev[u"device"][u"path"].toString(), pty.SlavePath());
        QCOMPARE(dev[u"device"][u"present"].toBool(), true);
        QCOMPARE(dev[u"line"][u"baud"].toInt(), 115200);
        QCOMPARE(dev[u"line"][u"stop_bits"].toString(), "2");
        QCOMPARE(dev[u"listen"].toObject(),
                 QJsonObject({{"address", "127.0.0.1"}, {"port", port}, {"tls", false},
                              {"rfc2217", false}}));
        // Before any client: client is null and admissions is 0.
        QVERIFY(dev[u"client"].isNull());
        QCOMPARE(dev[u"admissions"].toInt(), 0);

        const QJsonObject busy = service.BridgeStatus("busy");
        QCOMPARE(busy[u"state"].toString(), "cannot_start");
        QVERIFY2(busy[u"cannot_start"][u"reason"].toString().contains("busy"),
                 qPrintable(busy[u"state_text"].toString()));
        // The busy bridge retries on its own. next_try_seconds must lie between 1 and 5.
        const int nextTry = busy[u"cannot_start"][u"next_try_seconds"].toInt();
        QVERIFY2(nextTry >= 1 && nextTry <= 5, qPrintable(busy[u"state_text"].toString()));
        // The log has the system's reason too, after the line it always had.
        QVERIFY2(service.Output().contains(
                     QStringLiteral("[busy] Port: %1 ..busy...or TCP errors!!\n[busy] Cannot listen "
                                    "on 127.0.0.1:%1 (The bound address is already in use)\n")
                         .arg(taken.serverPort())),
                 qPrintable(service.Output()));

        // A bridge whose settings refused the start shows what its section asks for.
        const QJsonObject refused = service.BridgeStatus("radio");
        QCOMPARE(refused[u"state"].toString(), "cannot_start");
        QVERIFY2(refused[u"cannot_start"][u"reason"].toString().contains("announce-serial"),
                 qPrintable(refused[u"state_text"].toString()));
        QCOMPARE(refused[u"device"][u"named"].toString(), radio.SlavePath());
        QCOMPARE(refused[u"device"][u"path"].toString(), radio.SlavePath());
        QCOMPARE(refused[u"line"][u"baud"].toInt(), 57600);
        QCOMPARE(refused[u"line"][u"parity"].toString(), "even");
        QCOMPARE(refused[u"listen"][u"address"].toString(), "127.0.0.1");
        QCOMPARE(refused[u"listen"][u"port"].toInt(), radioPort);
        // The plain status table also shows the refused bridge's device path.
        const ServiceRun::Result table = service.Command({"status"});
        QVERIFY2(table.out.contains(radio.SlavePath()), qPrintable(table.out));

        // A client arrives; bytes go both ways.
        auto client = ConnectClient(port);
        QVERIFY(client);
        // Waiting for the connected log line makes sure the client is admitted before bytes flow.
        QVERIFY(service.WaitForLine("\\[dev\\] Client connected :.*"));
        // Different sizes, 30000 and 50000, so that swapped direction counters would fail the
        // exact comparison below.
        const QByteArray toLine = PatternBytes(30000, 1), toClient = PatternBytes(50000, 2);
        QVERIFY(WriteFromClient(*client, toLine));
        QVERIFY(pty.Write(toClient));
        QCOMPARE(ReadFromClient(*client, toClient.size()), toClient);
        // Reading from the client proves only one direction. This waits until the line has all
        // 30000 bytes before status is read.
        QVERIFY(WaitUntil([&] { return pty.Received().size() >= toLine.size(); }, 10000));
        dev = service.BridgeStatus("dev");
        QCOMPARE(dev[u"state"].toString(), "client");
        QVERIFY2(dev[u"state_text"].toString().startsWith("client 127.0.0.1 since "),
                 qPrintable(dev[u"state_text"].toString()));
        QCOMPARE(dev[u"client"][u"address"].toString(), "127.0.0.1");
        QCOMPARE(dev[u"admissions"].toInt(), 1);
        QCOMPARE(dev[u"bytes"].toObject(),
                 QJsonObject({{"line_to_client", toClient.size()}, {"client_to_line", toLine.size()}}));
        // After traffic in both directions, each rate must be above zero.
        QVERIFY(dev[u"rate"][u"line_to_client"].toDouble() > 0);
        QVERIFY(dev[u"rate"][u"client_to_line"].toDouble() > 0);

        // The device is pulled out: the bridge says since when, and the client stays.
        pty.Hangup();
        // The pty hangup shows as a lost device. The log line is awaited before status is read.
        QVERIFY(service.WaitForLine("\\[dev\\] COMerror: .* \\.\\.lost !! .*"));
        dev = service.BridgeStatus("dev");
        QCOMPARE(dev[u"state"].toString(), "device_absent");
        QVERIFY2(dev[u"state_text"].toString().contains(
                     QRegularExpression("^device absent since \\d\\d:\\d\\d:\\d\\d, client "
                                        "127\\.0\\.0\\.1 since ")),
                 qPrintable(dev[u"state_text"].toString()));
        QCOMPARE(dev[u"device"][u"present"].toBool(), false);
        QVERIFY(!dev[u"device"][u"absent_since"].toString().isEmpty());
        // Exactly one loss is counted, and the client is still reported beside it.
        QCOMPARE(dev[u"device_losses"].toInt(), 1);

        // The client leaves: bytes from the line that nobody takes would count as no_client.
        client.reset();
        // The close is awaited through the log before status must show no client.
        QVERIFY(service.WaitForLine("\\[dev\\] Client disonnected :.*"));
        QVERIFY(service.BridgeStatus("dev")[u"client"].isNull());
    }
};

QTEST_GUILESS_MAIN(TstStatusJson)
#include "tst_statusjson.moc"

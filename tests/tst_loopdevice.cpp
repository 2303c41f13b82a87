// The built-in echo device "loop://": a line without an adapter, behaving like a real one.
#include "bridgerig.h"
#include "texts.h"

#include <QTest>

namespace {
// Runs the bridge against the built-in echo device and checks, from a TCP client's side, that
// bytes come back with NULs removed, that a client who never reads is held back instead of being
// dropped, and that Stop leaves the device open until Start is given another port name. LoopRig
// only sets the view's serial field to TComPort::LoopName, and BridgeRig does the rest. Each test
// calls Start, admits one client and uses the shared write and read helpers.
struct LoopRig : BridgeRig {
    LoopRig() { view.uartPort = TComPort::LoopName; }
};
} // namespace

class TstLoopDevice : public QObject {
    Q_OBJECT
private slots:
    void clientBytesComeBackWithoutNuls() {
        LoopRig rig;
        rig.view.portBaudIndex = 4;  // any rate is accepted and changes nothing
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        // Twelve bytes with one embedded NUL, then 100000 bytes from PatternBytes.
        const QByteArray sent = QByteArray("hello\0world\n", 12) + PatternBytes(100000, 7);
        QVERIFY(WriteFromClient(*client, sent));
        const QByteArray expected = WithoutNuls(sent);
        QCOMPARE(ReadFromClient(*client, expected.size()), expected);
        // The counter matches expected.size(), the bytes that came back after NULs were removed,
        // not sent.size().
        QCOMPARE(rig.view.counter, qint64(expected.size()));
        rig.bridge.Tick();
        QCOMPARE(rig.view.rateText, texts::Rate(expected.size()));
    }

    void clientThatSendsWithoutReadingIsHeldBackAndLosesNothing() {
        LoopRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        client->setReadBufferSize(4096);  // the client takes nothing from its kernel
        // 24 << 20 is 24 MiB, far more than the socket buffers hold. A NUL every 4099 bytes makes
        // the echo shorter than what was sent.
        QByteArray sent = PatternBytes(24 << 20, 8);
        for (qsizetype i = 0; i < sent.size(); i += 4099)
            sent[i] = '\0';
        client->write(sent);
        QTest::qWait(2000);
        // A queue still waiting to be written after two seconds shows that the bridge stopped
        // taking data from this client.
        QVERIFY2(client->bytesToWrite() > 0, "the client was not held back");
        rig.bridge.Tick();
        // Being held back must not be logged as a slow client.
        QCOMPARE(rig.view.lines.filter("too slow").size(), 0);

        // Lifting the limit lets the client read again, and every byte must come back in order
        // within 60 seconds.
        client->setReadBufferSize(0);
        const QByteArray expected = WithoutNuls(sent);
        const QByteArray echoed = ReadFromClient(*client, expected.size(), 60000);
        QCOMPARE(echoed.size(), expected.size());
        QVERIFY(echoed == expected);
    }

    void stopKeepsTheDeviceOpenLikeARealPort() {
        LoopRig rig;
        QVERIFY(rig.Start());
        // Stop leaves the echo device connected, as it would a real port.
        rig.bridge.StartStop();
        QVERIFY(rig.bridge.ComPort.Connected());
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(WriteFromClient(*client, "again"));
        QCOMPARE(ReadFromClient(*client, 5), QByteArray("again"));

        // Another name closes it, as with any port.
        rig.bridge.StartStop();
        // A pseudo-terminal path makes Start close the echo device and open the new port, which
        // must not report itself as holding back.
        TestPty pty;
        rig.view.uartPort = pty.SlavePath();
        QVERIFY(rig.Start());
        QVERIFY(!rig.bridge.ComPort.HoldsBack());
    }
};

QTEST_GUILESS_MAIN(TstLoopDevice)
#include "tst_loopdevice.moc"

// Moving and counting the bytes: both directions, the NUL rule, the meter, slow peers on either
// side, and a serial device that goes away and comes back.
#include "bridgerig.h"

#include <QRegularExpression>
#include <QTest>

namespace {
// The bridge on a device reached through a link the test can repoint, like an adapter that is
// pulled out and plugged in again.
struct LinkedRig : BridgeRig {
    LinkedRig() {
        link.PointAt(first->SlavePath());
        view.uartPort = link.Path();
    }
    TestLink link;
    std::unique_ptr<TestPty> first = std::make_unique<TestPty>();
};
} // namespace

class TstRelay : public QObject {
    Q_OBJECT
private slots:
    void bytesCrossBothWaysUnchangedAtOnce() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        const QByteArray toLine = PatternBytes(1 << 20, 1);
        const QByteArray toClient = PatternBytes(1 << 20, 2);
        QVERIFY(rig.pty.Write(toClient));
        QVERIFY(WriteFromClient(*client, toLine));
        QCOMPARE(ReadFromClient(*client, toClient.size()), toClient);
        QTRY_COMPARE_WITH_TIMEOUT(rig.pty.Received().size(), toLine.size(), 10000);
        QCOMPARE(rig.pty.Received(), toLine);
    }

    void nulBytesPassToTheLineButNotFromIt() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        const QByteArray withNuls("\0a\0\0b\0", 6);
        QVERIFY(WriteFromClient(*client, withNuls));
        QTRY_COMPARE(rig.pty.Received(), withNuls);
        QVERIFY(rig.pty.Write(withNuls + "c"));
        QCOMPARE(ReadFromClient(*client, 3), QByteArray("abc"));
        QCOMPARE(rig.view.counter, qint64(3));
    }

    void nulBytesAreDroppedAllThroughALongBurst() {
        // Long enough that most of it is read in batches of several chunks at a time.
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QByteArray burst = PatternBytes(1 << 20, 7);
        for (qsizetype i = 0; i < burst.size(); i += 997)
            burst[i] = '\0';
        QByteArray expected = burst;
        expected.removeIf([](char c) { return c == '\0'; });
        QVERIFY(rig.pty.Write(burst));
        QCOMPARE(ReadFromClient(*client, expected.size()), expected);
        QCOMPARE(rig.view.counter, qint64(expected.size()));
    }

    void meterCountsEveryLineByteAcrossStopStartAndClear() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        // Running without a client: read, counted, dropped.
        QVERIFY(rig.pty.Write(QByteArray(1024, 'x')));
        QTRY_COMPARE(rig.view.counter, qint64(1024));
        rig.bridge.Tick();
        QCOMPARE(rig.view.rateText, QString("1.0"));
        rig.bridge.Tick();
        QCOMPARE(rig.view.rateText, QString("0.0"));

        // Stopped: the bytes wait unread until the next byte after a Start.
        rig.bridge.StartStop();
        QVERIFY(rig.pty.Write(QByteArray(255, 'y')));
        QTest::qWait(200);
        QCOMPARE(rig.view.counter, qint64(1024));
        rig.bridge.ClearDisplay();
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(rig.pty.Write("z"));
        QTRY_COMPARE(rig.view.counter, qint64(1024 + 256));
        QCOMPARE(rig.bridge.RxBytes(), qint64(256));
        rig.bridge.Tick();
        QCOMPARE(rig.view.rateText, QString("0.3"));
        // They were handed over when no client was admitted yet, or to the new client.
        QTest::qWait(100);
        QVERIFY(client->bytesAvailable() <= 256);
    }

    void lineThatFillsEveryQueueWhileStoppedFlowsAgainAfterStart() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        rig.bridge.StartStop();
        // Stopped: the port takes what its queues hold and then leaves the rest in the device.
        const QByteArray backlog = PatternBytes(4 * TComPort::InputQueueBytes, 7);
        qsizetype put = 0;
        QVERIFY(QTest::qWaitFor([&] {
            const qsizetype n = rig.pty.WriteSome(backlog.constData() + put, backlog.size() - put);
            put += qMax<qsizetype>(n, 0);
            return put == backlog.size();
        }, 2000) || put > 2 * TComPort::InputQueueBytes);
        QTest::qWait(200);

        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(rig.pty.Write(backlog.mid(put) + "end"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.view.counter, qint64(backlog.size() + 3), 5000);
        // What was written after the Start (up to three quarters of the burst) reaches the
        // client whole, ending with the marker.
        QByteArray got;
        QVERIFY(WaitUntil([&] { return (got += client->readAll()).endsWith("end"); }, 5000));
        QVERIFY(got.endsWith(backlog.mid(put) + "end"));
    }

    void linesFilledWhileStoppedFlowAgainAfterStart() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        rig.bridge.StartStop();
        // Far more than the port holds: the line backs up and the writer stalls.
        const QByteArray burst = PatternBytes(1 << 20, 9);
        QVERIFY(!rig.pty.Write(burst, 1000));
        QCOMPARE(rig.view.counter, qint64(0));
        QVERIFY(rig.Start());
        QTRY_VERIFY(rig.view.counter > 0);
    }

    void clientThatPausesGetsTheWholeBurstLater() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        client->setReadBufferSize(4096);  // the client stops taking bytes from its kernel
        const QByteArray burst = PatternBytes(3 << 20, 3);
        QVERIFY(rig.pty.Write(burst));
        QTest::qWait(2000);
        client->setReadBufferSize(0);
        QCOMPARE(ReadFromClient(*client, burst.size(), 20000), burst);
        rig.bridge.Tick();
        QCOMPARE(rig.view.lines.filter("too slow").size(), 0);
    }

    void clientThatNeverReadsLosesOnlyWhatExceedsTheQueue() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        client->setReadBufferSize(4096);
        const QByteArray burst = PatternBytes(12 << 20, 4);
        QVERIFY(rig.pty.Write(burst, 30000));
        QTRY_COMPARE(rig.view.counter, qint64(burst.size()));
        QVERIFY(rig.bridge.AdmittedClient()->BytesToSend() <= TClientConnection::SendQueueBytes);
        rig.bridge.Tick();
        const QStringList reports = rig.view.lines.filter("TCP client too slow: ");
        QCOMPARE(reports.size(), 1);
        const auto match = QRegularExpression("^TCP client too slow: (\\d+) bytes dropped \\d\\d:\\d\\d:\\d\\d$")
                               .match(reports.first());
        QVERIFY2(match.hasMatch(), qPrintable(reports.first()));
        const qint64 dropped = match.captured(1).toLongLong();

        client->setReadBufferSize(0);
        const QByteArray got = ReadFromClient(*client, burst.size() - dropped, 20000);
        QCOMPARE(got.size(), burst.size() - dropped);
        QVERIFY(got.size() >= TClientConnection::SendQueueBytes);
        // Nothing got through once the queue was full: what arrived is the start of the burst.
        QVERIFY(got == burst.first(got.size()));
        rig.bridge.Tick();
        QCOMPARE(rig.view.lines.filter("TCP client too slow: ").size(), 1);
    }

    void clientFasterThanTheLineIsHeldBackWithoutLoss() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        rig.pty.SetReading(false);  // the device takes nothing for a while
        const QByteArray flood = PatternBytes(8 << 20, 5);
        qint64 peakBacklog = 0;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            peakBacklog = qMax(peakBacklog, rig.bridge.ComPort.BytesToWrite());
        });
        watch.start(1);
        client->write(flood);
        QTest::qWait(2000);
        QVERIFY2(client->bytesToWrite() > 0, "the client was not held back");
        QVERIFY(peakBacklog <= TBridge::SerialBacklogBytes + TClientConnection::ReceiveBufferBytes);

        rig.pty.SetReading(true);
        QTRY_COMPARE_WITH_TIMEOUT(rig.pty.Received().size(), flood.size(), 30000);
        QVERIFY(rig.pty.Received() == flood);
    }

    void lostDeviceIsReopenedAndTheClientKept() {
        LinkedRig rig;
        auto &first = rig.first;
        auto &link = rig.link;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(WriteFromClient(*client, "before"));
        QTRY_COMPARE(first->Received(), QByteArray("before"));

        first->Hangup();
        const QString lost = "^COMerror: " + QRegularExpression::escape(link.Path()) +
                             " \\.\\.lost !! \\d\\d:\\d\\d:\\d\\d$";
        QTRY_VERIFY_WITH_TIMEOUT(QRegularExpression(lost).match(rig.view.lines.last()).hasMatch(), 1000);
        QVERIFY(!rig.bridge.ComPort.Connected());
        QVERIFY(rig.bridge.ClientConnected());

        // What the client sends meanwhile waits for the device's return.
        const QByteArray during = PatternBytes(200 * 1024, 6);
        client->write(during);
        rig.bridge.Tick();  // the device is still away: nothing happens
        QCOMPARE(rig.view.lines.filter("reopened").size(), 0);
        QCOMPARE(rig.view.lines.filter("lost !!").size(), 1);

        TestPty second;
        link.PointAt(second.SlavePath());
        rig.bridge.Tick();
        QVERIFY2(QRegularExpression("^UART\\(" + QRegularExpression::escape(link.Path()) +
                                    "\\) \\.\\. reopened \\d\\d:\\d\\d:\\d\\d$")
                     .match(rig.view.lines.last()).hasMatch(),
                 qPrintable(rig.view.lines.last()));
        QTRY_COMPARE_WITH_TIMEOUT(second.Received().size(), during.size(), 10000);
        QVERIFY(second.Received() == during);
        QVERIFY(second.Write("after"));
        QCOMPARE(ReadFromClient(*client, 5), QByteArray("after"));
    }

    void deviceLostWithBytesWaitingForItIsReportedOnce() {
        LinkedRig rig;
        auto &first = rig.first;
        auto &link = rig.link;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        first->SetReading(false);
        QVERIFY(WriteFromClient(*client, PatternBytes(256 * 1024, 8)));
        QTRY_VERIFY_WITH_TIMEOUT(rig.bridge.ComPort.BytesToWrite() > 0, 10000);

        // Both the queued write and the read fail now; one report, and nothing left queued.
        first->Hangup();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.bridge.ComPort.Connected(), 5000);
        QTest::qWait(100);
        QCOMPARE(rig.view.lines.filter("lost !!").size(), 1);
        QCOMPARE(rig.bridge.ComPort.BytesToWrite(), qint64(0));

        TestPty second;
        link.PointAt(second.SlavePath());
        rig.bridge.Tick();
        QVERIFY(rig.bridge.ComPort.Connected());
        // The client is kept: what it sends now reaches the new device.
        QVERIFY(WriteFromClient(*client, "after"));
        QTRY_VERIFY_WITH_TIMEOUT(second.Received().endsWith("after"), 10000);
    }

    void stopDuringAnOutageEndsTheRetries() {
        LinkedRig rig;
        auto &first = rig.first;
        auto &link = rig.link;
        QVERIFY(rig.Start());
        first->Hangup();
        QTRY_VERIFY(!rig.bridge.ComPort.Connected());
        rig.bridge.StartStop();
        TestPty second;
        link.PointAt(second.SlavePath());
        rig.bridge.Tick();
        QVERIFY(!rig.bridge.ComPort.Connected());
        QCOMPARE(rig.view.lines.filter("reopened").size(), 0);
        QVERIFY(rig.Start());  // a new Start opens it as usual
    }
};

QTEST_GUILESS_MAIN(TstRelay)
#include "tst_relay.moc"

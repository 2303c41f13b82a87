// A client that is no TCP socket: admitted, fed, held back and ended by the bridge as a TCP
// client is, through the same byte path.
#include "bridgerig.h"
#include "memoryclient.h"

#include <QHostInfo>
#include <QTest>

namespace {
// What the bridge sends the client until it makes up expected, or the time runs out.
QByteArray TakeUntil(TMemoryClient &client, const QByteArray &expected) {
    QByteArray got;
    WaitUntil([&] { return (got += client.TakeSent()).size() >= expected.size(); }, 10000);
    return got;
}
} // namespace

class TstClientLink : public QObject {
    Q_OBJECT
private slots:
    void isAdmittedAloneAndRelaysBothWays() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        TMemoryClient client(QStringLiteral("stream 1"));
        rig.bridge.TakeClient(&client);
        QVERIFY(rig.bridge.ClientConnected());
        QVERIFY2(rig.view.lines.last().startsWith("Client connected :" + QHostInfo::localHostName() +
                                                  "/stream 1 "),
                 qPrintable(rig.view.lines.last()));

        client.Feed(QByteArray("to the line\0\xff", 13));
        QTRY_COMPARE(rig.pty.Received(), QByteArray("to the line\0\xff", 13));
        QVERIFY(rig.pty.Write("to the client"));
        QCOMPARE(TakeUntil(client, "to the client"), QByteArray("to the client"));

        // The place is taken for other fronts' clients and for TCP clients alike.
        TMemoryClient second(QStringLiteral("stream 2"));
        rig.bridge.TakeClient(&second);
        QVERIFY(!second.Connected());
        auto tcp = ConnectClient(rig.port);
        QVERIFY(tcp);
        QTRY_VERIFY(tcp->state() == QAbstractSocket::UnconnectedState);
        QCOMPARE(rig.bridge.AdmittedClient(), &client);
    }

    void departureFreesThePlaceForATcpClient() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        TMemoryClient client;
        rig.bridge.TakeClient(&client);
        client.Hangup();
        QVERIFY(!rig.bridge.ClientConnected());
        QVERIFY2(rig.view.lines.last().startsWith("Client disonnected :"),
                 qPrintable(rig.view.lines.last()));
        QVERIFY(rig.Admit());
    }

    // A room of a few bytes, which no socket's buffer gives on demand, shows exactly what the
    // bridge does when a client cannot take the line's bytes: it sends what fits, counts the
    // rest as the slow client's loss, and sends again once the client has taken its bytes.
    void sendsWithinTheRoomAndCountsTheRest() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        TMemoryClient client;
        client.SetSendQueueLimit(16);
        rig.bridge.TakeClient(&client);
        const QByteArray burst = PatternBytes(100);
        QVERIFY(rig.pty.Write(burst));
        QTRY_COMPARE(rig.bridge.TotalRxBytes(), qint64(burst.size()));
        QCOMPARE(client.TakeSent(), burst.first(16));
        QCOMPARE(rig.bridge.Counters().droppedSlowClient, qint64(burst.size() - 16));

        QVERIFY(rig.pty.Write("after"));
        QCOMPARE(TakeUntil(client, "after"), QByteArray("after"));
    }

    void halfClosedClientGetsTheLineAnswerThenEnds() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        TMemoryClient client;
        rig.bridge.TakeClient(&client);
        QVERIFY(client.AskedToKeepSending());
        client.Feed("question");
        client.EndSide();
        QTRY_COMPARE(rig.pty.Received(), QByteArray("question"));
        QVERIFY(rig.pty.Write("answer"));
        QCOMPARE(TakeUntil(client, "answer"), QByteArray("answer"));
        // Once the line has been quiet a while the bridge ends it.
        QTRY_VERIFY_WITH_TIMEOUT(!client.Connected(), 10000);
        QVERIFY(!rig.bridge.ClientConnected());
    }

    void stopEndsItWithoutADepartureLine() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        TMemoryClient client;
        rig.bridge.TakeClient(&client);
        rig.bridge.StartStop();
        QVERIFY(!client.Connected());
        QVERIFY(!rig.bridge.ClientConnected());
        for (const QString &line : rig.view.lines)
            QVERIFY2(!line.startsWith("Client disonnected"), qPrintable(line));

        // A stopped bridge takes no client.
        TMemoryClient late;
        rig.bridge.TakeClient(&late);
        QVERIFY(!late.Connected());
    }
};

QTEST_GUILESS_MAIN(TstClientLink)
#include "tst_clientlink.moc"

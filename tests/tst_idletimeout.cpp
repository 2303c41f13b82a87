// Letting go of idle clients and observers, on the real program with a pty for the device and
// clients on loopback: silence ends them with a line that says why, traffic either way keeps
// them, and without the option nobody is ended.
#include "bridgerig.h"
#include "headlessbridge.h"

#include <QTest>

namespace {
bool Connected(const QTcpSocket &socket) {
    return socket.state() == QAbstractSocket::ConnectedState;
}
} // namespace

class TstIdleTimeout : public QObject {
    Q_OBJECT
private slots:
    void silenceEndsTrafficKeeps_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("watchObserver");
        // Who keeps talking for 2.4 s: "client" (client to line), "line" (line to client) or "".
        QTest::addColumn<QString>("traffic");
        QTest::addColumn<bool>("endedWhileTalking");
        const QStringList oneSecond{"--idle-timeout", "1"};
        const QStringList observe{"--when-busy", "observe"};
        QTest::newRow("silent client ended") << oneSecond << false << "" << true;
        QTest::newRow("client that sends kept") << oneSecond << false << "client" << false;
        QTest::newRow("client the line talks to kept") << oneSecond << false << "line" << false;
        QTest::newRow("silent observer ended beside a client that sends")
            << oneSecond + observe << true << "client" << true;
        QTest::newRow("observer the line talks to kept")
            << oneSecond + observe << true << "line" << false;
        QTest::newRow("off by default") << QStringList{} << false << "" << false;
    }
    void silenceEndsTrafficKeeps() {
        QFETCH(QStringList, options);
        QFETCH(bool, watchObserver);
        QFETCH(QString, traffic);
        QFETCH(bool, endedWhileTalking);
        TestPty pty;
        const quint16 port = FreeTcpPort();
        HeadlessBridge bridge(QStringList{"--serial", pty.SlavePath(), "--tcp-port",
                                          QString::number(port)} +
                              options);
        QVERIFY(bridge.WaitForLine("Server TCP("));
        auto client = ConnectClient(port);
        QVERIFY(client);
        QVERIFY(bridge.WaitForLine("Client connected :"));
        std::unique_ptr<QTcpSocket> observer;
        if (watchObserver) {
            observer = ConnectClient(port);
            QVERIFY(observer);
            QVERIFY(bridge.WaitForLine("Observer connected :"));
        }
        QTcpSocket &watched = watchObserver ? *observer : *client;
        const QString who = watchObserver ? "Observer" : "Client";

        for (int round = 0; round < 8; ++round) {
            if (traffic == u"client")
                QVERIFY(WriteFromClient(*client, "x"));
            else if (traffic == u"line")
                QVERIFY(pty.Write("y"));
            RunFor(300);
        }
        QCOMPARE(!Connected(watched), endedWhileTalking);
        // The client that kept talking stays whatever happened to the observer.
        QVERIFY(!watchObserver || Connected(*client) || traffic.isEmpty());
        if (options.isEmpty())
            return;
        // Once the talk ends, silence ends it too.
        QVERIFY(QTest::qWaitFor([&] { return !Connected(watched); }, 5000));
        QVERIFY(bridge.WaitForLine(who + " idle for 1 s, ending it :"));
        QVERIFY(bridge.WaitForLine(watchObserver ? "Observer disconnected :"
                                                 : "Client disonnected :"));
    }
};

QTEST_GUILESS_MAIN(TstIdleTimeout)
#include "tst_idletimeout.moc"

// One client at a time: admission, turning away, departure and re-admission.
#include "bridgerig.h"
#include "feeds.h"

#include <QHostInfo>
#include <QRegularExpression>
#include <QTest>

#include <optional>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
QString AdmissionLine(const QString &verb) {
    return "^Client " + verb + " :" + QRegularExpression::escape(QHostInfo::localHostName()) +
           "/127\\.0\\.0\\.1 \\d\\d:\\d\\d:\\d\\d$";
}


// Whether the bridge has closed the client's connection (its end of stream or a reset came).
bool ClosedByBridge(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool Ended(QTcpSocket &client) {
    return QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 5000);
}
} // namespace

class TstAdmission : public QObject {
    Q_OBJECT
private slots:
    void firstClientIsAdmittedAndOthersTurnedAway() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto first = rig.Admit();
        QVERIFY(first);
        QVERIFY2(QRegularExpression(AdmissionLine("connected")).match(rig.view.lines.last()).hasMatch(),
                 qPrintable(rig.view.lines.last()));
        const int linesAfterAdmission = rig.view.lines.size();

        auto second = ConnectClient(rig.port);
        QVERIFY(second);
        second->write("from the turned-away client");
        QVERIFY(Ended(*second));
        QCOMPARE(rig.view.lines.size(), linesAfterAdmission);
        QVERIFY(rig.bridge.ClientConnected());

        // The admitted client keeps working both ways, and alone.
        QVERIFY(WriteFromClient(*first, "from the admitted client"));
        QTRY_COMPARE(rig.pty.Received(), QByteArray("from the admitted client"));
        QVERIFY(rig.pty.Write("to the admitted client"));
        QCOMPARE(ReadFromClient(*first, 22), QByteArray("to the admitted client"));
    }

    void departureFreesThePlaceForTheNextClient() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto first = rig.Admit();
        QVERIFY(first);
        first->disconnectFromHost();
        QTRY_VERIFY(!rig.bridge.ClientConnected());
        QVERIFY2(QRegularExpression(AdmissionLine("disonnected")).match(rig.view.lines.last()).hasMatch(),
                 qPrintable(rig.view.lines.last()));

        auto next = rig.Admit();
        QVERIFY(next);
        QVERIFY(QRegularExpression(AdmissionLine("connected")).match(rig.view.lines.last()).hasMatch());
    }

    void leavingWhileATurnedAwayClientLingersStillFreesThePlace() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto first = rig.Admit();
        QVERIFY(first);
        // A turned-away client and the admitted one leave in the same turn of the event loop.
        auto second = ConnectClient(rig.port);
        QVERIFY(second);
        first->disconnectFromHost();
        QTRY_VERIFY(!rig.bridge.ClientConnected());
        QCOMPARE(rig.view.lines.filter("Client disonnected :").size(), 1);
        auto third = rig.Admit();
        QVERIFY2(third, "the place was not freed");
    }

    void clientThatEndsByAnErrorLeavesLikeAClose_data() {
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("midStream");  // the line streams to the client at full speed
        QTest::newRow("reset by the peer") << true << false;
        QTest::newRow("half-closed by the peer") << false << false;
        QTest::newRow("reset mid-stream") << true << true;
        QTest::newRow("half-closed mid-stream") << false << true;
    }
    void clientThatEndsByAnErrorLeavesLikeAClose() {
        QFETCH(bool, reset);
        QFETCH(bool, midStream);
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        std::optional<LineFeed> stream;
        if (midStream) {
            stream.emplace(rig.pty, 1);
            QVERIFY(ReadFromClient(*client, 256 * 1024).size() >= 256 * 1024);
        } else {
            QVERIFY(rig.pty.Write("some traffic"));
            QCOMPARE(ReadFromClient(*client, 12), QByteArray("some traffic"));
        }
        const int fd = int(client->socketDescriptor());
        if (reset) {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            client->abort();
        } else {
            client->write("last words");
            client->flush();
            ::shutdown(fd, SHUT_WR);
        }
        // A half-closed client is answered until the line falls quiet, at most 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.bridge.ClientConnected(), 10000);
        QVERIFY(rig.view.lines.last().startsWith("Client disonnected :"));
        if (!reset)
            QTRY_COMPARE(rig.pty.Received(), QByteArray("last words"));
        QVERIFY(rig.Admit());
    }

    // A program that closes its connection and opens a new one at once: on the wire the old end
    // comes first, though the loop may see the newcomer first. The newcomer is admitted every
    // time, after the old client's last bytes and its departure line.
    void clientThatComesBackAtOnceIsAdmitted_data() {
        QTest::addColumn<bool>("halfClose");
        QTest::newRow("closes") << false;
        QTest::newRow("ends its side, then closes") << true;
    }
    void clientThatComesBackAtOnceIsAdmitted() {
        QFETCH(bool, halfClose);
        if (!PlatformTellsPeerEnd())
            QSKIP("this build cannot tell a peer's end before Qt reads it (the plain-Qt variant): "
                  "a client that comes back at once may be turned away there");
        BridgeRig rig;
        QVERIFY(rig.Start());
        int previous = ConnectNow(rig.port);
        QVERIFY(previous >= 0);
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
        for (int round = 0; round < 50; ++round) {
            const QByteArray last = "last of " + QByteArray::number(round) + "\n";
            const QByteArray first = "first of " + QByteArray::number(round + 1) + "\n";
            rig.pty.ClearReceived();
            const qsizetype linesBefore = rig.view.lines.size();
            QCOMPARE(::send(previous, last.constData(), last.size(), 0), ssize_t(last.size()));
            if (halfClose)
                ::shutdown(previous, SHUT_WR);
            ::close(previous);
            const int next = ConnectNow(rig.port);
            QVERIFY(next >= 0);
            QCOMPARE(::send(next, first.constData(), first.size(), 0), ssize_t(first.size()));

            QVERIFY2(WaitUntil([&] { return rig.pty.Received() == last + first; }, 5000),
                     qPrintable(QStringLiteral("round %1: the line got \"%2\"")
                                    .arg(round)
                                    .arg(QString::fromLatin1(rig.pty.Received()))));
            QVERIFY2(!ClosedByBridge(next), qPrintable(QStringLiteral("round %1").arg(round)));
            const QStringList lines = rig.view.lines.mid(linesBefore);
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[0].startsWith("Client disonnected :"), qPrintable(lines[0]));
            QVERIFY2(lines[1].startsWith("Client connected :"), qPrintable(lines[1]));
            previous = next;
        }
        ::close(previous);
    }

    void stopDropsTheClientSilentlyAndStartAdmitsAgain() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        rig.bridge.StartStop();
        QCOMPARE(rig.view.lines.last(), QString("TCP/UART Server stopped !!"));
        QVERIFY(!rig.bridge.ClientConnected());
        QVERIFY(Ended(*client));
        QTest::qWait(50);
        QCOMPARE(rig.view.lines.last(), QString("TCP/UART Server stopped !!"));
        QCOMPARE(rig.view.lines.filter("Client disonnected").size(), 0);

        QVERIFY(rig.Start());
        QVERIFY(rig.Admit());
    }
};

QTEST_GUILESS_MAIN(TstAdmission)
#include "tst_admission.moc"

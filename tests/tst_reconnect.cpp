// A program that closes its connection and opens a new one at once, against the real service,
// while other bridges of the same service flood: each newcomer is admitted after the old client's
// last bytes, every time.
#include "bridgerig.h"
#include "servicerun.h"
#include "testpty.h"

#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
QString Section(const QString &name, const QString &serial, quint16 port) {
    return QStringLiteral("[%1]\nserial = %2\ntcp-port = %3\nbind = 127.0.0.1\n")
        .arg(name, serial)
        .arg(port);
}


// A neighbour whose line sends as fast as the pty takes and whose client reads all of it.
struct Flood {
    explicit Flood(quint16 port) : port(port) {}
    bool Begin() {
        client = ConnectClient(port);
        if (!client)
            return false;
        QObject::connect(client.get(), &QTcpSocket::readyRead, client.get(), [this] {
            received += client->readAll().size();
        });
        pty.SetWritable([this] { pty.WriteSome(chunk.constData(), chunk.size()); });
        return true;
    }
    TestPty pty;
    quint16 port;
    std::unique_ptr<QTcpSocket> client;
    QByteArray chunk = PatternBytes(64 * 1024, 7);
    qint64 received = 0;
};
} // namespace

class TstReconnect : public QObject {
    Q_OBJECT
private slots:
    void clientThatComesBackAtOnceIsAdmittedUnderAFlood() {
        if (!PlatformTellsPeerEnd())
            QSKIP("this build cannot tell a peer's end before Qt reads it (the plain-Qt variant): "
                  "a client that comes back at once may be turned away there");
        TestPty line;
        const quint16 port = FreeTcpPort();
        Flood first(FreeTcpPort()), second(FreeTcpPort());
        ServiceRun service(Section("quiet", line.SlavePath(), port) +
                           Section("flood1", first.pty.SlavePath(), first.port) +
                           Section("flood2", second.pty.SlavePath(), second.port));
        QVERIFY2(service.WaitForLine(".*\\[flood2\\] Server TCP.* started.*"), qPrintable(service.Output()));
        QVERIFY2(service.WaitForLine(".*\\[quiet\\] Server TCP.* started.*"), qPrintable(service.Output()));
        QVERIFY(first.Begin());
        QVERIFY(second.Begin());
        QVERIFY(WaitUntil([&] { return first.received > 1 << 20 && second.received > 1 << 20; }, 20000));

        int previous = ConnectNow(port);
        QVERIFY(previous >= 0);
        QVERIFY(service.WaitForLine(".*\\[quiet\\] Client connected :.*"));
        QByteArray expected;
        for (int round = 0; round < 50; ++round) {
            const QByteArray last = "last of " + QByteArray::number(round) + "\n";
            const QByteArray next = "first of " + QByteArray::number(round + 1) + "\n";
            QCOMPARE(::send(previous, last.constData(), last.size(), 0), ssize_t(last.size()));
            ::close(previous);
            previous = ConnectNow(port);
            QVERIFY(previous >= 0);
            QCOMPARE(::send(previous, next.constData(), next.size(), 0), ssize_t(next.size()));
            expected += last + next;
            // A newcomer turned away is closed before its bytes are read: they never reach the line.
            QVERIFY2(WaitUntil([&] { return line.Received() == expected; }, 10000),
                     qPrintable(QStringLiteral("round %1: the line got \"%2\"")
                                    .arg(round)
                                    .arg(QString::fromLatin1(line.Received().right(60)))));
        }
        ::close(previous);
        // The neighbours flooded all along.
        const qint64 before = first.received + second.received;
        QVERIFY(WaitUntil([&] { return first.received + second.received > before + (1 << 20); }, 20000));
        first.pty.SetWritable(nullptr);
        second.pty.SetWritable(nullptr);
    }
};

QTEST_GUILESS_MAIN(TstReconnect)
#include "tst_reconnect.moc"

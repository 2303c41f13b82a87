// The TCP side under strain: connection storms, a client that pauses again and again, a client
// that vanishes without a word, and a thousand Start/Stop cycles.
#include "bridgerig.h"
#include "feeds.h"
#include "platform.h"
#include "processstats.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace processstats;

namespace {

// A network namespace of the test's own, joined to this one by a veth pair, so that a client in
// it can lose its link without a word to the bridge. Removed again with the object.
class VethNamespace {
public:
    VethNamespace() {
        const int id = int(::getpid() % 200000);
        name_ = QStringLiteral("qlstress%1").arg(id);
        hostSide_ = QStringLiteral("qlh%1").arg(id);
        peerSide_ = QStringLiteral("qlp%1").arg(id);
        const QString net = QStringLiteral("10.213.%1.").arg(id % 250);
        hostAddress_ = net + "1";
        peerAddress_ = net + "2";
    }
    ~VethNamespace() {
        Ip({"link", "del", hostSide_});
        Ip({"netns", "del", name_});
    }

    // Empty when it was made; otherwise why not.
    QString Make() {
        if (::geteuid() != 0)
            return QStringLiteral("needs root to make a network namespace");
        if (QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}).isEmpty())
            return QStringLiteral("needs `ip` from iproute2 (scripts/deps.sh installs it)");
        const QList<QStringList> steps = {
            {"netns", "add", name_},
            {"link", "add", hostSide_, "type", "veth", "peer", "name", peerSide_},
            {"link", "set", peerSide_, "netns", name_},
            {"addr", "add", hostAddress_ + "/30", "dev", hostSide_},
            {"link", "set", hostSide_, "up"},
            {"-n", name_, "addr", "add", peerAddress_ + "/30", "dev", peerSide_},
            {"-n", name_, "link", "set", peerSide_, "up"},
            {"-n", name_, "link", "set", "lo", "up"},
        };
        for (const QStringList &step : steps) {
            if (const QString failure = Ip(step); !failure.isEmpty())
                return failure;
        }
        return {};
    }

    // The client's cable pulled: its end of the link goes down, nothing is said to anyone.
    QString Cut() { return Ip({"-n", name_, "link", "set", peerSide_, "down"}); }

    // A socket created inside the namespace and connected to the bridge from there; -1 on failure.
    int ConnectFromInside(quint16 port) const {
        int fd = -1;
        // setns() changes the namespace of the calling thread only: a thread of its own keeps the
        // test's thread where it is. The socket stays in the namespace it was made in.
        std::thread inside([&] {
            const int nsFd = ::open(qPrintable("/run/netns/" + name_), O_RDONLY | O_CLOEXEC);
            if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
                if (nsFd >= 0)
                    ::close(nsFd);
                return;
            }
            ::close(nsFd);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        });
        inside.join();
        if (fd < 0)
            return -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(QHostAddress(hostAddress_).toIPv4Address());
        // The kernel completes the handshake from the listen queue, without the event loop.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    QString PeerAddress() const { return peerAddress_; }

private:
    static QString Ip(const QStringList &arguments) {
        QProcess ip;
        ip.setProcessChannelMode(QProcess::MergedChannels);
        ip.start(QStringLiteral("ip"), arguments);
        if (!ip.waitForFinished(10000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0)
            return "ip " + arguments.join(' ') + ": " + QString::fromLocal8Bit(ip.readAll()).trimmed();
        return {};
    }

    QString name_, hostSide_, peerSide_, hostAddress_, peerAddress_;
};
} // namespace

class TstStressClients : public QObject {
    Q_OBJECT
private slots:
    void connectionStormWhileAClientStreams() {
        const int attempts = UnderSanitizers() ? 500 : 2000;
        constexpr int Wave = 25;
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QTest::qWait(50);
        const int descriptorsBefore = OpenDescriptors();
        const qint64 residentBefore = ResidentKiB();

        StreamChecker atLine(1), atClient(2);
        rig.pty.SetSink([&](const char *data, qsizetype size) { atLine.Consume(data, size); });
        connect(client.get(), &QTcpSocket::readyRead, this, [&] {
            const QByteArray data = client->readAll();
            atClient.Consume(data.constData(), data.size());
        });
        ClientFeed toLine(*client, 1);
        LineFeed toClient(rig.pty, 2);

        int turnedAway = 0, heardAnything = 0;
        QElapsedTimer stormClock;
        stormClock.start();
        for (int started = 0; started < attempts; started += Wave) {
            std::vector<std::unique_ptr<QTcpSocket>> wave;
            std::vector<bool> connected(Wave, false);
            for (int i = 0; i < Wave; ++i) {
                auto &newcomer = wave.emplace_back(std::make_unique<QTcpSocket>());
                connect(newcomer.get(), &QTcpSocket::connected, this, [&, i, socket = newcomer.get()] {
                    connected[i] = true;
                    socket->write("from a newcomer");  // must never reach the line
                });
                newcomer->connectToHost(QHostAddress::LocalHost, rig.port);
            }
            QVERIFY2(WaitUntil([&] {
                         return std::all_of(wave.begin(), wave.end(), [](const auto &s) {
                             return s->state() == QAbstractSocket::UnconnectedState;
                         });
                     }, 20000),
                     "a newcomer was not turned away");
            for (int i = 0; i < Wave; ++i) {
                turnedAway += connected[i] && wave[i]->error() == QAbstractSocket::RemoteHostClosedError;
                heardAnything += wave[i]->bytesAvailable() > 0;
            }
        }

        toLine.SetPaused(true);
        toClient.SetPaused(true);
        QVERIFY(WaitUntil([&] { return atLine.Received() >= toLine.Sent() && atClient.Received() >= toClient.Sent(); }, 20000));
        QVERIFY2(atLine.FirstMismatch() < 0 && atLine.Received() == toLine.Sent(),
                 qPrintable(QString("the line got %1 bytes of %2 sent, first wrong byte at %3")
                                .arg(atLine.Received()).arg(toLine.Sent()).arg(atLine.FirstMismatch())));
        QCOMPARE(atClient.Received(), toClient.Sent());
        QCOMPARE(atClient.FirstMismatch(), -1);
        QCOMPARE(turnedAway, attempts);
        QCOMPARE(heardAnything, 0);
        QCOMPARE(rig.view.lines.filter("Client connected :").size(), 1);
        QCOMPARE(rig.view.lines.filter("Client disonnected :").size(), 0);
        QVERIFY(rig.bridge.ClientConnected());
        QTRY_COMPARE(rig.bridge.ServerSocket1.ActiveConnections(), 1);
        QTRY_COMPARE(rig.bridge.ServerSocket1.children().size(), 1);  // no turned-away leftovers
        QTRY_COMPARE(OpenDescriptors(), descriptorsBefore);
        qInfo("storm: %d newcomers turned away in %.1f s while %lld KiB went to the line and %lld KiB "
              "to the client; descriptors %d -> %d; VmRSS %lld -> %lld KiB",
              turnedAway, stormClock.elapsed() / 1000.0, toLine.Sent() / 1024, toClient.Sent() / 1024, descriptorsBefore,
              OpenDescriptors(), residentBefore, ResidentKiB());
    }

    void clientThatPausesGetsEveryBurstAndMemoryStaysFlat() {
        constexpr int Bursts = 10;
        constexpr qint64 Burst = 4 * MiB - 64 * 1024;  // within the 4 MiB the bridge holds for a client
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);

        bool reading = false;
        std::optional<StreamChecker> atClient;
        connect(client.get(), &QTcpSocket::readyRead, this, [&] {
            if (!reading)
                return;
            const QByteArray data = client->readAll();
            atClient->Consume(data.constData(), data.size());
        });
        qint64 residentAfterFirst = 0;
        for (int burst = 0; burst < Bursts; ++burst) {
            // The client stops taking bytes from its kernel: everything backs up to the bridge.
            reading = false;
            client->setReadBufferSize(4096);
            atClient.emplace(10 + burst);
            LineFeed toClient(rig.pty, 10 + burst, Burst);
            IdleFor(5000);
            QCOMPARE(toClient.Sent(), Burst);  // the line delivered it all meanwhile

            reading = true;
            client->setReadBufferSize(0);
            const QByteArray waiting = client->readAll();
            atClient->Consume(waiting.constData(), waiting.size());
            QVERIFY(WaitUntil([&] { return atClient->Received() >= Burst; }, 20000));
            QCOMPARE(atClient->Received(), Burst);
            QCOMPARE(atClient->FirstMismatch(), -1);
            if (burst == 0)
                residentAfterFirst = ResidentKiB();
        }
        rig.bridge.Tick();
        QCOMPARE(rig.view.lines.filter("too slow").size(), 0);
        const qint64 residentAfterLast = ResidentKiB();
        qInfo("paused client: %d bursts of %lld KiB, VmRSS %lld KiB after the first, %lld KiB after the last",
              Bursts, Burst / 1024, residentAfterFirst, residentAfterLast);
        // 1 MiB of slack: even with the allocator's free memory given back, a few pages stay
        // touched depending on where the queue's chunks landed (measured: under 100 KiB). A queue
        // kept per burst would be 4 MiB each.
        if (!UnderSanitizers())
            QVERIFY2(residentAfterLast <= residentAfterFirst + 1024, "memory grew with every burst");
    }

    void vanishedClientIsNoticedAndItsPlaceFreed_data() {
        QTest::addColumn<bool>("lineStreams");
        QTest::newRow("silent line") << false;
        QTest::newRow("line streaming to the client") << true;
    }
    void vanishedClientIsNoticedAndItsPlaceFreed() {
        QFETCH(bool, lineStreams);
        if (!platform::TellsUnacknowledged())
            QSKIP("Linux only: the keepalive timing and the age of unacknowledged bytes are Linux "
                  "socket options, which the plain-Qt variant does without");
        VethNamespace net;
        if (const QString why = net.Make(); !why.isEmpty())
            QSKIP(qPrintable("cannot make a network namespace for the vanishing client: " + why));
        BridgeRig rig;
        rig.bridge.Timer1.start();  // the tick releases a client that no longer acknowledges
        QVERIFY(rig.Start());
        const int fd = net.ConnectFromInside(rig.port);
        QVERIFY2(fd >= 0, "the client in the namespace could not connect");
        QTcpSocket vanishing;
        QVERIFY(vanishing.setSocketDescriptor(fd));
        QTRY_VERIFY(rig.bridge.ClientConnected());
        QVERIFY2(rig.view.lines.last().contains("/" + net.PeerAddress() + " "), qPrintable(rig.view.lines.last()));

        // A device that prints a little all the time keeps unacknowledged bytes on the way.
        QTimer printer;
        connect(&printer, &QTimer::timeout, this, [&] { rig.pty.Write(QByteArray(512, 'p')); });
        if (lineStreams)
            printer.start(100);
        QTest::qWait(500);
        QVERIFY(rig.bridge.ClientConnected());

        QElapsedTimer clock;
        clock.start();
        QVERIFY2(net.Cut().isEmpty(), "could not cut the link");
        QVERIFY2(QTest::qWaitFor([&] { return !rig.bridge.ClientConnected(); }, 60000),
                 "the vanished client still holds the place after a minute");
        const qint64 detectionMs = clock.elapsed();
        QVERIFY2(rig.view.lines.last().startsWith("Client disonnected :"), qPrintable(rig.view.lines.last()));
        QVERIFY(rig.view.lines.last().contains("/" + net.PeerAddress() + " "));
        qInfo("vanished client (%s) noticed after %.1f s", lineStreams ? "line streaming" : "silent line",
              detectionMs / 1000.0);

        auto next = rig.Admit();
        QVERIFY2(next, "the next client was not admitted");
        QVERIFY(rig.pty.Write("to the next client"));
        QByteArray got;
        QVERIFY(WaitUntil([&] { return (got += next->readAll()).contains("to the next client"); }, 5000));
        vanishing.abort();
    }

    void clientThatAnswersButDoesNotReadKeepsItsPlace() {
        // The bound on unacknowledged bytes must not evict a live client that merely stopped
        // reading: its kernel keeps acknowledging with a closed window.
        BridgeRig rig;
        rig.bridge.Timer1.start();
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        client->setReadBufferSize(4096);
        QTimer printer;
        connect(&printer, &QTimer::timeout, this, [&] { rig.pty.Write(QByteArray(16 * 1024, 'p')); });
        printer.start(100);
        IdleFor(40000);
        printer.stop();
        QVERIFY2(rig.bridge.ClientConnected(), "a client that only stopped reading lost its place");
        QCOMPARE(rig.view.lines.filter("Client disonnected").size(), 0);
        QVERIFY(client->state() == QAbstractSocket::ConnectedState);
    }

    void thousandStartStopCyclesWithClientsInBetween() {
        const int cycles = UnderSanitizers() ? 200 : 1000;
        BridgeRig rig;
        int descriptorsAfterFirst = 0;
        qint64 residentAfterFirst = 0;
        const int childrenBefore = int(rig.bridge.ServerSocket1.children().size());
        QElapsedTimer clock;
        clock.start();
        for (int cycle = 0; cycle < cycles; ++cycle) {
            QVERIFY2(rig.Start(), qPrintable(rig.view.lines.last()));
            QTcpSocket admitted, turnedAway;
            admitted.connectToHost(QHostAddress::LocalHost, rig.port);
            QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
            if (cycle % 2 == 0) {
                turnedAway.connectToHost(QHostAddress::LocalHost, rig.port);
                QVERIFY(WaitUntil([&] { return turnedAway.state() == QAbstractSocket::UnconnectedState; }, 5000));
            }
            if (cycle % 3 == 0) {
                // Sometimes the client leaves first, sometimes Stop ends it. A client that
                // closes in order is kept for the line's last answer (half a second of quiet),
                // so most leave by reset and every thirtieth by an orderly close.
                if (cycle % 30 == 0) {
                    admitted.disconnectFromHost();
                } else {
                    const linger abortive{1, 0};
                    ::setsockopt(int(admitted.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                                 sizeof abortive);
                    admitted.abort();
                }
                QVERIFY(WaitUntil([&] { return !rig.bridge.ClientConnected(); }, 5000));
            }
            rig.bridge.StartStop();
            QVERIFY(!rig.bridge.Running());
            QVERIFY(WaitUntil([&] { return admitted.state() == QAbstractSocket::UnconnectedState; }, 5000));
            if (cycle == 0) {
                WaitUntil([] { return false; }, 50);
                descriptorsAfterFirst = OpenDescriptors();
                residentAfterFirst = ResidentKiB();
            }
        }
        QTRY_COMPARE(int(rig.bridge.ServerSocket1.children().size()), childrenBefore);
        QTRY_COMPARE(OpenDescriptors(), descriptorsAfterFirst);
        const qint64 residentAtEnd = ResidentKiB();
        QCOMPARE(rig.view.lines.last(), QString("TCP/UART Server stopped !!"));
        qInfo("%d Start/Stop cycles in %.1f s; descriptors %d -> %d; VmRSS %lld -> %lld KiB", cycles,
              clock.elapsed() / 1000.0, descriptorsAfterFirst, OpenDescriptors(), residentAfterFirst,
              residentAtEnd);
        // 1 MiB of slack for the allocator; a leak of one connection or listener per cycle would
        // be several MiB over a thousand cycles.
        if (!UnderSanitizers())
            QVERIFY2(residentAtEnd <= residentAfterFirst + 1024, "memory grew with the cycles");
    }
};

QTEST_GUILESS_MAIN(TstStressClients)
#include "tst_stress_clients.moc"

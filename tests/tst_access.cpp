// Who may connect, on the bridge with real sockets: the allow-list from bound loopback source
// addresses and over IPv6, and the rules for a newcomer while the place is taken.
#include "bridgerig.h"

#include <QHostInfo>
#include <QRegularExpression>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Matches the HH:MM:SS time that ends each log line.
const QString Stamp = QStringLiteral("\\d\\d:\\d\\d:\\d\\d");

// A client of the bridge from a local source address the test chooses. The connection comes up
// in the kernel before the bridge decides, so the client may write before it is closed.
std::unique_ptr<QTcpSocket> ConnectFrom(const QString &source, const QHostAddress &to,
                                        quint16 port) {
    auto client = std::make_unique<QTcpSocket>();
    if (!client->bind(QHostAddress(source)))
        return nullptr;
    client->connectToHost(to, port);
    if (!client->waitForConnected(5000))
        return nullptr;
    return client;
}

bool Ended(QTcpSocket &client) {
    return WaitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 5000);
}

bool HasLine(const QStringList &lines, const QString &pattern) {
    // Anchored at both ends, so the pattern must match a whole line and not just part of one.
    const QRegularExpression line(QStringLiteral("^") + pattern + QStringLiteral("$"));
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &l) { return line.match(l).hasMatch(); });
}

QString ClientLine(const QString &what, const QString &address) {
    return what + QRegularExpression::escape(QHostInfo::localHostName() + u'/' + address) + u' ' +
           Stamp;
}

void SetAccess(BridgeRig &rig, const QString &allow,
               TAccessSettings::WhenBusy whenBusy = TAccessSettings::WhenBusy::Refuse) {
    TAccessSettings settings;
    // The tests pass an empty list where any local client must get in.
    settings.allow = *ParseAllowList(allow);
    settings.whenBusy = whenBusy;
    rig.bridge.SetAccess(settings);
}

// A client whose kernel takes only a little before TCP holds the bridge back. The buffer is set
// before connecting: shrinking it on a live connection makes the kernel drop segments.
std::unique_ptr<QTcpSocket> ConnectSlowReader(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto client = std::make_unique<QTcpSocket>();
    // With a one-byte buffer Qt takes almost nothing from the kernel, so the small kernel buffer
    // fills and TCP flow control reaches the bridge.
    client->setReadBufferSize(1);
    // The socket adopts the already connected descriptor and closes it when it closes.
    client->setSocketDescriptor(fd);
    return client;
}
} // namespace

class TstAccess : public QObject {
    Q_OBJECT
private slots:
    void peersOutsideTheListAreClosedAndSendNothing() {
        BridgeRig rig;
        SetAccess(rig, "127.0.0.2");
        QVERIFY(rig.Start());

        auto stranger = ConnectFrom("127.0.0.3", QHostAddress::LocalHost, rig.port);
        QVERIFY2(stranger, "127.0.0.3 could not reach 127.0.0.1");
        stranger->write("from a stranger");
        QVERIFY(Ended(*stranger));
        QVERIFY(!rig.bridge.ClientConnected());
        QVERIFY2(HasLine(rig.view.lines, "Client refused :127\\.0\\.0\\.3 " + Stamp),
                 qPrintable(rig.view.lines.join('\n')));

        auto listed = ConnectFrom("127.0.0.2", QHostAddress::LocalHost, rig.port);
        QVERIFY(listed);
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
        QVERIFY(HasLine(rig.view.lines, ClientLine("Client connected :", "127.0.0.2")));

        // A stranger arriving while the place is taken neither takes it nor frees it.
        auto another = ConnectFrom("127.0.0.3", QHostAddress::LocalHost, rig.port);
        QVERIFY(another);
        another->write("from another stranger");
        QVERIFY(Ended(*another));
        QVERIFY(rig.bridge.ClientConnected());

        QVERIFY(WriteFromClient(*listed, "from the listed client"));
        // 22 is the length of "from the listed client". RunFor then gives stray bytes from the
        // strangers time to arrive, so the exact comparison shows that none got through.
        QVERIFY(WaitUntil([&] { return rig.pty.Received().size() >= 22; }, 5000));
        RunFor(100);
        QCOMPARE(rig.pty.Received(), QByteArray("from the listed client"));
        QVERIFY(rig.pty.Write("back"));
        QCOMPARE(ReadFromClient(*listed, 4), QByteArray("back"));
        // The listed client stayed on, so no departure line was written.
        QCOMPARE(rig.view.lines.filter("Client disonnected").size(), 0);
    }

    void aStormOfRefusalsIsOneLinePerSecond() {
        BridgeRig rig;
        SetAccess(rig, "127.0.0.2");
        QVERIFY(rig.Start());
        constexpr int storm = 25;
        // 25 refusals from one address in quick succession.
        for (int i = 0; i < storm; ++i) {
            auto stranger = ConnectFrom("127.0.0.3", QHostAddress::LocalHost, rig.port);
            QVERIFY(stranger);
            stranger->write("x");
            QVERIFY(Ended(*stranger));
        }
        // Only the first refusal is logged straight away.
        QCOMPARE(rig.view.lines.filter("Client refused :").size(), 1);
        // Tick writes the summary of the refusals that were held back: with a storm of 25, "(24
        // more not shown)".
        rig.bridge.Tick();
        QVERIFY2(
            HasLine(rig.view.lines,
                    QStringLiteral("Client refused :127\\.0\\.0\\.3 %1 \\(%2 more not shown\\)")
                        .arg(Stamp)
                        .arg(storm - 1)),
            qPrintable(rig.view.lines.join('\n')));
        QVERIFY(rig.pty.Received().isEmpty());
    }

    void ipv6ListenerAndAllowList() {
        BridgeRig rig;
        rig.bridge.ServerSocket1.SetBindAddress(QHostAddress::LocalHostIPv6);
        SetAccess(rig, "::1");
        // Start fails when the kernel has no IPv6 loopback, and the test is skipped instead of
        // failing.
        if (!rig.Start())
            QSKIP("no IPv6 loopback here (the kernel has IPv6 disabled)");
        auto client = ConnectFrom("::1", QHostAddress::LocalHostIPv6, rig.port);
        QVERIFY(client);
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
        QVERIFY2(HasLine(rig.view.lines, ClientLine("Client connected :", "::1")),
                 qPrintable(rig.view.lines.join('\n')));
        QVERIFY(rig.pty.Write("over IPv6"));
        QCOMPARE(ReadFromClient(*client, 9), QByteArray("over IPv6"));
    }

    void dualStackListenerShowsAndMatchesIPv4PeersAsIPv4() {
        BridgeRig rig;
        // On a listener bound to Any, IPv4 peers can arrive as v4-mapped IPv6 addresses; the
        // checks below need them shown and matched as plain 127.0.0.x.
        rig.bridge.ServerSocket1.SetBindAddress(QHostAddress::Any);
        SetAccess(rig, "127.0.0.2,::1");
        QVERIFY(rig.Start());

        auto stranger = ConnectFrom("127.0.0.3", QHostAddress::LocalHost, rig.port);
        QVERIFY(stranger);
        stranger->write("from a stranger");
        QVERIFY(Ended(*stranger));
        QVERIFY(HasLine(rig.view.lines, "Client refused :127\\.0\\.0\\.3 " + Stamp));

        auto listed = ConnectFrom("127.0.0.2", QHostAddress::LocalHost, rig.port);
        QVERIFY(listed);
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
        QVERIFY2(HasLine(rig.view.lines, ClientLine("Client connected :", "127.0.0.2")),
                 qPrintable(rig.view.lines.join('\n')));
        QVERIFY(rig.pty.Received().isEmpty());
    }

    void replaceHandsThePlaceToTheNewcomer() {
        BridgeRig rig;
        SetAccess(rig, "", TAccessSettings::WhenBusy::Replace);
        QVERIFY(rig.Start());
        auto first = rig.Admit();
        QVERIFY(first);
        QVERIFY(WriteFromClient(*first, "last words"));
        // Waiting until the first client's bytes reach the pty keeps them from being lost when the
        // second client replaces it.
        QVERIFY(WaitUntil([&] { return rig.pty.Received() == "last words"; }, 5000));

        auto second = ConnectClient(rig.port);
        QVERIFY(second);
        QVERIFY(Ended(*first));
        // Two connected lines: one for the first client and one for the newcomer.
        QVERIFY(WaitUntil([&] { return rig.view.lines.filter("Client connected :").size() == 2; },
                          5000));
        const QStringList lines = rig.view.lines;
        QCOMPARE(lines.filter("Client disonnected :").size(), 1);
        // The departure is told before the arrival.
        QVERIFY(lines.indexOf(QRegularExpression("^Client disonnected :.*")) <
                lines.lastIndexOf(QRegularExpression("^Client connected :.*")));

        QVERIFY(rig.pty.Write("to the newcomer"));
        QCOMPARE(ReadFromClient(*second, 15), QByteArray("to the newcomer"));
        QVERIFY(WriteFromClient(*second, "+new"));
        // Received() is never cleared, so the newcomer's bytes follow the first client's.
        QVERIFY(WaitUntil([&] { return rig.pty.Received() == "last words+new"; }, 5000));
    }

    void observersSeeTheLineAndAreNotHeard() {
        BridgeRig rig;
        SetAccess(rig, "", TAccessSettings::WhenBusy::Observe);
        QVERIFY(rig.Start());
        auto admitted = rig.Admit();
        QVERIFY(admitted);
        std::vector<std::unique_ptr<QTcpSocket>> observers;
        // The observer limit is filled alongside the admitted client.
        for (int i = 0; i < TAccessPolicy::MaxObservers; ++i) {
            observers.push_back(ConnectClient(rig.port));
            QVERIFY(observers.back());
        }
        QVERIFY(
            WaitUntil([&] { return rig.bridge.Observers() == TAccessPolicy::MaxObservers; }, 5000));
        QCOMPARE(
            rig.view.lines
                .filter(QRegularExpression(ClientLine("^Observer connected :", "127.0.0.1") + "$"))
                .size(),
            TAccessPolicy::MaxObservers);

        // The ninth is closed and is no observer.
        auto ninth = ConnectClient(rig.port);
        // The bridge may close the extra client before its connect completes, which makes
        // ConnectClient return nullptr; in either case the observer count must not change.
        if (ninth)
            QVERIFY(Ended(*ninth));
        QCOMPARE(rig.bridge.Observers(), TAccessPolicy::MaxObservers);

        for (auto &observer : observers)
            observer->write("from an observer");
        QVERIFY(WriteFromClient(*admitted, "from the admitted client"));
        // 24 is the length of "from the admitted client"; RunFor leaves time for any observer
        // bytes to arrive, so the exact comparison shows that none were forwarded.
        QVERIFY(WaitUntil([&] { return rig.pty.Received().size() >= 24; }, 5000));
        RunFor(100);
        QCOMPARE(rig.pty.Received(), QByteArray("from the admitted client"));

        QVERIFY(rig.pty.Write("to everyone"));
        // 11 is the length of "to everyone", which every connection gets.
        QCOMPARE(ReadFromClient(*admitted, 11), QByteArray("to everyone"));
        for (auto &observer : observers)
            QCOMPARE(ReadFromClient(*observer, 11), QByteArray("to everyone"));

        observers.front()->disconnectFromHost();
        QVERIFY(WaitUntil([&] { return rig.bridge.Observers() == TAccessPolicy::MaxObservers - 1; },
                          5000));
        QVERIFY(HasLine(rig.view.lines, ClientLine("Observer disconnected :", "127.0.0.1")));

        // The admitted client leaves: the next newcomer takes the place, observers stay observers.
        admitted->disconnectFromHost();
        QVERIFY(WaitUntil([&] { return !rig.bridge.ClientConnected(); }, 5000));
        QVERIFY(rig.pty.Write("while nobody is admitted"));
        // With nobody admitted, observers still get what the line sends; 24 is the length of the
        // text.
        QCOMPARE(ReadFromClient(*observers.back(), 24), QByteArray("while nobody is admitted"));
        auto next = rig.Admit();
        QVERIFY(next);
        // The newcomer becomes the admitted client, not an observer, so the observer count stays
        // the same.
        QCOMPARE(rig.bridge.Observers(), TAccessPolicy::MaxObservers - 1);
        QVERIFY(WriteFromClient(*next, "+next"));
        QVERIFY(
            WaitUntil([&] { return rig.pty.Received() == "from the admitted client+next"; }, 5000));
    }

    void aSlowObserverLosesOnlyItsOwnBytes() {
        BridgeRig rig;
        SetAccess(rig, "", TAccessSettings::WhenBusy::Observe);
        QVERIFY(rig.Start());
        auto admitted = rig.Admit();
        QVERIFY(admitted);
        auto slow = ConnectSlowReader(rig.port);
        QVERIFY(slow);
        QVERIFY(WaitUntil([&] { return rig.bridge.Observers() == 1; }, 5000));

        // Far beyond the observer's queue and what the kernel holds for it.
        const QByteArray stream = PatternBytes(12 * 1024 * 1024, 11);
        QByteArray got;
        bool written = false;
        qsizetype offset = 0;
        // Each pass writes up to 64 KiB without blocking and empties the admitted client, so the
        // admitted side never backs up; the wait ends when all 12 MiB have been written and
        // received, within 60 s.
        QVERIFY(WaitUntil(
            [&] {
                if (offset < stream.size()) {
                    const qsizetype put =
                        rig.pty.WriteSome(stream.constData() + offset,
                                          std::min<qsizetype>(64 * 1024, stream.size() - offset));
                    if (put > 0)
                        offset += put;
                }
                written = offset == stream.size();
                got += admitted->readAll();
                return written && got.size() >= stream.size();
            },
            60000));
        QCOMPARE(got.size(), stream.size());
        QVERIFY(got == stream);
        // The second connection is the slow observer. Its queue is not empty but stays within
        // ObserverQueueBytes, so it dropped bytes instead of holding back the admitted client.
        const TClientConnection *observer = rig.bridge.ServerSocket1.Connection(1);
        QVERIFY(observer && observer != rig.bridge.AdmittedClient());
        QVERIFY(observer->BytesToSend() > 0);
        QVERIFY(observer->BytesToSend() <= TAccessPolicy::ObserverQueueBytes);

        // Tick writes the drop summary. Exactly one observer drop line, no "client too slow" line
        // and an observer that is still connected show that only the observer lost bytes.
        rig.bridge.Tick();
        const QRegularExpression dropLine(
            "^TCP observer 127\\.0\\.0\\.1 too slow: (\\d+) bytes dropped " + Stamp + "$");
        const QStringList drops = rig.view.lines.filter(dropLine);
        QVERIFY2(drops.size() == 1, qPrintable(rig.view.lines.join('\n')));
        QVERIFY(rig.view.lines.filter("TCP client too slow").isEmpty());
        QCOMPARE(rig.bridge.Observers(), 1);

        // What the observer still gets and what it lost add up to the stream.
        const qint64 dropped = dropLine.match(drops.first()).captured(1).toLongLong();
        // Lifting the one-byte limit lets the observer read everything that is still queued for
        // it.
        slow->setReadBufferSize(0);
        qint64 observed = 0;
        QVERIFY(WaitUntil(
            [&] { return (observed += slow->readAll().size()) + dropped >= stream.size(); },
            20000));
        // One more read after a pause catches late bytes, so the final comparison also fails when
        // the sum goes above the stream size.
        RunFor(100);
        observed += slow->readAll().size();
        QCOMPARE(observed + dropped, stream.size());
    }
};

QTEST_GUILESS_MAIN(TstAccess)
#include "tst_access.moc"

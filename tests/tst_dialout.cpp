// A bridge that calls home, against a server on loopback (a QTcpServer of the test, or openssl
// s_server for TLS) and a pseudo-terminal for the device: bytes both ways, the hello first on
// every connection, connecting again after the server drops it or is down at the start, the
// data mode, what the line said while no connection was up, TLS, and the options.
#include "bridgeoptions.h"
#include "bridgerig.h"
#include "bridgestatus.h"
#include "headlessbridge.h"
#include "servicerun.h"

#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {
// The server the bridge calls: keeps every connection it accepts.
struct FarServer {
    // The test's far end of the dial-out, listening on loopback only.
    QTcpServer server;
    // Every socket accepted, in order of arrival; Next() indexes into it.
    QList<QTcpSocket *> accepted;

    // Port 0 picks any free port; a fixed port lets a test start listening where the bridge is
    // already calling.
    bool Listen(quint16 port = 0) {
        if (!server.listen(QHostAddress::LocalHost, port))
            return false;
        // One signal may cover several pending connections, so it takes them all.
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                accepted.append(socket);
        });
        return true;
    }
    quint16 Port() const { return server.serverPort(); }
    // The connection after the first `count`, once it comes; nullptr when it does not in time.
    QTcpSocket *Next(qsizetype count, int timeoutMs = 10000) {
        // Next(0) is the first connection and Next(1) the second; it waits until the list is
        // longer than count.
        if (!WaitUntil([&] { return accepted.size() > count; }, timeoutMs))
            return nullptr;
        return accepted[count];
    }
};

// Settings from option names and values, read by the option table as the command line reads
// them.
TBridgeSettings Settings(const QList<std::pair<QString, QString>> &options) {
    // An unknown option or a refused value stops the whole run with qFatal, since each value
    // passed here is meant to be valid.
    TBridgeSettings settings;
    for (const auto &[name, value] : options) {
        const TOption *option = FindBridgeOption(name);
        if (!option)
            qFatal("no option %s", qPrintable(name));
        if (const QString error = option->apply(settings, value); !error.isEmpty())
            qFatal("--%s %s", qPrintable(name), qPrintable(error));
    }
    return settings;
}

QString Target(quint16 port) { return QStringLiteral("127.0.0.1:%1").arg(port); }

// Every byte the socket got within the time, until it holds at least size.
QByteArray Got(QTcpSocket &socket, qsizetype size) { return ReadFromClient(socket, size, 10000); }

// Counts lines starting with the text; QStringList::filter, used elsewhere, matches anywhere in a
// line.
qsizetype CountLines(const QStringList &lines, const QString &start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const QString &line) { return line.startsWith(start); });
}

// The dial-out's own record: failures, nextTrySeconds, connections, dormant, tls and failure, as
// the slots below read them.
TDialOutStatus DialStatus(const TBridge &bridge) { return bridge.DialOut()->Status(); }
} // namespace

// dir_ holds the keys and certificates made in initTestCase; when openssl_ is empty none are made
// and tls() is skipped.
class TDialOutTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString openssl_;

    QString File(const QString &name) const { return dir_.filePath(name); }

    // Runs in dir_, so bare file names land there; true only for a normal exit with code 0 within
    // 30 s.
    bool OpenSsl(const QStringList &arguments) {
        QProcess run;
        run.setWorkingDirectory(dir_.path());
        run.start(openssl_, arguments);
        return run.waitForFinished(30000) && run.exitStatus() == QProcess::NormalExit &&
               run.exitCode() == 0;
    }
    // A key and a certificate for the common name, signed by the authority ca (self-signed
    // when ca is empty).
    bool MakeCertificate(const QString &name, const QString &ca = {}) {
        // An unencrypted P-256 key in NAME.key, with NAME as the subject's common name.
        const QStringList newKey = {
            "-newkey",    "ec",      "-pkeyopt",    "ec_paramgen_curve:prime256v1",
            "-nodes",     "-keyout", name + ".key", "-subj",
            "/CN=" + name};
        // Self-signed, for an authority, valid two days.
        if (ca.isEmpty())
            return OpenSsl(QStringList{"req", "-x509", "-days", "2", "-out", name + ".pem"} +
                           newKey);
        // A signing request, then a certificate signed with the authority's key; -CAcreateserial
        // makes the serial file the first time.
        return OpenSsl(QStringList{"req", "-out", name + ".csr"} + newKey) &&
               OpenSsl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                        ca + ".key", "-CAcreateserial", "-days", "2", "-out", name + ".pem"});
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        openssl_ = QStandardPaths::findExecutable("openssl");
        if (!openssl_.isEmpty()) {
            // The authority comes first, because the next two certificates are signed by it.
            QVERIFY(MakeCertificate("test-ca"));
            QVERIFY(MakeCertificate("localhost", "test-ca"));
            QVERIFY(MakeCertificate("device", "test-ca"));
            // An authority unrelated to test-ca, used to check that the bridge refuses a server it
            // did not sign.
            QVERIFY(MakeCertificate("rogue-ca"));
        }
    }

    void relaysBothWaysAfterTheHello() {
        FarServer far;
        QVERIFY(far.Listen());
        BridgeRig rig;
        rig.bridge.Apply(
            Settings({{"connect-out", Target(far.Port())}, {"connect-hello", "51:55:41:59 00ff"}}));
        QVERIFY(rig.Start());
        // The startup line names the target instead of a listening port.
        QCOMPARE(
            rig.view.lines.filter("Dial-out TCP(" + Target(far.Port()) + ") <--> UART(").size(), 1);
        QTcpSocket *server = far.Next(0);
        QVERIFY(server);
        const QByteArray hello = QByteArray::fromHex("5155415900ff");
        // The hello must arrive before any byte from the line.
        QCOMPARE(Got(*server, hello.size()), hello);
        // The outgoing connection counts as the bridge's client, once the hello is out.
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
        const TBridgeStatus status = BridgeStatus(rig.bridge, false);
        QCOMPARE(StateKey(status.state), "client");
        QVERIFY2(StateText(status).startsWith("connected to " + Target(far.Port()) + " since "),
                 qPrintable(StateText(status)));
        QCOMPARE(StatusJson(status)["connect_out"].toObject()["connected"].toBool(), true);

        // 200000 bytes each way, with a different pattern in each direction, so a byte sent the
        // wrong way would show.
        const QByteArray fromLine = PatternBytes(200000, 1);
        QVERIFY(rig.pty.Write(fromLine));
        QCOMPARE(Got(*server, fromLine.size()), fromLine);
        const QByteArray fromServer = PatternBytes(200000, 2);
        QVERIFY(WriteFromClient(*server, fromServer));
        QVERIFY(WaitUntil([&] { return rig.pty.Received().size() >= fromServer.size(); }, 10000));
        QCOMPARE(rig.pty.Received(), fromServer);
        // One connection, counted as one admission.
        QCOMPARE(rig.bridge.Counters().admissions, 1);

        // Stopped, the window's caption still names where it calls, not a listener.
        rig.bridge.StartStop();
        QCOMPARE(rig.view.windowCaption, "Dial-out TCP(" + Target(far.Port()) + ") <--> UART(" +
                                             rig.pty.SlavePath() + ") stopped !!");
    }

    // The server is down at the start: each failure doubles the pause, the reason is said
    // once, and once the server listens the bridge is there with its hello.
    void downAtStartBacksOffThenConnects() {
        // Free, and nobody listens there, so each attempt is refused.
        const quint16 port = FreeTcpPort();
        BridgeRig rig;
        rig.bridge.Apply(Settings({{"connect-out", Target(port)}, {"connect-hello", "4849"}}));
        QVERIFY(rig.Start());
        const QString failed = "Dial-out to " + Target(port) + " failed (Connection refused)";
        // The pause doubles from 1 s: after the first failure the next try is in 1 s, after the
        // second in 2 s.
        for (const int pause : {1, 2}) {
            QVERIFY(WaitUntil([&] { return DialStatus(rig.bridge).failures == pause; }, 10000));
            const TBridgeStatus status = BridgeStatus(rig.bridge, false);
            QCOMPARE(StateKey(status.state), "connecting");
            QCOMPARE(status.dialOut->nextTrySeconds, pause);
            QCOMPARE(StateText(status),
                     "not connected to " + Target(port) +
                         QStringLiteral(" (Connection refused), next try in %1 s").arg(pause));
            QCOMPARE(StatusJson(status)["connect_out"].toObject()["next_try_seconds"].toInt(),
                     pause);
        }
        // Two failures, but the reason is logged once, on the first.
        QCOMPARE(CountLines(rig.view.lines, failed), 1);
        QVERIFY(rig.view.lines.filter(failed).first().contains("next try in 1 s"));

        FarServer far;
        // The bridge keeps calling the same port, and now it answers.
        QVERIFY(far.Listen(port));
        QTcpSocket *server = far.Next(0);
        QVERIFY(server);
        QCOMPARE(Got(*server, 2), "HI");
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
        // After the second failure the pause is 2 s; another attempt may fail before Listen, so 2
        // or 3 failures are allowed.
        QCOMPARE(rig.view.lines
                     .filter(QRegularExpression("^Dial-out to " +
                                                QRegularExpression::escape(Target(port)) +
                                                " connected after [23] failed attempts"))
                     .size(),
                 1);
        // A connection clears the failure count.
        QCOMPARE(DialStatus(rig.bridge).failures, 0);
    }

    // The server drops the connection: the bridge says why, calls again, says its hello first,
    // and gives the new connection what the line said meanwhile (kept in the backlog), never
    // what the connection before had.
    void dropReconnectsWithWhatWasMissed() {
        FarServer far;
        QVERIFY(far.Listen());
        BridgeRig rig;
        rig.bridge.Apply(Settings(
            {{"connect-out", Target(far.Port())}, {"connect-hello", "4849"}, {"backlog", "4"}}));
        QVERIFY(rig.Start());
        QTcpSocket *first = far.Next(0);
        QVERIFY(first);
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
        QVERIFY(rig.pty.Write("one\n"));
        // 2 bytes of hello and 4 from the line.
        QCOMPARE(Got(*first, 6), "HIone\n");

        first->close();
        QVERIFY(WaitUntil([&] { return !rig.bridge.ClientConnected(); }, 10000));
        QCOMPARE(CountLines(rig.view.lines, "Dial-out to " + Target(far.Port()) +
                                                " lost (The remote host closed the connection)"),
                 1);
        // After a loss the pause starts again at 1 s.
        QCOMPARE(DialStatus(rig.bridge).nextTrySeconds, 1);
        QVERIFY(rig.pty.Write("two\n"));
        // All four bytes of "two\n" were sent while no connection was up and are counted as
        // dropped, yet the backlog keeps them.
        QVERIFY(WaitUntil([&] { return rig.bridge.Counters().droppedNoClient == 4; }, 5000));

        QTcpSocket *second = far.Next(1);
        QVERIFY(second);
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 5000));
        QVERIFY(rig.pty.Write("three\n"));
        // 14 = 2 of hello + 4 from the backlog + 6 new; "one\n", sent on the first connection,
        // must not come again.
        QCOMPARE(Got(*second, 14), "HItwo\nthree\n");
        // Gives the bridge time to send more, so the check below would catch duplicates.
        RunFor(200);
        QCOMPARE(second->bytesAvailable(), 0);
        QCOMPARE(rig.bridge.Counters().backlogSent, 4);
        QCOMPARE(DialStatus(rig.bridge).connections, 2);
        QCOMPARE(CountLines(rig.view.lines, "Dial-out to " + Target(far.Port()) + " connected "),
                 1);
    }

    // With --rfc2217 the bridge speaks Telnet to its server, after the hello.
    void helloGoesBeforeTelnet() {
        FarServer far;
        QVERIFY(far.Listen());
        BridgeRig rig;
        rig.bridge.Apply(Settings(
            {{"connect-out", Target(far.Port())}, {"connect-hello", "4849"}, {"rfc2217", "true"}}));
        QVERIFY(rig.Start());
        QTcpSocket *server = far.Next(0);
        QVERIFY(server);
        // The hello, then 0xff, Telnet's IAC byte that opens negotiation.
        const QByteArray first = Got(*server, 3);
        QCOMPARE(first.left(3), QByteArray("HI\xff"));
    }

    // connect-when data: no connection until the line sends; the bytes that woke it arrive
    // after the hello; the idle timeout closes it and the next bytes call again.
    void dataModeConnectsWhenTheLineSends() {
        FarServer far;
        QVERIFY(far.Listen());
        BridgeRig rig;
        rig.bridge.Apply(Settings({{"connect-out", Target(far.Port())},
                                   {"connect-hello", "4142"},
                                   {"connect-when", "data"},
                                   {"idle-timeout", "1"}}));
        QVERIFY(rig.Start());
        // With no data from the line nothing is dialled, even after 300 ms.
        RunFor(300);
        QCOMPARE(far.accepted.size(), 0);
        QCOMPARE(StateText(BridgeStatus(rig.bridge, false)),
                 "not connected to " + Target(far.Port()) + ", connects when the line sends");

        QVERIFY(rig.pty.Write("wake"));
        QTcpSocket *first = far.Next(0);
        QVERIFY(first);
        // The bytes that woke the dial-out come after the hello ("AB"), not lost.
        QCOMPARE(Got(*first, 6), "ABwake");
        // Held for the coming connection, so none are counted as dropped.
        QCOMPARE(rig.bridge.Counters().droppedNoClient, 0);

        // The idle timeout ends the connection from the bridge's side.
        QVERIFY(
            WaitUntil([&] { return first->state() == QAbstractSocket::UnconnectedState; }, 10000));
        QVERIFY(WaitUntil([&] { return DialStatus(rig.bridge).dormant; }, 10000));
        QCOMPARE(CountLines(rig.view.lines, "Client idle for 1 s, ending it :"), 1);
        // After an idle close the bridge stays dormant and does not dial again.
        QCOMPARE(far.accepted.size(), 1);

        QVERIFY(rig.pty.Write("again"));
        QTcpSocket *second = far.Next(1);
        QVERIFY(second);
        QCOMPARE(Got(*second, 7), "ABagain");
    }

    // The real program against socat as the server, killed and started again: the hello first
    // on each connection, and what the server received neither doubled nor out of order.
    void programCallsSocatAgainAfterItIsKilled() {
        const QString socat = QStandardPaths::findExecutable("socat");
        if (socat.isEmpty())
            QSKIP("needs socat (scripts/deps.sh installs it)");
        TestPty pty;
        const quint16 port = FreeTcpPort();
        // One connection, what it brings printed.
        const auto serve = [&] {
            // socat -u copies one way, from the TCP connection to its stdout; reuseaddr lets the
            // second server bind the same port right after the first is killed.
            auto server = std::make_unique<QProcess>();
            server->start(socat,
                          {"-u", QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                           "STDOUT"});
            return server;
        };
        // Collects stdout until size bytes or 10 s, then returns what it has, so a short result
        // shows in the compare.
        const auto printed = [](QProcess &server, qsizetype size) {
            QByteArray out;
            (void)WaitUntil(
                [&] {
                    out += server.readAllStandardOutput();
                    return out.size() >= size;
                },
                10000);
            return out;
        };
        auto server = serve();
        // The real program run headless, with the same options as in
        // dropReconnectsWithWhatWasMissed.
        HeadlessBridge bridge({"--serial", pty.SlavePath(), "--connect-out", Target(port),
                               "--connect-hello", "4849", "--backlog", "4"});
        QVERIFY(bridge.WaitForLine("Client connected :"));
        QVERIFY(pty.Write("one\n"));
        QCOMPARE(printed(*server, 6), "HIone\n");

        // Killed, not closed cleanly, so the bridge sees the connection lost.
        server->kill();
        QVERIFY(server->waitForFinished(5000));
        QVERIFY2(bridge.WaitForLine("Dial-out to " + Target(port) + " lost ("),
                 qPrintable(bridge.Lines().join('\n')));
        // Written while no server runs; the 4-byte backlog holds it for the next connection.
        QVERIFY(pty.Write("two\n"));
        server = serve();
        // A second "Client connected" line marks the reconnection; 15 s leaves room for the
        // growing pause.
        QVERIFY2(
            QTest::qWaitFor([&] { return bridge.Lines().filter("Client connected :").size() == 2; },
                            15000),
            qPrintable(bridge.Lines().join('\n')));
        QVERIFY(pty.Write("three\n"));
        // 14 bytes: hello, backlog and new bytes, and no "one\n" again.
        QCOMPARE(printed(*server, 14), "HItwo\nthree\n");
        server->kill();
        server->waitForFinished(5000);
    }

    // The service reads the keys from its file and answers for the dial-out: the table shows
    // where it calls, and the JSON how it stands, down and then connected.
    void serviceShowsWhereItCalls() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        // No tcp-port: a dial-out bridge listens for no one.
        ServiceRun service(QStringLiteral("[meter]\nserial = %1\nconnect-out = %2\n"
                                          "connect-hello = 4d31\n")
                               .arg(pty.SlavePath(), Target(port)));
        QVERIFY2(service.WaitForControl(), qPrintable(service.Output()));
        QJsonObject meter;
        // Polls the JSON status until at least one attempt has failed.
        QVERIFY(QTest::qWaitFor(
            [&] {
                meter = service.BridgeStatus("meter");
                return meter["connect_out"].toObject()["failures"].toInt() >= 1;
            },
            10000));
        QCOMPARE(meter["state"].toString(), "connecting");
        QVERIFY2(meter["state_text"].toString().startsWith("not connected to " + Target(port) +
                                                           " (Connection refused), next try in "),
                 qPrintable(meter["state_text"].toString()));
        QCOMPARE(meter["connect_out"].toObject()["failure"].toString(), "Connection refused");
        const ServiceRun::Result table = service.Command({"status"});
        QVERIFY2(table.out.contains("to " + Target(port)), qPrintable(table.out));

        FarServer far;
        QVERIFY(far.Listen(port));
        // 20 s, since by now the pause between attempts may have grown.
        QTcpSocket *server = far.Next(0, 20000);
        QVERIFY(server);
        QCOMPARE(Got(*server, 2), "M1");
        QVERIFY(QTest::qWaitFor(
            [&] {
                meter = service.BridgeStatus("meter");
                return meter["state"].toString() == "client";
            },
            10000));
        QVERIFY2(
            meter["state_text"].toString().startsWith("connected to " + Target(port) + " since "),
            qPrintable(meter["state_text"].toString()));
        // No next try while connected: the field is null.
        QVERIFY(meter["connect_out"].toObject()["next_try_seconds"].isNull());
    }

    void tls_data() {
        QTest::addColumn<QString>("ca");
        QTest::addColumn<QString>("host");
        // The server asks for a client certificate, and the bridge presents one.
        QTest::addColumn<bool>("askForCertificate");
        QTest::addColumn<bool>("presentCertificate");
        // Empty: the connection works; else a part of the failure's reason.
        QTest::addColumn<QString>("failure");
        // localhost's certificate is signed by test-ca, so it passes both the CA and the host-name
        // checks.
        QTest::newRow("signed by the CA") << "test-ca"
                                          << "localhost" << false << false << "";
        QTest::newRow("client certificate asked") << "test-ca"
                                                  << "localhost" << true << true << "";
        // The bridge trusts rogue-ca, which did not sign the server's certificate.
        QTest::newRow("another CA") << "rogue-ca"
                                    << "localhost" << false << false << "The issuer certificate";
        // The certificate names localhost, but the bridge dials 127.0.0.1.
        QTest::newRow("another host name")
            << "test-ca"
            << "127.0.0.1" << false << false << "The host name did not match";
    }

    void tls() {
        if (openssl_.isEmpty())
            QSKIP("needs openssl (scripts/deps.sh installs it)");
        QFETCH(QString, ca);
        QFETCH(QString, host);
        QFETCH(bool, askForCertificate);
        QFETCH(bool, presentCertificate);
        QFETCH(QString, failure);
        const quint16 port = FreeTcpPort();
        QProcess server;
        // s_server prints what it receives to stdout and sends what is written to its stdin.
        QStringList arguments = {"s_server", "-quiet",
                                 "-accept",  QStringLiteral("127.0.0.1:%1").arg(port),
                                 "-cert",    File("localhost.pem"),
                                 "-key",     File("localhost.key")};
        // -Verify 1 makes the server require a client certificate, checked against test-ca.
        if (askForCertificate)
            arguments += {"-Verify", "1", "-CAfile", File("test-ca.pem")};
        server.start(openssl_, arguments);
        QVERIFY(server.waitForStarted());
        // Kills the server on every way out of the slot, a failed check included.
        const auto stop = qScopeGuard([&] {
            server.kill();
            server.waitForFinished(5000);
        });

        BridgeRig rig;
        QList<std::pair<QString, QString>> options = {
            {"connect-out", QStringLiteral("%1:%2").arg(host).arg(port)},
            {"connect-hello", "4849"},
            {"tls-ca", File(ca + ".pem")}};
        if (presentCertificate)
            options += {{"tls-cert", File("device.pem")}, {"tls-key", File("device.key")}};
        rig.bridge.Apply(Settings(options));
        QVERIFY(rig.Start());
        // The TLS setup is logged exactly once at start.
        QVERIFY(rig.view.lines.filter("TLS on: the server's certificate must be signed by " + ca)
                    .size() == 1);
        // The first attempts may come before the server listens: they fail, and are tried again.
        if (!failure.isEmpty()) {
            QVERIFY2(WaitUntil([&] { return !rig.view.lines.filter(failure).isEmpty(); }, 15000),
                     qPrintable(rig.view.lines.join('\n')));
            QVERIFY(rig.view.lines.filter(failure).first().startsWith("Dial-out to "));
            QVERIFY(!rig.bridge.ClientConnected());
            // The reason is kept in the dial-out status as well as in the log.
            QVERIFY(DialStatus(rig.bridge).failure.contains(failure));
            return;
        }
        QVERIFY2(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 15000),
                 qPrintable(rig.view.lines.join('\n')));
        QVERIFY(rig.pty.Write("from the line\n"));
        QByteArray printed;
        QVERIFY(WaitUntil(
            [&] {
                printed += server.readAllStandardOutput();
                // 16 = 2 of hello + 14 of "from the line\n".
                return printed.size() >= 16;
            },
            10000));
        QCOMPARE(printed, "HIfrom the line\n");
        // Goes to s_server's stdin, and from there over TLS to the bridge.
        server.write("from the server\n");
        QVERIFY(WaitUntil([&] { return rig.pty.Received().size() >= 16; }, 10000));
        QCOMPARE(rig.pty.Received(), "from the server\n");
        QVERIFY(DialStatus(rig.bridge).tls);
    }

    // What the options take and refuse, read as the command line and a configuration file
    // read them.
    void options_data() {
        // Each argument is NAME=VALUE, as in a configuration file.
        QTest::addColumn<QStringList>("arguments");
        // A part of the message; empty when the settings are good.
        QTest::addColumn<QString>("error");
        // Colons, spaces and commas are all taken as separators between hex pairs.
        QTest::newRow("hello") << QStringList{"connect-out=h:1", "connect-hello=de:ad be,ef"} << "";
        QTest::newRow("odd hex") << QStringList{"connect-hello=515"}
                                 << "--connect-hello takes bytes in hexadecimal, two digits each";
        QTest::newRow("no hex") << QStringList{"connect-hello=5G"} << "\"5G\" in \"5G\" is not";
        QTest::newRow("empty hello") << QStringList{"connect-hello= "} << "at least one byte";
        QTest::newRow("no port") << QStringList{"connect-out=collector"} << "takes HOST:PORT";
        QTest::newRow("port 0") << QStringList{"connect-out=h:0"} << "a port from 1 to 65535";
        QTest::newRow("ipv6") << QStringList{"connect-out=[::1]:9000"} << "";
        QTest::newRow("when") << QStringList{"connect-when=sometimes"}
                              << "must be always or data, not \"sometimes\"";
        QTest::newRow("no CA file") << QStringList{"tls-ca=/nonexistent/ca.pem"}
                                    << "cannot read the CA file /nonexistent/ca.pem";
        QTest::newRow("CA is a device")
            << QStringList{"tls-ca=/dev/zero"} << "takes a PEM file, and /dev/zero is none";
        QTest::newRow("gateway") << QStringList{"connect-out=h:1", "modbus-gateway=true"}
                                 << "--connect-out cannot go with --modbus-gateway";
        QTest::newRow("certificate without CA")
            << QStringList{"connect-out=h:1", "tls-cert=a.pem", "tls-key=a.key"} << "need --tls-ca";
        QTest::newRow("client CA: no client to check")
            << QStringList{"connect-out=h:1", "tls-client-ca=ca.pem"}
            << "--tls-client-ca cannot go with --connect-out, which accepts no client to check: "
               "--tls-ca names the authority that vouches for the server";
        // The value of connect-when is read regardless of case.
        QTest::newRow("when in any case") << QStringList{"connect-out=h:1", "connect-when=Data"}
                                          << "";
    }

    // The first value an option refuses is kept, prefixed "--NAME"; only when every value is
    // accepted are the combinations checked by CheckBridgeSettings.
    void options() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        TBridgeSettings settings;
        QString said;
        for (const QString &argument : arguments) {
            // Split at the first '='; section(u'=', 1) keeps the rest of the value, later '='
            // signs included.
            const QString name = argument.section(u'=', 0, 0);
            if (const QString wrong =
                    FindBridgeOption(name)->apply(settings, argument.section(u'=', 1));
                !wrong.isEmpty() && said.isEmpty())
                said = "--" + name + u' ' + wrong;
        }
        if (said.isEmpty())
            said = CheckBridgeSettings(settings);
        if (error.isEmpty()) {
            QVERIFY2(said.isEmpty(), qPrintable(said));
            // Every good row names connect-out, so the dial-out must be on.
            QVERIFY(settings.dialOut.On());
        } else {
            QVERIFY2(said.contains(error), qPrintable(said));
        }
    }

    // The second argument lists the options that were actually given; each one that has no effect
    // gets one line.
    void uselessOptionsAreNamed() {
        TBridgeSettings listening = Settings({{"connect-when", "data"}});
        QCOMPARE(UselessOptions(listening, {"connect-when"}),
                 QStringList{"--connect-when does nothing without --connect-out"});
        // A listening port means nothing to a bridge that only dials out.
        TBridgeSettings dialing = Settings({{"connect-out", "h:1"}, {"tcp-port", "9000"}});
        QCOMPARE(
            UselessOptions(dialing, {"connect-out", "tcp-port"}),
            QStringList{"--tcp-port does nothing with --connect-out, which listens for no one"});
        // Records that would say where to connect, for a bridge nobody can connect to.
        TBridgeSettings announcing =
            Settings({{"connect-out", "h:1"}, {"announce", "iostream"}});
        QCOMPARE(
            UselessOptions(announcing, {"connect-out", "announce"}),
            QStringList{"--announce does nothing with --connect-out, which listens for no one"});
    }

    // The program itself refuses a malformed hello before it starts anything.
    void programRefusesMalformedHello() {
        QProcess run;
        // Port 9 is never dialled: the malformed hello is refused first, with exit code 2.
        run.start(HeadlessBridge::Executable(),
                  {"--headless", "--connect-out", "127.0.0.1:9", "--connect-hello", "xyz"});
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitCode(), 2);
        QVERIFY2(run.readAllStandardError().contains("--connect-hello takes bytes in hexadecimal"),
                 "no reason given");
    }
};

QTEST_GUILESS_MAIN(TDialOutTest)
#include "tst_dialout.moc"

// The TLS listener with real TLS clients (socat's OPENSSL address and openssl s_client) against
// the real program: bytes both ways, client certificates, a stalled handshake, a plain client on
// the TLS port, and the files that cannot work. Certificates are made with openssl for each run.
#include "bridgerig.h"
#include "headlessbridge.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Every byte value, in an order that shows where a loss or a reordering happened.
QByteArray AllByteValues(qsizetype size) {
    // Every 97th byte is replaced by i / 97 % 256, so the markers count 0, 1, ... 255 and wrap. A
    // lost or moved stretch shows up as a marker out of sequence.
    QByteArray bytes = PatternBytes(size, 5);
    for (qsizetype i = 0; i < size; i += 97)
        bytes[i] = char(i / 97 % 256);
    return bytes;
}

// A TLS client program as a child process: what it prints collects in out.
struct Client {
    Client(const QString &program, const QStringList &arguments) {
        // Separate channels keep what the client prints on stderr out of out, which must hold only
        // relayed data.
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, arguments);
    }
    ~Client() {
        // A client still running when its test ends is killed, so no child outlives the test.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // All output collected so far is returned even when the wait times out short of size. The
    // caller's comparison then fails with the partial data.
    QByteArray ReadUntil(qsizetype size, int timeoutMs = 10000) {
        (void)QTest::qWaitFor(
            [&] {
                out += process.readAllStandardOutput();
                return out.size() >= size;
            },
            timeoutMs);
        return out;
    }
    QProcess process;
    QByteArray out;
};

// Passes bytes between one client and the bridge both ways, but never the client's end of
// stream: the bridge sees a client that ends TLS with close_notify and keeps its socket open.
class HoldingRelay : public QObject {
public:
    // The relay listens on loopback on a port the system picks. Each new client gets a fresh
    // bridge connection, and its bytes go up as they arrive. A client disconnect is never passed
    // on, which is the point of the relay.
    explicit HoldingRelay(quint16 bridgePort) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this, bridgePort] {
            client_ = server_.nextPendingConnection();
            bridge_.connectToHost(QHostAddress::LocalHost, bridgePort);
            connect(client_, &QTcpSocket::readyRead, this,
                    [this] { bridge_.write(client_->readAll()); });
        });
        connect(&bridge_, &QTcpSocket::readyRead, this, [this] {
            const QByteArray answer = bridge_.readAll();
            // Replies are passed down only while the client is connected. QPointer becomes null if
            // the client socket is deleted.
            if (client_ && client_->state() == QAbstractSocket::ConnectedState)
                client_->write(answer);
        });
        // Set when the bridge closes its side: the sign that it ended the client on its own.
        connect(&bridge_, &QTcpSocket::disconnected, this, [this] { bridgeEnded_ = true; });
    }
    quint16 Port() const { return server_.serverPort(); }
    bool BridgeEnded() const { return bridgeEnded_; }

private:
    QTcpServer server_;
    QPointer<QTcpSocket> client_;
    QTcpSocket bridge_;
    bool bridgeEnded_ = false;
};
} // namespace

class TstTls : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString openssl_, socat_;

    QString File(const QString &name) const { return dir_.filePath(name); }

    // Runs in the temporary dir, so the relative key and certificate names are created there. It
    // succeeds only on a normal exit with code 0 within 30 s.
    bool OpenSsl(const QStringList &arguments) {
        QProcess run;
        run.setWorkingDirectory(dir_.path());
        run.start(openssl_, arguments);
        return run.waitForFinished(30000) && run.exitStatus() == QProcess::NormalExit &&
               run.exitCode() == 0;
    }
    // A key and a certificate signed by the authority ca (self-signed when ca is empty).
    bool MakeCertificate(const QString &name, const QString &ca = {}) {
        // A P-256 key with no passphrase (-nodes) and CN set to name, valid two days. Without a ca
        // it is self-signed via req -x509. Otherwise a CSR is made and signed with ca's key, and
        // -CAcreateserial writes the serial file openssl needs.
        const QStringList newKey = {
            "-newkey",    "ec",      "-pkeyopt",    "ec_paramgen_curve:prime256v1",
            "-nodes",     "-keyout", name + ".key", "-subj",
            "/CN=" + name};
        if (ca.isEmpty())
            return OpenSsl(QStringList{"req", "-x509", "-days", "2", "-out", name + ".pem"} +
                           newKey);
        return OpenSsl(QStringList{"req", "-out", name + ".csr"} + newKey) &&
               OpenSsl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                        ca + ".key", "-CAcreateserial", "-days", "2", "-out", name + ".pem"});
    }

    // The bridge serves the self-signed quaylink-test certificate made in initTestCase, on
    // loopback only.
    QStringList TlsArguments(const TestPty &pty, quint16 port) const {
        return {"--serial",   pty.SlavePath(),
                "--tcp-port", QString::number(port),
                "--bind",     "127.0.0.1",
                "--tls-cert", File("quaylink-test.pem"),
                "--tls-key",  File("quaylink-test.key")};
    }
    std::unique_ptr<Client> Socat(quint16 port) const {
        // verify=0 lets socat accept the self-signed server certificate. -b65536 raises its
        // transfer block size for the large transfers.
        return std::make_unique<Client>(
            socat_, QStringList{"-b65536", "STDIO",
                                QStringLiteral("OPENSSL:127.0.0.1:%1,verify=0").arg(port)});
    }
    std::unique_ptr<Client> SClient(quint16 port, const QString &certificate) const {
        // -quiet keeps s_client's session text off stdout and makes it keep the TLS session open
        // at end of input. A certificate is only given when a name is passed.
        QStringList arguments = {"s_client", "-quiet", "-connect",
                                 QStringLiteral("127.0.0.1:%1").arg(port)};
        if (!certificate.isEmpty())
            arguments += {"-cert", File(certificate + ".pem"), "-key", File(certificate + ".key")};
        return std::make_unique<Client>(openssl_, arguments);
    }

private slots:
    // Every test here needs both tools and the certificates, so a missing tool skips the whole
    // case. Two separate authorities are made so that a certificate signed by the wrong one can be
    // tried.
    void initTestCase() {
        openssl_ = QStandardPaths::findExecutable("openssl");
        socat_ = QStandardPaths::findExecutable("socat");
        if (openssl_.isEmpty() || socat_.isEmpty())
            QSKIP("needs openssl and socat (scripts/deps.sh installs them)");
        QVERIFY(dir_.isValid());
        QVERIFY(MakeCertificate("quaylink-test"));
        QVERIFY(MakeCertificate("test-ca"));
        QVERIFY(MakeCertificate("client", "test-ca"));
        QVERIFY(MakeCertificate("rogue-ca"));
        QVERIFY(MakeCertificate("rogue-client", "rogue-ca"));
    }

    void bytesBothWaysAreExact() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        HeadlessBridge bridge(TlsArguments(pty, port));
        QVERIFY(bridge.WaitForLine("TLS on: certificate quaylink-test"));
        auto client = Socat(port);
        QVERIFY2(bridge.WaitForLine("Client connected :"), qPrintable(bridge.Lines().join('\n')));

        // 512 KiB is counted up first and then compared byte for byte, so loss and reordering are
        // told apart from slowness.
        const QByteArray up = AllByteValues(512 * 1024);
        client->process.write(up);
        QVERIFY(WaitUntil([&] { return pty.Received().size() >= up.size(); }, 20000));
        QVERIFY(pty.Received() == up);

        const QByteArray down = PatternBytes(512 * 1024, 9);
        QVERIFY(pty.Write(down));
        QVERIFY(client->ReadUntil(down.size(), 20000) == down);
    }

    // Only a certificate signed by test-ca is admitted. The server's own self-signed certificate
    // is refused even though the server trusts its own key.
    void clientCertificates_data() {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("signed by the authority") << "client" << true;
        QTest::newRow("none") << "" << false;
        QTest::newRow("signed by another authority") << "rogue-client" << false;
        QTest::newRow("the server's own, self-signed") << "quaylink-test" << false;
    }
    void clientCertificates() {
        QFETCH(QString, certificate);
        QFETCH(bool, admitted);
        TestPty pty;
        const quint16 port = FreeTcpPort();
        HeadlessBridge bridge(TlsArguments(pty, port) +
                              QStringList{"--tls-client-ca", File("test-ca.pem")});
        QVERIFY(bridge.WaitForLine(
            "TLS on: certificate quaylink-test, clients need a certificate signed by test-ca"));
        auto client = SClient(port, certificate);
        // Written before the handshake result is known, so a refused client must never get these
        // bytes through to the line.
        client->process.write("hello from the client\n");
        if (admitted) {
            QVERIFY(bridge.WaitForLine("Client connected :"));
            QVERIFY(WaitUntil([&] { return pty.Received() == "hello from the client\n"; }, 10000));
            QVERIFY(pty.Write("hello from the line\n"));
            QVERIFY(client->ReadUntil(20) == "hello from the line\n");
            return;
        }
        // A refused client fails in the handshake, before the bridge counts it as connected.
        QVERIFY2(bridge.WaitForLine("TLS handshake failed :127.0.0.1 "),
                 qPrintable(bridge.Lines().join('\n')));
        // Whatever the client sent after its part of the handshake has had time to arrive.
        RunFor(300);
        QVERIFY(pty.Received().isEmpty());
        QVERIFY(bridge.Lines().filter("Client connected").isEmpty());
    }

    // A plain TCP client on the TLS port has its connection closed and sends nothing to the line.
    // It also must not keep the single client place.
    void plainClientOnTheTlsPortSendsNothing() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        HeadlessBridge bridge(TlsArguments(pty, port));
        QVERIFY(bridge.WaitForLine("TLS on:"));
        auto plain = ConnectClient(port);
        QVERIFY(plain);
        plain->write("GET / HTTP/1.0\r\n\r\n");
        // The bridge closes the socket; the client did not end it.
        QVERIFY(QTest::qWaitFor([&] { return plain->state() == QAbstractSocket::UnconnectedState; },
                                10000));
        QVERIFY(bridge.WaitForLine("TLS handshake failed :127.0.0.1 "));

        // The place was never taken: a TLS client is admitted next.
        auto client = Socat(port);
        QVERIFY(bridge.WaitForLine("Client connected :"));
        client->process.write("tls");
        QVERIFY(WaitUntil([&] { return pty.Received().size() >= 3; }, 10000));
        QCOMPARE(pty.Received(), QByteArray("tls"));
    }

    // close_notify ends the client as a closing one, though its socket stays open.
    void closeNotifyEndsTheClient() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        HeadlessBridge bridge(TlsArguments(pty, port));
        QVERIFY(bridge.WaitForLine("TLS on:"));
        // The relay sits between s_client and the bridge, so the bridge never sees the TCP end of
        // stream, only TLS close_notify.
        HoldingRelay relay(port);
        // Without -quiet, s_client ends TLS with close_notify at the end of its input.
        Client client(openssl_,
                      {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(relay.Port())});
        QVERIFY2(bridge.WaitForLine("Client connected :"), qPrintable(bridge.Lines().join('\n')));
        client.process.write("last words\n");
        client.process.closeWriteChannel();
        // This can only come from close_notify, since the relay keeps the TCP connection open.
        QVERIFY2(bridge.WaitForLine("Client disonnected :"), qPrintable(bridge.Lines().join('\n')));
        // The bridge then closes its own side of the connection.
        QVERIFY(WaitUntil([&] { return relay.BridgeEnded(); }, 10000));
        // Bytes sent before close_notify still reached the line.
        QVERIFY(WaitUntil([&] { return pty.Received() == "last words\n"; }, 10000));

        // The place is free again.
        auto next = Socat(port);
        // A second "Client connected" line shows a new client was admitted into the freed place.
        QVERIFY(WaitUntil([&] { return bridge.Lines().filter("Client connected :").size() == 2; },
                          10000));
        next->process.write("next");
        QVERIFY(WaitUntil([&] { return pty.Received().endsWith("next"); }, 10000));
    }

    // The staller opens TCP and sends nothing. A TLS client after it is admitted at once, so a
    // pending handshake does not block the place, and the staller is dropped after about 10 s.
    void aStalledHandshakeIsDroppedAndNeverHoldsThePlace() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        HeadlessBridge bridge(TlsArguments(pty, port));
        QVERIFY(bridge.WaitForLine("TLS on:"));
        auto staller = ConnectClient(port);
        QVERIFY(staller);
        QElapsedTimer stalled;
        stalled.start();

        auto client = Socat(port);
        QVERIFY(bridge.WaitForLine("Client connected :"));
        QVERIFY(QTest::qWaitFor(
            [&] { return staller->state() == QAbstractSocket::UnconnectedState; }, 15000));
        // Counted by the one-second tick: ten ticks, the first of them within the first second.
        QVERIFY2(stalled.elapsed() >= 9000, qPrintable(QString::number(stalled.elapsed())));
        QVERIFY(bridge.WaitForLine("TLS handshake failed :127.0.0.1 "));
        // The stall is reported exactly once.
        QVERIFY(bridge.Lines().filter("no finished handshake within 10 s").size() == 1);

        client->process.write("still here");
        QVERIFY(WaitUntil([&] { return pty.Received() == "still here"; }, 10000));
    }

    // Each error text must be the start of stderr after the program's name prefix. Only the
    // missing certificate adds the system's reason.
    void filesThatCannotWork_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        const QString cert = File("quaylink-test.pem"), key = File("quaylink-test.key");
        QTest::newRow("missing certificate")
            << QStringList{"--tls-cert", File("none.pem"), "--tls-key", key}
            << "cannot read the certificate file " + File("none.pem") +
                   " (No such file or directory)";
        QTest::newRow("missing key")
            << QStringList{"--tls-cert", cert, "--tls-key", File("none.key")}
            << "cannot read the key file " + File("none.key");
        QTest::newRow("key of another certificate")
            << QStringList{"--tls-cert", cert, "--tls-key", File("client.key")}
            << "the certificate " + cert + " and the key " + File("client.key") +
                   " do not work together";
        QTest::newRow("a key where the certificate goes")
            << QStringList{"--tls-cert", key, "--tls-key", key}
            << "the certificate file " + key + " holds no PEM certificate";
        QTest::newRow("a certificate where the key goes")
            << QStringList{"--tls-cert", cert, "--tls-key", cert}
            << "the key file " + cert + " holds no unencrypted PEM private key";
        // A key alone, or a client authority alone, both fail for lack of a certificate file.
        QTest::newRow("key without certificate")
            << QStringList{"--tls-key", key} << "TLS needs a certificate file";
        QTest::newRow("client authority alone")
            << QStringList{"--tls-client-ca", File("test-ca.pem")}
            << "TLS needs a certificate file";
        QTest::newRow("missing client authority")
            << QStringList{"--tls-cert",       cert, "--tls-key", key, "--tls-client-ca",
                           File("none-ca.pem")}
            << "cannot read the client CA file " + File("none-ca.pem");
        // A directory exists but cannot be read as a file, so it fails like a missing key.
        QTest::newRow("a directory as key")
            << QStringList{"--tls-cert", cert, "--tls-key", dir_.path()}
            << "cannot read the key file " + dir_.path();
    }
    // The bridge exits with code 2, and stdout stays empty, which shows it failed before starting
    // anything.
    void filesThatCannotWork() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        TestPty pty;
        QProcess run;
        run.start(HeadlessBridge::Executable(),
                  QStringList{"--headless", "--serial", pty.SlavePath(), "--tcp-port",
                              QString::number(FreeTcpPort())} +
                      arguments);
        QVERIFY(run.waitForFinished(20000));
        QCOMPARE(run.exitCode(), 2);
        const QString errors = QString::fromLocal8Bit(run.readAllStandardError());
        QVERIFY2(errors.startsWith("quaylink: " + error), qPrintable(errors));
        // Checked before anything starts.
        QCOMPARE(run.readAllStandardOutput(), QByteArray());
    }

    // The windowed path: a failed start ends the log with the port line, then the TLS reason. A
    // good start puts [TLS] in the caption, with "TLS on" last and the start line, stamped
    // hh:mm:ss, right before it.
    void theWindowSaysWhenTlsIsOnOrWhyNot() {
        BridgeRig rig;
        TAccessSettings settings;
        settings.tlsCert = File("quaylink-test.pem");
        settings.tlsKey = File("none.key");
        rig.bridge.SetAccess(settings);
        QVERIFY(!rig.Start());
        QCOMPARE(rig.view.lines.mid(rig.view.lines.size() - 2),
                 (QStringList{QStringLiteral("Port: %1 ..busy...or TCP errors!!").arg(rig.port),
                              "TLS: cannot read the key file " + File("none.key") +
                                  " (No such file or directory)"}));

        settings.tlsKey = File("quaylink-test.key");
        rig.bridge.SetAccess(settings);
        QVERIFY(rig.Start());
        QCOMPARE(rig.view.windowCaption, QStringLiteral("Server TCP(%1) <--> UART(%2) [TLS]")
                                             .arg(rig.port)
                                             .arg(rig.pty.SlavePath()));
        QCOMPARE(rig.view.lines.last(), QStringLiteral("TLS on: certificate quaylink-test"));
        QVERIFY(
            QRegularExpression(
                QStringLiteral(
                    "^Server TCP\\(%1\\) <--> UART\\(.*\\) \\.\\. started \\d\\d:\\d\\d:\\d\\d$")
                    .arg(rig.port))
                .match(rig.view.lines[rig.view.lines.size() - 3])
                .hasMatch());
        // StartStop on a running bridge stops it, and the caption then ends in "stopped !!".
        rig.bridge.StartStop();
        QCOMPARE(rig.view.windowCaption, QStringLiteral("Server TCP(%1) <--> UART(%2) stopped !!")
                                             .arg(rig.port)
                                             .arg(rig.pty.SlavePath()));
    }
};

QTEST_GUILESS_MAIN(TstTls)
#include "tst_tls.moc"

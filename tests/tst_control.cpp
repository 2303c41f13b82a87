// The service's control socket as operators use it: quaylink status, disconnect and reload run
// as real commands against a real service, and raw requests that are malformed, too long or
// never read.
#include "bridgerig.h"
#include "headlessbridge.h"
#include "servicerun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

namespace {
QString Section(const QString &name, const QString &serial, quint16 port) {
    return QStringLiteral("[%1]\nserial = %2\ntcp-port = %3\nbind = 127.0.0.1\n")
        .arg(name, serial)
        .arg(port);
}

// One request line on a socket of its own; the answer line, or an empty object.
QJsonObject Ask(const QString &path, const QByteArray &request) {
    // A fresh socket for each request, so a request the service cuts off cannot spoil the next
    // one. The request must end in '\n' and the answer is awaited up to its own newline. No
    // connection, no answer line and an answer that is not JSON all give an empty object, which
    // callers test with isEmpty().
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 10000))
        return {};
    return QJsonDocument::fromJson(socket.readLine()).object();
}
} // namespace

class TstControl : public QObject {
    Q_OBJECT
private:
    // The device behind bridge a; reload reuses its SlavePath so that a counts as unchanged.
    TestPty pty_;
    quint16 portA_ = FreeTcpPort(), portB_ = FreeTcpPort();
    // Created in initTestCase rather than in the constructor, so that a service that fails to
    // start is reported through QVERIFY2 with its output.
    std::unique_ptr<ServiceRun> service_;

private slots:
    void initTestCase() {
        service_ = std::make_unique<ServiceRun>(Section("a", pty_.SlavePath(), portA_) +
                                                Section("b", QStringLiteral("loop://"), portB_));
        QVERIFY2(service_->WaitForControl(), qPrintable(service_->Output()));
    }

    void socketIsForOwnerAndGroupOnly() {
        // Zeroed so that a failed stat() leaves no stray mode bits for the checks below.
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(service_->ControlPath()).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // Read and write for owner and group: 0660 within the 0666 mask.
        QCOMPARE(info.st_mode & 0666, mode_t(0660)); // x means nothing on a socket
        // No bit for others, execute included.
        QCOMPARE(info.st_mode & 0007, mode_t(0));
    }

    // Each row runs the command as an operator would. The exit codes seen here: 0 for success, 1
    // when the service refuses the request, 2 for usage errors found before anything is asked.
    void commands_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output"); // a pattern the output must hold, out or err

        // Section sets no speed, yet a shows 38400 8N1, so those values are what the status
        // reports on its own.
        QTest::newRow("status") << QStringList{"status"} << 0
                                << "NAME +DEVICE.*STATE\na +\\S+ +38400 8N1 +127\\.0\\.0\\.1:\\d+ "
                                   ".* listening\nb +loop:// .* listening";
        QTest::newRow("status of one") << QStringList{"status", "b"} << 0 << "NAME.*\nb .*$";
        // One unknown name fails the whole command with 1, although a exists.
        QTest::newRow("unknown bridge") << QStringList{"status", "a", "nosuch"} << 1
                                        << "quaylink: no bridge named \"nosuch\" in .*quaylink\\.conf";
        // No client is on a at this point; the slot that connects one runs later.
        QTest::newRow("nobody to end") << QStringList{"disconnect", "a"} << 1
                                       << "quaylink: bridge \"a\" has no client";
        QTest::newRow("disconnect without name") << QStringList{"disconnect"} << 2
                                                 << "quaylink: disconnect takes one bridge name";
        QTest::newRow("reload with argument") << QStringList{"reload", "a"} << 2
                                              << "quaylink: reload takes no argument";
        QTest::newRow("json with reload") << QStringList{"reload", "--json"} << 2
                                          << "quaylink: --json goes with the command status";
        QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2
                                         << "quaylink: unexpected argument \"frobnicate\".*";
        QTest::newRow("bridge option with a command")
            << QStringList{"status", "--tcp-port", "9"} << 2
            << "quaylink: --tcp-port does not go with the command status";
    }
    void commands() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        // The output pattern is not anchored, and out and err are joined, so the text may be
        // anywhere in either stream.
        const ServiceRun::Result result = service_->Command(arguments);
        const QString all = result.out + result.err;
        QVERIFY2(result.exitCode == exitCode, qPrintable(all));
        QVERIFY2(QRegularExpression(output).match(all).hasMatch(), qPrintable(all));
    }

    // Exit 3 sets "nobody answers" apart from codes 1 and 2; the socket path points nowhere, so
    // the shared service is not involved.
    void noServiceIsExit3NamingTheSocket() {
        QProcess command;
        command.start(HeadlessBridge::Executable(),
                      {"status", "--control", "/nonexistent/quaylink/control"});
        QVERIFY(command.waitForFinished(20000));
        QCOMPARE(command.exitCode(), 3);
        QVERIFY(command.readAllStandardError().startsWith(
            "quaylink: no service answers at /nonexistent/quaylink/control"));
    }

    // The wire protocol: one JSON object per line with "command" and an optional "bridges" list;
    // each answer carries "ok", and "error" when ok is false.
    void rawRequests_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("error"); // empty: the answer is ok

        // Filtered to b, so the answer lists exactly one bridge.
        QTest::newRow("status") << QByteArray(R"({"command":"status","bridges":["b"]})") << "";
        QTest::newRow("not json") << QByteArray("status please") << "not JSON \\(.* at byte \\d+\\)";
        QTest::newRow("array") << QByteArray("[1,2]") << "not a JSON object";
        QTest::newRow("no command") << QByteArray("{}") << "no \"command\".*";
        QTest::newRow("unknown command") << QByteArray(R"({"command":"halt"})")
                                         << "unknown command \"halt\".*";
        QTest::newRow("bridges not a list") << QByteArray(R"({"command":"status","bridges":"a"})")
                                            << "\"bridges\" is a list of bridge names";
        QTest::newRow("names not strings") << QByteArray(R"({"command":"status","bridges":[1]})")
                                           << "\"bridges\" is a list of bridge names";
    }
    void rawRequests() {
        QFETCH(QByteArray, request);
        QFETCH(QString, error);
        // The newline ends the request; without it the service would wait for more.
        const QJsonObject answer = Ask(service_->ControlPath(), request + '\n');
        QVERIFY(!answer.isEmpty());
        // ok must be false exactly when the row names an error; the error pattern is anchored so
        // the whole message must match.
        QCOMPARE(answer[u"ok"].toBool(), error.isEmpty());
        if (error.isEmpty())
            QCOMPARE(answer[u"bridges"].toArray().size(), 1);
        else
            QVERIFY2(QRegularExpression("^" + error + "$")
                         .match(answer[u"error"].toString())
                         .hasMatch(),
                     qPrintable(answer[u"error"].toString()));
    }

    // A malformed request costs its answer only: the same connection is served on.
    void connectionOutlivesABadRequest() {
        QLocalSocket socket;
        socket.connectToServer(service_->ControlPath());
        QVERIFY(socket.waitForConnected(5000));
        // Both requests in one write, the first malformed, so they reach the service together.
        socket.write("{oops\n{\"command\":\"status\"}\n");
        // peek() reads without consuming, so the loop waits until both answer lines have arrived,
        // looking at up to 1 MiB.
        QVERIFY(QTest::qWaitFor(
            [&] { return socket.bytesAvailable() > 0 && socket.peek(1 << 20).count('\n') >= 2; },
            10000));
        // Answers come back in the order of the requests: the bad one first.
        QCOMPARE(QJsonDocument::fromJson(socket.readLine()).object()[u"ok"].toBool(), false);
        QCOMPARE(QJsonDocument::fromJson(socket.readLine()).object()[u"ok"].toBool(), true);
    }

    // The guide's way to ask without the command: socat fed from a pipe sends the requests and
    // half-closes at the end of its input. Each request before that end is answered. Repeated:
    // the end of input may come with the requests or after them.
    void halfClosingClientGetsEveryAnswer() {
        const QString socat = QStandardPaths::findExecutable("socat");
        if (socat.isEmpty())
            QSKIP("needs socat (scripts/deps.sh installs it)");
        // Twenty rounds, because how the end of input falls against the requests differs from run
        // to run.
        for (int round = 0; round < 20; ++round) {
            QProcess client;
            client.start(socat, {"-", "UNIX-CONNECT:" + service_->ControlPath()});
            QVERIFY(client.waitForStarted(5000));
            // Three requests: status filtered to b, a malformed line, and status of every bridge.
            client.write("{\"command\":\"status\",\"bridges\":[\"b\"]}\n{oops\n"
                         "{\"command\":\"status\"}\n");
            // socat sees end of input and half-closes, yet must still receive every answer before
            // it exits.
            client.closeWriteChannel();
            QVERIFY(client.waitForFinished(10000));
            // Three newline-terminated lines split into four parts, the last empty.
            const QList<QByteArray> answers = client.readAllStandardOutput().split('\n');
            QCOMPARE(answers.size(), 4); // three lines, and nothing after the last
            QCOMPARE(QJsonDocument::fromJson(answers[0]).object()[u"bridges"].toArray().size(), 1);
            QCOMPARE(QJsonDocument::fromJson(answers[1]).object()[u"ok"].toBool(), false);
            // Unfiltered status lists both bridges, a and b.
            QCOMPARE(QJsonDocument::fromJson(answers[2]).object()[u"bridges"].toArray().size(), 2);
        }
    }

    // A line without end, and a client that asks and never reads: each loses its connection,
    // and the bridges relay meanwhile.
    void abusiveClientsAreCutOffWhileBridgesRelay() {
        QLocalSocket endless;
        endless.connectToServer(service_->ControlPath());
        QVERIFY(endless.waitForConnected(5000));
        // 200 KiB with no newline goes past the 65536-byte request limit.
        endless.write(QByteArray(200 * 1024, 'x'));
        QVERIFY(QTest::qWaitFor([&] { return endless.state() != QLocalSocket::ConnectedState; },
                                10000));
        // The error arrives before the close and stays readable after it.
        QVERIFY(endless.readAll().contains("request longer than 65536 bytes"));

        QLocalSocket deaf;
        // A one-byte read buffer makes the socket stop taking data, so answers pile up on the
        // service's side.
        deaf.setReadBufferSize(1);
        deaf.connectToServer(service_->ControlPath());
        QVERIFY(deaf.waitForConnected(5000));
        const QByteArray ask = R"({"command":"status","history":true})" "\n";
        auto client = ConnectClient(portB_);
        QVERIFY(client);
        const QByteArray pattern = PatternBytes(4096);
        bool cutOff = false;
        // Each round sends twenty more requests and checks that bridge b still echoes 4096 bytes;
        // the relay must keep up until the deaf client is dropped, which must happen within 2000
        // rounds.
        for (int round = 0; round < 2000 && !cutOff; ++round) {
            deaf.write(ask.repeated(20));
            deaf.flush();
            client->write(pattern);
            QVERIFY2(ReadFromClient(*client, pattern.size()) == pattern, "the echo bridge stalled");
            cutOff = deaf.state() != QLocalSocket::ConnectedState;
        }
        QVERIFY(cutOff);
    }

    void disconnectEndsTheClientWithALogLine() {
        auto client = ConnectClient(portA_);
        QVERIFY(client);
        // Waits for the service's own log line, so the client is admitted before the disconnect is
        // asked.
        QVERIFY(service_->WaitForLine("\\[a\\] Client connected :.*"));
        const ServiceRun::Result result = service_->Command({"disconnect", "a"});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QStringLiteral("[a] client 127.0.0.1 ended\n"));
        QVERIFY(service_->WaitForLine("\\[a\\] Client ended by the operator :\\S*/127\\.0\\.0\\.1 "
                                      "\\d\\d:\\d\\d:\\d\\d"));
        QVERIFY(service_->WaitForLine("\\[a\\] Client disonnected :.*"));
        // The ended connection must also be seen from the client's end.
        QVERIFY(QTest::qWaitFor(
            [&] { return client->state() == QAbstractSocket::UnconnectedState; }, 10000));
    }

    void reloadTellsTheOutcome() {
        const quint16 portC = FreeTcpPort();
        // Holds a loopback port, so bridge d, given that port, finds it busy.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        // New file: a as before, b gone, c and d new.
        service_->Rewrite(Section("a", pty_.SlavePath(), portA_) +
                          Section("c", "loop://", portC) +
                          Section("d", "loop://", taken.serverPort()));
        ServiceRun::Result result = service_->Command({"reload"});
        QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
        // d is listed as started although it then fails; its failure follows on a line of its own
        // with a retry after 5 s.
        QVERIFY2(QRegularExpression("^started: c, d\nstopped: b\nunchanged: a\n\\[d\\] cannot "
                                    "start: .*busy.*, next try in 5 s\n$")
                     .match(result.out)
                     .hasMatch(),
                 qPrintable(result.out));

        // The same file again: d, which still cannot start, is tried again, but nothing changed.
        result = service_->Command({"reload"});
        QVERIFY2(QRegularExpression("^unchanged: a, c, d\n\\[d\\] cannot start: .*busy.*, next "
                                    "try in 5 s\n$")
                     .match(result.out)
                     .hasMatch(),
                 qPrintable(result.out));

        service_->Rewrite(Section("a", pty_.SlavePath(), portA_) + "[e]\nserial = loop://\n");
        result = service_->Command({"reload"});
        // Exit 2, and the bridges from the last good reload go on.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(":5: [e] tcp-port is missing\n") &&
                     result.err.endsWith("has errors; every bridge runs on as before\n"),
                 qPrintable(result.err));
        // Three bridges: a, c and d, from the reload before.
        QCOMPARE(service_->Status()[u"bridges"].toArray().size(), 3);
    }
};

QTEST_GUILESS_MAIN(TstControl)
#include "tst_control.moc"

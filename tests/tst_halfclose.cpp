// A client that sends its command and ends its side of the connection still gets the device's
// answer: netcat-openbsd's `nc -N` and a Python client against the real program on a
// pseudo-terminal that answers late, never, or keeps talking.
#include "bridgerig.h"
#include "headlessbridge.h"
#include "platform.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <optional>

namespace {
const QByteArray Command = "READ?\r";
const QByteArray Answer = "+4.20000E+01\r\n";

// A client program given the command on its standard input: it sends it, ends its side of the
// connection, and prints everything it receives until the bridge ends the connection.
QStringList ClientCommand(const QString &client, quint16 port) {
    if (client == QLatin1String("nc"))
        return {QStringLiteral("nc"), QStringLiteral("-N"), QStringLiteral("127.0.0.1"),
                QString::number(port)};
    static const QString python = QStringLiteral(R"(import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 5)
s.sendall(sys.stdin.buffer.read())
s.shutdown(socket.SHUT_WR)
s.settimeout(20)
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    sys.stdout.buffer.write(chunk)
)");
    return {QStringLiteral("python3"), QStringLiteral("-c"), python, QString::number(port)};
}

// The real program on a pseudo-terminal whose device answers the command after a delay
// (never when negative), or keeps sending a line every 100 ms once it has it.
struct Bench {
    Bench(int answerAfterMs, bool keepsTalking)
        : bridge({"--serial", pty.SlavePath(), "--tcp-port", QString::number(port), "--baud",
                  "115200"}) {
        pty.SetSink([this, answerAfterMs, keepsTalking](const char *data, qsizetype size) {
            toDevice.append(data, size);
            if (!toDevice.endsWith('\r') || commandAt.isValid())
                return;
            commandAt.start();
            if (keepsTalking) {
                talk.callOnTimeout([this] { pty.Write("still talking\r\n"); });
                talk.start(100);
            } else if (answerAfterMs >= 0) {
                QTimer::singleShot(answerAfterMs, &pty, [this] { pty.Write(Answer); });
            }
        });
    }

    quint16 port = FreeTcpPort();
    TestPty pty;
    HeadlessBridge bridge;
    QByteArray toDevice;
    QElapsedTimer commandAt;
    QTimer talk;
};

// The Python client, given the command, against a bench whose bridge is listening.
void StartPythonClient(Bench &bench, QProcess &process) {
    QVERIFY(bench.pty.IsOpen());
    QVERIFY(bench.bridge.WaitForLine("Server TCP("));
    const QStringList arguments = ClientCommand(QStringLiteral("python"), bench.port);
    process.start(arguments.first(), arguments.mid(1));
    QVERIFY(process.waitForStarted(5000));
    process.write(Command);
    process.closeWriteChannel();
}

int Count(const QStringList &lines, const QString &prefix) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.startsWith(prefix); }));
}
} // namespace

class TstHalfClose : public QObject {
    Q_OBJECT
private slots:
    void init() {
        if (!platform::AnswersHalfClose())
            QSKIP("the plain-Qt variant cannot answer a half-closed client: Qt closes its socket "
                  "on reading the client's end of stream, and Qt alone gives no second handle");
    }

    void halfClosedClientGetsTheAnswer_data() {
        QTest::addColumn<QString>("client");
        QTest::addColumn<int>("answerAfterMs");
        for (const QString &client : {QStringLiteral("nc"), QStringLiteral("python")}) {
            const QByteArray name = client.toLatin1();
            QTest::newRow(name + ", answer after 100 ms") << client << 100;
            QTest::newRow(name + ", answer after 400 ms") << client << 400;
            QTest::newRow(name + ", no answer") << client << -1;
        }
    }
    void halfClosedClientGetsTheAnswer() {
        QFETCH(QString, client);
        QFETCH(int, answerAfterMs);
        const QStringList command = ClientCommand(client, 0);
        if (QStandardPaths::findExecutable(command.first()).isEmpty())
            QSKIP(qPrintable(command.first() + " is missing: scripts/deps.sh installs it"));
        Bench bench(answerAfterMs, false);
        QVERIFY(bench.pty.IsOpen());
        QVERIFY(bench.bridge.WaitForLine("Server TCP("));

        QProcess process;
        const QStringList arguments = ClientCommand(client, bench.port);
        process.start(arguments.first(), arguments.mid(1));
        QVERIFY(process.waitForStarted(5000));
        process.write(Command);
        process.closeWriteChannel();

        QVERIFY(bench.bridge.WaitForLine("Client connected :"));
        QTRY_COMPARE_WITH_TIMEOUT(bench.toDevice, Command, 5000);
        // The place is free soon after the line falls quiet, well before the limit.
        QVERIFY(bench.bridge.WaitForLine("Client disonnected :", 4000));
        const qint64 heldMs = bench.commandAt.elapsed();
        QVERIFY2(heldMs < 2500, qPrintable(QString::number(heldMs) + " ms"));
        QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 5000));
        QCOMPARE(process.readAllStandardOutput(), answerAfterMs >= 0 ? Answer : QByteArray());

        auto next = ConnectClient(bench.port);
        QVERIFY(next);
        QVERIFY(QTest::qWaitFor(
            [&] { return Count(bench.bridge.Lines(), "Client connected :") == 2; }, 5000));
    }

    void deviceThatKeepsTalkingIsCutOffAtTheLimit() {
        Bench bench(-1, true);
        QProcess process;
        StartPythonClient(bench, process);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(bench.bridge.WaitForLine("Client disonnected :", 15000));
        const qint64 heldMs = bench.commandAt.elapsed();
        QVERIFY2(heldMs >= 4500 && heldMs < 8000, qPrintable(QString::number(heldMs) + " ms"));
        QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 5000));
        const QByteArray received = process.readAllStandardOutput();
        QVERIFY2(received.count("still talking\r\n") >= 30, received.constData());
    }

    void newcomerTakesThePlaceOfAHalfClosedClient() {
        // A program that sends, half-closes and connects again at once is not turned away
        // while the line still talks to its previous connection.
        Bench bench(-1, true);
        QProcess process;
        StartPythonClient(bench, process);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(bench.toDevice, Command, 5000);

        auto next = ConnectClient(bench.port);
        QVERIFY(next);
        QVERIFY(QTest::qWaitFor(
            [&] { return Count(bench.bridge.Lines(), "Client connected :") == 2; }, 3000));
        QVERIFY2(bench.commandAt.elapsed() < 2000, "the newcomer waited for the half-closed client");
        const QStringList lines = bench.bridge.Lines();
        QCOMPARE(Count(lines, "Client disonnected :"), 1);
        QVERIFY(lines.indexOf(QRegularExpression("^Client disonnected :.*")) <
                lines.lastIndexOf(QRegularExpression("^Client connected :.*")));
        QVERIFY(next->state() == QAbstractSocket::ConnectedState);
        QVERIFY(ReadFromClient(*next, 64, 3000).contains("still talking\r\n"));
        QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 5000));
    }
};

QTEST_GUILESS_MAIN(TstHalfClose)
#include "tst_halfclose.moc"

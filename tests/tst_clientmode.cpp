// Client mode end to end: a real Quaylink bridge on pseudo-terminal A, Quaylink in client mode
// making the local port B, and the test as the program that uses B.
#include "bridgerig.h"
#include "clientbridge.h"
#include "headlessbridge.h"
#include "processstats.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

namespace {
// CPU time a process has used so far, user and system, in seconds; -1 when unknown.
double CpuSecondsOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold spaces: utime and stime are the 12th and
    // 13th of them.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

// Half of it 0xFF, the other half every byte value in turn: Telnet's escape byte and NUL both
// plentiful.
QByteArray FfRichBytes(qsizetype size) {
    QByteArray data(size, char(0xFF));
    for (qsizetype i = 0; i < size; i += 2)
        data[i] = char((i / 2) % 256);
    return data;
}

QString FirstDifference(const QByteArray &got, const QByteArray &expected) {
    const qsizetype common = std::min(got.size(), expected.size());
    qsizetype at = 0;
    while (at < common && got[at] == expected[at])
        ++at;
    return QStringLiteral("%1 of %2 bytes, first difference at %3")
        .arg(got.size())
        .arg(expected.size())
        .arg(at);
}

// Device A behind a Quaylink bridge on loopback, and the client that makes the local port B.
struct Chain {
    TestPty deviceA;
    quint16 port = FreeTcpPort();
    QTemporaryDir dir;
    QString link = dir.path() + QStringLiteral("/ttyB");
    std::unique_ptr<HeadlessBridge> server;
    std::unique_ptr<HeadlessBridge> client;

    QString Server() const { return QStringLiteral("TCP(127.0.0.1:%1)").arg(port); }

    bool StartServer() {
        server = std::make_unique<HeadlessBridge>(
            QStringList{"--serial", deviceA.SlavePath(), "--tcp-port", QString::number(port),
                        "--bind", "127.0.0.1", "--baud", "115200"});
        return server->WaitForLine(QStringLiteral("Server TCP("));
    }
    bool StartClient() {
        client = std::make_unique<HeadlessBridge>(
            QStringList{"--connect", QStringLiteral("127.0.0.1:%1").arg(port), "--pty", link});
        return client->WaitForLine(Server() + QStringLiteral(" .. connected")) &&
               server->WaitForLine(QStringLiteral("Client connected :"));
    }
    int LinesStartingWith(const QString &prefix) {
        const QStringList lines = client->Lines();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString &line) { return line.startsWith(prefix); }));
    }
};
} // namespace

class TstClientMode : public QObject {
    Q_OBJECT
private slots:
    void bytesBothWaysAreByteExact() {
        Chain chain;
        QVERIFY(chain.deviceA.IsOpen());
        // A link an earlier run left behind is replaced.
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/pts/99"), chain.link));
        QVERIFY(chain.StartServer());
        QVERIFY(chain.StartClient());
        QVERIFY(QFile::symLinkTarget(chain.link).startsWith(QStringLiteral("/dev/pts/")));

        TestPty programB(chain.link);
        QVERIFY(programB.IsOpen());
        // Well beyond every queue on the way, both ways at once. The bridge drops the NULs of
        // its line, so what A sends holds none.
        const QByteArray toA = FfRichBytes(512 * 1024);
        QByteArray toB = FfRichBytes(512 * 1024);
        toB.replace('\0', '\1');
        qsizetype sentToA = 0, sentToB = 0;
        const auto done = [&] {
            if (sentToA < toA.size())
                sentToA += std::max<qsizetype>(
                    0, programB.WriteSome(toA.constData() + sentToA, toA.size() - sentToA));
            if (sentToB < toB.size())
                sentToB += std::max<qsizetype>(
                    0, chain.deviceA.WriteSome(toB.constData() + sentToB, toB.size() - sentToB));
            return chain.deviceA.Received().size() >= toA.size() &&
                   programB.Received().size() >= toB.size();
        };
        WaitUntil(done, 60000);
        QVERIFY2(chain.deviceA.Received() == toA,
                 qPrintable(FirstDifference(chain.deviceA.Received(), toA)));
        QVERIFY2(programB.Received() == toB, qPrintable(FirstDifference(programB.Received(), toB)));

        // The link goes with the client.
        chain.client.reset();
        QVERIFY(!QFileInfo(chain.link).isSymLink());
    }

    void serverRestartLosesNothingTheProgramWrote() {
        Chain chain;
        QVERIFY(chain.StartServer());
        QVERIFY(chain.StartClient());
        TestPty programB(chain.link);
        QVERIFY(programB.IsOpen());

        QByteArray expected = PatternBytes(16 * 1024, 1);
        QVERIFY(programB.Write(expected));
        QVERIFY(
            WaitUntil([&] { return chain.deviceA.Received().size() >= expected.size(); }, 10000));

        chain.server.reset();
        QVERIFY(chain.client->WaitForLine(chain.Server() + QStringLiteral(" ..lost !! ")));
        // While the server is away the client takes a bounded amount, then the pty holds the
        // program back.
        const QByteArray meanwhile = PatternBytes(2 * 1024 * 1024, 2);
        qsizetype taken = 0;
        QElapsedTimer sinceProgress;
        sinceProgress.start();
        while (sinceProgress.elapsed() < 1000) {
            const qsizetype put =
                programB.WriteSome(meanwhile.constData() + taken, meanwhile.size() - taken);
            QVERIFY2(put >= 0, "the program's port hung up");
            if (put > 0)
                sinceProgress.restart();
            taken += put;
            RunFor(20);
        }
        QVERIFY2(taken >= TClientBridge::ServerBacklogBytes && taken < meanwhile.size(),
                 qPrintable(QString::number(taken)));

        QVERIFY(chain.StartServer());
        QVERIFY(
            chain.client->WaitForLine(chain.Server() + QStringLiteral(" .. reconnected "), 20000));
        QVERIFY(programB.Write(meanwhile.mid(taken), 30000));
        expected += meanwhile;
        QVERIFY(
            WaitUntil([&] { return chain.deviceA.Received().size() >= expected.size(); }, 30000));
        QVERIFY2(chain.deviceA.Received() == expected,
                 qPrintable(FirstDifference(chain.deviceA.Received(), expected)));
        // And the way back works on the new connection.
        QVERIFY(chain.deviceA.Write("back"));
        QVERIFY(WaitUntil([&] { return programB.Received() == "back"; }, 10000));
    }

    void unreachableServerIsReportedOnceAndCostsNoCpu() {
        Chain chain;
        chain.client = std::make_unique<HeadlessBridge>(QStringList{
            "--connect", QStringLiteral("127.0.0.1:%1").arg(chain.port), "--pty", chain.link});
        QVERIFY(chain.client->WaitForLine(chain.Server() + QStringLiteral(" ..unreachable !! ")));
        QVERIFY(QFileInfo(chain.link).isSymLink());
        const double cpuBefore = CpuSecondsOf(chain.client->ProcessId());
        processstats::IdleFor(10000);
        const double cpuUsed = CpuSecondsOf(chain.client->ProcessId()) - cpuBefore;
        QVERIFY2(cpuBefore >= 0 && cpuUsed < 0.3, qPrintable(QString::number(cpuUsed)));
        QCOMPARE(chain.LinesStartingWith(chain.Server() + QStringLiteral(" ..unreachable")), 1);
        QVERIFY(chain.client->Lines().contains(QStringLiteral("Connection refused")));

        // Attempts go on: a server that appears is found within the longest pause so far.
        QTcpServer late;
        QVERIFY(late.listen(QHostAddress::LocalHost, chain.port));
        QVERIFY(
            chain.client->WaitForLine(chain.Server() + QStringLiteral(" .. connected "), 20000));
    }

    void retriesGrowFromOneSecondToThirty() {
        // A server that hangs up at once: every attempt is seen, and the pauses grow.
        QTcpServer hangingUp;
        QVERIFY(hangingUp.listen(QHostAddress::LocalHost));
        QElapsedTimer clock;
        QList<qint64> attemptsMs;
        connect(&hangingUp, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = hangingUp.nextPendingConnection()) {
                attemptsMs.append(clock.elapsed());
                socket->abort();
                socket->deleteLater();
            }
        });
        QTemporaryDir dir;
        clock.start();
        HeadlessBridge client({"--connect",
                               QStringLiteral("127.0.0.1:%1").arg(hangingUp.serverPort()), "--pty",
                               dir.path() + QStringLiteral("/ttyB")});
        QVERIFY(QTest::qWaitFor([&] { return attemptsMs.size() >= 4; }, 20000));
        for (int i = 1; i < 4; ++i) {
            const qint64 pauseMs = attemptsMs[i] - attemptsMs[i - 1];
            const qint64 expectedMs = 1000 << (i - 1);
            QVERIFY2(pauseMs >= expectedMs - 100 && pauseMs <= expectedMs + 1000,
                     qPrintable(QStringLiteral("pause %1: %2 ms").arg(i).arg(pauseMs)));
        }
        // The longer pauses, too slow to watch: they stop growing at 30 s.
        std::chrono::seconds pause = TClientBridge::FirstRetry;
        QList<qint64> pauses;
        for (int i = 0; i < 7; ++i, pause = TClientBridge::NextRetry(pause))
            pauses.append(pause.count());
        QCOMPARE(pauses, (QList<qint64>{1, 2, 4, 8, 16, 30, 30}));
    }

    void badInputExits2_data() {
        QTest::addColumn<QString>("connect");
        QTest::addColumn<QString>("place"); // what stands at the path: nothing, file, directory
        QTest::addColumn<QString>("stderrHas");
        const QString connectError = QStringLiteral("--connect takes HOST:PORT");
        QTest::newRow("path is a file") << "127.0.0.1:1"
                                        << "file"
                                        << "it is a file";
        QTest::newRow("path is a directory") << "127.0.0.1:1"
                                             << "directory"
                                             << "it is a directory";
        QTest::newRow("no port") << "127.0.0.1"
                                 << "" << connectError;
        QTest::newRow("port 0") << "127.0.0.1:0"
                                << "" << connectError;
        QTest::newRow("port too high") << "127.0.0.1:65536"
                                       << "" << connectError;
        QTest::newRow("port not a number") << "127.0.0.1:http"
                                           << "" << connectError;
        QTest::newRow("no host") << ":8081"
                                 << "" << connectError;
        QTest::newRow("IPv6 without brackets") << "::1:8081"
                                               << "" << connectError;
        QTest::newRow("without --pty") << "127.0.0.1:8081"
                                       << "missing"
                                       << "go together";
    }
    void badInputExits2() {
        QFETCH(QString, connect);
        QFETCH(QString, place);
        QFETCH(QString, stderrHas);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/ttyB");
        if (place == u"file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("keep") == 4);
        } else if (place == u"directory") {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("ttyB")));
        }
        QStringList arguments{"--connect", connect};
        if (place != u"missing")
            arguments << "--pty" << path;
        QProcess run;
        run.start(HeadlessBridge::Executable(), arguments);
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 2);
        const QString errors = QString::fromLocal8Bit(run.readAllStandardError());
        QVERIFY2(errors.contains(stderrHas), qPrintable(errors));
        if (place == u"file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly) && file.readAll() == "keep");
        }
        QCOMPARE(QFileInfo(path).isDir(), place == u"directory");
    }
};

QTEST_GUILESS_MAIN(TstClientMode)
#include "tst_clientmode.moc"

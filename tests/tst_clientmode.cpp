// Client mode end to end: a real Quaylink bridge on pseudo-terminal A, Quaylink in client mode
// making the local port B, and the test as the program that uses B.
#include "bridgerig.h"
#include "clientbridge.h"
#include "headlessbridge.h"
#include "processstats.h"
#include "ptytermios.h"
#include "termiosprobe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <termios.h>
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

// The program on B: pyserial on the local port. Sets the line and sends every byte value,
// reads what A sent, then changes the line; each step waits for a line on standard input.
const char *const PyserialProgram = R"(
import sys, serial
path, first, second, expected = sys.argv[1:5]
port = serial.Serial(path, baudrate=int(first), stopbits=2, rtscts=True, timeout=10)
port.write(bytes(range(256)) + b"\xff" * 256)
port.flush()
print("set", flush=True)
sys.stdin.readline()
print("read", port.read(int(expected)).hex(), flush=True)
port.baudrate = int(second)
port.stopbits = 1
port.rtscts = False
port.xonxoff = True
print("changed", flush=True)
sys.stdin.readline()
port.close()
)";

// Bytes waiting in the input queue of the terminal at path, or -1 when it cannot be asked.
int InputQueued(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int queued = -1;
    if (fd >= 0 && ::ioctl(fd, TIOCINQ, &queued) != 0)
        queued = -1;
    if (fd >= 0)
        ::close(fd);
    return queued;
}

// The send and receive queues of every loopback TCP socket on port, as the kernel lists them.
QString TcpQueuesOn(quint16 port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return QStringLiteral("unreadable");
    const QByteArray portHex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QStringList found;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 &&
            (fields[1].endsWith(':' + portHex) || fields[2].endsWith(':' + portHex)))
            found << QStringLiteral("%1->%2 tx:rx %3")
                         .arg(QString::fromLatin1(fields[1]), QString::fromLatin1(fields[2]),
                              QString::fromLatin1(fields[4]));
    }
    return found.join(QStringLiteral("; "));
}

// The line settings of the terminal at path, as a text to compare.
QString LineOf(const QString &path) {
    const std::optional<PtyTermios> line = PtyTermios::Read(path);
    return line ? QStringLiteral("%1 stop%2%3%4")
                      .arg(line->baud)
                      .arg(line->twoStopBits ? 2 : 1)
                      .arg(line->rtsCts ? " rtscts" : "")
                      .arg(line->xonXoff ? " xonxoff" : "")
                : QStringLiteral("unreadable");
}

// Sets the terminal at path back to 38400 baud, one stop bit, no flow control.
bool ResetLine(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios line{};
    bool done = fd >= 0 && ::tcgetattr(fd, &line) == 0;
    if (done) {
        line.c_cflag &= ~(CSTOPB | CRTSCTS);
        line.c_iflag &= ~(IXON | IXOFF);
        ::cfsetspeed(&line, B38400);
        done = ::tcsetattr(fd, TCSANOW, &line) == 0;
    }
    if (fd >= 0)
        ::close(fd);
    return done;
}

// A program run as a child, its output lines collected.
struct Child {
    Child(const QString &program, const QStringList &arguments,
          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
    }
    ~Child() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }
    // Waits for a whole line that starts with prefix; the line, or empty after the time ran out.
    QString WaitForLine(const QString &prefix, int timeoutMs = 15000) {
        QString found;
        (void)QTest::qWaitFor(
            [&] {
                const bool ended = process.state() == QProcess::NotRunning;
                output += process.readAllStandardOutput();
                QList<QByteArray> lines = output.split('\n');
                // A program may write a line in several pieces (Python unbuffered prints each
                // argument on its own): the last piece waits for the rest, unless the program
                // has ended.
                if (!ended)
                    lines.removeLast();
                for (const QByteArray &line : lines)
                    if (line.startsWith(prefix.toUtf8()))
                        found = QString::fromUtf8(line);
                return !found.isEmpty() || ended;
            },
            timeoutMs);
        return found;
    }
    QProcess process;
    QByteArray output;
};

// Device A behind a Quaylink bridge on loopback, and the client that makes the local port B.
struct Chain {
    TestPty deviceA;
    quint16 port = FreeTcpPort();
    QTemporaryDir dir;
    QString link = dir.path() + QStringLiteral("/ttyB");
    std::unique_ptr<HeadlessBridge> server;
    std::unique_ptr<HeadlessBridge> client;

    QString Server() const { return QStringLiteral("TCP(127.0.0.1:%1)").arg(port); }

    // ser2net instead of Quaylink as the server, with its telnet(rfc2217) accepter.
    std::unique_ptr<Child> ser2net;
    // Where the server's stand-in for a UART driver records the settings it was asked for: a
    // pty does not keep data bits and parity.
    QString recordFile = dir.path() + QStringLiteral("/termios.record");
    QString ser2netReadTrace = dir.path() + QStringLiteral("/ser2net.read");

    QProcessEnvironment ServerEnvironment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", TermiosRecorderLibrary());
        environment.insert("QUAYLINK_TERMIOS_RECORD", recordFile);
        environment.insert("ASAN_OPTIONS",
                           environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        return environment;
    }
    // The server carries every byte value, NUL included, both ways.
    bool StartServer(const QStringList &extra = {}) {
        server = std::make_unique<HeadlessBridge>(
            QStringList{"--serial", deviceA.SlavePath(), "--tcp-port", QString::number(port),
                        "--bind", "127.0.0.1", "--baud", "115200", "--keep-nul"} +
                extra,
            false, ServerEnvironment());
        return server->WaitForLine(QStringLiteral("Server TCP("));
    }
    bool StartSer2net() {
        QFile config(dir.path() + QStringLiteral("/ser2net.yaml"));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write(QStringLiteral("connection: &a\n"
                                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                                    "  connector: serialdev,%2,115200n81,local\n"
                                    "  options:\n"
                                    "    kickolduser: true\n"
                                    // Nothing to announce: without a system bus it only fails.
                                    "    mdns: false\n"
                                    // What it read from the device, for a failure to tell.
                                    "    trace-read: %3\n")
                         .arg(port)
                         .arg(deviceA.SlavePath())
                         .arg(ser2netReadTrace)
                         .toUtf8());
        config.close();
        ser2net = std::make_unique<Child>(QStringLiteral("ser2net"),
                                          QStringList{"-n", "-u", "-c", config.fileName()},
                                          ServerEnvironment());
        return ser2net->process.waitForStarted(5000);
    }
    bool StartClient(const QStringList &extra = {}) {
        client = std::make_unique<HeadlessBridge>(
            QStringList{"--connect", QStringLiteral("127.0.0.1:%1").arg(port), "--pty", link} +
            extra);
        return client->WaitForLine(Server() + QStringLiteral(" .. connected"), 20000) &&
               (!server || server->WaitForLine(QStringLiteral("Client connected :")));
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
        // Well beyond every queue on the way, both ways at once.
        const QByteArray toA = FfRichBytes(512 * 1024);
        const QByteArray toB = FfRichBytes(512 * 1024);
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

    void rfc2217ProgramSettingsReachTheRemoteLine_data() {
        QTest::addColumn<bool>("ser2netServer");
        QTest::addColumn<int>("secondRate");
        // 250000 takes the custom path on both ptys (termios2); ser2net takes standard rates.
        QTest::newRow("Quaylink --rfc2217") << false << 250000;
        QTest::newRow("ser2net telnet(rfc2217)") << true << 57600;
    }
    void rfc2217ProgramSettingsReachTheRemoteLine() {
        QFETCH(bool, ser2netServer);
        QFETCH(int, secondRate);
        if (ser2netServer && QStandardPaths::findExecutable(QStringLiteral("ser2net")).isEmpty())
            QSKIP("ser2net is missing: scripts/deps.sh installs it");
        if (!QFileInfo::exists(QStringLiteral("/usr/lib/python3/dist-packages/serial")))
            QSKIP("pyserial is missing: scripts/deps.sh installs python3-serial");
        Chain chain;
        const auto startServer = [&] {
            return ser2netServer ? chain.StartSer2net()
                                 : chain.StartServer({QStringLiteral("--rfc2217")});
        };
        QVERIFY(startServer());
        QVERIFY(chain.StartClient({"--rfc2217", "--data-bits", "7", "--parity", "odd"}));

        const QByteArray fromA = FfRichBytes(512);
        Child program(QStringLiteral("/usr/bin/python3"),
                      {"-c", PyserialProgram, chain.link, "9600", QString::number(secondRate),
                       QString::number(fromA.size())});
        QVERIFY(!program.WaitForLine(QStringLiteral("set")).isEmpty());
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return LineOf(chain.deviceA.SlavePath()) == u"9600 stop2 rtscts"; }, 5000),
            qPrintable(LineOf(chain.deviceA.SlavePath())));
        // The data bits and parity of the client's command line, as the server asked the
        // device's driver for them.
        const TermiosState asked = LastRecordedTermios(chain.recordFile);
        QVERIFY(asked.valid);
        QCOMPARE(asked.cflag & (CSIZE | PARENB | PARODD), quint32(CS7 | PARENB | PARODD));
        QByteArray toA(256, char(0xFF));
        for (int value = 255; value >= 0; --value)
            toA.prepend(char(value));
        QVERIFY(WaitUntil([&] { return chain.deviceA.Received().size() >= 512; }, 10000));
        QVERIFY2(chain.deviceA.Received() == toA,
                 qPrintable(FirstDifference(chain.deviceA.Received(), toA)));
        QVERIFY(chain.deviceA.Write(fromA));
        program.process.write("\n");
        const QString read = program.WaitForLine(QStringLiteral("read"));
        if (read != QStringLiteral("read ") + QString::fromLatin1(fromA.toHex())) {
            // Where the device's bytes stopped: still in the device's queue (the server never
            // read them), read by ser2net, in a TCP queue, or in the local port's (the program
            // never read them); and what the client said meanwhile.
            QFAIL(qPrintable(
                QStringLiteral("%1... device queue %2%6, TCP %3, local port queue %4; client: %5")
                    .arg(read.left(80))
                    .arg(InputQueued(chain.deviceA.SlavePath()))
                    .arg(TcpQueuesOn(chain.port))
                    .arg(InputQueued(chain.link))
                    .arg(chain.client->Lines().join(QStringLiteral(" | ")))
                    .arg(ser2netServer ? QStringLiteral(", read by ser2net %1")
                                             .arg(QFileInfo(chain.ser2netReadTrace).size())
                                       : QString())));
        }

        program.process.write("\n");
        QVERIFY(!program.WaitForLine(QStringLiteral("changed")).isEmpty());
        const QString changed = QStringLiteral("%1 stop1 xonxoff").arg(secondRate);
        QVERIFY2(
            QTest::qWaitFor([&] { return LineOf(chain.deviceA.SlavePath()) == changed; }, 5000),
            qPrintable(LineOf(chain.deviceA.SlavePath())));

        // A new server finds the line as someone else left it; the client sends the whole line
        // again.
        chain.server.reset();
        chain.ser2net.reset();
        QVERIFY(chain.client->WaitForLine(chain.Server() + QStringLiteral(" ..lost !! ")));
        QVERIFY(ResetLine(chain.deviceA.SlavePath()));
        QCOMPARE(LineOf(chain.deviceA.SlavePath()), QStringLiteral("38400 stop1"));
        QVERIFY(startServer());
        QVERIFY(
            chain.client->WaitForLine(chain.Server() + QStringLiteral(" .. reconnected "), 20000));
        QVERIFY2(
            QTest::qWaitFor([&] { return LineOf(chain.deviceA.SlavePath()) == changed; }, 5000),
            qPrintable(LineOf(chain.deviceA.SlavePath())));
    }

    void programLinesAreTakenWhole() {
        // The test's own reading of a program: a line written in pieces is one line.
        Child program(QStringLiteral("/bin/sh"),
                      {"-c", "printf read; sleep 0.5; printf ' 00ff\\n'; sleep 10"});
        QCOMPARE(program.WaitForLine(QStringLiteral("read")), QStringLiteral("read 00ff"));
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
        QTest::newRow("path links to a file") << "127.0.0.1:1"
                                              << "link"
                                              << "not to a pseudo-terminal";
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
        } else if (place == u"link") {
            QFile target(dir.path() + QStringLiteral("/notes"));
            QVERIFY(target.open(QIODevice::WriteOnly));
            QVERIFY(QFile::link(target.fileName(), path));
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
        QCOMPARE(QFileInfo(path).isSymLink(), place == u"link");
    }
};

QTEST_GUILESS_MAIN(TstClientMode)
#include "tst_clientmode.moc"

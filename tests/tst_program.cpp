// The program as users start it: the real executable as a child process, headless on a
// pseudo-terminal with a client on loopback, its command-line errors and their exit status.
#include "bridgerig.h"
#include "eventdispatcher.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Path of the program under test, fixed at build time through QUAYLINK_EXE.
const QString Program = QStringLiteral(QUAYLINK_EXE);

// The program with no display at all: headless runs and option errors must not need one.
struct Run {
    // Each variable is NAME=value, split at the first '='; a section with no end keeps everything
    // after it, so a value may itself hold '='.
    explicit Run(const QStringList &arguments, const QStringList &variables = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &variable : variables)
            environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        // With these three removed Qt has no display and no platform named, so the run sees no
        // window system at all.
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.remove("QT_QPA_PLATFORM");
        process.setProcessEnvironment(environment);
        // Starts without waiting; WaitForLine and Finish do the waiting.
        process.start(Program, arguments);
    }
    // A run still going when the test ends, such as after a failed check, is killed and reaped so
    // it lets go of its port and pty.
    ~Run() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    // Waits until standard output holds a line matching pattern.
    bool WaitForLine(const QString &pattern, int timeoutMs = 10000) {
        // The pattern must start the output or follow a newline, and end at a newline, so only
        // whole lines match; callers escape literal text themselves.
        const QRegularExpression line(QStringLiteral("(^|\n)") + pattern + QStringLiteral("\n"));
        return QTest::qWaitFor(
                   [&] {
                       // Output gathers across polls in out, which failure messages print; the
                       // wait also ends when the process exits.
                       out += process.readAllStandardOutput();
                       return line.match(QString::fromLocal8Bit(out)).hasMatch() ||
                              process.state() == QProcess::NotRunning;
                   },
                   timeoutMs) &&
               line.match(QString::fromLocal8Bit(out)).hasMatch();
    }
    bool Finish(int timeoutMs = 10000) {
        const bool finished = process.waitForFinished(timeoutMs);
        // Drains any output still unread at the exit.
        out += process.readAllStandardOutput();
        return finished;
    }
    QStringList Lines() const {
        return QString::fromLocal8Bit(out).split(u'\n', Qt::SkipEmptyParts);
    }
    // Each call returns only what stderr has gained since the previous read.
    QString Errors() { return QString::fromLocal8Bit(process.readAllStandardError()); }

    QProcess process;
    QByteArray out;
};

// hh:mm:ss, the time that ends the program's log lines.
const QString Stamp = QStringLiteral("\\d\\d:\\d\\d:\\d\\d");

// Whether the process holds an epoll set: it waits with our event dispatcher rather than Qt's.
bool WaitsWithEpoll(qint64 pid) {
    // Each entry under /proc/<pid>/fd is a link to what the descriptor holds; an epoll instance
    // reads as anon_inode:[eventpoll].
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(folder).entryList(QDir::Files | QDir::System)) {
        // One byte is kept free for the terminating NUL, since readlink writes none.
        char target[64] = {};
        if (::readlink(qPrintable(folder + u'/' + fd), target, sizeof target - 1) > 0 &&
            QByteArray(target) == "anon_inode:[eventpoll]")
            return true;
    }
    return false;
}
} // namespace

class TstProgram : public QObject {
    Q_OBJECT
private slots:
    // The event loop of our own where the build has one, Qt's when asked for, and ours with a
    // word when the setting names neither.
    void headlessRelaysUntilASignalStopsIt_data() {
        // A non-empty name means the build has its own dispatcher; then the default setting and an
        // unknown name both use it and hold an epoll set, while "qt" never does.
        const bool own = *platform::EventDispatcherName();
        QTest::addColumn<int>("stopSignal");
        QTest::addColumn<QString>("dispatcher");
        QTest::addColumn<bool>("epoll");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QString() << own;
        QTest::newRow("SIGINT") << int(SIGINT) << QString() << own;
        QTest::newRow("Qt's event loop") << int(SIGTERM) << QStringLiteral("qt") << false;
        QTest::newRow("an unknown event loop") << int(SIGTERM) << QStringLiteral("glib") << own;
    }
    void headlessRelaysUntilASignalStopsIt() {
        QFETCH(int, stopSignal);
        QFETCH(QString, dispatcher);
        QFETCH(bool, epoll);
        TestPty pty;
        QVERIFY(pty.IsOpen());
        const quint16 port = FreeTcpPort();
        Run run({"--headless", "--serial", pty.SlavePath(), "--tcp-port", QString::number(port),
                 "--baud", "115200"},
                {"QUAYLINK_EVENT_DISPATCHER=" + dispatcher});
        // Escaped because the port and the pty path sit as literal text in a regular expression.
        const QString started =
            QRegularExpression::escape(QStringLiteral("Server TCP(%1) <--> UART(%2) .. started ")
                                           .arg(port)
                                           .arg(pty.SlavePath()));
        QVERIFY2(run.WaitForLine(started + Stamp), run.out.constData());
        // The program has set the pty to the baud it was given.
        QTRY_COMPARE(pty.Baud(), 115200);
        QCOMPARE(WaitsWithEpoll(run.process.processId()), epoll);
        // An unknown name draws a warning on stderr while the run goes on.
        if (dispatcher == "glib")
            QVERIFY(run.Errors().startsWith(
                "quaylink: QUAYLINK_EVENT_DISPATCHER=glib names no event dispatcher of this build"));

        auto client = ConnectClient(port);
        QVERIFY(client);
        // The log names the client by its loopback address and ends with the time.
        QVERIFY2(run.WaitForLine("Client connected :.*/127\\.0\\.0\\.1 " + Stamp),
                 run.out.constData());
        // 20000 bytes each way, each direction compared whole.
        const QByteArray toLine = PatternBytes(20000, 1);
        QVERIFY(WriteFromClient(*client, toLine));
        // Polled for up to 10 s on the size, then the content compared.
        QTRY_COMPARE_WITH_TIMEOUT(pty.Received().size(), toLine.size(), 10000);
        QVERIFY(pty.Received() == toLine);
        const QByteArray toClient = PatternBytes(20000, 2);
        QVERIFY(pty.Write(toClient));
        QVERIFY(ReadFromClient(*client, toClient.size()) == toClient);

        ::kill(run.process.processId(), stopSignal);
        QVERIFY(run.Finish());
        // Either signal stops the program normally, with status 0 and a last line saying the
        // server stopped.
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        QCOMPARE(run.Lines().last(), QString("TCP/UART Server stopped !!"));
        // The stop disconnects the client.
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        QTcpServer again;
        // Binding the same port again shows the program let go of its listener.
        QVERIFY(again.listen(QHostAddress::AnyIPv4, port));
    }

    void headlessLostDeviceIsALogLineAndNoError() {
        TestPty pty;
        Run run({"--headless", "--serial", pty.SlavePath(), "--tcp-port",
                 QString::number(FreeTcpPort())});
        QVERIFY2(run.WaitForLine(".* \\.\\. started " + Stamp), run.out.constData());
        // Hanging up the pty makes the device vanish under the running bridge.
        pty.Hangup();
        QVERIFY2(run.WaitForLine("COMerror: " + QRegularExpression::escape(pty.SlavePath()) +
                                 " \\.\\.lost !! " + Stamp),
                 run.out.constData());
        // terminate sends SIGTERM; the run still ends with status 0.
        run.process.terminate();
        QVERIFY(run.Finish());
        QCOMPARE(run.process.exitCode(), 0);
        // A device that goes away is an event the bridge handles, not an error to report.
        QCOMPARE(run.Errors(), QString());
    }

    void headlessFailedStartPrintsItsLineAndExits1() {
        Run missing({"--headless", "--serial", "/dev/quaylink-no-such-tty"});
        QVERIFY(missing.Finish());
        // A device that cannot be opened ends the run with 1, after the error line and the
        // system's reason on stdout.
        QCOMPARE(missing.process.exitCode(), 1);
        QCOMPARE(missing.Lines(),
                 (QStringList{"COMerror: /dev/quaylink-no-such-tty ..busy...or wrong port !!",
                              "No such file or directory"}));

        TestPty pty;
        QTcpServer squatter;
        // Port 0 lets the system pick a free port, which the squatter then holds.
        QVERIFY(squatter.listen(QHostAddress::AnyIPv4, 0));
        Run busy({"--headless", "--serial", pty.SlavePath(), "--tcp-port",
                  QString::number(squatter.serverPort())});
        QVERIFY(busy.Finish());
        QCOMPARE(busy.process.exitCode(), 1);
        // The busy port gives one line on stdout, and stderr carries the detailed reason.
        QCOMPARE(
            busy.Lines(),
            QStringList{
                QStringLiteral("Port: %1 ..busy...or TCP errors!!").arg(squatter.serverPort())});
        QVERIFY2(busy.Errors().contains(QStringLiteral("quaylink: cannot listen on 0.0.0.0:%1 (")
                                            .arg(squatter.serverPort())),
                 qPrintable(busy.Errors()));

        // An address this machine does not have is blamed on the address, not on the port.
        Run elsewhere({"--headless", "--serial", pty.SlavePath(), "--tcp-port",
                       QString::number(FreeTcpPort()), "--bind", "192.0.2.1"});
        QVERIFY(elsewhere.Finish());
        QCOMPARE(elsewhere.process.exitCode(), 1);
        const QString why = elsewhere.Errors();
        // The reason on stderr must mention the address, in any letter case.
        QVERIFY2(why.startsWith("quaylink: cannot listen on 192.0.2.1:") &&
                     why.contains("address", Qt::CaseInsensitive),
                 qPrintable(why));
    }

    void deviceOfAGroupWeAreNotInGetsAHint() {
        // As root the test can drop to an unprivileged user through setpriv; without either it is
        // skipped.
        if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv (util-linux) to run the program as an unprivileged user");
        TestPty pty;
        const QByteArray slave = QFile::encodeName(pty.SlavePath());
        const group *dialout = ::getgrnam("dialout");
        if (!dialout)
            QSKIP("needs the group dialout");
        // The pty becomes owned by root and the dialout group with mode 0660, so only root and
        // that group's members may open it.
        QVERIFY(::chown(slave.constData(), 0, dialout->gr_gid) == 0);
        QVERIFY(::chmod(slave.constData(), 0660) == 0);

        QProcess run;
        // The program runs as nobody with its supplementary groups cleared, so it is outside
        // dialout and denied the device.
        run.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", Program,
                              "--headless", "--serial", pty.SlavePath()});
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitCode(), 1);
        const QStringList lines =
            QString::fromLocal8Bit(run.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        // Exactly two lines: the usual open error, then the hint.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], "COMerror: " + pty.SlavePath() + " ..busy...or wrong port !!");
        // The hint names the owning group and how to join it.
        QCOMPARE(lines[1], "Permission denied: join the group \"dialout\" that owns " +
                               pty.SlavePath() +
                               " (sudo usermod -aG dialout $USER), then log in again");
    }

    void headlessListensOnTheBoundAddressOnly() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        // All of 127.0.0.0/8 is this machine: a listener on 127.0.0.2 does not answer 127.0.0.1.
        Run run({"--headless", "--serial", pty.SlavePath(), "--tcp-port", QString::number(port),
                 "--bind", "127.0.0.2"});
        QVERIFY2(run.WaitForLine(".* \\.\\. started " + Stamp), run.out.constData());
        // The program prints the address and port a client should connect to.
        QVERIFY2(run.WaitForLine("connect to 127\\.0\\.0\\.2:" + QString::number(port)),
                 run.out.constData());
        // ConnectClient dials the usual loopback address, which this listener does not answer.
        QVERIFY(!ConnectClient(port));
        QTcpSocket client;
        client.connectToHost(QHostAddress("127.0.0.2"), port);
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(run.WaitForLine("Client connected :.* " + Stamp));
    }

    void headlessOnBothFamiliesWithADoubleColon() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        // "::" listens on both families, so an IPv4 and an IPv6 loopback client each get through.
        Run run({"--headless", "--serial", pty.SlavePath(), "--tcp-port", QString::number(port),
                 "--bind", "::"});
        QVERIFY2(run.WaitForLine(".* \\.\\. started " + Stamp), run.out.constData());
        for (const QHostAddress &address :
             {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
            QTcpSocket client;
            client.connectToHost(address, port);
            // Only a failed IPv6 connection skips; a failed IPv4 one goes on and fails at
            // WaitForLine.
            if (!client.waitForConnected(5000) &&
                address.protocol() == QAbstractSocket::IPv6Protocol)
                QSKIP("no IPv6 loopback here");
            // An IPv4 client is shown dotted-decimal, as without --bind.
            QVERIFY2(run.WaitForLine("Client connected :.*/" +
                                     QRegularExpression::escape(address.toString()) + " " + Stamp),
                     run.out.constData());
            // Each client's disconnect is logged with its address before the next one connects.
            client.disconnectFromHost();
            QVERIFY(run.WaitForLine("Client disonnected :.*/" +
                                    QRegularExpression::escape(address.toString()) + " " + Stamp));
        }
    }

    void windowStartsAtOnceWithStart() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        QProcess window;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The offscreen platform gives the window process a platform that needs no screen.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        window.setProcessEnvironment(environment);
        window.start(Program,
                     {"--start", "--serial", pty.SlavePath(), "--tcp-port", QString::number(port)});
        QVERIFY(window.waitForStarted(10000));
        std::unique_ptr<QTcpSocket> client;
        // Polled for up to 20 s while the window process starts and its server begins listening.
        QVERIFY(QTest::qWaitFor([&] { return bool(client = ConnectClient(port)); }, 20000));
        // Line bytes reach a client once it is admitted; the window gives no sign of that here.
        QVERIFY(QTest::qWaitFor([&] { return pty.Write("u") && client->waitForReadyRead(200); },
                                20000));
        QVERIFY(client->readAll().startsWith("u"));
        // Killed, as nothing else ends the window process here.
        window.kill();
        QVERIFY(window.waitForFinished(10000));
    }

    // An empty stdoutHas is in any output and so checks nothing, while an empty stderrHas demands
    // an empty stderr; exit code 2 marks a refused option, 1 a run that got past its options and
    // then failed, 0 information.
    void commandLineErrorsAndInformation_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stdoutHas");
        QTest::addColumn<QString>("stderrHas");
        QTest::newRow("baud below 50")
            << QStringList{"--headless", "--baud", "49"} << 2 << ""
            << "--baud takes a whole rate from 50 to 4000000, not \"49\"";
        QTest::newRow("baud above 4000000") << QStringList{"--baud", "4000001"} << 2 << ""
                                            << "--baud takes a whole rate from 50 to 4000000";
        QTest::newRow("baud not a number") << QStringList{"--baud", "fast"} << 2 << ""
                                           << "not \"fast\"";
        QTest::newRow("data bits") << QStringList{"--data-bits", "9"} << 2 << ""
                                   << "--data-bits takes 5|6|7|8, not \"9\"";
        QTest::newRow("parity") << QStringList{"--parity", "e"} << 2 << ""
                                << "--parity takes none|even|odd|mark|space, not \"e\"";
        QTest::newRow("stop bits") << QStringList{"--stop-bits", "3"} << 2 << ""
                                   << "--stop-bits takes 1|1.5|2, not \"3\"";
        QTest::newRow("flow") << QStringList{"--flow", "hardware"} << 2 << ""
                              << "--flow takes none|rtscts|xonxoff, not \"hardware\"";
        QTest::newRow("dtr") << QStringList{"--dtr", "1"} << 2 << ""
                             << "--dtr takes on|off, not \"1\"";
        QTest::newRow("rts") << QStringList{"--rts", "high"} << 2 << ""
                             << "--rts takes on|off, not \"high\"";
        QTest::newRow("keep-nul takes no value") << QStringList{"--keep-nul=yes"} << 2 << ""
                                                 << "Unexpected value after '--keep-nul'";
        QTest::newRow("tcp port not a number") << QStringList{"--tcp-port", "http"} << 2 << ""
                                               << "--tcp-port takes a whole number";
        // 4294967296 is 2^32, one past what 32 bits hold, and draws the same message as a word.
        QTest::newRow("tcp port beyond 32 bits")
            << QStringList{"--tcp-port", "4294967296"} << 2 << ""
            << "--tcp-port takes a whole number";
        QTest::newRow("tcp port beyond 65535") << QStringList{"--tcp-port", "70000"} << 2 << ""
                                               << "--tcp-port must be 1 to 65535, not \"70000\"";
        QTest::newRow("tcp port 0") << QStringList{"--headless", "--tcp-port", "0"} << 2 << ""
                                    << "--tcp-port must be 1 to 65535, not \"0\"";
        QTest::newRow("negative tcp port") << QStringList{"--tcp-port", "-5"} << 2 << ""
                                           << "--tcp-port must be 1 to 65535";
        // The gateway and Telnet options exclude each other before any device is tried.
        QTest::newRow("gateway over Telnet")
            << QStringList{"--headless", "--modbus-gateway", "--rfc2217"} << 2 << ""
            << "--modbus-gateway cannot go with --rfc2217";
        // Exit 1: the warning on stderr does not stop the run, which then fails on its nonexistent
        // device.
        QTest::newRow("gateway timeout without the gateway")
            << QStringList{"--headless", "--serial", "/nonexistent/tty", "--modbus-timeout", "500"}
            << 1 << "COMerror" << "--modbus-timeout does nothing without --modbus-gateway";
        // RS-485 drives RTS itself, so hardware flow control on the same line is refused.
        QTest::newRow("RS-485 with RTS/CTS flow control")
            << QStringList{"--rs485", "rts-on-send", "--flow", "rtscts"} << 2 << ""
            << "--rs485 drives RTS itself: it cannot go with --flow rtscts";
        // In client mode the server-only option is refused on stderr and the exit is 1, not 2.
        QTest::newRow("server options in client mode")
            << QStringList{"--connect", "127.0.0.1:1", "--pty", "/nonexistent/dir/link",
                           "--tls-cert", "c.pem", "--baud", "9600"}
            << 1 << ""
            << "--tls-cert does nothing in client mode";
        QTest::newRow("bind to a name") << QStringList{"--bind", "localhost"} << 2 << ""
                                        << "--bind takes an IPv4 or IPv6 address";
        QTest::newRow("bind to a scope-less typo") << QStringList{"--bind", "::1::2"} << 2 << ""
                                                   << "not \"::1::2\"";
        // A prefix of 33 is beyond the 32 bits of IPv4, so the list is refused at that entry.
        QTest::newRow("allow-list with a bad entry")
            << QStringList{"--headless", "--allow", "10.0.0.7,192.168.1.0/33"} << 2 << ""
            << "--allow has \"192.168.1.0/33\", which is no IPv4 or IPv6 address or network";
        QTest::newRow("unknown busy rule")
            << QStringList{"--when-busy", "kick"} << 2 << ""
            << "--when-busy must be refuse, replace, observe or share, not \"kick\"";
        QTest::newRow("capture cap of 0") << QStringList{"--capture-max-mib", "0"} << 2 << ""
                                          << "--capture-max-mib takes a whole number of MiB "
                                             "from 1 to 1048576, not \"0\"";
        QTest::newRow("capture cap not a number")
            << QStringList{"--capture-max-mib", "lots"} << 2 << ""
            << "not \"lots\"";
        QTest::newRow("modbus timeout of 0") << QStringList{"--modbus-timeout", "0"} << 2 << ""
                                             << "--modbus-timeout takes a whole number of "
                                                "milliseconds from 1 to 60000, not \"0\"";
        QTest::newRow("modbus timeout beyond a minute")
            << QStringList{"--headless", "--modbus-gateway", "--modbus-timeout", "60001"} << 2
            << "" << "not \"60001\"";
        // 0 lies outside 1 to 60000; "auto" is the one word accepted.
        QTest::newRow("pack gap of 0") << QStringList{"--pack-gap", "0"} << 2 << ""
                                       << "--pack-gap takes auto or a whole number of "
                                          "milliseconds from 1 to 60000, not \"0\"";
        QTest::newRow("pack gap with a unit") << QStringList{"--pack-gap", "5ms"} << 2 << ""
                                              << "--pack-gap takes auto or";
        // Three bytes exceed the two a delimiter may hold; the next two rows show names and a 0x
        // prefix are refused too.
        QTest::newRow("pack delimiter of three bytes")
            << QStringList{"--pack-delimiter", "0d,0a,00"} << 2 << ""
            << "--pack-delimiter takes one or two bytes in hexadecimal, such as 0a or 0d,0a, "
               "not \"0d,0a,00\"";
        QTest::newRow("pack delimiter as a name") << QStringList{"--pack-delimiter", "cr"} << 2
                                                  << "" << "--pack-delimiter takes one or two";
        QTest::newRow("pack delimiter with a prefix")
            << QStringList{"--pack-delimiter", "0x0d"} << 2 << ""
            << "--pack-delimiter takes one or two";
        QTest::newRow("pack max of 0") << QStringList{"--pack-max", "0"} << 2 << ""
                                       << "--pack-max takes a whole number of bytes from 1 to "
                                          "65536, not \"0\"";
        QTest::newRow("pack max beyond what is held")
            << QStringList{"--pack-max", "65537"} << 2 << "" << "--pack-max takes";
        // 0 means never; a negative count is refused.
        QTest::newRow("negative idle timeout")
            << QStringList{"--idle-timeout", "-1"} << 2 << ""
            << "--idle-timeout takes a whole number of seconds from 0 (never) to 2147483, not "
               "\"-1\"";
        QTest::newRow("idle timeout with a unit") << QStringList{"--idle-timeout", "5m"} << 2
                                                  << "" << "--idle-timeout takes";
        // Another warning that lets the run go on to its device.
        QTest::newRow("RTS beside RS-485 does nothing")
            << QStringList{"--headless", "--serial", "/nonexistent/tty", "--rs485", "rts-on-send",
                           "--rts", "on"}
            << 1 << "COMerror" << "quaylink: --rts does nothing with --rs485, which drives RTS itself";
        // Option words are taken in any letter case, so the run gets past all of them to the
        // device error.
        QTest::newRow("words in any case, the run goes on to its device")
            << QStringList{"--headless", "--serial", "/nonexistent/tty", "--parity", "EVEN",
                           "--when-busy", "SHARE", "--pack-gap", "Auto", "--modbus-timeout", "5"}
            << 1 << "COMerror" << "--modbus-timeout does nothing without --modbus-gateway";
        // The whole stderr text is checked, through its closing newline.
        QTest::newRow("zigbee without a serial number, named as typed")
            << QStringList{"--headless", "--serial", "/dev/null", "--announce", "zigbee:ezsp"} << 2
            << ""
            << "quaylink: announce zigbee:ezsp needs the adapter's serial number, and /dev/null "
               "has none (it is no USB adapter with one): give --announce-serial\n";
        QTest::newRow("help gives ranges and values")
            << QStringList{"--help"} << 0 << "--when-busy <refuse|replace|observe|share>" << "";
        QTest::newRow("unknown option") << QStringList{"--colour"} << 2 << ""
                                        << "Unknown option 'colour'";
        // A word after a single dash is still read as an option.
        QTest::newRow("unknown word after one dash") << QStringList{"-colour"} << 2 << ""
                                                     << "Unknown option 'colour'.";
        // Qt's own -platform option is accepted and not counted as unknown.
        QTest::newRow("Qt's -platform") << QStringList{"-platform", "offscreen", "--version"}
                                        << 0 << "Quaylink 0.90\n" << "";
        QTest::newRow("missing value") << QStringList{"--serial"} << 2 << ""
                                       << "Missing value after '--serial'";
        QTest::newRow("stray argument") << QStringList{"ttyUSB0"} << 2 << ""
                                        << "unexpected argument \"ttyUSB0\"";
        QTest::newRow("bridge option beside a configuration file")
            << QStringList{"--config", "/etc/quaylink/quaylink.conf", "--serial", "ttyUSB0"} << 2
            << ""
            << "--serial is a key of the configuration file, not taken with --config";
        // --api alone is refused until it is told what the bridge offers.
        QTest::newRow("API without a proxy")
            << QStringList{"--headless", "--serial", "/dev/null", "--api"} << 2 << ""
            << "--api needs --api-proxy: what the bridge offers (serial:TYPE or zwave)";
        QTest::newRow("API option without the API")
            << QStringList{"--headless", "--api-port", "6054"} << 2 << ""
            << "--api-port goes with --api";
        QTest::newRow("API beside a configuration file")
            << QStringList{"--config", "/etc/quaylink/quaylink.conf", "--api"} << 2 << ""
            << "--api is a global key of the configuration file (before its first section), not "
               "taken with --config";
        QTest::newRow("a proxy without the API")
            << QStringList{"--headless", "--serial", "/nonexistent/tty", "--api-proxy", "zwave"}
            << 1 << "" << "quaylink: --api-proxy does nothing without --api";
        QTest::newRow("API in the window") << QStringList{"--api", "--api-proxy", "zwave"} << 2
                                           << "" << "--api goes with --headless";
        QTest::newRow("API name ESPHome refuses")
            << QStringList{"--headless", "--serial", "/dev/null", "--api", "--api-proxy", "zwave",
                           "--api-name", "Gw_1"}
            << 2 << ""
            << "--api-name \"Gw_1\" is no ESPHome device's name: lower-case letters, digits and "
               "hyphens only, no hyphen first or last";
        // The file is open to others, so it is refused as a key file, with its mode reported.
        QTest::newRow("API key file others may read")
            << QStringList{"--headless", "--serial", "/dev/null", "--api", "--api-proxy", "zwave",
                           "--api-key-file", "/etc/passwd"}
            << 2 << ""
            << "quaylink: API key: /etc/passwd may be read or written by others than its owner "
               "(mode 644): chmod 600 it, the key is a secret";
        // Without a display and without --headless the program exits with 1 and points to
        // --headless.
        QTest::newRow("window without a display") << QStringList{} << 1 << ""
                                                  << "--headless runs without one";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "Quaylink 0.90\n"
                                 << "";
        QTest::newRow("help") << QStringList{"--help"} << 0 << "--headless"
                              << "";
        // Listing ports succeeds and writes nothing to stderr.
        QTest::newRow("list ports") << QStringList{"--list-ports"} << 0 << ""
                                    << "";
    }
    void commandLineErrorsAndInformation() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, stdoutHas);
        QFETCH(QString, stderrHas);
        Run run(arguments);
        QVERIFY(run.Finish());
        // A normal exit is required of every row, refusals included, so a crash never passes for
        // an error.
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), exitCode);
        QVERIFY2(QString::fromLocal8Bit(run.out).contains(stdoutHas), run.out.constData());
        const QString errors = run.Errors();
        QVERIFY2(stderrHas.isEmpty() ? errors.isEmpty() : errors.contains(stderrHas),
                 qPrintable(errors));
    }
};

// No widgets in this process: the program under test always runs as a child process.
QTEST_GUILESS_MAIN(TstProgram)
#include "tst_program.moc"

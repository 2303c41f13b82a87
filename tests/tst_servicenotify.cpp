// What the service tells systemd: the real executable run with --config and NOTIFY_SOCKET
// naming a datagram socket of the test's, which receives what systemd's own socket would.
#include "bridgerig.h"
#include "headlessbridge.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// A datagram socket where the service's notifications arrive, one message per datagram.
class NotifySocket {
public:
    // The zero-initialised address keeps a terminating zero after the path. If the path would fill
    // sun_path, the socket is never made and Path() stays empty, which the test checks.
    NotifySocket() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(dir_.filePath(QStringLiteral("notify")));
        // The >= leaves room for the terminating zero, so a path of exactly sizeof sun_path bytes
        // is refused.
        if (path.size() >= qsizetype(sizeof address.sun_path))
            return;
        std::memcpy(address.sun_path, path.constData(), path.size());
        // Non-blocking, so Messages can drain with recv until nothing is left, without stopping
        // the test.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            path_ = QString::fromLocal8Bit(path);
    }
    ~NotifySocket() { ::close(fd_); }
    QString Path() const { return path_; }

    // Every message so far, in order.
    const QStringList &Messages() {
        // Each recv takes one whole datagram, and each datagram becomes one entry in messages_,
        // which keeps everything received so far.
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            messages_.append(QString::fromUtf8(buffer, got));
        return messages_;
    }
    // Waits (bounded) for a message equal to text after the first `from` messages; its index.
    qsizetype WaitFor(const QString &text, qsizetype from = 0, int timeoutMs = 10000) {
        // Gives -1 when the text does not arrive in time. The index counts all messages from the
        // first, so a caller can pass a count taken earlier as from to look only at messages after
        // that point.
        qsizetype at = -1;
        [[maybe_unused]] const bool found =
            QTest::qWaitFor([&] { return (at = Messages().indexOf(text, from)) >= 0; }, timeoutMs);
        return at;
    }
    qsizetype Count(const QString &text) { return Messages().count(text); }

private:
    QTemporaryDir dir_;
    QString path_;
    int fd_ = -1;
    QStringList messages_;
};

// quaylink --config FILE with the given additions to its environment; "WATCHDOG_PID=$$" names
// the service's own process, which a shell knows before it becomes the service.
struct NotifiedService {
    // The additions are written into the shell command, so the shell expands $$ to its own pid.
    // exec then keeps that same pid for the service. The executable and configuration path go in
    // as $0 and $1, so they need no quoting inside the command.
    NotifiedService(const QString &configFile, const NotifySocket &socket,
                    const QStringList &environment = {}) {
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("NOTIFY_SOCKET"), socket.Path());
        const QString assignments =
            environment.isEmpty() ? QString() : "export " + environment.join(u' ') + "; ";
        process.setProcessEnvironment(variables);
        // Error output goes to the test's own error output. Standard output is never read, because
        // every check here goes through the socket.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), assignments + "exec \"$0\" --config \"$1\"",
                       HeadlessBridge::Executable(), configFile});
    }
    ~NotifiedService() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    void Signal(int number) { ::kill(pid_t(process.processId()), number); }
    QProcess process;
};

bool WriteFile(const QString &path, const QString &text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.toUtf8()) == text.toUtf8().size();
}

QString Section(const QString &name, const QString &serial, quint16 port) {
    return QStringLiteral("[%1]\nserial = %2\ntcp-port = %3\nbind = 127.0.0.1\n")
        .arg(name, serial)
        .arg(port);
}

// Messages compared whole: readiness, and one watchdog ping.
const QString Ready = QStringLiteral("READY=1");
const QString Watchdog = QStringLiteral("WATCHDOG=1");
} // namespace

class TstServiceNotify : public QObject {
    Q_OBJECT
private slots:
    // Three bridges: echo starts, absent waits for its device, and busy cannot listen because the
    // squatter holds its port.
    void readyStatusReloadAndStop() {
        NotifySocket notify;
        QVERIFY(!notify.Path().isEmpty());
        TestLink absentLink; // the adapter is not plugged in yet
        TestPty device;
        const quint16 echoPort = FreeTcpPort(), absentPort = FreeTcpPort(),
                      busyPort = FreeTcpPort();
        // The squatter holds busyPort before the service starts and keeps it for the whole test.
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, busyPort));
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quaylink.conf"));
        QVERIFY(WriteFile(config, Section("echo", "loop://", echoPort) +
                                      Section("absent", absentLink.Path(), absentPort) +
                                      Section("busy", "loop://", busyPort)));
        NotifiedService service(config, notify);

        // Ready means listening: a client connects at once, and is counted.
        const qsizetype ready = notify.WaitFor(Ready);
        QVERIFY2(ready >= 0, qPrintable(notify.Messages().join(u'|')));
        // Exactly one message comes before READY=1: the first status, already counting the absent
        // device and the busy bridge.
        QCOMPARE(notify.Messages().first(ready),
                 QStringList{"STATUS=3 bridges: 0 clients, 1 device absent, 1 cannot start"});
        auto client = ConnectClient(echoPort);
        QVERIFY(client);
        QVERIFY(notify.WaitFor("STATUS=3 bridges: 1 client, 1 device absent, 1 cannot start") >
                ready);

        // The device comes, the client leaves.
        absentLink.PointAt(device.SlavePath());
        // Once the device appears, the status drops "1 device absent".
        QVERIFY2(notify.WaitFor("STATUS=3 bridges: 1 client, 1 cannot start") >= 0,
                 qPrintable(notify.Messages().join(u'|')));
        client.reset();
        QVERIFY(notify.WaitFor("STATUS=3 bridges: 0 clients, 1 cannot start") >= 0);

        // A reload is bracketed, as is one the file's errors refuse.
        const qsizetype before = notify.Messages().size();
        // before is the message count taken just before this rewrite. The first message after it
        // must open the reload with RELOADING=1 and a MONOTONIC_USEC time, and READY=1 must
        // follow.
        QVERIFY(WriteFile(config, Section("echo", "loop://", echoPort) +
                                      Section("absent", absentLink.Path(), absentPort)));
        service.Signal(SIGHUP);
        const qsizetype readyAgain = notify.WaitFor(Ready, before);
        QVERIFY2(readyAgain > before, qPrintable(notify.Messages().join(u'|')));
        // The new status then counts the 2 bridges left in the rewritten file.
        QVERIFY(notify.Messages().at(before).startsWith("RELOADING=1\nMONOTONIC_USEC="));
        QVERIFY(notify.WaitFor("STATUS=2 bridges: 0 clients") > before);
        const qsizetype refused = notify.Messages().size();
        // A section without keys makes the file fail, yet the refused reload is still opened with
        // RELOADING=1 and closed with READY=1.
        QVERIFY(WriteFile(config, "[broken]\n"));
        service.Signal(SIGHUP);
        QVERIFY(notify.WaitFor(Ready, refused) > refused);
        QVERIFY(notify.Messages().at(refused).startsWith("RELOADING=1\n"));

        service.Signal(SIGTERM);
        QVERIFY(service.process.waitForFinished(10000));
        QCOMPARE(service.process.exitCode(), 0);
        // STOPPING=1 is the last message sent before the process exits.
        QCOMPARE(notify.Messages().last(), QStringLiteral("STOPPING=1"));
        // Nobody asked for a watchdog: none was sent. No summary was sent twice in a row.
        QCOMPARE(notify.Count(Watchdog), 0);
        // Consecutive status messages must differ, so an unchanged status is never sent again.
        const QStringList summaries = notify.Messages().filter(QRegularExpression("^STATUS="));
        for (qsizetype i = 1; i < summaries.size(); ++i)
            QVERIFY2(summaries[i] != summaries[i - 1], qPrintable(summaries.join(u'|')));
    }

    void watchdogOnlyWhenAsked_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("pings");
        // WATCHDOG_USEC=300000 asks for a ping every 300 ms. WATCHDOG_PID=$$ names the service
        // itself, and WATCHDOG_PID=1 names another process.
        QTest::newRow("asked") << QStringList{"WATCHDOG_USEC=300000"} << true;
        QTest::newRow("asked of this process")
            << QStringList{"WATCHDOG_USEC=300000", "WATCHDOG_PID=$$"} << true;
        QTest::newRow("asked of another process")
            << QStringList{"WATCHDOG_USEC=300000", "WATCHDOG_PID=1"} << false;
        QTest::newRow("not asked") << QStringList{} << false;
    }
    void watchdogOnlyWhenAsked() {
        QFETCH(QStringList, environment);
        QFETCH(bool, pings);
        NotifySocket notify;
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quaylink.conf"));
        QVERIFY(WriteFile(config, Section("echo", "loop://", FreeTcpPort())));
        NotifiedService service(config, notify, environment);
        QVERIFY(notify.WaitFor(Ready) >= 0);
        // At half the asked 300 ms, or none at all.
        if (pings) {
            // At one ping every 150 ms, four pings take about 600 ms; 5 s leaves room on a loaded
            // machine.
            QVERIFY(QTest::qWaitFor([&] { return notify.Count(Watchdog) >= 4; }, 5000));
        } else {
            // A full second without a single ping shows that none was scheduled.
            QTest::qWait(1000);
            QCOMPARE(notify.Count(Watchdog), 0);
        }
        service.Signal(SIGTERM);
        QVERIFY(service.process.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(TstServiceNotify)
#include "tst_servicenotify.moc"

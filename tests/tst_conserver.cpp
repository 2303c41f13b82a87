// conserver, the standard console server, attached to a bridge as a console of type host: its
// connection gets the backlog, its users see the line live, and what one types reaches the line.
#include "bridgerig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A process run as a person at a terminal would: script gives it a terminal of its own.
struct TerminalProgram {
    explicit TerminalProgram(const QString &command) {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("script"),
                      {QStringLiteral("-qfc"), command, QStringLiteral("/dev/null")});
    }
    ~TerminalProgram() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    const QByteArray &Screen() {
        screen += process.readAll();
        return screen;
    }
    QProcess process;
    QByteArray screen;
};

QByteArray ReadFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// conserver with one console of type host, router1, on the bridge at bridgePort: it connects
// at once, and takes its users on port.
struct Conserver {
    Conserver(quint16 bridgePort, const QString &protocol) {
        QFile config(dir.filePath("conserver.cf"));
        if (config.open(QIODevice::WriteOnly))
            config.write(QStringLiteral("default full { rw *; }\n"
                                        "default * { logfile %1/&.log; include full; master 127.0.0.1; }\n"
                                        "console router1 { type host; host 127.0.0.1; port %2; "
                                        "protocol %3; }\n"
                                        "access * { trusted 127.0.0.1; }\n")
                             .arg(dir.path())
                             .arg(bridgePort)
                             .arg(protocol)
                             .toUtf8());
        config.close();
        QFile(dir.filePath("passwd")).open(QIODevice::WriteOnly);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("conserver"),
                      {"-C", dir.filePath("conserver.cf"), "-P", dir.filePath("passwd"), "-M",
                       "127.0.0.1", "-p", QString::number(port)});
    }
    ~Conserver() {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }
    // conserver listens for its users once its consoles are up.
    bool Listening() {
        return WaitUntil([&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        }, 10000);
    }
    // A user at a terminal attached to router1.
    QString Console(const QString &user) const {
        return QStringLiteral("console -M 127.0.0.1 -p %1 -l %2 router1").arg(port).arg(user);
    }
    QTemporaryDir dir;
    quint16 port = FreeTcpPort();
    QProcess process;
};
} // namespace

class TstConserver : public QObject {
    Q_OBJECT
private slots:
    void usersOfConserverWorkOnTheBridgesLine() {
        BridgeRig rig;
        rig.bridge.SetBacklog(4096);
        QVERIFY(rig.Start());
        // Printed while nobody was attached: conserver gets it from the backlog.
        QVERIFY(rig.pty.Write("U-Boot 2024.01 banner\r\n"));
        QVERIFY(WaitUntil([&] { return rig.bridge.TotalRxBytes() == 23; }, 5000));

        Conserver conserver(rig.port, "raw");
        QTemporaryDir &dir = conserver.dir;
        QVERIFY2(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 10000),
                 conserver.process.readAll().constData());
        QVERIFY2(WaitUntil([&] { return ReadFile(dir.filePath("router1.log")).contains("U-Boot 2024.01 banner"); }, 10000),
                 ReadFile(dir.filePath("router1.log")).constData());

        QVERIFY(conserver.Listening());

        // Two users at once: both see the line; the first has the write lock and is heard, the
        // second watches (conserver's spy mode).
        TerminalProgram alice(conserver.Console("alice"));
        QVERIFY2(WaitUntil([&] { return alice.Screen().contains("^Ec?"); }, 10000),
                 alice.Screen().constData());
        TerminalProgram bob(conserver.Console("bob -s"));
        QVERIFY2(WaitUntil([&] { return bob.Screen().contains("^Ec?"); }, 10000), bob.Screen().constData());
        // A prompt a second until both have seen one: the client shows its greeting before
        // conserver has it among the console's users.
        QElapsedTimer sincePrompt;
        QVERIFY2(WaitUntil([&] {
            if (!sincePrompt.isValid() || sincePrompt.elapsed() > 1000) {
                rig.pty.Write("Router> \r\n");
                sincePrompt.start();
            }
            return alice.Screen().contains("Router> ") && bob.Screen().contains("Router> ");
        }, 10000), (alice.Screen() + " | " + bob.Screen()).constData());
        alice.process.write("show version\r");
        QVERIFY2(WaitUntil([&] { return rig.pty.Received().contains("show version\r"); }, 10000),
                 rig.pty.Received().constData());
        // The user leaves with conserver's escape; the console stays attached to the bridge.
        alice.process.write("\x05" "c.");
        QVERIFY(WaitUntil([&] { return alice.process.state() == QProcess::NotRunning; }, 10000));
        QVERIFY(rig.bridge.ClientConnected());
    }
    // conserver's break sequence (its default: a serial break) over its Telnet to a bridge that
    // speaks Telnet with RFC 2217 reaches the line as a break; the stand-in records it.
    void conserversBreakReachesTheLine() {
        if (!qEnvironmentVariable("LD_PRELOAD").contains("termiosrecorder"))
            QSKIP("needs the termios stand-in: run it through ctest, which preloads it");
        QTemporaryDir records;
        const QString breaks = records.filePath("breaks");
        qputenv("QUAYLINK_BREAK_RECORD", QFile::encodeName(breaks));
        const auto forget = qScopeGuard([] { qunsetenv("QUAYLINK_BREAK_RECORD"); });
        BridgeRig rig;
        rig.bridge.SetRfc2217(true);
        QVERIFY(rig.Start());
        Conserver conserver(rig.port, "telnet");
        QVERIFY(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 10000));
        QVERIFY(conserver.Listening());
        TerminalProgram alice(conserver.Console("alice"));
        QVERIFY2(WaitUntil([&] { return alice.Screen().contains("^Ec?"); }, 10000), alice.Screen().constData());
        alice.process.write("typed\r");
        QVERIFY2(WaitUntil([&] { return rig.pty.Received().contains("typed"); }, 10000),
                 rig.pty.Received().constData());
        alice.process.write("\x05" "cl1");
        QVERIFY2(WaitUntil([&] { return ReadFile(breaks).contains("off"); }, 10000),
                 (ReadFile(breaks) + " | " + alice.Screen()).constData());
        QVERIFY(ReadFile(breaks).startsWith("on "));
        QVERIFY(rig.view.lines.filter("RFC 2217: break from the client sent to the line").size() == 1);
    }
};

QTEST_GUILESS_MAIN(TstConserver)
#include "tst_conserver.moc"

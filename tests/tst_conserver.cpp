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

        QTemporaryDir dir;
        const quint16 conserverPort = FreeTcpPort();
        QFile config(dir.filePath("conserver.cf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("default full { rw *; }\n"
                                    "default * { logfile %1/&.log; include full; master 127.0.0.1; }\n"
                                    "console router1 { type host; host 127.0.0.1; port %2; "
                                    "protocol raw; }\n"
                                    "access * { trusted 127.0.0.1; }\n")
                         .arg(dir.path())
                         .arg(rig.port)
                         .toUtf8());
        config.close();
        QFile(dir.filePath("passwd")).open(QIODevice::WriteOnly);
        QProcess conserver;
        conserver.setProcessChannelMode(QProcess::MergedChannels);
        conserver.start(QStringLiteral("conserver"),
                        {"-C", dir.filePath("conserver.cf"), "-P", dir.filePath("passwd"), "-M",
                         "127.0.0.1", "-p", QString::number(conserverPort), "-L",
                         dir.filePath("conserver.log")});
        const auto stopConserver = qScopeGuard([&] {
            conserver.terminate();
            if (!conserver.waitForFinished(5000))
                conserver.kill();
        });
        QVERIFY2(WaitUntil([&] { return rig.bridge.ClientConnected(); }, 10000),
                 conserver.readAll().constData());
        QVERIFY2(WaitUntil([&] { return ReadFile(dir.filePath("router1.log")).contains("U-Boot 2024.01 banner"); }, 10000),
                 ReadFile(dir.filePath("router1.log")).constData());

        // conserver listens for its users once its consoles are up.
        QVERIFY(WaitUntil([&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, conserverPort);
            return probe.waitForConnected(200);
        }, 10000));

        // Two users at once: both see the line; the first has the write lock and is heard, the
        // second watches (conserver's spy mode).
        const QString console = QStringLiteral("console -M 127.0.0.1 -p %1 -l %2 router1");
        TerminalProgram alice(console.arg(conserverPort).arg("alice"));
        QVERIFY2(WaitUntil([&] { return alice.Screen().contains("^Ec?"); }, 10000),
                 (alice.Screen() + conserver.readAll() + ReadFile(dir.filePath("conserver.log"))).constData());
        TerminalProgram bob(console.arg(conserverPort).arg("bob -s"));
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
};

QTEST_GUILESS_MAIN(TstConserver)
#include "tst_conserver.moc"

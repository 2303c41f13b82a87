// RFC 2217 end to end: the real executable with --rfc2217 on a pseudo-terminal, driven by clients
// nobody here wrote (pyserial's rfc2217://, gensio's gensiot), the settings they make read back
// from the terminal driver; and malformed Telnet thrown at the bridge, which must keep protocol
// bytes off the line and keep relaying.
#include "bridgerig.h"
#include "headlessbridge.h"
#include "ptytermios.h"
#include "telnetcodec.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>

namespace {
const QString Python = QStringLiteral("/usr/bin/python3");

// Opens rfc2217://127.0.0.1:PORT with the rate, stop bits and flow control given, sends every
// byte value, waits for a line on standard input, reads what the line sent, sets DTR and RTS
// (pyserial raises when the server does not echo them) and closes.
const char *const PyserialClient = R"(
import sys, serial
url, baud, stopbits, flow, expected = sys.argv[1:6]
port = serial.serial_for_url(url, baudrate=int(baud), stopbits=int(stopbits),
                             rtscts=flow == "rtscts", xonxoff=flow == "xonxoff", timeout=10)
port.write(bytes(range(256)))
port.flush()
print("written", flush=True)
sys.stdin.readline()
print("read", port.read(int(expected)).hex(), flush=True)
port.dtr = True
port.rts = True
port.dtr = False
print("echoed", flush=True)
port.close()
)";

QByteArray EveryByteValue() {
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

QString LineSettingsText(const QString &slave) {
    const std::optional<PtyTermios> line = PtyTermios::Read(slave);
    if (!line)
        return QStringLiteral("unreadable");
    return QStringLiteral("%1 stop%2 rtscts%3 xonxoff%4")
        .arg(line->baud)
        .arg(line->twoStopBits ? 2 : 1)
        .arg(line->rtsCts)
        .arg(line->xonXoff);
}

const QString StartLine = QStringLiteral("38400 stop1 rtscts0 xonxoff0");

// A headless Quaylink with --rfc2217 on a pty, on a free port.
struct Rfc2217Run {
    Rfc2217Run()
        : tcpPort(FreeTcpPort()), bridge({"--serial", pty.SlavePath(), "--tcp-port",
                                          QString::number(tcpPort), "--rfc2217"}) {}
    bool Started() { return bridge.WaitForLine(QStringLiteral("Server TCP(")); }
    TestPty pty;
    quint16 tcpPort;
    HeadlessBridge bridge;
};

// Reads the Telnet stream of a client until its data hold size bytes.
QByteArray ReadTelnetData(QTcpSocket &client, TTelnetDecoder &decoder, qsizetype size) {
    QByteArray data;
    std::vector<TTelnetEvent> events;
    WaitUntil(
        [&] {
            decoder.Decode(client.readAll(), data, events);
            return data.size() >= size;
        },
        10000);
    return data;
}
} // namespace

class TstRfc2217 : public QObject {
    Q_OBJECT
private slots:
    void pyserialSetsTheLineAndRelaysEveryByte_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QString>("line");
        // What the line's driver keeps from the client: NUL bytes by our rule, and with XON/XOFF
        // the two flow control characters.
        QTest::addColumn<QByteArray>("kept");
        QTest::newRow("custom rate 250000, 2 stop bits, RTS/CTS")
            << 250000 << 2 << "rtscts"
            << "250000 stop2 rtscts1 xonxoff0" << QByteArray(1, '\0');
        QTest::newRow("921600, XON/XOFF")
            << 921600 << 1 << "xonxoff"
            << "921600 stop1 rtscts0 xonxoff1" << QByteArray::fromHex("001113");
    }
    void pyserialSetsTheLineAndRelaysEveryByte() {
        QFETCH(int, baud);
        QFETCH(int, stopBits);
        QFETCH(QString, flow);
        QFETCH(QString, line);
        QFETCH(QByteArray, kept);
        if (QProcess::execute(Python, {"-c", "import serial.rfc2217"}) != 0)
            QSKIP("pyserial is missing: run scripts/deps.sh (python3-serial)");
        Rfc2217Run run;
        QVERIFY(run.Started());

        const QByteArray sent = EveryByteValue();
        QByteArray received = sent;
        for (const char byte : kept)
            received.replace(byte, QByteArray());
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(Python, {"-c", PyserialClient,
                              QStringLiteral("rfc2217://127.0.0.1:%1").arg(run.tcpPort),
                              QString::number(baud), QString::number(stopBits), flow,
                              QString::number(received.size())});
        QVERIFY2(WaitUntil([&] { return run.pty.Received().size() >= sent.size(); }, 20000),
                 qPrintable(run.bridge.Lines().join('\n')));
        QVERIFY(WaitUntil([&] { return client.canReadLine(); }, 10000));
        QCOMPARE(client.readLine(), QByteArray("written\n"));
        QCOMPARE(run.pty.Received().toHex(' '), sent.toHex(' '));
        QCOMPARE(LineSettingsText(run.pty.SlavePath()), line);

        QVERIFY(run.pty.Write(sent));
        client.write("go\n");
        QVERIFY(WaitUntil([&] { return client.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(client.exitCode(), 0);
        const QList<QByteArray> said = client.readAllStandardOutput().split('\n');
        QCOMPARE(said.value(0), "read " + received.toHex());
        QCOMPARE(said.value(1), QByteArray("echoed"));

        QVERIFY(run.bridge.WaitForLine(QStringLiteral("Client disonnected :")));
        QCOMPARE(LineSettingsText(run.pty.SlavePath()), StartLine);
        for (const QString &logged : run.bridge.Lines())
            QVERIFY2(!logged.startsWith("RFC 2217"), qPrintable(logged));
    }

    void gensiotSetsTheLineAndRelaysEveryByte() {
        const QString gensiot = QStandardPaths::findExecutable(QStringLiteral("gensiot"));
        if (gensiot.isEmpty())
            QSKIP("gensiot is missing: run scripts/deps.sh (gensio-bin)");
        Rfc2217Run run;
        QVERIFY(run.Started());

        // gensiot's escape character sets the line: rate, two stop bits, RTS/CTS. Doubled, it
        // stands for itself in the data.
        const char escape = 0x1c;
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(
            gensiot,
            {"-e", "0x1c", QStringLiteral("telnet(rfc2217),tcp,127.0.0.1,%1").arg(run.tcpPort)});
        QVERIFY(run.bridge.WaitForLine(QStringLiteral("Client connected :")));
        client.write(QByteArray(1, escape) + "s250000\n" + escape + "2" + escape + "r");
        const QString line = QStringLiteral("250000 stop2 rtscts1 xonxoff0");
        QVERIFY2(WaitUntil([&] { return LineSettingsText(run.pty.SlavePath()) == line; }, 10000),
                 qPrintable(LineSettingsText(run.pty.SlavePath())));

        const QByteArray sent = EveryByteValue();
        client.write(QByteArray(sent).replace(escape, QByteArray(2, escape)));
        QVERIFY(WaitUntil([&] { return run.pty.Received().size() >= sent.size(); }, 10000));
        QCOMPARE(run.pty.Received().toHex(' '), sent.toHex(' '));

        // gensiot answered the escapes on its output; what follows is the line's data alone.
        QByteArray output = client.readAllStandardOutput();
        const qsizetype before = output.size();
        QVERIFY(run.pty.Write(sent));
        QVERIFY(WaitUntil(
            [&] {
                output += client.readAllStandardOutput();
                return output.size() - before >= WithoutNuls(sent).size();
            },
            10000));
        RunFor(200);
        output += client.readAllStandardOutput();
        QCOMPARE(output.sliced(before).toHex(' '), WithoutNuls(sent).toHex(' '));

        client.closeWriteChannel();
        QVERIFY(run.bridge.WaitForLine(QStringLiteral("Client disonnected :")));
        QCOMPARE(LineSettingsText(run.pty.SlavePath()), StartLine);
        QVERIFY(WaitUntil([&] { return client.state() == QProcess::NotRunning; }, 10000));
    }

    void malformedTelnetNeverReachesTheLine() {
        BridgeRig rig;
        rig.bridge.SetRfc2217(true);
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);

        // Data segments (0xFF doubled) between junk: unknown commands, negotiations of any
        // option, subnegotiations of any option and length, COM-PORT commands with random values
        // (those that would purge, suspend or change flow control left out: they change what a
        // pty passes on), subnegotiations cut off by a command.
        QRandomGenerator random(2217);
        auto randomBytes = [&](int size) {
            QByteArray bytes(size, Qt::Uninitialized);
            for (char &byte : bytes)
                byte = char(random.bounded(256));
            return bytes;
        };
        const quint8 harmlessCommands[] = {0, 1, 2, 3, 4, 6, 7, 10, 11, 42, 99, 200};
        QByteArray stream;
        QByteArray data;
        using namespace telnet;
        for (int segment = 0; segment < 600; ++segment) {
            switch (random.bounded(6)) {
            case 0: {
                const QByteArray bytes = randomBytes(random.bounded(1, 200));
                data += bytes;
                telnetencode::AppendData(bytes, stream);
                break;
            }
            case 1: {
                // Any byte after IAC but IAC, SB and the four verbs is a command of its own.
                const quint8 code = quint8(random.bounded(SB));
                stream += telnetencode::Command(code);
                break;
            }
            case 2:
                stream += telnetencode::Negotiation(quint8(random.bounded(WILL, IAC)),
                                                    quint8(random.bounded(256)));
                break;
            case 3: {
                // COM-PORT-OPTION gets the harmless commands only, below.
                const quint8 option = quint8(random.bounded(256));
                stream +=
                    telnetencode::Subnegotiation(option == OptionComPort ? option + 1 : option,
                                                 randomBytes(random.bounded(0, 1000)));
                break;
            }
            case 4: {
                const quint8 command =
                    harmlessCommands[random.bounded(int(std::size(harmlessCommands)))];
                stream += telnetencode::Subnegotiation(
                    OptionComPort, char(command) + randomBytes(random.bounded(0, 6)));
                break;
            }
            case 5:
                stream += QByteArray::fromHex("fffa") +
                          randomBytes(random.bounded(1, 20)).replace(char(IAC), "") +
                          telnetencode::Command(NOP);
                break;
            }
        }
        // Sent in pieces of every size, so that commands are cut anywhere.
        for (qsizetype at = 0; at < stream.size();) {
            const qsizetype piece = qMin<qsizetype>(random.bounded(1, 3000), stream.size() - at);
            QVERIFY(WriteFromClient(*client, stream.sliced(at, piece)));
            at += piece;
        }
        QVERIFY2(
            WaitUntil([&] { return rig.pty.Received().size() >= data.size(); }, 20000),
            qPrintable(QStringLiteral("%1 of %2").arg(rig.pty.Received().size()).arg(data.size())));
        RunFor(200);
        QCOMPARE(rig.pty.Received().size(), data.size());
        QVERIFY(rig.pty.Received() == data);

        // Still relaying, both ways, 0xFF included.
        rig.pty.ClearReceived();
        const QByteArray tail = PatternBytes(5000, 7).replace(char(7), char(IAC));
        QVERIFY(rig.bridge.ClientConnected());
        QByteArray escaped;
        telnetencode::AppendData(tail, escaped);
        QVERIFY(WriteFromClient(*client, escaped));
        QVERIFY(WaitUntil([&] { return rig.pty.Received().size() >= tail.size(); }, 10000));
        QVERIFY(rig.pty.Received() == tail);
        client->readAll();
        TTelnetDecoder decoder;
        QVERIFY(rig.pty.Write(tail));
        QVERIFY(ReadTelnetData(*client, decoder, tail.size()) == tail);
    }

    // The bridge's side of the session: suspended line bytes wait in the port and all come on
    // resume; a Stop sets the line back like a departure does.
    void suspendHoldsLineBytesAndStopSetsTheLineBack() {
        BridgeRig rig;
        rig.bridge.SetRfc2217(true);
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        using namespace telnet;
        auto command = [](quint8 code, const QByteArray &value) {
            return telnetencode::Subnegotiation(OptionComPort, char(code) + value);
        };
        const QByteArray setLine = command(comport::SetBaudRate, QByteArray::fromHex("0003d090")) +
                                   command(comport::SetStopSize, QByteArray::fromHex("02"));
        QVERIFY(WriteFromClient(*client, setLine + command(comport::FlowControlSuspend, {})));
        const QByteArray answers =
            command(comport::SetBaudRate + comport::ServerOffset, QByteArray::fromHex("0003d090")) +
            command(comport::SetStopSize + comport::ServerOffset, QByteArray::fromHex("02"));
        QVERIFY(WaitUntil([&] { return client->bytesAvailable() >= 15 + answers.size(); }, 10000));
        QVERIFY(client->readAll().endsWith(answers));
        QCOMPARE(LineSettingsText(rig.pty.SlavePath()), "250000 stop2 rtscts0 xonxoff0");

        const QByteArray line = PatternBytes(3000, 3).replace(char(3), char(IAC));
        QVERIFY(rig.pty.Write(line));
        RunFor(300);
        QCOMPARE(client->bytesAvailable(), 0);
        QVERIFY(WriteFromClient(*client, command(comport::FlowControlResume, {})));
        TTelnetDecoder decoder;
        QVERIFY(ReadTelnetData(*client, decoder, line.size()) == line);

        rig.bridge.StartStop();
        QVERIFY(!rig.bridge.Running());
        QCOMPARE(LineSettingsText(rig.pty.SlavePath()), StartLine);
    }
};

QTEST_GUILESS_MAIN(TstRfc2217)
#include "tst_rfc2217.moc"

// The RFC 2217 session on a real port (a pseudo-terminal): client bytes in; answers, line data,
// the port's settings and log lines out. A pty refuses some settings itself (data bits, parity,
// 1.5 stop bits), which shows how a refusal is answered.
#include "ptytermios.h"
#include "rfc2217server.h"
#include "testpty.h"

#include <QTest>

using namespace telnet;

namespace {
// Turns hex text into raw bytes, so the tables can spell Telnet sequences byte by byte, as in
// "fffd2c".
QByteArray Hex(const QByteArray &hex) { return QByteArray::fromHex(hex); }

// A client's COM-PORT-OPTION command, value in hex.
QByteArray Sb(quint8 command, const QByteArray &value = {}) {
    // The command byte comes first and the value's bytes follow it. For example, Sb(SetBaudRate,
    // "0003d090") carries the rate 0x0003d090 = 250000 as four big-endian bytes.
    return telnetencode::Subnegotiation(OptionComPort, char(command) + Hex(value));
}
// The server's answer to it.
QByteArray Ans(quint8 command, const QByteArray &value = {}) {
    // RFC 2217 numbers each server reply as the client's command plus a fixed offset, so an answer
    // is built the same way as a command, with the shifted number.
    return Sb(command + comport::ServerOffset, value);
}

// Renders the port's settings as one comparable string, such as "38400 8N1 flow0 dtr0 rts0".
// Parity indexes the table by QSerialPort::Parity value (0 none, 2 even, 3 odd, 4 space, 5 mark,
// hence '?' at 1). Flow prints the QSerialPort::FlowControl number (1 hardware, 2 XON/XOFF).
QString Describe(const TLineSettings &line) {
    const char parity[] = {'N', '?', 'E', 'O', 'S', 'M'};
    return QStringLiteral("%1 %2%3%4 flow%5 dtr%6 rts%7")
        .arg(line.baudRate)
        .arg(int(line.dataBits))
        .arg(parity[line.parity])
        .arg(int(line.stopBits))
        .arg(int(line.flow))
        .arg(line.dtr)
        .arg(line.rts);
}

// The pty's settings right after opening. Rows that only query, or that are refused, expect the
// line to still read this.
const QString Start = QStringLiteral("38400 8N1 flow0 dtr0 rts0");

// The session on an open pty, a client admitted.
struct Session {
    // The port is opened before Begin, so the commands act on a real device. The bytes Begin
    // returns are dropped because the rows look only at the answers to their own input. Whether
    // Open worked is kept for each test to check.
    Session() {
        port.SetPort(pty.SlavePath());
        opened = port.Open();
        server.Begin();
    }
    // Members are built in declaration order: the pty exists before the port names its slave, and
    // the port and the log exist before the server that uses them. The server is also torn down
    // first.
    TestPty pty;
    TComPort port;
    bool opened = false;
    QStringList log;
    // Every line the server logs lands in log, where the tests compare it.
    TRfc2217Server server{port, [this](const QString &line) { log << line; }};
};
} // namespace

class TstRfc2217Session : public QObject {
    Q_OBJECT
private slots:
    // Telnet IAC WILL and DO for binary (option 0) and for suppress-go-ahead (option 3), then DO
    // for COM-PORT-OPTION (44, 0x2c). The port is never opened here, so the offer does not depend
    // on a device.
    void beginOffersBinarySuppressGoAheadAndComPort() {
        TComPort port;
        TRfc2217Server server(port, [](const QString &) {});
        QCOMPARE(server.Begin().toHex(), Hex("fffb00fffd00fffb03fffd03fffd2c").toHex());
    }

    // The columns are the client's bytes, the exact answer bytes, the bytes meant for the line,
    // the resulting settings, and a text the single log line must contain (empty when nothing may
    // be logged).
    void commandsAreAnsweredWithTheValueInForce_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("toLine");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("logged");

        using namespace comport;
        QTest::newRow("custom baud rate")
            << Sb(SetBaudRate, "0003d090") << Ans(SetBaudRate, "0003d090") << QByteArray()
            << "250000 8N1 flow0 dtr0 rts0"
            << "";
        // A zero rate asks for the current one, and the answer carries 0x9600 = 38400.
        QTest::newRow("baud rate query")
            << Sb(SetBaudRate, "00000000") << Ans(SetBaudRate, "00009600") << QByteArray() << Start
            << "";
        QTest::newRow("baud rate out of range")
            << Sb(SetBaudRate, "0000000a") << Ans(SetBaudRate, "00009600") << QByteArray() << Start
            << "baud rate 10 refused";
        // Only two value bytes arrive instead of four. The command is refused, and the answer
        // still states the rate in force.
        QTest::newRow("baud rate cut short")
            << Sb(SetBaudRate, "0384") << Ans(SetBaudRate, "00009600") << QByteArray() << Start
            << "refused";
        // The pty refuses 7 data bits itself, so the answer reports the 8 still in force and the
        // log gives the device's reason.
        QTest::newRow("data bits the device refuses")
            << Sb(SetDataSize, "07") << Ans(SetDataSize, "08") << QByteArray() << Start
            << "data bits 7 refused, the line keeps its setting (data bits 7:";
        QTest::newRow("data bits out of range") << Sb(SetDataSize, "04") << Ans(SetDataSize, "08")
                                                << QByteArray() << Start << "data bits 4 refused";
        // In RFC 2217, parity 3 is even and 1 is none. The pty refuses even, and the answer
        // reports none.
        QTest::newRow("parity the device refuses")
            << Sb(SetParity, "03") << Ans(SetParity, "01") << QByteArray() << Start
            << "parity 3 refused, the line keeps its "
               "setting (parity even: ";
        QTest::newRow("parity query")
            << Sb(SetParity, "00") << Ans(SetParity, "01") << QByteArray() << Start << "";
        QTest::newRow("two stop bits") << Sb(SetStopSize, "02") << Ans(SetStopSize, "02")
                                       << QByteArray() << "38400 8N2 flow0 dtr0 rts0"
                                       << "";
        QTest::newRow("stop size out of range") << Sb(SetStopSize, "04") << Ans(SetStopSize, "01")
                                                << QByteArray() << Start << "stop size 4 refused";
        // SET-CONTROL 3 is hardware flow. The query 0 asks for outbound flow and gets 3 again; the
        // query 13 asks for inbound flow and gets 16, inbound hardware.
        QTest::newRow("hardware flow, then both queries")
            << Sb(SetControl, "03") + Sb(SetControl, "00") + Sb(SetControl, "0d")
            << Ans(SetControl, "03") + Ans(SetControl, "03") + Ans(SetControl, "10") << QByteArray()
            << "38400 8N1 flow1 dtr0 rts0"
            << "";
        // 15 is inbound XON/XOFF. The query 0 then answers 2, outbound XON/XOFF, because the port
        // holds one flow setting for both directions.
        QTest::newRow("inbound XON/XOFF sets the one flow control")
            << Sb(SetControl, "0f") + Sb(SetControl, "00")
            << Ans(SetControl, "0f") + Ans(SetControl, "02") << QByteArray()
            << "38400 8N1 flow2 dtr0 rts0"
            << "";
        // 8 is DTR on and 11 is RTS on. The queries 7 and 10 answer 8 and 11, the states asked
        // for, even though the pty has no modem lines.
        QTest::newRow("DTR and RTS echoed on a device without modem lines")
            << Sb(SetControl, "08") + Sb(SetControl, "0b") + Sb(SetControl, "07") +
                   Sb(SetControl, "0a")
            << Ans(SetControl, "08") + Ans(SetControl, "0b") + Ans(SetControl, "08") +
                   Ans(SetControl, "0b")
            << QByteArray() << "38400 8N1 flow0 dtr1 rts1"
            << "";
        // 9 turns DTR off, and the RTS query 10 answers 12, RTS off.
        QTest::newRow("DTR off, RTS query")
            << Sb(SetControl, "09") + Sb(SetControl, "0a")
            << Ans(SetControl, "09") + Ans(SetControl, "0c") << QByteArray() << Start << "";
        // 17 asks for DCD flow control, which is refused. The answer 1 is the flow in force, none.
        QTest::newRow("DCD flow control refused") << Sb(SetControl, "11") << Ans(SetControl, "01")
                                                  << QByteArray() << Start << "control 17 refused";
        // 4 asks for the BREAK state, and 6 is BREAK off.
        QTest::newRow("break query")
            << Sb(SetControl, "04") << Ans(SetControl, "06") << QByteArray() << Start << "";
        QTest::newRow("masks") << Sb(SetLineStateMask, "ff") + Sb(SetModemStateMask, "30")
                               << Ans(SetLineStateMask, "ff") + Ans(SetModemStateMask, "30")
                               << QByteArray() << Start << "";
        // The pty has no modem lines, so the polled modem state is all zero.
        QTest::newRow("modem state polled on a device without modem lines")
            << Sb(NotifyModemState) << Ans(NotifyModemState, "00") << QByteArray() << Start << "";
        // An empty signature asks for the server's own, which it answers with its name.
        QTest::newRow("our signature asked for")
            << Sb(Signature) << Ans(Signature, QByteArray("Quaylink").toHex()) << QByteArray()
            << Start << "";
        QTest::newRow("the client's signature not answered")
            << Sb(Signature, QByteArray("pyserial").toHex()) << QByteArray() << QByteArray()
            << Start << "";
        QTest::newRow("unknown command")
            << Sb(42, "01") << QByteArray() << QByteArray() << Start << "command 42 refused";
        // 41 ff ff 42 is A, an escaped 0xff and B, so the line gets 41 ff 42. DO 1 gets WONT, WILL
        // 24 gets DONT, and DO COM-PORT also gets WONT.
        QTest::newRow("data undoubled, other options and the client's side of COM-PORT refused")
            << Hex("41ffff42fffd01fffb18fffd2c43") << Hex("fffc01fffe18fffc2c") << Hex("41ff4243")
            << Start << "";
        // Purge 2 drops the bytes waiting for the line, and purge 3 drops both directions. AB
        // before the first purge and C before the second are lost, so only D reaches the line.
        QTest::newRow("purge of what waits for the line takes the data before it")
            << QByteArray("AB") + Sb(PurgeData, "02") + "C" + Sb(PurgeData, "03") + "D"
            << Ans(PurgeData, "02") + Ans(PurgeData, "03") << QByteArray("D") << Start << "";
        // Purge 1 clears only what waits for the client, so A and B both still reach the line.
        QTest::newRow("purge of what waits for the client keeps the data")
            << QByteArray("A") + Sb(PurgeData, "01") + "B" << Ans(PurgeData, "01")
            << QByteArray("AB") << Start << "";
        // Two subnegotiations end in IAC NOP (f1) rather than IAC SE. Both are ignored with a
        // single log line, and the A after them still reaches the line.
        QTest::newRow("malformed subnegotiations logged once")
            << Hex("fffa2c0102fff1fffa2c01fff141") << QByteArray() << QByteArray("A") << Start
            << "malformed Telnet from the client ignored";
    }
    // Each row gets a fresh session and one FromClient call, which fills lineOut and clientOut.
    // Comparing spaced hex makes a mismatch readable byte by byte.
    void commandsAreAnsweredWithTheValueInForce() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, toLine);
        QFETCH(QString, line);
        QFETCH(QString, logged);
        Session session;
        QVERIFY(session.opened);
        QByteArray lineOut;
        QByteArray clientOut;
        session.server.FromClient(input, lineOut, clientOut);
        QCOMPARE(clientOut.toHex(' '), answer.toHex(' '));
        QCOMPARE(lineOut.toHex(' '), toLine.toHex(' '));
        QCOMPARE(Describe(session.port.LineSettings()), line);
        // The log is matched by substring, because its lines carry a prefix and details such as
        // the device's error text.
        if (logged.isEmpty())
            QCOMPARE(session.log, QStringList());
        else
            QVERIFY2(session.log.size() == 1 && session.log[0].contains(logged),
                     qPrintable(session.log.join('\n')));
    }

    // A thousand refusals arrive in one call. The first is logged at once, and the other 999 are
    // only counted.
    void aFloodOfRefusedCommandsIsLoggedOnceASecond() {
        Session session;
        QVERIFY(session.opened);
        QByteArray flood;
        for (int i = 0; i < 1000; ++i)
            flood += Sb(42, "01");
        QByteArray lineOut, clientOut;
        session.server.FromClient(flood, lineOut, clientOut);
        QCOMPARE(session.log, QStringList{"RFC 2217: command 42 refused, the line keeps its setting"});
        // The rest a second later, counted, with the last of them; then nothing more to say.
        QVERIFY(QTest::qWaitFor([&] { return session.log.size() == 2; }, 3000));
        QCOMPARE(session.log[1], "RFC 2217: 999 more refused in the last second, the last: command "
                                 "42 refused, the line keeps its setting");
        // No refusal came after the summary, so a further second and more passes without a log
        // line.
        QTest::qWait(1300);
        QCOMPARE(session.log.size(), 2);
        // Quiet for a second: the next refusal is said at once.
        session.server.FromClient(Sb(comport::SetStopSize, "04"), lineOut, clientOut);
        // The log line is written within the FromClient call, so it is counted with no waiting.
        QCOMPARE(session.log.size(), 3);
        QVERIFY2(session.log[2].contains("stop size 4 refused"), qPrintable(session.log[2]));
    }

    // SetRtsHeld's callback reports that RS-485 holds RTS. So RTS on (11) is refused and answered
    // with 12, the off state in force, while DTR on (8) goes through.
    void rtsIsRs485sWhileItDrivesIt() {
        // RS-485 holds RTS at its resting level between writes: a client may not move it, and
        // hears the state in force. DTR stays the client's.
        Session session;
        QVERIFY(session.opened);
        session.server.SetRtsHeld([] { return true; });
        using namespace comport;
        QByteArray lineOut, clientOut;
        session.server.FromClient(Sb(SetControl, "0b") + Sb(SetControl, "08"), lineOut, clientOut);
        QCOMPARE(clientOut.toHex(' '), (Ans(SetControl, "0c") + Ans(SetControl, "08")).toHex(' '));
        QCOMPARE(Describe(session.port.LineSettings()), "38400 8N1 flow0 dtr1 rts0");
        QCOMPARE(session.log, QStringList{"RFC 2217: RTS on refused: RS-485 drives RTS"});
    }

    void theLineGoesBackToItsStartSettingsWhenTheClientLeaves() {
        Session session;
        QVERIFY(session.opened);
        using namespace comport;
        QByteArray lineOut;
        QByteArray clientOut;
        session.server.FromClient(Sb(SetBaudRate, "0003d090") + Sb(SetStopSize, "02") +
                                      Sb(SetControl, "03") + Sb(SetControl, "08"),
                                  lineOut, clientOut);
        // Termios read straight from the slave shows that the settings did reach the device, so
        // the check after End proves a real revert.
        const std::optional<PtyTermios> during = PtyTermios::Read(session.pty.SlavePath());
        QVERIFY(during);
        QCOMPARE(during->baud, 250000u);
        QVERIFY(during->twoStopBits && during->rtsCts);

        // End lets the client go and puts the port back to its starting settings, both in the
        // port's view and in the pty's termios.
        session.server.End();
        QVERIFY(!session.server.Active());
        QCOMPARE(Describe(session.port.LineSettings()), Start);
        const std::optional<PtyTermios> after = PtyTermios::Read(session.pty.SlavePath());
        QVERIFY(after);
        QCOMPARE(after->baud, 38400u);
        QVERIFY(!after->twoStopBits && !after->rtsCts);
    }

    // LineBytesWanted(wanted, room) caps how many line bytes are taken for the client. With 1 MiB
    // of room, all 100 are taken.
    void suspendHoldsTheLineBytesBack() {
        Session session;
        using namespace comport;
        constexpr qint64 room = 1 << 20;
        QCOMPARE(session.server.LineBytesWanted(100, room), 100);
        // Escaped line bytes take at most twice their room, and answers keep theirs.
        QCOMPARE(session.server.LineBytesWanted(100000, TRfc2217Server::AnswerRoomBytes + 2000),
                 1000);
        QByteArray lineOut;
        QByteArray clientOut;
        // FLOWCONTROL-SUSPEND stops line bytes toward the client until FLOWCONTROL-RESUME. Neither
        // command is answered.
        session.server.FromClient(Sb(FlowControlSuspend), lineOut, clientOut);
        QCOMPARE(session.server.LineBytesWanted(100, room), 0);
        session.server.FromClient(Sb(FlowControlResume), lineOut, clientOut);
        QCOMPARE(session.server.LineBytesWanted(100, room), 100);
        QVERIFY(clientOut.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstRfc2217Session)
#include "tst_rfc2217session.moc"

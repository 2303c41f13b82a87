// The RFC 2217 client session on byte sequences: what it offers and asks at the start of a
// connection and on a change, and what it makes of the server's stream.
#include "rfc2217client.h"

#include <QTest>

using namespace telnet;
using namespace telnet::comport;

namespace {
QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray out;
    // Each int becomes one char, so values up to 255 give that raw byte. Bytes({IAC, IAC}) gives
    // two 0xFF bytes, as the first row of the server-stream data shows.
    for (int value : values)
        out.append(char(value));
    return out;
}

QByteArray Sb(std::initializer_list<int> payload) {
    // The first payload byte is the COM-PORT-OPTION command code and the rest is its value.
    return telnetencode::Subnegotiation(OptionComPort, Bytes(payload));
}

// What a stream we sent says: its negotiations and its COM-PORT-OPTION payloads, in order.
struct Sent {
    // A fresh decoder is used, so nothing is left over from an earlier stream. A negotiation is
    // kept as its verb and option, two bytes. Any other event is kept only when its option is
    // COM-PORT-OPTION, and then its payload goes to commands.
    explicit Sent(const QByteArray &stream) {
        std::vector<TTelnetEvent> events;
        TTelnetDecoder().Decode(stream, data, events);
        for (const TTelnetEvent &event : events) {
            if (event.kind == TTelnetEvent::Kind::Negotiation)
                negotiations.append(Bytes({event.code, event.option}));
            else if (event.option == OptionComPort)
                commands.append(event.payload);
        }
    }
    // Plain data bytes found outside every command; the opening stream should carry none.
    QByteArray data;
    QList<QByteArray> negotiations;
    QList<QByteArray> commands;
};

// Built so that every setting differs from a default TLineSettings, which makes Begin spell each
// one out.
TLineSettings Line9600_7E2Hardware() {
    TLineSettings line;
    line.baudRate = 9600;
    line.dataBits = QSerialPort::Data7;
    line.parity = QSerialPort::EvenParity;
    line.stopBits = QSerialPort::TwoStop;
    line.flow = QSerialPort::HardwareControl;
    return line;
}
} // namespace

class TstRfc2217Client : public QObject {
    Q_OBJECT
private slots:
    void beginOffersTheOptionsAndTheWholeLine() {
        QStringList log;
        TRfc2217Client client([&](const QString &line) { log.append(line); });
        const Sent opening(client.Begin(Line9600_7E2Hardware()));
        QVERIFY(opening.data.isEmpty());
        // Binary and suppress-go-ahead are offered both ways, but COM-PORT-OPTION only with WILL,
        // in this order.
        QCOMPARE(
            opening.negotiations,
            (QList<QByteArray>{Bytes({WILL, OptionBinary}), Bytes({DO, OptionBinary}),
                               Bytes({WILL, OptionSuppressGoAhead}),
                               Bytes({DO, OptionSuppressGoAhead}), Bytes({WILL, OptionComPort})}));
        // The rate goes out as four big-endian bytes: 9600 = 0x00002580 gives 0, 0, 0x25, 0x80.
        QCOMPARE(opening.commands,
                 (QList<QByteArray>{Bytes({SetBaudRate, 0, 0, 0x25, 0x80}), Bytes({SetDataSize, 7}),
                                    Bytes({SetParity, ParityEven}), Bytes({SetStopSize, StopTwo}),
                                    Bytes({SetControl, ControlFlowHardware})}));

        // A change asks only for what differs; a new connection asks for everything again.
        TLineSettings faster = Line9600_7E2Hardware();
        // Settings equal to the last ones sent give an empty stream.
        QVERIFY(client.Change(faster).isEmpty());
        faster.baudRate = 250000;
        // Only the rate differs, and 250000 = 0x0003D090.
        QCOMPARE(Sent(client.Change(faster)).commands,
                 QList<QByteArray>{Bytes({SetBaudRate, 0, 0x03, 0xD0, 0x90})});
        // Begin forgets the line sent before, so all five commands come again.
        QCOMPARE(Sent(client.Begin(faster)).commands.size(), 5);
        // No server answer was fed in, so nothing can have been reported.
        QVERIFY(log.isEmpty());
    }

    void serverStreamGivesDataAndAnswers_data() {
        QTest::addColumn<QByteArray>("fromServer");
        QTest::addColumn<QByteArray>("toProgram");
        QTest::addColumn<QByteArray>("toServer");
        QTest::newRow("doubled 0xFF") << Bytes({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC})
                                      << Bytes({'a', 0xFF, 'b', 0xFF, 0xFF}) << QByteArray();
        QTest::newRow("agreement to our offers goes unanswered")
            << Bytes({IAC, DO, OptionComPort, 'x', IAC, WILL, OptionBinary}) << QByteArray("x")
            << QByteArray();
        QTest::newRow("other options refused")
            << Bytes({IAC, WILL, OptionEcho, IAC, DO, 24}) << QByteArray()
            << Bytes({IAC, DONT, OptionEcho, IAC, WONT, 24});
        QTest::newRow("notices and commands are no data")
            << Sb({NotifyModemState + ServerOffset, 0x30}) + Bytes({IAC, NOP, 'z'}) +
                   Sb({Signature + ServerOffset, 'q', 'l'})
            << QByteArray("z") << QByteArray();
    }
    void serverStreamGivesDataAndAnswers() {
        QFETCH(QByteArray, fromServer);
        QFETCH(QByteArray, toProgram);
        QFETCH(QByteArray, toServer);
        // Cut anywhere, the stream reads the same.
        for (qsizetype cut = 0; cut <= fromServer.size(); ++cut) {
            // A new client for each cut, because the decoder keeps a half-read command between
            // FromServer calls.
            TRfc2217Client client([](const QString &) {});
            // Begin runs first so that the agreements in the stream answer offers already made.
            client.Begin(TLineSettings());
            QByteArray program, server;
            client.FromServer(fromServer.first(cut), program, server);
            client.FromServer(fromServer.sliced(cut), program, server);
            QCOMPARE(program, toProgram);
            QCOMPARE(server, toServer);
        }
    }

    void answersOtherThanAskedAreReportedOnce() {
        QStringList log;
        TRfc2217Client client([&](const QString &line) { log.append(line); });
        QByteArray program, server;
        client.Begin(Line9600_7E2Hardware());
        TLineSettings faster = Line9600_7E2Hardware();
        faster.baudRate = 19200;
        client.Change(faster);
        // The answer to the first request is overtaken by the second: no complaint. The server
        // then keeps 9600 instead of 19200, and 2 stop bits are answered with 1.
        client.FromServer(Sb({SetBaudRate + ServerOffset, 0, 0, 0x25, 0x80}) +
                              Sb({SetStopSize + ServerOffset, StopOne}),
                          program, server);
        // One complaint only: the 9600 answer to the overtaken request passes, while the answer of
        // 1 stop bit to the request for 2 is reported.
        QCOMPARE(log, QStringList{"RFC 2217: the server keeps stop bits at 1, not 2"});
        // The same 9600 answer now stands for the 19200 request, so it is reported.
        client.FromServer(Sb({SetBaudRate + ServerOffset, 0, 0, 0x25, 0x80}), program, server);
        QCOMPARE(log.last(), "RFC 2217: the server keeps baud rate at 9600, not 19200");

        client.FromServer(Bytes({IAC, DONT, OptionComPort, IAC, DONT, OptionComPort}), program,
                          server);
        // A repeated DONT still gives a single report.
        QCOMPARE(log.filter("refuses COM-PORT-OPTION").size(), 1);
    }

    void suspendHoldsOurDataUntilResume() {
        TRfc2217Client client([](const QString &) {});
        QByteArray program, server;
        client.Begin(TLineSettings());
        client.FromServer(Sb({FlowControlSuspend + ServerOffset}), program, server);
        QVERIFY(client.Suspended());
        client.FromServer(Sb({FlowControlResume + ServerOffset}), program, server);
        QVERIFY(!client.Suspended());
        client.FromServer(Sb({FlowControlSuspend + ServerOffset}), program, server);
        // The suspension is still in force from the line above when Begin clears it.
        client.Begin(TLineSettings());
        QVERIFY2(!client.Suspended(), "a new connection starts unsuspended");
    }
};

QTEST_GUILESS_MAIN(TstRfc2217Client)
#include "tst_rfc2217client.moc"

// Modbus framing on its own: the RTU CRC against published frames, the MBAP header checks a
// client's bytes go through, and which frames from the line answer a request.
#include "modbusframe.h"

#include <QTest>

using namespace modbus;

// Every slot pair is data-driven: QtTest runs the slot once per row added by its _data twin, and
// QFETCH reads that row's columns by name and type.
class TstModbusFrame : public QObject {
    Q_OBJECT
private slots:
    void rtuFramesCarryTheCrcLowByteFirst_data() {
        QTest::addColumn<quint8>("unit");
        QTest::addColumn<QByteArray>("pdu");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("read one holding register")
            << quint8(1) << QByteArray::fromHex("0300000001") << QByteArray::fromHex("010300000001840a");
        QTest::newRow("read ten holding registers")
            << quint8(1) << QByteArray::fromHex("030000000a") << QByteArray::fromHex("01030000000ac5cd");
        QTest::newRow("write a coil on")
            << quint8(17) << QByteArray::fromHex("0500acff00") << QByteArray::fromHex("110500acff004e8b");
    }
    void rtuFramesCarryTheCrcLowByteFirst() {
        QFETCH(quint8, unit);
        QFETCH(QByteArray, pdu);
        QFETCH(QByteArray, frame);
        // Compared as hex so that a failing row prints both frames readably; RtuFrame must append
        // the CRC to the unit byte and PDU, low byte first.
        QCOMPARE(RtuFrame(unit, pdu).toHex(), frame.toHex());
    }

    void requestHeaders_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("consumed");
        QTest::addColumn<QString>("error");
        using S = TParsed::Status;
        // The MBAP length in bytes 4 and 5 counts the unit byte plus the PDU, so a request takes 6
        // + length bytes: here length 6 gives 12.
        const QByteArray read = QByteArray::fromHex("12340000000605030000000a");
        QTest::newRow("whole request") << read << int(S::Request) << 12 << "";
        // The trailing five bytes of a second request do not change consumed, so they stay in the
        // stream for the next parse.
        QTest::newRow("request and the start of the next")
            << read + read.first(5) << int(S::Request) << 12 << "";
        QTest::newRow("header cut short") << read.first(5) << int(S::Incomplete) << 0 << "";
        QTest::newRow("request cut short") << read.first(11) << int(S::Incomplete) << 0 << "";
        QTest::newRow("shortest: a function code alone")
            << QByteArray::fromHex("0001000000020511") << int(S::Request) << 8 << "";
        // Length 0x00fe is 254, one unit byte and 253 of PDU, so consumed is 6 + 254 = 260.
        QTest::newRow("longest: 253 bytes of PDU")
            << QByteArray::fromHex("000100000" "0fe05") + QByteArray(253, '\x10') << int(S::Request)
            << 260 << "";
        QTest::newRow("length 1") << QByteArray::fromHex("00010000000105") << int(S::Malformed) << 0
                                  << "length 1, not 2 to 254";
        QTest::newRow("length 255, a PDU over 253 bytes")
            << QByteArray::fromHex("0001000000ff05") + QByteArray(254, '\x10') << int(S::Malformed)
            << 0 << "length 255, not 2 to 254";
        // Judged on its first four bytes, without waiting for the rest.
        QTest::newRow("protocol id 1") << QByteArray::fromHex("00010001") << int(S::Malformed) << 0
                                       << "protocol id 1, not 0";
        // Bytes 2 and 3 of the text are read big-endian as the protocol id, so it is rejected
        // before any length is trusted.
        QTest::newRow("text") << QByteArray("GET / HTTP/1.1\r\n\r\n") << int(S::Malformed) << 0
                              << "protocol id 21536, not 0";
    }
    void requestHeaders() {
        QFETCH(QByteArray, stream);
        QFETCH(int, status);
        QFETCH(int, consumed);
        QFETCH(QString, error);
        const TParsed parsed = ParseRequest(stream);
        QCOMPARE(int(parsed.status), status);
        QCOMPARE(parsed.error, error);
        // Only a parsed request has consumed and request checked; for the other statuses only
        // status and error are compared.
        if (parsed.status != TParsed::Status::Request)
            return;
        QCOMPARE(parsed.consumed, consumed);
        const QByteArray header = stream.first(7);
        // Rebuilding the frame from the parsed fields must give back exactly the consumed bytes,
        // so transaction, unit and PDU are all carried over unchanged.
        QCOMPARE(TcpFrame(parsed.request.transaction, parsed.request.unit, parsed.request.pdu),
                 stream.first(consumed));
        QCOMPARE(parsed.request.unit, quint8(header[6]));
    }

    void answersToARequest_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("answer");
        // Every frame is taken as the answer to "unit 5, function 3".
        QTest::newRow("values") << RtuFrame(5, QByteArray::fromHex("0302002a")) << int(TAnswer::Answer);
        QTest::newRow("exception") << RtuFrame(5, QByteArray::fromHex("8302")) << int(TAnswer::Answer);
        QByteArray garbled = RtuFrame(5, QByteArray::fromHex("0302002a"));
        // Flipping one bit in the data leaves unit and function intact, so only the CRC check can
        // catch it.
        garbled[3] = char(garbled[3] ^ 0x01);
        QTest::newRow("one bit flipped") << garbled << int(TAnswer::BadCrc);
        // Three bytes are rejected as BadCrc, not Stray, even though the unit and function match.
        QTest::newRow("too short for a CRC") << QByteArray::fromHex("0503ff") << int(TAnswer::BadCrc);
        QTest::newRow("another unit") << RtuFrame(6, QByteArray::fromHex("0302002a")) << int(TAnswer::Stray);
        QTest::newRow("another function") << RtuFrame(5, QByteArray::fromHex("0402002a")) << int(TAnswer::Stray);
        // Setting the high bit of function 4 makes an exception that belongs to another request,
        // so it is Stray, while the 0x83 above answers function 3.
        QTest::newRow("another function's exception")
            << RtuFrame(5, QByteArray::fromHex("8402")) << int(TAnswer::Stray);
    }
    void answersToARequest() {
        QFETCH(QByteArray, frame);
        QFETCH(int, answer);
        QCOMPARE(int(CheckAnswer(frame, 5, 3)), answer);
    }
};

QTEST_GUILESS_MAIN(TstModbusFrame)
#include "tst_modbusframe.moc"

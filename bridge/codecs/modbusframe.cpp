/*
 * Converts Modbus requests and answers between the TCP framing clients use and the RTU framing of
 * a serial line, without any I/O. A client's byte stream goes through ParseRequest, and RtuFrame
 * wraps the request's PDU for the line. A frame read back is judged by CheckAnswer, and TcpFrame
 * wraps the answer's PDU under the client's transaction id.
 */
#include "modbusframe.h"

namespace modbus {
namespace {
// Reads a big-endian 16-bit word; the caller must make sure at + 1 is within bytes.
quint16 Word(QByteArrayView bytes, qsizetype at) {
    return quint16(quint8(bytes[at]) << 8 | quint8(bytes[at + 1]));
}

void AppendWord(QByteArray &bytes, quint16 word) {
    bytes.append(char(word >> 8));
    bytes.append(char(word & 0xFF));
}
} // namespace

quint16 Crc16(QByteArrayView bytes) {
    // Each byte is folded in low bit first with the reflected polynomial, which is why RtuFrame
    // sends the result's low byte first.
    quint16 crc = 0xFFFF;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

TParsed ParseRequest(QByteArrayView stream) {
    TParsed parsed;
    // The header is judged as soon as its fields are in: a client that sent a wrong one gets no
    // chance to make the gateway wait for bytes that will never make sense.
    if (stream.size() >= 4 && Word(stream, 2) != 0) {
        parsed.status = TParsed::Status::Malformed;
        parsed.error = QStringLiteral("protocol id %1, not 0").arg(Word(stream, 2));
        return parsed;
    }
    // With fewer than 6 bytes the status stays Incomplete and consumed stays 0, so the caller
    // keeps its bytes and waits for more.
    if (stream.size() < 6)
        return parsed;
    // For example, a header 00 01 00 00 00 06 gives length 6: a unit id and a 5-byte PDU, with 12
    // bytes consumed once all of them are in.
    const int length = Word(stream, 4);
    if (length < MinLength || length > MaxLength) {
        parsed.status = TParsed::Status::Malformed;
        parsed.error =
            QStringLiteral("length %1, not %2 to %3").arg(length).arg(MinLength).arg(MaxLength);
        return parsed;
    }
    if (stream.size() < 6 + length)
        return parsed;
    parsed.status = TParsed::Status::Request;
    parsed.request.transaction = Word(stream, 0);
    parsed.request.unit = quint8(stream[6]);
    // The PDU starts right after the unit id, at MbapHeaderBytes, and is the length minus that one
    // byte.
    parsed.request.pdu = stream.sliced(MbapHeaderBytes, length - 1).toByteArray();
    parsed.consumed = 6 + length;
    return parsed;
}

QByteArray RtuFrame(quint8 unit, QByteArrayView pdu) {
    QByteArray frame;
    frame.reserve(pdu.size() + 3);
    frame.append(char(unit));
    frame.append(pdu);
    const quint16 crc = Crc16(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

TAnswer CheckAnswer(QByteArrayView frame, quint8 unit, quint8 function) {
    // Unit id, function code and CRC at the least.
    if (frame.size() < 4)
        return TAnswer::BadCrc;
    // The CRC covers every byte except the last two, which carry it low byte first.
    const quint16 crc = Crc16(frame.first(frame.size() - 2));
    if (quint8(frame[frame.size() - 2]) != (crc & 0xFF) || quint8(frame.back()) != (crc >> 8))
        return TAnswer::BadCrc;
    const quint8 answered = quint8(frame[1]);
    // A frame with a good CRC but from another unit, or for another function, is Stray rather than
    // a failure.
    if (quint8(frame[0]) != unit || (answered != function && answered != (function | 0x80)))
        return TAnswer::Stray;
    return TAnswer::Answer;
}

QByteArray TcpFrame(quint16 transaction, quint8 unit, QByteArrayView pdu) {
    QByteArray frame;
    frame.reserve(MbapHeaderBytes + pdu.size());
    AppendWord(frame, transaction);
    AppendWord(frame, 0);
    // The length field counts the unit id and the PDU; for example, a 2-byte exception PDU gives
    // length 3 and a 9-byte frame.
    AppendWord(frame, quint16(pdu.size() + 1));
    frame.append(char(unit));
    frame.append(pdu);
    return frame;
}

QByteArray ExceptionPdu(quint8 function, quint8 code) {
    QByteArray pdu;
    pdu.append(char(function | 0x80));
    pdu.append(char(code));
    return pdu;
}

} // namespace modbus

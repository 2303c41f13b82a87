#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Modbus framing without I/O: requests as Modbus TCP clients send them (an MBAP header, then the
// PDU), and the same request and its answer as Modbus RTU carries them on a serial line (unit
// id, PDU, CRC-16).
namespace modbus {

// Transaction id, protocol id, length, unit id.
constexpr qsizetype MbapHeaderBytes = 7;
// The length field counts the unit id and the PDU; a PDU holds a function code and up to 252
// bytes of data, as an RTU frame of at most 256 bytes allows.
constexpr int MinLength = 2;
constexpr int MaxLength = 254;
constexpr qsizetype MaxPduBytes = MaxLength - 1;
constexpr quint8 BroadcastUnit = 0;
// Exception codes the gateway answers with itself.
constexpr quint8 ServerBusy = 0x06;
constexpr quint8 GatewayPathUnavailable = 0x0A;
constexpr quint8 TargetFailedToRespond = 0x0B;

// CRC-16 of Modbus RTU (polynomial 0xA001 reflected, initial value 0xFFFF).
quint16 Crc16(QByteArrayView bytes);

struct TRequest {
    quint16 transaction = 0;
    quint8 unit = 0;
    // Function code first.
    QByteArray pdu;
};

// The first request in bytes received from a client.
struct TParsed {
    enum class Status { Incomplete, Request, Malformed };
    Status status = Status::Incomplete;
    TRequest request;
    // Bytes the request took from the front of the stream.
    qsizetype consumed = 0;
    // Why the header is wrong (Malformed): "protocol id 3, not 0".
    QString error;
};
TParsed ParseRequest(QByteArrayView stream);

// Unit id, PDU and CRC, low byte first.
QByteArray RtuFrame(quint8 unit, QByteArrayView pdu);

// What a frame read from the line is to the request in hand.
enum class TAnswer { Answer, BadCrc, Stray };
// An answer has a good CRC and comes from the request's unit with the request's function code,
// or with its exception form (the code with its high bit set).
TAnswer CheckAnswer(QByteArrayView frame, quint8 unit, quint8 function);
// The PDU of an RTU frame that passed CheckAnswer.
inline QByteArrayView AnswerPdu(QByteArrayView frame) { return frame.sliced(1, frame.size() - 3); }

// An answer for a client: MBAP header under its transaction id, then the PDU.
QByteArray TcpFrame(quint16 transaction, quint8 unit, QByteArrayView pdu);
QByteArray ExceptionPdu(quint8 function, quint8 code);

} // namespace modbus

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The frames of the ESPHome native API, without I/O. Plaintext: 0x00, the payload's length and
// the message type as varints, the protobuf payload. Noise: 0x01, the body's length in 16 bits
// big endian, the body (a handshake message, or an encrypted message). Inside an encrypted body:
// the type and the payload's length in 16 bits big endian each, then the payload.
namespace apiframe {

constexpr char PlaintextIndicator = 0x00;
constexpr char NoiseIndicator = 0x01;
constexpr qsizetype NoiseHeaderBytes = 3;
constexpr qsizetype MaxNoiseBodyBytes = 0xFFFF;
// Type and length before an encrypted body's payload.
constexpr qsizetype MessageHeaderBytes = 4;

struct TMessage {
    quint32 type = 0;
    QByteArray payload;
    bool operator==(const TMessage &) const = default;
};

QByteArray Plaintext(const TMessage &message);
// Empty where the body is longer than a frame holds.
QByteArray Noise(QByteArrayView body);
// The plain text of an encrypted body; empty optional where the type or payload does not fit in
// 16 bits.
std::optional<QByteArray> NoiseMessage(const TMessage &message);
// Reads one message back from a decrypted body; the error says why it is no message.
std::optional<TMessage> ParseNoiseMessage(QByteArrayView plain, QString &error);

// Cuts the frames of one kind out of a stream that arrives in any pieces.
class TFrameReader {
public:
    enum class Kind { Plaintext, Noise };
    enum class Status { NeedMore, Frame, Error };
    enum class Error { None, WrongIndicator, TooLarge, BadVarint };

    // A frame whose payload (plaintext) or body (Noise) is longer than maxBytes is an error.
    TFrameReader(Kind kind, qsizetype maxBytes);

    void Feed(QByteArrayView bytes);
    // The next whole frame: its type and payload (plaintext), or its body as payload (Noise).
    // After an error every call returns Error again.
    Status Next(TMessage &frame);
    Error LastError() const { return error_; }
    // What was wrong, for a log: "frame of 70000 bytes, more than 65536".
    QString ErrorText() const { return errorText_; }
    // Bytes held that no whole frame has taken yet.
    qsizetype Pending() const { return buffer_.size() - at_; }

private:
    Status ParsePlaintext(TMessage &frame);
    Status ParseNoise(TMessage &frame);
    Status Fail(Error error, const QString &text);

    Kind kind_;
    qsizetype maxBytes_;
    QByteArray buffer_;
    qsizetype at_ = 0;
    Error error_ = Error::None;
    QString errorText_;
};

} // namespace apiframe

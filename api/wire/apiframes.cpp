/*
 * Encodes and decodes the API's two frame formats and the message header carried inside encrypted
 * frames. Plaintext frames hold an indicator, a varint length and a varint type before the
 * payload. Noise frames hold an indicator and a big-endian 16-bit body length, and the decrypted
 * body starts with a big-endian type and length. TFrameReader buffers bytes across Feed calls,
 * returns one frame per Next call, and stops for good at the first malformed frame.
 */
#include "apiframes.h"

namespace apiframe {
namespace {
void AppendVarint(QByteArray &out, quint64 value) {
    // Seven bits go into each byte, lowest first, with the high bit set on every byte but the
    // last. For example, 300 becomes 0xAC then 0x02.
    while (value >= 0x80) {
        out += char((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += char(value);
}

// A varint of at most 32 bits from bytes[at]; 0 bytes used when incomplete, -1 when longer
// than five bytes or above 32 bits.
int ReadVarint32(QByteArrayView bytes, qsizetype at, quint32 &value) {
    quint64 result = 0;
    // Five bytes give 35 bits, so a fifth byte can still exceed 32 bits. A continuation bit on the
    // fifth byte also gives -1.
    for (int i = 0; i < 5; ++i) {
        if (at + i >= bytes.size())
            return 0;
        const auto byte = quint8(bytes[at + i]);
        result |= quint64(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            if (result > 0xFFFFFFFFu)
                return -1;
            value = quint32(result);
            return i + 1;
        }
    }
    return -1;
}

void AppendBigEndian16(QByteArray &out, quint16 value) {
    out += char(value >> 8);
    out += char(value & 0xFF);
}

quint16 BigEndian16(QByteArrayView bytes, qsizetype at) {
    return quint16((quint8(bytes[at]) << 8) | quint8(bytes[at + 1]));
}
} // namespace

QByteArray Plaintext(const TMessage &message) {
    QByteArray out;
    // Reserves room for the indicator and two varints of up to five bytes each, which is enough
    // for values that fit 32 bits.
    out.reserve(message.payload.size() + 11);
    out += PlaintextIndicator;
    AppendVarint(out, quint64(message.payload.size()));
    AppendVarint(out, message.type);
    out += message.payload;
    return out;
}

QByteArray Noise(QByteArrayView body) {
    // An overlong body gives an empty result rather than a truncated length field.
    if (body.size() > MaxNoiseBodyBytes)
        return {};
    QByteArray out;
    out.reserve(NoiseHeaderBytes + body.size());
    out += NoiseIndicator;
    AppendBigEndian16(out, quint16(body.size()));
    out += body;
    return out;
}

std::optional<QByteArray> NoiseMessage(const TMessage &message) {
    // Both header fields are 16 bits wide, so a larger type or payload cannot be framed.
    if (message.type > 0xFFFF || message.payload.size() > 0xFFFF)
        return std::nullopt;
    QByteArray out;
    out.reserve(MessageHeaderBytes + message.payload.size());
    AppendBigEndian16(out, quint16(message.type));
    AppendBigEndian16(out, quint16(message.payload.size()));
    out += message.payload;
    return out;
}

std::optional<TMessage> ParseNoiseMessage(QByteArrayView plain, QString &error) {
    if (plain.size() < MessageHeaderBytes) {
        error = QStringLiteral("encrypted message of %1 bytes, shorter than its header")
                    .arg(plain.size());
        return std::nullopt;
    }
    const quint16 length = BigEndian16(plain, 2);
    // The stated length must match exactly. A header that says 6 over 5 payload bytes fails, and
    // so do trailing bytes.
    if (length != plain.size() - MessageHeaderBytes) {
        error = QStringLiteral("encrypted message says %1 bytes and holds %2")
                    .arg(length)
                    .arg(plain.size() - MessageHeaderBytes);
        return std::nullopt;
    }
    return TMessage{BigEndian16(plain, 0), plain.sliced(MessageHeaderBytes).toByteArray()};
}

TFrameReader::TFrameReader(Kind kind, qsizetype maxBytes) : kind_(kind), maxBytes_(maxBytes) {}

void TFrameReader::Feed(QByteArrayView bytes) {
    if (error_ != Error::None)
        return;
    // Drop what whole frames took before growing the buffer.
    if (at_ > 0) {
        // Compacting only here keeps Next from moving bytes for every frame; any partial frame now
        // starts at offset 0.
        buffer_.remove(0, at_);
        at_ = 0;
    }
    buffer_ += bytes;
}

TFrameReader::Status TFrameReader::Next(TMessage &frame) {
    if (error_ != Error::None)
        return Status::Error;
    // at_ marks the start of the first unread frame; once it reaches the end, there is nothing to
    // parse.
    if (at_ >= buffer_.size())
        return Status::NeedMore;
    return kind_ == Kind::Plaintext ? ParsePlaintext(frame) : ParseNoise(frame);
}

TFrameReader::Status TFrameReader::ParsePlaintext(TMessage &frame) {
    const QByteArrayView bytes(buffer_);
    if (bytes[at_] != PlaintextIndicator)
        return Fail(Error::WrongIndicator,
                    QStringLiteral("frame begins with 0x%1, not 0x00 as plaintext frames do")
                        .arg(uint(quint8(bytes[at_])), 2, 16, QLatin1Char('0')));
    quint32 length = 0;
    // On NeedMore, at_ stays where it is, so the next call parses this frame again from its
    // indicator once more bytes have arrived.
    const int lengthBytes = ReadVarint32(bytes, at_ + 1, length);
    if (lengthBytes < 0)
        return Fail(Error::BadVarint, QStringLiteral("frame length is not a 32-bit varint"));
    if (lengthBytes == 0)
        return Status::NeedMore;
    // The length is checked before the type or the payload is awaited, so an oversized frame fails
    // at once instead of being buffered.
    if (qsizetype(length) > maxBytes_)
        return Fail(Error::TooLarge, QStringLiteral("frame of %1 bytes, more than %2")
                                         .arg(length)
                                         .arg(maxBytes_));
    quint32 type = 0;
    const int typeBytes = ReadVarint32(bytes, at_ + 1 + lengthBytes, type);
    if (typeBytes < 0)
        return Fail(Error::BadVarint, QStringLiteral("message type is not a 32-bit varint"));
    if (typeBytes == 0)
        return Status::NeedMore;
    const qsizetype payloadAt = at_ + 1 + lengthBytes + typeBytes;
    if (bytes.size() - payloadAt < qsizetype(length))
        return Status::NeedMore;
    frame.type = type;
    frame.payload = bytes.sliced(payloadAt, length).toByteArray();
    at_ = payloadAt + length;
    return Status::Frame;
}

TFrameReader::Status TFrameReader::ParseNoise(TMessage &frame) {
    const QByteArrayView bytes(buffer_);
    if (bytes[at_] != NoiseIndicator)
        return Fail(Error::WrongIndicator,
                    QStringLiteral("frame begins with 0x%1, not 0x01 as encrypted frames do")
                        .arg(uint(quint8(bytes[at_])), 2, 16, QLatin1Char('0')));
    if (bytes.size() - at_ < NoiseHeaderBytes)
        return Status::NeedMore;
    // For example, the header 0x01 0x00 0x10 announces a 16-byte body, which is read once bodyAt +
    // 16 bytes are buffered.
    const quint16 length = BigEndian16(bytes, at_ + 1);
    // With the default limit of 0xFFFF, no 16-bit length can exceed it; only a smaller maxBytes
    // makes this check reject anything.
    if (length > maxBytes_)
        return Fail(Error::TooLarge, QStringLiteral("frame of %1 bytes, more than %2")
                                         .arg(length)
                                         .arg(maxBytes_));
    const qsizetype bodyAt = at_ + NoiseHeaderBytes;
    if (bytes.size() - bodyAt < length)
        return Status::NeedMore;
    frame.type = 0;
    frame.payload = bytes.sliced(bodyAt, length).toByteArray();
    at_ = bodyAt + length;
    return Status::Frame;
}

TFrameReader::Status TFrameReader::Fail(Error error, const QString &text) {
    error_ = error;
    errorText_ = text;
    // The buffer is dropped and error_ stays set, so Feed ignores later bytes and Next keeps
    // returning Error.
    buffer_.clear();
    at_ = 0;
    return Status::Error;
}

} // namespace apiframe

/*
 * Drives one API connection through its states. A device without a key opens at once and passes
 * plaintext frames through. A device with a key answers the client's hello, runs the Noise
 * handshake as responder, then decrypts and encrypts each message with the split transport
 * ciphers. TFrameReader cuts the bytes into frames, and the channel state decides what each frame
 * means. Every failure is final: Fail records the reason, drops the keys and may queue a refusal
 * in output_.
 */
#include "apichannel.h"

using apiframe::TFrameReader;
using apiframe::TMessage;

static_assert(sizeof(TApiChannel::Prologue) == TApiChannel::PrologueBytes);

namespace {
// The device's hello and the handshake's reply begin with a byte that says what follows.
constexpr char ProtocolNoise = 0x01; // hello: the protocol the device chose
constexpr char ReplyOk = 0x00;       // reply: a handshake message follows
constexpr char ReplyRefused = 0x01;  // reply: the reason follows as text
// The client's handshake frame: 0x00 (the protocol it asks for), then its message.
constexpr char HandshakeNoise = 0x00;
} // namespace

// An empty psk selects both the plaintext reader and the Open state, so Encrypted and the state
// agree from the start.
TApiChannel::TApiChannel(TSettings settings, std::optional<noise::TKeyPair> ephemeral)
    : settings_(std::move(settings)),
      reader_(settings_.psk.isEmpty() ? TFrameReader::Kind::Plaintext : TFrameReader::Kind::Noise,
              settings_.maxFrameBytes),
      state_(settings_.psk.isEmpty() ? State::Open : State::WaitingForClientHello) {
    if (Encrypted())
        handshake_.emplace(TNoiseHandshake::Role::Responder, settings_.psk,
                           QByteArrayView(Prologue, PrologueBytes), std::move(ephemeral));
}

QList<TMessage> TApiChannel::Receive(QByteArrayView bytes) {
    QList<TMessage> messages;
    if (state_ == State::Failed)
        return messages;
    reader_.Feed(bytes);
    TMessage frame;
    // The state is checked again after every frame, because a handshake or decryption failure
    // inside the loop ends the channel even while more frames are buffered.
    while (state_ != State::Failed) {
        const TFrameReader::Status status = reader_.Next(frame);
        if (status == TFrameReader::Status::NeedMore)
            break;
        if (status == TFrameReader::Status::Error) {
            // A plaintext client at an encrypting device is told so in a frame it can read as
            // such: its indicator alone says encryption is required.
            const bool plaintextClient = Encrypted() &&
                                         reader_.LastError() == TFrameReader::Error::WrongIndicator &&
                                         state_ == State::WaitingForClientHello;
            Fail(reader_.ErrorText(), plaintextClient ? "Bad indicator byte" : QByteArray());
            break;
        }
        if (!Encrypted())
            messages.append(std::move(frame));
        else if (state_ == State::Open)
            ReadEncryptedFrame(frame, messages);
        else
            ReadHandshakeFrame(frame);
    }
    return messages;
}

void TApiChannel::ReadHandshakeFrame(const TMessage &frame) {
    // Any first frame moves the channel on. The device's hello is the protocol byte, then the name
    // and the MAC, each ended by a zero byte.
    if (state_ == State::WaitingForClientHello) {
        // The client's hello has nothing the device needs; the device answers with its own at
        // once, which some clients wait for before they send their handshake message.
        output_ += apiframe::Noise(ProtocolNoise + settings_.name + '\0' + settings_.mac + '\0');
        state_ = State::WaitingForHandshake;
        return;
    }
    const QByteArrayView body(frame.payload);
    if (body.isEmpty() || body[0] != HandshakeNoise) {
        Fail(QStringLiteral("handshake frame asks for no protocol this device speaks"),
             "Unknown handshake type");
        return;
    }
    // After the leading protocol byte, the message must hold at least a public key and an
    // authentication tag.
    if (body.size() - 1 < noise::DhBytes + noise::TagBytes) {
        Fail(QStringLiteral("handshake message of %1 bytes, too short").arg(body.size() - 1),
             "Handshake message too short");
        return;
    }
    if (!handshake_->ReadMessage(body.sliced(1))) {
        Fail(QStringLiteral("the client's encryption key is not the device's"), WrongKeyReason);
        return;
    }
    const std::optional<QByteArray> reply = handshake_->WriteMessage();
    if (!reply) {
        Fail(QStringLiteral("the handshake's reply could not be made"), "Handshake error");
        return;
    }
    // The reply is queued before the state opens. After Split the handshake object is dropped, so
    // transport_ alone holds the keys.
    output_ += apiframe::Noise(ReplyOk + *reply);
    transport_ = handshake_->Split();
    handshake_.reset();
    state_ = State::Open;
}

void TApiChannel::ReadEncryptedFrame(const TMessage &frame, QList<TMessage> &messages) {
    const std::optional<QByteArray> plain = transport_->receive.DecryptWithAd({}, frame.payload);
    // A frame that does not decrypt fails the channel without a client reason, so nothing is added
    // to output_.
    if (!plain) {
        Fail(QStringLiteral("an encrypted frame does not decrypt (altered, replayed or lost)"));
        return;
    }
    QString error;
    std::optional<TMessage> message = apiframe::ParseNoiseMessage(*plain, error);
    if (!message) {
        Fail(error);
        return;
    }
    messages.append(std::move(*message));
}

QByteArray TApiChannel::Send(const TMessage &message) {
    if (state_ != State::Open)
        return {};
    if (!Encrypted())
        return apiframe::Plaintext(message);
    const std::optional<QByteArray> plain = apiframe::NoiseMessage(message);
    // A message too long for one encrypted frame gives an empty result but leaves the channel
    // open, unlike the nonce failure below.
    if (!plain || plain->size() + noise::TagBytes > apiframe::MaxNoiseBodyBytes)
        return {};
    const std::optional<QByteArray> body = transport_->send.EncryptWithAd({}, *plain);
    if (!body) {
        Fail(QStringLiteral("the sending nonce is used up"));
        return {};
    }
    return apiframe::Noise(*body);
}

void TApiChannel::Fail(const QString &error, const QByteArray &clientReason) {
    // Once both key holders are cleared, nothing more can be decrypted or encrypted; Receive and
    // Send return nothing once the state is Failed.
    state_ = State::Failed;
    error_ = error;
    handshake_.reset();
    transport_.reset();
    if (!clientReason.isEmpty())
        output_ += apiframe::Noise(ReplyRefused + clientReason);
}

std::optional<QByteArray> TApiChannel::ParseKey(const QString &base64, QString &error) {
    // Surrounding whitespace is trimmed first, and any invalid character aborts the decoding
    // rather than being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(base64.trimmed().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        error = QStringLiteral("the encryption key is not base64");
        return std::nullopt;
    }
    // A 32-byte key is 44 base64 characters with one padding sign. A 16-byte key decodes without
    // error and is refused here.
    if (decoded.decoded.size() != noise::KeyBytes) {
        error = QStringLiteral("the encryption key holds %1 bytes, not %2")
                    .arg(decoded.decoded.size())
                    .arg(noise::KeyBytes);
        return std::nullopt;
    }
    return decoded.decoded;
}

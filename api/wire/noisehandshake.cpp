/*
 * Runs one side of a two-message Noise handshake with a pre-shared key. The constructor seeds the
 * hash h_ and chaining key ck_ from the protocol name and prologue. WriteMessage and ReadMessage
 * then alternate by role through steps 0 and 1, mixing keys and ciphertexts into ck_, h_ and
 * cipher_ in the same order on both sides. A wrong key or altered byte therefore shows as a
 * payload that does not decrypt. Any failure is sticky and wipes the pre-shared key, and Split
 * derives the transport ciphers only after both steps.
 */
#include "noisehandshake.h"

#include <openssl/crypto.h>

TNoiseHandshake::TNoiseHandshake(Role role, QByteArrayView psk, QByteArrayView prologue,
                                 std::optional<noise::TKeyPair> ephemeral)
    : role_(role), psk_(psk.toByteArray()), ephemeral_(std::move(ephemeral)) {
    // The name is longer than a hash: h starts as its hash.
    h_ = noise::Sha256(QByteArrayView(ProtocolName));
    ck_ = h_;
    MixHash(prologue);
    // A key of the wrong length does not throw: the handshake starts out failed, so every write,
    // read and Split refuses.
    failed_ = psk_.size() != noise::KeyBytes;
}

bool TNoiseHandshake::WritesStep(int step) const {
    // The initiator writes step 0 and the responder writes step 1; for a Responder at step 0, true
    // == false gives false, so it reads.
    return (step == 0) == (role_ == Role::Initiator);
}

void TNoiseHandshake::MixHash(QByteArrayView data) { h_ = noise::Sha256(QByteArray(h_).append(data)); }

void TNoiseHandshake::MixKey(QByteArrayView inputKeyMaterial) {
    // Two HKDF outputs: the first HashBytes become the new chaining key, and the next KeyBytes key
    // the handshake cipher.
    const QByteArray out = noise::Hkdf(ck_, inputKeyMaterial, 2);
    ck_ = out.first(noise::HashBytes);
    cipher_.InitializeKey(QByteArrayView(out).sliced(noise::HashBytes, noise::KeyBytes));
}

void TNoiseHandshake::MixKeyAndHash(QByteArrayView inputKeyMaterial) {
    // Three outputs, as the psk token needs: the chaining key, a value mixed into the hash, and
    // the cipher key.
    const QByteArray out = noise::Hkdf(ck_, inputKeyMaterial, 3);
    ck_ = out.first(noise::HashBytes);
    MixHash(QByteArrayView(out).sliced(noise::HashBytes, noise::HashBytes));
    cipher_.InitializeKey(QByteArrayView(out).sliced(2 * noise::HashBytes, noise::KeyBytes));
}

std::optional<QByteArray> TNoiseHandshake::EncryptAndHash(QByteArrayView plaintext) {
    std::optional<QByteArray> ciphertext = cipher_.EncryptWithAd(h_, plaintext);
    // The transcript takes the ciphertext, the bytes both sides see, and a failed encryption
    // leaves h_ as it was.
    if (ciphertext)
        MixHash(*ciphertext);
    return ciphertext;
}

std::optional<QByteArray> TNoiseHandshake::DecryptAndHash(QByteArrayView ciphertext) {
    std::optional<QByteArray> plaintext = cipher_.DecryptWithAd(h_, ciphertext);
    if (plaintext)
        MixHash(ciphertext);
    return plaintext;
}

bool TNoiseHandshake::WriteEphemeral(QByteArray &message) {
    if (!ephemeral_)
        ephemeral_ = noise::TKeyPair::Generate();
    if (!ephemeral_)
        return false;
    const QByteArray &publicKey = ephemeral_->PublicKey();
    MixHash(publicKey);
    // The public key also enters the chaining key, as psk handshakes require, and ReadMessage does
    // the same on the reading side.
    MixKey(publicKey);
    message += publicKey;
    return true;
}

std::optional<QByteArray> TNoiseHandshake::Fail() {
    failed_ = true;
    // The key is useless once failed_ is set, so it is wiped rather than kept.
    OPENSSL_cleanse(psk_.data(), size_t(psk_.size()));
    return std::nullopt;
}

std::optional<QByteArray> TNoiseHandshake::WriteMessage(QByteArrayView payload) {
    if (failed_ || step_ >= 2 || !WritesStep(step_))
        return Fail();
    QByteArray message;
    if (step_ == 0) {
        // Step 0 ("-> psk, e") mixes the key before the ephemeral, in the same order as
        // ReadMessage.
        MixKeyAndHash(psk_);
        if (!WriteEphemeral(message))
            return Fail();
    } else {
        if (!WriteEphemeral(message))
            return Fail();
        const QByteArray shared = ephemeral_->Dh(remoteEphemeral_);
        if (shared.isEmpty())
            return Fail();
        MixKey(shared);
    }
    const std::optional<QByteArray> ciphertext = EncryptAndHash(payload);
    // The key plus the ciphertext must fit noise::MaxMessageBytes, or the handshake fails instead
    // of sending.
    if (!ciphertext || message.size() + ciphertext->size() > noise::MaxMessageBytes)
        return Fail();
    ++step_;
    return message + *ciphertext;
}

std::optional<QByteArray> TNoiseHandshake::ReadMessage(QByteArrayView message) {
    // The first DhBytes are the peer's public key and the rest is the encrypted payload.
    if (failed_ || step_ >= 2 || WritesStep(step_) || message.size() < noise::DhBytes)
        return Fail();
    if (step_ == 0)
        MixKeyAndHash(psk_);
    remoteEphemeral_ = message.first(noise::DhBytes).toByteArray();
    MixHash(remoteEphemeral_);
    MixKey(remoteEphemeral_);
    if (step_ == 1) {
        const QByteArray shared = ephemeral_ ? ephemeral_->Dh(remoteEphemeral_) : QByteArray();
        if (shared.isEmpty())
            return Fail();
        MixKey(shared);
    }
    std::optional<QByteArray> payload = DecryptAndHash(message.sliced(noise::DhBytes));
    if (!payload)
        return Fail();
    ++step_;
    return payload;
}

std::optional<TNoiseHandshake::TTransport> TNoiseHandshake::Split() const {
    if (!Complete())
        return std::nullopt;
    // Both sides derive the same pair from ck_ with empty input and take the halves by role, so
    // one side's send key is the other's receive key.
    const QByteArray keys = noise::Hkdf(ck_, {}, 2);
    TTransport transport;
    const QByteArrayView initiatorToResponder = QByteArrayView(keys).first(noise::KeyBytes);
    const QByteArrayView responderToInitiator = QByteArrayView(keys).sliced(noise::KeyBytes);
    const bool initiator = role_ == Role::Initiator;
    transport.send.InitializeKey(initiator ? initiatorToResponder : responderToInitiator);
    transport.receive.InitializeKey(initiator ? responderToInitiator : initiatorToResponder);
    return transport;
}

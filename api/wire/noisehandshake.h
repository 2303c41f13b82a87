#pragma once

#include "noisecrypto.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// One Noise_NNpsk0_25519_ChaChaPoly_SHA256 handshake, either side: "-> psk, e" then
// "<- e, ee". Both sides hold the same 32-byte pre-shared key; a side that reads a message made
// under another key fails to decrypt its payload, and no transport comes of it.
class TNoiseHandshake {
public:
    enum class Role { Initiator, Responder };
    static constexpr char ProtocolName[] = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";

    // The ephemeral key is drawn at random unless given (tests and fuzzing fix it).
    TNoiseHandshake(Role role, QByteArrayView psk, QByteArrayView prologue,
                    std::optional<noise::TKeyPair> ephemeral = std::nullopt);

    // The next message of this side with its payload; empty optional when it is not this side's
    // turn or a step failed. The handshake cannot continue after a failure.
    std::optional<QByteArray> WriteMessage(QByteArrayView payload = {});
    // The payload of the peer's next message; empty optional when it is not the peer's turn, the
    // message is short, its key is not a usable point or its payload does not decrypt.
    std::optional<QByteArray> ReadMessage(QByteArrayView message);

    bool Complete() const { return step_ == 2 && !failed_; }
    bool Failed() const { return failed_; }
    QByteArray HandshakeHash() const { return h_; }

    // The transport once complete: what this side sends with, and receives with.
    struct TTransport {
        noise::TCipherState send;
        noise::TCipherState receive;
    };
    std::optional<TTransport> Split() const;

private:
    bool WritesStep(int step) const;
    void MixHash(QByteArrayView data);
    void MixKey(QByteArrayView inputKeyMaterial);
    void MixKeyAndHash(QByteArrayView inputKeyMaterial);
    std::optional<QByteArray> EncryptAndHash(QByteArrayView plaintext);
    std::optional<QByteArray> DecryptAndHash(QByteArrayView ciphertext);
    // "e" written: a key pair of our own, its public key mixed in as psk handshakes do.
    bool WriteEphemeral(QByteArray &message);
    std::optional<QByteArray> Fail();

    Role role_;
    QByteArray psk_;
    QByteArray ck_;
    QByteArray h_;
    noise::TCipherState cipher_;
    std::optional<noise::TKeyPair> ephemeral_;
    QByteArray remoteEphemeral_;
    int step_ = 0;
    bool failed_ = false;
};

#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>

// The Noise functions of Noise_NNpsk0_25519_ChaChaPoly_SHA256 over OpenSSL's libcrypto: SHA-256,
// its HKDF, X25519, and a CipherState (ChaCha20-Poly1305 under a key and a counting nonce).
namespace noise {

constexpr qsizetype HashBytes = 32;
constexpr qsizetype KeyBytes = 32;
constexpr qsizetype DhBytes = 32;
constexpr qsizetype TagBytes = 16;
// The largest Noise message; a frame's 16-bit length holds it.
constexpr qsizetype MaxMessageBytes = 65535;

using TKey = std::array<std::uint8_t, KeyBytes>;

QByteArray Sha256(QByteArrayView data);
// Noise's HKDF: two or three 32-byte outputs from the chaining key and the input key material.
QByteArray Hkdf(QByteArrayView chainingKey, QByteArrayView inputKeyMaterial, int outputs);

// An X25519 key pair; a fresh random one unless the private key is given (tests, fuzzing).
class TKeyPair {
public:
    static std::optional<TKeyPair> Generate();
    static std::optional<TKeyPair> FromPrivate(QByteArrayView privateKey);
    const QByteArray &PublicKey() const { return public_; }
    // The shared secret with a peer's public key; empty where the key is not a usable point
    // (its secret would be all zero).
    QByteArray Dh(QByteArrayView peerPublic) const;
    ~TKeyPair();
    TKeyPair(TKeyPair &&other) noexcept;
    TKeyPair &operator=(TKeyPair &&other) noexcept;
    TKeyPair(const TKeyPair &) = delete;
    TKeyPair &operator=(const TKeyPair &) = delete;

private:
    TKeyPair() = default;
    void *key_ = nullptr; // EVP_PKEY
    QByteArray public_;
};

// Encrypts or decrypts with ChaCha20-Poly1305 under one key, the nonce counting up from zero
// (4 zero bytes, then the count little endian). Without a key it passes bytes through, as Noise
// says for the first handshake message.
class TCipherState {
public:
    void InitializeKey(QByteArrayView key);
    bool HasKey() const { return hasKey_; }
    // Empty optional once the nonce is used up (2^64 - 1 is reserved).
    std::optional<QByteArray> EncryptWithAd(QByteArrayView ad, QByteArrayView plaintext);
    // Empty optional where the tag does not match (wrong key, altered bytes, replayed nonce).
    std::optional<QByteArray> DecryptWithAd(QByteArrayView ad, QByteArrayView ciphertext);
    std::uint64_t Nonce() const { return nonce_; }
    ~TCipherState();

private:
    TKey key_{};
    bool hasKey_ = false;
    std::uint64_t nonce_ = 0;
};

} // namespace noise

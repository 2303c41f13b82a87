/*
 * Implements the Noise primitives on OpenSSL's EVP interface. SHA-256 and its HMAC build the HKDF
 * that mixes keys, X25519 key pairs give the Diffie-Hellman secret, and TCipherState seals or
 * opens each message with ChaCha20-Poly1305. TKeyPair owns its EVP_PKEY, frees it in the
 * destructor and hands it over on move. A cipher state's nonce rises by one only after a
 * successful encryption or decryption, so both peers must process messages in the same order; a
 * failed call leaves the nonce unchanged.
 */
#include "noisecrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace noise {
namespace {
const unsigned char *Bytes(QByteArrayView view) {
    return reinterpret_cast<const unsigned char *>(view.data());
}

// Returns a 32-byte MAC of data under a key of any length.
QByteArray HmacSha256(QByteArrayView key, QByteArrayView data) {
    QByteArray out(HashBytes, Qt::Uninitialized);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), Bytes(data), size_t(data.size()),
         reinterpret_cast<unsigned char *>(out.data()), &length);
    return out;
}

struct TCipherContextFree {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, TCipherContextFree>;

// Builds the 12-byte AEAD nonce. Counter 1, for example, gives 00 00 00 00 01 00 00 00 00 00 00
// 00.
std::array<unsigned char, 12> NonceBytes(std::uint64_t nonce) {
    std::array<unsigned char, 12> bytes{};
    for (int i = 0; i < 8; ++i)
        bytes[4 + i] = static_cast<unsigned char>(nonce >> (8 * i));
    return bytes;
}

// The all-ones counter is never used; once the nonce reaches it, both encryption and decryption
// fail.
constexpr std::uint64_t ReservedNonce = ~std::uint64_t(0);
} // namespace

QByteArray Sha256(QByteArrayView data) {
    QByteArray out(HashBytes, Qt::Uninitialized);
    EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char *>(out.data()),
               nullptr, EVP_sha256(), nullptr);
    return out;
}

// Computes a temp key as HMAC(chainingKey, input), then each output as HMAC(temp, previous output
// followed by byte i), starting from an empty previous. With outputs 2 it returns 64 bytes, the
// two keys concatenated.
QByteArray Hkdf(QByteArrayView chainingKey, QByteArrayView inputKeyMaterial, int outputs) {
    const QByteArray tempKey = HmacSha256(chainingKey, inputKeyMaterial);
    QByteArray out;
    QByteArray previous;
    for (int i = 1; i <= outputs; ++i) {
        previous = HmacSha256(tempKey, previous + char(i));
        out += previous;
    }
    return out;
}

std::optional<TKeyPair> TKeyPair::Generate() {
    TKeyPair pair;
    // The key is drawn from OpenSSL's random source; if generation fails, no pair is returned.
    pair.key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!pair.key_)
        return std::nullopt;
    pair.public_.resize(DhBytes);
    size_t length = DhBytes;
    // The raw public key must come out as exactly 32 bytes. Otherwise no pair is returned, and the
    // destructor of the local pair frees the key.
    if (!EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY *>(pair.key_),
                                     reinterpret_cast<unsigned char *>(pair.public_.data()),
                                     &length) ||
        length != DhBytes)
        return std::nullopt;
    return pair;
}

std::optional<TKeyPair> TKeyPair::FromPrivate(QByteArrayView privateKey) {
    // Only a 32-byte private key is accepted.
    if (privateKey.size() != DhBytes)
        return std::nullopt;
    TKeyPair pair;
    pair.key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(privateKey),
                                             size_t(privateKey.size()));
    if (!pair.key_)
        return std::nullopt;
    pair.public_.resize(DhBytes);
    size_t length = DhBytes;
    if (!EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY *>(pair.key_),
                                     reinterpret_cast<unsigned char *>(pair.public_.data()),
                                     &length))
        return std::nullopt;
    return pair;
}

QByteArray TKeyPair::Dh(QByteArrayView peerPublic) const {
    if (peerPublic.size() != DhBytes || !key_)
        return {};
    // The peer key is wrapped just for this call; once it exists, it is freed below on every path.
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(peerPublic),
                                                 size_t(peerPublic.size()));
    if (!peer)
        return {};
    QByteArray secret(DhBytes, Qt::Uninitialized);
    size_t length = DhBytes;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(key_), nullptr);
    // OpenSSL refuses a peer key of small order, whose shared secret would be all zero.
    const bool derived = context && EVP_PKEY_derive_init(context) > 0 &&
                         EVP_PKEY_derive_set_peer(context, peer) > 0 &&
                         EVP_PKEY_derive(context, reinterpret_cast<unsigned char *>(secret.data()),
                                         &length) > 0 &&
                         length == size_t(DhBytes);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(peer);
    // Any failed step, including a refused small-order peer key, gives an empty array instead of a
    // partial secret.
    return derived ? secret : QByteArray();
}

TKeyPair::~TKeyPair() { EVP_PKEY_free(static_cast<EVP_PKEY *>(key_)); }

// The moved-from pair is left with a null key, so its destructor frees nothing.
TKeyPair::TKeyPair(TKeyPair &&other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_(std::move(other.public_)) {}

TKeyPair &TKeyPair::operator=(TKeyPair &&other) noexcept {
    if (this != &other) {
        // The key held before is freed first; self-assignment is skipped so a key is never freed
        // from under itself.
        EVP_PKEY_free(static_cast<EVP_PKEY *>(key_));
        key_ = std::exchange(other.key_, nullptr);
        public_ = std::move(other.public_);
    }
    return *this;
}

void TCipherState::InitializeKey(QByteArrayView key) {
    // The key is copied in, and the nonce restarts at zero for each new key.
    Q_ASSERT(key.size() == KeyBytes);
    std::copy_n(Bytes(key), KeyBytes, key_.begin());
    hasKey_ = true;
    nonce_ = 0;
}

std::optional<QByteArray> TCipherState::EncryptWithAd(QByteArrayView ad, QByteArrayView plaintext) {
    // Without a key, bytes pass through unchanged and the nonce does not move.
    if (!hasKey_)
        return plaintext.toByteArray();
    if (nonce_ == ReservedNonce)
        return std::nullopt;
    const auto nonce = NonceBytes(nonce_);
    TCipherContext context(EVP_CIPHER_CTX_new());
    // The output holds the ciphertext followed by the 16-byte tag; ChaCha20 is a stream cipher, so
    // the final call adds no ciphertext bytes.
    QByteArray out(plaintext.size() + TagBytes, Qt::Uninitialized);
    auto *cipher = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int finalLength = 0;
    // The associated data goes in first with a null output buffer, so it is authenticated but not
    // encrypted.
    if (!context ||
        !EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key_.data(),
                            nonce.data()) ||
        !EVP_EncryptUpdate(context.get(), nullptr, &length, Bytes(ad), int(ad.size())) ||
        !EVP_EncryptUpdate(context.get(), cipher, &length, Bytes(plaintext),
                           int(plaintext.size())) ||
        !EVP_EncryptFinal_ex(context.get(), cipher + length, &finalLength) ||
        !EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, int(TagBytes),
                             cipher + plaintext.size()))
        return std::nullopt;
    ++nonce_;
    return out;
}

std::optional<QByteArray> TCipherState::DecryptWithAd(QByteArrayView ad,
                                                      QByteArrayView ciphertext) {
    if (!hasKey_)
        return ciphertext.toByteArray();
    // Input shorter than a tag cannot be a message and is refused before any decryption.
    if (nonce_ == ReservedNonce || ciphertext.size() < TagBytes)
        return std::nullopt;
    const auto nonce = NonceBytes(nonce_);
    // The last 16 bytes are the tag; only the bytes before it are decrypted into out.
    const qsizetype bodyBytes = ciphertext.size() - TagBytes;
    QByteArray tag = ciphertext.sliced(bodyBytes).toByteArray();
    TCipherContext context(EVP_CIPHER_CTX_new());
    QByteArray out(bodyBytes, Qt::Uninitialized);
    auto *plain = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int finalLength = 0;
    // Plaintext is written before the final call checks the tag. On any failure out is wiped
    // before it is dropped, and the nonce stays where it was.
    if (!context ||
        !EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key_.data(),
                            nonce.data()) ||
        !EVP_DecryptUpdate(context.get(), nullptr, &length, Bytes(ad), int(ad.size())) ||
        !EVP_DecryptUpdate(context.get(), plain, &length, Bytes(ciphertext), int(bodyBytes)) ||
        !EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, int(TagBytes), tag.data()) ||
        EVP_DecryptFinal_ex(context.get(), plain + length, &finalLength) <= 0) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return std::nullopt;
    }
    ++nonce_;
    return out;
}

// The key bytes are wiped when the state is destroyed.
TCipherState::~TCipherState() { OPENSSL_cleanse(key_.data(), key_.size()); }

} // namespace noise

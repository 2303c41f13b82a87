#pragma once

#include "apiframes.h"
#include "noisecrypto.h"
#include "noisehandshake.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// One client connection's bytes, either way: frames and, for a device with a key, the Noise
// handshake and the encrypted transport. Bytes in, messages out; messages in, bytes out.
class TApiChannel {
public:
    // The Noise prologue every client of this protocol uses.
    static constexpr char Prologue[] = "NoiseAPIInit\0";
    static constexpr qsizetype PrologueBytes = 14;
    // The reason a client is told when its key is not the device's; Home Assistant recognises it
    // as a wrong encryption key.
    static constexpr char WrongKeyReason[] = "Handshake MAC failure";
    // Neither a plaintext payload nor an encrypted body may be longer.
    static constexpr qsizetype DefaultMaxFrameBytes = 0xFFFF;
    // How long a front lets an encrypting client take from its connection to an open channel.
    static constexpr std::chrono::seconds HandshakeTimeout{5};

    struct TSettings {
        // The 32-byte pre-shared key; empty for a device without encryption.
        QByteArray psk;
        // Told to an encrypting client in the device's hello, before the handshake.
        QByteArray name;
        QByteArray mac;
        qsizetype maxFrameBytes = DefaultMaxFrameBytes;
    };

    enum class State {
        WaitingForClientHello, // encrypted: nothing read yet
        WaitingForHandshake,   // encrypted: the device's hello sent
        Open,                  // messages flow
        Failed,                // ended: Error() says why, Output() may hold the client's reason
    };

    // The ephemeral key is drawn at random unless given (tests and fuzzing fix it).
    explicit TApiChannel(TSettings settings,
                         std::optional<noise::TKeyPair> ephemeral = std::nullopt);

    // Takes the client's bytes and returns the messages they complete. What the channel answers
    // by itself (the device's hello, the handshake's reply, a refusal) waits in Output().
    QList<apiframe::TMessage> Receive(QByteArrayView bytes);
    // The bytes that carry one message to the client; empty while the channel is not open or
    // where the message is too long for a frame.
    QByteArray Send(const apiframe::TMessage &message);
    // Bytes the channel wrote by itself since the last call.
    QByteArray TakeOutput() { return std::exchange(output_, {}); }

    State CurrentState() const { return state_; }
    bool Encrypted() const { return !settings_.psk.isEmpty(); }
    // Why the channel failed, for the log: "the client's key is not the device's".
    QString Error() const { return error_; }

    // A pre-shared key as the clients take it: base64 of 32 bytes. Empty optional, with the
    // reason in error, where it is not.
    static std::optional<QByteArray> ParseKey(const QString &base64, QString &error);

private:
    void ReadHandshakeFrame(const apiframe::TMessage &frame);
    void ReadEncryptedFrame(const apiframe::TMessage &frame, QList<apiframe::TMessage> &messages);
    // Ends the channel; a non-empty reason goes to the client in a handshake reply.
    void Fail(const QString &error, const QByteArray &clientReason = {});

    TSettings settings_;
    apiframe::TFrameReader reader_;
    std::optional<TNoiseHandshake> handshake_;
    std::optional<TNoiseHandshake::TTransport> transport_;
    State state_;
    QByteArray output_;
    QString error_;
};

// The device's side of the Noise handshake on any bytes: a client whose handshake message was
// made under another key never gets an open channel, a real client's message with bytes of the
// fuzzer's after it opens one only if it is unchanged, and the channel never answers more than
// its hello and one reply.
#include "apichannel.h"
#include "fuzzsupport.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {
const QByteArray Psk(32, '\x2b');
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    const std::uint64_t seed = input.ConsumeIntegral<std::uint64_t>();
    const bool rightKey = input.ConsumeBool();
    const bool genuine = input.ConsumeBool();
    const std::vector<char> clientKey = input.ConsumeBytes<char>(32);
    const std::vector<char> rest = input.ConsumeRemainingBytes<char>();
    const QByteArrayView extra(rest.data(), qsizetype(rest.size()));

    QByteArray stream = apiframe::Noise("");
    bool fromRightKey = false;
    if (genuine) {
        QByteArray psk = Psk;
        if (!rightKey)
            psk[int(seed % 32)] = char(psk[int(seed % 32)] ^ (1 + (seed >> 8) % 255));
        std::optional<noise::TKeyPair> ephemeral =
            noise::TKeyPair::FromPrivate(QByteArrayView(clientKey.data(), qsizetype(clientKey.size())));
        TNoiseHandshake client(TNoiseHandshake::Role::Initiator, psk,
                               QByteArrayView(TApiChannel::Prologue, TApiChannel::PrologueBytes),
                               std::move(ephemeral));
        const std::optional<QByteArray> first = client.WriteMessage();
        FUZZ_CHECK(first);
        stream += apiframe::Noise('\0' + *first);
        fromRightKey = rightKey;
    }
    stream += extra;

    TApiChannel channel({Psk, "dev", "mac", TApiChannel::DefaultMaxFrameBytes});
    TChunks chunks(stream, seed);
    for (QByteArrayView chunk = chunks.Next(); !chunk.isEmpty(); chunk = chunks.Next())
        channel.Receive(chunk);
    const bool open = channel.CurrentState() == TApiChannel::State::Open;
    // Forging a handshake without the key is beyond the fuzzer: an open channel came from the
    // genuine message under the right key.
    FUZZ_CHECK(!open || fromRightKey);
    if (fromRightKey)
        FUZZ_CHECK(open || channel.CurrentState() == TApiChannel::State::Failed);
    if (genuine && !rightKey)
        FUZZ_CHECK(channel.CurrentState() == TApiChannel::State::Failed &&
                   channel.Error() == QStringLiteral("the client's encryption key is not the device's"));
    // Hello, then one reply (the handshake's or a refusal): never more than two frames.
    apiframe::TFrameReader reader(apiframe::TFrameReader::Kind::Noise, 0xFFFF);
    reader.Feed(channel.TakeOutput());
    apiframe::TMessage frame;
    int frames = 0;
    while (reader.Next(frame) == apiframe::TFrameReader::Status::Frame)
        ++frames;
    FUZZ_CHECK(frames <= 2);
    return 0;
}

// The API's frame reader on any stream: the same frames however the stream is cut, none longer
// than the limit, and what the encoders write read back unchanged.
#include "apiframes.h"
#include "fuzzsupport.h"

#include <QList>

#include <fuzzer/FuzzedDataProvider.h>

using apiframe::TFrameReader;
using apiframe::TMessage;

namespace {
// Both the reader's frame limit and the cap on the test message's payload, so the encoded message
// always fits the limit the reader enforces.
constexpr qsizetype MaxBytes = 4096;

// What one reading yields: the frames in order, plus the status that ended the last drain, so two
// cuttings of one stream can be compared on where they stopped as well as on what they read.
struct TRead {
    QList<TMessage> frames;
    TFrameReader::Status last = TFrameReader::Status::NeedMore;
};

// Feeds one chunk at a time and drains every complete frame after each one, so a frame split over
// chunks must come out once its last byte arrives.
TRead ReadInChunks(TFrameReader::Kind kind, QByteArrayView stream, std::uint64_t seed) {
    TFrameReader reader(kind, MaxBytes);
    TRead read;
    TChunks chunks(stream, seed);
    for (QByteArrayView chunk = chunks.Next(); !chunk.isEmpty(); chunk = chunks.Next()) {
        reader.Feed(chunk);
        TMessage frame;
        while ((read.last = reader.Next(frame)) == TFrameReader::Status::Frame)
            read.frames.append(frame);
    }
    return read;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    const std::uint64_t seed = input.ConsumeIntegral<std::uint64_t>();
    const quint32 type = input.ConsumeIntegral<quint32>();
    const std::vector<char> rest = input.ConsumeRemainingBytes<char>();
    const QByteArrayView stream(rest.data(), qsizetype(rest.size()));

    for (const auto kind : {TFrameReader::Kind::Plaintext, TFrameReader::Kind::Noise}) {
        // A fixed seed, the same every run, gives the reference cutting that the input's own seed
        // must match.
        const TRead whole = ReadInChunks(kind, stream, 0xFFFFFFFFFFFFFFFFull >> 1 | 1);
        const TRead cut = ReadInChunks(kind, stream, seed);
        FUZZ_CHECK(whole.frames == cut.frames);
        FUZZ_CHECK(whole.last == cut.last);
        for (const TMessage &frame : whole.frames)
            FUZZ_CHECK(frame.payload.size() <= MaxBytes);
    }

    // decode(encode(x)) == x, whole and cut.
    const TMessage message{type, stream.first(qMin(stream.size(), MaxBytes)).toByteArray()};
    // Plaintext frames carry the type, so the whole message must come back; Noise frames carry
    // only the payload, so only that is compared below.
    const TRead plain = ReadInChunks(TFrameReader::Kind::Plaintext, apiframe::Plaintext(message), seed);
    FUZZ_CHECK(plain.frames.size() == 1 && plain.frames.front() == message);
    const TRead noise = ReadInChunks(TFrameReader::Kind::Noise, apiframe::Noise(message.payload), seed);
    FUZZ_CHECK(noise.frames.size() == 1 && noise.frames.front().payload == message.payload);
    // NoiseMessage may refuse a message; only a body it produces must parse back to the same type
    // and payload.
    if (const std::optional<QByteArray> body = apiframe::NoiseMessage(message)) {
        QString error;
        const std::optional<TMessage> back = apiframe::ParseNoiseMessage(*body, error);
        FUZZ_CHECK(back && *back == message);
    }
    QString error;
    // The converse: any stream that parses must re-encode to exactly its own bytes, and a refusal
    // must carry a reason.
    if (const std::optional<TMessage> parsed = apiframe::ParseNoiseMessage(stream, error))
        FUZZ_CHECK(apiframe::NoiseMessage(*parsed) == stream.toByteArray());
    else
        FUZZ_CHECK(!error.isEmpty());
    return 0;
}

// The Telnet decoder on any stream: the same data and events however the stream is cut, memory
// bounded, and what the encoder writes read back unchanged.
#include "fuzzsupport.h"
#include "telnetcodec.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {
struct TDecoded {
    QByteArray data;
    std::vector<TTelnetEvent> events;
};

TDecoded DecodeInChunks(QByteArrayView stream, std::uint64_t seed) {
    TTelnetDecoder decoder;
    TDecoded decoded;
    TChunks chunks(stream, seed);
    for (QByteArrayView chunk = chunks.Next(); !chunk.isEmpty(); chunk = chunks.Next())
        decoder.Decode(chunk, decoded.data, decoded.events);
    return decoded;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    const std::uint64_t seed = input.ConsumeIntegral<std::uint64_t>();
    const quint8 option = input.ConsumeIntegral<quint8>();
    const std::vector<char> rest = input.ConsumeRemainingBytes<char>();
    const QByteArrayView stream(rest.data(), qsizetype(rest.size()));

    TDecoded whole;
    TTelnetDecoder decoder;
    decoder.Decode(stream, whole.data, whole.events);
    const TDecoded cut = DecodeInChunks(stream, seed);
    FUZZ_CHECK(cut.data == whole.data);
    FUZZ_CHECK(cut.events == whole.events);
    FUZZ_CHECK(whole.data.size() <= stream.size());
    qsizetype lastOffset = 0;
    for (const TTelnetEvent &event : whole.events) {
        FUZZ_CHECK(event.payload.size() <= TTelnetDecoder::MaxSubnegotiationBytes);
        FUZZ_CHECK(event.dataOffset >= lastOffset && event.dataOffset <= whole.data.size());
        lastOffset = event.dataOffset;
    }

    // Data escaped by the encoder come back as they were, with no event.
    QByteArray escaped;
    telnetencode::AppendData(stream, escaped);
    const TDecoded data = DecodeInChunks(escaped, seed);
    FUZZ_CHECK(data.data == stream);
    FUZZ_CHECK(data.events.empty());

    // A subnegotiation comes back as one event with its payload, or cut off when too long.
    const TDecoded sub = DecodeInChunks(telnetencode::Subnegotiation(option, stream), seed);
    FUZZ_CHECK(sub.data.isEmpty() && sub.events.size() == 1);
    const TTelnetEvent &event = sub.events.front();
    FUZZ_CHECK(event.option == option);
    if (stream.size() <= TTelnetDecoder::MaxSubnegotiationBytes) {
        FUZZ_CHECK(event.kind == TTelnetEvent::Kind::Subnegotiation && event.payload == stream);
    } else {
        FUZZ_CHECK(event.kind == TTelnetEvent::Kind::BadSubnegotiation);
        FUZZ_CHECK(event.payload == stream.first(TTelnetDecoder::MaxSubnegotiationBytes));
    }

    // Every negotiation gets at most one answer, about the same option.
    TTelnetOptions options;
    options.Accept(telnet::OptionBinary, true, true);
    options.Accept(option, seed & 1, seed & 2);
    const QByteArray opening = options.RequestLocal(option) + options.RequestRemote(option);
    FUZZ_CHECK(opening.size() <= 6);
    for (const TTelnetEvent &negotiation : whole.events) {
        if (negotiation.kind != TTelnetEvent::Kind::Negotiation)
            continue;
        const QByteArray answer = options.Receive(negotiation.code, negotiation.option);
        FUZZ_CHECK(answer.isEmpty() || (answer.size() == 3 && quint8(answer[0]) == telnet::IAC &&
                                        quint8(answer[2]) == negotiation.option));
    }
    return 0;
}

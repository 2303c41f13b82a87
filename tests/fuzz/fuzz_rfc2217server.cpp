// The RFC 2217 server on any client stream, cut anywhere, with the built-in echo device as its
// port: no crash, answers that are well-formed Telnet, and the line set back when the client
// leaves.
#include "comport.h"
#include "fuzzsupport.h"
#include "rfc2217server.h"

#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    const std::uint64_t seed = input.ConsumeIntegral<std::uint64_t>();
    const std::vector<char> rest = input.ConsumeRemainingBytes<char>();
    const QByteArrayView stream(rest.data(), qsizetype(rest.size()));

    TComPort port;
    port.SetPort(TComPort::LoopName);
    FUZZ_CHECK(port.Open());
    const TLineSettings before = port.LineSettings();
    TRfc2217Server server(port, [](const QString &line) { FUZZ_CHECK(!line.isEmpty()); });
    QByteArray toLine, toClient = server.Begin();
    TChunks chunks(stream, seed);
    for (QByteArrayView chunk = chunks.Next(); !chunk.isEmpty(); chunk = chunks.Next()) {
        server.FromClient(chunk, toLine, toClient);
        toClient += server.PollModemLines();
        const qint64 wanted = server.LineBytesWanted(1000, 1 << 20);
        FUZZ_CHECK(wanted == 0 || wanted == 1000);
    }
    FUZZ_CHECK(toLine.size() <= stream.size());
    server.End();
    FUZZ_CHECK(port.LineSettings() == before);

    // What the server says holds no data and no broken command.
    TTelnetDecoder reader;
    QByteArray data;
    std::vector<TTelnetEvent> events;
    reader.Decode(toClient, data, events);
    FUZZ_CHECK(data.isEmpty());
    for (const TTelnetEvent &event : events)
        FUZZ_CHECK(event.kind != TTelnetEvent::Kind::BadSubnegotiation);
    return 0;
}

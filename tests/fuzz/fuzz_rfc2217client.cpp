// The RFC 2217 client on any server stream, cut anywhere, with line settings the input chooses:
// no crash, data never longer than what came, and answers that are well-formed Telnet.
#include "fuzzsupport.h"
#include "rfc2217client.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {
TLineSettings PickLine(FuzzedDataProvider &input) {
    TLineSettings line;
    line.baudRate = input.ConsumeIntegralInRange<qint32>(50, 4000000);
    line.dataBits = QSerialPort::DataBits(input.ConsumeIntegralInRange(5, 8));
    line.parity = input.PickValueInArray({QSerialPort::NoParity, QSerialPort::EvenParity,
                                          QSerialPort::OddParity, QSerialPort::SpaceParity,
                                          QSerialPort::MarkParity});
    line.stopBits = input.PickValueInArray(
        {QSerialPort::OneStop, QSerialPort::OneAndHalfStop, QSerialPort::TwoStop});
    line.flow = input.PickValueInArray(
        {QSerialPort::NoFlowControl, QSerialPort::HardwareControl, QSerialPort::SoftwareControl});
    return line;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    const std::uint64_t seed = input.ConsumeIntegral<std::uint64_t>();
    const TLineSettings first = PickLine(input);
    const TLineSettings second = PickLine(input);
    const std::vector<char> rest = input.ConsumeRemainingBytes<char>();
    const QByteArrayView stream(rest.data(), qsizetype(rest.size()));

    TRfc2217Client client([](const QString &line) { FUZZ_CHECK(!line.isEmpty()); });
    QByteArray toProgram, toServer = client.Begin(first);
    TChunks chunks(stream, seed);
    int chunksSeen = 0;
    for (QByteArrayView chunk = chunks.Next(); !chunk.isEmpty(); chunk = chunks.Next()) {
        client.FromServer(chunk, toProgram, toServer);
        // The program changes its settings while answers to the first ones are still due.
        if (++chunksSeen == 2)
            toServer += client.Change(second);
    }
    FUZZ_CHECK(toProgram.size() <= stream.size());

    TTelnetDecoder reader;
    QByteArray data;
    std::vector<TTelnetEvent> events;
    reader.Decode(toServer, data, events);
    FUZZ_CHECK(data.isEmpty());
    for (const TTelnetEvent &event : events)
        FUZZ_CHECK(event.kind != TTelnetEvent::Kind::BadSubnegotiation);
    return 0;
}

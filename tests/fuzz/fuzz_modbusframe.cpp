// Modbus framing on any bytes: a client's stream read request by request, and a frame from the
// line judged against a request, with what each reading claims checked against the bytes.
#include "fuzzsupport.h"
#include "modbusframe.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace modbus;

namespace {
void ReadRequests(QByteArrayView stream) {
    qsizetype at = 0;
    while (at < stream.size()) {
        const QByteArrayView rest = stream.sliced(at);
        const TParsed parsed = ParseRequest(rest);
        if (parsed.status == TParsed::Status::Malformed) {
            FUZZ_CHECK(!parsed.error.isEmpty());
            return;
        }
        if (parsed.status == TParsed::Status::Incomplete) {
            FUZZ_CHECK(rest.size() < MbapHeaderBytes + MaxLength);
            return;
        }
        FUZZ_CHECK(parsed.consumed > MbapHeaderBytes && parsed.consumed <= rest.size());
        FUZZ_CHECK(!parsed.request.pdu.isEmpty() && parsed.request.pdu.size() <= MaxPduBytes);
        // The request is the bytes it took, read back.
        FUZZ_CHECK(TcpFrame(parsed.request.transaction, parsed.request.unit, parsed.request.pdu) ==
                   rest.first(parsed.consumed));
        // Each shorter part of it waits for more, none is refused.
        for (qsizetype part = 0; part < parsed.consumed; ++part)
            FUZZ_CHECK(ParseRequest(rest.first(part)).status == TParsed::Status::Incomplete);
        at += parsed.consumed;
    }
}

void JudgeAnswer(QByteArrayView frame, quint8 unit, quint8 function) {
    const TAnswer answer = CheckAnswer(frame, unit, function);
    if (answer == TAnswer::Answer) {
        FUZZ_CHECK(frame.size() >= 4);
        FUZZ_CHECK(AnswerPdu(frame).size() == frame.size() - 3);
        FUZZ_CHECK(RtuFrame(unit, AnswerPdu(frame)) == frame);
    }
    if (frame.size() < 4 || frame.size() > 256)
        return;
    // The frame made whole again answers for its own unit and function, and any one byte
    // changed in it spoils its CRC.
    const QByteArray good = RtuFrame(quint8(frame[0]), frame.sliced(1, frame.size() - 3));
    FUZZ_CHECK(CheckAnswer(good, quint8(good[0]), quint8(good[1])) == TAnswer::Answer);
    QByteArray spoilt = good;
    const qsizetype at = qsizetype(function) % spoilt.size();
    spoilt[at] = char(spoilt[at] ^ (unit | 1));
    FUZZ_CHECK(CheckAnswer(spoilt, quint8(good[0]), quint8(good[1])) == TAnswer::BadCrc);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    const quint8 unit = input.ConsumeIntegral<quint8>();
    const quint8 function = input.ConsumeIntegral<quint8>();
    const std::vector<char> rest = input.ConsumeRemainingBytes<char>();
    const QByteArrayView bytesView(rest.data(), qsizetype(rest.size()));
    ReadRequests(bytesView);
    JudgeAnswer(bytesView, unit, function);
    return 0;
}

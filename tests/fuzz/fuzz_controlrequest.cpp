// Control-socket requests on any bytes, line by line as the control server reads them: each line
// is nothing, a request, or a refusal with its reason.
#include "controlrequest.h"
#include "fuzzsupport.h"

#include <QJsonValue>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    const QByteArrayView stream(reinterpret_cast<const char *>(bytes), qsizetype(size));
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype end = stream.indexOf('\n', at);
        const QByteArrayView line = stream.sliced(at, (end < 0 ? stream.size() : end + 1) - at);
        at += line.size();
        const TControlRequest request = ParseControlRequest(line);
        switch (request.kind) {
        case TControlRequest::Kind::Empty:
            FUZZ_CHECK(line.trimmed().isEmpty());
            break;
        case TControlRequest::Kind::Refused:
            FUZZ_CHECK(request.refusal.value(QStringLiteral("ok")) == QJsonValue(false));
            FUZZ_CHECK(!request.refusal.value(QStringLiteral("error")).toString().isEmpty());
            break;
        case TControlRequest::Kind::Request:
            FUZZ_CHECK(request.refusal.isEmpty());
            break;
        }
    }
    return 0;
}

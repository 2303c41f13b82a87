// Every option of a bridge on any value, as the command line and a configuration file hand it
// over: a value is taken or refused with a sentence, never half taken, and the settings as a
// whole are then judged without a fault.
#include "bridgeoptions.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    if (size < 1)
        return 0;
    const QList<TOption> &options = BridgeOptions();
    // The first byte picks the option, the rest is its value.
    const TOption &option = options[bytes[0] % options.size()];
    const QString value =
        QString::fromUtf8(reinterpret_cast<const char *>(bytes + 1), qsizetype(size - 1));

    TBridgeSettings settings;
    const TBridgeSettings before = settings;
    const QString error = option.apply(settings, value);
    // A refused value leaves the settings as they were.
    if (!error.isEmpty())
        FUZZ_CHECK(settings == before);
    FUZZ_CHECK(settings.tcpPort >= 1 && settings.tcpPort <= 65535);
    FUZZ_CHECK(settings.line.baudRate > 0);
    FUZZ_CHECK(settings.captureMaxMib >= 1);
    FUZZ_CHECK(settings.idleTimeoutSeconds >= 0);
    CheckBridgeSettings(settings);
    UselessOptions(settings, {option.name});

    std::optional<THostPort> split = SplitHostPort(value, QStringLiteral("127.0.0.1"));
    if (split)
        FUZZ_CHECK(!split->host.startsWith(u'[') || !split->host.endsWith(u']'));
    ParseSwitch(value);
    return 0;
}

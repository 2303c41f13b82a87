// Option values of access control on any text: allow-lists, bind addresses and what to do when
// busy. Whatever is taken reads back to itself, and an allow-list admits its own networks.
#include "accesspolicy.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(bytes), qsizetype(size));

    QString badEntry;
    if (const std::optional<QList<TNetwork>> allow = ParseAllowList(text, &badEntry)) {
        const QString written = AllowListText(*allow);
        FUZZ_CHECK(ParseAllowList(written) == allow);
        TAccessSettings settings;
        settings.allow = *allow;
        TAccessPolicy policy;
        policy.SetSettings(settings);
        for (const TNetwork &network : *allow) {
            FUZZ_CHECK(network.prefixLength >= 0 && network.prefixLength <= 128);
            // No peer has the unspecified address (::), which reads as IPv4's 0.0.0.0.
            if (network.address != QHostAddress(QHostAddress::AnyIPv6))
                FUZZ_CHECK(policy.Allows(network.address));
        }
    } else {
        FUZZ_CHECK(text.contains(badEntry));
    }

    if (const std::optional<QHostAddress> address = ParseBindAddress(text)) {
        const QString written = BindAddressText(*address);
        // The empty text stands for the default, every IPv4 address.
        FUZZ_CHECK(written.isEmpty() ? *address == QHostAddress(QHostAddress::AnyIPv4)
                                     : ParseBindAddress(written) == address);
    }

    if (const std::optional<TAccessSettings::WhenBusy> whenBusy = ParseWhenBusy(text))
        FUZZ_CHECK(WhenBusyName(*whenBusy) == text);
    return 0;
}

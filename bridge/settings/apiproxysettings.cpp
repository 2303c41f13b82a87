/*
 * Maps each TApiProxyKind to its option word and back through the one Names table, so that parsing
 * and printing read the same pairs. A kind the table lacked would print as empty text.
 */
#include "apiproxysettings.h"

#include <array>
#include <utility>

namespace {
constexpr std::array<std::pair<TApiProxyKind, const char *>, 5> Names = {{
    {TApiProxyKind::None, "none"},
    {TApiProxyKind::SerialTtl, "serial:ttl"},
    {TApiProxyKind::SerialRs232, "serial:rs232"},
    {TApiProxyKind::SerialRs485, "serial:rs485"},
    {TApiProxyKind::ZWave, "zwave"},
}};
} // namespace

std::optional<TApiProxyKind> ParseApiProxy(const QString &text) {
    // The text is trimmed and lowered first, so " ZWave " selects zwave.
    const QString word = text.trimmed().toLower();
    for (const auto &[kind, name] : Names)
        if (word == QLatin1String(name))
            return kind;
    return std::nullopt;
}

QString ApiProxyText(TApiProxyKind kind) {
    for (const auto &[each, name] : Names)
        if (each == kind)
            return QLatin1String(name);
    return {};
}

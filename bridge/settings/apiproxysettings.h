#pragma once

#include <QString>

#include <optional>

// What a bridge offers through the ESPHome native API front (api-proxy): nothing, a serial
// proxy of one of the port types Home Assistant knows, or the Z-Wave proxy.
enum class TApiProxyKind { None, SerialTtl, SerialRs232, SerialRs485, ZWave };

// "serial:ttl", "serial:rs232", "serial:rs485", "zwave", "none"; nothing for another text.
std::optional<TApiProxyKind> ParseApiProxy(const QString &text);
QString ApiProxyText(TApiProxyKind kind);
inline bool IsSerialProxy(TApiProxyKind kind) {
    return kind == TApiProxyKind::SerialTtl || kind == TApiProxyKind::SerialRs232 ||
           kind == TApiProxyKind::SerialRs485;
}

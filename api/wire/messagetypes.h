#pragma once

#include <QtGlobal>

// The message type numbers of the ESPHome native API this program reads or writes. A frame
// carries one of them beside its protobuf payload; messages without fields have no payload.
namespace apitype {
enum : quint32 {
    HelloRequest = 1,
    HelloResponse = 2,
    ConnectRequest = 3,
    ConnectResponse = 4,
    DisconnectRequest = 5,
    DisconnectResponse = 6,
    PingRequest = 7,
    PingResponse = 8,
    DeviceInfoRequest = 9,
    DeviceInfoResponse = 10,
    ListEntitiesRequest = 11,
    ListEntitiesDoneResponse = 19,
    SubscribeStatesRequest = 20,
    SubscribeLogsRequest = 28,
    SubscribeHomeassistantServicesRequest = 34,
    SubscribeHomeAssistantStatesRequest = 38,
    ZWaveProxyFrame = 128,
    ZWaveProxyRequest = 129,
    SerialProxyConfigureRequest = 138,
    SerialProxyDataReceived = 139,
    SerialProxyWriteRequest = 140,
    SerialProxySetModemPinsRequest = 141,
    SerialProxyGetModemPinsRequest = 142,
    SerialProxyGetModemPinsResponse = 143,
    SerialProxyRequest = 144,
    SerialProxyRequestResponse = 147,
    DeviceCapabilitiesRequest = 149,
    DeviceCapabilitiesResponse = 150,
};
} // namespace apitype

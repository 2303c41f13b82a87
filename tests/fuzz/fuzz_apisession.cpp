// The API's messages and session on any payloads: every message our .proto knows decodes or is
// refused, what decodes encodes back to what decodes the same, and a session fed any messages
// answers without harm, sends serial data only to a subscribed client, and stays closed once
// closed.
#include "apimessages.pb.h"
#include "apisession.h"
#include "fuzzsupport.h"
#include "messagetypes.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace pb = quaylink::api;

namespace {
// Skips payloads protobuf refuses. For the rest the raw payload need not equal its encoding, but
// that encoding must parse and then serialize to the same bytes again.
template <typename T>
void RoundTrip(const std::string &payload) {
    T message;
    if (!message.ParseFromString(payload))
        return;
    const std::string encoded = message.SerializeAsString();
    T again;
    FUZZ_CHECK(again.ParseFromString(encoded));
    FUZZ_CHECK(again.SerializeAsString() == encoded);
}

// A device that acts on nothing and only checks what the session hands it: instances stay below 2,
// data bits stay within 5 to 8, and modem pin values stay below 4.
class TQuietDevice : public TApiDevice {
public:
    void ConfigureSerial(quint32 instance, const TSerialLine &line) override {
        FUZZ_CHECK(instance < 2 && line.dataBits >= 5 && line.dataBits <= 8);
    }
    void WriteSerial(quint32 instance, QByteArrayView) override { FUZZ_CHECK(instance < 2); }
    void SetModemPins(quint32 instance, quint32 lines) override { FUZZ_CHECK(instance < 2 && lines < 4); }
    void GetModemPins(quint32 instance) override { FUZZ_CHECK(instance < 2); }
    void SerialRequest(quint32 instance, TSerialRequest) override { FUZZ_CHECK(instance < 2); }
    void WriteZWave(QByteArrayView) override {}
    void ZWaveSubscription(bool) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    TApiDeviceInfo info;
    // Two serial proxies make instances 0 and 1 valid. Instances 2 and 3, which can also be picked
    // below, test that subscriptions and sends to absent ports are refused.
    info.serialProxies = {{QStringLiteral("a"), TSerialPortType::Ttl},
                          {QStringLiteral("b"), TSerialPortType::Rs232}};
    // Whether Z-Wave is offered comes from the input, so both device kinds get fuzzed.
    info.zwaveProxyFeatureFlags = input.ConsumeBool() ? 1 : 0;
    TQuietDevice device;
    bool closedBefore = false;
    int sentAfterClose = 0;
    // Set only after construction, because the callback cannot name the session being built. The
    // null check covers anything the constructor sends.
    TApiSession *current = nullptr;
    TApiSession session(info, device, [&](const apiframe::TMessage &message) {
        FUZZ_CHECK(message.type <= 0xFFFF);
        // Counts only sends in a round that began already closed. The message that does the
        // closing falls in a round where closedBefore is still false.
        if (current && current->CurrentState() == TApiSession::State::Closed && closedBefore)
            ++sentAfterClose;
    });
    current = &session;
    while (input.remaining_bytes() > 0) {
        // The list ends with one number that is not among the named types.
        static constexpr quint32 Types[] = {
            apitype::HelloRequest, apitype::ConnectRequest, apitype::DisconnectRequest,
            apitype::DisconnectResponse, apitype::PingRequest, apitype::DeviceInfoRequest,
            apitype::ZWaveProxyFrame, apitype::ZWaveProxyRequest,
            apitype::SerialProxyConfigureRequest, apitype::SerialProxyWriteRequest,
            apitype::SerialProxySetModemPinsRequest, apitype::SerialProxyGetModemPinsRequest,
            apitype::SerialProxyRequest, 4242};
        const quint32 type = input.PickValueInArray(Types);
        const std::string payload = input.ConsumeRandomLengthString(256);
        // Every payload is tried against all five message kinds, whatever type is sent.
        RoundTrip<pb::HelloRequest>(payload);
        RoundTrip<pb::SerialProxyConfigureRequest>(payload);
        RoundTrip<pb::SerialProxyRequest>(payload);
        RoundTrip<pb::ZWaveProxyRequest>(payload);
        RoundTrip<pb::ZWaveProxyFrame>(payload);
        // Taken before Receive, so the check in the callback knows whether this round started
        // closed.
        closedBefore = session.CurrentState() == TApiSession::State::Closed;
        session.Receive({type, QByteArray(payload.data(), qsizetype(payload.size()))});
        const quint32 instance = input.ConsumeIntegralInRange<quint32>(0, 3);
        // A send must succeed exactly when the instance is subscribed and the session is still
        // open.
        const bool sent = session.SendSerialData(instance, "x");
        FUZZ_CHECK(sent == (session.SerialSubscribed(instance) &&
                            session.CurrentState() != TApiSession::State::Closed));
        FUZZ_CHECK(!session.SerialSubscribed(instance) || instance < 2);
    }
    FUZZ_CHECK(sentAfterClose == 0);
    // Ending must drop every serial and Z-Wave subscription.
    session.End(QStringLiteral("end"));
    FUZZ_CHECK(!session.SerialSubscribed(0) && !session.SerialSubscribed(1) && !session.ZWaveSubscribed());
    return 0;
}

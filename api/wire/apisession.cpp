/*
 * Drives one client's API session as a small state machine. Receive dispatches each decoded
 * message by its type number and answers connection messages through the send callback. It checks
 * each serial and Z-Wave proxy payload and proxy instance before handing the request to the
 * device. The device's own output comes back through the Send methods, which pass it on only while
 * the session is open and, for serial data and Z-Wave frames, only where this client subscribed.
 * Subscription flags are kept per serial instance and for Z-Wave, so End can tell the device to
 * drop whatever this client still holds. Anything ignored becomes a note for the log instead of
 * ending the session.
 */
#include "apisession.h"

#include "apimessages.pb.h"
#include "messagetypes.h"

#include <string>

using apiframe::TMessage;
namespace pb = quaylink::api;

namespace {
// Copies the protobuf's wire bytes into a QByteArray so they can go out as a frame payload through
// the send callback.
template <typename T>
QByteArray Serialized(const T &message) {
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// Returns false where the bytes are no valid encoding of T; callers turn that into a "does not
// decode" note or, for the hello, the session's end.
template <typename T>
bool Parse(T &message, const QByteArray &payload) {
    return message.ParseFromArray(payload.constData(), int(payload.size()));
}

std::string Utf8(const QString &text) { return text.toStdString(); }

QString FromUtf8(const std::string &text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Names a serial request for notes; a value outside the three cases falls through to an empty
// string.
QString RequestName(TSerialRequest request) {
    switch (request) {
    case TSerialRequest::Subscribe: return QStringLiteral("subscribe");
    case TSerialRequest::Unsubscribe: return QStringLiteral("unsubscribe");
    case TSerialRequest::Flush: return QStringLiteral("flush");
    }
    return {};
}
} // namespace

// serialSubscribed_ starts with one false flag per configured serial proxy, so a proxy instance is
// also an index into it; nothing here changes its size afterwards.
TApiSession::TApiSession(TApiDeviceInfo info, TApiDevice &device, TSend send)
    : info_(std::move(info)), device_(device), send_(std::move(send)),
      serialSubscribed_(info_.serialProxies.size(), false) {}

void TApiSession::Reply(quint32 type, const QByteArray &payload) { send_(TMessage{type, payload}); }

void TApiSession::Note(const QString &text) { notes_.append(text); }

void TApiSession::Receive(const TMessage &message) {
    // A closed session drops every message, so nothing reaches the device after End has released
    // the subscriptions.
    if (state_ == State::Closed)
        return;
    // Before the hello only a hello, a ping or a goodbye is taken; for example, a
    // DeviceInfoRequest (9) arriving first closes the session with "message type 9 before the
    // hello".
    if (state_ == State::WaitingForHello && message.type != apitype::HelloRequest &&
        message.type != apitype::PingRequest && message.type != apitype::DisconnectRequest) {
        End(QStringLiteral("message type %1 before the hello").arg(message.type));
        return;
    }
    // Handlers that decode a payload set this to false where it does not decode; the message is
    // then noted and dropped while the session stays open.
    bool wellFormed = true;
    switch (message.type) {
    case apitype::HelloRequest: HandleHello(message.payload); break;
    case apitype::ConnectRequest:
        // No password on this device: every authentication is accepted.
        Reply(apitype::ConnectResponse, Serialized(pb::ConnectResponse()));
        break;
    case apitype::DeviceInfoRequest: SendDeviceInfo(); break;
    case apitype::ListEntitiesRequest: Reply(apitype::ListEntitiesDoneResponse); break;
    case apitype::DeviceCapabilitiesRequest:
        // Nothing beyond what DeviceInfo says.
        Reply(apitype::DeviceCapabilitiesResponse);
        break;
    case apitype::SubscribeStatesRequest:
    case apitype::SubscribeLogsRequest:
    case apitype::SubscribeHomeassistantServicesRequest:
    case apitype::SubscribeHomeAssistantStatesRequest:
        // The device has no entities, logs or services to send.
        break;
    case apitype::PingRequest: Reply(apitype::PingResponse); break;
    // The client's answer to Ping is only counted; nothing checks that a ping was actually sent.
    case apitype::PingResponse: ++pongs_; break;
    case apitype::DisconnectRequest:
        Reply(apitype::DisconnectResponse);
        End(QStringLiteral("the client said goodbye"));
        break;
    case apitype::DisconnectResponse:
        // A DisconnectResponse closes the session only after Disconnect asked for it; in any other
        // state it is ignored.
        if (state_ == State::Disconnecting)
            End(QStringLiteral("the client left as asked"));
        break;
    case apitype::SerialProxyConfigureRequest:
    case apitype::SerialProxyWriteRequest:
    case apitype::SerialProxySetModemPinsRequest:
    case apitype::SerialProxyGetModemPinsRequest:
    case apitype::SerialProxyRequest: wellFormed = HandleSerial(message); break;
    case apitype::ZWaveProxyFrame:
    case apitype::ZWaveProxyRequest: wellFormed = HandleZWave(message); break;
    // Unknown types are noted, not fatal, and wellFormed stays true, so only one note is written.
    default: Note(QStringLiteral("message type %1 unknown, ignored").arg(message.type)); break;
    }
    if (!wellFormed)
        Note(QStringLiteral("message type %1 does not decode, ignored").arg(message.type));
}

void TApiSession::HandleHello(const QByteArray &payload) {
    pb::HelloRequest hello;
    // Unlike the proxy messages, a hello that does not decode ends the session instead of being
    // noted.
    if (!Parse(hello, payload)) {
        End(QStringLiteral("the hello does not decode"));
        return;
    }
    // The client's self-description is kept to at most 256 characters for ClientInfo.
    clientInfo_ = FromUtf8(hello.client_info()).left(256);
    pb::HelloResponse response;
    response.set_api_version_major(ApiVersionMajor);
    response.set_api_version_minor(ApiVersionMinor);
    response.set_server_info(Utf8(QStringLiteral("Quaylink %1").arg(info_.version)));
    response.set_name(Utf8(info_.name));
    Reply(apitype::HelloResponse, Serialized(response));
    // A repeated hello is answered again but changes no state; only the first one moves the
    // session to Connected.
    if (state_ == State::WaitingForHello)
        state_ = State::Connected;
}

// The Z-Wave home id sent here is the latest one SendZWaveHomeId stored, so a request after a
// change sees the new value.
void TApiSession::SendDeviceInfo() {
    pb::DeviceInfoResponse response;
    response.set_name(Utf8(info_.name));
    response.set_friendly_name(Utf8(info_.friendlyName));
    response.set_mac_address(Utf8(info_.mac));
    response.set_esphome_version(Utf8(info_.version));
    response.set_manufacturer(Utf8(info_.manufacturer));
    response.set_model(Utf8(info_.model));
    response.set_api_encryption_supported(info_.encryptionSupported);
    response.set_zwave_proxy_feature_flags(info_.zwaveProxyFeatureFlags);
    response.set_zwave_home_id(info_.zwaveHomeId);
    // Proxies are listed in the order of info_.serialProxies, the same order that KnownInstance
    // and serialSubscribed_ index by.
    for (const TSerialProxyInfo &proxy : info_.serialProxies) {
        pb::SerialProxyInfo *entry = response.add_serial_proxies();
        entry->set_name(Utf8(proxy.name));
        entry->set_port_type(pb::SerialProxyPortType(proxy.portType));
    }
    Reply(apitype::DeviceInfoResponse, Serialized(response));
}

// Accepts instances 0 to size-1. With three proxies, instance 3 writes the note "data for serial
// proxy 3, which the device does not have, ignored", and the caller drops the request but still
// reports it as well formed.
bool TApiSession::KnownInstance(quint32 instance, const char *what) {
    if (instance < quint32(info_.serialProxies.size()))
        return true;
    Note(QStringLiteral("%1 for serial proxy %2, which the device does not have, ignored")
             .arg(QLatin1String(what))
             .arg(instance));
    return false;
}

bool TApiSession::HandleSerial(const TMessage &message) {
    switch (message.type) {
    case apitype::SerialProxyConfigureRequest: {
        pb::SerialProxyConfigureRequest request;
        if (!Parse(request, message.payload))
            return false;
        // An unknown instance returns true because the message did decode, so only the
        // KnownInstance note is written.
        if (!KnownInstance(request.instance(), "line settings"))
            return true;
        const TSerialLine line{request.baudrate(), request.flow_control(),
                               TSerialParity(request.parity()), request.stop_bits(),
                               request.data_size()};
        // A zero baud rate, data bits outside 5 to 8, stop bits outside 1 to 2 or parity outside 0
        // to 2 is noted and never reaches the device; for example, 9600 baud with 9 data bits is
        // refused.
        if (line.baudRate == 0 || line.dataBits < 5 || line.dataBits > 8 || line.stopBits < 1 ||
            line.stopBits > 2 || int(line.parity) < 0 || int(line.parity) > 2) {
            Note(QStringLiteral("line settings %1 baud, %2 data bits, parity %3, %4 stop bits for "
                                "serial proxy %5 are not a line's, ignored")
                     .arg(line.baudRate)
                     .arg(line.dataBits)
                     .arg(int(line.parity))
                     .arg(line.stopBits)
                     .arg(request.instance()));
            return true;
        }
        device_.ConfigureSerial(request.instance(), line);
        return true;
    }
    case apitype::SerialProxyWriteRequest: {
        pb::SerialProxyWriteRequest request;
        if (!Parse(request, message.payload))
            return false;
        // The view points into the request's own string, which is destroyed when this case
        // returns, so the device must copy whatever it keeps.
        if (KnownInstance(request.instance(), "data"))
            device_.WriteSerial(request.instance(),
                                QByteArrayView(request.data().data(), qsizetype(request.data().size())));
        return true;
    }
    case apitype::SerialProxySetModemPinsRequest: {
        pb::SerialProxySetModemPinsRequest request;
        if (!Parse(request, message.payload))
            return false;
        // Only the RTS and DTR bits of the client's mask reach the device; all other bits are
        // cleared.
        if (KnownInstance(request.instance(), "modem lines"))
            device_.SetModemPins(request.instance(),
                                 request.line_states() & (modempins::Rts | modempins::Dtr));
        return true;
    }
    case apitype::SerialProxyGetModemPinsRequest: {
        pb::SerialProxyGetModemPinsRequest request;
        if (!Parse(request, message.payload))
            return false;
        // No reply is sent here; modem line states go to the client only through SendModemPins.
        if (KnownInstance(request.instance(), "a modem line query"))
            device_.GetModemPins(request.instance());
        return true;
    }
    // Only SerialProxyRequest reaches this case, since Receive routes just these five types to
    // HandleSerial.
    default: return HandleSerialRequest(message.payload);
    }
}

bool TApiSession::HandleSerialRequest(const QByteArray &payload) {
    pb::SerialProxyRequest request;
    if (!Parse(request, payload))
        return false;
    const quint32 instance = request.instance();
    const int type = int(request.type());
    // The type is checked before the instance. An unknown type is only noted, while an unknown
    // instance gets an Error result sent back to the client.
    if (type < 0 || type > int(TSerialRequest::Flush)) {
        Note(QStringLiteral("serial proxy request of type %1 unknown, ignored").arg(type));
        return true;
    }
    const auto kind = TSerialRequest(type);
    // With two proxies, instance 2 gets a SerialProxyRequestResponse with status Error and "no
    // serial proxy 2". Because that error text is non-empty, a note is written as well.
    if (instance >= quint32(info_.serialProxies.size())) {
        SendSerialRequestResult(instance, kind, TSerialStatus::Error,
                                QStringLiteral("no serial proxy %1").arg(instance));
        return true;
    }
    // No data flows to a client before it subscribes.
    if (kind != TSerialRequest::Flush)
        serialSubscribed_[instance] = kind == TSerialRequest::Subscribe;
    // The flag is set before the device hears the request; if the device later reports a failed
    // Subscribe, SendSerialRequestResult clears it again.
    device_.SerialRequest(instance, kind);
    return true;
}

bool TApiSession::HandleZWave(const TMessage &message) {
    // With zero feature flags, both Z-Wave types are noted and dropped as well formed, without
    // decoding their payloads.
    if (info_.zwaveProxyFeatureFlags == 0) {
        Note(QStringLiteral("Z-Wave message on a device without a Z-Wave proxy, ignored"));
        return true;
    }
    if (message.type == apitype::ZWaveProxyFrame) {
        pb::ZWaveProxyFrame frame;
        if (!Parse(frame, message.payload))
            return false;
        // Frames from the client go to the device whether or not the client subscribed; only
        // frames going to the client are gated.
        device_.WriteZWave(QByteArrayView(frame.data().data(), qsizetype(frame.data().size())));
        return true;
    }
    pb::ZWaveProxyRequest request;
    if (!Parse(request, message.payload))
        return false;
    switch (request.type()) {
    case pb::ZWAVE_PROXY_REQUEST_TYPE_SUBSCRIBE:
    case pb::ZWAVE_PROXY_REQUEST_TYPE_UNSUBSCRIBE: {
        const bool subscribe = request.type() == pb::ZWAVE_PROXY_REQUEST_TYPE_SUBSCRIBE;
        // The device hears only changes, so a repeated subscribe, or an unsubscribe while not
        // subscribed, does nothing.
        if (subscribe != zwaveSubscribed_) {
            zwaveSubscribed_ = subscribe;
            device_.ZWaveSubscription(subscribe);
        }
        break;
    }
    default:
        // A home id change goes from the device to the client, not the other way.
        Note(QStringLiteral("Z-Wave proxy request of type %1 not taken from a client, ignored")
                 .arg(int(request.type())));
        break;
    }
    return true;
}

void TApiSession::Ping() {
    // No ping goes out before the hello or after the end.
    if (state_ == State::Connected || state_ == State::Disconnecting)
        Reply(apitype::PingRequest);
}

void TApiSession::Disconnect() {
    if (state_ == State::Closed)
        return;
    // Before the hello the session ends at once. Otherwise it asks the client to go and waits in
    // Disconnecting for a DisconnectResponse.
    if (state_ == State::WaitingForHello) {
        End(QStringLiteral("the device ended the session before the hello"));
        return;
    }
    Reply(apitype::DisconnectRequest);
    state_ = State::Disconnecting;
}

void TApiSession::End(const QString &reason) {
    // Ending twice keeps the first reason and unsubscribes nothing a second time.
    if (state_ == State::Closed)
        return;
    // The state changes before the device calls below, so a Send call made from inside them finds
    // the session closed and sends nothing.
    state_ = State::Closed;
    closeReason_ = reason;
    for (qsizetype instance = 0; instance < serialSubscribed_.size(); ++instance) {
        // std::exchange clears each flag and returns its old value, so the device hears
        // Unsubscribe only for instances this client held.
        if (std::exchange(serialSubscribed_[instance], false))
            device_.SerialRequest(quint32(instance), TSerialRequest::Unsubscribe);
    }
    if (std::exchange(zwaveSubscribed_, false))
        device_.ZWaveSubscription(false);
}

bool TApiSession::SerialSubscribed(quint32 instance) const {
    // An instance out of range counts as not subscribed instead of indexing past the list.
    return instance < quint32(serialSubscribed_.size()) && serialSubscribed_[instance];
}

bool TApiSession::SendSerialData(quint32 instance, QByteArrayView data) {
    // A false return tells the caller this client got nothing, for example after an Unsubscribe or
    // after End.
    if (state_ == State::Closed || !SerialSubscribed(instance))
        return false;
    pb::SerialProxyDataReceived message;
    message.set_instance(instance);
    message.set_data(data.data(), size_t(data.size()));
    Reply(apitype::SerialProxyDataReceived, Serialized(message));
    return true;
}

void TApiSession::SendModemPins(quint32 instance, quint32 lines) {
    // Unlike serial data, modem line states go to any open session whether or not it subscribed,
    // masked to RTS and DTR.
    if (state_ == State::Closed)
        return;
    pb::SerialProxyGetModemPinsResponse message;
    message.set_instance(instance);
    message.set_line_states(lines & (modempins::Rts | modempins::Dtr));
    Reply(apitype::SerialProxyGetModemPinsResponse, Serialized(message));
}

void TApiSession::SendSerialRequestResult(quint32 instance, TSerialRequest request,
                                          TSerialStatus status, const QString &error) {
    if (state_ == State::Closed)
        return;
    // AssumedSuccess counts as success, so that status keeps a subscription.
    const bool failed = status != TSerialStatus::Ok && status != TSerialStatus::AssumedSuccess;
    // A subscription the device could not take is none.
    if (request == TSerialRequest::Subscribe && failed && instance < quint32(serialSubscribed_.size()))
        serialSubscribed_[instance] = false;
    if (failed && !error.isEmpty())
        Note(QStringLiteral("serial proxy %1: %2 failed: %3")
                 .arg(instance)
                 .arg(RequestName(request), error));
    // The response goes out for every outcome, with an empty error message where none was given.
    pb::SerialProxyRequestResponse message;
    message.set_instance(instance);
    message.set_type(pb::SerialProxyRequestType(request));
    message.set_status(pb::SerialProxyStatus(status));
    message.set_error_message(Utf8(error));
    Reply(apitype::SerialProxyRequestResponse, Serialized(message));
}

bool TApiSession::SendZWaveFrame(QByteArrayView frame) {
    if (state_ == State::Closed || !zwaveSubscribed_)
        return false;
    pb::ZWaveProxyFrame message;
    message.set_data(frame.data(), size_t(frame.size()));
    Reply(apitype::ZWaveProxyFrame, Serialized(message));
    return true;
}

bool TApiSession::SendZWaveHomeId(quint32 homeId) {
    // The home id is stored even when nothing is sent, so the next DeviceInfoResponse carries it.
    info_.zwaveHomeId = homeId;
    if (state_ == State::Closed || !zwaveSubscribed_)
        return false;
    pb::ZWaveProxyRequest message;
    message.set_type(pb::ZWAVE_PROXY_REQUEST_TYPE_HOME_ID_CHANGE);
    // The id goes out as four bytes, big endian: 0x12345678 becomes 12 34 56 78.
    const char bytes[4] = {char(homeId >> 24), char(homeId >> 16), char(homeId >> 8), char(homeId)};
    message.set_data(bytes, sizeof bytes);
    Reply(apitype::ZWaveProxyRequest, Serialized(message));
    return true;
}

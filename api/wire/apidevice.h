#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// What a client of the API sees of the device, and what it asks of the device's serial and
// Z-Wave proxies. The front that joins bridges implements TApiDevice; the session calls it.

// How a serial proxy's port is wired.
enum class TSerialPortType { Ttl = 0, Rs232 = 1, Rs485 = 2 };

struct TSerialProxyInfo {
    QString name;
    TSerialPortType portType = TSerialPortType::Ttl;
};

// The device as its DeviceInfo tells it.
struct TApiDeviceInfo {
    QString name;
    QString friendlyName;
    // "AA:BB:CC:DD:EE:FF"
    QString mac;
    QString version;
    QString manufacturer;
    QString model;
    bool encryptionSupported = false;
    // The instance number of each is its index.
    QList<TSerialProxyInfo> serialProxies;
    // Zero: no Z-Wave proxy.
    quint32 zwaveProxyFeatureFlags = 0;
    quint32 zwaveHomeId = 0;
};

enum class TSerialParity { None = 0, Even = 1, Odd = 2 };

struct TSerialLine {
    quint32 baudRate = 0;
    bool flowControl = false;
    TSerialParity parity = TSerialParity::None;
    quint32 stopBits = 1;
    quint32 dataBits = 8;
    bool operator==(const TSerialLine &) const = default;
};

// The modem lines of SetModemPins and GetModemPins, as bits.
namespace modempins {
constexpr quint32 Rts = 1u << 0;
constexpr quint32 Dtr = 1u << 1;
} // namespace modempins

enum class TSerialRequest { Subscribe = 0, Unsubscribe = 1, Flush = 2 };
enum class TSerialStatus { Ok = 0, AssumedSuccess = 1, Error = 2, Timeout = 3, NotSupported = 4 };

// The device side of one client's session. Instances passed in are always those the device
// has. Answers (modem pins, request results) go back through the session's Send* calls, at
// once or later.
class TApiDevice {
public:
    virtual ~TApiDevice() = default;
    virtual void ConfigureSerial(quint32 instance, const TSerialLine &line) = 0;
    virtual void WriteSerial(quint32 instance, QByteArrayView data) = 0;
    virtual void SetModemPins(quint32 instance, quint32 lines) = 0;
    // Answer with TApiSession::SendModemPins.
    virtual void GetModemPins(quint32 instance) = 0;
    // Subscribe, unsubscribe or flush; answer with TApiSession::SendSerialRequestResult.
    virtual void SerialRequest(quint32 instance, TSerialRequest request) = 0;
    virtual void WriteZWave(QByteArrayView frame) = 0;
    // The client subscribed to the Z-Wave proxy's frames, or ended that.
    virtual void ZWaveSubscription(bool subscribed) = 0;
};

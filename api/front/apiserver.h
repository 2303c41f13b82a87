#pragma once

#include "apidevice.h"
#include "apisettings.h"
#include "apiproxysettings.h"
#include "esphomeannouncer.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <functional>
#include <memory>

class TBridge;
class TApiConnection;
class TZWaveHomeId;

// A bridge the API front offers, under its name.
struct TApiProxy {
    QString name;
    TApiProxyKind kind = TApiProxyKind::None;
    QPointer<TBridge> bridge;
};

// One API client, as the status shows it.
struct TApiClientStatus {
    QString address;
    bool encrypted = false;
    // As the client named itself: "Home Assistant 2026.1.0".
    QString client;
    // "serial 0 (plc)", "zwave (stick)".
    QStringList subscriptions;
};

// The ESPHome native API front: listens, runs one TApiConnection per client, and offers the
// bridges given as serial proxies (numbered in their order) and the Z-Wave proxy. While it
// listens it is announced on DNS-SD (_esphomelib._tcp) with the name and MAC of its DeviceInfo;
// the announcement is withdrawn when it goes.
class TApiServer : public QObject {
    Q_OBJECT
public:
    using TLog = std::function<void(const QString &)>;

    // psk: 32 bytes, or empty for plaintext (which the settings must ask for).
    TApiServer(const TApiSettings &settings, QByteArray psk, TLog log, QObject *parent = nullptr);
    ~TApiServer() override;

    // Starts listening; false with ErrorString() when it cannot.
    bool Listen();
    QString ErrorString() const { return server_.errorString(); }
    quint16 Port() const { return server_.serverPort(); }
    // The bridges offered; connected clients whose device changed are asked to connect again.
    void SetProxies(const QList<TApiProxy> &proxies);
    const QList<TApiProxy> &Proxies() const { return proxies_; }
    bool Encrypted() const { return !psk_.isEmpty(); }
    const TApiSettings &Settings() const { return settings_; }
    // The device as a client sees it now.
    TApiDeviceInfo DeviceInfo() const;
    // What its DNS-SD announcement says: DeviceInfo's name, MAC and version.
    TEsphomeFacts Facts() const;
    QList<TApiClientStatus> Clients() const;
    // Where it listens, the proxies and the clients, as the status shows them (no key).
    QJsonObject StatusJson() const;
    // The Z-Wave stick's home id changed: DeviceInfo and subscribers learn it.
    void SetZWaveHomeId(quint32 homeId);
    void Log(const QString &text) const { log_(text); }
    // A client wants the Z-Wave proxy's line: the home id reader leaves it at once.
    void YieldZWaveLine();

private:
    void Accept();

    TApiSettings settings_;
    QByteArray psk_;
    TLog log_;
    QTcpServer server_;
    QList<TApiProxy> proxies_;
    quint32 zwaveHomeId_ = 0;
    std::unique_ptr<TZWaveHomeId> homeId_;
    QList<QPointer<TApiConnection>> connections_;
    TEsphomeAnnouncer announcer_;
};

/*
 * Runs the API front's listening side: Accept makes a TApiConnection for each incoming socket and
 * keeps it in connections_ until its Closed signal, which drops it and deletes it later.
 * SetProxies sets the offered bridges, restarts the Z-Wave home id reader for the first Z-Wave
 * proxy and closes every client, since their device info and instance numbers changed. DeviceInfo
 * builds what clients and the DNS-SD announcement see from the settings, the proxies and the last
 * home id. SetZWaveHomeId pushes a new home id to every open connection, and StatusJson gathers
 * all of this for the status view.
 */
#include "apiserver.h"

#include "apiconnection.h"
#include "bridge.h"
#include "platform.h"
#include "reporting.h"
#include "zwavehomeid.h"

#include <QJsonArray>
#include <QSysInfo>

namespace {
// Only the RS-232 and RS-485 kinds are named; every other kind maps to Ttl, and DeviceInfo calls
// this only for serial proxies.
TSerialPortType PortType(TApiProxyKind kind) {
    switch (kind) {
    case TApiProxyKind::SerialRs232: return TSerialPortType::Rs232;
    case TApiProxyKind::SerialRs485: return TSerialPortType::Rs485;
    default: return TSerialPortType::Ttl;
    }
}

// The device's name as ESPHome spells names: the one given, else the host's.
QString DeviceName(const TApiSettings &settings) {
    return settings.name.isEmpty() ? EsphomeNameFromHost(QSysInfo::machineHostName())
                                   : settings.name;
}

// What the Z-Wave proxy supports beyond frames: nothing yet.
constexpr quint32 ZWaveProxyFeatures = 1;
} // namespace

TApiServer::TApiServer(const TApiSettings &settings, QByteArray psk, TLog log, QObject *parent)
    : QObject(parent), settings_(settings), psk_(std::move(psk)), log_(std::move(log)),
      announcer_(log_) {
    connect(&server_, &QTcpServer::newConnection, this, &TApiServer::Accept);
}

// The announcement is withdrawn and the home id reader dropped before the connections go. Each
// connection is deleted directly; its destructor cuts Closed, and the exchange has already emptied
// connections_.
TApiServer::~TApiServer() {
    announcer_.Update(false, {});
    homeId_.reset();
    for (const QPointer<TApiConnection> &connection : std::exchange(connections_, {}))
        delete connection.data();
}

void TApiServer::YieldZWaveLine() {
    if (homeId_)
        homeId_->Yield();
}

bool TApiServer::Listen() {
    if (!server_.listen(settings_.bindAddress, settings_.port))
        return false;
    // The log names the bound port, which differs from the setting when that setting asks for any
    // free port with 0.
    if (psk_.isEmpty())
        log_(QStringLiteral("API on port %1 without encryption: anyone who can reach the port can "
                            "drive the lines")
                 .arg(server_.serverPort()));
    else
        log_(QStringLiteral("API on port %1, encrypted").arg(server_.serverPort()));
    announcer_.Update(true, Facts());
    return true;
}

void TApiServer::Accept() {
    // Takes every pending socket in one go, since one newConnection signal may stand for several.
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        auto *connection = new TApiConnection(socket, *this, psk_);
        connections_.append(connection);
        // Closed is emitted from inside the connection's own methods, so its deletion is deferred.
        connect(connection, &TApiConnection::Closed, this, [this](TApiConnection *closed) {
            connections_.removeAll(closed);
            closed->deleteLater();
        });
    }
}

void TApiServer::SetProxies(const QList<TApiProxy> &proxies) {
    // Proxies count as unchanged when names, kinds and bridge pointers match in order; then
    // nothing restarts and no client is dropped.
    const auto same = [](const QList<TApiProxy> &a, const QList<TApiProxy> &b) {
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i)
            if (a[i].name != b[i].name || a[i].kind != b[i].kind || a[i].bridge != b[i].bridge)
                return false;
        return true;
    };
    if (same(proxies, proxies_))
        return;
    proxies_ = proxies;
    homeId_.reset();
    // The home id reader is rebuilt for the first Z-Wave proxy that has a bridge and starts
    // reading at once; its result comes back through SetZWaveHomeId.
    for (const TApiProxy &proxy : proxies_)
        if (proxy.kind == TApiProxyKind::ZWave && proxy.bridge) {
            homeId_ = std::make_unique<TZWaveHomeId>(
                *proxy.bridge, [this](quint32 homeId) { SetZWaveHomeId(homeId); }, log_);
            homeId_->Read();
            break;
        }
    // The announcement is refreshed only while listening. Clients are closed from a copy of the
    // list because each Close emits Closed, whose handler removes that connection from
    // connections_.
    if (server_.isListening())
        announcer_.Update(true, Facts());
    // A client's device info and instance numbers were those of the old list.
    for (const QPointer<TApiConnection> &connection : QList(connections_))
        if (connection)
            connection->Close(QStringLiteral("the proxies changed; the client connects again"));
}

// Serial proxies are listed in order, so a client's instance numbers match the connection's
// BridgeOf counting. The Z-Wave feature flags are set once, for the first Z-Wave proxy, and
// encryptionSupported follows whether a key was given.
TApiDeviceInfo TApiServer::DeviceInfo() const {
    TApiDeviceInfo info;
    info.name = DeviceName(settings_);
    info.friendlyName = settings_.friendlyName.isEmpty() ? info.name : settings_.friendlyName;
    info.mac = platform::HostMac();
    info.version = QuaylinkVersion;
    info.manufacturer = QStringLiteral("Quaylink");
    info.model = QStringLiteral("Quaylink");
    info.encryptionSupported = !psk_.isEmpty();
    for (const TApiProxy &proxy : proxies_) {
        if (IsSerialProxy(proxy.kind))
            info.serialProxies.append({proxy.name, PortType(proxy.kind)});
        else if (proxy.kind == TApiProxyKind::ZWave && info.zwaveProxyFeatureFlags == 0)
            info.zwaveProxyFeatureFlags = ZWaveProxyFeatures;
    }
    info.zwaveHomeId = zwaveHomeId_;
    return info;
}

TEsphomeFacts TApiServer::Facts() const {
    const TApiDeviceInfo info = DeviceInfo();
    TEsphomeFacts facts;
    facts.name = info.name;
    // Without one the name is shown; saying it twice would add nothing.
    facts.friendlyName = settings_.friendlyName;
    facts.mac = info.mac;
    facts.version = info.version;
    // Before Listen the configured port is announced; after it, the port actually bound.
    facts.port = server_.isListening() ? server_.serverPort() : settings_.port;
    facts.encrypted = Encrypted();
    facts.bound = settings_.bindAddress;
    facts.zwaveProxy = info.zwaveProxyFeatureFlags != 0;
    return facts;
}

QList<TApiClientStatus> TApiServer::Clients() const {
    QList<TApiClientStatus> clients;
    for (const QPointer<TApiConnection> &connection : connections_)
        if (connection)
            clients.append(connection->Status());
    return clients;
}

void TApiServer::SetZWaveHomeId(quint32 homeId) {
    // A repeated home id is ignored, so clients hear only of changes. The log shows it as eight
    // hex digits, for example 0x1A2B as "00001a2b".
    if (homeId == zwaveHomeId_)
        return;
    zwaveHomeId_ = homeId;
    log_(QStringLiteral("API: the Z-Wave controller's home id is %1")
             .arg(homeId, 8, 16, QLatin1Char('0')));
    for (const QPointer<TApiConnection> &connection : connections_)
        if (connection)
            connection->HomeIdChanged(homeId);
}

QJsonObject TApiServer::StatusJson() const {
    QJsonArray proxies, clients;
    // Instance numbers count serial proxies only, as BridgeOf does: proxies [serial, Z-Wave,
    // serial] show instances 0 and 1, and the Z-Wave entry gets none.
    int serial = 0;
    for (const TApiProxy &proxy : proxies_) {
        QJsonObject entry{{QStringLiteral("bridge"), proxy.name},
                          {QStringLiteral("offers"), ApiProxyText(proxy.kind)}};
        if (IsSerialProxy(proxy.kind))
            entry.insert(QStringLiteral("instance"), serial++);
        proxies.append(entry);
    }
    for (const TApiClientStatus &client : Clients())
        clients.append(QJsonObject{{QStringLiteral("address"), client.address},
                                   {QStringLiteral("encrypted"), client.encrypted},
                                   {QStringLiteral("client"), client.client},
                                   {QStringLiteral("subscriptions"),
                                    QJsonArray::fromStringList(client.subscriptions)}});
    const TApiDeviceInfo info = DeviceInfo();
    QJsonObject status{{QStringLiteral("name"), info.name},
                       {QStringLiteral("address"), settings_.bindAddress.toString()},
                       {QStringLiteral("port"), int(server_.serverPort())},
                       {QStringLiteral("encrypted"), Encrypted()},
                       {QStringLiteral("proxies"), proxies},
                       {QStringLiteral("clients"), clients}};
    const TAnnouncementStatus announced = announcer_.Status();
    status.insert(QStringLiteral("announcement"),
                  QJsonObject{{QStringLiteral("type"), announced.type},
                              {QStringLiteral("name"), announced.name},
                              {QStringLiteral("state"), announced.state},
                              {QStringLiteral("text"), announced.text}});
    // The home id appears only while a Z-Wave proxy is offered, in the same eight-digit hex form
    // as the log.
    if (info.zwaveProxyFeatureFlags != 0)
        status.insert(QStringLiteral("zwave_home_id"),
                      QStringLiteral("%1").arg(info.zwaveHomeId, 8, 16, QLatin1Char('0')));
    return status;
}

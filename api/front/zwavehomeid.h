#pragma once

#include "proxylink.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>

class TBridge;

// Reads the home id of the Z-Wave controller on a bridge's line, for the API's DeviceInfo: while
// no client holds the line (when the proxy is first offered, and again after each client left),
// it takes the line as a client of its own, sends the Serial API request FUNC_ID_MEMORY_GET_ID,
// acknowledges the answer as the protocol asks and leaves. A client that comes meanwhile gets
// the line at once (Yield). None of it reaches any client's byte stream.
class TZWaveHomeId : public QObject {
    Q_OBJECT
public:
    // How long the controller has to answer.
    static constexpr int AnswerTimeoutMs = 2000;

    TZWaveHomeId(TBridge &bridge, std::function<void(quint32)> found,
                 std::function<void(const QString &)> log, QObject *parent = nullptr);
    ~TZWaveHomeId() override;

    // Reads it now if the line is free.
    void Read();
    // Leaves the line at once, for a client.
    void Yield();
    bool Reading() const { return link_ != nullptr; }

    // The home id in a Serial API frame the controller sent: a response to FUNC_ID_MEMORY_GET_ID
    // with a good checksum. bytes is consumed up to the end of the frames read.
    static std::optional<quint32> ParseResponse(QByteArray &bytes);
    // The request: SOF, length, REQ, FUNC_ID_MEMORY_GET_ID, checksum.
    static QByteArray Request();

private:
    void StateChanged();
    void Received(const QByteArray &bytes);
    void Finish();
    // Leaves once the bridge has taken what the reader wrote (bounded).
    void LeaveWhenSent(int tries);

    QPointer<TBridge> bridge_;
    std::function<void(quint32)> found_;
    std::function<void(const QString &)> log_;
    QPointer<TProxyLink> link_;
    QByteArray answer_;
    QTimer timeout_;
    // A client other than the reader held the line: once it leaves, the id is read again.
    bool clientWasThere_ = false;
    // A read was begun with the device there: until then any change of state may allow one.
    bool attempted_ = false;
};

// A device that speaks the ESPHome native API on 127.0.0.1, for the tests: the API's channel and
// session for each client over a QTcpServer, and a device side that echoes what is written to a
// serial proxy (to a client that subscribed) and each Z-Wave frame. Prints "listening PORT" once
// it listens, then a line for each thing the device side or a connection's end sees.
//   apitestserver [--key BASE64] [--serial NAME:TYPE]... [--zwave FLAGS:HOMEID]
#include "apichannel.h"
#include "apisession.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {
// Flushes after every line so that a test reading this process's output through a pipe sees each
// line as soon as it is printed, not when the buffer fills.
void Say(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

class TEchoDevice;

// One client: its socket, channel, session and device side.
class TConnection : public QObject {
public:
    TConnection(QTcpSocket *socket, const TApiChannel::TSettings &settings,
                const TApiDeviceInfo &info);
    TApiSession &Session() { return *session_; }

private:
    void Read();
    void Close(const QString &reason);

    // Not owned here: the socket is this connection's QObject parent, and deleting the socket
    // deletes the connection with it.
    QTcpSocket *socket_;
    TApiChannel channel_;
    // Declared before session_, so it is built first and destroyed after the session, which holds
    // a reference to it.
    std::unique_ptr<TEchoDevice> device_;
    std::unique_ptr<TApiSession> session_;
    // Single shot, started once in the constructor; when it fires, the connection closes if the
    // channel is not open or the session still waits for its hello.
    QTimer handshakeTimer_;
};

class TEchoDevice : public TApiDevice {
public:
    explicit TEchoDevice(TConnection &connection) : connection_(connection) {}
    // For a line at 115200 baud, 8 data bits, parity value 0 and 1 stop bit this prints "configure
    // 1 115200 8N1" for instance 1; the parity's value picks a letter from "NEO", and " rtscts" is
    // appended only when flow control is on.
    void ConfigureSerial(quint32 instance, const TSerialLine &line) override {
        Say(QStringLiteral("configure %1 %2 %3%4%5%6")
                .arg(instance)
                .arg(line.baudRate)
                .arg(line.dataBits)
                .arg(QLatin1Char("NEO"[int(line.parity)]))
                .arg(line.stopBits)
                .arg(line.flowControl ? QStringLiteral(" rtscts") : QString()));
    }
    // Echo: only the byte count is printed, and the same bytes go straight back to the client as
    // serial data on the same instance.
    void WriteSerial(quint32 instance, QByteArrayView data) override {
        Say(QStringLiteral("write %1 %2").arg(instance).arg(data.size()));
        connection_.Session().SendSerialData(instance, data);
    }
    void SetModemPins(quint32 instance, quint32 lines) override {
        Say(QStringLiteral("pins %1 %2").arg(instance).arg(lines));
        // Kept so that a later GetModemPins answers with the last pins set; it is 0 before any.
        pins_ = lines;
    }
    void GetModemPins(quint32 instance) override {
        connection_.Session().SendModemPins(instance, pins_);
    }
    // Every request is answered Ok and nothing else is done.
    void SerialRequest(quint32 instance, TSerialRequest request) override {
        Say(QStringLiteral("request %1 %2").arg(instance).arg(int(request)));
        connection_.Session().SendSerialRequestResult(instance, request, TSerialStatus::Ok);
    }
    // The frame is printed as hex, then sent back unchanged as the device's reply.
    void WriteZWave(QByteArrayView frame) override {
        Say(QStringLiteral("zwave %1").arg(QString::fromLatin1(frame.toByteArray().toHex())));
        connection_.Session().SendZWaveFrame(frame);
    }
    void ZWaveSubscription(bool subscribed) override {
        Say(QStringLiteral("zwave subscribed %1").arg(subscribed));
    }

private:
    TConnection &connection_;
    quint32 pins_ = 0;
};

TConnection::TConnection(QTcpSocket *socket, const TApiChannel::TSettings &settings,
                         const TApiDeviceInfo &info)
    : QObject(socket), socket_(socket), channel_(settings),
      device_(std::make_unique<TEchoDevice>(*this)) {
    // Each message the session sends is passed through the channel and written to the socket at
    // once, not batched.
    session_ = std::make_unique<TApiSession>(info, *device_, [this](const apiframe::TMessage &m) {
        socket_->write(channel_.Send(m));
    });
    connect(socket_, &QTcpSocket::readyRead, this, &TConnection::Read);
    // Close runs first, while the socket still exists; deleteLater then removes the socket and, as
    // its child, this connection.
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
        Close("peer closed");
        socket_->deleteLater();
    });
    handshakeTimer_.setSingleShot(true);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        if (channel_.CurrentState() != TApiChannel::State::Open ||
            session_->CurrentState() == TApiSession::State::WaitingForHello)
            Close("handshake timed out");
    });
    handshakeTimer_.start(TApiChannel::HandshakeTimeout);
}

// Order matters: handshake output that Receive produced is written before the session handles any
// message, so it reaches the peer ahead of any reply the session sends through the channel.
void TConnection::Read() {
    const QList<apiframe::TMessage> messages = channel_.Receive(socket_->readAll());
    socket_->write(channel_.TakeOutput());
    for (const apiframe::TMessage &message : messages)
        session_->Receive(message);
    for (const QString &note : session_->TakeNotes())
        Say(QStringLiteral("note %1").arg(note));
    // A channel failure is checked first, so its error is the reason printed when the session has
    // closed too.
    if (channel_.CurrentState() == TApiChannel::State::Failed)
        Close(channel_.Error());
    else if (session_->CurrentState() == TApiSession::State::Closed)
        Close(session_->CloseReason());
}

void TConnection::Close(const QString &reason) {
    // The flag lives on the socket and lets Close run only once, since a failed read and the later
    // disconnected signal both call it.
    if (socket_->property("closed").toBool())
        return;
    socket_->setProperty("closed", true);
    session_->End(reason);
    Say(QStringLiteral("closed %1").arg(reason));
    // Once what is queued has gone; the socket is deleted when it reports the end.
    socket_->disconnectFromHost();
}

// Any name other than "rs232" or "rs485", an empty one included, gives TTL.
TSerialPortType PortType(const QString &name) {
    if (name == QLatin1String("rs232"))
        return TSerialPortType::Rs232;
    return name == QLatin1String("rs485") ? TSerialPortType::Rs485 : TSerialPortType::Ttl;
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    TApiChannel::TSettings settings;
    settings.name = "quaylink-test";
    settings.mac = "02:00:00:00:00:01";
    TApiDeviceInfo info;
    info.name = QStringLiteral("quaylink-test");
    info.friendlyName = QStringLiteral("Quaylink test");
    info.mac = QStringLiteral("02:00:00:00:00:01");
    info.version = QStringLiteral("0.90");
    info.manufacturer = QStringLiteral("Quaylink");
    info.model = QStringLiteral("test server");
    const QStringList args = app.arguments().mid(1);
    // Options are read as flag and value pairs; a final flag with no value and any unknown flag
    // are ignored, and a missing part after splitting on ':' reads as an empty string.
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        const QStringList parts = args[i + 1].split(QLatin1Char(':'));
        if (args[i] == QLatin1String("--key")) {
            QString error;
            const std::optional<QByteArray> key = TApiChannel::ParseKey(args[i + 1], error);
            if (!key) {
                std::fprintf(stderr, "apitestserver: %s\n", qPrintable(error));
                return 2;
            }
            settings.psk = *key;
            info.encryptionSupported = true;
        } else if (args[i] == QLatin1String("--serial")) {
            // "--serial port1:rs485" adds a proxy named port1 of type RS-485; repeating the flag
            // adds more proxies in order.
            info.serialProxies.append({parts.value(0), PortType(parts.value(1))});
        } else if (args[i] == QLatin1String("--zwave")) {
            info.zwaveProxyFeatureFlags = parts.value(0).toUInt();
            // Base 0 accepts the home id in decimal or with a 0x prefix, while the flags are read
            // as decimal only; text that does not parse gives 0.
            info.zwaveHomeId = parts.value(1).toUInt(nullptr, 0);
        }
    }
    QTcpServer server;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            new TConnection(socket, settings, info);
            Say(QStringLiteral("connected"));
        }
    });
    // Port 0 lets the system choose a free port, which the test learns from the "listening PORT"
    // line; a listen failure exits with 1, apart from the 2 used for a bad key.
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "apitestserver: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    Say(QStringLiteral("listening %1").arg(server.serverPort()));
    return app.exec();
}

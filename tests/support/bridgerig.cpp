/*
 * Helpers for tests that drive the bridge over loopback TCP and a pseudo-terminal in the test's
 * own thread. Each wait spins the event loop in short slices until a byte count, a predicate or a
 * deadline is met, so the bridge keeps working meanwhile. BridgeRig wires a window, a bridge, a
 * pty and a port together before Start runs the bridge.
 */
#include "bridgerig.h"

#include "platform.h"
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

// Listening on port 0 lets the kernel pick a free port, and the probe closes it when it goes out
// of scope. A failed listen gives 0.
quint16 FreeTcpPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

std::unique_ptr<QTcpSocket> ConnectClient(quint16 port) {
    auto client = std::make_unique<QTcpSocket>();
    bool connected = false;
    QObject::connect(client.get(), &QTcpSocket::connected, [&connected] { connected = true; });
    client->connectToHost(QHostAddress::LocalHost, port);
    // A client that is turned away may be connected and closed again within one wait.
    (void)QTest::qWaitFor([&] { return connected || client->state() == QAbstractSocket::UnconnectedState; }, 5000);
    // The lambda holds a reference to a local, so it is unhooked before the socket outlives this
    // call.
    QObject::disconnect(client.get(), &QTcpSocket::connected, nullptr, nullptr);
    if (!connected)
        return nullptr;
    return client;
}

QByteArray ReadFromClient(QTcpSocket &client, qsizetype size, int timeoutMs) {
    QByteArray got;
    QDeadlineTimer deadline(timeoutMs);
    while (got.size() < size && !deadline.hasExpired()) {
        got += client.readAll();
        if (got.size() < size)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // One last read picks up bytes that came in during the final turn, so the result may be longer
    // than size.
    got += client.readAll();
    return got;
}

bool WriteFromClient(QTcpSocket &client, const QByteArray &data, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    constexpr qsizetype chunk = 64 * 1024;
    for (qsizetype done = 0; done < data.size();) {
        // Data are only topped up while less than four chunks (256 KiB) wait in Qt's buffer, which
        // keeps memory bounded for large data.
        if (client.bytesToWrite() < 4 * chunk) {
            const qint64 put = client.write(data.constData() + done, qMin(chunk, data.size() - done));
            if (put < 0)
                return false;
            done += put;
        }
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // After the last write it waits for Qt's buffer to drain, so true means no byte is left
    // waiting in Qt's buffer.
    while (client.bytesToWrite() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return client.bytesToWrite() == 0;
}

bool WaitUntil(const std::function<bool()> &pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;  // bounds each wait for more events, so that the deadline is seen
    wake.start(5);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Objects given to deleteLater during the wait are destroyed here, since processEvents
        // alone may leave them queued.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void RunFor(int ms) { (void)WaitUntil([] { return false; }, ms); }

QByteArray PatternBytes(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2166136261u ^ quint32(seed);
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is mapped to 1..255 and never to NUL: 254 gives 255, and 255 gives 1.
        bytes[i] = char(1 + (state >> 24) % 255);
    }
    return bytes;
}

QByteArray WithoutNuls(QByteArray bytes) {
    bytes.removeIf([](char c) { return c == '\0'; });
    return bytes;
}

BridgeRig::BridgeRig() {
    bridge.Timer1.stop();
    view.uartPort = pty.SlavePath();
    port = FreeTcpPort();
    view.SetPort(port);
}

bool BridgeRig::Start() {
    bridge.StartStop();
    // A failure some tests expect, and others do not: the log says which step failed.
    if (!bridge.Running())
        qInfo("Start failed; the log ends: %s", qPrintable(view.lines.mid(view.lines.size() - 3).join(" | ")));
    return bridge.Running();
}

std::unique_ptr<QTcpSocket> BridgeRig::Admit() {
    auto client = ConnectClient(port);
    // Returns nullptr both when TCP did not connect and when the bridge did not report a client
    // within 5 s. In the second case the connected client is destroyed.
    if (client && !QTest::qWaitFor([this] { return bridge.ClientConnected(); }, 5000))
        return nullptr;
    return client;
}

bool PlatformTellsPeerEnd() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return false;
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!peer.waitForConnected(5000) || !server.waitForNewConnection(5000))
        return false;
    QTcpSocket *accepted = server.nextPendingConnection();
    // Closing the peer sends its end. Nothing reads the accepted socket, which the server owns, so
    // only the platform code can notice that end.
    peer.close();
    return WaitUntil([&] { return platform::PeerEnded(accepted->socketDescriptor()); }, 2000);
}

int ConnectNow(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback a blocking connect completes against the listen backlog without the server
    // accepting, so it returns before the bridge's loop runs. On failure the descriptor is closed
    // and -1 returned.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

#pragma once

#include "bridge.h"
#include "plainformview.h"
#include "testpty.h"

#include <QByteArray>
#include <QTcpSocket>

#include <functional>
#include <memory>

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
quint16 FreeTcpPort();

// A connected client of 127.0.0.1:port, or nullptr when the connection did not come up in time.
std::unique_ptr<QTcpSocket> ConnectClient(quint16 port);

// A client of 127.0.0.1:port on a plain descriptor, connected before the call returns: the
// bridge's loop does not run in between, so what the test does next reaches it in one turn.
// The descriptor, or -1.
int ConnectNow(quint16 port);

// Reads from the client until it holds `size` bytes or the time runs out.
QByteArray ReadFromClient(QTcpSocket &client, qsizetype size, int timeoutMs = 10000);

// Writes all of data on the client, letting the event loop run while the kernel is full.
bool WriteFromClient(QTcpSocket &client, const QByteArray &data, int timeoutMs = 20000);

// Waits until pred holds or the time runs out, running the event loop all the while. Unlike
// QTest::qWaitFor it does not nap between turns, so data keep flowing at full speed meanwhile.
bool WaitUntil(const std::function<bool()> &pred, int timeoutMs);
// Runs the event loop at full speed for a while.
void RunFor(int ms);

// Whether this build's platform code tells a peer's end before Qt has read it (the plain-Qt
// variant cannot): a loopback connection whose peer closed is asked.
bool PlatformTellsPeerEnd();

// Bytes without NUL, in a pattern that shows where a loss or a reordering happened.
QByteArray PatternBytes(qsizetype size, int seed = 0);

// The bytes as the line's NUL rule leaves them.
QByteArray WithoutNuls(QByteArray bytes);

// The bridge in a headless window, wired to a pseudo-terminal and a free TCP port on loopback.
// The one-second tick is stopped: tests call Tick() themselves.
struct BridgeRig {
    BridgeRig();

    bool Start();
    // Connects a client and waits until the bridge has admitted it.
    std::unique_ptr<QTcpSocket> Admit();

    TestPty pty;
    TPlainFormView view;
    TBridge bridge{view};
    quint16 port = 0;
};

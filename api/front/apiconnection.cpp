/*
 * Serves one ESPHome native API client over a TCP socket: bytes read from the socket go through
 * the channel (handshake and, with a key, encryption) into the session, which calls back the
 * TApiDevice methods here. Answers go back through Write, which encodes them with the channel.
 * Each subscription becomes a TProxyLink handed to a bridge and kept in links_ under its serial
 * instance or ZWaveKey. Reading pauses while any link holds a full receive buffer and resumes from
 * that link's drained hook. Close is the one way out: it does its work only once, ends the session
 * and links, lets the socket drain, and emits Closed so the server deletes the object.
 */
#include "apiconnection.h"

#include "bridge.h"

#include <QPointer>

namespace {
// Upper bound for one read from the socket and, through setReadBufferSize, for what Qt buffers
// ahead of the reader.
constexpr qint64 ReadChunk = 64 * 1024;
// How long a flush waits for the line to drain before it answers "timeout".
constexpr int FlushTimeoutMs = 5000;
// Poll interval of Flush's timer; with FlushTimeoutMs that is at most about a thousand checks per
// flush.
constexpr int FlushPollMs = 5;

// The peer's address, an IPv4-mapped one as plain IPv4.
QString PeerText(const QTcpSocket &socket) {
    // toIPv4Address sets mapped for a plain IPv4 address or an IPv4-mapped IPv6 one, and only then
    // is the address rebuilt as IPv4, so such a peer logs in dotted form while a true IPv6 peer
    // keeps its own text.
    const QHostAddress address = socket.peerAddress();
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : address.toString();
}

// Starts from the port's current settings so fields TSerialLine does not carry, such as dtr and
// rts, keep their values. Any parity other than Even or Odd becomes none, any stop-bit count other
// than 2 becomes one stop bit, and flow control is either RTS/CTS or nothing.
TLineSettings LineOf(const TSerialLine &wanted, TLineSettings line) {
    line.baudRate = qint32(wanted.baudRate);
    line.dataBits = QSerialPort::DataBits(wanted.dataBits);
    line.parity = wanted.parity == TSerialParity::Even  ? QSerialPort::EvenParity
                  : wanted.parity == TSerialParity::Odd ? QSerialPort::OddParity
                                                        : QSerialPort::NoParity;
    line.stopBits = wanted.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    line.flow = wanted.flowControl ? QSerialPort::HardwareControl : QSerialPort::NoFlowControl;
    return line;
}
} // namespace

// The channel gets the key with the device's name and MAC from the server; the session writes
// through Write, so every outgoing message passes channel_ and the closed_ check.
TApiConnection::TApiConnection(QTcpSocket *socket, TApiServer &server, const QByteArray &psk)
    : socket_(socket), server_(server), peer_(PeerText(*socket)),
      channel_({psk, server.DeviceInfo().name.toUtf8(), server.DeviceInfo().mac.toUtf8()}) {
    session_ = std::make_unique<TApiSession>(server.DeviceInfo(), *this,
                                             [this](const apiframe::TMessage &m) { Write(m); });
    // Unread bytes stay in the kernel beyond this, so that TCP holds a fast writer back.
    socket->setReadBufferSize(ReadChunk);
    connect(socket, &QTcpSocket::readyRead, this, &TApiConnection::Read);
    // Each time socket bytes leave, every live link is told, so links can react to the queue that
    // hooks.queued reports.
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        for (const QPointer<TProxyLink> &link : std::as_const(links_))
            if (link)
                link->SocketDrained();
    });
    // A peer hang-up goes through Close like any other end; closed_ makes a second Close do
    // nothing.
    connect(socket, &QTcpSocket::disconnected, this,
            [this] { Close(QStringLiteral("the client closed the connection")); });
    handshakeTimer_.setSingleShot(true);
    // When the timer fires, the connection is dropped unless the channel is open and the session
    // got past WaitingForHello; a client that finished in time makes the timeout a no-op.
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        if (channel_.CurrentState() != TApiChannel::State::Open ||
            session_->CurrentState() == TApiSession::State::WaitingForHello)
            Close(QStringLiteral("no hello within %1 s").arg(TApiChannel::HandshakeTimeout.count()));
    });
    handshakeTimer_.start(TApiChannel::HandshakeTimeout);
}

// Closed is cut first so the server's handler, which removes the connection and calls deleteLater,
// does not run for an object already being destroyed; Close still ends links and the socket.
TApiConnection::~TApiConnection() {
    // Whoever deletes it knows it goes.
    disconnect(this, &TApiConnection::Closed, nullptr, nullptr);
    Close(QStringLiteral("the API front stopped"));
}

// Nothing goes out once closed or after the socket object is gone, since socket_ is a QPointer. An
// empty result from channel_.Send ends the connection instead of dropping the message silently.
void TApiConnection::Write(const apiframe::TMessage &message) {
    if (!socket_ || closed_)
        return;
    const QByteArray bytes = channel_.Send(message);
    if (bytes.isEmpty()) {
        Close(QStringLiteral("message type %1 could not be sent").arg(message.type));
        return;
    }
    socket_->write(bytes);
    // To the kernel now, as a TCP client's bytes go, rather than on the loop's next turn.
    socket_->flush();
}

// Reads chunks of ReadChunk until the socket is empty or the connection closes. Before each chunk
// every link is checked: if any holds TClientLink::ReceiveBufferBytes or more, reading stops with
// readPaused_ set, the bytes wait in the socket and kernel, and that link's drained hook queues
// Read again.
void TApiConnection::Read() {
    while (!closed_ && socket_) {
        for (const QPointer<TProxyLink> &link : std::as_const(links_))
            if (link && link->BytesAvailable() >= TClientLink::ReceiveBufferBytes) {
                readPaused_ = true;
                return;
            }
        const QByteArray bytes = socket_->read(ReadChunk);
        if (bytes.isEmpty())
            return;
        const QList<apiframe::TMessage> messages = channel_.Receive(bytes);
        // Bytes the channel queued on its own while receiving go out before the session's answers,
        // which Write sends as the session produces them.
        if (const QByteArray output = channel_.TakeOutput(); !output.isEmpty())
            socket_->write(output);
        for (const apiframe::TMessage &message : messages) {
            // A message may close the connection through a device call, so the loop stops at once
            // instead of handing the rest to an ended session.
            session_->Receive(message);
            if (closed_)
                return;
        }
        // After each chunk the notes are logged, then a failed channel or a session that closed
        // itself ends the connection with its own reason.
        TakeNotes();
        if (channel_.CurrentState() == TApiChannel::State::Failed)
            Close(channel_.Error());
        else if (session_->CurrentState() == TApiSession::State::Closed)
            Close(session_->CloseReason());
    }
}

void TApiConnection::TakeNotes() {
    for (const QString &note : session_->TakeNotes())
        server_.Log(QStringLiteral("API client %1: %2").arg(peer_, note));
}

// closed_ is set first so any Close triggered by ending the session, links or socket does nothing.
// links_ is emptied by the exchange before each link ends, so LinkEnded finds no entry and, with
// closed_ set, sends nothing.
void TApiConnection::Close(const QString &reason) {
    if (closed_)
        return;
    closed_ = true;
    closeReason_ = reason;
    handshakeTimer_.stop();
    session_->End(reason);
    for (const QPointer<TProxyLink> &link : std::exchange(links_, {}))
        if (link)
            link->End();
    server_.Log(QStringLiteral("API client %1 left: %2").arg(peer_, reason));
    if (socket_) {
        // What the channel still holds, such as a refusal's reason, is queued before the
        // disconnect, which Qt carries out only once the write buffer has emptied.
        if (const QByteArray output = channel_.TakeOutput(); !output.isEmpty())
            socket_->write(output);
        // The socket goes once what is queued for the peer (a refusal's reason) has left, or
        // after a while when the peer does not read it.
        QTcpSocket *socket = socket_;
        // The socket deletes itself on disconnect; if disconnectFromHost already left it
        // unconnected it is deleted now, otherwise a 5000 ms timer aborts a peer that does not
        // read. The timer's context is the socket, so it cannot fire after the socket is gone.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        else
            QTimer::singleShot(5000, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
    }
    // The server drops the connection from its list on this signal and deletes it later, so the
    // object stays usable until Close returns.
    emit Closed(this);
}

// Serial instances number only the serial proxies, in list order: with proxies [serial A, Z-Wave
// B, serial C], key 1 skips A (serial 0) and B and matches C. serial++ runs only for serial
// proxies because of &&. ZWaveKey matches the first Z-Wave proxy. No match, or a bridge that is
// gone or not running, gives nullptr.
TBridge *TApiConnection::BridgeOf(quint32 key) const {
    qint64 serial = 0;
    for (const TApiProxy &proxy : server_.Proxies()) {
        const bool match = key == ZWaveKey ? proxy.kind == TApiProxyKind::ZWave
                                           : IsSerialProxy(proxy.kind) && serial++ == key;
        if (match)
            return proxy.bridge && proxy.bridge->Running() ? proxy.bridge.data() : nullptr;
    }
    return nullptr;
}

// Same numbering as BridgeOf, but the name comes back whether or not the bridge runs; an empty
// string when no proxy matches.
QString TApiConnection::ProxyName(quint32 key) const {
    qint64 serial = 0;
    for (const TApiProxy &proxy : server_.Proxies())
        if (key == ZWaveKey ? proxy.kind == TApiProxyKind::ZWave
                            : IsSerialProxy(proxy.kind) && serial++ == key)
            return proxy.name;
    return {};
}

TSerialStatus TApiConnection::Subscribe(quint32 key, QString &text) {
    // A live link under the key makes a repeated subscribe succeed with no text and no second
    // link.
    if (links_.value(key))
        return TSerialStatus::Ok;
    TBridge *bridge = BridgeOf(key);
    if (!bridge) {
        text = QStringLiteral("the bridge %1 does not run").arg(ProxyName(key));
        return TSerialStatus::Error;
    }
    // Data from the bridge goes out as a Z-Wave frame or as serial data for this instance. queued
    // reports the socket's unsent bytes. drained resumes a read that Read paused, through a queued
    // call so Read does not run inside the link's own call.
    TProxyLink::THooks hooks;
    if (key == ZWaveKey)
        hooks.send = [this](const QByteArray &bytes) { session_->SendZWaveFrame(bytes); };
    else
        hooks.send = [this, key](const QByteArray &bytes) { session_->SendSerialData(key, bytes); };
    hooks.queued = [this] { return socket_ ? socket_->bytesToWrite() : 0; };
    hooks.drained = [this] {
        if (std::exchange(readPaused_, false))
            QMetaObject::invokeMethod(this, &TApiConnection::Read, Qt::QueuedConnection);
    };
    const QString what = key == ZWaveKey ? QStringLiteral("Z-Wave") : QStringLiteral("serial %1").arg(key);
    auto *link = new TProxyLink(QStringLiteral("%1 (API %2)").arg(peer_, what), std::move(hooks), this);
    connect(link, &TClientLink::OnEnd, this, [this, key, link] { LinkEnded(key, link); });
    // The home id reader gives up the Z-Wave line before the link arrives, so it does not hold the
    // line against the client.
    if (key == ZWaveKey)
        server_.YieldZWaveLine();
    // arriving_ marks the link while the bridge decides. If TakeClient ends it at once, LinkEnded
    // only schedules its deletion and leaves links_ and the connection alone, and the check below
    // builds the refusal text.
    arriving_ = link;
    bridge->TakeClient(link);
    arriving_ = nullptr;
    // A refused link is not kept; the text names the holder when the bridge has one admitted.
    if (!link->Connected()) {
        const TClientLink *holder = bridge->AdmittedClient();
        text = holder ? QStringLiteral("the line is busy: %1 holds it").arg(holder->RemoteAddress())
                      : QStringLiteral("the bridge %1 turned the client away").arg(ProxyName(key));
        server_.Log(QStringLiteral("API client %1: %2 refused, %3").arg(peer_, what, text));
        return TSerialStatus::Error;
    }
    // An accepted link is kept whether it holds the line, shares it or only observes. Only the
    // text differs, and the status is Ok in all three cases.
    links_.insert(key, link);
    if (bridge->AdmittedClient() == link)
        return TSerialStatus::Ok;
    const TClientLink *holder = bridge->AdmittedClient();
    const QString holderText = holder ? holder->RemoteAddress() : QStringLiteral("another client");
    text = bridge->Sharers().contains(link)
               ? QStringLiteral("sharing the line with %1").arg(holderText)
               : QStringLiteral("observing: the line is %1's, what this client writes is dropped")
                     .arg(holderText);
    return TSerialStatus::Ok;
}

void TApiConnection::Unsubscribe(quint32 key) {
    // Removing the entry before ending the link means LinkEnded finds nothing to remove; a missing
    // or already deleted link is ignored.
    if (const QPointer<TProxyLink> link = links_.take(key))
        link->End();
}

// Runs on the link's OnEnd, and the link is always deleted later. It leaves links_ only while it
// is still the stored one, so an old link's end cannot drop a newer subscription under the same
// key. Only an end by the bridge, on an open connection, reaches the client: Z-Wave closes the
// whole connection, serial gets a failed subscribe result.
void TApiConnection::LinkEnded(quint32 key, TProxyLink *link) {
    link->deleteLater();
    if (link == arriving_)
        return;
    if (links_.value(key) == link)
        links_.remove(key);
    if (closed_ || !link->EndedByBridge())
        return;
    // The bridge ended the client (an operator's disconnect, the idle watch, a stop).
    if (key == ZWaveKey)
        // Z-Wave JS knows no end of a subscription but the connection's, after which it
        // connects again.
        Close(QStringLiteral("the bridge %1 ended its Z-Wave client").arg(ProxyName(key)));
    else
        session_->SendSerialRequestResult(key, TSerialRequest::Subscribe, TSerialStatus::Error,
                                          QStringLiteral("the bridge %1 ended this client")
                                              .arg(ProxyName(key)));
}

// An empty string means the client may change the line: no one holds it, this client's link holds
// it, or the link shares it. Otherwise the text names the holder, or says the bridge does not run.
QString TApiConnection::MayChangeLine(quint32 key) const {
    TBridge *bridge = BridgeOf(key);
    if (!bridge)
        return QStringLiteral("the bridge %1 does not run").arg(ProxyName(key));
    const TClientLink *holder = bridge->AdmittedClient();
    const TProxyLink *mine = links_.value(key);
    if (!holder || holder == mine || (mine && bridge->Sharers().contains(const_cast<TProxyLink *>(mine))))
        return {};
    return QStringLiteral("the line is %1's").arg(holder->RemoteAddress());
}

void TApiConnection::ConfigureSerial(quint32 instance, const TSerialLine &wanted) {
    // Text for the log. For example, a 9600 baud request with 8 data bits, one stop bit and no
    // flow control reads "9600 baud, 8", then the letter that the parity's numeric value picks
    // from "NEO", then "1".
    const QString text = QStringLiteral("%1 baud, %2%3%4%5")
                             .arg(wanted.baudRate)
                             .arg(wanted.dataBits)
                             .arg(QLatin1Char("NEO"[int(wanted.parity)]))
                             .arg(wanted.stopBits)
                             .arg(wanted.flowControl ? QStringLiteral(" RTS/CTS") : QString());
    QString why = MayChangeLine(instance);
    TBridge *bridge = BridgeOf(instance);
    // bridge is used only while why is empty, and an empty answer from MayChangeLine means
    // BridgeOf found a running bridge. With RS-485 on, RTS is driven by the bridge, so hardware
    // flow control is refused.
    if (why.isEmpty() && wanted.flowControl && bridge->Rs485().Enabled())
        why = QStringLiteral("RS-485 drives RTS");
    if (why.isEmpty() && !bridge->ComPort.SetLineSettings(LineOf(wanted, bridge->ComPort.LineSettings())))
        why = bridge->ComPort.ErrorString();
    // A refusal is only logged: the client gets no answer and the port keeps its old settings.
    // Success shows on the bridge's display.
    if (!why.isEmpty()) {
        server_.Log(QStringLiteral("API client %1: line settings %2 for %3 refused, the line keeps "
                                   "its settings (%4)")
                        .arg(peer_, text, ProxyName(instance), why));
        return;
    }
    bridge->AddDisplayLine(QStringLiteral("API client %1 set the line to %2").arg(peer_, text));
}

// lines is a bit mask of modempins flags, and DTR always follows it. With RS-485 on, RTS stays as
// it is: a request matching the current RTS passes, a different one records a refusal, yet DTR is
// still applied. A failing SetLineSettings replaces any earlier reason with the port's error.
void TApiConnection::SetModemPins(quint32 instance, quint32 lines) {
    QString why = MayChangeLine(instance);
    TBridge *bridge = BridgeOf(instance);
    if (why.isEmpty()) {
        TLineSettings line = bridge->ComPort.LineSettings();
        line.dtr = lines & modempins::Dtr;
        if (bridge->Rs485().Enabled()) {
            if (bool(lines & modempins::Rts) != line.rts)
                why = QStringLiteral("RTS refused: RS-485 drives RTS");
        } else {
            line.rts = lines & modempins::Rts;
        }
        if (!bridge->ComPort.SetLineSettings(line))
            why = bridge->ComPort.ErrorString();
    }
    if (!why.isEmpty())
        server_.Log(QStringLiteral("API client %1: modem lines for %2 refused (%3)")
                        .arg(peer_, ProxyName(instance), why));
}

void TApiConnection::GetModemPins(quint32 instance) {
    // Reports 0 when the bridge does not run, otherwise RTS and DTR as held in the port's line
    // settings.
    quint32 lines = 0;
    if (TBridge *bridge = BridgeOf(instance)) {
        const TLineSettings &line = bridge->ComPort.LineSettings();
        lines = (line.rts ? modempins::Rts : 0) | (line.dtr ? modempins::Dtr : 0);
    }
    session_->SendModemPins(instance, lines);
}

void TApiConnection::SerialRequest(quint32 instance, TSerialRequest request) {
    switch (request) {
    case TSerialRequest::Subscribe: {
        QString text;
        const TSerialStatus status = Subscribe(instance, text);
        session_->SendSerialRequestResult(instance, request, status, text);
        break;
    }
    case TSerialRequest::Unsubscribe:
        Unsubscribe(instance);
        // The answer is skipped if the connection closed while the link ended.
        if (!closed_)
            session_->SendSerialRequestResult(instance, request, TSerialStatus::Ok);
        break;
    case TSerialRequest::Flush: Flush(instance); break;
    }
}

// Every FlushPollMs a check runs. The flush counts as drained when the bridge is gone, or when the
// port's write queue and the link's pending bytes are both empty. Past FlushTimeoutMs of steady
// time the answer is Timeout. Either answer deletes the timer, which is parented to the connection
// and so dies with it. QPointers let the check see a bridge or link deleted meanwhile.
void TApiConnection::Flush(quint32 instance) {
    // Answered once what the client wrote has left the port's queue for the device.
    auto *timer = new QTimer(this);
    QPointer<TBridge> bridge = BridgeOf(instance);
    QPointer<TProxyLink> link = links_.value(instance);
    const auto started = std::chrono::steady_clock::now();
    auto check = [this, timer, bridge, link, instance, started] {
        const bool drained = !bridge || (bridge->ComPort.BytesToWrite() == 0 &&
                                         (!link || link->BytesAvailable() == 0));
        const bool late = std::chrono::steady_clock::now() - started >
                          std::chrono::milliseconds(FlushTimeoutMs);
        if (!drained && !late)
            return;
        timer->deleteLater();
        timer->stop();
        if (drained)
            session_->SendSerialRequestResult(instance, TSerialRequest::Flush, TSerialStatus::Ok);
        else
            session_->SendSerialRequestResult(instance, TSerialRequest::Flush,
                                              TSerialStatus::Timeout, QStringLiteral("timeout"));
    };
    connect(timer, &QTimer::timeout, this, check);
    timer->start(FlushPollMs);
}

// Data for an instance without a live link is dropped and logged with its size.
void TApiConnection::WriteSerial(quint32 instance, QByteArrayView data) {
    if (TProxyLink *link = links_.value(instance))
        link->Feed(data);
    else
        server_.Log(QStringLiteral("API client %1: %2 bytes for %3 before it subscribed, dropped")
                        .arg(peer_)
                        .arg(data.size())
                        .arg(ProxyName(instance)));
}

// Z-Wave frames without a subscription are dropped without a log line.
void TApiConnection::WriteZWave(QByteArrayView frame) {
    if (TProxyLink *link = links_.value(ZWaveKey))
        link->Feed(frame);
}

void TApiConnection::ZWaveSubscription(bool subscribed) {
    if (!subscribed) {
        Unsubscribe(ZWaveKey);
        return;
    }
    QString text;
    // A Z-Wave subscription has no answer message, so a refusal closes the connection instead.
    if (Subscribe(ZWaveKey, text) != TSerialStatus::Ok)
        // The Z-Wave proxy has no answer to a subscription: the client learns by the end.
        Close(QStringLiteral("Z-Wave proxy refused: %1").arg(text));
}

TApiClientStatus TApiConnection::Status() const {
    TApiClientStatus status;
    status.address = peer_;
    status.encrypted = channel_.Encrypted();
    status.client = session_->ClientInfo();
    // Ended links, which are null QPointers, are left out. The list is sorted because the hash
    // gives no stable order, so "serial 0 (plc)" comes before "zwave (stick)".
    for (auto it = links_.cbegin(); it != links_.cend(); ++it)
        if (it.value())
            status.subscriptions.append(
                it.key() == ZWaveKey ? QStringLiteral("zwave (%1)").arg(ProxyName(it.key()))
                                     : QStringLiteral("serial %1 (%2)").arg(it.key()).arg(ProxyName(it.key())));
    status.subscriptions.sort();
    return status;
}

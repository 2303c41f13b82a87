/*
 * Borrows a bridge's serial line as an internal client to read the Z-Wave controller's home id.
 * StateChanged watches the bridge and queues Read whenever the line is free. Read builds a
 * TProxyLink whose send hook routes the controller's bytes into Received, takes the line and feeds
 * the request. Received collects bytes until ParseResponse yields an id, then queues the
 * acknowledgement and the departure. Finish ends the link on timeout, success or Yield.
 */
#include "zwavehomeid.h"

#include "bridge.h"

namespace {
constexpr char Sof = 0x01;
constexpr char Ack = 0x06;
constexpr quint8 Request_ = 0x00;
constexpr quint8 Response = 0x01;
constexpr quint8 MemoryGetId = 0x20;

// The checksum is the XOR of every byte, starting from 0xFF. It covers the length byte through the
// last byte before the checksum.
quint8 Checksum(QByteArrayView bytes) {
    quint8 sum = 0xFF;
    for (const char byte : bytes)
        sum ^= quint8(byte);
    return sum;
}
} // namespace

QByteArray TZWaveHomeId::Request() {
    QByteArray frame;
    frame += Sof;
    // Length 3 counts the type, function and checksum bytes. The whole frame is therefore 5 bytes:
    // SOF, these three body bytes, then the checksum.
    const QByteArray body{"\x03\x00\x20", 3};
    frame += body;
    frame += char(Checksum(body));
    static_assert(Request_ == 0x00 && MemoryGetId == 0x20);
    return frame;
}

std::optional<quint32> TZWaveHomeId::ParseResponse(QByteArray &bytes) {
    while (!bytes.isEmpty()) {
        if (bytes[0] != Sof) {
            // ACK, NAK, CAN or noise before a frame.
            bytes.remove(0, 1);
            continue;
        }
        if (bytes.size() < 2)
            return std::nullopt;
        const qsizetype length = quint8(bytes[1]);
        // A length below 3 cannot hold a type, a function and a checksum. Only the SOF is dropped,
        // so a real frame that starts inside these bytes is still found.
        if (length < 3) {
            bytes.remove(0, 1);
            continue;
        }
        if (bytes.size() < length + 2)
            return std::nullopt;
        // A frame takes length + 2 bytes: the SOF, the length byte, then length bytes ending in
        // the checksum. The frame is removed before the checksum test, so a corrupt frame is
        // skipped whole.
        const QByteArray frame = bytes.first(length + 2);
        bytes.remove(0, length + 2);
        const QByteArrayView body = QByteArrayView(frame).sliced(1, length);
        if (Checksum(body) != quint8(frame[length + 1]))
            continue;
        // body[6] exists only when length is at least 7. With length 7, body[3] to body[6] are the
        // four id bytes, most significant first. Other valid frames are consumed and ignored.
        if (quint8(body[1]) == Response && quint8(body[2]) == MemoryGetId && length >= 7)
            return (quint32(quint8(body[3])) << 24) | (quint32(quint8(body[4])) << 16) |
                   (quint32(quint8(body[5])) << 8) | quint32(quint8(body[6]));
    }
    return std::nullopt;
}

TZWaveHomeId::TZWaveHomeId(TBridge &bridge, std::function<void(quint32)> found,
                           std::function<void(const QString &)> log, QObject *parent)
    : QObject(parent), bridge_(&bridge), found_(std::move(found)), log_(std::move(log)) {
    timeout_.setSingleShot(true);
    timeout_.setInterval(AnswerTimeoutMs);
    connect(&timeout_, &QTimer::timeout, this, [this] {
        log_(QStringLiteral("API: the Z-Wave controller did not answer the home id request"));
        Finish();
    });
    connect(&bridge, &TBridge::StateChanged, this, &TZWaveHomeId::StateChanged);
}

TZWaveHomeId::~TZWaveHomeId() { Yield(); }

void TZWaveHomeId::StateChanged() {
    if (!bridge_ || link_)
        return;
    if (bridge_->AdmittedClient()) {
        clientWasThere_ = true;
        return;
    }
    if (std::exchange(clientWasThere_, false) || !attempted_)
        // Out of the bridge's own event: it is still busy with the departure.
        QMetaObject::invokeMethod(this, &TZWaveHomeId::Read, Qt::QueuedConnection);
}

void TZWaveHomeId::Read() {
    if (!bridge_ || link_ || !bridge_->Running() || !bridge_->ComPort.Connected() ||
        bridge_->AdmittedClient())
        return;
    attempted_ = true;
    TProxyLink::THooks hooks;
    hooks.send = [this](const QByteArray &bytes) { Received(bytes); };
    hooks.queued = [] { return qint64(0); };
    auto *link = new TProxyLink(QStringLiteral("home id reader (API)"), std::move(hooks), this);
    // The link frees itself once it ends, whether through Finish or through the bridge; link_ is a
    // QPointer and reads null afterwards.
    connect(link, &TClientLink::OnEnd, link, &QObject::deleteLater);
    link_ = link;
    answer_.clear();
    bridge_->TakeClient(link);
    // The bridge may refuse the link or admit another client; in either case the reader lets go at
    // once.
    if (!link->Connected() || bridge_->AdmittedClient() != link) {
        Finish();
        return;
    }
    timeout_.start();
    link->Feed(Request());
}

void TZWaveHomeId::Received(const QByteArray &bytes) {
    answer_ += bytes;
    const std::optional<quint32> homeId = ParseResponse(answer_);
    if (!homeId || !link_)
        return;
    timeout_.stop();
    // Out of the bridge's send: the acknowledgement the controller waits for goes to the line,
    // then the reader leaves once the bridge has taken it.
    QMetaObject::invokeMethod(
        this,
        [this, homeId = *homeId] {
            if (link_)
                link_->Feed(QByteArray(1, Ack));
            LeaveWhenSent(0);
            found_(homeId);
        },
        Qt::QueuedConnection);
}

void TZWaveHomeId::LeaveWhenSent(int tries) {
    if (link_ && link_->BytesAvailable() > 0 && tries < 50) {
        // Polls every 2 ms, at most 50 times (about 100 ms), for as long as the bridge has not yet
        // read the acknowledgement from the inbox.
        QTimer::singleShot(2, this, [this, tries] { LeaveWhenSent(tries + 1); });
        return;
    }
    Finish();
}

void TZWaveHomeId::Yield() { Finish(); }

void TZWaveHomeId::Finish() {
    timeout_.stop();
    // exchange clears link_ before End runs, so Reading is false and a re-entrant or second Finish
    // does nothing.
    if (const QPointer<TProxyLink> link = std::exchange(link_, nullptr))
        link->End();
}

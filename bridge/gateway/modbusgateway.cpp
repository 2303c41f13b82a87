/*
 * Relays Modbus TCP requests to an RTU line one at a time. ClientRead splits each client's bytes
 * into requests and queues them. Dispatch writes the front request once lineFreeAtNs_ has passed
 * and starts the answer deadline. FromLine gathers line bytes into frame_ until a gap passes with
 * no more, and EndOfFrame checks that frame against the request in hand. Finish, reached on an
 * answer or on NoAnswer, sends the PDU back and dispatches again, and Tick reports how far the
 * failure counters grew since the previous tick.
 */
#include "modbusgateway.h"

#include "comport.h"
#include "echosuppressor.h"
#include "clientlink.h"

#include <algorithm>
#include <chrono>

using namespace std::chrono;

namespace {
// Rounds up to whole milliseconds, and a negative wait up to zero, so a QTimer never fires early:
// 1.2 ms becomes 2 ms.
milliseconds AtLeast(nanoseconds wait) { return ceil<milliseconds>(std::max(wait, nanoseconds{0})); }
} // namespace

TModbusGateway::TModbusGateway(TComPort &port, std::function<void(const QString &)> log,
                               std::function<void(TTrafficDirection, const QByteArray &)> watch)
    : port_(port), log_(std::move(log)), watch_(std::move(watch)) {
    clock_.start();
    answerDeadline_.setSingleShot(true);
    answerDeadline_.setTimerType(Qt::PreciseTimer);
    // Bytes that came before the frame's end was handled but wait behind it in the event loop
    // are the same frame: they come in first, and restart the gap.
    frameEnd_.SetPutOff([this] { return port_.InputWaiting(); });
    connect(&frameEnd_, &TPreciseTimer::Expired, this, &TModbusGateway::EndOfFrame);
    connect(&answerDeadline_, &QTimer::timeout, this, &TModbusGateway::NoAnswer);
    connect(&nextRequest_, &TPreciseTimer::Expired, this, &TModbusGateway::Dispatch);
}

microseconds TModbusGateway::Gap() const { return InterFrameGap(port_.LineSettings()); }

microseconds TModbusGateway::WireTime(qsizetype bytes) const {
    const TLineSettings &line = port_.LineSettings();
    // A rate of zero or less gives no wire time rather than a division by zero.
    if (line.baudRate <= 0)
        return microseconds{0};
    // Example: with CharacterHalfBits giving 20 at 9600 baud, 8 bytes take 8*20*1,000,000/19200 =
    // 8333 µs.
    return microseconds{bytes * CharacterHalfBits(line) * 1'000'000 / (2 * qint64(line.baudRate))};
}

bool TModbusGateway::Join(TClientLink *client) {
    if (clients_.size() >= MaxClients)
        return false;
    clients_.append(TClient{client, {}});
    client->EnableKeepAlive();
    return true;
}

bool TModbusGateway::Leave(TClientLink *client) {
    const auto found = std::find_if(clients_.begin(), clients_.end(),
                                    [&](const TClient &c) { return c.connection == client; });
    if (found == clients_.end())
        return false;
    clients_.erase(found);
    std::erase_if(queue_, [&](const TPending &pending) { return pending.client == client; });
    // The request in hand has already gone to the line, so it keeps its turn; Finish then sends
    // its answer to nobody.
    if (inHand_ && inHand_->client == client)
        inHand_->client = nullptr;
    return true;
}

TModbusGateway::TClient *TModbusGateway::Find(const TClientLink *client) {
    const auto found = std::find_if(clients_.begin(), clients_.end(),
                                    [&](const TClient &c) { return c.connection == client; });
    return found == clients_.end() ? nullptr : &*found;
}

void TModbusGateway::ClientRead(TClientLink *client) {
    TClient *known = Find(client);
    if (!known) {
        client->ReceiveAll();
        return;
    }
    // Taken out while the requests are queued: a refusal's send may end the connection.
    QByteArray received = std::exchange(known->received, {}) + client->ReceiveAll();
    qsizetype taken = 0;
    for (;;) {
        // Each pass parses from taken onward; an incomplete tail is kept for the next read.
        modbus::TParsed parsed = modbus::ParseRequest(QByteArrayView(received).sliced(taken));
        if (parsed.status == modbus::TParsed::Status::Incomplete)
            break;
        if (parsed.status == modbus::TParsed::Status::Malformed) {
            // Nothing after a broken header can be trusted to be a request; the others go on.
            log_(QStringLiteral("Malformed Modbus request :%1/%2 (%3)")
                     .arg(client->LocalHostName(), client->RemoteAddress(), parsed.error));
            client->Close();
            return;
        }
        taken += parsed.consumed;
        ++counters_.requests;
        // A full queue refuses with ServerBusy and parsing goes on, so later requests in the same
        // read may be refused as well.
        if (qsizetype(queue_.size()) >= MaxQueued) {
            ++counters_.busy;
            emit FailureCounted();
            Refuse(client, parsed.request, modbus::ServerBusy);
            continue;
        }
        queue_.push_back({client, std::move(parsed.request)});
        // The queue's limit counts the requests waiting behind the one in hand.
        Dispatch();
    }
    // The client may have left during the loop; only a client still served keeps its unparsed
    // tail.
    if (TClient *still = Find(client))
        still->received = received.sliced(taken);
}

void TModbusGateway::Refuse(TClientLink *client, const modbus::TRequest &request,
                            quint8 code) {
    // A broadcast expects no answer, not even a refusal.
    if (client && request.unit != modbus::BroadcastUnit)
        client->Send(modbus::TcpFrame(request.transaction, request.unit,
                                      modbus::ExceptionPdu(quint8(request.pdu[0]), code)));
}

void TModbusGateway::Dispatch() {
    if (inHand_ || queue_.empty())
        return;
    // The line must have been quiet for the gap (or the turnaround) before a request goes out.
    if (const qint64 waitNs = lineFreeAtNs_ - clock_.nsecsElapsed(); waitNs > 0) {
        nextRequest_.Start(nanoseconds{waitNs});
        return;
    }
    TPending next = std::move(queue_.front());
    queue_.pop_front();
    const modbus::TRequest &request = next.request;
    // While the port is gone, each queued request in turn is refused through the recursive call,
    // until the queue is empty.
    if (!port_.Connected()) {
        Refuse(next.client, request, modbus::GatewayPathUnavailable);
        Dispatch();
        return;
    }
    const QByteArray frame = modbus::RtuFrame(request.unit, request.pdu);
    watch_(TTrafficDirection::ClientToLine, frame);
    port_.Write(frame);
    if (echo_) {
        echo_->SetLine(port_.LineSettings());
        echo_->Sent(frame, TEchoSuppressor::Clock::now());
    }
    const microseconds sending = WireTime(frame.size());
    // Bytes gathered before this request are dropped, so that they are not taken for its answer.
    frame_.clear();
    // A broadcast is never held in hand: the next request may go after its wire time plus the
    // turnaround, and the recursive Dispatch arms the timer for that.
    if (request.unit == modbus::BroadcastUnit) {
        lineFreeAtNs_ = clock_.nsecsElapsed() +
                        nanoseconds(sending + milliseconds{BroadcastTurnaroundMs}).count();
        Dispatch();
        return;
    }
    lineFreeAtNs_ = clock_.nsecsElapsed() + nanoseconds(sending + Gap()).count();
    inHand_ = std::move(next);
    // The deadline counts from the write, so it covers the frame's own wire time as well as the
    // timeout.
    answerDeadline_.start(AtLeast(sending + milliseconds{timeoutMs_}));
}

void TModbusGateway::FromLine(const QByteArray &line) {
    const QByteArray bytes = echo_ ? echo_->Filter(line, TEchoSuppressor::Clock::now()) : line;
    if (bytes.isEmpty())
        return;
    frame_ += bytes;
    const microseconds gap = Gap();
    // Each chunk pushes both the frame's end and the line's free time one gap past its arrival.
    lineFreeAtNs_ = clock_.nsecsElapsed() + nanoseconds(gap).count();
    frameEnd_.Start(gap);
}

void TModbusGateway::EndOfFrame() {
    const QByteArray frame = std::exchange(frame_, {});
    if (frame.isEmpty())
        return;
    watch_(TTrafficDirection::LineToClient, frame);
    modbus::TAnswer answer = modbus::TAnswer::Stray;
    if (inHand_)
        answer = modbus::CheckAnswer(frame, inHand_->request.unit, quint8(inHand_->request.pdu[0]));
    // With no request in hand a frame can only be stray, or garbled.
    else if (frame.size() < 2 || modbus::CheckAnswer(frame, quint8(frame[0]), quint8(frame[1])) ==
                                     modbus::TAnswer::BadCrc)
        answer = modbus::TAnswer::BadCrc;
    switch (answer) {
    case modbus::TAnswer::Answer:
        ++counters_.answers;
        Finish(modbus::AnswerPdu(frame).toByteArray());
        return;
    case modbus::TAnswer::BadCrc:
        ++counters_.crcErrors;
        emit FailureCounted();
        break;
    case modbus::TAnswer::Stray:
        ++counters_.strays;
        emit FailureCounted();
        break;
    }
    // Not an answer: the request in hand waits on until its time runs out.
    Dispatch();
}

void TModbusGateway::NoAnswer() {
    if (!inHand_)
        return;
    ++counters_.timeouts;
    emit FailureCounted();
    Finish(modbus::ExceptionPdu(quint8(inHand_->request.pdu[0]), modbus::TargetFailedToRespond));
}

void TModbusGateway::Finish(std::optional<QByteArray> pdu) {
    answerDeadline_.stop();
    // inHand_ is cleared before the closing Dispatch, which returns at once while a request is in
    // hand.
    const TPending done = std::move(*inHand_);
    inHand_.reset();
    // A client that left, through Leave or through its QPointer, is null here and gets nothing.
    if (done.client && pdu)
        done.client->Send(modbus::TcpFrame(done.request.transaction, done.request.unit, *pdu));
    Dispatch();
}

void TModbusGateway::Reset() {
    clients_.clear();
    queue_.clear();
    inHand_.reset();
    frame_.clear();
    frameEnd_.Stop();
    answerDeadline_.stop();
    nextRequest_.Stop();
    if (echo_)
        echo_->Clear();
}

bool TModbusGateway::Unreported() const {
    return counters_.timeouts != reported_.timeouts || counters_.crcErrors != reported_.crcErrors ||
           counters_.strays != reported_.strays || counters_.busy != reported_.busy;
}

void TModbusGateway::Tick() {
    QStringList failures;
    const auto note = [&](qint64 TModbusCounters::*counter, const QString &what) {
        // The pointer to member lets one lambda check each counter: a count that grew by 3 adds "3
        // unanswered".
        if (const qint64 more = counters_.*counter - reported_.*counter; more > 0)
            failures.append(what.arg(more));
    };
    note(&TModbusCounters::timeouts, QStringLiteral("%1 unanswered"));
    note(&TModbusCounters::crcErrors, QStringLiteral("%1 bad CRC"));
    note(&TModbusCounters::strays, QStringLiteral("%1 stray"));
    note(&TModbusCounters::busy, QStringLiteral("%1 refused busy"));
    // reported_ catches up even when nothing is logged, so Unreported stays false until the next
    // failure.
    reported_ = counters_;
    if (!failures.isEmpty())
        log_(QStringLiteral("Modbus gateway: ") + failures.join(QStringLiteral(", ")));
}

/*
 * Serves the RFC 2217 access-server side of one client session. Begin() resets the per-client
 * state, records the line settings and returns the opening option requests. FromClient() decodes
 * Telnet input into line data and events: option replies go through options_, COM-PORT
 * subnegotiations through Subnegotiation(), and a BRK through SendBreak(). Each setting command is
 * tried on the port through Change() and answered with what the port then holds. Refused()
 * rate-limits the resulting log lines. PollModemLines() and LineBreak() build notifications only
 * while the client has COM-PORT enabled, and End() puts back the settings kept by Begin().
 */
#include "rfc2217server.h"

#include "rfc2217values.h"

#include <QtEndian>

using namespace telnet;
using namespace telnet::comport;

namespace {
QString FlowText(QSerialPort::FlowControl flow) {
    switch (flow) {
    case QSerialPort::SoftwareControl:
        return QStringLiteral("XON/XOFF");
    case QSerialPort::HardwareControl:
        return QStringLiteral("RTS/CTS");
    default:
        return QStringLiteral("none");
    }
}

// Indexed by a parity code minus ParityNone, so its order follows the codes from ParityNone to
// ParitySpace.
const QSerialPort::Parity ParityOfCode[] = {QSerialPort::NoParity, QSerialPort::OddParity,
                                            QSerialPort::EvenParity, QSerialPort::MarkParity,
                                            QSerialPort::SpaceParity};
} // namespace

TRfc2217Server::TRfc2217Server(TComPort &port, TLog log) : port_(port), log_(std::move(log)) {
    options_.Accept(OptionBinary, true, true);
    options_.Accept(OptionSuppressGoAhead, true, true);
    // This end is the access server: the client enables COM-PORT-OPTION on its side.
    options_.Accept(OptionComPort, false, true);
    breakTimer_.setSingleShot(true);
    breakTimer_.setInterval(BreakMs);
    refusalPause_.setSingleShot(true);
    refusalPause_.setInterval(1000);
    // RefusalsDue() restarts this timer when refusals were counted, so a steady stream of refusals
    // yields one summary line a second.
    QObject::connect(&refusalPause_, &QTimer::timeout, &refusalPause_, [this] { RefusalsDue(); });
    // When the timer runs out, the break of a Telnet BREAK is released, unless SET-CONTROL
    // break-on arrived meanwhile.
    QObject::connect(&breakTimer_, &QTimer::timeout, &breakTimer_, [this] {
        // A break the client set meanwhile stays until the client ends it.
        if (!breakOn_)
            port_.SetBreak(false);
    });
}

QByteArray TRfc2217Server::Begin() {
    active_ = true;
    startLine_ = port_.LineSettings();
    breakOn_ = false;
    suspended_ = false;
    reportedMalformed_ = false;
    lineStateMask_ = 0;
    // Every modem bit is reported until the client sets a mask of its own.
    modemStateMask_ = 255;
    // The baseline for PollModemLines(), so only changes since admission are notified.
    modemState_ = ModemState();
    decoder_.Reset();
    options_.Reset();
    // Binary and suppress-go-ahead are asked for in both directions, COM-PORT only from the
    // client.
    return options_.RequestLocal(OptionBinary) + options_.RequestRemote(OptionBinary) +
           options_.RequestLocal(OptionSuppressGoAhead) +
           options_.RequestRemote(OptionSuppressGoAhead) + options_.RequestRemote(OptionComPort);
}

void TRfc2217Server::End() {
    if (!active_)
        return;
    active_ = false;
    // A break the client holds and a timed BREAK both end here; stopping the timer afterwards
    // keeps its timeout from touching the next session.
    if (breakOn_ || breakTimer_.isActive())
        port_.SetBreak(false);
    breakTimer_.stop();
    // A failure to restore is only logged; the session ends either way.
    if (!port_.SetLineSettings(startLine_))
        log_(QStringLiteral("RFC 2217: the line could not be set back (%1)")
                 .arg(port_.ErrorString()));
}

qint64 TRfc2217Server::LineBytesWanted(qint64 waiting, qint64 clientRoom) const {
    if (suspended_)
        return 0;
    // Each line byte may become two once 0xFF is doubled, hence half the room left after
    // AnswerRoomBytes: room 10240 gives (10240 - 4096) / 2 = 3072 bytes at most.
    return qMin(waiting, (clientRoom - AnswerRoomBytes) / 2);
}

void TRfc2217Server::FromClient(QByteArrayView input, QByteArray &toLine, QByteArray &toClient) {
    // toLine may already hold earlier data; a purge removes only what this call appended.
    const qsizetype lineStart = toLine.size();
    events_.clear();
    decoder_.Decode(input, toLine, events_);
    // Data purged before they reached the line shift what follows them.
    qsizetype purged = 0;
    for (const TTelnetEvent &event : events_) {
        switch (event.kind) {
        case TTelnetEvent::Kind::Negotiation:
            toClient += options_.Receive(event.code, event.option);
            break;
        case TTelnetEvent::Kind::Subnegotiation:
            if (event.option == OptionComPort && !event.payload.isEmpty()) {
                // A purge of what waits for the line takes this chunk's data seen so far too.
                if (Subnegotiation(event.payload, toClient)) {
                    // The arithmetic treats dataOffset as a position in toLine before any removal,
                    // so what earlier purges took is subtracted. Example: lineStart 10, purges at
                    // offsets 25 and 40 cut 15 bytes and then 40 - 15 - 10 = 15.
                    const qsizetype cut = event.dataOffset - purged - lineStart;
                    toLine.remove(lineStart, cut);
                    purged += cut;
                }
            }
            break;
        case TTelnetEvent::Kind::BadSubnegotiation:
            // Reported once per session; Begin() clears the flag.
            if (!reportedMalformed_) {
                reportedMalformed_ = true;
                log_(QStringLiteral("RFC 2217: malformed Telnet from the client ignored"));
            }
            break;
        case TTelnetEvent::Kind::Command:
            // No other Telnet command has an effect here.
            if (event.code == telnet::BRK)
                SendBreak();
            break;
        }
    }
}

void TRfc2217Server::Change(const TLineSettings &wanted, const QString &what) {
    if (!port_.SetLineSettings(wanted))
        Refused(QStringLiteral("%1 refused, the line keeps its setting (%2)")
                    .arg(what, port_.ErrorString()));
}

void TRfc2217Server::Refused(const QString &what) {
    // One client repeating a refused command must not fill the log.
    if (refusalPause_.isActive()) {
        ++refusalsHeld_;
        lastRefusal_ = what;
        return;
    }
    log_(QStringLiteral("RFC 2217: ") + what);
    refusalPause_.start();
}

void TRfc2217Server::RefusalsDue() {
    // Nothing held: the timer stays stopped, so the next refusal is logged at once.
    if (refusalsHeld_ == 0)
        return;
    log_(QStringLiteral("RFC 2217: %1 more refused in the last second, the last: %2")
             .arg(refusalsHeld_)
             .arg(lastRefusal_));
    refusalsHeld_ = 0;
    refusalPause_.start();
}

QByteArray TRfc2217Server::AnswerByte(quint8 command, quint8 value) const {
    return Answer(command, QByteArray(1, char(value)));
}

QByteArray TRfc2217Server::Answer(quint8 command, QByteArrayView value) const {
    QByteArray payload;
    payload.reserve(value.size() + 1);
    // A server answer carries the client's command code shifted by ServerOffset.
    payload.append(char(command + ServerOffset));
    payload.append(value);
    return telnetencode::Subnegotiation(OptionComPort, payload);
}

bool TRfc2217Server::Subnegotiation(const QByteArray &payload, QByteArray &toClient) {
    // The caller passes only non-empty payloads, so payload[0] exists.
    const quint8 command = quint8(payload[0]);
    const QByteArrayView value = QByteArrayView(payload).sliced(1);
    // An empty value reads as 0, which every setting command below takes as a query.
    const quint8 byte = value.isEmpty() ? 0 : quint8(value[0]);
    // A copy of the settings in force; each command changes one field and hands the whole set to
    // Change().
    TLineSettings line = port_.LineSettings();
    auto refuse = [this](const QString &what) {
        Refused(QStringLiteral("%1 refused, the line keeps its setting").arg(what));
    };
    switch (command) {
    case Signature:
        // An empty signature asks for ours; a client's own is only for its peer to read.
        if (value.isEmpty())
            toClient += Answer(command, SignatureText);
        return false;
    case SetBaudRate: {
        // A wrongly sized rate is refused, but the rate in force is still sent back.
        if (value.size() != 4) {
            refuse(QStringLiteral("a baud rate of %1 bytes").arg(value.size()));
        } else if (const quint32 rate = qFromBigEndian<quint32>(value.data()); rate == 0) {
        } else if (rate < quint32(MinBaudRate) || rate > quint32(MaxBaudRate)) {
            refuse(QStringLiteral("baud rate %1").arg(rate));
        } else {
            line.baudRate = qint32(rate);
            Change(line, QStringLiteral("baud rate %1").arg(rate));
        }
        // The answer always reads the port after the attempt, so a refused rate is answered with
        // the old one.
        char inForce[4];
        qToBigEndian<quint32>(quint32(port_.LineSettings().baudRate), inForce);
        toClient += Answer(command, QByteArrayView(inForce, 4));
        return false;
    }
    case SetDataSize:
        // Codes 5 to 8 are the data bits themselves; 0 is a query.
        if (byte >= 5 && byte <= 8) {
            line.dataBits = QSerialPort::DataBits(byte);
            Change(line, QStringLiteral("data bits %1").arg(byte));
        } else if (byte != 0) {
            refuse(QStringLiteral("data bits %1").arg(byte));
        }
        toClient += AnswerByte(command, port_.LineSettings().dataBits);
        return false;
    case SetParity:
        if (byte >= ParityNone && byte <= ParitySpace) {
            line.parity = ParityOfCode[byte - ParityNone];
            Change(line, QStringLiteral("parity %1").arg(byte));
        } else if (byte != 0) {
            refuse(QStringLiteral("parity %1").arg(byte));
        }
        toClient += AnswerByte(command, ParityValue(port_.LineSettings().parity));
        return false;
    case SetStopSize:
        // The three accepted codes map to one, two and one-and-a-half stop bits.
        if (byte >= StopOne && byte <= StopOneAndHalf) {
            line.stopBits = byte == StopOne   ? QSerialPort::OneStop
                            : byte == StopTwo ? QSerialPort::TwoStop
                                              : QSerialPort::OneAndHalfStop;
            Change(line, QStringLiteral("stop size %1").arg(byte));
        } else if (byte != 0) {
            refuse(QStringLiteral("stop size %1").arg(byte));
        }
        toClient += AnswerByte(command, StopValue(port_.LineSettings().stopBits));
        return false;
    case SetControl:
        toClient += AnswerByte(command, Control(byte));
        return false;
    case NotifyModemState:
        // Asked by a client that polls instead of waiting for changes.
        modemState_ = ModemState();
        toClient += AnswerByte(command, modemState_ & modemStateMask_);
        return false;
    case NotifyLineState:
        // No line-state bits are kept, so the answer is always 0.
        toClient += AnswerByte(command, 0);
        return false;
    case FlowControlSuspend:
        // While suspended, LineBytesWanted() returns 0 and line data wait.
        suspended_ = true;
        return false;
    case FlowControlResume:
        suspended_ = false;
        return false;
    case SetLineStateMask:
        lineStateMask_ = byte;
        toClient += AnswerByte(command, lineStateMask_);
        return false;
    case SetModemStateMask:
        modemStateMask_ = byte;
        toClient += AnswerByte(command, modemStateMask_);
        return false;
    case PurgeData:
        if (byte >= PurgeReceive && byte <= PurgeBoth) {
            // Every accepted code except PurgeReceive clears the data bound for the line, which
            // FromClient() must then drop from toLine as well.
            const bool toLinePurged = byte != PurgeReceive;
            port_.Purge(toLinePurged, byte != PurgeTransmit);
            toClient += AnswerByte(command, byte);
            return toLinePurged;
        }
        // An unknown purge code is refused but still echoed.
        refuse(QStringLiteral("purge %1").arg(byte));
        toClient += AnswerByte(command, byte);
        return false;
    default:
        // Unknown commands get no answer.
        refuse(QStringLiteral("command %1").arg(command));
        return false;
    }
}

quint8 TRfc2217Server::Control(quint8 value) {
    TLineSettings line = port_.LineSettings();
    // Indexed by a flow code's distance from the start of its outbound or inbound range, so its
    // order matches those ranges.
    const QSerialPort::FlowControl flows[] = {
        QSerialPort::NoFlowControl, QSerialPort::SoftwareControl, QSerialPort::HardwareControl};
    switch (value) {
    case ControlFlowNone:
    case ControlFlowXonXoff:
    case ControlFlowHardware:
    case ControlInboundFlowNone:
    case ControlInboundFlowXonXoff:
    case ControlInboundFlowHardware: {
        // The port has one flow control for both directions: inbound sets it too.
        const int index =
            value <= ControlFlowHardware ? value - ControlFlowNone : value - ControlInboundFlowNone;
        line.flow = flows[index];
        Change(line, QStringLiteral("flow control ") + FlowText(flows[index]));
        break;
    }
    case ControlBreakOn:
    case ControlBreakOff:
        // breakOn_ changes only when the device accepted the break; the answer reports the state
        // in force either way.
        if (port_.SetBreak(value == ControlBreakOn))
            breakOn_ = value == ControlBreakOn;
        else
            Refused(QStringLiteral("break refused by the device"));
        return breakOn_ ? ControlBreakOn : ControlBreakOff;
    case ControlDtrOn:
    case ControlDtrOff:
        // A device without modem lines keeps the state asked for: clients check the echo.
        line.dtr = value == ControlDtrOn;
        Change(line, QStringLiteral("DTR"));
        [[fallthrough]];
    case ControlDtrQuery:
        return port_.LineSettings().dtr ? ControlDtrOn : ControlDtrOff;
    case ControlRtsOn:
    case ControlRtsOff:
        line.rts = value == ControlRtsOn;
        // While something else drives RTS, the request is refused and the current RTS is answered.
        if (rtsHeld_ && rtsHeld_())
            Refused(QStringLiteral("RTS %1 refused: RS-485 drives RTS")
                        .arg(line.rts ? QStringLiteral("on") : QStringLiteral("off")));
        else
            Change(line, QStringLiteral("RTS"));
        [[fallthrough]];
    case ControlRtsQuery:
        return port_.LineSettings().rts ? ControlRtsOn : ControlRtsOff;
    case ControlBreakQuery:
        return breakOn_ ? ControlBreakOn : ControlBreakOff;
    case ControlFlowQuery:
    case ControlInboundFlowQuery:
        // Queries fall through to the answer with the flow in force.
        break;
    default:
        Refused(QStringLiteral("control %1 refused, the line keeps its setting").arg(value));
        break;
    }
    const quint8 outbound = FlowValue(port_.LineSettings().flow);
    const bool inbound = value >= ControlInboundFlowQuery && value <= ControlInboundFlowHardware;
    // An inbound request is answered in the inbound range by shifting the outbound code by the
    // distance between the ranges.
    return inbound ? quint8(outbound + ControlInboundFlowNone - ControlFlowNone) : outbound;
}

// Maps the port's input pins to the RFC 2217 modem-state bits; DTR and RTS are outputs and are not
// included.
quint8 TRfc2217Server::ModemState() const {
    const QSerialPort::PinoutSignals lines = port_.ModemLines();
    quint8 state = 0;
    if (lines & QSerialPort::DataCarrierDetectSignal)
        state |= ModemCd;
    if (lines & QSerialPort::RingIndicatorSignal)
        state |= ModemRi;
    if (lines & QSerialPort::DataSetReadySignal)
        state |= ModemDsr;
    if (lines & QSerialPort::ClearToSendSignal)
        state |= ModemCts;
    return state;
}

QByteArray TRfc2217Server::PollModemLines() {
    // Notifications go out only once the client enabled COM-PORT on its side.
    if (!active_ || !options_.RemoteEnabled(OptionComPort))
        return {};
    const quint8 now = ModemState();
    // The bits that flipped since the last poll or NOTIFY-MODEMSTATE answer.
    const quint8 changed = now ^ modemState_;
    modemState_ = now;
    quint8 deltas = 0;
    if (changed & ModemCts)
        deltas |= ModemDeltaCts;
    if (changed & ModemDsr)
        deltas |= ModemDeltaDsr;
    // Ring is reported as a delta only on its trailing edge, when the line turns off.
    if ((changed & ModemRi) && !(now & ModemRi))
        deltas |= ModemTrailingRi;
    if (changed & ModemCd)
        deltas |= ModemDeltaCd;
    // Changes outside the client's mask are tracked but not sent.
    if (((changed | deltas) & modemStateMask_) == 0)
        return {};
    return AnswerByte(NotifyModemState, (now | deltas) & modemStateMask_);
}

QByteArray TRfc2217Server::LineBreak() const {
    // Sent only when the client's line-state mask asks for break detection.
    if (!active_ || !options_.RemoteEnabled(OptionComPort) || !(lineStateMask_ & LineBreakDetect))
        return {};
    return AnswerByte(NotifyLineState, LineBreakDetect);
}

void TRfc2217Server::SendBreak() {
    // While a break is in force, held by the client or timed, another BREAK does nothing.
    if (breakOn_ || breakTimer_.isActive())
        return;
    if (!port_.SetBreak(true)) {
        Refused(QStringLiteral("break refused by the device"));
        return;
    }
    log_(QStringLiteral("RFC 2217: break from the client sent to the line"));
    breakTimer_.start();
}

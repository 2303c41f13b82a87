/*
 * Drives the client end of RFC 2217. Begin opens a connection with Telnet option requests and the
 * full line configuration, and Change sends only the SET commands whose values differ from the
 * last ones sent. FromServer decodes the server's stream, answers its negotiations and checks SET
 * answers against what was asked. sent_ and answersDue_ link the commands sent to the answers read
 * back, and suspended_ follows the server's flow control requests.
 */
#include "rfc2217client.h"

#include "rfc2217values.h"

#include <QtEndian>

using namespace telnet;
using namespace telnet::comport;

namespace {
// Wraps a command byte and its value in a COM-PORT-OPTION subnegotiation; the encoder doubles any
// 0xFF in the value.
QByteArray Command(quint8 command, QByteArrayView value) {
    QByteArray payload(1, char(command));
    payload.append(value);
    return telnetencode::Subnegotiation(OptionComPort, payload);
}

QString CommandName(quint8 command) {
    switch (command) {
    case SetBaudRate:
        return QStringLiteral("baud rate");
    case SetDataSize:
        return QStringLiteral("data bits");
    case SetParity:
        return QStringLiteral("parity");
    case SetStopSize:
        return QStringLiteral("stop bits");
    default:
        // Of the commands Answer passes here, only SetControl reaches this default.
        return QStringLiteral("flow control");
    }
}
} // namespace

TRfc2217Client::TRfc2217Client(TLog log) : log_(std::move(log)) {
    // Binary and suppress-go-ahead are accepted in both directions. COM-PORT-OPTION is accepted
    // only on our side, so a server's offer to enable it on its own side is refused.
    options_.Accept(OptionBinary, true, true);
    options_.Accept(OptionSuppressGoAhead, true, true);
    options_.Accept(OptionComPort, true, false);
}

QByteArray TRfc2217Client::Begin(const TLineSettings &line) {
    decoder_.Reset();
    options_.Reset();
    // With sent_ empty every field differs, so the Commands call below sends all five SET
    // commands.
    sent_.reset();
    // Answers still due from the previous connection no longer count.
    answersDue_.fill(0);
    suspended_ = false;
    // The settings go with the offer of COM-PORT-OPTION rather than after the server's
    // agreement, so that no data of the program reach the line before them.
    return options_.RequestLocal(OptionBinary) + options_.RequestRemote(OptionBinary) +
           options_.RequestLocal(OptionSuppressGoAhead) +
           options_.RequestRemote(OptionSuppressGoAhead) + options_.RequestLocal(OptionComPort) +
           Commands(line);
}

QByteArray TRfc2217Client::Change(const TLineSettings &line) { return Commands(line); }

QByteArray TRfc2217Client::Commands(const TLineSettings &line) {
    QByteArray out;
    const auto differs = [&](auto TLineSettings::*field) {
        // A field differs when nothing has been sent yet or when its value changed since the last
        // call.
        return !sent_ || (*sent_).*field != line.*field;
    };
    const auto add = [&](quint8 command, QByteArrayView value) {
        out += Command(command, value);
        ++answersDue_[command];
    };
    if (differs(&TLineSettings::baudRate)) {
        char rate[4];
        // The baud rate travels as four bytes, most significant first.
        qToBigEndian<quint32>(quint32(line.baudRate), rate);
        add(SetBaudRate, QByteArrayView(rate, 4));
    }
    const auto addByte = [&](quint8 command, quint8 value) {
        const char byte = char(value);
        add(command, QByteArrayView(&byte, 1));
    };
    if (differs(&TLineSettings::dataBits))
        addByte(SetDataSize, quint8(line.dataBits));
    if (differs(&TLineSettings::parity))
        addByte(SetParity, ParityValue(line.parity));
    if (differs(&TLineSettings::stopBits))
        addByte(SetStopSize, StopValue(line.stopBits));
    if (differs(&TLineSettings::flow))
        addByte(SetControl, FlowValue(line.flow));
    // Recorded as sent before the server answers, so Answer compares against this latest request.
    sent_ = line;
    return out;
}

void TRfc2217Client::FromServer(QByteArrayView input, QByteArray &toProgram, QByteArray &toServer) {
    events_.clear();
    decoder_.Decode(input, toProgram, events_);
    for (const TTelnetEvent &event : events_) {
        if (event.kind == TTelnetEvent::Kind::Negotiation) {
            toServer += options_.Receive(event.code, event.option);
            if (event.option == OptionComPort && (event.code == DONT || event.code == WONT) &&
                !refusalReported_) {
                // Reported once per object, because Begin does not clear refusalReported_.
                refusalReported_ = true;
                log_(QStringLiteral("RFC 2217: the server refuses COM-PORT-OPTION, the line "
                                    "settings do not reach it"));
            }
        } else if (event.kind == TTelnetEvent::Kind::Subnegotiation &&
                   event.option == OptionComPort && event.payload.size() >= 1) {
            const quint8 code = quint8(event.payload[0]);
            // Server answers carry the command code plus ServerOffset; lower codes are ignored.
            if (code >= ServerOffset)
                Answer(quint8(code - ServerOffset), QByteArrayView(event.payload).sliced(1));
        }
    }
}

void TRfc2217Client::Answer(quint8 command, QByteArrayView value) {
    switch (command) {
    case FlowControlSuspend:
        suspended_ = true;
        return;
    case FlowControlResume:
        suspended_ = false;
        return;
    case SetBaudRate:
    case SetDataSize:
    case SetParity:
    case SetStopSize:
    case SetControl:
        break;
    default:
        // Signature, modem and line state: nothing a pseudo-terminal could show the program.
        return;
    }
    // For example, two baud changes in a row leave 2 answers due: the first answer lowers the
    // count to 1 and is ignored, and the second lowers it to 0 and is checked. An answer with none
    // due is checked as well.
    if (answersDue_[command] > 0 && --answersDue_[command] > 0)
        return;
    if (!sent_ || value.isEmpty())
        return;
    // Only the last answer due tells what is in force now.
    quint32 asked = 0, got = quint8(value[0]);
    if (command == SetBaudRate) {
        asked = quint32(sent_->baudRate);
        // A baud answer that is not exactly four bytes long is taken as 0.
        got = value.size() == 4 ? qFromBigEndian<quint32>(value.data()) : 0;
    } else if (command == SetDataSize) {
        asked = quint32(sent_->dataBits);
    } else if (command == SetParity) {
        asked = ParityValue(sent_->parity);
    } else if (command == SetStopSize) {
        asked = StopValue(sent_->stopBits);
    } else {
        asked = FlowValue(sent_->flow);
    }
    // For parity, stop size and control, the values logged are the protocol's codes, not
    // QSerialPort enum values.
    if (got != asked)
        log_(QStringLiteral("RFC 2217: the server keeps %1 at %2, not %3")
                 .arg(CommandName(command))
                 .arg(got)
                 .arg(asked));
}

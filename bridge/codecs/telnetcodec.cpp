/*
 * Implements Telnet framing. TTelnetDecoder splits a server stream into data and events with a
 * state machine that carries over between chunks. telnetencode builds commands and doubles 0xFF in
 * outgoing data. TTelnetOptions tracks each option on both sides, so that a request is sent only
 * once and only changes of state are answered.
 */
#include "telnetcodec.h"

#include "telnetspans.h"

using namespace telnet;

void TTelnetDecoder::Reset() {
    state_ = State::Data;
    // A partial command or subnegotiation left over from an earlier stream is dropped.
    sbOverflow_ = false;
    sbPayload_.clear();
}

void TTelnetDecoder::EndSubnegotiation(TTelnetEvent::Kind kind, qsizetype dataOffset,
                                       std::vector<TTelnetEvent> &events) {
    // A payload cut at MaxSubnegotiationBytes is reported as bad even when it ended properly.
    if (sbOverflow_)
        kind = TTelnetEvent::Kind::BadSubnegotiation;
    // The offset is where the event falls in data, counted from its start and including bytes that
    // were there before this call.
    events.push_back({kind, SB, sbOption_, sbPayload_, dataOffset});
    sbPayload_.clear();
    sbOverflow_ = false;
}

void TTelnetDecoder::Decode(QByteArrayView input, QByteArray &data,
                            std::vector<TTelnetEvent> &events) {
    // The data are never longer than the input: written in place, then cut to size.
    const qsizetype base = data.size();
    // Grows data by the whole input up front, so out writes through a raw pointer with no further
    // allocation.
    data.resize(base + input.size());
    char *const first = data.data();
    char *out = first + base;
    const char *at = input.data();
    const char *const end = at + input.size();
    while (at < end) {
        if (state_ == State::Data) {
            // The data up to the next command many bytes at a time, then the rest one by one.
            telnetspans::Undouble(at, end, out);
            // Whatever Undouble leaves before the next IAC is copied byte by byte; the IAC itself
            // is consumed and switches to the Iac state.
            while (at < end && quint8(*at) != IAC)
                *out++ = *at++;
            if (at < end) {
                state_ = State::Iac;
                ++at;
            }
            continue;
        }
        // A state other than Data may carry over from the previous chunk, for example when an IAC
        // was the last byte of that chunk.
        const quint8 byte = quint8(*at++);
        switch (state_) {
        case State::Data:
            break;
        case State::Iac:
            if (byte == IAC) {
                *out++ = char(IAC);
                state_ = State::Data;
            } else if (byte >= WILL) {
                // The bytes from WILL upward, IAC excepted, are the four negotiation verbs, each
                // followed by an option byte.
                verb_ = byte;
                state_ = State::Option;
            } else if (byte == SB) {
                state_ = State::SbOption;
            } else {
                // Other commands, such as GA or NOP, carry no option and become Command events at
                // the current data offset.
                events.push_back({TTelnetEvent::Kind::Command, byte, 0, {}, out - first});
                state_ = State::Data;
            }
            break;
        case State::Option:
            events.push_back({TTelnetEvent::Kind::Negotiation, verb_, byte, {}, out - first});
            state_ = State::Data;
            break;
        case State::SbOption:
            sbOption_ = byte;
            state_ = State::SbData;
            break;
        case State::SbData:
            if (byte == IAC) {
                state_ = State::SbIac;
            } else if (sbPayload_.size() < MaxSubnegotiationBytes) {
                sbPayload_.append(char(byte));
            } else {
                // Bytes past MaxSubnegotiationBytes are dropped, but they mark the payload as
                // overflowed.
                sbOverflow_ = true;
            }
            break;
        case State::SbIac:
            if (byte == IAC) {
                if (sbPayload_.size() < MaxSubnegotiationBytes)
                    sbPayload_.append(char(IAC));
                else
                    sbOverflow_ = true;
                state_ = State::SbData;
            } else if (byte == SE) {
                EndSubnegotiation(TTelnetEvent::Kind::Subnegotiation, out - first, events);
                state_ = State::Data;
            } else {
                // Another command inside a subnegotiation: the subnegotiation was cut off, and
                // the command counts as sent.
                EndSubnegotiation(TTelnetEvent::Kind::BadSubnegotiation, out - first, events);
                state_ = State::Iac;
                // For example, an IAC WILL inside a subnegotiation ends it as bad; the WILL is
                // then read again in the Iac state, and its option follows as a Negotiation.
                --at;
            }
            break;
        }
    }
    // Cuts data to what was written; IAC pairs and commands make it shorter than the input.
    data.resize(out - first);
}

namespace telnetencode {
void AppendData(QByteArrayView data, QByteArray &out) {
    // Written in place at the longest it can be, then cut to size.
    const qsizetype base = out.size();
    // In the worst case every byte becomes two.
    out.resize(base + 2 * data.size());
    char *to = out.data() + base;
    const char *at = data.data();
    const char *const end = at + data.size();
    telnetspans::Double(at, end, to);
    for (; at < end; ++at) {
        // Always writes the doubling byte; steps over it only after an IAC.
        to[0] = *at;
        to[1] = char(IAC);
        // For example, 0x41 0xFF writes 41, then FF FF, three bytes in all; the IAC written after
        // 0x41 is overwritten by the next byte or cut off by the final resize.
        to += 1 + (quint8(*at) == IAC);
    }
    out.resize(to - out.constData());
}

QByteArray Negotiation(quint8 verb, quint8 option) {
    const char bytes[] = {char(IAC), char(verb), char(option)};
    return QByteArray(bytes, sizeof bytes);
}

QByteArray Command(quint8 code) {
    const char bytes[] = {char(IAC), char(code)};
    return QByteArray(bytes, sizeof bytes);
}

QByteArray Subnegotiation(quint8 option, QByteArrayView payload) {
    QByteArray out;
    out.reserve(payload.size() + 6);
    out.append(char(IAC));
    out.append(char(SB));
    out.append(char(option));
    AppendData(payload, out);
    out.append(char(IAC));
    out.append(char(SE));
    return out;
}
} // namespace telnetencode

void TTelnetOptions::Accept(quint8 option, bool local, bool remote) {
    local_[option].accepted = local;
    remote_[option].accepted = remote;
}

void TTelnetOptions::Reset() {
    // Each side is rebuilt with only its accepted flag given, so enabled and pending state is
    // cleared while the options the object agrees to are kept.
    for (auto *sides : {&local_, &remote_})
        for (TSide &side : *sides)
            side = TSide{side.accepted};
}

QByteArray TTelnetOptions::Request(TSide &side, quint8 verb, quint8 option) {
    // No second request is sent while one is pending or while the option is already on.
    if (side.enabled || side.pending)
        return {};
    // Requesting an option also marks it accepted, so a later offer of it from the peer is agreed
    // to.
    side.accepted = true;
    side.pending = true;
    return telnetencode::Negotiation(verb, option);
}

QByteArray TTelnetOptions::RequestLocal(quint8 option) {
    return Request(local_[option], WILL, option);
}

QByteArray TTelnetOptions::RequestRemote(quint8 option) {
    return Request(remote_[option], DO, option);
}

QByteArray TTelnetOptions::Apply(TSide &side, bool on, quint8 option, quint8 yes, quint8 no) {
    if (side.pending) {
        // The peer's answer to our own request: agreement or refusal, neither answered.
        side.pending = false;
        side.enabled = on;
        return {};
    }
    // A repeat of the current state gets no reply, which ends negotiation loops between the two
    // ends.
    if (on == side.enabled)
        return {};
    // An offer to enable an unaccepted option is refused and leaves the option off; a request to
    // disable an enabled option is agreed to.
    if (on && !side.accepted)
        return telnetencode::Negotiation(no, option);
    side.enabled = on;
    return telnetencode::Negotiation(on ? yes : no, option);
}

QByteArray TTelnetOptions::Receive(quint8 verb, quint8 option) {
    switch (verb) {
    case WILL:
    case WONT:
        // WILL and WONT refer to the peer's side, so they update remote_ and are answered with DO
        // or DONT; DO and DONT refer to our side.
        return Apply(remote_[option], verb == WILL, option, DO, DONT);
    case DO:
    case DONT:
        return Apply(local_[option], verb == DO, option, WILL, WONT);
    default:
        return {};
    }
}

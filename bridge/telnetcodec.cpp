#include "telnetcodec.h"

#include <QtEndian>

#include <bit>
#include <cstring>

using namespace telnet;

namespace {
// The data paths look at eight bytes at a time, so that a word without 0xFF costs one copy.
constexpr qsizetype WordBytes = 8;

// Where the first 0xFF of the eight bytes at at lies (0 to 7), or WordBytes when there is none.
int FirstIac(const char *at) {
    quint64 word;
    std::memcpy(&word, at, WordBytes);
    // In the bytes turned around, a 0xFF is a zero byte: subtracting 1 from each byte borrows
    // into the high bit of the first zero one (bytes above it may be flagged too; they are not
    // looked at).
    const quint64 inverted = ~qFromLittleEndian(word);
    const quint64 iacs =
        (inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull;
    return iacs == 0 ? int(WordBytes) : std::countr_zero(iacs) / 8;
}
} // namespace

void TTelnetDecoder::Reset() {
    state_ = State::Data;
    sbOverflow_ = false;
    sbPayload_.clear();
}

void TTelnetDecoder::EndSubnegotiation(TTelnetEvent::Kind kind, qsizetype dataOffset,
                                       std::vector<TTelnetEvent> &events) {
    if (sbOverflow_)
        kind = TTelnetEvent::Kind::BadSubnegotiation;
    events.push_back({kind, SB, sbOption_, sbPayload_, dataOffset});
    sbPayload_.clear();
    sbOverflow_ = false;
}

void TTelnetDecoder::Decode(QByteArrayView input, QByteArray &data,
                            std::vector<TTelnetEvent> &events) {
    // The data are never longer than the input: written in place, then cut to size.
    const qsizetype base = data.size();
    data.resize(base + input.size());
    char *const first = data.data();
    char *out = first + base;
    const char *at = input.data();
    const char *const end = at + input.size();
    while (at < end) {
        if (state_ == State::Data) {
            // The data up to the next IAC, copied eight bytes at a time (the output never runs
            // ahead of the input, so the whole word fits), a doubled IAC taken on the way.
            while (end - at >= WordBytes) {
                const int span = FirstIac(at);
                std::memcpy(out, at, WordBytes);
                out += span;
                at += span;
                if (span == WordBytes)
                    continue;
                if (end - at < 2 || quint8(at[1]) != IAC)
                    break;
                *out++ = char(IAC);
                at += 2;
            }
            while (at < end && quint8(*at) != IAC)
                *out++ = *at++;
            if (at < end) {
                state_ = State::Iac;
                ++at;
            }
            continue;
        }
        const quint8 byte = quint8(*at++);
        switch (state_) {
        case State::Data:
            break;
        case State::Iac:
            if (byte == IAC) {
                *out++ = char(IAC);
                state_ = State::Data;
            } else if (byte >= WILL) {
                verb_ = byte;
                state_ = State::Option;
            } else if (byte == SB) {
                state_ = State::SbOption;
            } else {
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
                --at;
            }
            break;
        }
    }
    data.resize(out - first);
}

namespace telnetencode {
void AppendData(QByteArrayView data, QByteArray &out) {
    // Written in place at the longest it can be, then cut to size.
    const qsizetype base = out.size();
    out.resize(base + 2 * data.size());
    char *to = out.data() + base;
    const char *at = data.data();
    const char *const end = at + data.size();
    // A word without 0xFF is copied whole; one with a 0xFF goes byte by byte. The output has
    // room for twice what is left of the input, so a whole word always fits.
    while (end - at >= WordBytes) {
        if (FirstIac(at) == WordBytes) {
            std::memcpy(to, at, WordBytes);
            to += WordBytes;
            at += WordBytes;
            continue;
        }
        for (const char *const wordEnd = at + WordBytes; at < wordEnd; ++at) {
            to[0] = *at;
            to[1] = char(IAC);
            to += 1 + (quint8(*at) == IAC);
        }
    }
    for (; at < end; ++at) {
        // Always writes the doubling byte; steps over it only after an IAC.
        to[0] = *at;
        to[1] = char(IAC);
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
    for (auto *sides : {&local_, &remote_})
        for (TSide &side : *sides)
            side = TSide{side.accepted};
}

QByteArray TTelnetOptions::Request(TSide &side, quint8 verb, quint8 option) {
    if (side.enabled || side.pending)
        return {};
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
    if (on == side.enabled)
        return {};
    if (on && !side.accepted)
        return telnetencode::Negotiation(no, option);
    side.enabled = on;
    return telnetencode::Negotiation(on ? yes : no, option);
}

QByteArray TTelnetOptions::Receive(quint8 verb, quint8 option) {
    switch (verb) {
    case WILL:
    case WONT:
        return Apply(remote_[option], verb == WILL, option, DO, DONT);
    case DO:
    case DONT:
        return Apply(local_[option], verb == DO, option, WILL, WONT);
    default:
        return {};
    }
}

#pragma once

// Room codecs/: what bytes and values look like, with no I/O and nothing else of the bridge
// (Telnet and its spans, RFC 2217, Modbus frames, the texts of times and rates).

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <vector>

// Byte values of the Telnet protocol (RFC 854, 855, 856, 858) and of its COM-PORT-OPTION
// (RFC 2217). Usable by either end of a connection.
namespace telnet {
constexpr quint8 SE = 240;
constexpr quint8 NOP = 241;
constexpr quint8 DM = 242;
constexpr quint8 BRK = 243;
constexpr quint8 IP = 244;
constexpr quint8 AO = 245;
constexpr quint8 AYT = 246;
constexpr quint8 EC = 247;
constexpr quint8 EL = 248;
constexpr quint8 GA = 249;
constexpr quint8 SB = 250;
constexpr quint8 WILL = 251;
constexpr quint8 WONT = 252;
constexpr quint8 DO = 253;
constexpr quint8 DONT = 254;
constexpr quint8 IAC = 255;

constexpr quint8 OptionBinary = 0;
constexpr quint8 OptionEcho = 1;
constexpr quint8 OptionSuppressGoAhead = 3;
constexpr quint8 OptionComPort = 44;

// The commands of COM-PORT-OPTION as the client sends them; the server answers each with the
// same code plus ServerOffset.
namespace comport {
constexpr quint8 ServerOffset = 100;

constexpr quint8 Signature = 0;
constexpr quint8 SetBaudRate = 1;
constexpr quint8 SetDataSize = 2;
constexpr quint8 SetParity = 3;
constexpr quint8 SetStopSize = 4;
constexpr quint8 SetControl = 5;
constexpr quint8 NotifyLineState = 6;
constexpr quint8 NotifyModemState = 7;
constexpr quint8 FlowControlSuspend = 8;
constexpr quint8 FlowControlResume = 9;
constexpr quint8 SetLineStateMask = 10;
constexpr quint8 SetModemStateMask = 11;
constexpr quint8 PurgeData = 12;

// Values of SET-PARITY.
constexpr quint8 ParityNone = 1;
constexpr quint8 ParityOdd = 2;
constexpr quint8 ParityEven = 3;
constexpr quint8 ParityMark = 4;
constexpr quint8 ParitySpace = 5;

// Values of SET-STOPSIZE.
constexpr quint8 StopOne = 1;
constexpr quint8 StopTwo = 2;
constexpr quint8 StopOneAndHalf = 3;

// Values of SET-CONTROL. 0 asks for the value of nothing in particular; the others come in
// groups of query, then settings.
constexpr quint8 ControlFlowQuery = 0;
constexpr quint8 ControlFlowNone = 1;
constexpr quint8 ControlFlowXonXoff = 2;
constexpr quint8 ControlFlowHardware = 3;
constexpr quint8 ControlBreakQuery = 4;
constexpr quint8 ControlBreakOn = 5;
constexpr quint8 ControlBreakOff = 6;
constexpr quint8 ControlDtrQuery = 7;
constexpr quint8 ControlDtrOn = 8;
constexpr quint8 ControlDtrOff = 9;
constexpr quint8 ControlRtsQuery = 10;
constexpr quint8 ControlRtsOn = 11;
constexpr quint8 ControlRtsOff = 12;
constexpr quint8 ControlInboundFlowQuery = 13;
constexpr quint8 ControlInboundFlowNone = 14;
constexpr quint8 ControlInboundFlowXonXoff = 15;
constexpr quint8 ControlInboundFlowHardware = 16;
constexpr quint8 ControlFlowDcd = 17;
constexpr quint8 ControlFlowDtr = 18;
constexpr quint8 ControlFlowDsr = 19;

// Bits of NOTIFY-MODEMSTATE.
constexpr quint8 ModemCd = 0x80;
constexpr quint8 ModemRi = 0x40;
constexpr quint8 ModemDsr = 0x20;
constexpr quint8 ModemCts = 0x10;
constexpr quint8 ModemDeltaCd = 0x08;
constexpr quint8 ModemTrailingRi = 0x04;
constexpr quint8 ModemDeltaDsr = 0x02;
constexpr quint8 ModemDeltaCts = 0x01;

// The break bit of NOTIFY-LINESTATE.
constexpr quint8 LineBreakDetect = 0x10;

// Values of PURGE-DATA.
constexpr quint8 PurgeReceive = 1;
constexpr quint8 PurgeTransmit = 2;
constexpr quint8 PurgeBoth = 3;
} // namespace comport
} // namespace telnet

// One thing a Telnet stream said besides its data.
struct TTelnetEvent {
    enum class Kind {
        // IAC followed by a command byte without argument (NOP, BRK, AYT, GA...): code.
        Command,
        // WILL, WONT, DO or DONT (code) about an option.
        Negotiation,
        // IAC SB option payload IAC SE, the payload undoubled.
        Subnegotiation,
        // A subnegotiation that was cut off by another command or ran past
        // TTelnetDecoder::MaxSubnegotiationBytes: option, and what of it was kept.
        BadSubnegotiation,
    };
    Kind kind = Kind::Command;
    quint8 code = 0;
    quint8 option = 0;
    QByteArray payload;
    // Where the event fell in the data: the size of the data output when it was seen.
    qsizetype dataOffset = 0;

    bool operator==(const TTelnetEvent &) const = default;
};

// Splits a Telnet byte stream into its data and its events. Input may be cut anywhere: what
// is left over waits for the next call. Memory stays bounded whatever comes in.
class TTelnetDecoder {
public:
    // The longest subnegotiation payload kept; longer ones are cut to this and reported bad.
    static constexpr qsizetype MaxSubnegotiationBytes = 256;

    // Appends the data bytes of input to data and its events to events.
    void Decode(QByteArrayView input, QByteArray &data, std::vector<TTelnetEvent> &events);
    // Forgets a half-read command: the start of a new connection.
    void Reset();

private:
    enum class State { Data, Iac, Option, SbOption, SbData, SbIac };
    void EndSubnegotiation(TTelnetEvent::Kind kind, qsizetype dataOffset,
                           std::vector<TTelnetEvent> &events);

    State state_ = State::Data;
    quint8 verb_ = 0;
    quint8 sbOption_ = 0;
    bool sbOverflow_ = false;
    QByteArray sbPayload_;
};

// Builds the bytes of a Telnet stream.
namespace telnetencode {
// Appends data with every 0xFF doubled.
void AppendData(QByteArrayView data, QByteArray &out);
// IAC verb option, verb being WILL, WONT, DO or DONT.
QByteArray Negotiation(quint8 verb, quint8 option);
// IAC code, for commands without argument.
QByteArray Command(quint8 code);
// IAC SB option payload IAC SE, with 0xFF doubled in the payload.
QByteArray Subnegotiation(quint8 option, QByteArrayView payload);
} // namespace telnetencode

// The state of every option at both ends of one connection, and the answers that keep the two
// ends agreed without negotiation loops (RFC 1143's rules, without its queue). Which options
// this end accepts is its policy; every other one is refused.
class TTelnetOptions {
public:
    // This end may enable option on its side (answers DO with WILL) and may let the peer enable
    // it on the other side (answers WILL with DO).
    void Accept(quint8 option, bool local, bool remote);

    // Asks to enable option on this side (WILL) or the peer's (DO), accepting it there; empty
    // when it is already enabled or asked for.
    QByteArray RequestLocal(quint8 option);
    QByteArray RequestRemote(quint8 option);

    // The answer to a WILL, WONT, DO or DONT from the peer, possibly empty.
    QByteArray Receive(quint8 verb, quint8 option);

    bool LocalEnabled(quint8 option) const { return local_[option].enabled; }
    bool RemoteEnabled(quint8 option) const { return remote_[option].enabled; }
    // Forgets every state: the start of a new connection. The policy stays.
    void Reset();

private:
    struct TSide {
        bool accepted = false;
        bool enabled = false;
        bool pending = false;
    };
    static QByteArray Request(TSide &side, quint8 verb, quint8 option);
    // Applies a WILL/WONT (for remote_) or DO/DONT (for local_) to one side; the reply is made
    // of yes/no, the verbs this end answers with.
    static QByteArray Apply(TSide &side, bool on, quint8 option, quint8 yes, quint8 no);

    std::array<TSide, 256> local_{};
    std::array<TSide, 256> remote_{};
};

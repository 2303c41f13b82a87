#pragma once

#include "comport.h"
#include "telnetcodec.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

// The RFC 2217 server side of the admitted client: turns its Telnet stream into data for the
// line and settings of the port, and the line's bytes and modem lines into its Telnet stream.
// It knows the port but not the socket: the bridge carries the bytes both ways.
class TRfc2217Server {
public:
    // How long a Telnet BREAK from the client holds the line in the break state.
    static constexpr int BreakMs = 250;
    // Rates a client may ask for.
    static constexpr qint32 MinBaudRate = 50;
    static constexpr qint32 MaxBaudRate = 4000000;
    // Room kept in the client's send queue for answers, so that line data never crowd them out.
    static constexpr qint64 AnswerRoomBytes = 4096;
    static inline const QByteArray SignatureText = QByteArrayLiteral("Quaylink");

    using TLog = std::function<void(const QString &line)>;
    TRfc2217Server(TComPort &port, TLog log);

    // A client was admitted: remembers the line as it is now and returns the opening
    // negotiation for the client.
    QByteArray Begin();
    // The client left: the line goes back to what it was at Begin().
    void End();
    bool Active() const { return active_; }

    // Bytes from the client: their data are appended to toLine, the answers to toClient.
    void FromClient(QByteArrayView input, QByteArray &toLine, QByteArray &toClient);
    // Line bytes for the client, with 0xFF doubled, appended to toClient.
    static void ToClient(QByteArrayView lineData, QByteArray &toClient) {
        telnetencode::AppendData(lineData, toClient);
    }
    // How many of the waiting line bytes to take now, for a client whose send queue has
    // clientRoom bytes left: none while the client suspended them, and no more than fit whole
    // once escaped.
    qint64 LineBytesWanted(qint64 waiting, qint64 clientRoom) const;

    // held() says whether something else drives RTS (RS-485): a client's RTS request is then
    // refused and answered with the state in force.
    void SetRtsHeld(std::function<bool()> held) { rtsHeld_ = std::move(held); }

    // Looks at the modem lines; the notification the client asked for when they changed.
    QByteArray PollModemLines();
    // The line sent a break: the notification, when the client asked to hear of breaks.
    QByteArray LineBreak() const;

private:
    // Carries out one COM-PORT-OPTION command; true when it purged what waits for the line.
    bool Subnegotiation(const QByteArray &payload, QByteArray &toClient);
    // Sets the line to wanted; on refusal logs what, and the line keeps what is in force.
    void Change(const TLineSettings &wanted, const QString &what);
    // The answer to a SET-CONTROL value.
    quint8 Control(quint8 value);
    quint8 ModemState() const;
    // A Telnet BREAK: the line in the break state for BreakMs, unless the client holds it so.
    void SendBreak();
    QByteArray Answer(quint8 command, QByteArrayView value) const;
    QByteArray AnswerByte(quint8 command, quint8 value) const;
    // Logs a refusal ("parity 3 refused, ..."), at most one line a second: the ones in between
    // are counted and said with the last of them a second later.
    void Refused(const QString &what);
    void RefusalsDue();

    TComPort &port_;
    TLog log_;
    TTelnetDecoder decoder_;
    TTelnetOptions options_;
    bool active_ = false;
    TLineSettings startLine_;
    bool breakOn_ = false;
    // Ends the break of a Telnet BREAK.
    QTimer breakTimer_;
    bool suspended_ = false;
    bool reportedMalformed_ = false;
    std::function<bool()> rtsHeld_;
    // Running for a second after a refusal was logged.
    QTimer refusalPause_;
    qint64 refusalsHeld_ = 0;
    QString lastRefusal_;
    quint8 lineStateMask_ = 0;
    quint8 modemStateMask_ = 255;
    quint8 modemState_ = 0;
    // Kept to reuse its allocation from one chunk to the next.
    std::vector<TTelnetEvent> events_;
};

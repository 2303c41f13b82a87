#pragma once

#include "linesettings.h"
#include "telnetcodec.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <vector>

// The RFC 2217 client side of a connection: negotiates Telnet and COM-PORT-OPTION with the
// server, turns the local line's settings into its SET commands, and the server's Telnet stream
// into the data for the program. It knows neither the socket nor the local port.
class TRfc2217Client {
public:
    using TLog = std::function<void(const QString &line)>;
    explicit TRfc2217Client(TLog log);

    // A new connection: forgets the last one and returns what opens it, the negotiation and the
    // whole line configuration, to be sent ahead of any data.
    QByteArray Begin(const TLineSettings &line);
    // The local line changed: the SET commands for what differs from what was last sent.
    QByteArray Change(const TLineSettings &line);

    // Bytes from the server: their data are appended to toProgram, our answers to toServer.
    void FromServer(QByteArrayView input, QByteArray &toProgram, QByteArray &toServer);
    // The program's bytes for the server, with 0xFF doubled, appended to toServer.
    static void ToServer(QByteArrayView data, QByteArray &toServer) {
        telnetencode::AppendData(data, toServer);
    }
    // The server asked us to hold the program's data back (FLOWCONTROL-SUSPEND).
    bool Suspended() const { return suspended_; }

private:
    QByteArray Commands(const TLineSettings &line);
    void Answer(quint8 command, QByteArrayView value);

    TLog log_;
    TTelnetDecoder decoder_;
    TTelnetOptions options_;
    // What was last asked of the server, and how many answers to each command are still due:
    // an answer is compared with the request only once it is the last one due.
    std::optional<TLineSettings> sent_;
    std::array<int, 16> answersDue_{};
    bool suspended_ = false;
    bool refusalReported_ = false;
    // Kept to reuse its allocation from one chunk to the next.
    std::vector<TTelnetEvent> events_;
};

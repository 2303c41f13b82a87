#pragma once

#include "linesettings.h"
#include "packsettings.h"
#include "precisetimer.h"

#include <QByteArray>

#include <chrono>
#include <functional>

// Holds the bytes the line delivers and hands them on in pieces as the packing rules cut them.
// Held bytes never wait longer than HoldLimit() after the first of them arrived, and never more
// than HeldMaxBytes of them are held.
class TPacker : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 HeldMaxBytes = TPackSettings::HeldMaxBytes;
    static constexpr std::chrono::milliseconds HoldLimitMin{1000};
    using TDeliver = std::function<void(const QByteArray &piece)>;

    // line is read whenever the gap is needed, so that an automatic gap follows the line's
    // settings as they change; it must outlive the packer.
    TPacker(const TPackSettings &settings, const TLineSettings &line, TDeliver deliver,
            QObject *parent = nullptr);

    // Bytes from the line: complete pieces go at once, the rest is held.
    void Take(const QByteArray &chunk);
    // The bytes held, which the packer forgets.
    QByteArray TakeHeld();
    bool Holding() const { return !held_.isEmpty(); }
    // The quiet time that ends a piece at the line's settings now; 0 without one.
    std::chrono::microseconds Gap() const;
    // The longest any byte is held: a second, or twice the gap when that is longer.
    std::chrono::microseconds HoldLimit() const;
    const TPackSettings &Settings() const { return settings_; }
    // Asked when the gap has run out: true when the line has delivered bytes the event loop
    // has not brought to Take() yet. They came before the expiry was handled, so the held bytes
    // wait one more turn for them (once per expiry, so a reader that stopped reading cannot hold
    // them for ever).
    void SetInputWaiting(std::function<bool()> waiting);

private:
    using TClock = std::chrono::steady_clock;
    // Cuts off the held bytes that make complete pieces, in order.
    QList<QByteArray> CutPieces();
    void Expire();

    TPackSettings settings_;
    const TLineSettings &line_;
    TDeliver deliver_;
    QByteArray held_;
    // Where the search for the delimiter goes on in held_: before it there is none.
    qsizetype searchFrom_ = 0;
    TClock::time_point firstArrival_;
    TClock::time_point lastArrival_;
    TPreciseTimer timer_;
};

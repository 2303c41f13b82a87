#pragma once

#include "linesettings.h"
#include "platform.h"

#include <QString>

#include <memory>

class TComPort;
class TRs485Driver;

// How a bridge drives a two-wire RS-485 bus and what it asks of the serial driver: who switches
// the transmitter and when, whether the line's echo of our own bytes is taken out, and whether the
// driver hands received bytes over at once.
struct TRs485Settings {
    // RTS off: the line is no RS-485 bus of ours. Else RTS is active while sending (on-send) or
    // after it (after-send, for adapters that enable their transmitter on RTS low).
    enum class Rts { Off, OnSend, AfterSend };
    Rts rts = Rts::Off;
    int delayBeforeMs = 0;
    int delayAfterMs = 0;
    // With the driver's own RS-485 mode: its receiver stays on while sending (the echo comes).
    bool receiveDuringSend = false;
    bool echoSuppress = false;
    bool lowLatency = false;

    bool operator==(const TRs485Settings &) const = default;
    bool Enabled() const { return rts != Rts::Off; }
    platform::TRs485Mode Mode() const;
};

// Delays before and after sending, in milliseconds, up to this.
inline constexpr int MaxRs485DelayMs = 1000;

// Each puts value into settings and returns what is wrong with it, as the rest of a sentence that
// starts with the option's name, or an empty text.
// "rts-on-send", "rts-after-send", either with ",rx-during-send", or "off".
QString ParseRs485(TRs485Settings &settings, const QString &value);
// "BEFORE,AFTER" in milliseconds, 0 to MaxRs485DelayMs each.
QString ParseRs485Delay(TRs485Settings &settings, const QString &value);
// Switches: "true" or "false" (yes/no, on/off, 1/0).
QString ParseEchoSuppress(TRs485Settings &settings, const QString &value);
QString ParseLowLatency(TRs485Settings &settings, const QString &value);
// What is wrong with these settings beside the line's, or an empty text: RS-485 drives RTS
// itself, which hardware flow control would fight over.
QString CheckRs485(const TRs485Settings &settings, const TLineSettings &line);

// The setting as the options write it: "rts-on-send", "rts-after-send,rx-during-send", "off".
QString Rs485Name(const TRs485Settings &settings);

// Puts the open port's transmitter under RS-485 control: the driver's own mode where it takes it,
// else a TRs485Driver made into fallback (destroyed again where it is not needed). Returns the line
// for the activity log that says which, and why.
QString EngageRs485(TComPort &port, const TRs485Settings &settings,
                    std::unique_ptr<TRs485Driver> &fallback);
// Asks the open port's driver for low latency; the line for the activity log.
QString EngageLowLatency(TComPort &port);

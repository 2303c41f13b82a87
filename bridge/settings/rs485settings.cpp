/*
 * Parses the RS-485 options into TRs485Settings, checks them against the line's flow control,
 * writes them back in option form and puts them into effect on an open port. Every Parse function
 * returns an empty text on success and, on failure, returns before writing, so the earlier
 * settings stay. EngageRs485 first offers the driver its own RS-485 mode, built by Mode(), and
 * only when the driver refuses does it fill the caller's fallback pointer with a TRs485Driver.
 * EngageRs485 and EngageLowLatency report through the activity log line they return rather than by
 * failing.
 */
#include "rs485settings.h"

#include "bridgeoptions.h"
#include "comport.h"
#include "rs485driver.h"

#include <QStringList>

#include <optional>

namespace {
const QString RtsOnSend = QStringLiteral("rts-on-send");
const QString RtsAfterSend = QStringLiteral("rts-after-send");
const QString ReceiveDuringSend = QStringLiteral("rx-during-send");

// Writes field only when ParseSwitch accepts value, so a bad text leaves the earlier switch as it
// was.
QString ApplySwitch(bool &field, const QString &value) {
    const std::optional<bool> on = ParseSwitch(value);
    if (!on)
        return SwitchError(value);
    field = *on;
    return {};
}

QString Delays(const TRs485Settings &settings) {
    return QStringLiteral("delays %1,%2 ms").arg(settings.delayBeforeMs).arg(settings.delayAfterMs);
}
} // namespace

platform::TRs485Mode TRs485Settings::Mode() const {
    // The first value is true for Off and for OnSend; only AfterSend makes it false.
    return {rts != Rts::AfterSend, delayBeforeMs, delayAfterMs, receiveDuringSend};
}

QString ParseRs485(TRs485Settings &settings, const QString &value) {
    // Case and outer spaces are ignored, but spaces around the comma are not, so "rts-on-send,
    // rx-during-send" is refused; split always gives at least one word, so first() is safe to
    // call.
    const QStringList words = value.trimmed().toLower().split(u',');
    const QString &rts = words.first();
    const bool known = rts == RtsOnSend || rts == RtsAfterSend || rts == u"off";
    // rx-during-send counts only as the second word and never after off, so "off,rx-during-send"
    // is refused.
    const bool receiving = words.size() == 2 && words[1] == ReceiveDuringSend && rts != u"off";
    if (!known || words.size() > 2 || (words.size() == 2 && !receiving))
        return QStringLiteral("takes rts-on-send|rts-after-send[,rx-during-send]|off, not \"%1\"")
            .arg(value);
    settings.rts = rts == RtsOnSend      ? TRs485Settings::Rts::OnSend
                   : rts == RtsAfterSend ? TRs485Settings::Rts::AfterSend
                                         : TRs485Settings::Rts::Off;
    settings.receiveDuringSend = receiving;
    return {};
}

QString ParseRs485Delay(TRs485Settings &settings, const QString &value) {
    const QStringList parts = value.split(u',');
    // ok carries toInt's result and the range check, so the loop stops at the first bad part. For
    // example, " 10 , 20" gives 10 and 20 because each part is trimmed, "10,20,30" fails on the
    // count, and "10,1001" fails on the range.
    int delays[2] = {};
    bool ok = parts.size() == 2;
    for (int i = 0; ok && i < 2; ++i) {
        delays[i] = parts[i].trimmed().toInt(&ok);
        ok = ok && delays[i] >= 0 && delays[i] <= MaxRs485DelayMs;
    }
    if (!ok)
        return QStringLiteral("takes BEFORE,AFTER in whole milliseconds from 0 to %1, not \"%2\"")
            .arg(MaxRs485DelayMs)
            .arg(value);
    settings.delayBeforeMs = delays[0];
    settings.delayAfterMs = delays[1];
    return {};
}

QString ParseEchoSuppress(TRs485Settings &settings, const QString &value) {
    return ApplySwitch(settings.echoSuppress, value);
}

QString ParseLowLatency(TRs485Settings &settings, const QString &value) {
    return ApplySwitch(settings.lowLatency, value);
}

QString CheckRs485(const TRs485Settings &settings, const TLineSettings &line) {
    if (settings.Enabled() && line.flow == QSerialPort::HardwareControl)
        return QStringLiteral("--rs485 drives RTS itself: it cannot go with --flow rtscts");
    return {};
}

QString Rs485Name(const TRs485Settings &settings) {
    // Off is settled first, so only the two sending modes remain; the rx-during-send suffix
    // mirrors what ParseRs485 accepts.
    if (!settings.Enabled())
        return QStringLiteral("off");
    const QString rts = settings.rts == TRs485Settings::Rts::OnSend ? RtsOnSend : RtsAfterSend;
    return settings.receiveDuringSend ? rts + u',' + ReceiveDuringSend : rts;
}

QString EngageRs485(TComPort &port, const TRs485Settings &settings,
                    std::unique_ptr<TRs485Driver> &fallback) {
    // Cleared on every call, including the calls that end in an error, so no earlier fallback
    // outlives a new engagement.
    fallback.reset();
    // The program's own switching needs the port's direct writes.
    if (!platform::DirectIo)
        return QStringLiteral("RS-485: not available on this system");
    const qintptr handle = port.Handle();
    if (handle < 0)
        return QStringLiteral("RS-485: not available on %1 (no serial device)").arg(port.Port());
    const QString refused = platform::EnableRs485(handle, settings.Mode());
    // An empty answer means the driver took the mode; no fallback is made then.
    if (refused.isEmpty())
        return QStringLiteral("RS-485: the driver switches RTS (%1, %2)")
            .arg(Rs485Name(settings), Delays(settings));
    // The fallback stays even when Start reports that RTS cannot be set; that is only added to the
    // log line.
    fallback = std::make_unique<TRs485Driver>(port, settings.Mode());
    const QString rts = fallback->Start();
    QString line = QStringLiteral("RS-485: the driver has no RS-485 mode (%1); Quaylink switches "
                                  "RTS around each write (%2, %3)")
                       .arg(refused, Rs485Name(settings), Delays(settings));
    if (!rts.isEmpty())
        line += QStringLiteral(", but RTS cannot be set (%1)").arg(rts);
    return line;
}

QString EngageLowLatency(TComPort &port) {
    const qintptr handle = port.Handle();
    // With no device the driver is not asked, and the result is reported in the same words as a
    // refusal.
    const QString refused =
        handle < 0 ? QStringLiteral("no serial device") : platform::EnableLowLatency(handle);
    if (refused.isEmpty())
        return QStringLiteral("Low latency: on");
    return QStringLiteral("Low latency: refused by the driver of %1 (%2)")
        .arg(port.Port(), refused);
}

/*
 * Turns times, byte rates and baud indices into display texts; the locale supplies only the time
 * separator and the decimal point.
 */
#include "texts.h"

#include <QRegularExpression>

namespace texts {

static QString TimeSeparator(const QLocale &locale) {
    // The separator is whatever stands between the hours and the minutes of the locale's format.
    static const QRegularExpression between(QStringLiteral("[hH]+([^hHm]+)m"));
    const auto match = between.match(locale.timeFormat(QLocale::ShortFormat));
    const QString separator = match.hasMatch() ? match.captured(1).trimmed() : QString();
    // A missing or empty separator, or one holding a quote, gives a colon instead.
    return separator.isEmpty() || separator.contains(u'\'') ? QStringLiteral(":") : separator;
}

QString TimeStamp(const QTime &time, const QLocale &locale) {
    const QString sep = TimeSeparator(locale);
    const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(time.hour()) + sep + two(time.minute()) + sep + two(time.second());
}

QString Rate(qint64 bytesInSecond, const QLocale &locale) {
    // Tenths of 1024 bytes, with 512 added to round: 1536 bytes give (15360 + 512) / 1024 = 15,
    // shown as 1.5.
    const qint64 tenths = (bytesInSecond * 10 + 512) / 1024;
    return QStringLiteral("%1%2%3")
        .arg(tenths / 10)
        .arg(locale.decimalPoint())
        .arg(tenths % 10);
}

qint32 BaudForIndex(int index) {
    return index >= 0 && index < int(std::size(BaudRates)) ? BaudRates[index] : 0;
}

} // namespace texts

#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

namespace texts {

// "hh:nn:ss" with the locale's time separator.
QString TimeStamp(const QTime &time = QTime::currentTime(), const QLocale &locale = QLocale());

// Bytes of one second in units of 1024 bytes, one decimal, halves rounded up.
QString Rate(qint64 bytesInSecond, const QLocale &locale = QLocale());

// The baud rate of an entry of the baud list, or 0 for an index outside it.
qint32 BaudForIndex(int index);
inline constexpr qint32 BaudRates[] = {9600, 19200, 38400, 57600, 115200};

} // namespace texts

#pragma once

#include "linesettings.h"

#include <QString>
#include <QStringList>

#include <optional>

// The words for the line's settings, shared by the command line, the configuration file and the
// window: "8", "even", "1.5", "rtscts", "on", read and written the same way everywhere.
namespace linetexts {

inline constexpr qint32 MinBaudRate = 50;
inline constexpr qint32 MaxBaudRate = 4000000;

// The accepted words of each setting, in the order the window lists them.
QStringList DataBitsNames();
QStringList ParityNames();
QStringList StopBitsNames();
QStringList FlowNames();
QStringList OnOffNames();

// Each reads one word of its list (exactly as listed) or nothing.
std::optional<qint32> ParseBaudRate(const QString &text);
std::optional<QSerialPort::DataBits> ParseDataBits(const QString &text);
std::optional<QSerialPort::Parity> ParseParity(const QString &text);
std::optional<QSerialPort::StopBits> ParseStopBits(const QString &text);
std::optional<QSerialPort::FlowControl> ParseFlow(const QString &text);
// "on" or "off".
std::optional<bool> ParseOnOff(const QString &text);

QString DataBitsName(QSerialPort::DataBits bits);
QString ParityName(QSerialPort::Parity parity);
QString StopBitsName(QSerialPort::StopBits bits);
QString FlowName(QSerialPort::FlowControl flow);

// The line in one phrase: "38400 baud 8N1, flow none, DTR off, RTS off, NUL dropped".
QString Summary(const TLineSettings &line, bool keepNul);

} // namespace linetexts

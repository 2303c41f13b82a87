#pragma once

#include <QList>
#include <QSerialPortInfo>
#include <QStringList>

// The names the serial port field offers: "COM1" .. "COM10", then the devices found on this
// computer, then the built-in echo device.
QStringList ClassicPortNames();
QList<QSerialPortInfo> FoundSerialDevices();
inline const QString LoopbackPortName = QStringLiteral("loop://");

// What a device is, for a tooltip or a listing: its description and maker, where known.
QString DeviceDescription(const QSerialPortInfo &device);

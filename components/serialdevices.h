#pragma once

#include <QList>
#include <QSerialPortInfo>
#include <QStringList>

// The names the serial port field offers: "COM1" .. "COM10", then the devices found on this
// computer; the window adds the built-in echo device, TComPort::LoopName, last.
QStringList ClassicPortNames();
QList<QSerialPortInfo> FoundSerialDevices();

// What a device is, for a tooltip or a listing: its description and maker, where known.
QString DeviceDescription(const QSerialPortInfo &device);

// The names of the device that survive a replug (/dev/serial/by-id/..., /dev/serial/by-path/...),
// where the system keeps them.
QStringList StableNames(const QSerialPortInfo &device);

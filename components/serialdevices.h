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

// What the system knows of the USB adapter behind a device node: ids, serial number, maker and
// product as udev reads them, and the interface the serial port is on. Not usb for a device
// that is no USB adapter (a built-in port, a pseudo-terminal) or is not there.
struct TUsbFacts {
    bool usb = false;
    quint16 vendorId = 0;
    quint16 productId = 0;
    QString serialNumber;
    QString manufacturer;
    QString product;
    // As the system gives it, in hexadecimal ("00"); empty where unknown.
    QString interfaceNumber;
};
TUsbFacts UsbFacts(const QString &deviceNode);

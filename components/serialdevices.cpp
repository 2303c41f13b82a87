/*
 * Lists and describes serial ports from Qt's QSerialPortInfo: found devices sorted by name with
 * numbers compared by value, a description of the details that are known and not repeated, stable
 * names from the platform, and USB facts for one device node.
 */
#include "serialdevices.h"

#include "platform.h"

#include <QCollator>

#include <algorithm>

QStringList ClassicPortNames() {
    QStringList names;
    for (int i = 1; i <= 10; ++i)
        names << QStringLiteral("COM%1").arg(i);
    return names;
}

QList<QSerialPortInfo> FoundSerialDevices() {
    QList<QSerialPortInfo> devices = QSerialPortInfo::availablePorts();
    QCollator numbersByValue;
    numbersByValue.setNumericMode(true);
    // Numeric mode puts ttyUSB2 before ttyUSB10, which plain string order would reverse.
    std::sort(devices.begin(), devices.end(), [&](const auto &a, const auto &b) {
        return numbersByValue.compare(a.portName(), b.portName()) < 0;
    });
    return devices;
}

QString DeviceDescription(const QSerialPortInfo &device) {
    QStringList parts;
    if (!device.description().isEmpty())
        parts << device.description();
    // A maker that only repeats the description is left out.
    if (!device.manufacturer().isEmpty() && device.manufacturer() != device.description())
        parts << device.manufacturer();
    parts << device.systemLocation();
    return parts.join(QStringLiteral(", "));
}

QStringList StableNames(const QSerialPortInfo &device) {
    return platform::StableLinks(device.systemLocation());
}

TUsbFacts UsbFacts(const QString &deviceNode) {
    TUsbFacts facts;
    for (const QSerialPortInfo &device : QSerialPortInfo::availablePorts()) {
        // Only the first device on this node counts; with none, every field keeps its default and
        // usb stays false.
        if (device.systemLocation() != deviceNode)
            continue;
        facts.usb = device.hasVendorIdentifier() && device.hasProductIdentifier();
        // Without both ids the device is no USB adapter, and nothing more is read.
        if (!facts.usb)
            break;
        facts.vendorId = device.vendorIdentifier();
        facts.productId = device.productIdentifier();
        facts.serialNumber = device.serialNumber();
        facts.manufacturer = device.manufacturer();
        facts.product = device.description();
        facts.interfaceNumber = platform::UsbInterfaceNumber(deviceNode);
        break;
    }
    return facts;
}

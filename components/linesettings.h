#pragma once

#include <QSerialPort>

#include <chrono>

// How the serial line is driven: the rate, the character frame, flow control and the two
// modem control lines. The defaults are the program's classic 38400 baud, 8N1, no flow control,
// DTR and RTS inactive.
struct TLineSettings {
    qint32 baudRate = 38400;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl flow = QSerialPort::NoFlowControl;
    // Requested states of the modem control lines; with hardware flow control RTS belongs to it.
    bool dtr = false;
    bool rts = false;

    bool operator==(const TLineSettings &) const = default;
};

// One character on the line in half bits (so that one and a half stop bits count): the start
// bit, the data bits, the parity bit and the stop bits.
constexpr qint64 CharacterHalfBits(const TLineSettings &line) {
    const qint64 stopHalfBits = line.stopBits == QSerialPort::TwoStop          ? 4
                                : line.stopBits == QSerialPort::OneAndHalfStop ? 3
                                                                               : 2;
    return 2 * (1 + qint64(line.dataBits) + (line.parity == QSerialPort::NoParity ? 0 : 1)) +
           stopHalfBits;
}

// The most bytes a second the line carries.
constexpr double BytesPerSecond(const TLineSettings &line) {
    return 2.0 * line.baudRate / double(CharacterHalfBits(line));
}

// The silence that ends a frame of a device that frames by time, as Modbus RTU does: three and
// a half character times, rounded up to the microsecond, and a fixed 1.75 ms above 19200 baud
// (such devices' timers do not shrink further with the rate).
constexpr std::chrono::microseconds InterFrameGap(const TLineSettings &line) {
    constexpr std::chrono::microseconds FastLineGap{1750};
    if (line.baudRate > 19200)
        return FastLineGap;
    if (line.baudRate <= 0)
        return std::chrono::microseconds{0};
    // 3.5 characters of half bits: 7/4 of the half bits, over the rate, in microseconds.
    const qint64 numerator = 7 * CharacterHalfBits(line) * 1'000'000;
    const qint64 denominator = 4 * qint64(line.baudRate);
    return std::chrono::microseconds{(numerator + denominator - 1) / denominator};
}

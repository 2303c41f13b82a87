#pragma once

#include <QSerialPort>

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

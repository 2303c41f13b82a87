#pragma once

#include "telnetcodec.h"

#include <QSerialPort>

// The COM-PORT-OPTION values of a line's settings, as either end sends them.
namespace telnet::comport {

inline quint8 ParityValue(QSerialPort::Parity parity) {
    switch (parity) {
    case QSerialPort::OddParity:
        return ParityOdd;
    case QSerialPort::EvenParity:
        return ParityEven;
    case QSerialPort::MarkParity:
        return ParityMark;
    case QSerialPort::SpaceParity:
        return ParitySpace;
    default:
        return ParityNone;
    }
}

inline quint8 StopValue(QSerialPort::StopBits stopBits) {
    switch (stopBits) {
    case QSerialPort::TwoStop:
        return StopTwo;
    case QSerialPort::OneAndHalfStop:
        return StopOneAndHalf;
    default:
        return StopOne;
    }
}

// The outbound flow control value of SET-CONTROL.
inline quint8 FlowValue(QSerialPort::FlowControl flow) {
    switch (flow) {
    case QSerialPort::SoftwareControl:
        return ControlFlowXonXoff;
    case QSerialPort::HardwareControl:
        return ControlFlowHardware;
    default:
        return ControlFlowNone;
    }
}

} // namespace telnet::comport

/*
 * Holds the window's fields as plain members. Fill copies a bridge's settings into them, and
 * SelectBaudRate keeps portBaudIndex pointing into baudRates.
 */
#include "plainformview.h"

TPlainFormView::TPlainFormView() : lines{QStringLiteral("no connections")} {}

void TPlainFormView::SetPort(double value) {
    portValue = value;
    portText = QString::number(value, 'f', 0);
}

void TPlainFormView::DisplayAppendLine(const QString &line) {
    if (lineSink)
        lineSink(line);
    else
        lines.append(line);
}

void TPlainFormView::SelectBaudRate(qint32 rate) {
    // indexOf gives -1 for an unknown rate; every new rate is appended, so repeated unknown rates
    // keep adding items.
    portBaudIndex = baudRates.indexOf(rate);
    if (portBaudIndex < 0) {
        baudRates.append(rate);
        portBaudIndex = baudRates.size() - 1;
    }
}

void TPlainFormView::Fill(const TBridgeSettings &settings) {
    uartPort = settings.serial;
    SetPort(settings.tcpPort);
    SelectBaudRate(settings.line.baudRate);
    line = settings.line;
    // A proxy's client gets every byte the line sends.
    keepNul = settings.keepNul || settings.apiProxy != TApiProxyKind::None;
}

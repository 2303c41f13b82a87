#pragma once

#include "bridgesettings.h"
#include "formview.h"

#include <QStringList>

#include <functional>

// The window's fields as plain values, for headless runs and tests. The activity display's lines
// are kept, or handed to a sink as they arrive where one is set: a run that prints them needs no
// copy, which would fill up to the display's last 200 lines of every bridge as clients come and go.
class TPlainFormView : public TFormView {
public:
    TPlainFormView();

    int portBaudIndex = 2;
    // The baud list's rates: the five of the window, and a sixth one given on the command line.
    QList<qint32> baudRates{std::begin(texts::BaudRates), std::end(texts::BaudRates)};
    TLineSettings line;
    bool keepNul = false;
    QString uartPort = QStringLiteral("COM1");
    double portValue = 8081;
    QString portText = QStringLiteral("8081");
    QString startStopCaption = QStringLiteral("Start");
    QString windowCaption;
    qint64 counter = 0;
    QString rateText;
    QStringList lines;
    std::function<void(const QString &)> lineSink;

    // The fields as these settings have them: device, port, rate and the rest of the line.
    void Fill(const TBridgeSettings &settings);
    // Sets the TCP port field's value and its text together.
    void SetPort(double value);
    // Selects rate in the baud list, adding it as a sixth item when it is none of the five.
    void SelectBaudRate(qint32 rate);

    int PortBaudIndex() const override { return portBaudIndex; }
    qint32 PortBaudRate() const override { return baudRates.value(portBaudIndex, 0); }
    TLineSettings LineSettings() const override { return line; }
    bool KeepNul() const override { return keepNul; }
    QString UARTportText() const override { return uartPort; }
    double PortValue() const override { return portValue; }
    QString PortText() const override { return portText; }
    QString StartStopCaption() const override { return startStopCaption; }
    void SetStartStopCaption(const QString &caption) override { startStopCaption = caption; }
    void SetWindowCaption(const QString &caption) override { windowCaption = caption; }
    void SetCounter(qint64 totalBytes) override { counter = totalBytes; }
    void SetRateText(const QString &text) override { rateText = text; }
    int DisplayLineCount() const override { return lines.size(); }
    void DisplayBeginUpdate() override {}
    void DisplayDeleteFirstLines(int count) override { lines.remove(0, qMin(count, lines.size())); }
    void DisplayAppendLine(const QString &line) override;
    void DisplayEndUpdate() override {}
    void DisplayClear() override { lines.clear(); }
};

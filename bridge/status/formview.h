#pragma once

#include "linesettings.h"
#include "texts.h"

#include <QString>

// What the bridge reads from and shows in its window: the settings fields, the captions, the
// counters and the activity display. The real window implements it with widgets; headless runs
// and tests with plain values.
class TFormView {
public:
    virtual ~TFormView() = default;

    // Settings, read at the moment of each click.
    virtual int PortBaudIndex() const = 0;  // -1 when nothing is selected
    // The rate of the selected baud item; 0 when nothing is selected.
    virtual qint32 PortBaudRate() const { return texts::BaudForIndex(PortBaudIndex()); }
    // The rest of the line as chosen: frame, flow control and modem lines (the rate in it is
    // not looked at: PortBaudRate gives it). The classic line unless the user chose otherwise.
    virtual TLineSettings LineSettings() const { return {}; }
    // NUL bytes from the line are passed on rather than dropped.
    virtual bool KeepNul() const { return false; }
    virtual QString UARTportText() const = 0;
    virtual double PortValue() const = 0;
    virtual QString PortText() const = 0;

    // The Start/Stop button's caption is the bridge's state: "Start" means stopped.
    virtual QString StartStopCaption() const = 0;
    virtual void SetStartStopCaption(const QString &caption) = 0;
    virtual void SetWindowCaption(const QString &caption) = 0;

    virtual void SetCounter(qint64 totalBytes) = 0;
    virtual void SetRateText(const QString &text) = 0;

    // The activity display, a list of lines. Changes between BeginUpdate and EndUpdate are shown
    // at once by EndUpdate, which also brings the newest line into sight.
    virtual int DisplayLineCount() const = 0;
    virtual void DisplayBeginUpdate() = 0;
    virtual void DisplayDeleteFirstLines(int count) = 0;
    virtual void DisplayAppendLine(const QString &line) = 0;
    virtual void DisplayEndUpdate() = 0;
    virtual void DisplayClear() = 0;
};

#pragma once

#include "linesettings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QTabWidget;

// Edits the line settings other than the rate (the baud list has it): the character frame, flow
// control, the modem lines and the NUL rule, handed in and out as plain values. Its first tab is
// "Line"; other groups of settings join as tabs of their own.
class TLineSettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit TLineSettingsDialog(QWidget *parent = nullptr);

    void SetLine(const TLineSettings &line, bool keepNul);
    // The settings as edited; the rate is the one SetLine was given.
    TLineSettings Line() const;
    bool KeepNul() const;

    QTabWidget *Tabs() const { return tabs_; }

private:
    QTabWidget *tabs_;
    QComboBox *dataBits_;
    QComboBox *parity_;
    QComboBox *stopBits_;
    QComboBox *flow_;
    QCheckBox *dtr_;
    QCheckBox *rts_;
    QCheckBox *keepNul_;
    qint32 baudRate_ = TLineSettings{}.baudRate;
};

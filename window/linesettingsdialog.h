#pragma once

#include "linesettings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QTabWidget;

// Edits the line settings other than the rate (the baud list has it): the character frame, flow
// control, the modem lines, the NUL rule and whether clients may set the line (RFC 2217), handed
// in and out as plain values. Its first tab is
// "Line"; other groups of settings join as tabs of their own.
class TLineSettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit TLineSettingsDialog(QWidget *parent = nullptr);

    void SetLine(const TLineSettings &line, bool keepNul);
    // The settings as edited; the rate is the one SetLine was given.
    TLineSettings Line() const;
    bool KeepNul() const;
    // Telnet with RFC 2217, so that clients set the line themselves.
    void SetRfc2217(bool on);
    bool Rfc2217() const;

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
    QCheckBox *rfc2217_;
    qint32 baudRate_ = TLineSettings{}.baudRate;
};

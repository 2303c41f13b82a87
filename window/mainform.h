#pragma once

#include "bridge.h"
#include "bridgesettings.h"
#include "errorreport.h"
#include "formview.h"
#include "reporting.h"

#include <QHostAddress>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <optional>

class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class TMonitorWindow;

// Courier New at 13 pixels where it exists (or a metric twin), else the system's fixed font.
QFont MemoFont();

// Where a window whose frame is at `frame` goes so that any of its edges within `distance`
// pixels of an edge of `area` lies on that edge.
QPoint SnapToEdges(const QRect &frame, const QRect &area, int distance);

// The main window: the settings fields, the Start/Stop button, the counters and the activity
// display. It shows the bridge's state and forwards clicks to the bridge it owns; the bridge
// decides everything.
class TMainForm : public QWidget, public TFormView {
    Q_OBJECT
public:
    static constexpr int ClientWidth = 520;
    static constexpr int ClientHeight = 319;
    static constexpr int MagneticSize = 15;
    static inline const QString Version = QuaylinkVersion;

    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    TBridge &Bridge() { return bridge_; }
    TErrorBox &ErrorReport() { return errorBox_; }
    // The application's title, which the error report shows.
    QString ApplicationTitle() const { return applicationTitle_; }
    // Puts the command line's settings in the fields and hands the listening address to the bridge.
    void Prefill(const TBridgeSettings &settings);

    void btnStartStopClick();
    void bsSkinButton1Click();
    void bsSkinButton2Click();
    // Opens the line settings dialog; what it accepts is shown and taken by a running port, but
    // RFC 2217 from the next Start. Offered by the "Settings..." button, the baud column's
    // context menu and a double click on its caption.
    void ShowLineSettings();
    // The dialog of who may connect and where to listen, offered by the "Settings..." button
    // and the TCP port's context menu; what it accepts applies from the next Start.
    QDialog *OpenAccessSettings();
    // Opens the traffic monitor, or brings the open one forward. Offered by the "Settings..."
    // button, the log's context menu and a double click on the counter.
    TMonitorWindow *OpenMonitor();

    int PortBaudIndex() const override;
    qint32 PortBaudRate() const override;
    TLineSettings LineSettings() const override { return line_; }
    bool KeepNul() const override { return keepNul_; }
    QString UARTportText() const override;
    double PortValue() const override;
    QString PortText() const override;
    QString StartStopCaption() const override;
    void SetStartStopCaption(const QString &caption) override;
    void SetWindowCaption(const QString &caption) override;
    void SetCounter(qint64 totalBytes) override;
    void SetRateText(const QString &text) override;
    int DisplayLineCount() const override;
    void DisplayBeginUpdate() override;
    void DisplayDeleteFirstLines(int count) override;
    void DisplayAppendLine(const QString &line) override;
    void DisplayEndUpdate() override;
    void DisplayClear() override;

protected:
    void moveEvent(QMoveEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void BuildToolBar(QFrame *bar);
    void BuildButtonBar(QFrame *bar);
    void FillPortList();
    void ShowLineInBaudToolTip();
    void DescribeControls();
    void ShowLogMenu(const QPoint &at);
    QPushButton *BuildSettingsButton(QWidget *bar);
    // Hands the bridge what the dialogs set for the next Start.
    void ApplyForNextStart();

    QLabel *bsSkinLabel7;
    QPushButton *btnStartStop;
    QSpinBox *Port;
    QComboBox *UARTport;
    QComboBox *PortBaud;
    QLineEdit *bsSkinNumericEdit1;
    QLineEdit *bsSkinEdit1;
    QPlainTextEdit *DisplayMemo;
    QPushButton *bsSkinButton1;
    QPushButton *bsSkinButton2;
    QPushButton *btnSettings = nullptr;

    QFrame *baudColumn_ = nullptr;
    // The line settings other than the rate, and the NUL rule.
    TLineSettings line_;
    bool keepNul_ = false;
    // Set in a dialog while the bridge runs, for its next Start.
    std::optional<QHostAddress> nextBind_;
    std::optional<bool> nextRfc2217_;

    TBridge bridge_;
    TErrorBox errorBox_;
    QString applicationTitle_ = QStringLiteral("Quaylink");
    bool snapping_ = false;
    QPointer<TMonitorWindow> monitor_;
};

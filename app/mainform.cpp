/*
 * Builds the fixed-size main window: a credits strip, a tool bar of captioned columns, a read-only
 * log memo and a button bar. The form holds the widgets, while bridge_ drives them. Button clicks
 * are passed on to bridge_, and bridge_ reads the fields and writes captions, counters and log
 * lines through the short accessors at the end. Line settings beyond the rate live in line_ and
 * keepNul_. They are edited in a dialog reached from the baud column, and summed up in the baud
 * tool tip. Moving the window pulls it to the screen edges within MagneticSize.
 */
#include "mainform.h"

#include "linesettingsdialog.h"
#include "linetexts.h"
#include "serialdevices.h"
#include "texts.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <cstdlib>
#include <limits>

namespace {
// %1 is filled with the version in FormCreate.
const QString Credits =
    QStringLiteral("Quaylink %1  -  TCP <-> UART bridge  -  by the Quaylink developers");

// Courier New at 13 pixels where it exists (or a metric twin), else the system's fixed font.
QFont MemoFont() {
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(13);
    // QFontInfo reports the font actually matched, so a missing Courier New with no fixed-pitch
    // substitute falls back. The pixel size is set again because the system font carries its own.
    if (!QFontInfo(font).fixedPitch()) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(13);
    }
    return font;
}

// A framed column of the tool bar: a caption above one field.
QFrame *Column(QWidget *parent, const char *name, int width, const QString &caption,
               QWidget *field) {
    auto *column = new QFrame(parent);
    column->setObjectName(QLatin1String(name));
    column->setFixedWidth(width);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A null field gives a bare frame with no caption, used as the 3-pixel spacer column.
    if (field) {
        auto *label = new QLabel(caption, column);
        label->setObjectName(QLatin1String(name) + QStringLiteral("Caption"));
        label->setProperty("role", QStringLiteral("caption"));
        label->setAlignment(Qt::AlignCenter);
        label->setFixedHeight(21);
        layout->addWidget(label);
        // The fields are made without a parent and are reparented here, so the column owns them.
        field->setParent(column);
        layout->addWidget(field, 1);
    }
    return column;
}

QFrame *Panel(QWidget *parent, const char *name, int height) {
    auto *panel = new QFrame(parent);
    panel->setObjectName(QLatin1String(name));
    panel->setProperty("role", QStringLiteral("bar"));
    panel->setFixedHeight(height);
    return panel;
}
} // namespace

QPoint SnapToEdges(const QRect &frame, const QRect &area, int distance) {
    // Each axis is snapped on its own, and the low edge is checked before the high one. With
    // distance 10 and an area 0..1920: x=5 goes to 0; x=1515 with width 400 ends at 1915, 5 short
    // of 1920, so it goes to 1520.
    const auto snap = [distance](int low, int size, int areaLow, int areaSize) {
        if (std::abs(low - areaLow) <= distance)
            return areaLow;
        const int high = low + size, areaHigh = areaLow + areaSize;
        if (std::abs(high - areaHigh) <= distance)
            return areaHigh - size;
        return low;
    };
    return {snap(frame.x(), frame.width(), area.x(), area.width()),
            snap(frame.y(), frame.height(), area.y(), area.height())};
}

TMainForm::TMainForm(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint), bridge_(*this),
      errorBox_(this) {
    setObjectName(QStringLiteral("MainForm"));
    // Closing the form, as the Close button does, also destroys it.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(ClientWidth, ClientHeight);
    // The memo's font goes into the style sheet as the family actually found, since a style
    // sheet's font wins over a widget's own.
    QFile style(QStringLiteral(":/quaylink/mainform.qss"));
    // If the resource cannot be opened, no style sheet is set, and the memo keeps the font given
    // by setFont below.
    if (style.open(QIODevice::ReadOnly))
        setStyleSheet(
            QString::fromUtf8(style.readAll()) +
            QStringLiteral("#MainForm #DisplayMemo { font-family: \"%1\"; font-size: 13px; }\n")
                .arg(QFontInfo(MemoFont()).family()));
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Text, Qt::black);
    colours.setColor(QPalette::Highlight, QColor(0x3f, 0x6a, 0x99));
    colours.setColor(QPalette::HighlightedText, Qt::white);
    setPalette(colours);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    bsSkinLabel7 = new QLabel(this);
    bsSkinLabel7->setObjectName(QStringLiteral("bsSkinLabel7"));
    bsSkinLabel7->setAlignment(Qt::AlignCenter);
    bsSkinLabel7->setFixedHeight(17);
    layout->addWidget(bsSkinLabel7);

    QFrame *toolBar = Panel(this, "bsSkinPanel1", 46);
    BuildToolBar(toolBar);
    layout->addWidget(toolBar);

    DisplayMemo = new QPlainTextEdit(this);
    DisplayMemo->setObjectName(QStringLiteral("DisplayMemo"));
    DisplayMemo->setReadOnly(true);
    DisplayMemo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    DisplayMemo->setUndoRedoEnabled(false);
    DisplayMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    DisplayMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DisplayMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DisplayMemo->verticalScrollBar()->setObjectName(QStringLiteral("bsSkinScrollBar1"));
    DisplayMemo->horizontalScrollBar()->setObjectName(QStringLiteral("bsSkinScrollBar2"));
    DisplayMemo->setFont(MemoFont());
    // This placeholder counts as one line for DisplayLineCount until it is cleared.
    DisplayMemo->setPlainText(QStringLiteral("no connections"));
    layout->addWidget(DisplayMemo, 1);

    QFrame *buttonBar = Panel(this, "bsSkinPanel4", 29);
    BuildButtonBar(buttonBar);
    layout->addWidget(buttonBar);

    connect(btnStartStop, &QPushButton::clicked, this, &TMainForm::btnStartStopClick);
    connect(bsSkinButton1, &QPushButton::clicked, this, &TMainForm::bsSkinButton1Click);
    connect(bsSkinButton2, &QPushButton::clicked, this, &TMainForm::bsSkinButton2Click);
    // The line settings beyond the rate are reached from the baud column: its context menu, or
    // a double click on its caption.
    auto *lineSettings = new QAction(QStringLiteral("Line settings..."), this);
    connect(lineSettings, &QAction::triggered, this, &TMainForm::ShowLineSettings);
    // Both the combo and its column frame carry the action. ActionsContextMenu makes their
    // right-click menu list it.
    for (QWidget *field : {static_cast<QWidget *>(PortBaud), static_cast<QWidget *>(baudColumn_)}) {
        field->addAction(lineSettings);
        field->setContextMenuPolicy(Qt::ActionsContextMenu);
    }
    // A double click that reaches the column frame opens the line settings (see eventFilter).
    baudColumn_->installEventFilter(this);
    connect(PortBaud, &QComboBox::currentIndexChanged, this, &TMainForm::ShowLineInBaudToolTip);
    ShowLineInBaudToolTip();

    // Centres the window on the primary screen's free area. Without a primary screen, Qt places
    // it.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::BuildToolBar(QFrame *bar) {
    btnStartStop = new QPushButton(QStringLiteral("Start"));
    btnStartStop->setObjectName(QStringLiteral("btnStartStop"));
    btnStartStop->setCursor(Qt::PointingHandCursor);

    // Any 32-bit value is taken; Start itself rejects what is no TCP port.
    Port = new QSpinBox;
    Port->setObjectName(QStringLiteral("Port"));
    // The full 32-bit range is allowed, so any typed number is kept.
    Port->setRange(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max());
    Port->setSingleStep(1);
    // Plain digits in every locale: the text goes into captions and log lines, and Qt would
    // otherwise group the digits of the lowest value ("-2,147,483,648").
    QLocale plainDigits = QLocale::c();
    plainDigits.setNumberOptions(QLocale::OmitGroupSeparator);
    Port->setLocale(plainDigits);
    Port->setValue(8081);
    Port->setCursor(Qt::PointingHandCursor);

    UARTport = new QComboBox;
    UARTport->setObjectName(QStringLiteral("UARTport"));
    UARTport->setEditable(true);
    UARTport->setInsertPolicy(QComboBox::NoInsert);
    UARTport->setMaxVisibleItems(8);
    UARTport->completer()->setCompletionMode(QCompleter::InlineCompletion);
    FillPortList();

    PortBaud = new QComboBox;
    PortBaud->setObjectName(QStringLiteral("PortBaud"));
    for (const qint32 rate : texts::BaudRates)
        PortBaud->addItem(QString::number(rate), rate);
    // Selects the third entry of texts::BaudRates as the starting rate.
    PortBaud->setCurrentIndex(2);

    bsSkinNumericEdit1 = new QLineEdit(QStringLiteral("0"));
    bsSkinNumericEdit1->setObjectName(QStringLiteral("bsSkinNumericEdit1"));
    bsSkinNumericEdit1->setReadOnly(true);
    bsSkinNumericEdit1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The counter is read-only and shown with a lighter background to mark that.
    QPalette readOnly = bsSkinNumericEdit1->palette();
    readOnly.setColor(QPalette::Base, QColor(0xee, 0xf2, 0xf6));
    bsSkinNumericEdit1->setPalette(readOnly);

    bsSkinEdit1 = new QLineEdit;
    bsSkinEdit1->setObjectName(QStringLiteral("bsSkinEdit1"));
    bsSkinEdit1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    layout->addWidget(Column(bar, "bsSkinPanel2", 96, QStringLiteral("TCP Server"), btnStartStop));
    layout->addWidget(Column(bar, "bsSkinPanel9", 3, {}, nullptr));
    layout->addWidget(Column(bar, "bsSkinPanel3", 96, QStringLiteral("Port"), Port));
    layout->addWidget(Column(bar, "bsSkinPanel5", 72, QStringLiteral("COM port"), UARTport));
    baudColumn_ = Column(bar, "bsSkinPanel8", 72, QStringLiteral("baud"), PortBaud);
    layout->addWidget(baudColumn_);
    layout->addWidget(
        Column(bar, "bsSkinPanel10", 93, QStringLiteral("UART<-> TCP"), bsSkinNumericEdit1));
    layout->addWidget(Column(bar, "bsSkinPanel11", 50, QStringLiteral("Kb/s"), bsSkinEdit1));
    layout->addStretch(1);
}

void TMainForm::FillPortList() {
    // Order: classic names, then the devices found with their descriptions as tool tips, then the
    // loop port last. Index 0 selects the first entry.
    UARTport->addItems(ClassicPortNames());
    for (const QSerialPortInfo &device : FoundSerialDevices()) {
        UARTport->addItem(device.portName());
        UARTport->setItemData(UARTport->count() - 1, DeviceDescription(device), Qt::ToolTipRole);
    }
    UARTport->addItem(TComPort::LoopName);
    UARTport->setItemData(UARTport->count() - 1,
                          QStringLiteral("Built-in echo: what the client sends comes back"),
                          Qt::ToolTipRole);
    UARTport->setCurrentIndex(0);
    // Device names are longer than the field: let the list be wider than the field.
    UARTport->view()->setMinimumWidth(UARTport->view()->sizeHintForColumn(0) + 24);
}

void TMainForm::BuildButtonBar(QFrame *bar) {
    bsSkinButton1 = new QPushButton(QStringLiteral("Clear Display"), bar);
    bsSkinButton1->setObjectName(QStringLiteral("bsSkinButton1"));
    bsSkinButton1->setFixedWidth(102);
    bsSkinButton1->setCursor(Qt::PointingHandCursor);
    bsSkinButton2 = new QPushButton(QStringLiteral("Close"), bar);
    bsSkinButton2->setObjectName(QStringLiteral("bsSkinButton2"));
    bsSkinButton2->setFixedWidth(71);
    bsSkinButton2->setCursor(Qt::PointingHandCursor);

    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    layout->addWidget(bsSkinButton1);
    // Two 3-pixel gaps, then a stretch that pushes Close to the right edge.
    layout->addSpacing(3);
    layout->addSpacing(3);
    layout->addStretch(1);
    layout->addWidget(bsSkinButton2);
}

void TMainForm::FormCreate() {
    setWindowTitle(QStringLiteral("Quaylink - ") + Version);
    // Not Qt's application display name: Qt would append that to every later caption.
    applicationTitle_ = windowTitle();
    errorBox_.SetTitle(applicationTitle_);
    bsSkinLabel7->setText(Credits.arg(Version));
}

void TMainForm::Prefill(const TRunSettings &settings) {
    Port->setValue(settings.tcpPort);
    UARTport->setCurrentText(settings.serial);
    // A rate other than the five joins the list as a sixth item.
    if (PortBaud->findData(settings.line.baudRate) < 0)
        PortBaud->addItem(QString::number(settings.line.baudRate), settings.line.baudRate);
    // line_ and keepNul_ are set before the index changes. The currentIndexChanged signal redraws
    // the tool tip and must already see them.
    line_ = settings.line;
    keepNul_ = settings.keepNul;
    PortBaud->setCurrentIndex(PortBaud->findData(settings.line.baudRate));
    ShowLineInBaudToolTip();
    // The bind address and RFC 2217 choice have no field of their own and go straight to the
    // bridge.
    bridge_.ServerSocket1.SetBindAddress(settings.bindAddress);
    bridge_.SetRfc2217(settings.rfc2217);
}

void TMainForm::btnStartStopClick() { bridge_.btnStartStopClick(); }

void TMainForm::bsSkinButton1Click() { bridge_.bsSkinButton1Click(); }

void TMainForm::bsSkinButton2Click() { close(); }

void TMainForm::ShowLineSettings() {
    auto *dialog = new TLineSettingsDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->SetLine(line_, keepNul_);
    // Only an accepted dialog changes line_ and keepNul_; a cancel leaves them as they were. The
    // bridge is told after the tool tip is refreshed.
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        line_ = dialog->Line();
        keepNul_ = dialog->KeepNul();
        ShowLineInBaudToolTip();
        bridge_.LineSettingsChanged();
    });
    dialog->open();
}

void TMainForm::ShowLineInBaudToolTip() {
    TLineSettings shown = line_;
    // The rate comes from the combo, not from line_, so the tool tip matches the shown field. With
    // no current item the rate is 0, and "No rate" is shown.
    shown.baudRate = PortBaudRate();
    PortBaud->setToolTip(
        (shown.baudRate != 0 ? linetexts::Summary(shown, keepNul_) : QStringLiteral("No rate")) +
        QStringLiteral("\nRight-click, or double-click \"baud\", for the line settings."));
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event) {
    if (watched == baudColumn_ && event->type() == QEvent::MouseButtonDblClick) {
        ShowLineSettings();
        // The double click is consumed so nothing else handles it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TMainForm::moveEvent(QMoveEvent *event) {
    QWidget::moveEvent(event);
    // move() inside moveEvent raises another moveEvent. The snapping_ flag stops that nested call
    // from snapping again. Hidden or screenless windows are left where they are.
    if (snapping_ || !isVisible() || !screen())
        return;
    const QRect frame = frameGeometry();
    const QPoint snapped = SnapToEdges(frame, screen()->availableGeometry(), MagneticSize);
    if (snapped != frame.topLeft()) {
        snapping_ = true;
        move(snapped);
        snapping_ = false;
    }
}

int TMainForm::PortBaudIndex() const { return PortBaud->currentIndex(); }
qint32 TMainForm::PortBaudRate() const {
    // An empty combo has index -1 and gives rate 0.
    return PortBaud->currentIndex() < 0 ? 0 : PortBaud->currentData().toInt();
}
QString TMainForm::UARTportText() const { return UARTport->currentText(); }
double TMainForm::PortValue() const { return Port->value(); }
QString TMainForm::PortText() const { return Port->text(); }
QString TMainForm::StartStopCaption() const { return btnStartStop->text(); }
void TMainForm::SetStartStopCaption(const QString &caption) { btnStartStop->setText(caption); }
void TMainForm::SetWindowCaption(const QString &caption) { setWindowTitle(caption); }
void TMainForm::SetCounter(qint64 totalBytes) {
    bsSkinNumericEdit1->setText(QString::number(totalBytes));
}
void TMainForm::SetRateText(const QString &text) { bsSkinEdit1->setText(text); }

int TMainForm::DisplayLineCount() const {
    // An empty document still has one block, so emptiness is checked first to report 0.
    return DisplayMemo->document()->isEmpty() ? 0 : DisplayMemo->document()->blockCount();
}

// Painting stays off until DisplayEndUpdate, so each call here must be paired with one.
void TMainForm::DisplayBeginUpdate() { DisplayMemo->setUpdatesEnabled(false); }

void TMainForm::DisplayDeleteFirstLines(int count) {
    // Asking for all lines or more clears the memo. Otherwise the cursor selects from the start
    // over count block boundaries. With 5 lines and count 2 it stops at the third line's start,
    // removing the first two lines with their breaks.
    if (count >= DisplayLineCount()) {
        DisplayMemo->clear();
        return;
    }
    QTextCursor cursor(DisplayMemo->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, count);
    cursor.removeSelectedText();
}

void TMainForm::DisplayAppendLine(const QString &line) { DisplayMemo->appendPlainText(line); }

void TMainForm::DisplayEndUpdate() {
    DisplayMemo->setUpdatesEnabled(true);
    // The caret goes to the end of the newest line, and the view follows it wherever the user
    // had scrolled.
    DisplayMemo->moveCursor(QTextCursor::End);
    DisplayMemo->ensureCursorVisible();
}

void TMainForm::DisplayClear() { DisplayMemo->clear(); }

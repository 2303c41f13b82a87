/*
 * Builds the fixed-size main window: a caption strip, a tool bar of framed columns, a read-only
 * log and a button bar. The tool bar holds start and stop, TCP port, serial port, baud rate,
 * received bytes and receive rate. Button clicks go to bridge_, which is given the form itself.
 * The form's small getters and setters, including the Display calls that batch the log's updates,
 * give access to its fields. The line settings beyond the rate live in line_ and keepNul_; they
 * are shown in the baud field's tooltip and handed to bridge_ by Prefill. moveEvent snaps the
 * window to the screen's edges through SnapToEdges.
 */
#include "mainform.h"

#include "linetexts.h"

#include "monitorwindow.h"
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
#include <QMenu>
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
// FormCreate fills %1 with Version.
const QString Credits =
    QStringLiteral("Quaylink %1  -  TCP <-> UART bridge  -  by the Quaylink developers");

// A framed column of the tool bar: a caption above one field.
QFrame *Column(QWidget *parent, const char *name, int width, const QString &caption,
               QWidget *field) {
    // With a null field, the column is only an empty frame of the given width, as the 3-pixel gap
    // in the tool bar is. Otherwise a 21-pixel caption sits above the field, and the field takes
    // the rest of the height.
    auto *column = new QFrame(parent);
    column->setObjectName(QLatin1String(name));
    column->setFixedWidth(width);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (field) {
        auto *label = new QLabel(caption, column);
        label->setObjectName(QLatin1String(name) + QStringLiteral("Caption"));
        label->setProperty("role", QStringLiteral("caption"));
        label->setAlignment(Qt::AlignCenter);
        label->setFixedHeight(21);
        layout->addWidget(label);
        // The fields are created without a parent and are adopted here by the column.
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

// Asks for 13-pixel Courier New. When the font actually matched is not fixed-pitch, as when that
// family is absent, the system's fixed font is used at the same pixel size.
QFont MemoFont() {
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(13);
    if (!QFontInfo(font).fixedPitch()) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(13);
    }
    return font;
}

QPoint SnapToEdges(const QRect &frame, const QRect &area, int distance) {
    // Per axis, the low edge is tried first. If it is within distance of the area's low edge it
    // moves there; otherwise a far edge within distance aligns the frame's far side with the
    // area's. For x = 5, width 400, area 0 to 1920 and distance 10, x becomes 0. For x = 1515 the
    // far side is 1915, which is 5 from 1920, so x becomes 1520. For x = 700, x stays.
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
    // Closing the window deletes the form; its destructor then deletes the monitor before bridge_
    // goes.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(ClientWidth, ClientHeight);
    // The memo's font goes into the style sheet as the family actually found, since a style
    // sheet's font wins over a widget's own.
    QFile style(QStringLiteral(":/quaylink/mainform.qss"));
    // When the resource cannot be opened, the window has no style sheet at all and the memo keeps
    // the font given by setFont.
    if (style.open(QIODevice::ReadOnly))
        setStyleSheet(
            QString::fromUtf8(style.readAll()) +
            QStringLiteral("#MainForm #DisplayMemo { font-family: \"%1\"; font-size: 13px; }\n")
                .arg(QFontInfo(MemoFont()).family()));
    // A white base, black text and a blue selection, for the window and the widgets that inherit
    // its palette.
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Text, Qt::black);
    colours.setColor(QPalette::Highlight, QColor(0x3f, 0x6a, 0x99));
    colours.setColor(QPalette::HighlightedText, Qt::white);
    setPalette(colours);

    // Top to bottom: the 17-pixel caption strip, the 46-pixel tool bar, the log taking every spare
    // pixel, and the 29-pixel button bar.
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
    // Read-only yet selectable, so lines can be copied; with no wrapping and both scroll bars
    // always shown, long lines scroll sideways.
    DisplayMemo->setReadOnly(true);
    DisplayMemo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    DisplayMemo->setUndoRedoEnabled(false);
    DisplayMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    DisplayMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DisplayMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DisplayMemo->verticalScrollBar()->setObjectName(QStringLiteral("bsSkinScrollBar1"));
    DisplayMemo->horizontalScrollBar()->setObjectName(QStringLiteral("bsSkinScrollBar2"));
    DisplayMemo->setFont(MemoFont());
    // This text counts as one line for DisplayLineCount until the log is first cleared or trimmed.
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
    // The same action goes on the combo and on its column frame, so right-clicking either shows it
    // in the menu.
    for (QWidget *field : {static_cast<QWidget *>(PortBaud), static_cast<QWidget *>(baudColumn_)}) {
        field->addAction(lineSettings);
        field->setContextMenuPolicy(Qt::ActionsContextMenu);
    }
    // Double clicks on the column frame reach eventFilter, which opens the line settings.
    baudColumn_->installEventFilter(this);
    connect(PortBaud, &QComboBox::currentIndexChanged, this, &TMainForm::ShowLineInBaudToolTip);
    // Called once by hand, because the signal only fires on later changes of index.
    ShowLineInBaudToolTip();
    DisplayMemo->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(DisplayMemo, &QWidget::customContextMenuRequested, this, &TMainForm::ShowLogMenu);
    // Double-clicking the byte counter opens the traffic monitor through eventFilter.
    bsSkinNumericEdit1->installEventFilter(this);
    DescribeControls();

    // Centred on the primary screen's free area; without a primary screen, the window stays where
    // Qt puts it.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

// The monitor watches the bridge: it goes before the bridge does.
TMainForm::~TMainForm() { delete monitor_.data(); }

// Gives each control in the table an accessible name and a tooltip.
void TMainForm::DescribeControls() {
    const struct {
        QWidget *control;
        const char *name;
        const char *tip;
    } controls[] = {
        {btnStartStop, "Start or stop",
         "Start: open the serial port and listen for one TCP client. Stop: close the listener and "
         "the client; the serial port stays open."},
        {Port, "TCP port", "TCP port to listen on, 1 to 65535 (default 8081)."},
        {UARTport, "Serial port",
         "Serial port: COM1 to COM10, a device found on this computer, any device name or path, "
         "or loop:// (a built-in echo)."},
        {PortBaud, "Baud rate",
         "Baud rate of the serial line: 9600 to 115200; 8 data bits, no parity, 1 stop bit."},
        {bsSkinNumericEdit1, "Bytes from the serial line",
         "Bytes received from the serial line since the program started. Double-click to open "
         "the traffic monitor."},
        {bsSkinEdit1, "Receive rate",
         "Bytes received from the serial line in the last second, in KiB per second."},
        {DisplayMemo, "Activity log",
         "Starts, stops, clients and failures; the newest 200 lines. Right-click for the "
         "traffic monitor."},
        {bsSkinButton1, "Clear display", "Empties the activity log."},
        {btnSettings, "Settings",
         "Line settings (with RFC 2217), who may connect (with the listening address), and the "
         "traffic monitor."},
        {bsSkinButton2, "Close", "Ends the program, freeing the serial port and the TCP port."},
    };
    for (const auto &control : controls) {
        control.control->setAccessibleName(QString::fromUtf8(control.name));
        control.control->setToolTip(QString::fromUtf8(control.tip));
    }
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event) {
    // Both double clicks are consumed, so the widgets never see them; every other event goes on to
    // QWidget.
    if (watched == bsSkinNumericEdit1 && event->type() == QEvent::MouseButtonDblClick) {
        OpenMonitor();
        return true;
    }
    if (watched == baudColumn_ && event->type() == QEvent::MouseButtonDblClick) {
        ShowLineSettings();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TMainForm::BuildToolBar(QFrame *bar) {
    btnStartStop = new QPushButton(QStringLiteral("Start"));
    btnStartStop->setObjectName(QStringLiteral("btnStartStop"));
    btnStartStop->setCursor(Qt::PointingHandCursor);

    // Any 32-bit value is taken; Start itself rejects what is no TCP port.
    Port = new QSpinBox;
    Port->setObjectName(QStringLiteral("Port"));
    Port->setRange(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max());
    Port->setSingleStep(1);
    // Plain digits in every locale: the text goes into captions and log lines, and Qt would
    // otherwise group the digits of the lowest value ("-2,147,483,648").
    QLocale plainDigits = QLocale::c();
    plainDigits.setNumberOptions(QLocale::OmitGroupSeparator);
    Port->setLocale(plainDigits);
    // 8081 is the default that the Port tooltip names.
    Port->setValue(8081);
    Port->setCursor(Qt::PointingHandCursor);

    UARTport = new QComboBox;
    UARTport->setObjectName(QStringLiteral("UARTport"));
    // Editable, so any device name or path can be typed. NoInsert keeps typed names out of the
    // list, and inline completion fills in the rest of a matching name.
    UARTport->setEditable(true);
    UARTport->setInsertPolicy(QComboBox::NoInsert);
    UARTport->setMaxVisibleItems(8);
    UARTport->completer()->setCompletionMode(QCompleter::InlineCompletion);
    FillPortList();

    PortBaud = new QComboBox;
    PortBaud->setObjectName(QStringLiteral("PortBaud"));
    for (const qint32 rate : texts::BaudRates)
        PortBaud->addItem(QString::number(rate), rate);
    // The third rate of texts::BaudRates is selected at first.
    PortBaud->setCurrentIndex(2);

    bsSkinNumericEdit1 = new QLineEdit(QStringLiteral("0"));
    bsSkinNumericEdit1->setObjectName(QStringLiteral("bsSkinNumericEdit1"));
    bsSkinNumericEdit1->setReadOnly(true);
    bsSkinNumericEdit1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A pale base marks the counter as read-only.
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
    QFrame *portColumn = Column(bar, "bsSkinPanel3", 96, QStringLiteral("Port"), Port);
    // Right-clicking the port column offers the access settings; the menu deletes itself when
    // closed.
    portColumn->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(portColumn, &QWidget::customContextMenuRequested, this,
            [this, portColumn](const QPoint &at) {
                auto *menu = new QMenu(this);
                menu->setObjectName(QStringLiteral("PortMenu"));
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->addAction(QStringLiteral("Who may connect..."), this,
                                &TMainForm::OpenAccessSettings);
                menu->popup(portColumn->mapToGlobal(at));
            });
    layout->addWidget(portColumn);
    layout->addWidget(Column(bar, "bsSkinPanel5", 72, QStringLiteral("COM port"), UARTport));
    // Kept in baudColumn_ for the event filter and the line-settings action.
    baudColumn_ = Column(bar, "bsSkinPanel8", 72, QStringLiteral("baud"), PortBaud);
    layout->addWidget(baudColumn_);
    layout->addWidget(
        Column(bar, "bsSkinPanel10", 93, QStringLiteral("UART<-> TCP"), bsSkinNumericEdit1));
    layout->addWidget(Column(bar, "bsSkinPanel11", 50, QStringLiteral("Kb/s"), bsSkinEdit1));
    layout->addStretch(1);
}

void TMainForm::FillPortList() {
    // The list runs: classic names first, then each found device under its port name and its
    // stable names, each with the device's description as tooltip, and the built-in echo last.
    UARTport->addItems(ClassicPortNames());
    for (const QSerialPortInfo &device : FoundSerialDevices()) {
        // Its name, then the names that stay the same when it comes back under another number.
        for (const QString &name : QStringList{device.portName()} + StableNames(device)) {
            UARTport->addItem(name);
            UARTport->setItemData(UARTport->count() - 1, DeviceDescription(device),
                                  Qt::ToolTipRole);
        }
    }
    UARTport->addItem(TComPort::LoopName);
    UARTport->setItemData(UARTport->count() - 1,
                          QStringLiteral("Built-in echo: what the client sends comes back"),
                          Qt::ToolTipRole);
    // Selects the first entry, which is the first classic name when ClassicPortNames gives any.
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
    // Two 3-pixel spacings make 6 pixels between Clear Display and the settings button.
    layout->addSpacing(3);
    layout->addSpacing(3);
    layout->addWidget(BuildSettingsButton(bar));
    // The stretch pushes Close to the right end.
    layout->addStretch(1);
    layout->addWidget(bsSkinButton2);
}

void TMainForm::FormCreate() {
    // The caption reads "Quaylink - " followed by Version.
    setWindowTitle(QStringLiteral("Quaylink - ") + Version);
    // Not Qt's application display name: Qt would append that to every later caption.
    applicationTitle_ = windowTitle();
    // The error box takes the same caption as its title.
    errorBox_.SetTitle(applicationTitle_);
    bsSkinLabel7->setText(Credits.arg(Version));
}

void TMainForm::Prefill(const TBridgeSettings &settings) {
    // Port takes any 32-bit value, so a stored port is shown as it is, and only Start judges it.
    Port->setValue(settings.tcpPort);
    UARTport->setCurrentText(settings.serial);
    // A rate other than the five joins the list as a sixth item.
    if (PortBaud->findData(settings.line.baudRate) < 0)
        PortBaud->addItem(QString::number(settings.line.baudRate), settings.line.baudRate);
    // line_ and keepNul_ are set before the index changes, so the tooltip refreshed by the index
    // signal already shows them. The list holds the rate by now, so findData below finds it.
    line_ = settings.line;
    keepNul_ = settings.keepNul;
    PortBaud->setCurrentIndex(PortBaud->findData(settings.line.baudRate));
    // Covers the case where the index did not change and so sent no signal.
    ShowLineInBaudToolTip();
    // bridge_ gets the whole settings only after the fields show them.
    bridge_.Apply(settings);
}

void TMainForm::btnStartStopClick() {
    // Field values are handed over only when starting; a stop leaves them alone.
    if (!bridge_.Running())
        ApplyForNextStart();
    bridge_.StartStop();
}

void TMainForm::bsSkinButton1Click() { bridge_.ClearDisplay(); }

void TMainForm::bsSkinButton2Click() { close(); }

void TMainForm::ShowLineInBaudToolTip() {
    // A copy of the line settings with the rate taken from the combo, since the combo, not line_,
    // holds the rate shown.
    TLineSettings shown = line_;
    shown.baudRate = PortBaudRate();
    // PortBaudRate gives 0 when no item is selected, and the tooltip then says there is no rate.
    PortBaud->setToolTip(
        (shown.baudRate != 0 ? linetexts::Summary(shown, keepNul_) : QStringLiteral("No rate")) +
        QStringLiteral("\nRight-click, or double-click \"baud\", for the line settings."));
}

void TMainForm::moveEvent(QMoveEvent *event) {
    QWidget::moveEvent(event);
    // The move() below raises another moveEvent, and snapping_ stops it from snapping again. A
    // hidden window, or one on no screen, is left alone.
    if (snapping_ || !isVisible() || !screen())
        return;
    // The frame geometry, title bar included, is what gets compared with the screen's available
    // area.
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
    // 0 when no item is selected, otherwise the rate held as item data.
    return PortBaud->currentIndex() < 0 ? 0 : PortBaud->currentData().toInt();
}
QString TMainForm::UARTportText() const { return UARTport->currentText(); }
// The spin box's int widened to double.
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
    // An empty document still holds one block, so it counts as 0 lines; otherwise each block is
    // one line.
    return DisplayMemo->document()->isEmpty() ? 0 : DisplayMemo->document()->blockCount();
}

// Paired with DisplayEndUpdate: between the two calls, the log is not repainted.
void TMainForm::DisplayBeginUpdate() { DisplayMemo->setUpdatesEnabled(false); }

void TMainForm::DisplayDeleteFirstLines(int count) {
    // Deleting as many lines as there are, or more, clears the log.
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
    // The caret goes to the end of the newest line, and the view follows it down wherever the
    // user had scrolled; sideways it stays where the user left it (at the left unless they
    // scrolled), so that a line wider than the view shows its beginning.
    QScrollBar *sideways = DisplayMemo->horizontalScrollBar();
    // Saved before the caret moves, because moving to the end of a long line would scroll the view
    // sideways; restored after.
    const int left = sideways->value();
    DisplayMemo->moveCursor(QTextCursor::End);
    DisplayMemo->ensureCursorVisible();
    sideways->setValue(left);
}

void TMainForm::DisplayClear() { DisplayMemo->clear(); }

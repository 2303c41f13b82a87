/*
 * Shows the bridge's relayed traffic as rows, one per chunk, and can write a capture file through
 * the bridge. Once attached as the bridge's sink, Traffic queues chunks into batch_, and a
 * single-shot timer started by the first chunk calls ShowBatch. ShowBatch moves the rows into
 * rows_ and appends them to the view. rows_ keeps the newest MaxRows rows, so changing the layout
 * re-renders all of them. The window stops only a capture it started itself, and it detaches from
 * the bridge when destroyed.
 */
#include "monitorwindow.h"

#include "bridge.h"
#include "mainform.h"

#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
// A control's tooltip, and the same words for a screen reader.
void Describe(QWidget *control, const QString &name, const QString &tip) {
    control->setAccessibleName(name);
    control->setToolTip(tip);
}

// Drop rows carry the dropped byte count, and the singular is chosen only for exactly one byte.
// TTrafficDrop::None yields an empty string.
QString DropText(TTrafficDrop drop, qint64 count) {
    const QString bytes = count == 1 ? QStringLiteral("byte") : QStringLiteral("bytes");
    switch (drop) {
    case TTrafficDrop::LineNul:
        return QStringLiteral("[%1 NUL %2 dropped by the port]").arg(count).arg(bytes);
    case TTrafficDrop::SlowClient:
        return QStringLiteral("[%1 %2 dropped: client too slow]").arg(count).arg(bytes);
    case TTrafficDrop::NoClient:
        return QStringLiteral("[%1 %2 dropped: no client]").arg(count).arg(bytes);
    case TTrafficDrop::None:
        break;
    }
    return {};
}

// Printable ASCII stays as it is; anything else becomes an escape. For example, the bytes 'A', CR
// and 0x01 give A\r\x01, and 0xff gives \xff. A literal backslash is doubled so it cannot be read
// as the start of an escape.
QString Escaped(const QByteArray &bytes) {
    QString text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        switch (byte) {
        case '\r':
            text += QStringLiteral("\\r");
            break;
        case '\n':
            text += QStringLiteral("\\n");
            break;
        case '\t':
            text += QStringLiteral("\\t");
            break;
        case '\\':
            text += QStringLiteral("\\\\");
            break;
        default:
            // The cast matters because char may be signed, which would put bytes from 0x80 up
            // below 0x20.
            if (uchar(byte) >= 0x20 && uchar(byte) < 0x7f)
                text += QLatin1Char(byte);
            else
                text += QStringLiteral("\\x%1").arg(uchar(byte), 2, 16, QLatin1Char('0'));
        }
    }
    return text;
}
} // namespace

TMonitorWindow::TMonitorWindow(TBridge &bridge, QWidget *parent)
    : QWidget(parent, Qt::Window), bridge_(bridge) {
    setObjectName(QStringLiteral("MonitorWindow"));
    // The main form holds this window in a QPointer, which lets it notice the self-deletion.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Quaylink - traffic monitor"));
    resize(760, 360);
    const QFont fixed = MemoFont();
    // The main window's style sheet names a font for every widget; this one wins for the rows.
    setStyleSheet(QStringLiteral("#MonitorView { font-family: \"%1\"; font-size: 13px; }")
                      .arg(QFontInfo(fixed).family()));

    pauseButton_ = new QPushButton(QStringLiteral("Pause"));
    pauseButton_->setObjectName(QStringLiteral("MonitorPause"));
    pauseButton_->setCheckable(true);
    Describe(pauseButton_, QStringLiteral("Pause"),
             QStringLiteral("Freezes the rows; what passes meanwhile is counted as skipped. "
                            "The relay goes on."));
    clearButton_ = new QPushButton(QStringLiteral("Clear"));
    clearButton_->setObjectName(QStringLiteral("MonitorClear"));
    Describe(clearButton_, QStringLiteral("Clear"),
             QStringLiteral("Empties the rows and the count of skipped rows."));
    layoutBox_ = new QComboBox;
    layoutBox_->setObjectName(QStringLiteral("MonitorLayout"));
    layoutBox_->addItems({QStringLiteral("Hex and text"), QStringLiteral("Text")});
    Describe(
        layoutBox_, QStringLiteral("Row layout"),
        QStringLiteral("Hex and text: each byte in hex, then printable characters (others "
                       "as dots). Text: the bytes as text, others escaped (\\r, \\n, \\xNN)."));
    captureButton_ = new QPushButton(QStringLiteral("Save capture..."));
    captureButton_->setObjectName(QStringLiteral("MonitorCapture"));
    Describe(captureButton_, QStringLiteral("Save capture"),
             QStringLiteral("Writes every byte from now on, both ways, with times, to a text "
                            "file (a new file beyond 64 MiB, the one before kept as FILE.1). "
                            "Closing the monitor ends it. Unavailable while a capture started "
                            "with --capture runs."));
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("MonitorStatus"));
    Describe(status_, QStringLiteral("Monitor status"),
             QStringLiteral("Rows shown and skipped, and the capture file being written."));

    view_ = new QPlainTextEdit;
    view_->setObjectName(QStringLiteral("MonitorView"));
    view_->setReadOnly(true);
    view_->setUndoRedoEnabled(false);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The view drops its oldest blocks past MaxRows, matching the trimming of rows_ in ShowBatch.
    view_->setMaximumBlockCount(MaxRows);
    view_->setFont(fixed);
    Describe(view_, QStringLiteral("Traffic rows"),
             QStringLiteral("One row per chunk relayed: time, direction (L>C line to client, "
                            "C>L client to line), byte count, bytes (at most %1 a row). "
                            "Keeps the newest %2 rows.")
                 .arg(RowBytes)
                 .arg(MaxRows));

    auto *bar = new QHBoxLayout;
    bar->addWidget(pauseButton_);
    bar->addWidget(clearButton_);
    bar->addWidget(layoutBox_);
    bar->addWidget(captureButton_);
    bar->addWidget(status_, 1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(bar);
    layout->addWidget(view_, 1);

    // Pausing only sets the flag; Traffic then counts chunks as skipped instead of queuing them.
    connect(pauseButton_, &QPushButton::toggled, this, [this](bool paused) { paused_ = paused; });
    connect(clearButton_, &QPushButton::clicked, this, &TMonitorWindow::Clear);
    connect(layoutBox_, &QComboBox::currentIndexChanged, this,
            [this](int index) { SetLayout(index == 1 ? Layout::Text : Layout::HexAndText); });
    connect(captureButton_, &QPushButton::clicked, this, &TMonitorWindow::SaveCaptureClicked);
    // Single-shot: it runs only while traffic arrives, and a burst is flushed at most BatchMs
    // after its first chunk.
    batchTimer_.setSingleShot(true);
    batchTimer_.setInterval(BatchMs);
    connect(&batchTimer_, &QTimer::timeout, this, &TMonitorWindow::ShowBatch);

    UpdateStatus();
    // Registers last, once every widget and the timer exist, since Traffic and UpdateStatus use
    // them.
    bridge_.AttachSink(this);
}

TMonitorWindow::~TMonitorWindow() {
    // Detaching first stops the bridge from calling into a window being destroyed.
    bridge_.DetachSink(this);
    // A capture started elsewhere, such as with --capture, keeps running.
    if (ownCapture_ && bridge_.Capture())
        bridge_.StopCapture();
}

void TMonitorWindow::Traffic(const TTrafficChunk &chunk) {
    // The timer starts even for skipped chunks, so the status shows the skipped count soon after.
    if (!batchTimer_.isActive())
        batchTimer_.start();
    // At most RowsPerBatch rows are queued per timer period; the rest only raise skipped_.
    if (paused_ || batch_.size() >= RowsPerBatch) {
        ++skipped_;
        return;
    }
    // count is the full chunk size, or droppedBytes for a drop row. Only the first RowBytes bytes
    // are kept, so a longer chunk keeps its true count and RowText appends " ...".
    batch_.push_back({chunk.timeMs, chunk.direction,
                      chunk.drop == TTrafficDrop::None ? chunk.bytes.size() : chunk.droppedBytes,
                      chunk.bytes.first(qMin<qsizetype>(RowBytes, chunk.bytes.size())),
                      chunk.drop});
}

// Builds a row as local time, direction tag, count right-aligned in 6 columns, then two spaces. In
// the hex layout, the bytes 'A' and CR render as "41 0d  |A.|".
QString TMonitorWindow::RowText(const TRow &row, Layout layout) {
    QString text =
        QDateTime::fromMSecsSinceEpoch(row.timeMs).toString(QStringLiteral("HH:mm:ss.zzz")) +
        (row.direction == TTrafficDirection::LineToClient ? QStringLiteral(" L>C ")
                                                          : QStringLiteral(" C>L ")) +
        QStringLiteral("%1  ").arg(row.count, 6);
    // Drop rows carry no bytes, only the drop text.
    if (row.drop != TTrafficDrop::None)
        return text + DropText(row.drop, row.count);
    const QString more = row.count > row.shown.size() ? QStringLiteral(" ...") : QString();
    if (layout == Layout::Text)
        return text + Escaped(row.shown) + more;
    QString printable;
    printable.reserve(row.shown.size());
    for (const char byte : row.shown)
        printable += uchar(byte) >= 0x20 && uchar(byte) < 0x7f ? QChar(uchar(byte)) : QChar(u'.');
    return text + QString::fromLatin1(row.shown.toHex(' ')) + more + QStringLiteral("  |") +
           printable + u'|';
}

void TMonitorWindow::ShowBatch() {
    // An empty batch still refreshes the status, so skips while paused are reported.
    if (batch_.empty()) {
        UpdateStatus();
        return;
    }
    QScrollBar *vertical = view_->verticalScrollBar();
    // Autoscroll happens only if the user was already at the bottom; otherwise their place in the
    // view is kept.
    const bool following = vertical->value() == vertical->maximum();
    QStringList lines;
    lines.reserve(qsizetype(batch_.size()));
    for (TRow &row : batch_) {
        lines.append(RowText(row, layout_));
        rows_.push_back(std::move(row));
    }
    batch_.clear();
    while (rows_.size() > MaxRows)
        rows_.pop_front();
    // A single append adds all the lines, each as its own block.
    view_->appendPlainText(lines.join(u'\n'));
    if (following)
        vertical->setValue(vertical->maximum());
    UpdateStatus();
}

void TMonitorWindow::SetLayout(Layout layout) {
    // Rows still in batch_ are rendered later by ShowBatch, using the new layout.
    layout_ = layout;
    QStringList lines;
    for (const TRow &row : rows_)
        lines.append(RowText(row, layout_));
    view_->setPlainText(lines.join(u'\n'));
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

void TMonitorWindow::Clear() {
    rows_.clear();
    // The pending batch is cleared too, so rows queued before Clear do not appear after it.
    batch_.clear();
    skipped_ = 0;
    view_->clear();
    UpdateStatus();
}

void TMonitorWindow::SaveCaptureClicked() {
    // The button doubles as Stop while the monitor's own capture exists.
    if (ownCapture_ && bridge_.Capture()) {
        bridge_.StopCapture();
        ownCapture_ = false;
        UpdateStatus();
        return;
    }
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save capture"),
                                                      QStringLiteral("quaylink-capture.txt"));
    // An empty path means the file dialog was cancelled.
    if (!path.isEmpty())
        StartCapture(path);
}

void TMonitorWindow::StartCapture(const QString &path) {
    // ownCapture_ follows CaptureTo's result, so a failed start leaves the button offering "Save
    // capture...".
    ownCapture_ = bridge_.CaptureTo(path);
    UpdateStatus();
}

void TMonitorWindow::UpdateStatus() {
    const TCaptureFile *capture = bridge_.Capture();
    // "Stop capture" only for a capture the monitor started that is still working.
    const bool capturing = ownCapture_ && capture && capture->Working();
    captureButton_->setText(capturing ? QStringLiteral("Stop capture")
                                      : QStringLiteral("Save capture..."));
    // One capture at a time: one the run started itself (--capture) is not the monitor's to end.
    captureButton_->setEnabled(capturing || !capture || !capture->Working());
    QString text = QStringLiteral("%1 rows, %2 skipped").arg(rows_.size()).arg(skipped_);
    // The path of any working capture is shown, including one the monitor does not own.
    if (capture && capture->Working())
        text += QStringLiteral("; capturing to ") + capture->Path();
    status_->setText(text);
}

#pragma once

#include "trafficsink.h"

#include <QTimer>
#include <QWidget>

#include <deque>
#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class TBridge;

// The traffic monitor: shows each chunk the bridge relays as a row of time, direction, byte
// count, hex and text. Its sink is attached only while the window exists; rows that come faster
// than the window can show them are skipped and counted, never held back from the relay.
class TMonitorWindow : public QWidget, public TTrafficSink {
    Q_OBJECT
public:
    // The view keeps this many rows; the oldest go.
    static constexpr int MaxRows = 2000;
    // Rows are shown in batches this often; beyond RowsPerBatch a batch's rows are skipped.
    static constexpr int BatchMs = 100;
    static constexpr int RowsPerBatch = 100;
    // Bytes of a chunk its row shows; the count says how many it had.
    static constexpr int RowBytes = 64;

    enum class Layout { HexAndText, Text };

    // One row: a chunk as the window keeps it, its bytes cut to RowBytes.
    struct TRow {
        qint64 timeMs = 0;
        TTrafficDirection direction = TTrafficDirection::LineToClient;
        qint64 count = 0;
        QByteArray shown;
        TTrafficDrop drop = TTrafficDrop::None;
    };

    explicit TMonitorWindow(TBridge &bridge, QWidget *parent = nullptr);
    ~TMonitorWindow() override;

    void Traffic(const TTrafficChunk &chunk) override;

    // Starts a capture file from the monitor; it ends when the window closes.
    void StartCapture(const QString &path);
    // Rows not shown: skipped while paused or while they came too fast.
    qint64 SkippedRows() const { return skipped_; }
    // The text of a row in a layout.
    static QString RowText(const TRow &row, Layout layout);

    // Shows the rows gathered since the last batch.
    void ShowBatch();

private:
    void SetLayout(Layout layout);
    void Clear();
    void SaveCaptureClicked();
    void UpdateStatus();

    TBridge &bridge_;
    std::vector<TRow> batch_;
    std::deque<TRow> rows_;
    qint64 skipped_ = 0;
    bool paused_ = false;
    bool ownCapture_ = false;
    Layout layout_ = Layout::HexAndText;
    QTimer batchTimer_;

    QPushButton *pauseButton_;
    QPushButton *clearButton_;
    QComboBox *layoutBox_;
    QPushButton *captureButton_;
    QLabel *status_;
    QPlainTextEdit *view_;
};

/*
 * Builds the dialog's one Line tab from named combo boxes and check boxes. SetLine fills the
 * fields from a TLineSettings and Line reads them back, going through linetexts both ways so each
 * combo shows words while the settings hold enum values. The rate has no field: SetLine keeps it
 * and Line hands it back unchanged. The NUL rule and the RFC 2217 switch travel apart from
 * TLineSettings, through their own calls.
 */
#include "linesettingsdialog.h"

#include "linetexts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
// Makes a combo box holding the given words in their order, under the given object name.
QComboBox *Choice(const char *name, const QStringList &words, QWidget *parent) {
    auto *box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->addItems(words);
    return box;
}

QCheckBox *Switch(const char *name, const QString &text, QWidget *parent) {
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(QLatin1String(name));
    return box;
}
} // namespace

TLineSettingsDialog::TLineSettingsDialog(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("LineSettingsDialog"));
    setWindowTitle(QStringLiteral("Line settings"));

    auto *line = new QWidget;
    dataBits_ = Choice("dataBits", linetexts::DataBitsNames(), line);
    parity_ = Choice("parity", linetexts::ParityNames(), line);
    stopBits_ = Choice("stopBits", linetexts::StopBitsNames(), line);
    flow_ = Choice("flow", linetexts::FlowNames(), line);
    dtr_ = Switch("dtr", QStringLiteral("on"), line);
    rts_ = Switch("rts", QStringLiteral("on"), line);
    keepNul_ = Switch("keepNul", QStringLiteral("pass them on and count them"), line);
    rfc2217_ = Switch("rfc2217", QStringLiteral("clients may set the line (from the next Start)"),
                      line);
    rfc2217_->setToolTip(
        QStringLiteral("Speak Telnet with RFC 2217 to clients, as virtual COM port drivers and "
                       "pyserial's rfc2217:// do, instead of raw bytes."));
    auto *form = new QFormLayout(line);
    form->addRow(QStringLiteral("Data bits"), dataBits_);
    form->addRow(QStringLiteral("Parity"), parity_);
    form->addRow(QStringLiteral("Stop bits"), stopBits_);
    form->addRow(QStringLiteral("Flow control"), flow_);
    form->addRow(QStringLiteral("DTR"), dtr_);
    form->addRow(QStringLiteral("RTS"), rts_);
    form->addRow(QStringLiteral("NUL bytes"), keepNul_);
    form->addRow(QStringLiteral("RFC 2217"), rfc2217_);
    // With hardware flow control the driver drives RTS.
    connect(flow_, &QComboBox::currentTextChanged, this, [this](const QString &flow) {
        // ParseFlow gives an optional, and text it cannot read compares unequal to
        // HardwareControl, so RTS stays editable then. Setting the flow in SetLine runs this too,
        // so the RTS box follows the settings handed in.
        rts_->setEnabled(linetexts::ParseFlow(flow) != QSerialPort::HardwareControl);
    });

    tabs_ = new QTabWidget(this);
    tabs_->addTab(line, QStringLiteral("Line"));
    // Ok and Cancel only end the dialog with its result; nothing is written back here, and the
    // edited values are read through Line, KeepNul and Rfc2217.
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addWidget(buttons);
}

void TLineSettingsDialog::SetLine(const TLineSettings &line, bool keepNul) {
    // Kept because no field edits the rate, so that Line can return it as it was given.
    baudRate_ = line.baudRate;
    dataBits_->setCurrentText(linetexts::DataBitsName(line.dataBits));
    parity_->setCurrentText(linetexts::ParityName(line.parity));
    stopBits_->setCurrentText(linetexts::StopBitsName(line.stopBits));
    flow_->setCurrentText(linetexts::FlowName(line.flow));
    dtr_->setChecked(line.dtr);
    rts_->setChecked(line.rts);
    keepNul_->setChecked(keepNul);
}

TLineSettings TLineSettingsDialog::Line() const {
    TLineSettings line;
    // The rate from SetLine, or the TLineSettings default when SetLine was never called.
    line.baudRate = baudRate_;
    // The lists hold only words these read.
    line.dataBits = linetexts::ParseDataBits(dataBits_->currentText()).value_or(line.dataBits);
    line.parity = linetexts::ParseParity(parity_->currentText()).value_or(line.parity);
    line.stopBits = linetexts::ParseStopBits(stopBits_->currentText()).value_or(line.stopBits);
    line.flow = linetexts::ParseFlow(flow_->currentText()).value_or(line.flow);
    line.dtr = dtr_->isChecked();
    line.rts = rts_->isChecked();
    return line;
}

bool TLineSettingsDialog::KeepNul() const { return keepNul_->isChecked(); }

// Not part of SetLine: the RFC 2217 switch is set and read on its own.
void TLineSettingsDialog::SetRfc2217(bool on) { rfc2217_->setChecked(on); }

bool TLineSettingsDialog::Rfc2217() const { return rfc2217_->isChecked(); }

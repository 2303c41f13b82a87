/*
 * Builds the "Settings..." button's menu and opens the line settings dialog, the access dialog and
 * the traffic monitor. The access dialog hands the access rules to the bridge at once, and the
 * line dialog takes the line settings and the NUL rule at once. The listening address and the RFC
 * 2217 choice wait in nextBind_ and nextRfc2217_, and each accept handler calls ApplyForNextStart
 * straight away when the bridge is idle. The dialogs open with open(), so each of these methods
 * returns before the user answers.
 */
#include "mainform.h"

#include "accesssettings.h"
#include "linesettingsdialog.h"
#include "monitorwindow.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

// The ways from the window to its dialogs: the "Settings..." button's menu, the context menus and
// the double clicks all open the same ones.

QPushButton *TMainForm::BuildSettingsButton(QWidget *bar) {
    btnSettings = new QPushButton(QStringLiteral("Settings..."), bar);
    btnSettings->setObjectName(QStringLiteral("btnSettings"));
    btnSettings->setCursor(Qt::PointingHandCursor);
    auto *menu = new QMenu(btnSettings);
    menu->setObjectName(QStringLiteral("SettingsMenu"));
    menu->addAction(QStringLiteral("Line settings..."), this, &TMainForm::ShowLineSettings);
    menu->addAction(QStringLiteral("Who may connect..."), this, &TMainForm::OpenAccessSettings);
    menu->addAction(QStringLiteral("Traffic monitor..."), this, &TMainForm::OpenMonitor);
    btnSettings->setMenu(menu);
    return btnSettings;
}

// Hands over each pending value, then clears both so the same value is not handed over again.
// SetRfc2217 is called only when the choice differs from the bridge's current one.
void TMainForm::ApplyForNextStart() {
    if (nextBind_)
        bridge_.ServerSocket1.SetBindAddress(*nextBind_);
    if (nextRfc2217_ && *nextRfc2217_ != bridge_.Rfc2217())
        bridge_.SetRfc2217(*nextRfc2217_);
    nextBind_.reset();
    nextRfc2217_.reset();
}

// monitor_ is a QPointer and the monitor deletes itself on close, so after a close it reads null
// and the next call builds a fresh window.
TMonitorWindow *TMainForm::OpenMonitor() {
    if (!monitor_)
        monitor_ = new TMonitorWindow(bridge_, this);
    monitor_->show();
    monitor_->raise();
    monitor_->activateWindow();
    return monitor_;
}

// `at` is in viewport coordinates, hence the mapping to global ones. The menu deletes itself once
// closed, because popup() does not wait for it.
void TMainForm::ShowLogMenu(const QPoint &at) {
    QMenu *menu = DisplayMemo->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Traffic monitor..."), this, &TMainForm::OpenMonitor)
        ->setObjectName(QStringLiteral("TrafficMonitorAction"));
    menu->popup(DisplayMemo->viewport()->mapToGlobal(at));
}

QDialog *TMainForm::OpenAccessSettings() {
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("AccessDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Who may connect"));
    auto *panel = new TAccessSettingsPanel(dialog);
    panel->SetSettings(bridge_.Access());
    // Shows the pending address if one was set while running, else the one the server socket has
    // now.
    panel->SetBindAddress(nextBind_.value_or(bridge_.ServerSocket1.BindAddress()));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    // The dialog closes only when both the rules and the address read back; otherwise it stays
    // open with the user's input.
    connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog, panel] {
        const auto settings = panel->Settings();
        // The address is read only when the rules were valid.
        const auto bind = settings ? panel->BindAddress() : std::nullopt;
        if (settings && bind) {
            bridge_.SetAccess(*settings);
            nextBind_ = *bind;
            if (!bridge_.Running())
                ApplyForNextStart();
            dialog->accept();
        }
    });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(panel);
    layout->addWidget(buttons);
    dialog->open();
    return dialog;
}

void TMainForm::ShowLineSettings() {
    auto *dialog = new TLineSettingsDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->SetLine(line_, keepNul_);
    // Like the access dialog, this shows a pending choice before the bridge's current one.
    dialog->SetRfc2217(nextRfc2217_.value_or(bridge_.Rfc2217()));
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        line_ = dialog->Line();
        keepNul_ = dialog->KeepNul();
        ShowLineInBaudToolTip();
        bridge_.LineSettingsChanged();
        // A client's session keeps the protocol it began with.
        nextRfc2217_ = dialog->Rfc2217();
        if (!bridge_.Running())
            ApplyForNextStart();
    });
    dialog->open();
}

#include "errorreport.h"

#include <QMessageBox>


TErrorBox::TErrorBox(QWidget *parent) : parent_(parent) {}

void TErrorBox::Report(const QString &text) {
    if (box_) {
        box_->setText(box_->text() + u'\n' + text);
        return;
    }
    // Not modal: the bridge and its window carry on while the box is open.
    box_ = new QMessageBox(QMessageBox::Critical, title_, text, QMessageBox::Ok, parent_);
    box_->setObjectName(QStringLiteral("ErrorBox"));
    box_->setTextFormat(Qt::PlainText);
    box_->setAttribute(Qt::WA_DeleteOnClose);
    box_->setModal(false);
    box_->show();
}

#pragma once

#include "reporting.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>


// The window's error report: a message box with the error's text. While one is open, further
// errors are added to it, so errors never pile up as a stack of boxes.
class TErrorBox : public QObject {
    Q_OBJECT
public:
    explicit TErrorBox(QWidget *parent = nullptr);
    void SetTitle(const QString &title) { title_ = title; }
    void Report(const QString &text);
    // The box on screen, or nullptr when none is open.
    QMessageBox *Box() const { return box_; }

private:
    QWidget *parent_;
    QString title_ = QCoreApplication::applicationName();
    QPointer<QMessageBox> box_;
};

#pragma once

#include <QCoreApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>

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

// The default error report for errors nothing else handled. Base is QCoreApplication or
// QApplication; an exception that escapes an event handler is reported there, and the event
// loop carries on.
template <class Base> class TReportingApplication : public Base {
public:
    TReportingApplication(int &argc, char **argv) : Base(argc, argv) {}

    std::function<void(const QString &)> reportError;

    bool notify(QObject *receiver, QEvent *event) override {
        try {
            return Base::notify(receiver, event);
        } catch (const std::exception &error) {
            Report(QString::fromLocal8Bit(error.what()));
        } catch (...) {
            Report(QStringLiteral("Unknown error"));
        }
        return false;
    }

    void Report(const QString &text) {
        if (reportError)
            reportError(text);
    }
};

// Writes an error of a run without window to standard error.
void ReportToStderr(const QString &text);

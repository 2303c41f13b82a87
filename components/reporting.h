#pragma once

#include <QCoreApplication>
#include <QString>

#include <exception>
#include <functional>

// The program's version, shown in the window's title and by --version.
inline const QString QuaylinkVersion = QStringLiteral("0.90");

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
// Prints an activity line on standard output at once.
void PrintLine(const QString &line);

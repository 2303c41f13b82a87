// Quaylink: joins one TCP client to a serial port. Without options it is the window; with
// --headless the same bridge runs in a terminal or a service.
#include "commandline.h"
#include "errorreport.h"
#include "headless.h"
#include "mainform.h"
#include "serialdevices.h"

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {
void Identify() {
    QCoreApplication::setApplicationName(QStringLiteral("Quaylink"));
    QCoreApplication::setApplicationVersion(TMainForm::Version);
}

int ListPorts() {
    for (const QSerialPortInfo &device : FoundSerialDevices())
        std::printf("%s\t%s\n", qPrintable(device.systemLocation()),
                    qPrintable(DeviceDescription(device)));
    return 0;
}

int RunWindow(int argc, char *argv[], const TRunSettings &settings) {
#if defined(Q_OS_LINUX)
    // Without a display QApplication aborts; say what to do instead.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs("quaylink: no display to show the window on (DISPLAY is not set); "
                   "--headless runs without one\n",
                   stderr);
        return 1;
    }
#endif
    TReportingApplication<QApplication> app(argc, argv);
    Identify();
    QGuiApplication::setDesktopFileName(QStringLiteral("quaylink"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quaylink/quaylink.png")));

    // The window deletes itself when closed, which releases the serial port and the sockets.
    QPointer<TMainForm> form = new TMainForm;
    app.reportError = [&form](const QString &text) {
        if (form)
            form->ErrorReport().Report(text);
        else
            ReportToStderr(text);
    };
    form->Prefill(settings);
    form->show();
    if (settings.start)
        QTimer::singleShot(0, form, &TMainForm::btnStartStopClick);
    const int status = QApplication::exec();
    delete form;
    return status;
}
} // namespace

int main(int argc, char *argv[]) {
    TCommandLine commandLine;
    {
        // Reading the options needs no display: help, errors and headless runs work anywhere.
        QCoreApplication parsing(argc, argv);
        Identify();
        commandLine = ParseCommandLine(parsing);
    }
    if (!commandLine.settings)
        return commandLine.exitStatus;
    const TRunSettings &settings = *commandLine.settings;

    switch (settings.mode) {
    case TRunSettings::Mode::ListPorts:
        return ListPorts();
    case TRunSettings::Mode::Headless: {
        // Qt's own event loop rather than glib's: glib wakes itself through an eventfd whenever
        // a socket notifier is switched on or off, three system calls more per chunk relayed,
        // and a run without a window needs nothing from glib. An explicit setting still wins.
        if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
            qputenv("QT_NO_GLIB", "1");
        TReportingApplication<QCoreApplication> app(argc, argv);
        Identify();
        app.reportError = &ReportToStderr;
        return RunHeadless(settings);
    }
    case TRunSettings::Mode::Window:
        break;
    }
    return RunWindow(argc, argv, settings);
}

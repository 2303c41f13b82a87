// The window's side of the program, built as a module of its own: a run without a window never
// loads the widget libraries.
#include "errorreport.h"
#include "mainform.h"
#include "windowentry.h"

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QTimer>

#include <cstdio>

extern "C" QUAYLINK_WINDOW_EXPORT int QuaylinkRunWindow(int argc, char *argv[],
                                                     const TBridgeSettings &settings,
                                                     bool start) {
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
    QCoreApplication::setApplicationName(QStringLiteral("Quaylink"));
    QCoreApplication::setApplicationVersion(QuaylinkVersion);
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
    if (start)
        QTimer::singleShot(0, form, &TMainForm::btnStartStopClick);
    const int status = QApplication::exec();
    delete form;
    return status;
}

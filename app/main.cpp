// Quaylink: joins one TCP client to a serial port. Without options it is the window; with
// --headless the same bridge runs in a terminal or a service.
#include "commandline.h"
#include "controlcommands.h"
#include "eventdispatcher.h"
#if defined(QUAYLINK_CLIENT_MODE)
#include "clientmode.h"
#endif
#include "headless.h"
#include "reporting.h"
#include "serialdevices.h"
#include "service.h"
#include "windowentry.h"

#include <QAbstractEventDispatcher>
#include <QLibrary>

#include <cstdio>

namespace {
void Identify() {
    QCoreApplication::setApplicationName(QStringLiteral("Quaylink"));
    QCoreApplication::setApplicationVersion(QuaylinkVersion);
}

int ListPorts() {
    for (const QSerialPortInfo &device : FoundSerialDevices()) {
        std::printf("%s\t%s", qPrintable(device.systemLocation()),
                    qPrintable(DeviceDescription(device)));
        for (const QString &link : StableNames(device))
            std::printf("\t%s", qPrintable(link));
        std::printf("\n");
    }
    return 0;
}

// The window lives in a module beside the program (or in its library folder once installed),
// loaded only when a window is wanted.
// The service and headless runs wait with the platform's own event dispatcher (epoll on Linux),
// whose wake-up costs nothing per port watched; QUAYLINK_EVENT_DISPATCHER=qt keeps Qt's, to tell
// whether a fault lies in ours. Called before the application is made.
void ChooseEventDispatcher() {
    const QByteArray wanted = qgetenv("QUAYLINK_EVENT_DISPATCHER");
    if (wanted == "qt")
        return;
    const QByteArray own = platform::EventDispatcherName();
    if (!wanted.isEmpty() && wanted != own)
        std::fprintf(stderr,
                     "quaylink: QUAYLINK_EVENT_DISPATCHER=%s names no event dispatcher of this "
                     "build (qt%s%s); using %s\n",
                     wanted.constData(), own.isEmpty() ? "" : ", ", own.constData(),
                     own.isEmpty() ? "qt" : own.constData());
    if (QAbstractEventDispatcher *dispatcher = platform::NewEventDispatcher())
        QCoreApplication::setEventDispatcher(dispatcher);
}

int RunWindow(int argc, char *argv[], const TRunSettings &settings, const QString &programDir) {
    const QStringList places = {programDir, programDir + QStringLiteral("/../" QUAYLINK_LIBDIR "/quaylink")};
    QString failure;
    for (const QString &place : places) {
        QLibrary module(place + QStringLiteral("/quaylink_window"));
        if (const auto run = reinterpret_cast<TRunWindow>(module.resolve("QuaylinkRunWindow")))
            return run(argc, argv, settings.bridge, settings.start);
        failure = module.errorString();
    }
    std::fprintf(stderr, "quaylink: cannot load the window (%s); --headless runs without it\n",
                 qPrintable(failure));
    return 1;
}
} // namespace

int main(int argc, char *argv[]) {
    TCommandLine commandLine;
    QString programDir;
    {
        // Reading the options needs no display: help, errors and headless runs work anywhere.
        QCoreApplication parsing(argc, argv);
        Identify();
        commandLine = ParseCommandLine(parsing);
        programDir = QCoreApplication::applicationDirPath();
    }
    if (!commandLine.settings)
        return commandLine.exitStatus;
    const TRunSettings &settings = *commandLine.settings;

    switch (settings.mode) {
    case TRunSettings::Mode::ListPorts:
        return ListPorts();
    case TRunSettings::Mode::Client:
#if !defined(QUAYLINK_CLIENT_MODE)
        std::fputs("quaylink: client mode needs pseudo-terminals, which this system lacks\n",
                   stderr);
        return 2;
#endif
    case TRunSettings::Mode::Headless:
    case TRunSettings::Mode::Service: {
        // Qt's own event loop rather than glib's: glib wakes itself through an eventfd whenever
        // a socket notifier is switched on or off, three system calls more per chunk relayed,
        // and a run without a window needs nothing from glib. An explicit setting still wins.
        if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
            qputenv("QT_NO_GLIB", "1");
        if (settings.mode != TRunSettings::Mode::Client)
            ChooseEventDispatcher();
        TReportingApplication<QCoreApplication> app(argc, argv);
        Identify();
        app.reportError = &ReportToStderr;
        if (settings.mode == TRunSettings::Mode::Service)
            return RunService({settings.configFile, settings.controlPath, settings.httpAddress,
                               settings.httpPort, settings.httpAllow});
#if defined(QUAYLINK_CLIENT_MODE)
        if (settings.mode == TRunSettings::Mode::Client)
            return RunClient(settings);
#endif
        return RunHeadless(settings);
    }
    case TRunSettings::Mode::Control: {
        QCoreApplication app(argc, argv);
        Identify();
        return RunControlCommand(settings);
    }
    case TRunSettings::Mode::Window:
        break;
    }
    return RunWindow(argc, argv, settings, programDir);
}

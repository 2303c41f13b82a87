#include "headless.h"

#include "bridge.h"
#include "plainformview.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}
} // namespace
#endif

int RunHeadless(int argc, char *argv[], const TRunSettings &settings) {
    // Qt's own event loop rather than glib's: glib wakes itself through an eventfd whenever a
    // socket notifier is switched on or off, three system calls more per chunk relayed, and a
    // run without a window needs nothing from glib. An explicit setting still wins.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);

    TPlainFormView view;
    view.uartPort = settings.serial;
    view.portValue = settings.tcpPort;
    view.portText = settings.tcpPortText;
    view.portBaudIndex = settings.baudIndex;
    view.lineSink = [](const QString &line) {
        std::fputs(qPrintable(line + u'\n'), stdout);
        std::fflush(stdout);
    };

    TBridge bridge(view);
    bridge.ServerSocket1.SetBindAddress(settings.bindAddress);

#if defined(Q_OS_UNIX)
    // Unix only: SIGINT and SIGTERM reach the event loop through a socket pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("socketpair");
        return 1;
    }
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        if (bridge.Running())
            bridge.btnStartStopClick();
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif

    bridge.btnStartStopClick();
    if (!bridge.Running())
        return 1;
    return app.exec();
}

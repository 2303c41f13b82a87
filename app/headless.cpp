#include "headless.h"

#include "bridge.h"
#include "plainformview.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Written by the signal handler, read by the event loop: the only state a handler may touch.
int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}
} // namespace
#endif

int RunHeadless(const TRunSettings &settings) {
    TPlainFormView view;
    view.uartPort = settings.serial;
    view.SetPort(settings.tcpPort);
    view.portBaudIndex = settings.baudIndex;
    view.lineSink = [](const QString &line) {
        std::fputs(qPrintable(line + u'\n'), stdout);
        std::fflush(stdout);
    };

    TBridge bridge(view);
    bridge.ServerSocket1.SetBindAddress(settings.bindAddress);

#if defined(Q_OS_UNIX)
    // SIGINT and SIGTERM reach the event loop through a socket pair.
    // Plain POSIX (SOCK_CLOEXEC is not everywhere): the flag is set afterwards.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("quaylink: socketpair");
        return 1;
    }
    for (const int end : signalPipe)
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &bridge, [&] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        if (bridge.Running())
            bridge.btnStartStopClick();
        QCoreApplication::quit();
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
    return QCoreApplication::exec();
}

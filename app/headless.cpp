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
// Written by the signal handler, read by the event loop: the only state a handler may touch.
int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}
} // namespace
#endif

void PrintLine(const QString &line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

bool CatchStopSignals(QObject *context, std::function<void()> stop) {
#if defined(Q_OS_UNIX)
    // SIGINT and SIGTERM reach the event loop through a socket pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("quaylink: socketpair");
        return false;
    }
    auto *stopNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(stopNotifier, &QSocketNotifier::activated, context, [stop] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        stop();
    });
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
    return true;
}

int RunHeadless(const TRunSettings &settings) {
    TPlainFormView view;
    view.uartPort = settings.serial;
    view.SetPort(settings.tcpPort);
    view.SelectBaudRate(settings.line.baudRate);
    view.line = settings.line;
    view.keepNul = settings.keepNul;
    view.lineSink = PrintLine;

    TBridge bridge(view);
    bridge.ServerSocket1.SetBindAddress(settings.bindAddress);
    bridge.SetRfc2217(settings.rfc2217);

    const bool caught = CatchStopSignals(&bridge, [&] {
        if (bridge.Running())
            bridge.btnStartStopClick();
        QCoreApplication::quit();
    });
    if (!caught)
        return 1;

    bridge.btnStartStopClick();
    if (!bridge.Running())
        return 1;
    return QCoreApplication::exec();
}

#include "headless.h"

#include "bridge.h"
#include "plainformview.h"
#include "tlsconfig.h"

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

void OnSignal(int number) {
    const char byte = char(number);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}
} // namespace
#endif

bool WatchSignals(QObject *context, std::function<void()> onStop, std::function<void()> onReload) {
#if defined(Q_OS_UNIX)
    // SIGINT and SIGTERM reach the event loop through a socket pair.
    // Plain POSIX (SOCK_CLOEXEC is not everywhere): the flag is set afterwards.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("quaylink: socketpair");
        return false;
    }
    for (const int end : signalPipe)
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [=] {
        char number = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &number, 1);
        if (number == SIGHUP && onReload)
            onReload();
        else if (number != SIGHUP)
            onStop();
    });
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (onReload)
        sigaction(SIGHUP, &action, nullptr);
#else
    Q_UNUSED(context);
    Q_UNUSED(onStop);
    Q_UNUSED(onReload);
#endif
    return true;
}

void PrintLine(const QString &line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

bool CatchStopSignals(QObject *context, std::function<void()> stop) {
    return WatchSignals(context, std::move(stop));
}

void ApplyRunSettings(const TRunSettings &settings, TPlainFormView &view, TBridge &bridge) {
    view.uartPort = settings.serial;
    view.SetPort(settings.tcpPort);
    view.SelectBaudRate(settings.line.baudRate);
    view.line = settings.line;
    view.keepNul = settings.keepNul;
    bridge.ServerSocket1.SetBindAddress(settings.bindAddress);
    bridge.SetRfc2217(settings.rfc2217);
    bridge.SetModbusGateway(settings.modbusGateway ? std::optional(settings.modbusTimeoutMs)
                                                   : std::nullopt);
    bridge.SetAccess(settings.access);
    bridge.SetPacking(settings.pack);
    bridge.SetIdleTimeout(std::chrono::seconds(settings.idleTimeoutSeconds));
    if (!settings.capturePath.isEmpty())
        bridge.CaptureTo(settings.capturePath, settings.captureMaxMib * 1024 * 1024);
}

int RunHeadless(const TRunSettings &settings) {
    TPlainFormView view;
    view.lineSink = PrintLine;

    // Certificate and key are checked before anything starts: a mistake there is the user's to
    // mend, not the service manager's to retry.
    const TAccessSettings &access = settings.access;
    if (access.TlsOn()) {
        const TTlsLoad tls =
            LoadTlsConfiguration({access.tlsCert, access.tlsKey, access.tlsClientCa});
        if (!tls.configuration) {
            std::fprintf(stderr, "quaylink: %s\n", qPrintable(tls.error));
            return 2;
        }
    }

    TBridge bridge(view);
    ApplyRunSettings(settings, view, bridge);
    // No rate display to refresh: the tick runs only while something needs it.
    bridge.SetTickMode(TBridge::TickMode::OnDemand);

    if (!WatchSignals(&bridge, [&] {
            if (bridge.Running())
                bridge.btnStartStopClick();
            QCoreApplication::quit();
        }))
        return 1;

    bridge.btnStartStopClick();
    if (!bridge.Running())
        return 1;
    return QCoreApplication::exec();
}

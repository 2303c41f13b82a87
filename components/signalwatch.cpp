#include "signalwatch.h"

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

bool CatchStopSignals(QObject *context, std::function<void()> stop) {
    return WatchSignals(context, std::move(stop));
}

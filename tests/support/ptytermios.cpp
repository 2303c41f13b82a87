/*
 * Opens the terminal without blocking or making it the controlling terminal, reads its settings
 * through ReadTermios, closes it again, and keeps only the rate, the stop bits and the
 * flow-control flags.
 */
#include "ptytermios.h"

#include "termiosprobe.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

std::optional<PtyTermios> PtyTermios::Read(const QString &path) {
    const int fd =
        ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const TermiosState settings = ReadTermios(fd);
    ::close(fd);
    if (!settings.valid)
        return std::nullopt;
    PtyTermios result;
    result.baud = settings.baud;
    result.twoStopBits = settings.cflag & CSTOPB;
    result.rtsCts = settings.cflag & CRTSCTS;
    result.xonXoff = (settings.iflag & IXON) && (settings.iflag & IXOFF);
    return result;
}

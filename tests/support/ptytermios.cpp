#include "ptytermios.h"

// termios2 carries any rate; the C library's termios.h would clash with these kernel headers.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

std::optional<PtyTermios> PtyTermios::Read(const QString &path) {
    const int fd =
        ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct termios2 settings {};
    const bool read = ioctl(fd, TCGETS2, &settings) == 0;
    ::close(fd);
    if (!read)
        return std::nullopt;
    PtyTermios result;
    result.baud = settings.c_ospeed;
    result.twoStopBits = settings.c_cflag & CSTOPB;
    result.rtsCts = settings.c_cflag & CRTSCTS;
    result.xonXoff = (settings.c_iflag & IXON) && (settings.c_iflag & IXOFF);
    return result;
}

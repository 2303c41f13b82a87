// A stand-in for a UART driver, preloaded (LD_PRELOAD) into a program that drives a
// pseudo-terminal: a pty forces 8 data bits and no parity whatever is asked of it, so this library
// keeps the data bits and parity enable asked on each descriptor and shows them again when the
// settings are read back there, as a UART driver would. Every successful change of a terminal's
// settings (tcsetattr, TCSETS*, TCSETS2*) is also appended to the file named by
// QUAYLINK_TERMIOS_RECORD, if set, as one line "cflag iflag ospeed" (ospeed only for a custom
// rate, else 0). Like a driver that cannot do everything, it refuses with EINVAL a custom rate
// equal to QUAYLINK_TERMIOS_REFUSE_RATE and any settings with a c_cflag bit of
// QUAYLINK_TERMIOS_REFUSE_CFLAG.
//
// It includes the kernel's termios definitions only: glibc's would clash with them.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

namespace {
// What a pty does not keep, as last asked on each descriptor.
constexpr unsigned PtyForced = CSIZE | PARENB;
constexpr int MaxDescriptors = 4096;
unsigned askedBits[MaxDescriptors];
bool asked[MaxDescriptors];

void Remember(int fd, unsigned cflag) {
    if (fd >= 0 && fd < MaxDescriptors) {
        askedBits[fd] = cflag & PtyForced;
        asked[fd] = true;
    }
}

void ShowAsked(int fd, unsigned &cflag) {
    if (fd >= 0 && fd < MaxDescriptors && asked[fd])
        cflag = (cflag & ~PtyForced) | askedBits[fd];
}

unsigned long EnvNumber(const char *name) {
    const char *text = std::getenv(name);
    return text ? std::strtoul(text, nullptr, 0) : 0;
}

bool Refused(unsigned cflag, unsigned ospeed) {
    const unsigned long rate = EnvNumber("QUAYLINK_TERMIOS_REFUSE_RATE");
    return (cflag & EnvNumber("QUAYLINK_TERMIOS_REFUSE_CFLAG")) != 0 ||
           (rate != 0 && ospeed == rate);
}

void Record(unsigned cflag, unsigned iflag, unsigned ospeed) {
    const char *path = std::getenv("QUAYLINK_TERMIOS_RECORD");
    if (!path)
        return;
    if (FILE *file = std::fopen(path, "a")) {
        std::fprintf(file, "%u %u %u\n", cflag, iflag, ospeed);
        std::fclose(file);
    }
}

// A break set or cleared (TIOCSBRK, TIOCCBRK) or sent whole (TCSBRK, TCSBRKP), as a line "on",
// "off" or "send" with the time in milliseconds, to the file named by QUAYLINK_BREAK_RECORD:
// a pty takes these calls and shows nothing of them.
void RecordBreak(const char *what) {
    const char *path = std::getenv("QUAYLINK_BREAK_RECORD");
    if (!path)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (FILE *file = std::fopen(path, "a")) {
        std::fprintf(file, "%s %lld\n", what, (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
        std::fclose(file);
    }
}

template <class Function> Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
} // namespace

// glibc's tcsetattr checks the data bits and parity enable it reads back and fails with EINVAL
// on a pty; a UART keeps them, so the stand-in sets them as the kernel's TCSETS* would. glibc's
// struct termios starts like the kernel's (four flag words, c_line, c_cc), and the actions
// TCSANOW, TCSADRAIN, TCSAFLUSH map to TCSETS, TCSETSW, TCSETSF in order.
extern "C" int ioctl(int fd, unsigned long request, ...);
extern "C" int tcsetattr(int fd, int action, const void *settings) {
    if (action < 0 || action > 2) {
        errno = EINVAL;
        return -1;
    }
    return ioctl(fd, TCSETS + action, settings);
}

extern "C" int tcgetattr(int fd, void *settings) {
    static const auto next = Next<int (*)(int, void *)>("tcgetattr");
    const int result = next(fd, settings);
    if (result == 0)
        ShowAsked(fd, static_cast<unsigned *>(settings)[2]);
    return result;
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    static const auto next = Next<int (*)(int, unsigned long, ...)>("ioctl");
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);

    if (request == TIOCSBRK || request == TIOCCBRK || request == TCSBRK || request == TCSBRKP) {
        const int result = next(fd, request, argument);
        if (result == 0)
            RecordBreak(request == TIOCSBRK ? "on" : request == TIOCCBRK ? "off" : "send");
        return result;
    }
    unsigned cflag = 0, iflag = 0, ospeed = 0;
    if (request == TCSETS || request == TCSETSW || request == TCSETSF) {
        const auto *settings = static_cast<const termios *>(argument);
        cflag = settings->c_cflag;
        iflag = settings->c_iflag;
    } else if (request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2) {
        const auto *settings = static_cast<const termios2 *>(argument);
        cflag = settings->c_cflag;
        iflag = settings->c_iflag;
        ospeed = (cflag & CBAUD) == BOTHER ? settings->c_ospeed : 0;
    } else if (request == TCGETS || request == TCGETS2) {
        // Both begin with the same four flag words.
        const int result = next(fd, request, argument);
        if (result == 0)
            ShowAsked(fd, static_cast<termios *>(argument)->c_cflag);
        return result;
    } else {
        return next(fd, request, argument);
    }
    if (Refused(cflag, ospeed)) {
        errno = EINVAL;
        return -1;
    }
    const int result = next(fd, request, argument);
    if (result == 0) {
        Remember(fd, cflag);
        Record(cflag, iflag, ospeed);
    }
    return result;
}

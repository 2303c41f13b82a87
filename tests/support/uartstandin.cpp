// A stand-in for a UART driver's modem lines, RS-485 mode, serial info and output timing,
// preloaded (LD_PRELOAD) into a program that drives a pseudo-terminal, which refuses all of those.
// It answers as a driver would and appends what happens, with CLOCK_MONOTONIC times in ns, to the
// file named by QUAYLINK_UART_RECORD, one event a line, "TIME DEVICE EVENT VALUES...":
//   rts 1|0                  RTS set or cleared (TIOCMBIS, TIOCMBIC, TIOCMSET)
//   dtr 1|0                  DTR set or cleared (the same calls)
//   write N                  N bytes written to the device
//   drained LAST             a drain (tcdrain) returned; LAST: when the last stop bit left
//   rs485 FLAGS BEFORE AFTER the driver's RS-485 mode was set (TIOCSRS485)
//   rs485-refused            the driver has none (ENOTTY)
//   serial FLAGS             the serial info was set (TIOCSSERIAL)
// The device's output takes 10 bits a character at QUAYLINK_UART_BAUD (default 9600) baud, so
// that a drain waits for what was written as a UART's would. QUAYLINK_UART_RS485=1: the driver
// has an RS-485 mode; QUAYLINK_UART_RS485_MAX_DELAY: it clamps the delays to this many ms.
// QUAYLINK_UART_SERIAL=1: it answers the serial info calls; =refuse: it refuses to set them
// (EPERM); unset, the pty's own answer. QUAYLINK_UART_BREAKS=N: the driver counts breaks and has
// counted N (TIOCGICOUNT); unset, the pty's own answer. QUAYLINK_UART_MODEM=refuse: the device
// cannot set its modem lines (EINVAL, as a USB adapter without them). Settings are read at each
// call.
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace {
// A device as the driver keeps it, shared by every descriptor on it.
struct Device {
    dev_t id = 0;
    int modemLines = 0;
    long long busyUntilNs = 0;
    serial_rs485 rs485{};
    serial_struct serial{};
};
constexpr int MaxDevices = 64;
constexpr int MaxDescriptors = 4096;
Device devices[MaxDevices];
int deviceCount = 0;
// Device index + 1 of each descriptor known to be a terminal, else 0.
int deviceOf[MaxDescriptors];
std::recursive_mutex lock;

template <class Function> Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

long long NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

long EnvNumber(const char *name, long fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 0) : fallback;
}

bool EnvIs(const char *name, const char *value) {
    const char *text = std::getenv(name);
    return text && std::strcmp(text, value) == 0;
}

void Record(long long ns, const Device &device, const char *format, ...) {
    static FILE *file = nullptr;
    if (!file) {
        const char *path = std::getenv("QUAYLINK_UART_RECORD");
        if (!path || !(file = std::fopen(path, "a")))
            return;
    }
    std::fprintf(file, "%lld %lu ", ns, static_cast<unsigned long>(device.id));
    va_list values;
    va_start(values, format);
    std::vfprintf(file, format, values);
    va_end(values);
    std::fputc('\n', file);
    std::fflush(file);
}

// The device of a terminal descriptor, found (and remembered) when create; nullptr else.
Device *Find(int fd, bool create) {
    if (fd < 0 || fd >= MaxDescriptors)
        return nullptr;
    if (deviceOf[fd] > 0)
        return &devices[deviceOf[fd] - 1];
    struct stat info {};
    if (!create || fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || !isatty(fd))
        return nullptr;
    for (int i = 0; i < deviceCount; ++i)
        if (devices[i].id == info.st_rdev)
            return &devices[(deviceOf[fd] = i + 1) - 1];
    if (deviceCount == MaxDevices)
        return nullptr;
    devices[deviceCount] = Device{};
    devices[deviceCount].id = info.st_rdev;
    deviceOf[fd] = ++deviceCount;
    return &devices[deviceCount - 1];
}

void SetModemLines(Device &device, int lines) {
    const long long now = NowNs();
    if ((lines ^ device.modemLines) & TIOCM_RTS)
        Record(now, device, "rts %d", (lines & TIOCM_RTS) ? 1 : 0);
    if ((lines ^ device.modemLines) & TIOCM_DTR)
        Record(now, device, "dtr %d", (lines & TIOCM_DTR) ? 1 : 0);
    device.modemLines = lines;
}

int Drain(Device &device) {
    long long until;
    {
        const std::lock_guard guard(lock);
        until = device.busyUntilNs;
    }
    const timespec at{time_t(until / 1'000'000'000), long(until % 1'000'000'000)};
    if (until > NowNs())
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    const std::lock_guard guard(lock);
    Record(NowNs(), device, "drained %lld", until);
    return 0;
}

int Fail(int error) {
    errno = error;
    return -1;
}
} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size) {
    static const auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
    const ssize_t put = next(fd, data, size);
    if (put > 0 && fd >= 0 && fd < MaxDescriptors && deviceOf[fd] > 0) {
        const std::lock_guard guard(lock);
        if (Device *device = Find(fd, false)) {
            const long long now = NowNs();
            const long long characterNs =
                10 * 1'000'000'000LL / EnvNumber("QUAYLINK_UART_BAUD", 9600);
            device->busyUntilNs = std::max(device->busyUntilNs, now) + put * characterNs;
            Record(now, *device, "write %zd", put);
        }
    }
    return put;
}

extern "C" int close(int fd) {
    static const auto next = Next<int (*)(int)>("close");
    if (fd >= 0 && fd < MaxDescriptors && deviceOf[fd] > 0) {
        const std::lock_guard guard(lock);
        const int device = deviceOf[fd];
        deviceOf[fd] = 0;
        // Its last descriptor closed: a pseudo-terminal of the same number later is another
        // device, with a driver's state of its own.
        if (std::count(deviceOf, deviceOf + MaxDescriptors, device) == 0) {
            const dev_t id = devices[device - 1].id;
            devices[device - 1] = Device{};
            devices[device - 1].id = id;
        }
    }
    return next(fd);
}

extern "C" int tcdrain(int fd) {
    Device *device;
    {
        const std::lock_guard guard(lock);
        device = Find(fd, true);
    }
    if (!device)
        return Next<int (*)(int)>("tcdrain")(fd);
    return Drain(*device);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    static const auto next = Next<int (*)(int, unsigned long, ...)>("ioctl");
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);

    const bool ours =
        request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC ||
        request == TIOCSRS485 || request == TIOCGRS485 ||
        ((request == TIOCGSERIAL || request == TIOCSSERIAL) && std::getenv("QUAYLINK_UART_SERIAL")) ||
        (request == TIOCGICOUNT && std::getenv("QUAYLINK_UART_BREAKS"));
    if (!ours)
        return next(fd, request, argument);
    const std::lock_guard guard(lock);
    Device *device = Find(fd, true);
    if (!device)
        return next(fd, request, argument);
    const long long now = NowNs();
    if ((request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) &&
        EnvIs("QUAYLINK_UART_MODEM", "refuse"))
        return Fail(EINVAL);
    switch (request) {
    case TIOCMGET:
        *static_cast<int *>(argument) = device->modemLines;
        return 0;
    case TIOCMSET:
        SetModemLines(*device, *static_cast<const int *>(argument));
        return 0;
    case TIOCMBIS:
        SetModemLines(*device, device->modemLines | *static_cast<const int *>(argument));
        return 0;
    case TIOCMBIC:
        SetModemLines(*device, device->modemLines & ~*static_cast<const int *>(argument));
        return 0;
    case TIOCSRS485: {
        if (!EnvIs("QUAYLINK_UART_RS485", "1")) {
            Record(now, *device, "rs485-refused");
            return Fail(ENOTTY);
        }
        serial_rs485 asked = *static_cast<const serial_rs485 *>(argument);
        const unsigned maxDelay = unsigned(EnvNumber("QUAYLINK_UART_RS485_MAX_DELAY", 100000));
        asked.delay_rts_before_send = std::min(asked.delay_rts_before_send, maxDelay);
        asked.delay_rts_after_send = std::min(asked.delay_rts_after_send, maxDelay);
        device->rs485 = asked;
        Record(now, *device, "rs485 %u %u %u", asked.flags, asked.delay_rts_before_send,
               asked.delay_rts_after_send);
        return 0;
    }
    case TIOCGRS485:
        if (!EnvIs("QUAYLINK_UART_RS485", "1"))
            return Fail(ENOTTY);
        *static_cast<serial_rs485 *>(argument) = device->rs485;
        return 0;
    case TIOCGSERIAL:
        *static_cast<serial_struct *>(argument) = device->serial;
        return 0;
    case TIOCSSERIAL:
        if (EnvIs("QUAYLINK_UART_SERIAL", "refuse"))
            return Fail(EPERM);
        device->serial = *static_cast<const serial_struct *>(argument);
        Record(now, *device, "serial %d", device->serial.flags);
        return 0;
    case TIOCGICOUNT:
        *static_cast<serial_icounter_struct *>(argument) = {};
        static_cast<serial_icounter_struct *>(argument)->brk = int(EnvNumber("QUAYLINK_UART_BREAKS", 0));
        return 0;
    }
    return next(fd, request, argument);
}

// Linux: the relay's direct reads, writes and sends, TCP tuning through socket options, and the
// serial driver's settings that Qt does not reach.
#include "machineid.h"
#include "platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

const bool DirectIo = true;

WriteResult WriteNow(qintptr handle, const char *data, qint64 size) {
    const ssize_t put = ::write(int(handle), data, size_t(size));
    if (put >= 0)
        return {put, false, {}};
    if (errno == EAGAIN || errno == EINTR)
        return {};
    return {0, true, qt_error_string(errno)};
}

qint64 ReadNow(qintptr handle, char *data, qint64 size) {
    const ssize_t got = ::read(int(handle), data, size_t(size));
    return got > 0 ? got : 0;
}

qint64 InputWaiting(qintptr handle) {
    int waiting = 0;
    return ::ioctl(int(handle), FIONREAD, &waiting) == 0 ? waiting : 0;
}

qint64 SendNow(qintptr socket, const char *data, qint64 size) {
    const ssize_t put = ::send(int(socket), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    return put > 0 ? put : 0;
}

void TuneKeepAlive(qintptr socket) {
    const int fd = int(socket);
    const int idle = 10, interval = 5, count = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

qint64 UnacknowledgedMs(qintptr socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (socket < 0 || getsockopt(int(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return 0;
    // At least 1 while bytes wait, also when an acknowledgement of earlier ones came just now.
    return info.tcpi_unacked > 0 ? std::max<qint64>(1, info.tcpi_last_ack_recv) : 0;
}

bool TellsUnacknowledged() { return true; }

void ClearStaleParityBits(qintptr handle, bool odd) {
    const tcflag_t stale = odd ? CMSPAR : CMSPAR | PARODD;
    termios settings{};
    if (::tcgetattr(int(handle), &settings) != 0 || !(settings.c_cflag & stale))
        return;
    settings.c_cflag &= ~stale;
    ::tcsetattr(int(handle), TCSANOW, &settings);
}

// termios has one stop bit or two.
bool HasOneAndHalfStopBits() { return false; }

void RequestLowLatency(qintptr handle) {
    // Drivers without serial_struct (pseudo-terminals, some USB ones) fail these; that is fine.
    serial_struct serial{};
    if (::ioctl(int(handle), TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY))
        return;
    serial.flags |= ASYNC_LOW_LATENCY;
    ::ioctl(int(handle), TIOCSSERIAL, &serial);
}

namespace {
QString Done(int result) { return result == 0 ? QString() : qt_error_string(errno); }
} // namespace

QString EnableRs485(qintptr handle, const TRs485Mode &mode) {
    serial_rs485 rs485{};
    rs485.flags = SER_RS485_ENABLED |
                  (mode.rtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND) |
                  (mode.receiveDuringSend ? SER_RS485_RX_DURING_TX : 0);
    rs485.delay_rts_before_send = __u32(std::max(mode.delayBeforeMs, 0));
    rs485.delay_rts_after_send = __u32(std::max(mode.delayAfterMs, 0));
    if (::ioctl(int(handle), TIOCSRS485, &rs485) != 0)
        return qt_error_string(errno);
    // Drivers adjust what they cannot do (one RTS polarity only, clamped delays) and say so only
    // in what they give back: a mode other than the one asked is a refusal too.
    // The mode it adjusted is switched off again, so that RTS is ours to drive instead.
    serial_rs485 now{};
    if (::ioctl(int(handle), TIOCGRS485, &now) != 0)
        return {};
    QString adjusted;
    if ((now.flags & rs485.flags) != rs485.flags)
        adjusted = QStringLiteral("the driver keeps another RS-485 mode (flags 0x%1)")
                       .arg(now.flags, 0, 16);
    else if (now.delay_rts_before_send != rs485.delay_rts_before_send ||
             now.delay_rts_after_send != rs485.delay_rts_after_send)
        adjusted = QStringLiteral("the driver keeps delays of %1,%2 ms")
                       .arg(now.delay_rts_before_send)
                       .arg(now.delay_rts_after_send);
    if (!adjusted.isEmpty()) {
        const serial_rs485 off{};
        ::ioctl(int(handle), TIOCSRS485, &off);
    }
    return adjusted;
}

QString SetRts(qintptr handle, bool active) {
    const int line = TIOCM_RTS;
    return Done(::ioctl(int(handle), active ? TIOCMBIS : TIOCMBIC, &line));
}

QString DrainOutput(qintptr handle) {
    int result;
    do
        result = ::tcdrain(int(handle));
    while (result != 0 && errno == EINTR);
    return Done(result);
}

QString EnableLowLatency(qintptr handle) {
    serial_struct serial{};
    if (::ioctl(int(handle), TIOCGSERIAL, &serial) != 0)
        return qt_error_string(errno);
    if (serial.flags & ASYNC_LOW_LATENCY)
        return {};
    serial.flags |= ASYNC_LOW_LATENCY;
    return Done(::ioctl(int(handle), TIOCSSERIAL, &serial));
}

qintptr DuplicateHandle(qintptr handle) {
    return handle < 0 ? -1 : ::fcntl(int(handle), F_DUPFD_CLOEXEC, 0);
}

void CloseHandle(qintptr handle) {
    if (handle >= 0)
        ::close(int(handle));
}

void DiscardOutput(qintptr handle) { ::tcflush(int(handle), TCOFLUSH); }

qint64 BreaksReceived(qintptr handle) {
    serial_icounter_struct counts{};
    return handle >= 0 && ::ioctl(int(handle), TIOCGICOUNT, &counts) == 0 ? counts.brk : -1;
}

qintptr HoldSocket(qintptr socket) {
    return socket < 0 ? -1 : ::fcntl(int(socket), F_DUPFD_CLOEXEC, 0);
}

void ReleaseSocket(qintptr held) {
    if (held >= 0)
        ::close(int(held));
}

bool PeerHalfClosed(qintptr held) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (held < 0 || getsockopt(int(held), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    // The peer's FIN arrived and ours has not been sent: its side is closed, ours still open.
    return info.tcpi_state == TCP_CLOSE_WAIT;
}

bool AnswersHalfClose() { return true; }

bool PeerEnded(qintptr socket) {
    if (socket < 0)
        return false;
    pollfd watched{int(socket), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

QString DevicePath(const QString &name) {
    static const QRegularExpression comName(QStringLiteral("^COM([1-9][0-9]{0,5})$"));
    if (const auto match = comName.match(name); match.hasMatch())
        return QStringLiteral("/dev/ttyS%1").arg(match.captured(1).toInt() - 1);
    if (name.startsWith(u'/'))
        return name;
    return QStringLiteral("/dev/") + name;
}

qintptr OpenPreciseTimer() { return ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC); }

void ArmPreciseTimer(qintptr timer, std::chrono::nanoseconds delay) {
    using namespace std::chrono;
    // A zero time would disarm: a deadline already due is armed a nanosecond ahead.
    const nanoseconds armed = std::max(delay, nanoseconds{1});
    itimerspec expiry = {};
    expiry.it_value.tv_sec = duration_cast<seconds>(armed).count();
    expiry.it_value.tv_nsec = (armed % seconds{1}).count();
    ::timerfd_settime(int(timer), 0, &expiry, nullptr);
}

void DisarmPreciseTimer(qintptr timer) {
    const itimerspec expiry = {};
    ::timerfd_settime(int(timer), 0, &expiry, nullptr);
}

void AcknowledgePreciseTimer(qintptr timer) {
    quint64 expirations = 0;
    [[maybe_unused]] const auto got = ::read(int(timer), &expirations, sizeof expirations);
}

void ClosePreciseTimer(qintptr timer) {
    if (timer >= 0)
        ::close(int(timer));
}

namespace {
// The lock file names of a device: the one of its spelling, and of the device its links lead to.
QStringList LockFileNames(const QString &device) {
    QStringList names;
    for (QString name : {device, QFileInfo(device).canonicalFilePath()}) {
        if (name.isEmpty())
            continue;
        if (name.startsWith(QStringLiteral("/dev/")))
            name.remove(0, 5);
        name = QStringLiteral("LCK..") + name.replace(u'/', u'_');
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

bool ProcessAlive(qint64 pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }
} // namespace

std::optional<DeviceLockHolder> HolderOfDeviceLock(const QString &device) {
    // The folders serial libraries lock in, Qt's own order first.
    static const QStringList folders = {QStringLiteral("/var/lock"),
                                        QStringLiteral("/etc/locks"),
                                        QStringLiteral("/var/spool/locks"),
                                        QStringLiteral("/var/spool/uucp"),
                                        QStringLiteral("/tmp"),
                                        QStringLiteral("/var/tmp"),
                                        QStringLiteral("/var/lock/lockdev"),
                                        QStringLiteral("/run/lock"),
                                        QDir::tempPath()};
    for (const QString &name : LockFileNames(device)) {
        for (const QString &folder : folders) {
            QFile lock(folder + u'/' + name);
            if (!lock.open(QIODevice::ReadOnly))
                continue;
            // Qt writes "PID\nprogram\nhost\n..."; UUCP tools the process id alone, padded.
            const QList<QByteArray> lines = lock.read(4096).split('\n');
            bool number = false;
            const qint64 pid = lines.value(0).trimmed().toLongLong(&number);
            if (!number || !ProcessAlive(pid))
                continue;
            DeviceLockHolder holder{pid, QString::fromUtf8(lines.value(1).trimmed())};
            if (holder.program.isEmpty()) {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
                if (comm.open(QIODevice::ReadOnly))
                    holder.program = QString::fromUtf8(comm.readAll().trimmed());
            }
            return holder;
        }
    }
    return std::nullopt;
}

bool TellsDeviceLockHolder() { return true; }

QStringList StableLinkFolders() {
    return {QStringLiteral("/dev/serial/by-id"), QStringLiteral("/dev/serial/by-path")};
}

QStringList StableLinks(const QString &device, const QStringList &folders) {
    const QString target = QFileInfo(device).canonicalFilePath();
    QStringList links;
    if (target.isEmpty())
        return links;
    for (const QString &folder : folders)
        for (const QFileInfo &link :
             QDir(folder).entryInfoList(QDir::System | QDir::Files, QDir::Name))
            if (link.isSymLink() && link.canonicalFilePath() == target)
                links << link.filePath();
    return links;
}

QString UsbInterfaceNumber(const QString &deviceNode) {
    // A USB serial driver's port sits below its interface (ttyUSB), a modem class one is the
    // interface itself (ttyACM).
    const QString device = QStringLiteral("/sys/class/tty/%1/device/").arg(QFileInfo(deviceNode).fileName());
    for (const QString &path : {device + QStringLiteral("bInterfaceNumber"),
                                device + QStringLiteral("../bInterfaceNumber")}) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            return QString::fromLatin1(file.readAll()).trimmed();
    }
    return {};
}

QByteArray MachineId() {
    // systemd's, written once at installation; D-Bus's where systemd's is missing. A file not yet
    // initialised ("uninitialized" at first boot, empty in some containers) is no identifier.
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray id = file.read(64).trimmed();
        const bool hex = std::all_of(id.begin(), id.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
        if (id.size() == 32 && hex)
            return id;
    }
    return {};
}

} // namespace platform

// POSIX only: pseudo-terminals and symbolic links through the system's own calls.
#include "ptyport.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
// The kernel's termios2, which carries the rate as a number: custom rates included.
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long GetTermios2 = _IOR('T', 0x2A, KernelTermios2);
#endif

namespace {
QString SystemReason(int error) { return qt_error_string(error); }

// What stands at path, when it is something a link of ours must not replace; empty otherwise.
// A link is ours to replace when it leads nowhere or to a pseudo-terminal: an earlier run left
// it, and the system may since have given that terminal's number to another one.
QString Obstacle(const QString &path) {
    const QByteArray local = QFile::encodeName(path);
    struct stat found {};
    if (::lstat(local.constData(), &found) != 0)
        return errno == ENOENT ? QString() : SystemReason(errno);
    if (S_ISDIR(found.st_mode))
        return QStringLiteral("it is a directory");
    if (S_ISREG(found.st_mode))
        return QStringLiteral("it is a file");
    if (!S_ISLNK(found.st_mode))
        return QStringLiteral("it is neither a link nor missing");
    const QString target = QFile::symLinkTarget(path);
    if (!QFile::exists(path) || target.startsWith(QStringLiteral("/dev/pts/")))
        return {};
    return QStringLiteral("it is a link to %1, not to a pseudo-terminal").arg(target);
}
} // namespace

TPtyPort::TPtyPort(QObject *parent) : QObject(parent) {}

TPtyPort::~TPtyPort() { Close(); }

TPtyPort::OpenFailure TPtyPort::Open(const QString &linkPath) {
    Close();
    if (const QString obstacle = Obstacle(linkPath); !obstacle.isEmpty()) {
        errorString_ = QStringLiteral("%1 is not replaced: %2").arg(linkPath, obstacle);
        return OpenFailure::PathRefused;
    }
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        errorString_ = QStringLiteral("No pseudo-terminal: %1").arg(SystemReason(errno));
        Close();
        return OpenFailure::System;
    }
    slavePath_ = QString::fromLocal8Bit(::ptsname(master_));
    slaveHold_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slaveHold_ < 0 || ::tcgetattr(slaveHold_, &settings) != 0) {
        errorString_ = QStringLiteral("%1: %2").arg(slavePath_, SystemReason(errno));
        Close();
        return OpenFailure::System;
    }
    // Raw before the program opens it: nothing echoed back to the server, nothing translated.
    ::cfmakeraw(&settings);
    ::tcsetattr(slaveHold_, TCSANOW, &settings);
    if (!PlaceLink(linkPath)) {
        Close();
        return OpenFailure::System;
    }

    readNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &TPtyPort::OnReadyRead);
    writeNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Write);
    writeNotifier_->setEnabled(false);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &TPtyPort::FlushOutput);
    return OpenFailure::None;
}

bool TPtyPort::PlaceLink(const QString &linkPath) {
    // Made beside the place and renamed over it, so that the path never names nothing while a
    // stale link is replaced.
    const QByteArray target = QFile::encodeName(slavePath_);
    const QByteArray final = QFile::encodeName(linkPath);
    const QByteArray temporary = final + ".quaylink-" + QByteArray::number(::getpid());
    ::unlink(temporary.constData());
    if (::symlink(target.constData(), temporary.constData()) != 0 ||
        ::rename(temporary.constData(), final.constData()) != 0) {
        errorString_ = QStringLiteral("%1: %2").arg(linkPath, SystemReason(errno));
        ::unlink(temporary.constData());
        return false;
    }
    linkPath_ = linkPath;
    return true;
}

void TPtyPort::Close() {
    readNotifier_.reset();
    writeNotifier_.reset();
    // Another run may have taken the place since: only our own link goes.
    if (!linkPath_.isEmpty() && QFile::symLinkTarget(linkPath_) == slavePath_)
        QFile::remove(linkPath_);
    linkPath_.clear();
    if (slaveHold_ >= 0)
        ::close(slaveHold_);
    if (master_ >= 0)
        ::close(master_);
    slaveHold_ = master_ = -1;
    toProgram_.clear();
    toProgramHead_ = 0;
    packetMode_ = false;
}

void TPtyPort::WatchSettings() {
#if defined(__linux__) && defined(EXTPROC)
    // A master in packet mode hears of every change of the slave's settings while the slave has
    // EXTPROC; a program's cfmakeraw keeps that flag.
    int on = 1;
    termios settings{};
    if (master_ < 0 || packetMode_ || ::tcgetattr(slaveHold_, &settings) != 0)
        return;
    settings.c_lflag |= EXTPROC;
    if (::tcsetattr(slaveHold_, TCSANOW, &settings) == 0 && ::ioctl(master_, TIOCPKT, &on) == 0)
        packetMode_ = true;
#endif
}

TLineSettings TPtyPort::LineSettings() const {
    TLineSettings line;
    termios settings{};
    if (slaveHold_ < 0 || ::tcgetattr(slaveHold_, &settings) != 0)
        return line;
    line.baudRate = qint32(::cfgetospeed(&settings));
    const std::pair<speed_t, qint32> rates[] = {
        {B50, 50},       {B75, 75},         {B110, 110},      {B134, 134},     {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},      {B1200, 1200},   {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},    {B19200, 19200}, {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (const auto &[code, rate] : rates)
        if (::cfgetospeed(&settings) == code)
            line.baudRate = rate;
#if defined(__linux__)
    KernelTermios2 kernel{};
    if (::ioctl(slaveHold_, GetTermios2, &kernel) == 0 && kernel.c_ospeed > 0)
        line.baudRate = qint32(kernel.c_ospeed);
#endif
    line.stopBits = (settings.c_cflag & CSTOPB) ? QSerialPort::TwoStop : QSerialPort::OneStop;
#if defined(CRTSCTS)
    if (settings.c_cflag & CRTSCTS)
        line.flow = QSerialPort::HardwareControl;
    else
#endif
        if (settings.c_iflag & (IXON | IXOFF))
        line.flow = QSerialPort::SoftwareControl;
    return line;
}

qint64 TPtyPort::Read(QByteArray &into, qint64 maxBytes) {
    // A pseudo-terminal hands over at most a few KiB per read: read on until it has no more.
    const qsizetype start = into.size();
    qint64 got = 0;
    bool settingsChanged = false;
    while (master_ >= 0 && got < maxBytes) {
        const qint64 want = std::min<qint64>(maxBytes - got, 64 * 1024) + (packetMode_ ? 1 : 0);
        into.resize(start + got + want);
        char *const at = into.data() + start + got;
        ssize_t n = ::read(master_, at, size_t(want));
        if (n <= 0)
            break;
        if (packetMode_) {
            // Either data after a zero byte, or a status byte alone.
#if defined(TIOCPKT_IOCTL)
            settingsChanged |= (at[0] & TIOCPKT_IOCTL) != 0;
#endif
            std::memmove(at, at + 1, size_t(--n));
        }
        got += n;
    }
    into.resize(start + got);
    if (settingsChanged)
        emit OnSettingsChanged();
    return got;
}

void TPtyPort::SetReading(bool reading) {
    if (readNotifier_)
        readNotifier_->setEnabled(reading);
}

void TPtyPort::Write(const char *data, qint64 size) {
    if (master_ < 0 || size <= 0)
        return;
    qint64 written = 0;
    if (BytesToWrite() == 0) {
        const ssize_t n = ::write(master_, data, size_t(size));
        written = n > 0 ? n : 0;
    }
    if (written == size)
        return;
    if (toProgramHead_ > 0) {
        toProgram_.remove(0, toProgramHead_);
        toProgramHead_ = 0;
    }
    toProgram_.append(data + written, size - written);
    writeNotifier_->setEnabled(true);
}

void TPtyPort::FlushOutput() {
    const ssize_t n =
        ::write(master_, toProgram_.constData() + toProgramHead_, size_t(BytesToWrite()));
    if (n > 0)
        toProgramHead_ += n;
    if (BytesToWrite() == 0) {
        toProgram_.resize(0);
        toProgramHead_ = 0;
        writeNotifier_->setEnabled(false);
    }
    emit OnTxProgress(BytesToWrite());
}

// POSIX only: pseudo-terminals and symbolic links through the system's own calls.
#include "ptyport.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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
}

qint64 TPtyPort::Read(QByteArray &into, qint64 maxBytes) {
    // A pseudo-terminal hands over at most a few KiB per read: read on until it has no more.
    const qsizetype start = into.size();
    qint64 got = 0;
    while (master_ >= 0 && got < maxBytes) {
        const qint64 want = std::min<qint64>(maxBytes - got, 64 * 1024);
        into.resize(start + got + want);
        const ssize_t n = ::read(master_, into.data() + start + got, size_t(want));
        if (n <= 0)
            break;
        got += n;
    }
    into.resize(start + got);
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

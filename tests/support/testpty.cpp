/*
 * Wraps one end of a terminal as a test's serial line: either a fresh pseudo-terminal whose master
 * the test holds, or an existing terminal opened raw by path. Incoming bytes are announced by a
 * read QSocketNotifier on the master descriptor, whose activation calls Drain to empty the line
 * into Received() or into the sink. A second notifier, made only on first use, calls the writable
 * callback. Write keeps retrying while the event loop runs, and WriteSome tries once. Hangup drops
 * both notifiers before closing the descriptors, and the methods that touch the line test for -1,
 * so calls after a hangup return early or fail.
 */
#include "testpty.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

TestPty::TestPty() {
    // O_NONBLOCK makes read and write return EAGAIN instead of blocking, which ends Drain's loop
    // on an empty line and sends Write back to the event loop on a full one.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // On any failure Hangup leaves IsOpen() false and no notifier, so SetReading, Write and
    // WriteSome find nothing to do.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        Hangup();
        return;
    }
    slavePath_ = QString::fromLocal8Bit(::ptsname(master_));
    // Raw from the start, so that nothing is echoed or translated before the program opens it.
    // Holding one slave descriptor keeps the master readable while the program has none open.
    slaveHold_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slaveHold_ >= 0 && ::tcgetattr(slaveHold_, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(slaveHold_, TCSANOW, &settings);
    }
    notifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
}

TestPty::TestPty(const QString &terminalPath) {
    master_ = ::open(QFile::encodeName(terminalPath).constData(),
                     O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    if (master_ < 0 || ::tcgetattr(master_, &settings) != 0) {
        Hangup();
        return;
    }
    ::cfmakeraw(&settings);
    ::tcsetattr(master_, TCSANOW, &settings);
    notifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
}

TestPty::~TestPty() { Hangup(); }

void TestPty::Drain() {
    // Reads in 64 KiB chunks until read returns 0 or -1, as it does with EAGAIN once the line is
    // empty, so one activation takes everything pending.
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0)
            return;
        if (sink_)
            sink_(buffer, got);
        else
            received_.append(buffer, got);
    }
}

void TestPty::SetReading(bool reading) {
    if (notifier_)
        notifier_->setEnabled(reading);
    // Resuming reads what backed up straight away instead of waiting for the notifier's next
    // activation.
    if (reading && master_ >= 0)
        Drain();
}

bool TestPty::Write(const QByteArray &data, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    qsizetype done = 0;
    // The loop also stops if master_ becomes -1, for example through a Hangup run from
    // processEvents.
    while (done < data.size() && master_ >= 0) {
        const ssize_t put = ::write(master_, data.constData() + done, data.size() - done);
        if (put > 0) {
            done += put;
            continue;
        }
        if (put < 0 && errno != EAGAIN)
            return false;
        if (deadline.hasExpired())
            return false;
        // Runs the event loop for at most 5 ms, so that readers in this process can empty the
        // other end before the next try.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // False when a hangup stopped the loop before all of data was written.
    return done == data.size();
}

qsizetype TestPty::WriteSome(const char *data, qsizetype size) {
    if (master_ < 0)
        return -1;
    const ssize_t put = ::write(master_, data, size);
    // EAGAIN means the line is full for now: 0 bytes taken, not an error.
    if (put < 0)
        return errno == EAGAIN ? 0 : -1;
    return put;
}

void TestPty::SetWritable(std::function<void()> onWritable) {
    onWritable_ = std::move(onWritable);
    if (!onWritable_ || master_ < 0) {
        // Only disabled: this may run inside the notifier's own signal.
        if (writeNotifier_)
            writeNotifier_->setEnabled(false);
        return;
    }
    if (!writeNotifier_) {
        writeNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Write);
        QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, this, [this] {
            if (onWritable_)
                onWritable_();
        });
    }
    writeNotifier_->setEnabled(true);
}

int TestPty::Baud() const {
    termios settings{};
    // Only the pseudo-terminal constructor opens slaveHold_, so a TestPty opened by path always
    // reports 0.
    if (slaveHold_ < 0 || ::tcgetattr(slaveHold_, &settings) != 0)
        return 0;
    // Only these five rates are mapped; any other rate, such as B4800, also gives 0.
    switch (::cfgetospeed(&settings)) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

void TestPty::Hangup() {
    // The notifiers go first, so that none is still watching a descriptor number after it is
    // closed.
    notifier_.reset();
    writeNotifier_.reset();
    onWritable_ = nullptr;
    if (slaveHold_ >= 0)
        ::close(slaveHold_);
    if (master_ >= 0)
        ::close(master_);
    // Resetting both to -1 lets Hangup run again, as the destructor does after an explicit hangup,
    // without closing anything twice.
    slaveHold_ = master_ = -1;
}

TestLink::TestLink() {
    QTemporaryDir dir;
    // The directory outlives the local QTemporaryDir; the destructor removes it and the link
    // inside it.
    dir.setAutoRemove(false);
    dir_ = dir.path();
    path_ = dir_ + QStringLiteral("/serial");
}

TestLink::~TestLink() { QDir(dir_).removeRecursively(); }

void TestLink::PointAt(const QString &target) {
    // QFile::link fails when the link name already exists, so the old link is removed first; the
    // target need not exist, which lets the link name a device that has vanished.
    QFile::remove(path_);
    QFile::link(target, path_);
}

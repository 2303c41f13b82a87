/*
 * Reads a terminal's line settings either from the driver with TCGETS2 or from the last line the
 * preloaded recorder appended, and puts both into TermiosState so that tests can compare them.
 */
#include "termiosprobe.h"

#include <QFile>

// The kernel's definitions: TCGETS2 and termios2 are not in glibc's <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

TermiosState ReadTermios(int fd) {
    termios2 settings{};
    if (fd < 0 || ioctl(fd, TCGETS2, &settings) != 0)
        return {};
    return {true, settings.c_ospeed, settings.c_cflag, settings.c_iflag};
}

TermiosState LastRecordedTermios(const QString &file) {
    QFile records(file);
    if (!records.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = records.readAll().trimmed().split('\n');
    // Only the last line counts; its fields are cflag, iflag and rate, in that order.
    const QList<QByteArray> fields = lines.constLast().split(' ');
    if (fields.size() != 3)
        return {};
    return {true, fields[2].toUInt(), fields[0].toUInt(), fields[1].toUInt()};
}

QString TermiosRecorderLibrary() { return QStringLiteral(QUAYLINK_TERMIOS_RECORDER); }

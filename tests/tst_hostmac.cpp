// The host's MAC: its form, its bits, that it stays and that it tells hosts apart, and that it is
// systemd's application-specific id of the machine, as systemd's own tool computes it.
#include "platform.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {
const QString AppId = QStringLiteral("0eaa8ff6735d410596ad88b18fc7daf6");

// Upper-case hex pairs joined by colons; a locally administered unicast address.
void CheckForm(const QString &mac) {
    static const QRegularExpression form(QStringLiteral("^([0-9A-F]{2}:){5}[0-9A-F]{2}$"));
    QVERIFY2(form.match(mac).hasMatch(), qPrintable(mac));
    const int first = mac.left(2).toInt(nullptr, 16);
    QVERIFY2(first & 0x02, qPrintable(mac + " is not locally administered"));
    QVERIFY2(!(first & 0x01), qPrintable(mac + " is a multicast address"));
}
} // namespace

class TstHostMac : public QObject {
    Q_OBJECT
private slots:
    // Known answers, computed apart with Python's hmac and hashlib; the forms one identifier
    // comes in give one MAC, and two identifiers give two.
    void fromMachineId_data() {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QString>("mac");
        const QString first = QStringLiteral("32:E3:1B:57:B1:75");
        QTest::newRow("systemd's form") << QByteArray("0123456789abcdef0123456789abcdef") << first;
        QTest::newRow("as read from the file, newline and all")
            << QByteArray("0123456789abcdef0123456789abcdef\n") << first;
        QTest::newRow("upper-case digits") << QByteArray("0123456789ABCDEF0123456789ABCDEF") << first;
        QTest::newRow("a GUID's dashes (Windows, macOS)")
            << QByteArray("01234567-89AB-CDEF-0123-456789ABCDEF") << first;
        QTest::newRow("another machine")
            << QByteArray("fedcba9876543210fedcba9876543210") << QStringLiteral("6A:E8:6E:46:35:25");
        QTest::newRow("no identifier: the host name")
            << QByteArray("host:gw1") << QStringLiteral("16:89:23:08:AF:B9");
    }
    void fromMachineId() {
        QFETCH(QByteArray, id);
        QFETCH(QString, mac);
        QCOMPARE(platform::MacFromMachineId(id), mac);
        CheckForm(mac);
    }

    // Every identifier gives a locally administered unicast address, whatever its hash's first
    // octet: a thousand of them cover both bits' every combination many times over.
    void alwaysLocalUnicast() {
        QSet<QString> seen;
        for (int i = 0; i < 1000; ++i) {
            const QString mac =
                platform::MacFromMachineId(QByteArray::number(i).rightJustified(32, 'a'));
            CheckForm(mac);
            if (QTest::currentTestFailed())
                return;
            seen.insert(mac);
        }
        QCOMPARE(seen.size(), 1000);
    }

    // This host's: the same each time, in form, and systemd's application-specific id of this
    // machine where systemd keeps one.
    void thisHost() {
        const QString mac = platform::HostMac();
        CheckForm(mac);
        QCOMPARE(platform::HostMac(), mac);

        QFile machineId(QStringLiteral("/etc/machine-id"));
        const QString tool = QStandardPaths::findExecutable(QStringLiteral("systemd-id128"));
        if (!platform::DirectIo || tool.isEmpty() || !machineId.open(QIODevice::ReadOnly))
            QSKIP("systemd's machine id and its systemd-id128 are on Linux alone");
        QCOMPARE(mac, platform::MacFromMachineId(machineId.readAll()));
        QProcess systemd;
        systemd.start(tool, {QStringLiteral("machine-id"), QStringLiteral("--app-specific=") + AppId});
        QVERIFY(systemd.waitForFinished(10000));
        const QByteArray appSpecific = systemd.readAllStandardOutput().trimmed();
        QCOMPARE(appSpecific.size(), 32);
        QByteArray bytes = QByteArray::fromHex(appSpecific).left(6);
        bytes[0] = char((quint8(bytes[0]) | 0x02) & ~0x01);
        QCOMPARE(mac, QString::fromLatin1(bytes.toHex(':').toUpper()));
    }
};

QTEST_GUILESS_MAIN(TstHostMac)
#include "tst_hostmac.moc"

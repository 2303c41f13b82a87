// The small pure pieces: the rate figure, the time stamp, the baud list and device names.
#include "comport.h"
#include "platform.h"
#include "texts.h"

#include <QTest>

class TstTexts : public QObject {
    Q_OBJECT
private slots:
    // Bytes are shown divided by 1024, rounded half up to one decimal: 51/1024 ≈ 0.0498 gives 0.0,
    // and 52/1024 ≈ 0.0508 gives 0.1.
    void rateRoundsHalvesUpToOneDecimal_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("idle") << qint64(0) << "0.0";
        QTest::newRow("51 bytes round down") << qint64(51) << "0.0";
        QTest::newRow("52 bytes round up") << qint64(52) << "0.1";
        // 256/1024 is exactly 0.25. Half up gives 0.3, not the 0.2 of round-half-to-even.
        QTest::newRow("256 bytes is 0.25, half goes up") << qint64(256) << "0.3";
        QTest::newRow("exactly 1024") << qint64(1024) << "1.0";
        QTest::newRow("1536") << qint64(1536) << "1.5";
        // 2 GiB / 1024 = 2097152, printed with no grouping even for a large figure.
        QTest::newRow("no thousands separator") << qint64(2048LL * 1024 * 1024) << "2097152.0";
    }
    void rateRoundsHalvesUpToOneDecimal() {
        QFETCH(qint64, bytes);
        QFETCH(QString, shown);
        // The C locale pins the decimal point, so the rows do not depend on the machine's locale.
        QCOMPARE(texts::Rate(bytes, QLocale::c()), shown);
    }

    void rateUsesTheLocaleDecimalSeparator() {
        QCOMPARE(texts::Rate(1536, QLocale(QLocale::German, QLocale::Germany)), QString("1,5"));
    }

    void timeStampIsTwoDigitsWithTheLocaleSeparator_data() {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("shown");
        QTest::newRow("C") << QLocale::c() << "04:05:09";
        // The US locale would show 4 AM in 12-hour form, but the stamp keeps 24-hour digits. The
        // 23:59 check below shows hour 23 is never turned into 11.
        QTest::newRow("US, 12-hour format still gives 24 hours") << QLocale(QLocale::English, QLocale::UnitedStates) << "04:05:09";
        QTest::newRow("Finnish uses a dot") << QLocale(QLocale::Finnish, QLocale::Finland) << "04.05.09";
    }
    void timeStampIsTwoDigitsWithTheLocaleSeparator() {
        QFETCH(QLocale, locale);
        QFETCH(QString, shown);
        QCOMPARE(texts::TimeStamp(QTime(4, 5, 9), locale), shown);
        QCOMPARE(texts::TimeStamp(QTime(23, 59, 0), locale).left(2), QString("23"));
    }

    // Indices 0 to 4 map to the five rates; anything outside, below or above, gives 0.
    void baudListMapsIndexToRate() {
        const QList<qint32> rates = {9600, 19200, 38400, 57600, 115200};
        for (int i = 0; i < rates.size(); ++i)
            QCOMPARE(texts::BaudForIndex(i), rates[i]);
        QCOMPARE(texts::BaudForIndex(-1), 0);
        QCOMPARE(texts::BaudForIndex(5), 0);
    }

    void portNamesMapToDevices_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("linuxOnly");
        // COMn maps to /dev/ttyS(n-1): COM1 to ttyS0, COM10 to ttyS9.
        QTest::newRow("COM1") << "COM1" << "/dev/ttyS0" << true;
        QTest::newRow("COM10") << "COM10" << "/dev/ttyS9" << true;
        // COM0 has no n-1 port, so it is handled like any other bare name and put under /dev.
        QTest::newRow("COM0 is no COM port") << "COM0" << "/dev/COM0" << false;
        QTest::newRow("a path") << "/dev/pts/3" << "/dev/pts/3" << false;
        QTest::newRow("a device name") << "ttyUSB0" << "/dev/ttyUSB0" << false;
    }
    void portNamesMapToDevices() {
        QFETCH(QString, name);
        QFETCH(QString, device);
        QFETCH(bool, linuxOnly);
        // Rows marked linuxOnly run only where platform::DirectIo is set.
        if (linuxOnly && !platform::DirectIo)
            QSKIP("Linux only: the Linux platform code maps COMn to /dev/ttyS(n-1); the plain-Qt "
                  "variant leaves COMn to systems that name their ports so (Windows)");
        QCOMPARE(TComPort::DevicePath(name), device);
    }
};

QTEST_GUILESS_MAIN(TstTexts)
#include "tst_texts.moc"

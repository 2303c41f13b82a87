// The stable names of a serial device: the links the system keeps for it (by id, by path),
// found through the platform seam in folders the test makes.
#include "platform.h"
#include "testpty.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstStableNames : public QObject {
    Q_OBJECT
private slots:
    void linksToTheDeviceAreFoundInEveryFolder() {
        if (!platform::DirectIo)
            QSKIP("the plain-Qt build knows no stable links");
        TestPty device, other;
        QVERIFY(device.IsOpen() && other.IsOpen());
        QTemporaryDir root;
        const QString byId = root.filePath("by-id"), byPath = root.filePath("by-path");
        QVERIFY(QDir().mkpath(byId) && QDir().mkpath(byPath));
        QVERIFY(QFile::link(device.SlavePath(), byId + "/usb-FTDI_FT232R_A1-if00-port0"));
        QVERIFY(QFile::link(device.SlavePath(), byId + "/usb-0403_6001-if00-port0"));
        QVERIFY(QFile::link(device.SlavePath(), byPath + "/pci-0000:00:14.0-usb-0:2:1.0-port0"));
        QVERIFY(QFile::link(other.SlavePath(), byId + "/usb-Prolific_PL2303-if00-port0"));
        QVERIFY(QFile::link(root.filePath("gone"), byId + "/usb-unplugged-if00-port0"));
        QFile plain(byId + "/not-a-link");
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        const QStringList folders{byId, byPath, root.filePath("no-such-folder")};

        const QStringList expected{byId + "/usb-0403_6001-if00-port0",
                                   byId + "/usb-FTDI_FT232R_A1-if00-port0",
                                   byPath + "/pci-0000:00:14.0-usb-0:2:1.0-port0"};
        QCOMPARE(platform::StableLinks(device.SlavePath(), folders), expected);
        // The device named through one of its links has the same names.
        QCOMPARE(platform::StableLinks(byPath + "/pci-0000:00:14.0-usb-0:2:1.0-port0", folders),
                 expected);
        QCOMPARE(platform::StableLinks(other.SlavePath(), folders),
                 QStringList{byId + "/usb-Prolific_PL2303-if00-port0"});
        QCOMPARE(platform::StableLinks(root.filePath("gone"), folders), QStringList());
    }
};

QTEST_GUILESS_MAIN(TstStableNames)
#include "tst_stablenames.moc"

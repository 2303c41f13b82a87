// What the announcement profiles become as DNS-SD records, and how the options read them.
#include "announcement.h"
#include "announcer.h"
#include "bridgeoptions.h"
#include "comport.h"

#include <QNetworkInterface>
#include <QTest>

using platform::TDnsSdService;

namespace {
TPortFacts Pty(bool rfc2217 = false) {
    TPortFacts port;
    port.tcpPort = 8081;
    port.rfc2217 = rfc2217;
    port.device = "/dev/pts/7";
    return port;
}

TPortFacts UsbStick() {
    TPortFacts port = Pty();
    port.device = "/dev/ttyUSB0";
    port.usb = true;
    port.vendorId = 0x10c4;
    port.productId = 0xea60;
    port.serialNumber = "a4c1380f0b6aef11";
    port.manufacturer = "Silicon Labs";
    port.product = "Sonoff Zigbee 3.0 USB Dongle Plus";
    port.interfaceNumber = "00";
    return port;
}
} // namespace

Q_DECLARE_METATYPE(TPortFacts)

class TstAnnounce : public QObject {
    Q_OBJECT
private slots:
    void profilesToRecords_data() {
        QTest::addColumn<QString>("profiles");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<TPortFacts>("port");
        QTest::addColumn<QList<TDnsSdService>>("records");
        QTest::addColumn<QString>("error");

        QTest::newRow("iostream, raw, a pty")
            << "iostream" << "" << Pty()
            << QList<TDnsSdService>{{"_iostream._tcp", 8081,
                                     {"provider=quaylink", "devicetype=serial", "gensiostack=tcp",
                                      "devicename=/dev/pts/7"}}}
            << "";
        QTest::newRow("iostream, rfc2217, a USB adapter")
            << "iostream" << "" << [] { TPortFacts p = UsbStick(); p.rfc2217 = true; return p; }()
            << QList<TDnsSdService>{{"_iostream._tcp", 8081,
                                     {"provider=quaylink", "devicetype=serialusb",
                                      "gensiostack=telnet(rfc2217),tcp", "devicename=/dev/ttyUSB0",
                                      "idVendor=10c4", "idProduct=ea60", "serial=a4c1380f0b6aef11",
                                      "manufacturer=Silicon Labs",
                                      "product=Sonoff Zigbee 3.0 USB Dongle Plus",
                                      "bInterfaceNumber=00"}}}
            << "";
        QTest::newRow("zwave") << "zwave" << "" << Pty()
                               << QList<TDnsSdService>{{"_zwave._tcp", 8081, {}}} << "";
        QTest::newRow("zigbee takes the adapter's own serial number")
            << "zigbee:ezsp" << "SET-BY-HAND" << UsbStick()
            << QList<TDnsSdService>{{"_zigbee-coordinator._tcp", 8081,
                                     {"radio_type=ezsp", "serial_number=a4c1380f0b6aef11"}}}
            << "";
        QTest::newRow("zigbee without one takes announce-serial")
            << "zigbee:znp" << "QL-0001" << Pty()
            << QList<TDnsSdService>{{"_zigbee-coordinator._tcp", 8081,
                                     {"radio_type=znp", "serial_number=QL-0001"}}}
            << "";
        QTest::newRow("zigbee with no serial number at all")
            << "zigbee:znp" << "" << Pty() << QList<TDnsSdService>{}
            << "announce zigbee:znp needs the adapter's serial number, and /dev/pts/7 has none (it "
               "is no USB adapter with one): give announce-serial";
        QTest::newRow("all three, in the order given")
            << "zwave,zigbee:deconz,iostream" << "S1" << Pty()
            << QList<TDnsSdService>{
                   {"_zwave._tcp", 8081, {}},
                   {"_zigbee-coordinator._tcp", 8081, {"radio_type=deconz", "serial_number=S1"}},
                   {"_iostream._tcp", 8081,
                    {"provider=quaylink", "devicetype=serial", "gensiostack=tcp",
                     "devicename=/dev/pts/7"}}}
            << "";
    }

    void profilesToRecords() {
        QFETCH(QString, profiles);
        QFETCH(QString, serial);
        QFETCH(TPortFacts, port);
        QFETCH(QList<TDnsSdService>, records);
        QFETCH(QString, error);
        TAnnounceSettings settings;
        QCOMPARE(ParseAnnounceProfiles(profiles, settings.profiles), QString());
        settings.serial = serial;
        const TAnnouncementRecords made = AnnouncementRecords(settings, port);
        QCOMPARE(made.error, error);
        QCOMPARE(made.services.size(), records.size());
        for (qsizetype i = 0; i < records.size(); ++i) {
            QCOMPARE(made.services[i].type, records[i].type);
            QCOMPARE(made.services[i].port, records[i].port);
            QCOMPARE(made.services[i].txt, records[i].txt);
        }
    }

    // The records go out where the listener takes connections: its family, its address's
    // interface; a loopback listener is announced nowhere.
    void recordsGoWhereTheListenerTakesConnections() {
        TAnnounceSettings settings;
        settings.profiles = {"zwave", "iostream"};
        struct Case {
            QHostAddress bound;
            int interfaceIndex, family;
        };
        QList<Case> cases = {{QHostAddress(QHostAddress::AnyIPv4), -1, 4},
                             {QHostAddress(QHostAddress::Any), -1, 0},
                             {QHostAddress("192.0.2.1"), -1, 4}, // no address of this machine
                             {QHostAddress("2001:db8::1"), -1, 6}};
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
            for (const QNetworkAddressEntry &entry : interface.addressEntries())
                if (!entry.ip().isLoopback() && entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                    cases.append({entry.ip(), interface.index(), 4});
        for (const Case &c : cases) {
            TPortFacts port = Pty();
            port.bound = c.bound;
            const TAnnouncementRecords made = AnnouncementRecords(settings, port);
            QCOMPARE(made.error, QString());
            QCOMPARE(made.services.size(), 2);
            for (const TDnsSdService &service : made.services) {
                QCOMPARE(service.interfaceIndex, c.interfaceIndex);
                QCOMPARE(service.family, c.family);
            }
        }
        for (const char *loopback : {"127.0.0.1", "::1"}) {
            TPortFacts port = Pty();
            port.bound = QHostAddress(QString::fromLatin1(loopback));
            const TAnnouncementRecords made = AnnouncementRecords(settings, port);
            QVERIFY(made.services.isEmpty());
            QCOMPARE(made.error, QStringLiteral("the bridge listens on %1 only, which no other host "
                                                "reaches")
                                     .arg(QLatin1String(loopback)));
        }
        // The command line names the option as it is typed there.
        settings.profiles = {"zigbee:znp"};
        QVERIFY(AnnouncementRecords(settings, Pty(), "--announce-serial")
                    .error.endsWith(": give --announce-serial"));
    }

    // A TXT item holds 255 bytes at most: a longer product name is cut, not refused.
    void longTxtValuesAreCut() {
        TPortFacts port = UsbStick();
        port.product = QString(300, u'p');
        TAnnounceSettings settings;
        settings.profiles = {"iostream"};
        const TAnnouncementRecords records = AnnouncementRecords(settings, port);
        QCOMPARE(records.services.size(), 1);
        QVERIFY(records.services[0].txt.contains("product=" + QString(255 - 8, u'p')));
        for (const QString &item : records.services[0].txt)
            QVERIFY(item.toUtf8().size() <= 255);
    }

    void options_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("profiles");
        QTest::addColumn<bool>("everyByte");
        QTest::newRow("iostream") << "announce" << "iostream" << "" << QStringList{"iostream"} << false;
        QTest::newRow("spaces, case and repeats")
            << "announce" << " ZWave , iostream,zwave" << "" << QStringList{"zwave", "iostream"} << true;
        QTest::newRow("zigbee") << "announce" << "zigbee:EZSP" << "" << QStringList{"zigbee:ezsp"} << true;
        QTest::newRow("zigbee without radio")
            << "announce" << "zigbee:"
            << "needs a radio type after zigbee: (such as ezsp, znp, deconz, zigate), not \"zigbee:\""
            << QStringList{} << false;
        QTest::newRow("two radios")
            << "announce" << "zigbee:ezsp,zigbee:znp"
            << "names two Zigbee radios (zigbee:ezsp and zigbee:znp); an adapter has one"
            << QStringList{} << false;
        QTest::newRow("unknown") << "announce" << "homekit"
                                 << "takes iostream, zwave or zigbee:RADIO, comma-separated, not "
                                    "\"homekit\""
                                 << QStringList{} << false;
        QTest::newRow("empty part") << "announce" << "zwave,"
                                    << "takes iostream, zwave or zigbee:RADIO, comma-separated, "
                                       "not \"\""
                                    << QStringList{} << false;
        QTest::newRow("name too long")
            << "announce-name" << QString(64, u'n')
            << QStringLiteral("takes a name of 1 to 63 bytes, not \"%1\"").arg(QString(64, u'n'))
            << QStringList{} << false;
    }

    void options() {
        QFETCH(QString, option);
        QFETCH(QString, value);
        QFETCH(QString, error);
        QFETCH(QStringList, profiles);
        QFETCH(bool, everyByte);
        const TOption *row = FindBridgeOption(option);
        QVERIFY(row);
        TBridgeSettings settings;
        QCOMPARE(row->apply(settings, value), error);
        QCOMPARE(settings.announce.profiles, profiles);
        QCOMPARE(settings.announce.NeedsEveryByte(), everyByte);
    }

    // Where nothing can be announced (no system bus here; no DNS-SD in the plain-Qt build) the
    // announcer says so once and the status shows it.
    void saysWhyNothingIsAnnounced() {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quaylink-test-bus");
        QStringList lines;
        TAnnouncer announcer([&](const QString &line) { lines.append(line); });
        TAnnounceSettings settings;
        settings.profiles = {"zwave", "iostream"};
        announcer.SetSettings(settings);
        announcer.SetBridgeName("zw");
        announcer.Update(true, TComPort::LoopName, 8081, false);
        QVERIFY(QTest::qWaitFor([&] { return !lines.isEmpty(); }, 5000));
        // A group per type, the daemon's absence said once for both.
        const QList<TAnnouncementStatus> status = announcer.Status();
        QCOMPARE(status.size(), 2);
        QCOMPARE(status[0].type, "_zwave._tcp");
        QCOMPARE(status[1].type, "_iostream._tcp");
        QCOMPARE(status[1].state, status[0].state);
        if (platform::DnsSdAvailable()) {
            QVERIFY2(lines[0].startsWith("DNS-SD: no daemon to announce with ("), qPrintable(lines[0]));
            QVERIFY(lines[0].contains("; the bridge serves as usual and is announced once Avahi runs "));
            QCOMPARE(status[0].text, "no DNS-SD daemon");
        } else {
            QVERIFY2(lines[0].startsWith("DNS-SD is not available on this build: nothing is announced "),
                     qPrintable(lines[0]));
            QCOMPARE(status[0].state, "unavailable");
        }
        QTest::qWait(200);
        QCOMPARE(lines.size(), 1);
        announcer.Update(false, TComPort::LoopName, 8081, false);
        QCOMPARE(announcer.Status()[0].state, "withdrawn");
    }

    void nameAndUselessOptions() {
        TAnnounceSettings settings;
        QCOMPARE(AnnounceName(settings, "zigbee", "gw1"), "zigbee on gw1");
        QCOMPARE(AnnounceName(settings, "usb-ITead_Sonoff_Zigbee_3.0_USB_Dongle_Plus_f4e6-if00-port0",
                              "gw1"),
                 "usb-ITead_Sonoff_Zigbee_3.0_USB_Dongle_Plus_f4e6-if00-po on gw1");
        settings.name = "Kitchen stick";
        QCOMPARE(AnnounceName(settings, "zigbee", "gw1"), "Kitchen stick");
        TBridgeSettings bridge;
        QCOMPARE(UselessOptions(bridge, {"announce-name", "announce-serial"}),
                 (QStringList{"--announce-name does nothing without --announce",
                              "--announce-serial does nothing without --announce"}));
        bridge.announce.profiles = {"zwave"};
        QCOMPARE(UselessOptions(bridge, {"announce-name"}), QStringList());
        // The radios of a mixed list are the ones that need every byte.
        settings.profiles = {"iostream", "zigbee:znp"};
        QCOMPARE(settings.RadioProfiles(), QStringList{"zigbee:znp"});
    }
};

QTEST_GUILESS_MAIN(TstAnnounce)
#include "tst_announce.moc"

// The ESPHome native API's DNS-SD record: the TXT items Home Assistant's ESPHome integration reads,
// the names a device may have, and where the record goes.
#include "esphomerecords.h"

#include <QTest>

using platform::TDnsSdService;

namespace {
// Baseline facts that pass every check; each row changes only the fields it names, and the rows
// expect port 6053, ethernet and no encryption when those fields are left as they are.
TEsphomeFacts Gateway() {
    TEsphomeFacts facts;
    facts.name = "quaylink-gw1";
    facts.friendlyName = "Workshop gateway";
    facts.mac = "32:E3:1B:57:B1:75";
    facts.version = "0.90";
    return facts;
}
} // namespace

// QTest::addColumn<TEsphomeFacts> can only hold the struct in a data column once it is a declared
// metatype.
Q_DECLARE_METATYPE(TEsphomeFacts)

class TstEsphomeRecords : public QObject {
    Q_OBJECT
private slots:
    void records_data() {
        QTest::addColumn<TEsphomeFacts>("facts");
        QTest::addColumn<quint16>("port");
        QTest::addColumn<QStringList>("txt");
        QTest::addColumn<QString>("error");

        // The expected items in the order the code emits them, which the list comparison checks
        // too. The MAC loses its colons and goes lower-case, so "32:E3:1B:57:B1:75" becomes
        // "32e31b57b175". The device's name appears in no item.
        const QStringList plain = {"friendly_name=Workshop gateway", "version=0.90",
                                   "mac=32e31b57b175", "platform=host", "network=ethernet"};
        QTest::newRow("plaintext") << Gateway() << quint16(6053) << plain << "";
        // Encryption only appends one item after the plain ones; the other items and the port stay
        // the same.
        QTest::newRow("with a key") << [] { TEsphomeFacts f = Gateway(); f.encrypted = true; return f; }()
                                    << quint16(6053)
                                    << plain + QStringList{"api_encryption=Noise_NNpsk0_25519_ChaChaPoly_SHA256"}
                                    << "";
        // An empty friendly name drops its item entirely rather than sending "friendly_name=". The
        // facts' port becomes the service's port.
        QTest::newRow("no friendly name, another port, wifi")
            << [] {
                   TEsphomeFacts f = Gateway();
                   f.friendlyName.clear();
                   f.port = 16053;
                   f.network = "wifi";
                   return f;
               }()
            << quint16(16053)
            << QStringList{"version=0.90", "mac=32e31b57b175", "platform=host", "network=wifi"} << "";
        // Non-ASCII text goes into the item unchanged, in place of the first plain item.
        QTest::newRow("a friendly name beyond ASCII")
            << [] { TEsphomeFacts f = Gateway(); f.friendlyName = "Atelier – Küche ☕"; return f; }()
            << quint16(6053)
            << QStringList{"friendly_name=Atelier – Küche ☕"} + plain.mid(1) << "";
        // 14 bytes of key and '=', then 120 two-byte characters fill 254 of the 255: the 121st
        // does not fit whole and goes.
        QTest::newRow("a friendly name too long for a TXT item")
            << [] { TEsphomeFacts f = Gateway(); f.friendlyName = QString(300, QChar(0xe9)); return f; }()
            << quint16(6053)
            << QStringList{"friendly_name=" + QString(120, QChar(0xe9))} + plain.mid(1) << "";
        // Thirty-one characters is the longest name accepted. Since the name is in no TXT item,
        // the items match the plaintext row's.
        QTest::newRow("the longest name") << [] { TEsphomeFacts f = Gateway(); f.name = QString(31, 'a'); return f; }()
                                          << quint16(6053) << plain << "";

        // records() returns right after checking the error, so for these rows only the error text
        // and the empty service list are compared.
        const auto failing = [&](const char *row, TEsphomeFacts facts, const QString &error) {
            QTest::newRow(row) << facts << quint16(0) << QStringList{} << error;
        };
        // Only the name differs from Gateway(), so each error below can come from the name alone.
        const auto named = [](const QString &name) { TEsphomeFacts f = Gateway(); f.name = name; return f; };
        failing("no name", named(""), "the device's name is empty; a device needs a name");
        // One character more than the 31 that the longest-name row passes.
        failing("a name too long", named(QString(32, 'a')),
                "the device's name \"" + QString(32, 'a') +
                    "\" is 32 characters long; an ESPHome device's name has at most 31");
        // Each name breaks one rule: upper case, a space, an underscore, a leading hyphen, a
        // trailing hyphen, a non-ASCII letter.
        for (const char *name : {"Quaylink", "quaylink gw", "quaylink_gw", "-gw", "gw-", "küche"})
            failing(qPrintable(QStringLiteral("the name \"%1\"").arg(QString::fromUtf8(name))),
                    named(QString::fromUtf8(name)),
                    QStringLiteral("the device's name \"%1\" is no ESPHome device's name: lower-case "
                                   "letters, digits and hyphens only, no hyphen first or last")
                        .arg(QString::fromUtf8(name)));
        // An empty MAC is quoted as "" in the message.
        failing("no MAC", [] { TEsphomeFacts f = Gateway(); f.mac.clear(); return f; }(),
                "the device's MAC \"\" is not of the form AA:BB:CC:DD:EE:FF");
        failing("a MAC without colons", [] { TEsphomeFacts f = Gateway(); f.mac = "32e31b57b175"; return f; }(),
                "the device's MAC \"32e31b57b175\" is not of the form AA:BB:CC:DD:EE:FF");
        // A loopback listener is refused, while the wildcard and routable addresses in
        // followsTheBoundAddress pass.
        failing("a loopback listener", [] { TEsphomeFacts f = Gateway(); f.bound = QHostAddress("127.0.0.1"); return f; }(),
                "the API listens on 127.0.0.1 only, which no other host reaches");
    }

    void records() {
        QFETCH(TEsphomeFacts, facts);
        QFETCH(quint16, port);
        QFETCH(QStringList, txt);
        QFETCH(QString, error);
        // EsphomeRecords returns the error and the services together; an error must come with no
        // services.
        const TAnnouncementRecords made = EsphomeRecords(facts);
        QCOMPARE(made.error, error);
        if (!error.isEmpty()) {
            QVERIFY(made.services.isEmpty());
            return;
        }
        QCOMPARE(made.services.size(), 1);
        const TDnsSdService &service = made.services[0];
        QCOMPARE(service.type, "_esphomelib._tcp");
        QCOMPARE(service.port, port);
        QCOMPARE(service.txt, txt);
        // A DNS TXT string holds at most 255 bytes. A replacement character would show that a cut
        // split a multi-byte UTF-8 character and the result was decoded back.
        for (const QString &item : service.txt) {
            QVERIFY2(item.toUtf8().size() <= 255, qPrintable(item));
            QVERIFY2(!item.contains(QChar::ReplacementCharacter), qPrintable(item));
        }
    }

    // The record goes out where the API's listener takes connections.
    void followsTheBoundAddress() {
        // The expected family follows the listener: 4 for the IPv4 wildcard and for a plain IPv4
        // address, 6 for the IPv6 wildcard, 0 for the dual-stack wildcard. Every case expects
        // interface index -1.
        const struct {
            QHostAddress bound;
            int family;
        } cases[] = {{QHostAddress(QHostAddress::AnyIPv4), 4},
                     {QHostAddress(QHostAddress::Any), 0},
                     {QHostAddress(QHostAddress::AnyIPv6), 6},
                     {QHostAddress("192.0.2.1"), 4}};
        for (const auto &c : cases) {
            TEsphomeFacts facts = Gateway();
            facts.bound = c.bound;
            const TAnnouncementRecords made = EsphomeRecords(facts);
            QCOMPARE(made.error, QString());
            QCOMPARE(made.services.at(0).family, c.family);
            QCOMPARE(made.services.at(0).interfaceIndex, -1);
        }
    }

    // A Z-Wave proxy is also a _zwave._tcp record at the API's port, marked for Z-Wave JS as
    // one it reaches through the API; where the API's record goes, it goes.
    void zwaveProxyRecord() {
        // The port and the bound address differ from the defaults, so the comparisons below show
        // the second record copying them from the facts.
        TEsphomeFacts facts = Gateway();
        facts.zwaveProxy = true;
        facts.port = 16053;
        facts.bound = QHostAddress("192.0.2.1");
        const TAnnouncementRecords made = EsphomeRecords(facts);
        QCOMPARE(made.error, QString());
        QCOMPARE(made.services.size(), 2);
        const TDnsSdService &zwave = made.services[1];
        QCOMPARE(zwave.type, "_zwave._tcp");
        QCOMPARE(zwave.port, 16053);
        QCOMPARE(zwave.txt, QStringList{"protocol=esphome"});
        QCOMPARE(zwave.family, made.services[0].family);
        QCOMPARE(zwave.interfaceIndex, made.services[0].interfaceIndex);
    }

    // A host's name made a device's: always one EsphomeRecords takes.
    void nameFromHost_data() {
        // In each row the result is lower-case, with hyphens for anything else and none at either
        // end. The "too long" row keeps the first 31 characters. In the cut row, 30 a's plus "-bc"
        // are cut to 30 a's and a hyphen, and that hyphen is dropped. Both "___" and "" leave
        // nothing and get "quaylink".
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("name");
        QTest::newRow("a plain name") << "gw1" << "gw1";
        QTest::newRow("upper case, a domain") << "GW1.lan" << "gw1";
        QTest::newRow("underscores and spaces") << "my_host name" << "my-host-name";
        QTest::newRow("beyond ASCII") << "Büro-PC" << "b-ro-pc";
        QTest::newRow("hyphens at the ends") << "--x--" << "x";
        QTest::newRow("too long")
            << "a-very-long-host-name-for-a-gateway-box" << "a-very-long-host-name-for-a-gat";
        QTest::newRow("a cut that ends in a hyphen") << QString(30, 'a') + "-bc" << QString(30, 'a');
        QTest::newRow("nothing usable") << "___" << "quaylink";
        QTest::newRow("empty") << "" << "quaylink";
    }
    void nameFromHost() {
        QFETCH(QString, host);
        QFETCH(QString, name);
        QCOMPARE(EsphomeNameFromHost(host), name);
        // The derived name must also pass EsphomeNameProblem, whose empty result means no problem,
        // so EsphomeRecords would accept it.
        QCOMPARE(EsphomeNameProblem(name), QString());
    }
};

// The test runs with a QCoreApplication and needs no GUI.
QTEST_GUILESS_MAIN(TstEsphomeRecords)
#include "tst_esphomerecords.moc"

// The access policy on its own: reading allow-lists, deciding who may connect and what becomes of
// a newcomer, and holding a storm of refusals to one log line a second per address.
#include "accesspolicy.h"

#include <QTest>

using WhenBusy = TAccessSettings::WhenBusy;
using Newcomer = TAccessPolicy::Newcomer;

class TstAccessPolicy : public QObject {
    Q_OBJECT
private slots:
    void allowListsReadBackAsWritten_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("empty is nobody listed") << ""
                                                << "";
        QTest::newRow("blank is nobody listed") << "  "
                                                << "";
        QTest::newRow("one address") << "10.0.0.7"
                                     << "10.0.0.7";
        QTest::newRow("network, spaces around entries") << " 192.168.1.0/24 , 127.0.0.1"
                                                        << "192.168.1.0/24,127.0.0.1";
        QTest::newRow("host bits of a network cleared") << "192.168.1.77/24"
                                                        << "192.168.1.0/24";
        QTest::newRow("everything") << "0.0.0.0/0"
                                    << "0.0.0.0/0";
        QTest::newRow("/32 is the address") << "10.0.0.7/32"
                                            << "10.0.0.7";
        QTest::newRow("IPv6 network and address") << "fd00::/8,::1"
                                                  << "fd00::/8,::1";
        QTest::newRow("IPv6 written long") << "FD00:0:0:0:0:0:0:1"
                                           << "fd00::1";
        QTest::newRow("mapped address is its IPv4 one") << "::ffff:10.0.0.5"
                                                        << "10.0.0.5";
        QTest::newRow("mapped network is its IPv4 one") << "::ffff:10.0.0.0/104"
                                                        << "10.0.0.0/8";
    }
    void allowListsReadBackAsWritten() {
        QFETCH(QString, text);
        QFETCH(QString, readBack);
        const auto networks = ParseAllowList(text);
        QVERIFY(networks);
        QCOMPARE(AllowListText(*networks), readBack);
        QCOMPARE(ParseAllowList(readBack), networks);
    }

    void malformedEntriesAreNamed_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("badEntry");
        QTest::newRow("octet out of range") << "10.0.0.7,10.0.0.300"
                                            << "10.0.0.300";
        QTest::newRow("short IPv4 form") << "10.1"
                                         << "10.1";
        QTest::newRow("host name") << "localhost"
                                   << "localhost";
        QTest::newRow("empty entry between commas") << "10.0.0.7,,10.0.0.8"
                                                    << "";
        QTest::newRow("trailing comma") << "10.0.0.7,"
                                        << "";
        QTest::newRow("prefix too long for IPv4") << "10.0.0.0/33"
                                                  << "10.0.0.0/33";
        QTest::newRow("prefix too long for IPv6") << "fd00::/129"
                                                  << "fd00::/129";
        QTest::newRow("negative prefix") << "10.0.0.0/-1"
                                         << "10.0.0.0/-1";
        QTest::newRow("netmask instead of prefix") << "10.0.0.0/255.0.0.0"
                                                   << "10.0.0.0/255.0.0.0";
        QTest::newRow("empty prefix") << "10.0.0.0/"
                                      << "10.0.0.0/";
        QTest::newRow("no address") << "/8"
                                    << "/8";
        QTest::newRow("scoped IPv6") << "fe80::1%eth0"
                                     << "fe80::1%eth0";
        QTest::newRow("two double colons") << "fd00::1::2"
                                           << "fd00::1::2";
        QTest::newRow("semicolon separator") << "10.0.0.7;10.0.0.8"
                                             << "10.0.0.7;10.0.0.8";
        QTest::newRow("mapped network wider than the mapped range") << "::ffff:0.0.0.0/95"
                                                                    << "::ffff:0.0.0.0/95";
    }
    void malformedEntriesAreNamed() {
        QFETCH(QString, text);
        QFETCH(QString, badEntry);
        QString bad = QStringLiteral("unset");
        QVERIFY(!ParseAllowList(text, &bad));
        QCOMPARE(bad, badEntry);
    }

    void peersAreMatchedAgainstTheList_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("no list lets everyone in") << ""
                                                  << "203.0.113.9" << true;
        QTest::newRow("the address itself") << "127.0.0.2"
                                            << "127.0.0.2" << true;
        QTest::newRow("its neighbour") << "127.0.0.2"
                                       << "127.0.0.3" << false;
        QTest::newRow("inside a network") << "192.168.1.0/24"
                                          << "192.168.1.200" << true;
        QTest::newRow("just outside it") << "192.168.1.0/24"
                                         << "192.168.2.1" << false;
        QTest::newRow("second entry matches") << "10.0.0.7,127.0.0.0/8"
                                              << "127.9.9.9" << true;
        QTest::newRow("IPv4 peer through a dual-stack listener") << "127.0.0.2"
                                                                 << "::ffff:127.0.0.2" << true;
        QTest::newRow("mapped peer outside the list") << "127.0.0.2"
                                                      << "::ffff:127.0.0.3" << false;
        QTest::newRow("IPv6 loopback") << "::1"
                                       << "::1" << true;
        QTest::newRow("IPv6 network") << "fd00::/8"
                                      << "fd12:3456::1" << true;
        QTest::newRow("IPv6 outside") << "fd00::/8"
                                      << "fe80::1" << false;
        QTest::newRow("an IPv4 list does not let IPv6 in") << "0.0.0.0/0"
                                                           << "::1" << false;
        QTest::newRow("an IPv6 list does not let IPv4 in") << "::/0"
                                                           << "127.0.0.1" << false;
        QTest::newRow("mapped entry, IPv4 peer") << "::ffff:10.0.0.5"
                                                 << "10.0.0.5" << true;
        QTest::newRow("mapped entry, dual-stack peer") << "::ffff:10.0.0.0/104"
                                                       << "::ffff:10.0.0.9" << true;
    }
    void peersAreMatchedAgainstTheList() {
        QFETCH(QString, list);
        QFETCH(QString, peer);
        QFETCH(bool, allowed);
        TAccessSettings settings;
        settings.allow = *ParseAllowList(list);
        TAccessPolicy policy;
        policy.SetSettings(settings);
        QCOMPARE(policy.Allows(QHostAddress(peer)), allowed);
    }

    void bindAddressesReadBackAsWritten_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("IPv4") << "127.0.0.1"
                              << "127.0.0.1";
        QTest::newRow("IPv6") << "::1"
                              << "::1";
        QTest::newRow("every IPv4 address is the default") << "0.0.0.0"
                                                           << "";
        QTest::newRow("both families") << "::"
                                       << "::";
        QTest::newRow("both families spelled long") << "0:0:0:0:0:0:0:0"
                                                    << "::";
        QTest::newRow("both families with blanks") << "\f:: "
                                                   << "::";
    }
    void bindAddressesReadBackAsWritten() {
        QFETCH(QString, text);
        QFETCH(QString, readBack);
        const std::optional<QHostAddress> address = ParseBindAddress(text);
        QVERIFY(address);
        QCOMPARE(BindAddressText(*address), readBack);
        if (!readBack.isEmpty())
            QCOMPARE(ParseBindAddress(readBack), address);
    }

    void newcomersWhileThePlaceIsTaken_data() {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<int>("observers");
        QTest::addColumn<Newcomer>("newcomer");
        QTest::newRow("refuse") << "refuse" << 0 << Newcomer::TurnAway;
        QTest::newRow("replace") << "replace" << 0 << Newcomer::Replace;
        QTest::newRow("first observer") << "observe" << 0 << Newcomer::Observe;
        QTest::newRow("eighth observer") << "observe" << 7 << Newcomer::Observe;
        QTest::newRow("ninth observer") << "observe" << 8 << Newcomer::TurnAway;
    }
    void newcomersWhileThePlaceIsTaken() {
        QFETCH(QString, rule);
        QFETCH(int, observers);
        QFETCH(Newcomer, newcomer);
        const auto whenBusy = ParseWhenBusy(rule);
        QVERIFY(whenBusy);
        QCOMPARE(WhenBusyName(*whenBusy), rule);
        TAccessSettings settings;
        settings.whenBusy = *whenBusy;
        TAccessPolicy policy;
        policy.SetSettings(settings);
        QCOMPARE(policy.WhenTaken(observers), newcomer);
    }

    void unknownBusyRulesAreRejected() {
        for (const char *rule : {"", "Refuse", "kick", "observe "})
            QVERIFY2(!ParseWhenBusy(rule), rule);
    }

    void aStormOfRefusalsIsOneLineASecondPerAddress() {
        TRefusalLog log(QStringLiteral("Client refused :"));
        QVERIFY(log.Idle());
        QCOMPARE(log.Refused("127.0.0.3", "10:00:00"), "Client refused :127.0.0.3 10:00:00");
        // Shown at once, yet the next tick must still run to end the address's second.
        QVERIFY(!log.Idle());
        for (int i = 0; i < 41; ++i)
            QVERIFY(log.Refused("127.0.0.3", "10:00:00").isEmpty());
        // Another address has a line of its own in the same second.
        QCOMPARE(log.Refused("::1", "10:00:00", "(why)"), "Client refused :::1 10:00:00 (why)");

        QCOMPARE(log.Tick("10:00:01"),
                 QStringList{"Client refused :127.0.0.3 10:00:01 (41 more not shown)"});
        // The tick's line was the address's line for the new second.
        QVERIFY(log.Refused("127.0.0.3", "10:00:01").isEmpty());
        QCOMPARE(log.Tick("10:00:02"),
                 QStringList{"Client refused :127.0.0.3 10:00:02 (1 more not shown)"});
        // A quiet second: nothing to say, and the next refusal shows at once again.
        QCOMPARE(log.Tick("10:00:03"), QStringList());
        QCOMPARE(log.Tick("10:00:04"), QStringList());
        QVERIFY(log.Idle());
        QCOMPARE(log.Refused("127.0.0.3", "10:00:05"), "Client refused :127.0.0.3 10:00:05");
    }

    void refusalsFromTooManyAddressesAreCountedTogether() {
        TRefusalLog log(QStringLiteral("Client refused :"));
        int shown = 0;
        for (int i = 0; i < TRefusalLog::MaxAddresses + 30; ++i)
            shown +=
                !log.Refused(QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256), "10:00:00")
                     .isEmpty();
        QCOMPARE(shown, TRefusalLog::MaxAddresses);
        QCOMPARE(log.Tick("10:00:01"),
                 QStringList{"Client refused :30 more from other addresses 10:00:01"});
    }
};

QTEST_GUILESS_MAIN(TstAccessPolicy)
#include "tst_accesspolicy.moc"

// The configuration file reader: sections become bridges through the command line's option table,
// and every fault of a file is reported with its file, line, section and key.
#include "configfile.h"
#include "testpty.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A configuration file with the given text, in a directory of its own.
struct ConfigText {
    // The directory member is built before this body runs, so Path() already names a file inside a
    // fresh temporary directory here. The file and its directory last only as long as this object,
    // so each test keeps its ConfigText alive until its last use of Path().
    explicit ConfigText(const QString &text) {
        QFile file(Path());
        // The text is written byte for byte as UTF-8, so "\r\n" endings and quotes reach the
        // reader as written. If the open fails, nothing is written and the reader later finds no
        // file.
        if (file.open(QIODevice::WriteOnly))
            file.write(text.toUtf8());
    }
    // The same name is returned on every call, which lets the tests rebuild the path prefix the
    // reader puts before each message.
    QString Path() const { return dir.filePath(QStringLiteral("quaylink.conf")); }
    QTemporaryDir dir;
};
} // namespace

// Each slot writes a configuration into a fresh temporary file and calls ReadConfigFile on it. It
// then checks the returned bridges, api settings, errors and warnings.
class TstConfigFile : public QObject {
    Q_OBJECT
private slots:
    // The file mixes '#' and ';' comment lines, "key=value" without spaces, a quoted value ending
    // in "\r\n", and section names with spaces. [echo one] and [echo two] share tcp-port 7002 but
    // bind different addresses, so unlike the "same TCP port and address" row below this is no
    // clash.
    void sectionsBecomeBridgesInFileOrder() {
        // "General" is QSettings' own section name elsewhere; here it is a bridge like any other.
        ConfigText config("# lab rack\n"
                          "[General]\n"
                          "serial = /dev/ttyS3\n"
                          "tcp-port=7001\n"
                          "\n"
                          "; the echo device can serve several bridges\n"
                          "[echo one]\n"
                          "serial = loop://\n"
                          "tcp-port = 7002\n"
                          "baud = 115200\n"
                          "bind = \"127.0.0.1\"\r\n"
                          "[echo two]\n"
                          "serial = loop://\n"
                          "tcp-port = 7002\n"
                          "bind = 127.0.0.2\n");
        const TConfigFile read = ReadConfigFile(config.Path());
        QCOMPARE(read.errors, QStringList());
        // Three sections give three bridges, in the order they appear in the file.
        QCOMPARE(read.bridges.size(), 3);
        QCOMPARE(read.bridges[0].name, QString("General"));
        QCOMPARE(read.bridges[0].settings.serial, QString("/dev/ttyS3"));
        QCOMPARE(read.bridges[0].settings.tcpPort, 7001);
        // [General] gives no baud or bind, so its settings keep the defaults of a freshly made
        // TBridgeSettings, and its address is the any-IPv4 one.
        QCOMPARE(read.bridges[0].settings.baudIndex, TBridgeSettings().baudIndex);
        QCOMPARE(read.bridges[0].settings.bindAddress, QHostAddress(QHostAddress::AnyIPv4));
        QCOMPARE(read.bridges[1].name, QString("echo one"));
        QCOMPARE(read.bridges[1].settings.baudIndex, 4);
        // The quotes around the address are stripped, and the '\r' before the line's end is not
        // kept in the value.
        QCOMPARE(read.bridges[1].settings.bindAddress, QHostAddress("127.0.0.1"));
        QCOMPARE(read.bridges[2].settings.bindAddress, QHostAddress("127.0.0.2"));
    }

    // Each row is one serial line. A '#' or ';' starts a comment only after whitespace or after a
    // closing quote; inside quotes, or glued to the value, it belongs to the value.
    void trailingCommentEndsTheLine_data() {
        QTest::addColumn<QString>("serialLine");
        QTest::addColumn<QString>("serial");
        QTest::newRow("hash after spaces") << "serial = /dev/ttyUSB0   # my adapter"
                                           << "/dev/ttyUSB0";
        QTest::newRow("semicolon after a tab") << "serial = /dev/ttyUSB0\t; rack 3"
                                               << "/dev/ttyUSB0";
        QTest::newRow("after a quoted value") << "serial = \"/dev/ttyS1\" # quoted"
                                              << "/dev/ttyS1";
        QTest::newRow("inside quotes it is the value's") << "serial = \"/dev/odd ;name #1\""
                                                         << "/dev/odd ;name #1";
        QTest::newRow("without whitespace before it is the value's") << "serial = /dev/tty#1;a"
                                                                     << "/dev/tty#1;a";
    }
    void trailingCommentEndsTheLine() {
        QFETCH(QString, serialLine);
        QFETCH(QString, serial);
        // Every other line also ends in a trailing comment: after the section name, after a
        // number, and after a switch behind a tab. A comment that swallowed too much or too little
        // would break the name, port or keepNul check.
        ConfigText config("[lab]   ; the bench supply\n" + serialLine +
                          "\ntcp-port = 7001 # first of the rack\nkeep-nul = true\t# why\n");
        const TConfigFile read = ReadConfigFile(config.Path());
        QCOMPARE(read.errors, QStringList());
        QCOMPARE(read.bridges.size(), 1);
        QCOMPARE(read.bridges[0].name, QString("lab"));
        QCOMPARE(read.bridges[0].settings.serial, serial);
        QCOMPARE(read.bridges[0].settings.tcpPort, 7001);
        QVERIFY(read.bridges[0].settings.keepNul);
    }

    // A file made only of comments, including a commented-out section, yields no bridges and no
    // error.
    void fileWithoutBridgesIsValid() {
        ConfigText config("# every bridge commented out\n# [lab]\n# serial = ttyUSB0\n");
        const TConfigFile read = ReadConfigFile(config.Path());
        QCOMPARE(read.errors, QStringList());
        QVERIFY(read.bridges.isEmpty());
    }

    // Each row's expected strings start with ":line:"; the test function puts the file's path in
    // front of each. The list is compared whole, so both the count and the order of faults matter.
    void faultsAreReportedWithFileLineSectionAndKey_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("errors");
        const QString ok = "serial = loop://\ntcp-port = 7000\n";
        QTest::newRow("unknown key") << "[a]\n" + ok + "bauds = 9600\n"
                                     << QStringList{":4: [a] unknown key \"bauds\""};
        QTest::newRow("malformed value")
            << "[a]\n" + ok + "baud = 49\n"
            << QStringList{":4: [a] baud takes a whole rate from 50 to 4000000, not \"49\""};
        QTest::newRow("tcp port out of range")
            << "[a]\nserial = loop://\ntcp-port = 70000\n[b]\nserial = loop://\ntcp-port = 0\n"
            << QStringList{":3: [a] tcp-port must be 1 to 65535, not \"70000\"",
                           ":6: [b] tcp-port must be 1 to 65535, not \"0\""};
        QTest::newRow("tcp port not a number")
            << "[a]\nserial = loop://\ntcp-port = http\n"
            << QStringList{":3: [a] tcp-port takes a whole number, not \"http\""};
        QTest::newRow("missing serial and tcp-port")
            << "[a]\nbaud = 9600\n"
            << QStringList{":1: [a] serial is missing", ":1: [a] tcp-port is missing"};
        QTest::newRow("empty value") << "[a]\nserial =\ntcp-port = 7000\n"
                                     << QStringList{":2: [a] serial has no value"};
        QTest::newRow("key given twice")
            << "[a]\n" + ok + "serial = loop://\n"
            << QStringList{":4: [a] serial is given twice (first at line 2)"};
        QTest::newRow("section given twice")
            << "[a]\n" + ok + "[a]\n" + ok
            << QStringList{":4: [a] is given twice (first at line 1)"};
        QTest::newRow("key outside any section")
            << "serial = loop://\n[a]\n" + ok
            << QStringList{":1: serial is outside any [section]; a section names a bridge (before "
                           "the first one only the API's keys: api, api-port, api-bind, api-key, "
                           "api-key-file, api-state-dir, api-name, api-friendly-name, "
                           "api-plaintext)"};
        QTest::newRow("an API key in a section")
            << "[a]\n" + ok + "api-port = 6053\n"
            << QStringList{":4: [a] unknown key \"api-port\""};
        // A bad global key is reported without a "[section]" part, since it comes before any
        // section.
        QTest::newRow("API port out of range")
            << "api = yes\napi-port = 0\n[a]\n" + ok
            << QStringList{":2: api-port must be a TCP port from 1 to 65535, not \"0\""};
        // A file with no sections is valid in itself, so only the duplicate is reported.
        QTest::newRow("API key given twice")
            << "api = yes\napi = no\n"
            << QStringList{":2: api is given twice (first at line 1)"};
        QTest::newRow("plaintext with a key")
            << "api = yes\napi-plaintext = yes\napi-key = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
            << QStringList{":1: api-plaintext does not go with api-key or api-key-file"};
        // Three base64 characters carry 18 bits, which is two whole bytes, hence "holds 2 bytes".
        QTest::newRow("a key that is none")
            << "api-key = abc\n"
            << QStringList{":1: api-key takes base64 of 32 bytes: the encryption key holds 2 bytes, "
                           "not 32"};
        QTest::newRow("an API name that is no host name")
            << "api-name = Attic Radios\n"
            << QStringList{":1: api-name \"Attic Radios\" is no ESPHome device's name: lower-case "
                           "letters, digits and hyphens only, no hyphen first or last"};
        // Home Assistant's ESPHome integration takes no longer name.
        QTest::newRow("an API name longer than ESPHome's")
            << "api-name = attic-radios-and-the-workshop-bench\n"
            << QStringList{":1: api-name \"attic-radios-and-the-workshop-bench\" is 35 characters "
                           "long; an ESPHome device's name has at most 31"};
        QTest::newRow("two Z-Wave proxies")
            << "api = yes\n[a]\n" + ok + "api-proxy = zwave\n[b]\nserial = /dev/ttyS1\n"
               "tcp-port = 7001\napi-proxy = zwave\n"
            << QStringList{":9: [b] api-proxy zwave is taken by [a]: the API has one Z-Wave proxy"};
        // No api-port is given, so the clash with 6053 shows the API's default port.
        QTest::newRow("a bridge on the API's port")
            << "api = yes\n[a]\nserial = loop://\ntcp-port = 6053\n"
            << QStringList{":4: [a] tcp-port 6053 is the API's port (api-port)"};
        QTest::newRow("a proxy of no kind")
            << "[a]\n" + ok + "api-proxy = serial:usb\n"
            << QStringList{":4: [a] api-proxy takes serial:ttl, serial:rs232, serial:rs485, zwave "
                           "or none, not \"serial:usb\""};
        QTest::newRow("line that is no key")
            << "[a]\n" + ok + "baud 9600\n"
            << QStringList{":4: \"baud 9600\" is neither a [section] nor a key = value line"};
        QTest::newRow("section without a name")
            << "[ ]\n" + ok << QStringList{":1: a section needs a name: \"[ ]\""};
        QTest::newRow("same TCP port and address")
            << "[a]\n" + ok + "bind = 127.0.0.1\n[b]\nserial = /dev/ttyS1\ntcp-port = 7000\n"
            << QStringList{":7: [b] tcp-port 7000 is also the TCP port of [a] on the same address"};
        // The fault sits on the tls-key line, 4. In the next row it moves to the tls-cert line, 5,
        // where the unreadable file is named with the system's reason.
        QTest::newRow("TLS key without its certificate")
            << "[a]\n" + ok + "tls-key = /nonexistent/bridge.key\n"
            << QStringList{":4: [a] TLS: TLS needs a certificate file"};
        QTest::newRow("TLS files that cannot be read")
            << "[a]\n" + ok + "tls-key = /nonexistent/bridge.key\ntls-cert = /nonexistent/bridge.pem\n"
            << QStringList{":5: [a] TLS: cannot read the certificate file /nonexistent/bridge.pem "
                           "(No such file or directory)"};
        QTest::newRow("a switch's value lists every spelling taken")
            << "[a]\n" + ok + "keep-nul = enabled\n"
            << QStringList{":4: [a] keep-nul takes true or false (or yes/no, on/off, 1/0), not "
                           "\"enabled\""};
        // A fault between two keys of one section is reported once, on the section's header line.
        QTest::newRow("the client authority with connect-out: refused once, naming tls-ca")
            << "[a]\nserial = loop://\nconnect-out = h:1\ntls-client-ca = /nonexistent/ca.pem\n"
            << QStringList{":1: [a] tls-client-ca cannot go with connect-out, which accepts no "
                           "client to check: tls-ca names the authority that vouches for the "
                           "server"};
        QTest::newRow("two bridges on one console log")
            << "[a]\n" + ok + "console-log = /nonexistent/logs/../logs/line.log\n[b]\n" +
                   "serial = /dev/ttyS1\ntcp-port = 7001\nconsole-log = /nonexistent/logs/line.log\n"
            << QStringList{":8: [b] console-log /nonexistent/logs/line.log is the console-log "
                           "file of [a] already: each bridge records to a file of its own"};
        QTest::newRow("one bridge's capture is another's console log")
            << "[a]\n" + ok + "capture = /nonexistent/both.log\n[b]\n" +
                   "serial = /dev/ttyS1\ntcp-port = 7001\nconsole-log = /nonexistent/both.log\n"
            << QStringList{":8: [b] console-log /nonexistent/both.log is the capture file of [a] "
                           "already: each bridge records to a file of its own"};
        QTest::newRow("one bridge's capture and console log on one file")
            << "[a]\n" + ok + "capture = /nonexistent/both.log\nconsole-log = /nonexistent/both.log\n"
            << QStringList{":1: [a] capture and console-log cannot write to the same file: their "
                           "lines could not be told apart"};
        // Reading goes on past the first fault, so the bad number in [a] and the unknown key in
        // [b] are both reported, each with its own line.
        QTest::newRow("errors in several sections are all reported")
            << "[a]\nserial = loop://\ntcp-port = x\n[b]\nserial = loop://\ntcp-port = "
               "7000\ncolour = red\n"
            << QStringList{":3: [a] tcp-port takes a whole number, not \"x\"",
                           ":7: [b] unknown key \"colour\""};
    }
    // Every row holds at least one fault.
    void faultsAreReportedWithFileLineSectionAndKey() {
        QFETCH(QString, text);
        QFETCH(QStringList, errors);
        ConfigText config(text);
        const TConfigFile read = ReadConfigFile(config.Path());
        QStringList expected;
        // The path is joined straight to ":line:", with no space.
        for (const QString &error : errors)
            expected << config.Path() + error;
        QCOMPARE(read.errors, expected);
        // One fault anywhere yields no bridges at all, not even from the sections that were valid.
        QVERIFY(read.bridges.isEmpty());
    }

    // A key that does nothing beside the others is warned of, as the command line warns of its
    // option; the file is taken all the same.
    void keysThatDoNothingAreWarned_data() {
        // Each row gives keys added to a valid section [a] and the warning they should raise; a
        // warning, unlike an error, still lets the bridge be taken.
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("warning");
        const QString gateway = "modbus-gateway = true\n";
        QTest::newRow("when-busy, gateway") << gateway + "when-busy = share\n"
                                            << "when-busy does nothing with modbus-gateway, which "
                                               "serves up to 16 clients at once";
        QTest::newRow("backlog, gateway") << gateway + "backlog = 4\n"
                                          << "backlog does nothing with modbus-gateway, which gives "
                                             "a client only the answers to its own requests";
        QTest::newRow("pack-gap, gateway") << gateway + "pack-gap = auto\n"
                                           << "pack-gap does nothing with modbus-gateway, which "
                                              "ends each answer at the line's inter-frame gap "
                                              "itself";
        QTest::newRow("console-log, gateway")
            << gateway + "console-log = /nonexistent/meter.log\n"
            << "console-log does nothing with modbus-gateway, whose line speaks binary frames, "
               "not text: capture records them";
        QTest::newRow("console-log-max-mib alone")
            << "console-log-max-mib = 8\n" << "console-log-max-mib does nothing without console-log";
        QTest::newRow("announce, connect-out")
            << "connect-out = h:1\nannounce = zwave\n"
            << "announce does nothing with connect-out, which listens for no one";
        QTest::newRow("rts, rs485") << "rs485 = rts-on-send\nrts = on\n"
                                    << "rts does nothing with rs485, which drives RTS itself";
        QTest::newRow("modbus-timeout alone")
            << "modbus-timeout = 500\n" << "modbus-timeout does nothing without modbus-gateway";
    }
    void keysThatDoNothingAreWarned() {
        QFETCH(QString, keys);
        QFETCH(QString, warning);
        // A section with connect-out gets no tcp-port line: such a bridge needs none, as [b] in
        // wordsAreTakenInAnyCase also shows.
        ConfigText config("[a]\nserial = loop://\n" +
                          (keys.contains("connect-out") ? QString() : "tcp-port = 7000\n") + keys);
        const TConfigFile read = ReadConfigFile(config.Path());
        QCOMPARE(read.errors, QStringList());
        QCOMPARE(read.bridges.size(), 1);
        // Warnings name the file and section but carry no line number, unlike errors.
        QCOMPARE(read.warnings, QStringList{config.Path() + ": [a] " + warning});
    }

    // The keys before the first section are the API's; a section named [api] is a bridge.
    void globalKeysSetTheApi() {
        // The five global keys come before the first section. [api] is only a bridge's name, and
        // its api-proxy is read as a bridge key.
        ConfigText config("api = yes\napi-port = 7053\napi-bind = 127.0.0.1\napi-name = attic\n"
                          "api-key-file = /etc/quaylink/api-key\n"
                          "[api]\nserial = loop://\ntcp-port = 7000\napi-proxy = serial:rs485\n"
                          "[b]\nserial = /dev/ttyS1\ntcp-port = 7001\n");
        const TConfigFile read = ReadConfigFile(config.Path());
        QCOMPARE(read.errors, QStringList());
        QCOMPARE(read.warnings, QStringList());
        QVERIFY(read.api.enabled);
        QCOMPARE(read.api.port, 7053);
        QCOMPARE(read.api.bindAddress, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(read.api.name, QStringLiteral("attic"));
        QCOMPARE(read.api.keyFile, QStringLiteral("/etc/quaylink/api-key"));
        QCOMPARE(read.bridges.size(), 2);
        QCOMPARE(read.bridges[0].name, QStringLiteral("api"));
        QCOMPARE(read.bridges[0].settings.apiProxy, TApiProxyKind::SerialRs485);
        // A bridge without api-proxy keeps None.
        QCOMPARE(read.bridges[1].settings.apiProxy, TApiProxyKind::None);

        // A proxy without the API does nothing: said, and taken.
        ConfigText alone("[a]\nserial = loop://\ntcp-port = 7000\napi-proxy = zwave\n");
        const TConfigFile without = ReadConfigFile(alone.Path());
        QCOMPARE(without.bridges.size(), 1);
        // The proxy is kept, but a warning tied to the section says the API is off.
        QCOMPARE(without.warnings, QStringList{alone.Path() + ": [a] api-proxy does nothing "
                                                              "without the global key api = yes"});
    }

    // Words are taken in any case, in a file as on the command line; names as written.
    void wordsAreTakenInAnyCase() {
        // Switches and enumerated words are written here in mixed case. [b] dials out, so it needs
        // no tcp-port.
        ConfigText config("[a]\nserial = loop://\ntcp-port = 7000\nparity = EVEN\n"
                          "flow = XonXoff\ndtr = On\nwhen-busy = SHARE\npack-gap = Auto\n"
                          "rs485 = RTS-After-Send\nkeep-nul = Yes\nannounce = ZWave\n"
                          "announce-name = Stick ONE\n"
                          "[b]\nserial = loop://\nconnect-out = h:1\nconnect-when = DATA\n");
        const TConfigFile read = ReadConfigFile(config.Path());
        QCOMPARE(read.errors, QStringList());
        QCOMPARE(read.bridges.size(), 2);
        const TBridgeSettings &a = read.bridges[0].settings;
        QCOMPARE(a.line.parity, QSerialPort::EvenParity);
        QCOMPARE(a.line.flow, QSerialPort::SoftwareControl);
        QVERIFY(a.line.dtr);
        QCOMPARE(a.access.whenBusy, TAccessSettings::WhenBusy::Share);
        QVERIFY(a.pack.gapAuto);
        QCOMPARE(a.rs485.rts, TRs485Settings::Rts::AfterSend);
        QVERIFY(a.keepNul);
        // The profile word is stored lower-cased, while announce-name below keeps its case.
        QCOMPARE(a.announce.profiles, QStringList{"zwave"});
        QCOMPARE(a.announce.name, "Stick ONE");
        QCOMPARE(read.bridges[1].settings.dialOut.when, TDialOutSettings::When::Data);
    }

    void oneDeviceUnderTwoNamesIsRefused() {
        // The same pseudo-terminal by its path and through a link: one device, two bridges.
        TestPty pty;
        QVERIFY(pty.IsOpen());
        TestLink link;
        link.PointAt(pty.SlavePath());
        ConfigText config(QStringLiteral("[a]\nserial = %1\ntcp-port = 7000\n"
                                         "[b]\nserial = %2\ntcp-port = 7001\n")
                              .arg(pty.SlavePath(), link.Path()));
        const TConfigFile read = ReadConfigFile(config.Path());
        QCOMPARE(read.errors,
                 QStringList{config.Path() +
                             QStringLiteral(":5: [b] serial %1 is the device of [a] already (%2)")
                                 .arg(link.Path(), pty.SlavePath())});
    }

    // openssl makes two self-signed P-256 certificates, each with its own unencrypted key, valid
    // for two days, so a matching and a mismatched pair can be built.
    void tlsFilesAreProvedBeforeTheFileIsTaken() {
        // A working pair is taken; a certificate with another certificate's key is refused.
        const QString openssl = QStandardPaths::findExecutable("openssl");
        if (openssl.isEmpty())
            QSKIP("needs openssl (scripts/deps.sh installs it)");
        QTemporaryDir dir;
        for (const QString &name : {QStringLiteral("one"), QStringLiteral("two")})
            QCOMPARE(QProcess::execute(openssl,
                                       {"req", "-x509", "-days", "2", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                        dir.filePath(name + ".key"), "-out",
                                        dir.filePath(name + ".pem"), "-subj", "/CN=" + name}),
                     0);
        const QString section = QStringLiteral("[a]\nserial = loop://\ntcp-port = 7000\n"
                                               "tls-cert = %1\ntls-key = %2\n");
        ConfigText good(section.arg(dir.filePath("one.pem"), dir.filePath("one.key")));
        const TConfigFile read = ReadConfigFile(good.Path());
        // On failure the message prints every error, one per line.
        QVERIFY2(read.errors.isEmpty(), qPrintable(read.errors.join(u'\n')));
        QCOMPARE(read.bridges.size(), 1);

        ConfigText mismatched(section.arg(dir.filePath("one.pem"), dir.filePath("two.key")));
        const TConfigFile refused = ReadConfigFile(mismatched.Path());
        QCOMPARE(refused.errors.size(), 1);
        // The fault sits on the tls-cert line, 4. Only the prefix is checked; the rest of the TLS
        // reason is not pinned.
        QVERIFY2(refused.errors[0].startsWith(mismatched.Path() + ":4: [a] TLS: "),
                 qPrintable(refused.errors[0]));
        QVERIFY(refused.bridges.isEmpty());
    }

    void unreadableFileIsAnError() {
        // A file that cannot be opened gives one error: its path, then the reason in parentheses,
        // which is not pinned here.
        const TConfigFile read = ReadConfigFile("/nonexistent/quaylink.conf");
        QCOMPARE(read.errors.size(), 1);
        QVERIFY2(read.errors[0].startsWith("/nonexistent/quaylink.conf: cannot be read ("),
                 qPrintable(read.errors[0]));
    }
};

// The slots run under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstConfigFile)
#include "tst_configfile.moc"

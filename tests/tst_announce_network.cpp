// The announcements as the programs that look for them see them, between the two hosts of an
// MdnsLan (network namespaces, each with a D-Bus and an Avahi daemon of the test's own): the real
// service in A; avahi-browse and python-zeroconf (Home Assistant's library) in B. Multicast never
// reaches the machine's own interfaces.
#include "dnssd.h"
#include "mdnslan.h"
#include "servicerun.h"
#include "testpty.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// The calling thread in another network namespace for its life, then back; processes started
// meanwhile are born there.
class InNamespace {
public:
    // Opens two namespace files: the thread's own, kept so it can return, and the named one under
    // /run/netns. It joins the named one with setns, which moves only the calling thread. entered_
    // is true only when both opens and the setns succeed; otherwise the thread stays where it was.
    // The target descriptor is closed at once because the thread keeps its namespace without it.
    explicit InNamespace(const QString &name) {
        // thread-self rather than self: setns moved this thread alone, so this thread's namespace
        // is the one to come back to. O_CLOEXEC keeps the descriptor out of processes started
        // while the thread is inside.
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(qPrintable("/run/netns/" + name), O_RDONLY | O_CLOEXEC);
        // The && order matters: setns is tried only when both descriptors opened, so a missing
        // namespace never calls setns with -1.
        entered_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    // Goes back only if the constructor got in, so a failed entry never calls setns on the home
    // descriptor; that descriptor is closed in every case where it was opened.
    ~InNamespace() {
        if (entered_)
            ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0)
            ::close(home_);
    }
    // Callers must check this before starting anything: false means the thread is still in its
    // original namespace and a child would be born there.
    bool Entered() const { return entered_; }

private:
    // Descriptor of the namespace the thread was in at construction; -1 when it could not be
    // opened.
    int home_ = -1;
    bool entered_ = false;
};

// One service as dnssd_browse.py prints it, one JSON object per line: service type, instance name,
// port, and the TXT record as a JSON object of key and value strings.
struct Found {
    QString type, name;
    int port = 0;
    QJsonObject txt;
};
} // namespace

class TstAnnounceNetwork : public QObject {
    Q_OBJECT

    std::unique_ptr<MdnsLan> lan_;

    // What zeroconf in B finds of these types within a few seconds.
    QList<Found> Zeroconf(const QStringList &types) {
        // Runs the browse script inside B. Its arguments are "3" and then the wanted types, and
        // the run is given 30000 ms.
        const MdnsLan::Result browse =
            lan_->Run(MdnsLan::B, "/usr/bin/python3",
                      QStringList{QUAYLINK_SOURCE_DIR "/tests/dnssd_browse.py", "3"} + types, 30000);
        // A failing script is only warned about: whatever lines it printed are still parsed, so
        // the assertions decide what a partial result means.
        if (browse.exitCode != 0)
            qWarning().noquote() << "dnssd_browse.py:" << browse.err;
        QList<Found> found;
        // Each line that is not a JSON object parses to an empty object and is skipped. This
        // includes the empty piece after the final newline.
        for (const QString &line : browse.out.split('\n')) {
            const QJsonObject service = QJsonDocument::fromJson(line.toUtf8()).object();
            if (!service.isEmpty())
                found.append({service["type"].toString(), service["name"].toString(),
                              service["port"].toInt(), service["txt"].toObject()});
        }
        return found;
    }

    // What avahi-browse in B resolves of one type: its parsable lines of resolved services.
    QStringList AvahiBrowse(const QString &type) {
        // -r resolves each service, -p prints parsable ';'-separated fields, and -t ends the run
        // after the current list instead of waiting for changes.
        const MdnsLan::Result browse =
            lan_->Run(MdnsLan::B, "avahi-browse", {"-rpt", type}, 30000);
        QStringList resolved;
        // In parsable output only resolved entries start with '='. The '+' lines for services seen
        // and the '-' lines for services removed are dropped.
        for (const QString &line : browse.out.split('\n'))
            if (line.startsWith("="))
                resolved.append(line);
        return resolved;
    }

    // Linear search where the first match of type and name wins. The pointer goes into the
    // caller's list, so it is valid only while that list lives. Returns nullptr when nothing
    // matches.
    static const Found *Named(const QList<Found> &found, const QString &type, const QString &name) {
        for (const Found &service : found)
            if (service.type == type && service.name == name)
                return &service;
        return nullptr;
    }

    // Browses until the service of that type and name is there (present) or gone; bounded.
    bool Eventually(const QString &type, const QString &name, bool present) {
        // At most six attempts, each a full script run, so a record that never shows up fails
        // after six browses rather than hanging.
        for (int attempt = 0; attempt < 6; ++attempt) {
            // One browse that agrees with present ends the wait. For present == false this means a
            // single browse that misses the name counts as gone.
            if ((Named(Zeroconf({type}), type, name) != nullptr) == present)
                return true;
        }
        return false;
    }

    std::unique_ptr<ServiceRun> StartService(const QString &config) {
        // Entering A only around the construction makes the service process start inside A. The
        // destructor of inA brings this thread back before the pointer is returned. A failed entry
        // gives nullptr, which the callers' QVERIFY(service) turns into a failure.
        InNamespace inA(lan_->Namespace(MdnsLan::A));
        if (!inA.Entered())
            return nullptr;
        return std::make_unique<ServiceRun>(config);
    }

    // A connection made inside A to the bridge's port there.
    int ConnectInA(quint16 port) {
        // The socket is made in a short-lived thread that enters A, because a socket belongs to
        // the namespace it was created in. The descriptor stays valid for the whole process, so
        // connect on this thread reaches A's loopback, and the test's main thread never changes
        // namespace.
        int fd = -1;
        std::thread inside([&] {
            InNamespace inA(lan_->Namespace(MdnsLan::A));
            if (inA.Entered())
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        });
        // The join must come before fd is read: the lambda writes fd by reference.
        inside.join();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect closes the socket and returns -1. So does a failed namespace entry,
        // which left fd at -1. Callers can therefore test fd >= 0 alone.
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    }

private slots:
    void initTestCase() {
        // The order of checks: a build without DNS-SD or a non-root run is a skip, while a missing
        // tool below is a failure with an install hint.
        if (!platform::DnsSdAvailable())
            QSKIP("this build has no DNS-SD (the plain-Qt variant)");
        if (::geteuid() != 0)
            QSKIP("needs root to make network namespaces");
        // A tool counts as present when it is found in /usr/bin or /bin, or when the name as
        // written is an existing path. The second case covers "/usr/bin/python3".
        for (const char *tool : {"avahi-browse", "/usr/bin/python3"})
            if (QStandardPaths::findExecutable(tool, {"/usr/bin", "/bin"}).isEmpty() &&
                !QFile::exists(tool))
                QFAIL(qPrintable(QStringLiteral("needs %1: scripts/deps.sh installs it").arg(tool)));
        // Make returns an empty string on success and the failure's text otherwise. Every test
        // function below uses the one lan_ made here.
        lan_ = std::make_unique<MdnsLan>();
        if (const QString failure = lan_->Make(); !failure.isEmpty())
            QFAIL(qPrintable(failure));
        // The service in A finds its bus here.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", lan_->BusAddress(MdnsLan::A).toUtf8());
    }

    void cleanupTestCase() { lan_.reset(); }

    // Every profile's records as both browsers resolve them; a name taken is renamed.
    void everyProfileAsTheBrowsersSeeIt() {
        TestPty radio, plain;
        auto service = StartService(QStringLiteral(
            "[radio]\nserial = %1\ntcp-port = 7301\n"
            "announce = zwave,zigbee:ezsp\nannounce-name = Stick\n"
            "announce-serial = QL-TEST-0001\n"
            "[plain]\nserial = %2\ntcp-port = 7302\nrfc2217 = true\nannounce = iostream\n"
            // Stick is taken for _zwave._tcp only: its iostream keeps the name.
            "[twin]\nserial = loop://\ntcp-port = 7303\nannounce = iostream,zwave\n"
            "announce-name = Stick\n"
            // Reached from this host alone: announced nowhere.
            "[local]\nserial = loop://\ntcp-port = 7304\nbind = 127.0.0.1\nannounce = zwave\n"
            "announce-name = Local\n")
                                        .arg(radio.SlavePath(), plain.SlavePath()));
        // Null means namespace A could not be entered, so nothing below would run in the right
        // place.
        QVERIFY(service);
        QVERIFY2(service->WaitForLine("\\[radio\\] DNS-SD: announced as \"Stick\" .*", 20000),
                 qPrintable(service->Output()));
        // [radio] announces zwave and zigbee, so Stick is held for _zwave._tcp and
        // _zigbee-coordinator._tcp but not for _iostream._tcp. [twin]'s zwave record must be
        // renamed while its iostream record keeps Stick.
        QVERIFY2(service->WaitForLine("\\[twin\\] DNS-SD: the name \"Stick\" is taken on the "
                                      "network for _zwave._tcp; announcing it as \"Stick #2\".*",
                                      10000),
                 qPrintable(service->Output()));
        QVERIFY2(service->WaitForLine("\\[twin\\] DNS-SD: announced as \"Stick #2\" \\(_zwave\\._tcp, .*",
                                      10000),
                 qPrintable(service->Output()));
        QVERIFY2(service->WaitForLine("\\[twin\\] DNS-SD: announced as \"Stick\" \\(_iostream\\._tcp, .*",
                                      10000),
                 qPrintable(service->Output()));
        QVERIFY2(service->WaitForLine("\\[local\\] DNS-SD: not announced: the bridge listens on "
                                      "127\\.0\\.0\\.1 only, which no other host reaches .*",
                                      10000),
                 qPrintable(service->Output()));
        // [plain] has no announce-name, so only the "plain on " prefix of its made-up name is
        // matched.
        QVERIFY(service->WaitForLine("\\[plain\\] DNS-SD: announced as \"plain on .*", 10000));
        // The radios need every byte: their profile passes NULs on, and says so once.
        QCOMPARE(service->Output().count("[radio] NUL bytes from the line are passed on"), 1);
        // A mixed list names its radio alone.
        QVERIFY2(service->Output().contains("[twin] NUL bytes from the line are passed on: announce "
                                            "zwave is for a radio"),
                 qPrintable(service->Output()));
        // The line status differs by profile: [radio]'s announce list names radios, so NULs are
        // kept; [plain] announces iostream only, so they are dropped.
        QVERIFY(service->BridgeStatus("radio")["line"].toObject()["text"].toString().endsWith("NUL kept"));
        QVERIFY(service->BridgeStatus("plain")["line"].toObject()["text"].toString().endsWith("NUL dropped"));

        // A single zeroconf run covers all three types. Each result is logged so a failing
        // comparison below can be read against what was found.
        const QList<Found> found =
            Zeroconf({"_iostream._tcp", "_zwave._tcp", "_zigbee-coordinator._tcp"});
        for (const Found &f : found)
            qInfo().noquote() << "zeroconf:" << f.type << f.name << f.port
                              << QJsonDocument(f.txt).toJson(QJsonDocument::Compact);
        // The _iostream._tcp Stick must be [twin]'s, port 7303, because [radio] announces no
        // iostream.
        const Found *iostream = Named(found, "_iostream._tcp", "Stick");
        QVERIFY2(iostream, "no _iostream._tcp Stick");
        QCOMPARE(iostream->port, 7303);
        QCOMPARE(iostream->txt["provider"].toString(), "quaylink");
        QCOMPARE(iostream->txt["devicetype"].toString(), "serial");
        QCOMPARE(iostream->txt["gensiostack"].toString(), "tcp");
        // Renaming is per type: [twin]'s iostream record must not have become Stick #2 as well.
        QVERIFY(!Named(found, "_iostream._tcp", "Stick #2"));
        QVERIFY(!Named(found, "_zwave._tcp", "Local"));
        // [plain]'s name has an unknown tail, so it is found by prefix; if several matched, the
        // last would win.
        const Found *raw = nullptr;
        for (const Found &f : found)
            if (f.type == "_iostream._tcp" && f.name.startsWith("plain on "))
                raw = &f;
        QVERIFY2(raw, "no _iostream._tcp for [plain]");
        QCOMPARE(raw->port, 7302);
        // rfc2217 = true shows in gensiostack as a telnet(rfc2217) layer over tcp.
        QCOMPARE(raw->txt["gensiostack"].toString(), "telnet(rfc2217),tcp");
        QVERIFY(!raw->txt.contains("idVendor")); // a pty is no USB adapter
        // Same name, two ports: Stick on 7301 is [radio], Stick #2 on 7303 is [twin].
        const Found *zwave = Named(found, "_zwave._tcp", "Stick");
        QVERIFY2(zwave, "no _zwave._tcp Stick");
        QCOMPARE(zwave->port, 7301);
        const Found *twin = Named(found, "_zwave._tcp", "Stick #2");
        QVERIFY2(twin, "no _zwave._tcp Stick #2");
        QCOMPARE(twin->port, 7303);
        // The zigbee TXT carries the radio type from "zigbee:ezsp" and the serial number from
        // announce-serial.
        const Found *zigbee = Named(found, "_zigbee-coordinator._tcp", "Stick");
        QVERIFY2(zigbee, "no _zigbee-coordinator._tcp Stick");
        QCOMPARE(zigbee->port, 7301);
        QCOMPARE(zigbee->txt["radio_type"].toString(), "ezsp");
        QCOMPARE(zigbee->txt["serial_number"].toString(), "QL-TEST-0001");

        // Avahi's own browser resolves the same records, address included.
        const QStringList zigbeeLines = AvahiBrowse("_zigbee-coordinator._tcp");
        // The other two types are browsed only so their lines appear in the log; only the zigbee
        // lines are asserted.
        for (const QString &line : zigbeeLines + AvahiBrowse("_iostream._tcp") + AvahiBrowse("_zwave._tcp"))
            qInfo().noquote() << "avahi-browse:" << line;
        // Only [radio] announces _zigbee-coordinator._tcp, so exactly one resolved line is
        // expected.
        QCOMPARE(zigbeeLines.size(), 1);
        // In avahi-browse's parsable form the fields are ';'-separated and TXT items are quoted.
        // The checks cover name, type and domain, A's address followed by port 7301, and the two
        // TXT items.
        QVERIFY2(zigbeeLines[0].contains(";Stick;_zigbee-coordinator._tcp;local;") &&
                     zigbeeLines[0].contains(";" + lan_->Address(MdnsLan::A) + ";7301;") &&
                     zigbeeLines[0].contains("\"radio_type=ezsp\"") &&
                     zigbeeLines[0].contains("\"serial_number=QL-TEST-0001\""),
                 qPrintable(zigbeeLines[0]));

        // Operators see each announcement.
        const QJsonArray announcements = service->BridgeStatus("twin")["announcements"].toArray();
        // [twin] has one entry per announced type, in the order of its announce list: iostream
        // first, then the renamed zwave.
        QCOMPARE(announcements.size(), 2);
        QCOMPARE(announcements[0]["type"].toString(), "_iostream._tcp");
        QCOMPARE(announcements[0]["state"].toString(), "announced");
        QCOMPARE(announcements[0]["text"].toString(), "announced as Stick");
        QCOMPARE(announcements[1]["type"].toString(), "_zwave._tcp");
        QCOMPARE(announcements[1]["state"].toString(), "renamed");
        QCOMPARE(announcements[1]["text"].toString(), "renamed to Stick #2");
        // The status command prints one "[section] type: text" line per announcement,
        // newline-terminated, which is why the expected text ends in \n.
        const ServiceRun::Result status = service->Command({"status"});
        QVERIFY2(status.out.contains("[radio] _zigbee-coordinator._tcp: announced as Stick\n"),
                 qPrintable(status.out));
        QVERIFY2(status.out.contains("[twin] _zwave._tcp: renamed to Stick #2\n"),
                 qPrintable(status.out));
    }

    // The record goes with the device, comes back with it, and goes when the service stops.
    void followsTheDeviceAndTheService() {
        // The service is given the link's path, not the pty's. The device can then vanish and come
        // back under the same path, and the pty sits in a unique_ptr so it can be replaced.
        auto radio = std::make_unique<TestPty>();
        TestLink link;
        link.PointAt(radio->SlavePath());
        auto service = StartService(
            QStringLiteral("[zw]\nserial = %1\ntcp-port = 7311\nannounce = zwave\n"
                           "announce-name = Follower\n")
                .arg(link.Path()));
        QVERIFY(service);
        QVERIFY2(service->WaitForLine("\\[zw\\] DNS-SD: announced as \"Follower\" .*", 20000),
                 qPrintable(service->Output()));
        // Visibility from B is confirmed first, so the disappearance checked later proves a
        // withdrawal.
        QVERIFY(Eventually("_zwave._tcp", "Follower", true));

        // Hanging up the pty and removing the link makes the device both fail and disappear. The
        // service must then withdraw the record.
        radio->Hangup();
        QFile::remove(link.Path());
        QVERIFY2(service->WaitForLine("\\[zw\\] DNS-SD: announcement withdrawn .*", 10000),
                 qPrintable(service->Output()));
        QVERIFY(Eventually("_zwave._tcp", "Follower", false));
        // The section's only announcement keeps an entry whose state becomes "withdrawn"; it is
        // not removed.
        QCOMPARE(service->BridgeStatus("zw")["announcements"].toArray().at(0)["state"].toString(),
                 "withdrawn");

        // A new pty behind the same link path: the service must reopen it by itself and announce
        // again without a restart.
        radio = std::make_unique<TestPty>();
        link.PointAt(radio->SlavePath());
        QVERIFY2(service->WaitForLine("\\[zw\\] UART\\(.*\\) \\.\\. reopened .*", 10000),
                 qPrintable(service->Output()));
        QVERIFY(Eventually("_zwave._tcp", "Follower", true));

        // Destroying the ServiceRun ends the service, and B must stop seeing the record.
        service.reset();
        QVERIFY(Eventually("_zwave._tcp", "Follower", false));
    }

    // A reload that changes the announcement announces anew; one that removes the bridge
    // withdraws it. A Zigbee adapter without a serial number refuses to start.
    void reloadsAndRefusals() {
        // [nonumber] is a pty with no serial number of its own and no announce-serial, which a
        // zigbee announcement needs.
        TestPty radio, unnumbered;
        // The shared [zw] text means the reload below changes only announce-name and drops
        // [nonumber].
        const QString bridge =
            QStringLiteral("[zw]\nserial = %1\ntcp-port = 7331\nannounce = zwave\n").arg(radio.SlavePath());
        auto service = StartService(bridge + "announce-name = Before\n" +
                                    QStringLiteral("[nonumber]\nserial = %1\ntcp-port = 7332\n"
                                                   "announce = zigbee:ezsp\n")
                                        .arg(unnumbered.SlavePath()));
        QVERIFY(service);
        QVERIFY2(service->WaitForLine("\\[zw\\] DNS-SD: announced as \"Before\" .*", 20000),
                 qPrintable(service->Output()));
        // The refusal names the pty path. It is regex-escaped for WaitForLine because the path and
        // the parentheses would otherwise act as pattern syntax.
        const QString refusal =
            QStringLiteral("announce zigbee:ezsp needs the adapter's serial number, and %1 has none "
                           "(it is no USB adapter with one): give announce-serial")
                .arg(unnumbered.SlavePath());
        QVERIFY2(service->WaitForLine("\\[nonumber\\] " + QRegularExpression::escape(refusal)),
                 qPrintable(service->Output()));
        // The same text must appear as the reason in the bridge's cannot_start status.
        QCOMPARE(service->BridgeStatus("nonumber")["cannot_start"].toObject()["reason"].toString(),
                 refusal);

        // Rewrite replaces the config file and the reload command makes the service read it; exit
        // code 0 means the command was accepted.
        service->Rewrite(bridge + "announce-name = After\n");
        QCOMPARE(service->Command({"reload"}).exitCode, 0);
        QVERIFY2(service->WaitForLine("\\[zw\\] DNS-SD: announced as \"After\" .*", 20000),
                 qPrintable(service->Output()));
        // The new name must appear and the old one must go. They are checked separately, each with
        // its own bounded browse loop.
        QVERIFY(Eventually("_zwave._tcp", "After", true));
        QVERIFY(Eventually("_zwave._tcp", "Before", false));

        // An empty config removes every section, so [zw]'s record must be withdrawn.
        service->Rewrite(QString());
        QCOMPARE(service->Command({"reload"}).exitCode, 0);
        QVERIFY(Eventually("_zwave._tcp", "After", false));
    }

    // No daemon at the start: one line, the bridge serves, and the record follows the daemon.
    void waitsForTheDaemon() {
        // A's daemon is stopped before the service starts, so the service first meets no daemon at
        // all.
        lan_->StopAvahi(MdnsLan::A);
        TestPty radio;
        auto service = StartService(
            QStringLiteral("[late]\nserial = %1\ntcp-port = 7321\nannounce = zigbee:znp\n"
                           "announce-name = Late\nannounce-serial = QL-LATE\n")
                .arg(radio.SlavePath()));
        QVERIFY(service);
        QVERIFY2(service->WaitForLine("\\[late\\] DNS-SD: no daemon to announce with .*", 10000),
                 qPrintable(service->Output()));
        // While waiting, the single announcement's status text says there is no daemon.
        QCOMPARE(service->BridgeStatus("late")["announcements"].toArray().at(0)["text"].toString(),
                 "no DNS-SD daemon");
        // The connection has to be made from inside A, where the bridge listens, which is what
        // ConnectInA does.
        const int fd = ConnectInA(7321);
        QVERIFY(fd >= 0);
        QTcpSocket client;
        // QTcpSocket takes over the connected descriptor, so the bridge is driven with plain Qt
        // I/O.
        QVERIFY(client.setSocketDescriptor(fd));
        client.write("served");
        QVERIFY(QTest::qWaitFor([&] { return radio.Received() == "served"; }, 5000));
        // A radio's frames reach the client whole, NULs included.
        const QByteArray frame("\x00\x1a\xc0\x00", 4);
        // The frame starts with a NUL and holds another. A zigbee announcement makes the profile
        // keep NULs, so all 4 bytes must arrive unchanged.
        QVERIFY(radio.Write(frame));
        QByteArray got;
        // Data may come in pieces, so each poll appends what is there until at least 4 bytes are
        // in hand.
        QVERIFY(QTest::qWaitFor([&] { return (got += client.readAll()).size() >= 4; }, 5000));
        QCOMPARE(got, frame);

        // StartAvahi returns an empty string on success, so any text here is its failure.
        QCOMPARE(lan_->StartAvahi(MdnsLan::A), QString());
        QVERIFY2(service->WaitForLine("\\[late\\] DNS-SD: announced as \"Late\" .*", 20000),
                 qPrintable(service->Output()));
        QVERIFY(Eventually("_zigbee-coordinator._tcp", "Late", true));
        // Only one "no daemon" line for the first absence, however long the wait.
        QCOMPARE(service->Output().count("DNS-SD: no daemon"), 1);

        // A daemon that goes and comes back (a restart, an upgrade) gets the records again.
        lan_->StopAvahi(MdnsLan::A);
        // A second loss must log a second "no daemon" line, so the count moves from 1 to 2.
        QVERIFY2(QTest::qWaitFor(
                     [&] { return service->Output().count("[late] DNS-SD: no daemon") == 2; }, 10000),
                 qPrintable(service->Output()));
        QCOMPARE(lan_->StartAvahi(MdnsLan::A), QString());
        // The daemon's return must give a second announcement line and a record B can browse
        // again.
        QVERIFY(QTest::qWaitFor(
            [&] { return service->Output().count("[late] DNS-SD: announced as \"Late\"") == 2; },
            20000));
        QVERIFY(Eventually("_zigbee-coordinator._tcp", "Late", true));
    }
};

// A test main without a GUI application object; the moc include supplies the meta-object code for
// the Q_OBJECT class in this .cpp.
QTEST_GUILESS_MAIN(TstAnnounceNetwork)
#include "tst_announce_network.moc"

// The ESPHome native API's announcement as Home Assistant's discovery sees it, between the two
// hosts of an MdnsLan: a stand-in for the API's front (esphomepublisher, driving
// TEsphomeAnnouncer from a listener of its own) or the program itself with its API in A,
// python-zeroconf (the library Home Assistant browses with) and Z-Wave JS in B. Multicast never
// reaches the machine's own interfaces.
#include "dnssd.h"
#include "headlessbridge.h"
#include "mdnslan.h"
#include "nodescripts.h"
#include "platform.h"
#include "reporting.h"
#include "testpty.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <optional>
#include <unistd.h>

namespace {
const QString Type = QStringLiteral("_esphomelib._tcp");

struct Found {
    QString name;
    int port = 0;
    QStringList addresses;
    QJsonObject txt;
};

// A publisher in host A and what it has said.
class Publisher {
public:
    Publisher(const MdnsLan &lan, const QStringList &arguments,
              const QString &program = QStringLiteral(QUAYLINK_ESPHOME_PUBLISHER)) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        lan.Start(process_, MdnsLan::A, program, arguments);
    }
    ~Publisher() { Stop(); }

    // Waits (bounded) for a line matching pattern.
    bool WaitForLine(const QString &pattern, int timeoutMs = 15000) {
        const QRegularExpression line(QStringLiteral("^") + pattern + QStringLiteral("$"),
                                      QRegularExpression::MultilineOption);
        return QTest::qWaitFor(
            [&] {
                output_ += QString::fromLocal8Bit(process_.readAll());
                return line.match(output_).hasMatch();
            },
            timeoutMs);
    }
    // Waits (bounded) until text was said count times.
    bool WaitForCount(const QString &text, int count, int timeoutMs = 15000) {
        return QTest::qWaitFor(
            [&] {
                output_ += QString::fromLocal8Bit(process_.readAll());
                return output_.count(text) >= count;
            },
            timeoutMs);
    }
    // Ends it as a service manager would (SIGTERM), bounded; true when it left on its own.
    bool Stop() {
        if (process_.state() == QProcess::NotRunning)
            return true;
        process_.terminate();
        const bool ended = process_.waitForFinished(10000);
        if (!ended) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        output_ += QString::fromLocal8Bit(process_.readAll());
        return ended && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }
    QString Output() const { return output_; }
    // A line on its standard input ("stop", "start").
    void Say(const QByteArray &command) { process_.write(command + '\n'); }

private:
    QProcess process_;
    QString output_;
};
} // namespace

class TstEsphomeNetwork : public QObject {
    Q_OBJECT

    std::unique_ptr<MdnsLan> lan_;

    // The _esphomelib._tcp services zeroconf in B resolves within a few seconds.
    QList<Found> Zeroconf() {
        const MdnsLan::Result browse =
            lan_->Run(MdnsLan::B, "/usr/bin/python3",
                      {QUAYLINK_SOURCE_DIR "/tests/dnssd_browse.py", "3", Type}, 30000);
        if (browse.exitCode != 0)
            qWarning().noquote() << "dnssd_browse.py:" << browse.err;
        QList<Found> found;
        for (const QString &line : browse.out.split('\n')) {
            const QJsonObject service = QJsonDocument::fromJson(line.toUtf8()).object();
            if (service.isEmpty())
                continue;
            QStringList addresses;
            for (const QJsonValue &address : service["addresses"].toArray())
                addresses.append(address.toString());
            found.append({service["name"].toString(), service["port"].toInt(), addresses,
                          service["txt"].toObject()});
            qInfo().noquote() << "zeroconf:" << line;
        }
        return found;
    }

    static std::optional<Found> Named(const QList<Found> &found, const QString &name) {
        for (const Found &service : found)
            if (service.name == name)
                return service;
        return std::nullopt;
    }

    // Browses until the service of that name is there (present) or gone, and gives what was
    // found last; bounded.
    std::optional<Found> Eventually(const QString &name, bool present) {
        std::optional<Found> service;
        for (int attempt = 0; attempt < 6; ++attempt) {
            service = Named(Zeroconf(), name);
            if (service.has_value() == present)
                break;
        }
        return service;
    }

    // What Home Assistant's ESPHome discovery takes from a record: the MAC it keys the device on
    // (lower-case hex, no colons), whether to ask for a key, and the name it shows.
    static void CheckAsHomeAssistantReadsIt(const Found &service, bool encrypted) {
        const QString mac = platform::HostMac().toLower().remove(':');
        QCOMPARE(service.txt["mac"].toString(), mac);
        QCOMPARE(service.txt["version"].toString(), QuaylinkVersion);
        QCOMPARE(service.txt["platform"].toString(), QStringLiteral("host"));
        QCOMPARE(service.txt["network"].toString(), QStringLiteral("ethernet"));
        QCOMPARE(service.txt.contains("api_encryption"), encrypted);
        if (encrypted)
            QCOMPARE(service.txt["api_encryption"].toString(),
                     QStringLiteral("Noise_NNpsk0_25519_ChaChaPoly_SHA256"));
    }

private slots:
    void initTestCase() {
        if (!platform::DnsSdAvailable())
            QSKIP("this build has no DNS-SD (the plain-Qt variant)");
        if (::geteuid() != 0)
            QSKIP("needs root to make network namespaces");
        if (!QFile::exists("/usr/bin/python3"))
            QFAIL("needs /usr/bin/python3 and python3-zeroconf: scripts/deps.sh installs them");
        lan_ = std::make_unique<MdnsLan>();
        if (const QString failure = lan_->Make(); !failure.isEmpty())
            QFAIL(qPrintable(failure));
    }

    void cleanupTestCase() { lan_.reset(); }

    // On while the API listens, with the items Home Assistant reads; gone when it stops and back
    // when it listens again; back with the same MAC after a restart of the program, without
    // api_encryption once no key is set.
    void announcedWhileTheApiListens() {
        auto publisher = std::make_unique<Publisher>(
            *lan_, QStringList{"--name", "quaylink-gw1", "--friendly-name", "Workshop – Küche",
                               "--key"});
        QVERIFY2(publisher->WaitForLine("DNS-SD: announced as \"quaylink-gw1\" \\(_esphomelib\\._tcp, "
                                        "port 6053\\) .*"),
                 qPrintable(publisher->Output()));
        std::optional<Found> service = Eventually("quaylink-gw1", true);
        QVERIFY2(service, "no _esphomelib._tcp quaylink-gw1");
        QCOMPARE(service->port, 6053);
        QCOMPARE(service->addresses, QStringList{lan_->Address(MdnsLan::A)});
        QCOMPARE(service->txt["friendly_name"].toString(), QStringLiteral("Workshop – Küche"));
        CheckAsHomeAssistantReadsIt(*service, true);
        if (QTest::currentTestFailed())
            return;

        // The program stays; its API stops and starts again.
        publisher->Say("stop");
        QVERIFY2(publisher->WaitForLine("DNS-SD: announcement of _esphomelib\\._tcp withdrawn .*"),
                 qPrintable(publisher->Output()));
        QVERIFY(!Eventually("quaylink-gw1", false));
        publisher->Say("start");
        QVERIFY2(publisher->WaitForCount("DNS-SD: announced as \"quaylink-gw1\"", 2),
                 qPrintable(publisher->Output()));
        QVERIFY(Eventually("quaylink-gw1", true));

        QVERIFY2(publisher->Stop(), qPrintable(publisher->Output()));
        QVERIFY(!Eventually("quaylink-gw1", false));

        publisher = std::make_unique<Publisher>(*lan_, QStringList{"--name", "quaylink-gw1"});
        QVERIFY2(publisher->WaitForLine("DNS-SD: announced as \"quaylink-gw1\" .*"),
                 qPrintable(publisher->Output()));
        service = Eventually("quaylink-gw1", true);
        QVERIFY2(service, "no _esphomelib._tcp quaylink-gw1 after the restart");
        QVERIFY(!service->txt.contains("friendly_name"));
        CheckAsHomeAssistantReadsIt(*service, false);
    }

    // The program with its API on a Z-Wave stick: Home Assistant's discovery finds the API
    // under the name and MAC of its DeviceInfo, with api_encryption since a key is set, and the
    // same MAC after a restart; Z-Wave JS lists the Z-Wave proxy as esphome://HOST:PORT.
    void theProgramAnnouncesItsApi() {
        TestPty stick;
        const QString key = QString::fromLatin1(QByteArray(32, '\x5a').toBase64());
        const QStringList arguments{"--headless", "--serial", stick.SlavePath(), "--tcp-port",
                                    "4011", "--api", "--api-proxy", "zwave", "--api-port", "16060",
                                    "--api-name", "quaylink-stick", "--api-key", key};
        auto program =
            std::make_unique<Publisher>(*lan_, arguments, HeadlessBridge::Executable());
        const QString announced = QStringLiteral("DNS-SD: announced as \"quaylink-stick\" "
                                                 "\\(_esphomelib\\._tcp, port 16060\\) .*");
        QVERIFY2(program->WaitForLine(announced), qPrintable(program->Output()));
        std::optional<Found> service = Eventually("quaylink-stick", true);
        QVERIFY2(service, "no _esphomelib._tcp quaylink-stick");
        QCOMPARE(service->port, 16060);
        CheckAsHomeAssistantReadsIt(*service, true);
        if (QTest::currentTestFailed())
            return;

        if (const QString missing = nodescripts::Missing(); !missing.isEmpty())
            QFAIL(qPrintable(missing));
        const MdnsLan::Result found =
            lan_->Run(MdnsLan::B, QStringLiteral("node"),
                      {nodescripts::Script(QStringLiteral("zwave-discover.cjs"))}, 30000,
                      nodescripts::Environment());
        QVERIFY2(found.exitCode == 0, qPrintable(found.out + found.err));
        const QString url =
            QStringLiteral("esphome://%1.local:16060").arg(lan_->HostName(MdnsLan::A));
        QVERIFY2(found.out.trimmed().split('\n').last().contains(u'"' + url + u'"'),
                 qPrintable(found.out + found.err));

        QVERIFY2(program->Stop(), qPrintable(program->Output()));
        QVERIFY(!Eventually("quaylink-stick", false));
        program = std::make_unique<Publisher>(*lan_, arguments, HeadlessBridge::Executable());
        QVERIFY2(program->WaitForLine(announced), qPrintable(program->Output()));
        service = Eventually("quaylink-stick", true);
        QVERIFY2(service, "no _esphomelib._tcp quaylink-stick after the restart");
        CheckAsHomeAssistantReadsIt(*service, true);
    }

    // A name another device has is renamed, and said; a listener on loopback alone is announced
    // nowhere, and says why.
    void takenNamesAndLoopback() {
        Publisher first(*lan_, {"--name", "twin", "--port", "16053"});
        QVERIFY2(first.WaitForLine("DNS-SD: announced as \"twin\" .*"), qPrintable(first.Output()));
        Publisher second(*lan_, {"--name", "twin", "--port", "16054"});
        QVERIFY2(second.WaitForLine("DNS-SD: the name \"twin\" is taken on the network for "
                                    "_esphomelib\\._tcp; announcing it as \"twin #2\" .*"),
                 qPrintable(second.Output()));
        QVERIFY2(second.WaitForLine("DNS-SD: announced as \"twin #2\" \\(_esphomelib\\._tcp, port "
                                    "16054\\) .*"),
                 qPrintable(second.Output()));
        Publisher local(*lan_, {"--name", "local", "--port", "16055", "--bind", "127.0.0.1"});
        QVERIFY2(local.WaitForLine("DNS-SD: _esphomelib\\._tcp not announced: the API listens on "
                                   "127\\.0\\.0\\.1 only, which no other host reaches .*"),
                 qPrintable(local.Output()));

        const QList<Found> found = Zeroconf();
        const std::optional<Found> twin = Named(found, "twin"), renamed = Named(found, "twin #2");
        QVERIFY2(twin && renamed, "not both twins");
        QCOMPARE(twin->port, 16053);
        QCOMPARE(renamed->port, 16054);
        QVERIFY(!Named(found, "local"));
    }
};

QTEST_GUILESS_MAIN(TstEsphomeNetwork)
#include "tst_esphome_network.moc"

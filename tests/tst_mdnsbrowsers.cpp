// The programs home-automation users find their radios with, browsing from a second host of
// the test's own: Z-Wave JS lists a _zwave._tcp responder as tcp://HOST:PORT, and
// zigbee-herdsman resolves mdns://zigbee-coordinator to its address, port and radio type, as
// Quaylink announces them.
#include "headlessbridge.h"
#include "mdnslan.h"
#include "nodescripts.h"
#include "testpty.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {
// The last line a discovery script printed, as JSON (the libraries log above it).
QJsonObject LastLine(const QString &out) {
    const QStringList lines = out.trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last().toUtf8()).object();
}
} // namespace

class TstMdnsBrowsers : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<MdnsLan> lan_;
    // The device of the bridge that announces.
    std::unique_ptr<TestPty> stick_;

    // Host A's record for a bridge on port with that announcement profile ("zwave",
    // "zigbee:RADIO"), kept while the process runs: Quaylink bridging a pty in host A announces it.
    QString Publish(QProcess &publisher, const QString &profile, quint16 port) {
        stick_ = std::make_unique<TestPty>();
        const QString name =
            profile.startsWith("zigbee:") ? QStringLiteral("zigbee on gw1") : QStringLiteral("zwave on gw1");
        publisher.setProcessChannelMode(QProcess::MergedChannels);
        lan_->Start(publisher, MdnsLan::A, HeadlessBridge::Executable(),
                    {"--headless", "--serial", stick_->SlavePath(), "--tcp-port",
                     QString::number(port), "--announce", profile, "--announce-name", name,
                     "--announce-serial", "QL-TEST-0001"});
        QByteArray said;
        const bool established = QTest::qWaitFor(
            [&] {
                said += publisher.readAll();
                return said.contains("DNS-SD: announced as");
            },
            15000);
        return established ? QString() : "quaylink: " + QString::fromLocal8Bit(said);
    }

    MdnsLan::Result Browse(const QString &script) {
        return lan_->Run(MdnsLan::B, QStringLiteral("node"), {nodescripts::Script(script)}, 30000,
                         nodescripts::Environment());
    }

    static void End(QProcess &process) {
        process.terminate();
        process.waitForFinished(5000);
    }

private slots:
    void initTestCase() {
        if (const QString missing = nodescripts::Missing(); !missing.isEmpty())
            QFAIL(qPrintable(missing));
        lan_ = std::make_unique<MdnsLan>();
        if (const QString failure = lan_->Make(); !failure.isEmpty())
            QFAIL(qPrintable(failure));
    }

    void cleanupTestCase() { lan_.reset(); }

    void zwaveJsListsTheResponderAsTcpUrl() {
        QProcess publisher;
        const QString failure = Publish(publisher, QStringLiteral("zwave"), 4001);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        const MdnsLan::Result found = Browse("zwave-discover.cjs");
        QVERIFY2(found.exitCode == 0, qPrintable(found.out + found.err));
        // The SRV target, a name: Z-Wave JS leaves resolving it to the system (nss-mdns).
        const QJsonArray ports = LastLine(found.out).value("ports").toArray();
        qInfo("Z-Wave JS lists %s",
              qPrintable(QJsonDocument(ports).toJson(QJsonDocument::Compact)));
        QVERIFY2(
            ports.contains(QStringLiteral("tcp://%1.local:4001").arg(lan_->HostName(MdnsLan::A))),
            qPrintable(found.out));
        End(publisher);
    }

    void zigbeeHerdsmanResolvesTheCoordinator_data() {
        QTest::addColumn<QString>("radio");
        QTest::addColumn<QString>("adapter");
        // Home Assistant's radio names; zigbee-herdsman maps two of them to its drivers' names.
        QTest::newRow("znp") << QStringLiteral("znp") << QStringLiteral("zstack");
        QTest::newRow("ezsp") << QStringLiteral("ezsp") << QStringLiteral("ember");
        QTest::newRow("deconz") << QStringLiteral("deconz") << QStringLiteral("deconz");
    }

    void zigbeeHerdsmanResolvesTheCoordinator() {
        QFETCH(QString, radio);
        QFETCH(QString, adapter);
        QProcess publisher;
        const QString failure = Publish(publisher, "zigbee:" + radio, 4002);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        const MdnsLan::Result found = Browse("zigbee-discover.cjs");
        QVERIFY2(found.exitCode == 0, qPrintable(found.out + found.err));
        const QJsonObject answer = LastLine(found.out);
        qInfo("zigbee-herdsman found %s",
              qPrintable(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
        QCOMPARE(answer.value("adapter").toString(), adapter);
        QCOMPARE(answer.value("path").toString(),
                 QStringLiteral("tcp://%1:4002").arg(lan_->Address(MdnsLan::A)));

        // Withdrawn, it is not found: what was found came from the record, not from a cache.
        End(publisher);
        const MdnsLan::Result gone = Browse("zigbee-discover.cjs");
        const QString error = LastLine(gone.out).value("error").toString();
        QVERIFY2(gone.exitCode == 1 && error.contains("not found"),
                 qPrintable(gone.out + gone.err));
        qInfo("withdrawn: %s", qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TstMdnsBrowsers)
#include "tst_mdnsbrowsers.moc"

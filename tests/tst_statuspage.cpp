// The service's web side (--http) as its readers meet it: Prometheus's promtool on /metrics, the
// JSON at /api/status, the allow-list, and the page itself in headless Chromium.
#include "bridgerig.h"
#include "servicerun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

namespace {
QString Section(const QString &name, const QString &serial, quint16 port) {
    return QStringLiteral("[%1]\nserial = %2\ntcp-port = %3\nbind = 127.0.0.1\n")
        .arg(name, serial)
        .arg(port);
}

// The port the service says its page listens on; 0 when it says nothing.
quint16 PagePort(ServiceRun &service) {
    const QRegularExpression line(QStringLiteral("^Status page at http://\\S+:(\\d+)/$"),
                                  QRegularExpression::MultilineOption);
    // The wait only proves the line arrived. The port is then read from all output, and a line
    // that does not fit the stricter pattern also gives an empty capture, which toUInt turns into
    // 0.
    if (!service.WaitForLine(QStringLiteral("Status page at .*")))
        return 0;
    return quint16(line.match(service.Output()).captured(1).toUInt());
}

// Status stays 0 when the request got no HTTP answer at all, for example when it was refused,
// closed or aborted, because the status attribute is then absent. The test rows use 0 to mean "not
// served".
struct Reply {
    int status = 0; // 0: no answer at all
    QByteArray contentType, body;
};

// The host is put into the URL as given, so an IPv6 host must come bracketed, as "[::1]".
Reply Get(quint16 port, const QString &path, const QString &host = QStringLiteral("127.0.0.1")) {
    // Each call has its own manager, so no connection carries over from one request to the next.
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(
        QNetworkRequest(QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(port).arg(path))));
    // qWaitFor runs the event loop for up to 10 s. On timeout, abort ends the reply, so the fields
    // read below come back empty and status is 0.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
        reply->abort();
    Reply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                 reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll()};
    reply->deleteLater();
    return result;
}
} // namespace

// All tests but the per-row ones share the single service started in initTestCase, and its page
// port.
class TstStatusPage : public QObject {
    Q_OBJECT
private:
    // Picked once, so the config written in initTestCase and the client connect in the metrics
    // test use the same port.
    quint16 echoPort_ = FreeTcpPort();
    TestLink gone_; // points nowhere: the device is absent
    std::unique_ptr<ServiceRun> service_;
    // Stays 0 until initTestCase reads it from the service output.
    quint16 page_ = 0;

private slots:
    void initTestCase() {
        service_ = std::make_unique<ServiceRun>(
            Section("echo", "loop://", echoPort_) + Section("gone", gone_.Path(), FreeTcpPort()) +
                // Calls a server that is not there: it listens for no one.
                QStringLiteral("[home]\nserial = loop://\nconnect-out = 127.0.0.1:%1\n")
                    .arg(FreeTcpPort()),
            QStringList{"--http", "127.0.0.1:0"});
        page_ = PagePort(*service_);
        QVERIFY2(page_ != 0, qPrintable(service_->Output()));
    }

    // One round trip of 12345 bytes through the echo bridge, so each direction must count exactly
    // 12345.
    void metricsPassPromtoolAndCountTheBytes() {
        auto client = ConnectClient(echoPort_);
        QVERIFY(client);
        const QByteArray bytes = PatternBytes(12345);
        QVERIFY(WriteFromClient(*client, bytes));
        QCOMPARE(ReadFromClient(*client, bytes.size()), bytes);

        // Metrics are read only after ReadFromClient has all bytes back, so both counters already
        // hold the full count.
        const Reply metrics = Get(page_, "/metrics");
        QCOMPARE(metrics.status, 200);
        // 0.0.4 is the version of the Prometheus text exposition format.
        QVERIFY(metrics.contentType.startsWith("text/plain; version=0.0.4"));
        // Each series is matched with its trailing newline, so a value such as 123450 cannot pass
        // as 12345. Home reports listening 0 because it connects out rather than listening.
        for (const char *series :
             {"quaylink_bytes_total{bridge=\"echo\",direction=\"client_to_line\"} 12345\n",
              "quaylink_bytes_total{bridge=\"echo\",direction=\"line_to_client\"} 12345\n",
              "quaylink_client_connected{bridge=\"echo\"} 1\n",
              "quaylink_admissions_total{bridge=\"echo\"} 1\n",
              "quaylink_device_present{bridge=\"gone\"} 0\n",
              "quaylink_dropped_bytes_total{bridge=\"gone\",reason=\"no_client\"} 0\n",
              "quaylink_listening{bridge=\"echo\"} 1\n", "quaylink_listening{bridge=\"home\"} 0\n",
              "quaylink_echo_bytes_total{bridge=\"echo\"} 0\n",
              "quaylink_echo_failures_total{bridge=\"echo\",reason=\"timeout\"} 0\n"})
            QVERIFY2(metrics.body.contains(series), series);

        // The content checks above run even where promtool is absent; only the lint step is
        // skipped.
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        if (promtool.isEmpty())
            QSKIP("promtool is missing (Debian: prometheus)");
        // The body goes in on stdin. The channels are merged so that any warning counts, and the
        // check passes only on exit code 0 with no output at all.
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(promtool, {"check", "metrics"});
        check.write(metrics.body);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(30000));
        const QByteArray said = check.readAll();
        QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
    }

    // Page and status command are compared by keys and bridge names, not by values, since counters
    // and history can move between the two reads.
    void apiStatusIsTheStatusDocument() {
        const Reply api = Get(page_, "/api/status");
        QCOMPARE(api.status, 200);
        QCOMPARE(api.contentType, "application/json");
        const QJsonObject fromPage = QJsonDocument::fromJson(api.body).object();
        const QJsonObject fromCommand = service_->Status();
        QCOMPARE(fromPage.keys(), fromCommand.keys());
        const QJsonArray pageBridges = fromPage[u"bridges"].toArray();
        // Three bridges, in the order of the initTestCase config, both in the page and in the
        // command document.
        QCOMPARE(pageBridges.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QJsonObject a = pageBridges[i].toObject();
            const QJsonObject b = fromCommand[u"bridges"][i].toObject();
            QCOMPARE(a.keys(), b.keys());
            QCOMPARE(a[u"name"], b[u"name"]);
            // Each bridge carries 60 history entries per direction, whatever traffic it has seen.
            QCOMPARE(a[u"history"][u"line_to_client"].toArray().size(), 60);
        }
        // Unknown paths get 404, not the status page.
        QCOMPARE(Get(page_, "/nothing").status, 404);
    }

    // Status 0 means the service gave a loopback reader no HTTP answer at all.
    void allowListDecidesWhoReads_data() {
        QTest::addColumn<QString>("allow");
        QTest::addColumn<int>("status");
        QTest::newRow("loopback allowed") << "127.0.0.0/8,10.0.0.0/8" << 200;
        QTest::newRow("loopback not allowed") << "10.0.0.0/8" << 0;
    }
    void allowListDecidesWhoReads() {
        QFETCH(QString, allow);
        QFETCH(int, status);
        // Each row starts its own service, so its allow list does not touch the shared one.
        ServiceRun service(Section("echo", "loop://", FreeTcpPort()),
                           {"--http", "127.0.0.1:0", "--http-allow", allow});
        const quint16 page = PagePort(service);
        QVERIFY2(page != 0, qPrintable(service.Output()));
        QCOMPARE(Get(page, "/metrics").status, status);
    }

    // "::" is every address of both families, as for a bridge's --bind; "::1" is that one only.
    void listensOnTheFamiliesItsAddressNames_data() {
        // 200 means served over that family; 0 means no answer.
        QTest::addColumn<QString>("http");
        QTest::addColumn<int>("overIPv4");
        QTest::addColumn<int>("overIPv6");
        QTest::newRow("every address") << "[::]:0" << 200 << 200;
        QTest::newRow("IPv6 loopback") << "[::1]:0" << 0 << 200;
        QTest::newRow("IPv4 loopback") << "127.0.0.1:0" << 200 << 0;
    }
    void listensOnTheFamiliesItsAddressNames() {
        QFETCH(QString, http);
        QFETCH(int, overIPv4);
        QFETCH(int, overIPv6);
        // Binding ::1 shows whether this machine has IPv6 loopback at all. The probe closes at
        // once so it holds no port.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6))
            QSKIP("this machine has no IPv6 loopback (::1)");
        probe.close();
        ServiceRun service(Section("echo", "loop://", FreeTcpPort()), {"--http", http});
        const quint16 page = PagePort(service);
        QVERIFY2(page != 0, qPrintable(service.Output()));
        QCOMPARE(Get(page, "/metrics").status, overIPv4);
        // The bracketed form is needed for an IPv6 host in the URL Get builds.
        QCOMPARE(Get(page, "/metrics", "[::1]").status, overIPv6);
    }

    // The script gets the page URL, the echo port and the two bridge names to look for on the
    // page.
    void pageInChromium() {
        for (const char *needed : {"chromium", "chromedriver"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(needed)).isEmpty())
                QSKIP("chromium and chromium-driver are needed (Debian packages)");
        QProcess browser;
        browser.setProcessChannelMode(QProcess::MergedChannels);
        // Debian's Python, which has python3-selenium, rather than whichever is first on PATH.
        const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        browser.start(python, {QStringLiteral(QUAYLINK_SOURCE_DIR "/tests/statuspage_browser.py"),
                                  QStringLiteral("http://127.0.0.1:%1/").arg(page_),
                                  QString::number(echoPort_), "echo", "gone"});
        // Up to two minutes, since a browser start and page checks take far longer than the HTTP
        // tests.
        QVERIFY(browser.waitForFinished(120000));
        const QByteArray said = browser.readAll();
        // A missing selenium module is found from the script's output and turned into a skip, not
        // a failure.
        if (said.contains("No module named 'selenium'"))
            QSKIP("python3-selenium is missing");
        QVERIFY2(browser.exitCode() == 0, said.constData());
    }
};

QTEST_GUILESS_MAIN(TstStatusPage)
#include "tst_statuspage.moc"

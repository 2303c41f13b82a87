// The API front on the real executable: esphome-client, the npm package Home Assistant's protocol
// is known by, drives a serial proxy of a headless bridge whose line is a pty with the UART
// stand-in and the termios recorder preloaded: the line settings and modem lines reach the
// device, 64 KiB of random bytes go both ways byte for byte, flush and unsubscribe are answered
// and kept, a second client is told what it may do, and clients that fail do no harm. The key:
// given, read from a file only its owner reads, or made once.
#include "apikey.h"
#include "zwavehomeid.h"
#include "bridgerig.h"
#include "headlessbridge.h"
#include "nodescripts.h"
#include "ptytermios.h"
#include "servicerun.h"
#include "testpty.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <asm/termbits.h>

namespace {
// The same key text as the device gets with --api-key, passed to the clients.
const QString Key = QStringLiteral("px7Rb4Jl0TnQ2v8ZkqEw3hYc5sGm9dUa1LfNo6tCiJQ=");
// 65536 bytes per direction for the relay and flush tests.
constexpr qsizetype Bulk = 64 * 1024;

// Only checks that both library names occur somewhere in LD_PRELOAD; the relay test is skipped
// otherwise.
bool StandInsLoaded() {
    const QString preload = qEnvironmentVariable("LD_PRELOAD");
    return preload.contains("uartstandin") && preload.contains("termiosrecorder");
}

// A headless bridge on a pty offering it as a serial proxy, with the stand-ins' records in dir.
struct TProxyHost {
    TProxyHost(const QTemporaryDir &dir, const QStringList &extra) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUAYLINK_UART_RECORD", dir.filePath("uart"));
        environment.insert("QUAYLINK_TERMIOS_RECORD", dir.filePath("termios"));
        tcpPort = FreeTcpPort();
        apiPort = FreeTcpPort();
        bridge = std::make_unique<HeadlessBridge>(
            QStringList{"--serial", pty.SlavePath(), "--tcp-port", QString::number(tcpPort),
                        "--bind", "127.0.0.1", "--baud", "115200", "--api", "--api-bind",
                        "127.0.0.1", "--api-port", QString::number(apiPort),
                        "--api-proxy", "serial:rs232", "--api-state-dir", dir.path()} +
                extra,
            false, environment);
    }
    // Ready means the bridge has printed its "API on port" line; tests check it before connecting.
    bool Ready() { return bridge->WaitForLine(QStringLiteral("API on port")); }
    // The bridge's lines so far, joined, for failure messages and log checks.
    QString Log() { return bridge->Lines().join(u'\n'); }

    // pty is declared before bridge, so it is constructed first and destroyed last: the bridge
    // stops before its line goes away.
    TestPty pty;
    quint16 tcpPort = 0;
    quint16 apiPort = 0;
    std::unique_ptr<HeadlessBridge> bridge;
};

// esphome-client running a scenario of tests/npm/esphome-client-proxy.mjs, its lines as they come.
class TClient {
public:
    // Runs the proxy script with the port, the key ("-" for none) and the scenario words after
    // them.
    TClient(quint16 port, const QString &key, const QStringList &scenario) {
        process_.setProcessEnvironment(nodescripts::Environment());
        process_.start(nodescripts::Node22(),
                       QStringList{nodescripts::Script("esphome-client-proxy.mjs"),
                                   QString::number(port), key} +
                           scenario);
    }
    // Kills the client only if it is still running, then waits up to 5 s.
    ~TClient() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Appends new stdout to out_ and splits the whole buffer on every call. Each call returns all
    // lines seen so far, and a line still being written appears unfinished.
    QStringList Lines() {
        out_ += process_.readAllStandardOutput();
        return QString::fromUtf8(out_).split(u'\n', Qt::SkipEmptyParts);
    }
    // Waits (bounded, running the event loop) for a line that starts with prefix; that line.
    QString WaitFor(const QString &prefix, int timeoutMs = 20000) {
        // found ends as the last matching line in the buffer, since the loop overwrites it. The
        // wait ends early if the client exits.
        QString found;
        WaitUntil(
            [&] {
                for (const QString &line : Lines())
                    if (line.startsWith(prefix))
                        found = line;
                return !found.isEmpty() || process_.state() == QProcess::NotRunning;
            },
            timeoutMs);
        // If the wait ended empty, one more read catches output that arrived as the client exited
        // or at the timeout.
        if (found.isEmpty())
            for (const QString &line : Lines())
                if (line.startsWith(prefix))
                    found = line;
        return found;
    }
    // Stdout lines plus the stderr read now. Stderr is consumed, so a later call does not repeat
    // it.
    QString All() { return Lines().join(u'\n') + QString::fromUtf8(process_.readAllStandardError()); }

private:
    QProcess process_;
    QByteArray out_;
};

// fillRange fills size / 4 words. For Bulk that is 16384 words covering all 65536 bytes.
QByteArray RandomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                          size / qsizetype(sizeof(quint32)));
    return bytes;
}
} // namespace

class TApiFrontTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function, so a missing Node setup skips all of them, including the
    // pure key and home-id tests.
    void init() {
        if (const QString missing = nodescripts::Missing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
    }
    void serialProxyRelaysBothWays_data();
    void serialProxyRelaysBothWays();
    void secondClientIsToldWhatItMay_data();
    void secondClientIsToldWhatItMay();
    void serviceMakesItsKeyAndFollowsAReload();
    void bridgeEndsAnIdleClient();
    void flushWaitsForTheLine_data();
    void flushWaitsForTheLine();
    void lineChangesTheBridgeForbidsAreRefused_data();
    void lineChangesTheBridgeForbidsAreRefused();
    void failingClientsHarmNoOther_data();
    void failingClientsHarmNoOther();
    void homeIdIsReadFromTheControllersAnswer_data();
    void homeIdIsReadFromTheControllersAnswer();
    void keyComesFromItsPlace_data();
    void keyComesFromItsPlace();
};

// Plaintext needs an explicit --api-plaintext, so both rows state how the API runs.
void TApiFrontTest::serialProxyRelaysBothWays_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("encrypted") << true;
    QTest::newRow("plaintext, asked for") << false;
}

void TApiFrontTest::serialProxyRelaysBothWays() {
    QFETCH(bool, encrypted);
    // The line settings and modem lines are read from the preloaded libraries' records, so without
    // them there would be nothing to check.
    if (!StandInsLoaded())
        QSKIP("needs the UART stand-in and the termios recorder preloaded: run through ctest");
    QTemporaryDir dir;
    // Encrypted hosts get the key; the plaintext host must print its warning that anyone reaching
    // the port can drive the lines.
    TProxyHost host(dir, encrypted ? QStringList{"--api-key", Key} : QStringList{"--api-plaintext"});
    QVERIFY2(host.Ready(), qPrintable(host.Log()));
    if (!encrypted)
        QVERIFY2(host.Log().contains("without encryption: anyone who can reach the port can drive "
                                     "the lines"),
                 qPrintable(host.Log()));
    const QByteArray toLine = RandomBytes(Bulk), toClient = RandomBytes(Bulk);
    // Both random blocks must hold a NUL, so the relay is shown to pass zero bytes both ways.
    QVERIFY(toLine.contains('\0') && toClient.contains('\0'));
    // The client reads the bytes it sends to the line from this file and writes what it receives
    // to received.bin in the same directory.
    QFile file(dir.filePath("to-line.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(toLine) == Bulk);
    file.close();

    TClient client(host.apiPort, encrypted ? Key : QStringLiteral("-"),
                   {"relay", dir.path(), QString::number(Bulk)});
    // The info names the proxied port after the pty's file name, with portType 1 for rs232;
    // encryption follows the row.
    QCOMPARE(client.WaitFor("info"),
             QStringLiteral(R"(info {"serial":[{"name":"%1","portType":1}],"encryption":%2,"zwaveFlags":0})")
                 .arg(QFileInfo(host.pty.SlavePath()).fileName(), encrypted ? "true" : "false"));
    QCOMPARE(client.WaitFor("pins"), QStringLiteral("pins 3"));
    QCOMPARE(client.WaitFor("answer"), QStringLiteral("answer 0 0"));
    QVERIFY(!client.WaitFor("subscribed").isEmpty());

    // 9600 8O2 on the device: the pty keeps the rate, odd parity and two stop bits; the
    // recorder the data bits and the parity enable.
    const TermiosState line = host.pty.Line();
    // The device asked for 9600 8O2. The pty can show the rate, CSTOPB and PARODD, while the
    // recorder shows the data bits and PARENB.
    QCOMPARE(line.baud, 9600u);
    QVERIFY(line.cflag & CSTOPB);
    QVERIFY(line.cflag & PARODD);
    const TermiosState asked = LastRecordedTermios(dir.filePath("termios"));
    QCOMPARE(asked.cflag & CSIZE, quint32(CS8));
    QVERIFY(asked.cflag & PARENB);
    // The uart record must show RTS and DTR raised.
    QFile uart(dir.filePath("uart"));
    QVERIFY(uart.open(QIODevice::ReadOnly));
    const QString modemLines = QString::fromLatin1(uart.readAll());
    QVERIFY2(modemLines.contains(" rts 1") && modemLines.contains(" dtr 1"), qPrintable(modemLines));

    // The pty writes its block toward the client, while the line must receive the client's whole
    // block, compared byte for byte after at most 20 s.
    QVERIFY(host.pty.Write(toClient));
    QVERIFY2(WaitUntil([&] { return host.pty.Received().size() >= Bulk; }, 20000),
             qPrintable(QString::number(host.pty.Received().size())));
    QVERIFY(host.pty.Received() == toLine);
    // The client reports the byte count, then its file must equal what the pty wrote.
    QCOMPARE(client.WaitFor("received"), QStringLiteral("received %1").arg(Bulk));
    QFile received(dir.filePath("received.bin"));
    QVERIFY(received.open(QIODevice::ReadOnly));
    QVERIFY(received.readAll() == toClient);
    QCOMPARE(client.WaitFor("flush"), QStringLiteral("flush 0"));
    // Unsubscribed: what the line says now reaches the client no more.
    QCOMPARE(client.WaitFor("answer 1"), QStringLiteral("answer 1 0"));
    // After the unsubscribe, bytes the line sends must not reach the client: "after 0" is the
    // count it received since.
    QVERIFY(!client.WaitFor("unsubscribed").isEmpty());
    QVERIFY(host.pty.Write("late bytes"));
    QCOMPARE(client.WaitFor("after"), QStringLiteral("after 0"));
    QVERIFY2(!client.WaitFor("done").isEmpty(), qPrintable(client.All()));
    QVERIFY2(host.Log().contains(QStringLiteral("/127.0.0.1 (API serial 0)")),
             qPrintable(host.Log()));
}

// Each row sets --when-busy, who holds the line first (a raw TCP client or an API client), and the
// prefix of the second client's answer.
void TApiFrontTest::secondClientIsToldWhatItMay_data() {
    QTest::addColumn<QString>("whenBusy");
    QTest::addColumn<bool>("holderIsApi");
    QTest::addColumn<QString>("answer");
    // A TCP holder is named by its address alone; an API holder also carries "(API serial 0)".
    QTest::newRow("refused, a TCP client holds the line")
        << "refuse" << false << "answer 0 2 the line is busy: 127.0.0.1 holds it";
    QTest::newRow("refused, an API client holds the line")
        << "refuse" << true << "answer 0 2 the line is busy: 127.0.0.1 (API serial 0) holds it";
    QTest::newRow("observes") << "observe" << true
                              << "answer 0 0 observing: the line is 127.0.0.1 (API serial 0)'s, "
                                 "what this client writes is dropped";
    QTest::newRow("shares") << "share" << true
                            << "answer 0 0 sharing the line with 127.0.0.1 (API serial 0)";
}

void TApiFrontTest::secondClientIsToldWhatItMay() {
    QFETCH(QString, whenBusy);
    QFETCH(bool, holderIsApi);
    QFETCH(QString, answer);
    QTemporaryDir dir;
    TProxyHost host(dir, {"--api-key", Key, "--when-busy", whenBusy});
    QVERIFY2(host.Ready(), qPrintable(host.Log()));
    std::unique_ptr<QTcpSocket> tcp;
    std::unique_ptr<TClient> holder;
    if (holderIsApi) {
        // The holding client must get "answer 0 0" before the second client comes.
        holder = std::make_unique<TClient>(host.apiPort, Key, QStringList{"second", "hold"});
        QCOMPARE(holder->WaitFor("answer"), QStringLiteral("answer 0 0"));
    } else {
        // A plain TCP client on the bridge's port holds the line; the bridge log confirms it
        // before the second client starts.
        tcp = ConnectClient(host.tcpPort);
        QVERIFY(tcp);
        QVERIFY(host.bridge->WaitForLine("Client connected"));
    }
    TClient second(host.apiPort, Key, {"second"});
    // Prefix match, so the answer may carry more text after the expected part.
    QVERIFY2(second.WaitFor("answer").startsWith(answer), qPrintable(second.All()));
    QVERIFY2(!second.WaitFor("done").isEmpty(), qPrintable(second.All()));
}

// A service whose file names no key makes one, keeps it and shows it in quaylink status; its
// sections' proxies follow a reload.
void TApiFrontTest::serviceMakesItsKeyAndFollowsAReload() {
    // The state directory is where the service must put the key it makes.
    QTemporaryDir state;
    const quint16 apiPort = FreeTcpPort();
    const QString head = QStringLiteral("api = yes\napi-port = %1\napi-bind = 127.0.0.1\n"
                                        "api-state-dir = %2\n")
                             .arg(apiPort)
                             .arg(state.path());
    const auto section = [](const QString &name, const QString &offers) {
        return QStringLiteral("[%1]\nserial = loop://\ntcp-port = %2\nbind = 127.0.0.1\n"
                              "api-proxy = %3\n")
            .arg(name)
            .arg(FreeTcpPort())
            .arg(offers);
    };
    ServiceRun service(head + section("plc", "serial:rs485"));
    QVERIFY2(service.WaitForControl(), qPrintable(service.Output()));
    // The first start must make the key, keep it in the state directory and say so.
    QVERIFY2(service.WaitForLine("API: a new key was made and kept in .*/api-key; quaylink status "
                                 "shows it"),
             qPrintable(service.Output()));
    // Captures the key and the path shown in parentheses after two spaces in the status output.
    static const QRegularExpression shown(
        QStringLiteral("API key \\(for Home Assistant\\): (\\S+)  \\((.*)\\)"));
    const QRegularExpressionMatch match = shown.match(service.Command({"status"}).out);
    QVERIFY(match.hasMatch());
    const QString key = match.captured(1);
    QCOMPARE(match.captured(2), state.filePath("api-key"));
    // In Qt's permission flags 0x0077 covers every group and other bit, so the kept file must give
    // group and others nothing.
    QCOMPARE(QFileInfo(state.filePath("api-key")).permissions() & 0x0077, QFile::Permissions());

    TClient first(apiPort, key, {"info"});
    QCOMPARE(first.WaitFor("info"),
             QStringLiteral(R"(info {"serial":[{"name":"plc","portType":2}],"encryption":true,"zwaveFlags":0})"));
    // The reload adds [meter] offering serial:ttl. A new client must see both ports, plc as
    // portType 2 and meter as 0, in file order.
    service.Rewrite(head + section("plc", "serial:rs485") + section("meter", "serial:ttl"));
    QCOMPARE(service.Command({"reload"}).exitCode, 0);
    TClient second(apiPort, key, {"info"});
    QCOMPARE(second.WaitFor("info"),
             QStringLiteral(R"(info {"serial":[{"name":"plc","portType":2},{"name":"meter","portType":0}],)"
                            R"("encryption":true,"zwaveFlags":0})"));
    // The key made at the first start is the one kept.
    QVERIFY(service.Command({"status"}).out.contains(key));
}

// The bridge's idle watch ends the proxy's client as any other; the client hears it in an answer
// to its subscription.
void TApiFrontTest::bridgeEndsAnIdleClient() {
    QTemporaryDir dir;
    // The bridge's idle watch is set with --idle-timeout 1; the holding client does nothing after
    // subscribing.
    TProxyHost host(dir, {"--api-key", Key, "--idle-timeout", "1"});
    QVERIFY2(host.Ready(), qPrintable(host.Log()));
    TClient client(host.apiPort, Key, {"second", "hold"});
    QCOMPARE(client.WaitFor("answer"), QStringLiteral("answer 0 0"));
    // Up to 10 s for the second answer on port 0, whose code 2 carries the bridge's reason for
    // ending the client.
    const QString ended = client.WaitFor("answer 0 2", 10000);
    QVERIFY2(ended.startsWith(QStringLiteral("answer 0 2 the bridge %1 ended this client")
                                  .arg(QFileInfo(host.pty.SlavePath()).fileName())),
             qPrintable(client.All() + host.Log()));
    QVERIFY2(host.Log().contains("(API serial 0)"), qPrintable(host.Log()));
}

void TApiFrontTest::flushWaitsForTheLine_data() {
    QTest::addColumn<bool>("lineReads");
    QTest::addColumn<QString>("answer");
    // A line that drains answers "flush 0"; a stuck one answers "flush 3 timeout".
    QTest::newRow("the line drains") << true << "flush 0";
    QTest::newRow("the line is stuck") << false << "flush 3 timeout";
}

void TApiFrontTest::flushWaitsForTheLine() {
    QFETCH(bool, lineReads);
    QFETCH(QString, answer);
    QTemporaryDir dir;
    TProxyHost host(dir, {"--api-key", Key});
    QVERIFY2(host.Ready(), qPrintable(host.Log()));
    // With reading off, the pty takes no bytes, so what the client wrote cannot leave the line and
    // the flush must time out.
    host.pty.SetReading(lineReads);
    TClient client(host.apiPort, Key, {"write-flush", QString::number(Bulk)});
    // Up to 15 s for the flush answer, enough for the stuck row to reach its timeout.
    QCOMPARE(client.WaitFor("flush", 15000), answer);
    // The write-flush scenario writes Bulk bytes of 0x55, so a draining line must have received
    // exactly those.
    if (lineReads)
        QCOMPARE(host.pty.Received(), QByteArray(Bulk, 0x55));
}

void TApiFrontTest::lineChangesTheBridgeForbidsAreRefused_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("tcpHolder");
    QTest::addColumn<QString>("why");
    // Each row sets why the bridge refuses line changes: its RS-485 mode drives RTS, or a TCP
    // client holds the line.
    QTest::newRow("RS-485 drives RTS") << QStringList{"--rs485", "rts-on-send"} << false
                                       << "RS-485 drives RTS";
    QTest::newRow("another client holds the line") << QStringList{} << true
                                                   << "the line is 127.0.0.1's";
}

void TApiFrontTest::lineChangesTheBridgeForbidsAreRefused() {
    QFETCH(QStringList, options);
    QFETCH(bool, tcpHolder);
    QFETCH(QString, why);
    QTemporaryDir dir;
    TProxyHost host(dir, QStringList{"--api-key", Key} + options);
    QVERIFY2(host.Ready(), qPrintable(host.Log()));
    std::unique_ptr<QTcpSocket> tcp;
    if (tcpHolder) {
        tcp = ConnectClient(host.tcpPort);
        QVERIFY(tcp && host.bridge->WaitForLine("Client connected"));
    }
    TClient client(host.apiPort, Key, {"configure"});
    // The client sends line settings and modem lines; both must be refused while the session goes
    // on.
    QCOMPARE(client.WaitFor("pins"), QStringLiteral("pins 0"));
    const QString name = QFileInfo(host.pty.SlavePath()).fileName();
    // The log names the refused settings, the pty and the reason from the row.
    QVERIFY2(host.bridge->WaitForLine(
                 QStringLiteral("API client 127.0.0.1: line settings 9600 baud, 8N1 RTS/CTS for %1 "
                                "refused, the line keeps its settings (%2)")
                     .arg(name, why)),
             qPrintable(host.Log()));
    QVERIFY2(host.Log().contains(QStringLiteral("API client 127.0.0.1: modem lines for %1 refused")
                                     .arg(name)),
             qPrintable(host.Log()));
    // The line keeps the 115200 baud the host was started with.
    QCOMPARE(host.pty.Line().baud, 115200u);
}

void TApiFrontTest::failingClientsHarmNoOther_data() {
    QTest::addColumn<bool>("plaintext");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("logged");
    QTest::newRow("silent") << false << QByteArray() << " left: no hello within 5 s";
    QTest::newRow("plaintext at an encrypting device")
        << false << QByteArray::fromHex("000101")
        << " left: frame begins with 0x00, not 0x01 as encrypted frames do";
    // A length of 100000 as a varint.
    QTest::newRow("frame too long") << true << QByteArray::fromHex("00a08d0601")
                                    << " left: frame of 100000 bytes, more than 65535";
    // A hello, then type 4242: ignored, the connection stays.
    QTest::newRow("unknown message type") << true << QByteArray::fromHex("000001" "00009221")
                                          << ": message type 4242 unknown, ignored";
}

void TApiFrontTest::failingClientsHarmNoOther() {
    QFETCH(bool, plaintext);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, logged);
    QTemporaryDir dir;
    TProxyHost host(dir, plaintext ? QStringList{"--api-plaintext"} : QStringList{"--api-key", Key});
    QVERIFY2(host.Ready(), qPrintable(host.Log()));
    // A raw socket on the API port plays the bad client. In the silent row it sends nothing at
    // all.
    std::unique_ptr<QTcpSocket> bad = ConnectClient(host.apiPort);
    QVERIFY(bad);
    if (!bytes.isEmpty())
        QVERIFY(WriteFromClient(*bad, bytes));
    // Meanwhile a good client is served.
    const QString key = plaintext ? QStringLiteral("-") : Key;
    // A good client must be served while the bad one is connected.
    TClient good(host.apiPort, key, {"second"});
    QCOMPARE(good.WaitFor("answer"), QStringLiteral("answer 0 0"));
    // 8 s leaves room for the 5 s hello wait the silent row depends on.
    QVERIFY2(host.bridge->WaitForLine(QStringLiteral("API client 127.0.0.1") + logged, 8000),
             qPrintable(host.Log()));
    QVERIFY2(!good.WaitFor("done").isEmpty(), qPrintable(good.All()));
    // A plaintext host has no key to get wrong, so those rows end here.
    if (plaintext)
        return;
    // A wrong key is refused, with the reason in the log.
    TClient wrong(host.apiPort, QString(43, u'A') + u'=', {"info"});
    QVERIFY2(wrong.WaitFor("connect failed").contains("EncryptionKeyInvalidError"),
             qPrintable(wrong.All()));
    QVERIFY(host.bridge->WaitForLine(
        "API client 127.0.0.1 left: the client's encryption key is not the device's"));
}

namespace {
// A Serial API frame: SOF, length, the body, its checksum.
QByteArray Frame(const QByteArray &body) {
    // The checksum starts at 0xFF XORed with the length byte, then XORs each body byte. For body
    // 00 20: the length is 3, 0xFF ^ 0x03 = 0xFC, ^ 0x00 = 0xFC, ^ 0x20 = 0xDC, giving 01 03 00 20
    // dc, the request checked below.
    quint8 sum = 0xFF ^ quint8(body.size() + 1);
    for (const char byte : body)
        sum ^= quint8(byte);
    // The length byte counts the body plus the checksum byte, hence body.size() + 1.
    return "\x01" + QByteArray(1, char(body.size() + 1)) + body + QByteArray(1, char(sum));
}
} // namespace

void TApiFrontTest::homeIdIsReadFromTheControllersAnswer_data() {
    QTest::addColumn<QByteArray>("bytes");
    // The left column is the number of bytes that must remain in the buffer after parsing.
    QTest::addColumn<qint64>("homeId"); // -1: none
    QTest::addColumn<qsizetype>("left");
    const QByteArray answer = Frame(QByteArray::fromHex("0120c0ffee0101"));
    QTest::newRow("the answer") << answer << qint64(0xC0FFEE01) << qsizetype(0);
    // A single leading 0x06 before the answer must be passed over.
    QTest::newRow("after the ACK") << "\x06" + answer << qint64(0xC0FFEE01) << qsizetype(0);
    // Flipping the low bit of byte 5 breaks that frame's checksum. The good frame after it must
    // still give the id.
    QByteArray damaged = answer;
    damaged[5] = char(damaged[5] ^ 1);
    QTest::newRow("a damaged one, then a good one")
        << damaged + answer << qint64(0xC0FFEE01) << qsizetype(0);
    QTest::newRow("another function's answer")
        << Frame(QByteArray::fromHex("0115" "5a2d5761766520372e3139")) << qint64(-1) << qsizetype(0);
    // The first 6 bytes alone give no id, and all 6 must stay in the buffer so the rest can
    // complete them.
    QTest::newRow("half of it: kept for the rest")
        << answer.first(6) << qint64(-1) << qsizetype(6);
    // The request frame is no answer: it gives no id and is consumed.
    QTest::newRow("the request itself") << TZWaveHomeId::Request() << qint64(-1) << qsizetype(0);
}

void TApiFrontTest::homeIdIsReadFromTheControllersAnswer() {
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, homeId);
    QFETCH(qsizetype, left);
    // ParseResponse takes the buffer by reference and removes what it has dealt with; the size
    // left is compared with the row.
    const std::optional<quint32> read = TZWaveHomeId::ParseResponse(bytes);
    QCOMPARE(read ? qint64(*read) : qint64(-1), homeId);
    QCOMPARE(bytes.size(), left);
    // The request as the Serial API has it: SOF, length 3, REQ, FUNC_ID_MEMORY_GET_ID, checksum.
    QCOMPARE(TZWaveHomeId::Request().toHex(), QByteArray("01030020dc"));
}

// how selects the key source: the state directory, a key file of a given mode, a file without a
// key, or a key given directly.
void TApiFrontTest::keyComesFromItsPlace_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("error");
    QTest::newRow("made once, then kept") << "state" << "";
    QTest::newRow("key file of its owner") << "file 600" << "";
    QTest::newRow("key file others may read") << "file 644" << "may be read or written by others";
    QTest::newRow("key file with no key") << "bad 600" << "is not base64";
    QTest::newRow("key given, too short") << "short" << "holds 3 bytes, not 32";
}

void TApiFrontTest::keyComesFromItsPlace() {
    QFETCH(QString, how);
    QFETCH(QString, error);
    QTemporaryDir dir;
    TApiSettings settings;
    // With neither key nor keyFile set, the key must be made in stateDir.
    settings.stateDir = dir.filePath("state");
    const QString path = dir.filePath("key");
    if (how.startsWith("file") || how.startsWith("bad")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The bad file holds text that is not base64; the good one holds Key and a newline.
        file.write(how.startsWith("bad") ? "not a key!\n" : (Key + "\n").toLatin1());
        file.close();
        // 644 lets group and others read, which must be refused; 600 is owner-only.
        QVERIFY(file.setPermissions(how.endsWith("644") ? QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ReadGroup | QFile::ReadOther
                                                        : QFile::ReadOwner | QFile::WriteOwner));
        settings.keyFile = path;
    } else if (how == "short") {
        // "AAAA" is 4 base64 characters, which decode to 3 bytes; hence the error "holds 3 bytes,
        // not 32".
        settings.key = QStringLiteral("AAAA");
    }
    const TApiKey key = ResolveApiKey(settings);
    // An empty expected error is contained in any text, so for those rows the key checks below
    // decide.
    QVERIFY2(key.error.contains(error), qPrintable(key.error));
    if (!error.isEmpty()) {
        QVERIFY(key.psk.isEmpty());
        return;
    }
    // A usable key is always 32 bytes.
    QCOMPARE(key.psk.size(), 32);
    if (how == "state") {
        QVERIFY(key.generated);
        // The User flags mirror the owner's bits for the running user, so they are masked off
        // before the mode is compared with owner read and write only.
        const QFileInfo kept(dir.filePath("state/api-key"));
        const QFile::Permissions user = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
        QCOMPARE(kept.permissions() & ~user, QFile::ReadOwner | QFile::WriteOwner);
        // A second resolve must read the kept file: not generated again, with the same bytes and
        // the same text.
        const TApiKey again = ResolveApiKey(settings);
        QVERIFY(!again.generated);
        QCOMPARE(again.psk, key.psk);
        QCOMPARE(again.text, key.text);
    } else {
        // A key file gives back exactly Key, without the newline written after it.
        QCOMPARE(key.text, Key);
    }
}

QTEST_GUILESS_MAIN(TApiFrontTest)
#include "tst_apifront.moc"

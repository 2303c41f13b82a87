// The Modbus TCP gateway with clients nobody here wrote (libmodbus, pymodbus) and a libmodbus
// RTU device on a pseudo-terminal: the answers must be the device's own, as a client speaking
// RTU straight to it gets them; a device that stays silent, garbles its CRC or answers late; a
// full queue; clients that leave; and malformed requests thrown at the real executable.
#include "bridgerig.h"
#include "echosuppressor.h"
#include "headlessbridge.h"
#include "modbusframe.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>

namespace {
const QString Python = QStringLiteral("/usr/bin/python3");

// A libmodbus device (unit 1) on a pseudo-terminal of its own, joined by the test to the near
// terminal, where the bridge or a client speaking RTU sits. Answers pass a fault on their way.
struct DeviceLine {
    enum class Fault { None, Silent, BadCrc, Late };
    enum class Echo { None, Same, Differs };

    explicit DeviceLine(TestPty &near) {
        near.SetSink([this, &near](const char *data, qsizetype size) {
            toDevice.append(data, size);
            // A two-wire adapter hears itself, before the device answers.
            if (echo != Echo::None) {
                QByteArray heard(data, size);
                if (echo == Echo::Differs)
                    heard.front() = char(heard.front() ^ 0x20);
                near.Write(heard);
            }
            device.Write(QByteArray(data, size));
        });
        device.SetSink([this, &near](const char *data, qsizetype size) {
            QByteArray answer(data, size);
            switch (fault) {
            case Fault::None:
                near.Write(answer);
                break;
            case Fault::Silent:
                break;
            case Fault::BadCrc:
                answer.back() = char(answer.back() ^ 0x5A);
                near.Write(answer);
                break;
            case Fault::Late:
                QTimer::singleShot(lateMs, &near, [&near, answer] { near.Write(answer); });
                break;
            }
        });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(MODBUS_DEVICE), {device.SlavePath(), QStringLiteral("1")});
    }
    ~DeviceLine() {
        process.kill();
        process.waitForFinished(5000);
    }
    bool Ready() {
        return WaitUntil([&] { return process.canReadLine(); }, 10000) &&
               process.readLine() == "ready\n";
    }

    TestPty device;
    QProcess process;
    Fault fault = Fault::None;
    Echo echo = Echo::None;
    int lateMs = 0;
    // Every byte sent to the device.
    QByteArray toDevice;
};

// A client program started now; Lines() waits (bounded, with the event loop running) for it to
// end and gives what it printed.
struct Client {
    Client(const QString &program, const QStringList &arguments) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
    }
    QStringList Lines() {
        WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
        return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    }
    QProcess process;
};

std::unique_ptr<Client> LibModbus(quint16 port, const QStringList &ops) {
    return std::make_unique<Client>(
        QStringLiteral(MODBUS_CLIENT),
        QStringList{"tcp", "127.0.0.1", QString::number(port), "1"} + ops);
}

std::unique_ptr<Client> PyModbus(quint16 port, const QStringList &ops) {
    return std::make_unique<Client>(
        Python, QStringList{MODBUS_CLIENT_PY, "127.0.0.1", QString::number(port), "1"} + ops);
}

bool HavePymodbus() {
    return QProcess::execute(Python, {"-c", "import pymodbus.client"}) == 0;
}

// A request as a client sends it.
QByteArray ReadHolding(quint16 transaction, quint16 address, quint16 count, quint8 unit = 1) {
    const char pdu[] = {3, char(address >> 8), char(address), char(count >> 8), char(count)};
    return modbus::TcpFrame(transaction, unit, QByteArrayView(pdu, sizeof pdu));
}

// Reads one answer (header and PDU) from a raw client.
QByteArray ReadAnswer(QTcpSocket &client, int timeoutMs = 10000) {
    WaitUntil([&] { return client.bytesAvailable() >= 7; }, timeoutMs);
    if (client.bytesAvailable() < 7)
        return {};
    const QByteArray head = client.peek(7);
    const int length = quint8(head[4]) << 8 | quint8(head[5]);
    WaitUntil([&] { return client.bytesAvailable() >= 6 + length; }, timeoutMs);
    return client.read(6 + length);
}

// The operations every client does; some fail on the device's side, as they must.
const QStringList Ops = {
    "rc:0:10",     "ri:0:10",  "rh:0:5",     "rr:0:5",
    "wc:4:1",      "rc:0:10",  "wh:10:4242", "rh:8:4",
    "wcs:20:1,0,1,1,0,1,0,0,1", "rc:18:12", "whs:30:1,2,3,65535", "rh:29:6",
    // Beyond the device's 100 registers: exception 2 from the device itself.
    "rh:98:5",     "rr:0:125"};
} // namespace

class TstModbusGateway : public QObject {
    Q_OBJECT
private slots:
    void answersAreTheDevicesOwn_data() {
        QTest::addColumn<QString>("client");
        QTest::newRow("libmodbus") << "libmodbus";
        QTest::newRow("pymodbus") << "pymodbus";
    }
    void answersAreTheDevicesOwn() {
        QFETCH(QString, client);
        if (client == u"pymodbus" && !HavePymodbus())
            QSKIP("pymodbus is missing: run scripts/deps.sh (python3-pymodbus)");
        // An unknown function code only libmodbus can send: the device's exception 1.
        const QStringList ops = client == u"libmodbus" ? Ops + QStringList{"raw:41"} : Ops;

        TestPty direct;
        QStringList straight;
        {
            DeviceLine line(direct);
            QVERIFY(line.Ready());
            Client rtu(QStringLiteral(MODBUS_CLIENT),
                       QStringList{"rtu", direct.SlavePath(), "1"} + ops);
            straight = rtu.Lines();
        }
        QCOMPARE(straight.size(), ops.size());
        QVERIFY(straight.contains("rh:8:4 = 1056 1063 4242 1077"));
        QVERIFY(straight.contains("rh:98:5 = exception 2"));
        QVERIFY(client != u"libmodbus" || straight.contains("raw:41 = c1 01"));

        BridgeRig rig;
        rig.bridge.SetModbusGateway(1000);
        DeviceLine line(rig.pty);
        QVERIFY(line.Ready());
        QVERIFY(rig.Start());
        const auto tcp = client == u"libmodbus" ? LibModbus(rig.port, ops) : PyModbus(rig.port, ops);
        QCOMPARE(tcp->Lines(), straight);
        const TModbusCounters &counters = rig.bridge.ModbusGateway()->Counters();
        QCOMPARE(counters.requests, ops.size());
        QCOMPARE(counters.answers, ops.size());
        QCOMPARE(counters.timeouts + counters.crcErrors + counters.strays + counters.busy, 0);
    }

    void anEchoedRequestIsNeverTakenForTheAnswer_data() {
        QTest::addColumn<QString>("client");
        QTest::addColumn<int>("echo");
        QTest::newRow("libmodbus, echo") << "libmodbus" << int(DeviceLine::Echo::Same);
        QTest::newRow("pymodbus, echo") << "pymodbus" << int(DeviceLine::Echo::Same);
        QTest::newRow("libmodbus, echo that differs")
            << "libmodbus" << int(DeviceLine::Echo::Differs);
    }
    void anEchoedRequestIsNeverTakenForTheAnswer() {
        QFETCH(QString, client);
        QFETCH(int, echo);
        if (client == u"pymodbus" && !HavePymodbus())
            QSKIP("pymodbus is missing: run scripts/deps.sh (python3-pymodbus)");
        const bool same = echo == int(DeviceLine::Echo::Same);
        const QStringList ops = same ? Ops : QStringList{"rh:0:2", "wh:10:4242"};
        BridgeRig rig;
        rig.bridge.SetModbusGateway(same ? 1000 : 300);
        // What the bridge will do with --echo-suppress.
        TEchoSuppressor suppressor;
        const_cast<TModbusGateway *>(rig.bridge.ModbusGateway())->SetEchoSuppressor(&suppressor);
        DeviceLine line(rig.pty);
        line.echo = DeviceLine::Echo(echo);
        QVERIFY(line.Ready());
        QVERIFY(rig.Start());
        const auto tcp =
            client == u"libmodbus" ? LibModbus(rig.port, ops) : PyModbus(rig.port, ops);
        const QStringList lines = tcp->Lines();
        const TModbusCounters &counters = rig.bridge.ModbusGateway()->Counters();
        if (same) {
            // As without echo (answersAreTheDevicesOwn), with every echoed byte taken out.
            QCOMPARE(lines.size(), ops.size());
            QVERIFY(lines.contains("rh:8:4 = 1056 1063 4242 1077"));
            QVERIFY(lines.contains("rh:98:5 = exception 2"));
            QCOMPARE(counters.answers, ops.size());
            QCOMPARE(counters.timeouts + counters.crcErrors + counters.strays, 0);
            QCOMPARE(suppressor.Counters().echoed, line.toDevice.size());
            QCOMPARE(suppressor.Counters().mismatches + suppressor.Counters().timeouts, 0);
        } else {
            // The differing echo is counted and passed on, where the gateway finds it no answer
            // (a frame of its own, or one with the answer that then fails its CRC).
            QCOMPARE(lines.size(), ops.size());
            QCOMPARE(suppressor.Counters().mismatches, ops.size());
            QVERIFY(counters.crcErrors + counters.strays >= ops.size());
            QCOMPARE(counters.answers + counters.timeouts, ops.size());
        }
    }

    void fourClientsAtOnceEachGetTheirOwnAnswers() {
        const bool python = HavePymodbus();
        BridgeRig rig;
        rig.bridge.SetModbusGateway(1000);
        DeviceLine line(rig.pty);
        QVERIFY(line.Ready());
        QVERIFY(rig.Start());
        // Each client writes its own register and reads it back, over and over.
        constexpr int Rounds = 40;
        std::vector<std::unique_ptr<Client>> clients;
        QList<QStringList> expected;
        for (int k = 0; k < 4; ++k) {
            QStringList ops, lines;
            for (int i = 0; i < Rounds; ++i) {
                const QString value = QString::number(k * 1000 + i);
                ops << QStringLiteral("wh:%1:%2").arg(50 + k).arg(value)
                    << QStringLiteral("rh:%1:1").arg(50 + k);
                lines << ops[ops.size() - 2] + " = ok" << ops.back() + " = " + value;
            }
            clients.push_back(k % 2 == 0 || !python ? LibModbus(rig.port, ops)
                                                    : PyModbus(rig.port, ops));
            expected.append(lines);
        }
        for (int k = 0; k < 4; ++k)
            QCOMPARE(clients[k]->Lines(), expected[k]);
        const TModbusCounters &counters = rig.bridge.ModbusGateway()->Counters();
        QCOMPARE(counters.answers, 4 * 2 * Rounds);
        QCOMPARE(counters.timeouts, 0);
    }

    void devicesThatFail_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("lateMs");
        QTest::addColumn<QString>("result");
        QTest::addColumn<qint64>("timeouts");
        QTest::addColumn<qint64>("crcErrors");
        using F = DeviceLine::Fault;
        QTest::newRow("silent") << int(F::Silent) << 300 << 0 << "exception 11" << 1LL << 0LL;
        QTest::newRow("bad CRC") << int(F::BadCrc) << 300 << 0 << "exception 11" << 1LL << 1LL;
        QTest::newRow("answers after 900 ms of 1000")
            << int(F::Late) << 1000 << 900 << "1000 1007" << 0LL << 0LL;
        QTest::newRow("answers after 400 ms of 300")
            << int(F::Late) << 300 << 400 << "exception 11" << 1LL << 0LL;
    }
    void devicesThatFail() {
        QFETCH(int, fault);
        QFETCH(int, timeoutMs);
        QFETCH(int, lateMs);
        QFETCH(QString, result);
        QFETCH(qint64, timeouts);
        QFETCH(qint64, crcErrors);
        BridgeRig rig;
        rig.bridge.SetModbusGateway(timeoutMs);
        DeviceLine line(rig.pty);
        QVERIFY(line.Ready());
        line.fault = DeviceLine::Fault(fault);
        line.lateMs = lateMs;
        QVERIFY(rig.Start());
        QElapsedTimer asked;
        asked.start();
        const auto client = LibModbus(rig.port, {"rh:0:2"});
        QCOMPARE(client->Lines(), QStringList{"rh:0:2 = " + result});
        // The gateway gave the device its whole time.
        QVERIFY2(asked.elapsed() >= std::min(timeoutMs, lateMs > 0 ? lateMs : timeoutMs),
                 qPrintable(QString::number(asked.elapsed())));
        // A late answer that arrives once the time is out is no answer to anything.
        if (lateMs > timeoutMs)
            QVERIFY(WaitUntil([&] { return rig.bridge.ModbusGateway()->Counters().strays == 1; },
                              5000));
        const TModbusCounters &counters = rig.bridge.ModbusGateway()->Counters();
        QCOMPARE(counters.timeouts, timeouts);
        QCOMPARE(counters.crcErrors, crcErrors);
        QCOMPARE(counters.answers, timeouts == 0 ? 1 : 0);
        // The tick says what failed, once.
        rig.bridge.Tick();
        const bool said = std::any_of(rig.view.lines.begin(), rig.view.lines.end(), [](const QString &l) {
            return l.startsWith(QStringLiteral("Modbus gateway: 1 unanswered"));
        });
        QCOMPARE(said, timeouts > 0);
    }

    void aFullQueueAnswersBusyAndALeavingClientsRequestsAreDropped() {
        BridgeRig rig;
        rig.bridge.SetModbusGateway(200);
        DeviceLine line(rig.pty);
        QVERIFY(line.Ready());
        line.fault = DeviceLine::Fault::Silent;
        QVERIFY(rig.Start());
        // One request in hand, 64 waiting, and five more that find the queue full.
        auto flood = ConnectClient(rig.port);
        QVERIFY(flood);
        QByteArray requests;
        for (quint16 t = 1; t <= 70; ++t)
            requests += ReadHolding(t, 0, 1);
        QVERIFY(WriteFromClient(*flood, requests));
        for (quint16 t = 66; t <= 70; ++t)
            QCOMPARE(ReadAnswer(*flood, 150).toHex(),
                     modbus::TcpFrame(t, 1, QByteArray::fromHex("8306")).toHex());
        QCOMPARE(rig.bridge.ModbusGateway()->Counters().busy, 5);
        // Its 64 waiting requests leave with it: the next client's request is the next to go.
        flood->abort();
        flood.reset();
        QVERIFY(WaitUntil([&] { return rig.bridge.ModbusGateway()->Clients() == 0; }, 5000));
        const qsizetype sent = line.toDevice.size();
        line.fault = DeviceLine::Fault::None;
        auto next = ConnectClient(rig.port);
        QVERIFY(next);
        QVERIFY(WriteFromClient(*next, ReadHolding(7, 1, 1)));
        QCOMPARE(ReadAnswer(*next, 2000).toHex(),
                 modbus::TcpFrame(7, 1, QByteArray::fromHex("030203ef")).toHex());
        QCOMPARE(line.toDevice.mid(sent).toHex(),
                 modbus::RtuFrame(1, QByteArray::fromHex("0300010001")).toHex());
    }

    void malformedRequestsEndOnlyTheirConnection_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        const QByteArray pdu = QByteArray::fromHex("0300000001");
        QTest::newRow("length 0") << QByteArray::fromHex("00010000000001") << "length 0, not 2 to 254";
        QTest::newRow("length 1") << QByteArray::fromHex("00010000000101") << "length 1, not 2 to 254";
        QTest::newRow("a request of 300 bytes")
            << QByteArray::fromHex("00010000012d0103") + QByteArray(298, '\1')
            << "length 301, not 2 to 254";
        QTest::newRow("protocol id 1") << QByteArray::fromHex("000100010006") + char(1) + pdu
                                       << "protocol id 1, not 0";
        QTest::newRow("garbage") << QByteArray("\xde\xad\xbe\xef garbage \r\n", 16)
                                 << "protocol id 48879, not 0";
        // A request cut short waits for the rest; nothing of it reaches the line.
        QTest::newRow("truncated request") << ReadHolding(1, 0, 1).first(9) << "";
    }
    void malformedRequestsEndOnlyTheirConnection() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        TestPty near;
        DeviceLine line(near);
        QVERIFY(line.Ready());
        const quint16 port = FreeTcpPort();
        HeadlessBridge bridge({"--serial", near.SlavePath(), "--tcp-port", QString::number(port),
                               "--modbus-gateway"});
        // The start line says it is a gateway, not the raw bridge.
        QVERIFY2(bridge.WaitForLine(QStringLiteral("Modbus TCP gateway(%1) <--> UART(%2) .. started ")
                                        .arg(port)
                                        .arg(near.SlavePath())),
                 qPrintable(bridge.Lines().join(u'\n')));
        auto good = ConnectClient(port);
        auto bad = ConnectClient(port);
        QVERIFY(good && bad);
        QVERIFY(WriteFromClient(*bad, bytes));
        if (!reason.isEmpty()) {
            QVERIFY(WaitUntil([&] { return bad->state() == QAbstractSocket::UnconnectedState; },
                              5000));
            QVERIFY(bridge.WaitForLine(QStringLiteral("Malformed Modbus request :")));
            const QStringList lines = bridge.Lines();
            const auto logged = std::find_if(lines.begin(), lines.end(), [](const QString &l) {
                return l.startsWith(QStringLiteral("Malformed Modbus request :"));
            });
            QVERIFY2(logged->contains(QStringLiteral("/127.0.0.1 (%1) ").arg(reason)), qPrintable(*logged));
        }
        // The other client is served as if nothing happened, and only its request reached the line.
        QVERIFY(WriteFromClient(*good, ReadHolding(9, 2, 1)));
        QCOMPARE(ReadAnswer(*good).toHex(),
                 modbus::TcpFrame(9, 1, QByteArray::fromHex("030203f6")).toHex());
        QCOMPARE(line.toDevice.toHex(),
                 modbus::RtuFrame(1, QByteArray::fromHex("0300020001")).toHex());
    }
};

QTEST_GUILESS_MAIN(TstModbusGateway)
#include "tst_modbusgateway.moc"

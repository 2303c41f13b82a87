// The line beyond the rate: settings from the command line as the device receives them, settings
// a device refuses, the NUL rule, parity changes on an open port, and the client held back at
// about one second of line time.
#include "bridgerig.h"
#include "headlessbridge.h"
#include "platform.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <termios.h>

namespace {
// The real program on a pseudo-terminal, with the termios recorder standing in for a UART
// driver; refusals are the recorder's variables ("QUAYLINK_TERMIOS_REFUSE_RATE=250000").
struct RecordedRun {
    // Builds the child's environment from this process's own, then starts the bridge last. It runs
    // last because pty, dir and port are declared earlier, so they already exist when the body
    // runs. The bridge needs the pty's slave path, the port and the finished environment.
    explicit RecordedRun(const QStringList &arguments, const QStringList &refusals = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // insert replaces any LD_PRELOAD the test itself was started with, so the child preloads
        // the recorder library alone.
        environment.insert("LD_PRELOAD", TermiosRecorderLibrary());
        // The recorder writes what it is asked to set into a file inside the temporary directory,
        // and LastRecordedTermios reads that file back later.
        environment.insert("QUAYLINK_TERMIOS_RECORD", RecordFile());
        // A sanitized program wants its runtime first among the preloads; the order does not
        // matter to either here.
        environment.insert("ASAN_OPTIONS",
                           environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        // Each refusal is split at its first '=': "QUAYLINK_TERMIOS_REFUSE_RATE=250000" becomes
        // the variable QUAYLINK_TERMIOS_REFUSE_RATE with the value 250000.
        for (const QString &refusal : refusals)
            environment.insert(refusal.section(u'=', 0, 0), refusal.section(u'=', 1));
        // The bridge's arguments are the serial path and TCP port, followed by the row's own
        // options. The environment is handed to this process only, not to the test.
        bridge = std::make_unique<HeadlessBridge>(
            QStringList{"--serial", pty.SlavePath(), "--tcp-port", QString::number(port)} +
                arguments,
            false, environment);
    }
    // The record lives in the temporary directory, so it goes away with the run.
    QString RecordFile() const { return dir.filePath("termios"); }

    // Members are destroyed in reverse order, so the bridge goes first, before the port, the
    // directory and the pty it was given.
    TestPty pty;
    QTemporaryDir dir;
    quint16 port = FreeTcpPort();
    std::unique_ptr<HeadlessBridge> bridge;
};

// Whether this test runs with the termios stand-in preloaded (ctest does that), so that a pty
// keeps data bits and parity like a UART.
bool StandInLoaded() { return qEnvironmentVariable("LD_PRELOAD").contains("termiosrecorder"); }

// Sets a refusal of the termios stand-in for as long as it lives.
struct Refusal {
    explicit Refusal(const QString &setting) : name(setting.section(u'=', 0, 0).toLatin1()) {
        qputenv(name, setting.section(u'=', 1).toLatin1());
    }
    // Unsetting on scope exit lets a later start in the same test succeed with the same settings.
    ~Refusal() { qunsetenv(name); }
    QByteArray name;
};

// These are every control-flag bit the recorder's record is compared on: character size, parity
// enable, odd, mark/space, two stop bits and hardware flow.
constexpr quint32 FrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
// What a pseudo-terminal keeps of the frame bits.
constexpr quint32 PtyFrameBits = PARODD | CMSPAR | CSTOPB | CRTSCTS;
// These are the input-flag bits that XON/XOFF flow control sets.
constexpr quint32 SoftwareFlowBits = IXON | IXOFF;
} // namespace

class TstLineSettings : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the options, the expected rate, the full expected control-flag frame and the
    // expected XON/XOFF input bits.
    void commandLineSettingsReachTheDevice_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<quint32>("baud");
        QTest::addColumn<quint32>("frame");
        QTest::addColumn<quint32>("softwareFlow");
        QTest::newRow("no options: 38400 8N1") << QStringList{} << 38400u << quint32(CS8) << 0u;
        QTest::newRow("Modbus RTU 8E1")
            << QStringList{"--baud", "19200", "--parity", "even", "--keep-nul"} << 19200u
            << quint32(CS8 | PARENB) << 0u;
        QTest::newRow("scale 7E1")
            << QStringList{"--baud", "9600", "--data-bits", "7", "--parity", "even"} << 9600u
            << quint32(CS7 | PARENB) << 0u;
        QTest::newRow("console 921600")
            << QStringList{"--baud", "921600"} << 921600u << quint32(CS8) << 0u;
        QTest::newRow("DMX 250000 8N2, a custom rate")
            << QStringList{"--baud", "250000", "--stop-bits", "2"} << 250000u
            << quint32(CS8 | CSTOPB) << 0u;
        QTest::newRow("50 baud 5 bits mark parity, RTS/CTS")
            << QStringList{"--baud",   "50",   "--data-bits", "5",
                           "--parity", "mark", "--flow",      "rtscts"}
            << 50u << quint32(CS5 | PARENB | PARODD | CMSPAR | CRTSCTS) << 0u;
        // The row passes only if the bridge still starts with DTR and RTS asked for on a pty; the
        // frame and rate are checked as usual.
        QTest::newRow("6 bits space parity, XON/XOFF, DTR and RTS on a pty")
            << QStringList{"--baud", "4000000", "--data-bits", "6",  "--parity", "space",
                           "--flow", "xonxoff", "--dtr",       "on", "--rts",    "on"}
            << 4000000u << quint32(CS6 | PARENB | CMSPAR) << quint32(SoftwareFlowBits);
        QTest::newRow("odd parity")
            << QStringList{"--parity", "odd"} << 38400u << quint32(CS8 | PARENB | PARODD) << 0u;
    }
    // The pty is compared only on the bits it keeps, and the recorder on the whole frame. For the
    // 7E1 row, CS7|PARENB masked by PtyFrameBits is 0, so only the record can show the 7 bits and
    // the parity.
    void commandLineSettingsReachTheDevice() {
        QFETCH(QStringList, arguments);
        QFETCH(quint32, baud);
        QFETCH(quint32, frame);
        QFETCH(quint32, softwareFlow);
        RecordedRun run(arguments);
        // On failure, the message shows every line the program printed.
        QVERIFY2(run.bridge->WaitForLine("Server TCP("),
                 qPrintable(run.bridge->Lines().join('\n')));

        const TermiosState onPty = run.pty.Line();
        QVERIFY(onPty.valid);
        QCOMPARE(onPty.baud, baud);
        // For the mark-parity row, CS5|PARENB|PARODD|CMSPAR|CRTSCTS masked leaves
        // PARODD|CMSPAR|CRTSCTS to compare.
        QCOMPARE(onPty.cflag & PtyFrameBits, frame & PtyFrameBits);
        QCOMPARE(onPty.iflag & SoftwareFlowBits, softwareFlow);
        // The last record is what the bridge finally asked for, after any earlier partial calls.
        const TermiosState asked = LastRecordedTermios(run.RecordFile());
        QVERIFY2(asked.valid, "the recorder saw no settings");
        QCOMPARE(asked.cflag & FrameBits, frame);
    }

    // portLine says whether a "Port: … busy" line comes before the setting's own error line.
    // settingLine is the prefix that line must start with, followed by a reason.
    void settingTheDeviceRefusesFailsTheStartAndChangesNothing_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("refusals");
        QTest::addColumn<bool>("portLine");
        QTest::addColumn<QString>("settingLine");
        QTest::newRow("a custom rate")
            << QStringList{"--baud", "250000", "--data-bits", "7"}
            << QStringList{"QUAYLINK_TERMIOS_REFUSE_RATE=250000"} << true << "baud rate 250000: ";
        QTest::newRow("flow control, after the frame was set")
            << QStringList{"--parity", "odd", "--stop-bits", "2", "--flow", "rtscts"}
            << QStringList{QString("QUAYLINK_TERMIOS_REFUSE_CFLAG=%1").arg(CRTSCTS)} << false
            << "flow control rtscts: ";
        // Linux has no one and a half stop bits: the port itself refuses them.
        QTest::newRow("1.5 stop bits") << QStringList{"--stop-bits", "1.5", "--parity", "mark"}
                                       << QStringList{} << false << "stop bits 1.5: ";
    }
    // A fresh pty read before the run gives the pristine settings. After the refused start, the
    // run's pty must match them entirely, so settings applied before the refusal (odd parity, two
    // stop bits) must not remain.
    void settingTheDeviceRefusesFailsTheStartAndChangesNothing() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, refusals);
        QFETCH(bool, portLine);
        QFETCH(QString, settingLine);
        TestPty probe; // only to learn a pty's settings before any program touched it
        const TermiosState untouched = probe.Line();
        RecordedRun run(arguments, refusals);
        // Exit code 1 is required; a start that still ran would never exit and would fail here.
        QCOMPARE(run.bridge->WaitForExit(), 1);
        QStringList lines = run.bridge->Lines();
        if (portLine)
            QCOMPARE(lines.takeFirst(), QString("Port: %1 ..busy...or TCP errors!!").arg(run.port));
        // Apart from the optional port line, exactly one line explains the failure.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(settingLine) && lines[0].size() > settingLine.size(),
                 qPrintable(lines[0]));
        // Whose setting it was: a service runs many devices.
        QVERIFY2(lines[0].endsWith(QStringLiteral(" (on %1)").arg(run.pty.SlavePath())),
                 qPrintable(lines[0]));
        QCOMPARE(run.pty.Line(), untouched);
    }

    // Every seventh byte is made NUL. 1 << 20 gives 1048576 bytes.
    void nulBytesFromTheLine_data() {
        QTest::addColumn<bool>("keepNul");
        QTest::addColumn<int>("size");
        QTest::newRow("dropped") << false << 64;
        QTest::newRow("kept") << true << 64;
        // Long enough to be read in batches of several chunks at a time.
        QTest::newRow("dropped through a long burst") << false << (1 << 20);
        QTest::newRow("kept through a long burst") << true << (1 << 20);
    }
    // Positions 0, 7, …, 63 of the 64-byte burst are forced to NUL. When NULs are dropped, every
    // NUL is removed from the expected data, whatever its origin.
    void nulBytesFromTheLine() {
        QFETCH(bool, keepNul);
        QFETCH(int, size);
        BridgeRig rig;
        rig.view.keepNul = keepNul;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QByteArray burst = PatternBytes(size, 3);
        for (qsizetype i = 0; i < burst.size(); i += 7)
            burst[i] = '\0';
        QByteArray expected = burst;
        if (!keepNul)
            expected.removeIf([](char byte) { return byte == '\0'; });
        // The long timeout lets the megabyte burst drain through the pty.
        QVERIFY(rig.pty.Write(burst, 20000));
        QCOMPARE(ReadFromClient(*client, expected.size(), 20000), expected);
        // The counter must equal the bytes delivered, so dropped NULs are not counted.
        QCOMPARE(rig.view.counter, qint64(expected.size()));
    }

    // Each step changes parity alone on the open port and checks PARODD and CMSPAR right after.
    // Mark then even proves both bits are cleared, and the final no-parity step expects neither
    // bit.
    void parityChangesOnAnOpenPortLeaveNoStickBitBehind() {
        if (!StandInLoaded())
            QSKIP("needs the termios stand-in: run it through ctest, which preloads it");
        if (!platform::DirectIo)
            QSKIP("the plain-Qt build leaves the parity bits to Qt");
        BridgeRig rig;
        QVERIFY(rig.Start());
        const struct {
            QSerialPort::Parity parity;
            quint32 bits;
        } steps[] = {{QSerialPort::MarkParity, PARODD | CMSPAR}, {QSerialPort::EvenParity, 0},
                     {QSerialPort::SpaceParity, CMSPAR},         {QSerialPort::OddParity, PARODD},
                     {QSerialPort::MarkParity, PARODD | CMSPAR}, {QSerialPort::NoParity, 0}};
        // Settings are read back each round, so only the parity differs from what is in force.
        for (const auto &step : steps) {
            TLineSettings line = rig.bridge.ComPort.LineSettings();
            line.parity = step.parity;
            QVERIFY(rig.bridge.ComPort.SetLineSettings(line));
            QCOMPARE(rig.pty.Line().cflag & (PARODD | CMSPAR), step.bits);
        }
    }

    void refusedSettingOnAnOpenPortKeepsTheLineInForce_data() {
        QTest::addColumn<qint32>("baud");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("portLine");
        QTest::addColumn<QString>("settingLine");
        QTest::newRow("rate, before the rest")
            << 250000 << "QUAYLINK_TERMIOS_REFUSE_RATE=250000" << true << "baud rate 250000: ";
        QTest::newRow("flow control, after the frame")
            << 9600 << QString("QUAYLINK_TERMIOS_REFUSE_CFLAG=%1").arg(CRTSCTS) << false
            << "flow control rtscts: ";
    }
    // The rate, 7 data bits, odd parity, two stop bits and hardware flow are staged in the view
    // while the port stays open. The refused start must leave the port connected with its old
    // settings and the pty as it was.
    void refusedSettingOnAnOpenPortKeepsTheLineInForce() {
        if (!StandInLoaded())
            QSKIP("needs the termios stand-in: run it through ctest, which preloads it");
        QFETCH(qint32, baud);
        QFETCH(QString, refusal);
        QFETCH(bool, portLine);
        QFETCH(QString, settingLine);
        BridgeRig rig;
        QVERIFY(rig.Start());
        rig.bridge.StartStop();
        // These snapshots are taken after StartStop, so they hold whatever that call left in
        // force.
        const TermiosState before = rig.pty.Line();
        const TLineSettings inForce = rig.bridge.ComPort.LineSettings();

        rig.view.SelectBaudRate(baud);
        rig.view.line.dataBits = QSerialPort::Data7;
        rig.view.line.parity = QSerialPort::OddParity;
        rig.view.line.stopBits = QSerialPort::TwoStop;
        rig.view.line.flow = QSerialPort::HardwareControl;
        // Counting the lines first lets only the failed start's lines be examined.
        const qsizetype logged = rig.view.lines.size();
        {
            Refusal refused(refusal);
            QVERIFY(!rig.Start());
        }
        QStringList lines = rig.view.lines.mid(logged);
        if (portLine)
            QCOMPARE(lines.takeFirst(), "Port: " + rig.view.portText + " ..busy...or TCP errors!!");
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(settingLine) && lines[0].size() > settingLine.size(),
                 qPrintable(lines[0]));
        QVERIFY(rig.bridge.ComPort.Connected());
        QVERIFY(rig.bridge.ComPort.LineSettings() == inForce);
        // The plain-Qt build leaves the odd bit of the refused parity, without effect once parity
        // is off.
        const quint32 leftByQt = platform::DirectIo ? 0 : PARODD;
        QCOMPARE(rig.pty.Line().baud, before.baud);
        QCOMPARE(rig.pty.Line().cflag & ~leftByQt, before.cflag & ~leftByQt);
        QCOMPARE(rig.pty.Line().iflag, before.iflag);
        // The refused start must leave no listening server behind.
        QVERIFY(!rig.bridge.ServerSocket1.Active());

        // Once the device takes them, the same settings start.
        QVERIFY(rig.Start());
        QCOMPARE(rig.pty.Line().baud, quint32(baud));
        // Odd parity, two stop bits and hardware flow show as PARODD|CSTOPB|CRTSCTS; the pty keeps
        // neither CS7 nor PARENB.
        QCOMPARE(rig.pty.Line().cflag & PtyFrameBits, quint32(PARODD | CSTOPB | CRTSCTS));
    }

    // The backlog is baud divided by the bits per character, and the 7E2 row shows the result is
    // rounded down. 8N1 is 10 bits, so 9600/10 = 960. 7E2 is 1+7+1+2 = 11 bits, so 9600/11 = 872.7
    // becomes 872. 5N1.5 is 7.5 bits, giving 1280. At 300 baud, 30 bytes is below the floor; at
    // 4000000 baud, 400000 bytes is above the ceiling.
    void backlogIsAboutOneSecondOfTheLine_data() {
        QTest::addColumn<qint32>("baud");
        QTest::addColumn<QSerialPort::DataBits>("dataBits");
        QTest::addColumn<QSerialPort::Parity>("parity");
        QTest::addColumn<QSerialPort::StopBits>("stopBits");
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("9600 8N1") << 9600 << QSerialPort::Data8 << QSerialPort::NoParity
                                  << QSerialPort::OneStop << qint64(960);
        QTest::newRow("9600 7E2") << 9600 << QSerialPort::Data7 << QSerialPort::EvenParity
                                  << QSerialPort::TwoStop << qint64(872);
        QTest::newRow("9600 5N1.5") << 9600 << QSerialPort::Data5 << QSerialPort::NoParity
                                    << QSerialPort::OneAndHalfStop << qint64(1280);
        QTest::newRow("115200 8N1") << 115200 << QSerialPort::Data8 << QSerialPort::NoParity
                                    << QSerialPort::OneStop << qint64(11520);
        QTest::newRow("300 8N1: never below the floor")
            << 300 << QSerialPort::Data8 << QSerialPort::NoParity << QSerialPort::OneStop
            << TBridge::SerialBacklogMinBytes;
        QTest::newRow("4000000 8N1: never above the ceiling")
            << 4000000 << QSerialPort::Data8 << QSerialPort::NoParity << QSerialPort::OneStop
            << TBridge::SerialBacklogBytes;
    }
    // Only the rate, data bits, parity and stop bits are set; flow is left at its default.
    void backlogIsAboutOneSecondOfTheLine() {
        QFETCH(qint32, baud);
        QFETCH(QSerialPort::DataBits, dataBits);
        QFETCH(QSerialPort::Parity, parity);
        QFETCH(QSerialPort::StopBits, stopBits);
        QFETCH(qint64, bytes);
        TLineSettings line;
        line.baudRate = baud;
        line.dataBits = dataBits;
        line.parity = parity;
        line.stopBits = stopBits;
        QCOMPARE(TBridge::SerialBacklogFor(line), bytes);
    }

    // The gap is 3.5 characters, rounded up to whole microseconds, with 8 data bits as the row
    // names give. For 8E1, 11 bits × 3.5 = 38.5 bits; 38.5/9600 s = 4010.4 µs, which becomes 4011.
    // For 1200 8N1.5, 36.75 bits/1200 = 30625 µs. Above 19200 baud the gap is fixed at 1750 µs.
    void interFrameGapIsThreeAndAHalfCharacters_data() {
        QTest::addColumn<qint32>("baud");
        QTest::addColumn<QSerialPort::Parity>("parity");
        QTest::addColumn<QSerialPort::StopBits>("stopBits");
        QTest::addColumn<qint64>("micros");
        // 35 bits at 9600 baud are 3645.83 us: never rounded down to a shorter silence.
        QTest::newRow("9600 8N1") << 9600 << QSerialPort::NoParity << QSerialPort::OneStop
                                  << qint64(3646);
        QTest::newRow("9600 8E1") << 9600 << QSerialPort::EvenParity << QSerialPort::OneStop
                                  << qint64(4011);
        QTest::newRow("1200 8N1.5") << 1200 << QSerialPort::NoParity
                                    << QSerialPort::OneAndHalfStop << qint64(30625);
        QTest::newRow("19200 8E1: still counted") << 19200 << QSerialPort::EvenParity
                                                  << QSerialPort::OneStop << qint64(2006);
        QTest::newRow("19201 8E1: fixed above 19200")
            << 19201 << QSerialPort::EvenParity << QSerialPort::OneStop << qint64(1750);
        QTest::newRow("115200 8N2: fixed") << 115200 << QSerialPort::NoParity
                                           << QSerialPort::TwoStop << qint64(1750);
    }
    void interFrameGapIsThreeAndAHalfCharacters() {
        QFETCH(qint32, baud);
        QFETCH(QSerialPort::Parity, parity);
        QFETCH(QSerialPort::StopBits, stopBits);
        QFETCH(qint64, micros);
        TLineSettings line;
        line.baudRate = baud;
        line.parity = parity;
        line.stopBits = stopBits;
        QCOMPARE(InterFrameGap(line).count(), micros);
    }

    // Reading stops, then the client floods 4 MiB. A 1 ms timer records the bridge queue's peak.
    // After a second the client must still have unsent bytes, and the peak must lie between half
    // and all of the backlog. When reading resumes, every byte must arrive in order.
    void slowLineHoldsTheClientBackAtItsBacklogAndResumes() {
        // A pseudo-terminal does not pace by the rate: its reader stops reading instead, so that
        // the device fills and every further byte the bridge takes waits in the bridge's queue.
        if (!platform::DirectIo)
            QSKIP("the plain-Qt build's queue (Qt's own write buffer) is not observed here yet");
        BridgeRig rig;
        rig.view.SelectBaudRate(9600);
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        // Reading stops before the flood, so the pty fills and further bytes queue in the bridge.
        rig.pty.SetReading(false);
        const qint64 backlog = TBridge::SerialBacklogFor(rig.bridge.ComPort.LineSettings());
        // At 9600 baud with the default frame, this is the 960 of the backlog table.
        QCOMPARE(backlog, qint64(960));

        qint64 peakBacklog = 0;
        QTimer watch;
        connect(&watch, &QTimer::timeout,
                [&] { peakBacklog = qMax(peakBacklog, rig.bridge.ComPort.BytesToWrite()); });
        watch.start(1);
        const QByteArray flood = PatternBytes(4 << 20, 9);
        client->write(flood);
        // A non-empty bridge queue shows the pty has filled.
        QVERIFY(WaitUntil([&] { return rig.bridge.ComPort.BytesToWrite() > 0; }, 10000));
        QTest::qWait(1000);
        QVERIFY2(client->bytesToWrite() > 0, "the client was not held back");
        QVERIFY2(peakBacklog <= backlog, qPrintable(QString::number(peakBacklog)));
        // A peak above half the backlog shows the queue really filled toward its limit rather than
        // the client being held back early.
        QVERIFY(peakBacklog > backlog / 2);

        rig.pty.SetReading(true);
        // Thirty seconds allows the whole flood to drain once reading resumes.
        QTRY_COMPARE_WITH_TIMEOUT(rig.pty.Received().size(), flood.size(), 30000);
        QVERIFY(rig.pty.Received() == flood);
        // The peak is checked again because the timer kept sampling while the queue drained.
        QVERIFY(peakBacklog <= backlog);
    }
};

QTEST_GUILESS_MAIN(TstLineSettings)
#include "tst_linesettings.moc"

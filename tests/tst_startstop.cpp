// Starting and stopping the bridge, its failure lines and captions, and the activity display.
#include "bridgerig.h"
#include "headlessbridge.h"
#include "platform.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Two digits, colon, two digits, colon, two digits: the time of day that ends each log line, as a
// regular-expression fragment to splice into longer patterns.
const QString Stamp = QStringLiteral("\\d\\d:\\d\\d:\\d\\d");

// Anchors the pattern at both ends, so a line matches only if all of it fits, not just part of it.
// Callers escape literal text themselves, as the started-line check does with
// QRegularExpression::escape.
bool Matches(const QString &line, const QString &pattern) {
    return QRegularExpression(QStringLiteral("^") + pattern + QStringLiteral("$")).match(line).hasMatch();
}
} // namespace

// Each slot builds its own rig or view, so no state carries from one test to the next, and the
// cases can run in any order.
class TstStartStop : public QObject {
    Q_OBJECT
private slots:
    // After a start the log holds three lines in order: the placeholder from construction, the
    // started line with its stamp, and where to connect. Stopping then closes the listener but
    // leaves the serial port open.
    void startAndStopReportInLogCaptionAndButton() {
        BridgeRig rig;
        QVERIFY(rig.pty.IsOpen());
        QVERIFY(rig.Start());
        const QString tcpUart = QStringLiteral("Server TCP(%1) <--> UART(%2)").arg(rig.port).arg(rig.pty.SlavePath());
        QCOMPARE(rig.view.windowCaption, tcpUart);
        QCOMPARE(rig.view.startStopCaption, QString("Stop"));
        QCOMPARE(rig.view.lines.size(), 3);
        QCOMPARE(rig.view.lines[0], QString("no connections"));
        QVERIFY2(Matches(rig.view.lines[1], QRegularExpression::escape(tcpUart) + " \\.\\. started " + Stamp),
                 qPrintable(rig.view.lines[1]));
        // Where a client reaches it: every IPv4 address of this computer, loopback last.
        QVERIFY2(Matches(rig.view.lines[2],
                         "connect to (\\d+\\.\\d+\\.\\d+\\.\\d+:" + QString::number(rig.port) +
                             ", )*127\\.0\\.0\\.1:" + QString::number(rig.port)),
                 qPrintable(rig.view.lines[2]));
        QVERIFY(rig.bridge.ServerSocket1.Active());

        // StartStop toggles. Called on a running bridge it stops it, as the captions changing to
        // stopped and Start show.
        rig.bridge.StartStop();
        QCOMPARE(rig.view.windowCaption, tcpUart + " stopped !!");
        QCOMPARE(rig.view.lines.last(), QString("TCP/UART Server stopped !!"));
        QCOMPARE(rig.view.startStopCaption, QString("Start"));
        QVERIFY(!rig.bridge.ServerSocket1.Active());
        QVERIFY2(rig.bridge.ComPort.Connected(), "Stop leaves the serial port open");
        // The port is free again for anyone.
        QTcpServer again;
        // This listen succeeds only if the bridge's listener has really released the port.
        QVERIFY(again.listen(QHostAddress::LocalHost, rig.port));
    }

    // Each row names something that opening as a serial device must refuse: an absent path,
    // port-style names, a plain file, a non-tty, a directory, an overlong name and one with
    // whitespace. The last row leaves the name empty because the test fills in its own device.
    void serialPortThatCannotBeOpened_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("heldByAnotherBridge");  // the name is then the test's device
        QTest::newRow("missing device") << "/dev/quaylink-no-such-tty" << false;
        QTest::newRow("COM0") << "COM0" << false;
        QTest::newRow("COM999") << "COM999" << false;
        QTest::newRow("empty name") << "" << false;
        QTest::newRow("regular file") << "/etc/hostname" << false;
        QTest::newRow("not a serial device") << "/dev/null" << false;
        QTest::newRow("directory") << "/tmp" << false;
        QTest::newRow("very long name") << QString(300, u'x') << false;
        QTest::newRow("spaces and a newline") << "tty S0\nx" << false;
        QTest::newRow("held by another running bridge") << QString() << true;
    }
    void serialPortThatCannotBeOpened() {
        QFETCH(QString, name);
        QFETCH(bool, heldByAnotherBridge);
        BridgeRig rig;
        // holder stays empty except in the last row, where a separate bridge process opens the
        // test's device first and keeps it open while this rig tries.
        std::optional<HeadlessBridge> holder;
        if (heldByAnotherBridge) {
            name = rig.pty.SlavePath();
            holder.emplace(QStringList{"--serial", name, "--tcp-port", QString::number(FreeTcpPort())});
            // Waiting for the other bridge's started line ensures it already holds the device
            // before the rig tries to open it.
            QVERIFY2(holder->WaitForLine("Server TCP("), qPrintable(holder->Lines().join('\n')));
        }
        rig.view.uartPort = name;
        // Start returns false and leaves exactly three lines: the construction placeholder, the
        // fixed error, and the reason.
        QVERIFY(!rig.Start());
        // The fixed line, then the system's reason on a line of its own.
        QCOMPARE(rig.view.lines.size(), 3);
        QCOMPARE(rig.view.lines[1], "COMerror: " + name + " ..busy...or wrong port !!");
        QVERIFY2(!rig.view.lines[2].isEmpty() && !rig.view.lines[2].startsWith("COMerror"),
                 qPrintable(rig.view.lines[2]));
        // Qt calls another's lock a permission error; the lock file names who holds the device.
        if (heldByAnotherBridge)
            QCOMPARE(
                rig.view.lines[2],
                platform::TellsDeviceLockHolder()
                    ? QString("Device in use by process %1 (quaylink)").arg(holder->ProcessId())
                    : QString("Permission error while locking the device"));
        // A failed serial open sets no caption and starts no listener.
        QCOMPARE(rig.view.windowCaption, QString());
        QVERIFY(!rig.bridge.ServerSocket1.Active());
        QVERIFY(!rig.bridge.ComPort.Connected());

        // A later Start tries again, and works once the name is right and the device free.
        holder.reset();
        // The holder.reset() above ends the other bridge and frees the device, so a second Start
        // on the same rig, now with the right name, succeeds.
        rig.view.uartPort = rig.pty.SlavePath();
        QVERIFY(rig.Start());
    }

    void unprivilegedUserGetsTheFailureLine_data() {
        QTest::addColumn<bool>("deviceLocked");
        QTest::newRow("device without read-write permission") << true;
        QTest::newRow("TCP port below 1024") << false;
    }
    void unprivilegedUserGetsTheFailureLine() {
        QFETCH(bool, deviceLocked);
        // As root the test runs a real bridge as the user "nobody"; otherwise it is that user.
        const bool root = ::geteuid() == 0;
        TestPty device;
        // For the locked-device row, mode 0600 as root leaves the device to root alone, since the
        // bridge then runs as nobody. Otherwise mode 0 denies even the non-root user running the
        // test. For the TCP row, 0666 lets anyone open the device, so only the port can fail.
        QVERIFY(::chmod(device.SlavePath().toLocal8Bit().constData(), deviceLocked ? (root ? 0600 : 0) : 0666) == 0);
        quint16 port = FreeTcpPort();
        if (!deviceLocked) {
            QFile unprivilegedStart(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
            // The kernel's first unprivileged port, or 1024 if the file cannot be read. The search
            // below starts one under the lower of that and 1024 and tries at most 100 ports: with
            // the usual 1024 it tries 1023 down to 924.
            const int firstOpen = unprivilegedStart.open(QIODevice::ReadOnly) ? unprivilegedStart.readAll().trimmed().toInt() : 1024;
            port = 0;
            for (int candidate = qMin(firstOpen, 1024) - 1; candidate >= 1 && candidate >= firstOpen - 100 && port == 0; --candidate) {
                QTcpServer probe;
                // Without root any candidate is accepted, because the bridge's own listen is the
                // one meant to be refused. As root the probe must bind the port, to show it is
                // free for the bridge run as nobody.
                if (!root || probe.listen(QHostAddress::AnyIPv4, quint16(candidate)))
                    port = quint16(candidate);
            }
            // port stays 0 when the unprivileged start is near zero, since then no port in range
            // is reserved to root.
            if (port == 0)
                QSKIP("no TCP port here is reserved to root (see net.ipv4.ip_unprivileged_port_start)");
        }
        const QString expected = deviceLocked ? "COMerror: " + device.SlavePath() + " ..busy...or wrong port !!"
                                              : QString("Port: %1 ..busy...or TCP errors!!").arg(port);
        // As a non-root user the rig itself is the unprivileged one, so an in-process start shows
        // the failure line.
        if (!root) {
            BridgeRig rig;
            rig.view.uartPort = device.SlavePath();
            rig.view.SetPort(port);
            QVERIFY(!rig.Start());
            QVERIFY2(rig.view.lines.contains(expected), qPrintable(rig.view.lines.join('\n')));
            return;
        }
        HeadlessBridge nobody({"--serial", device.SlavePath(), "--tcp-port", QString::number(port)}, true);
        const int status = nobody.WaitForExit();
        // Status 126, or no output at all, means the executable never ran as that user, so the
        // test skips instead of failing.
        if (status == 126 || nobody.Lines().isEmpty())
            QSKIP("cannot run the quaylink executable as the user nobody (is its directory open to all?)");
        // The run must exit with status 1 and print the same failure line that the in-process rig
        // logs.
        QCOMPARE(status, 1);
        QVERIFY2(nobody.Lines().contains(expected), qPrintable(nobody.Lines().join('\n')));
    }

    void tcpPortInUseKeepsSerialOpenAndAnotherPortWorks() {
        BridgeRig rig;
        QTcpServer squatter;
        // Port 0 lets the system pick a free port, which squatter then holds on all IPv4
        // addresses.
        QVERIFY(squatter.listen(QHostAddress::AnyIPv4, 0));
        rig.view.SetPort(squatter.serverPort());
        QVERIFY(!rig.Start());
        QCOMPARE(rig.view.lines.last(), QString("Port: %1 ..busy...or TCP errors!!").arg(squatter.serverPort()));
        QCOMPARE(rig.view.startStopCaption, QString("Start"));
        // The TCP failure comes after the serial port opened, and that port stays open.
        QVERIFY(rig.bridge.ComPort.Connected());

        // Bytes that arrive now wait in the open port; a reopening would lose them.
        QVERIFY(rig.pty.Write("abc"));
        // The pause lets "abc" reach the open port before the retry.
        QTest::qWait(100);
        rig.view.SetPort(rig.port);
        QVERIFY(rig.Start());
        QVERIFY(rig.pty.Write("d"));
        // QTRY_COMPARE polls until the counter reaches 4. The three bytes written before the
        // retry, plus "d", show nothing was lost between the two starts.
        QTRY_COMPARE(rig.view.counter, qint64(4));
    }

    // Each value lies outside 1 to 65535. text is what the view shows, and the error line must
    // repeat it as typed.
    void tcpPortOutsideTheRangeFailsBeforeListening_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0.0 << "0";
        QTest::newRow("-1") << -1.0 << "-1";
        QTest::newRow("65536") << 65536.0 << "65536";
        QTest::newRow("70000 would wrap to 4464") << 70000.0 << "70000";
        QTest::newRow("beyond 32 bits") << 2147483648.0 << "2147483648";
        QTest::newRow("not a number") << qQNaN() << "nan";
    }
    void tcpPortOutsideTheRangeFailsBeforeListening() {
        QFETCH(double, value);
        QFETCH(QString, text);
        BridgeRig rig;
        rig.view.portValue = value;
        rig.view.portText = text;
        QVERIFY(!rig.Start());
        // The error echoes the text, not the number, so NaN and huge values show as entered.
        QCOMPARE(rig.view.lines.last(), "Port: " + text + " ..busy...or TCP errors!!");
        QVERIFY(!rig.bridge.ServerSocket1.Active());
        // The serial port is open even so, while no listener ever started.
        QVERIFY(rig.bridge.ComPort.Connected());
    }

    // The first start runs at 38400. Index 4 of the baud choice gives 115200 on restart. Index -1
    // leaves the rate as it was, on both the device and ComPort.
    void restartReusesTheOpenPortAndAppliesTheBaudRate() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        QCOMPARE(rig.pty.Baud(), 38400);
        rig.bridge.StartStop();
        rig.view.portBaudIndex = 4;
        QVERIFY(rig.Start());
        QCOMPARE(rig.pty.Baud(), 115200);
        rig.bridge.StartStop();
        rig.view.portBaudIndex = -1;  // nothing selected: the rate stays
        QVERIFY(rig.Start());
        QCOMPARE(rig.pty.Baud(), 115200);
        QCOMPARE(rig.bridge.ComPort.BaudRate(), 115200);
    }

    void restartWithAnotherPortNameSwitchesDevices() {
        BridgeRig rig;
        QVERIFY(rig.Start());
        rig.bridge.StartStop();

        // A second pseudo-terminal. After the restart a client's bytes must reach it and none must
        // reach the first device.
        TestPty other;
        rig.view.uartPort = other.SlavePath();
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(WriteFromClient(*client, "to the new line"));
        QTRY_COMPARE(other.Received(), QByteArray("to the new line"));
        QCOMPARE(rig.pty.Received(), QByteArray());

        // A name that cannot be opened leaves no port open, and says so as a serial error.
        rig.bridge.StartStop();
        rig.view.uartPort = "/dev/quaylink-no-such-tty";
        QVERIFY(!rig.Start());
        // The next-to-last line is the fixed serial error and the last is the system's text for a
        // missing path. ComPort reports not connected, so the device used before is no longer
        // open.
        QCOMPARE(rig.view.lines.at(rig.view.lines.size() - 2), QString("COMerror: /dev/quaylink-no-such-tty ..busy...or wrong port !!"));
        QCOMPARE(rig.view.lines.last(), QString("No such file or directory"));
        QVERIFY(!rig.bridge.ComPort.Connected());
    }

    // Trimming starts above 200 lines. Adding to 200 lines keeps all 201 (0 to 200). Adding to 201
    // first drops the 50 oldest (0 to 49), leaving 151, then appends, so the list runs from 50 to
    // 201, 152 lines.
    void displayKeepsItsNewestLines() {
        TPlainFormView view;
        TBridge bridge(view);
        // Constructing the bridge puts the "no connections" placeholder on its view.
        QCOMPARE(view.lines, QStringList{"no connections"});
        bridge.AddDisplayLine("first");
        QCOMPARE(view.lines, (QStringList{"no connections", "first"}));

        view.lines.clear();
        for (int i = 0; i < 200; ++i)
            bridge.AddDisplayLine(QString::number(i));
        bridge.AddDisplayLine("200");
        QCOMPARE(view.lines.size(), 201);  // 200 lines take a 201st without losing any
        bridge.AddDisplayLine("201");
        QCOMPARE(view.lines.size(), 152);  // 201 lines lose the 50 oldest, then gain one
        QCOMPARE(view.lines.first(), QString("50"));
        QCOMPARE(view.lines.last(), QString("201"));

        // ClearDisplay empties the list without restoring the placeholder, so the next line stands
        // alone.
        bridge.ClearDisplay();
        QVERIFY(view.lines.isEmpty());
        bridge.AddDisplayLine("only");
        QCOMPARE(view.lines, QStringList{"only"});
    }

    // A service prints each bridge's lines as they come; a copy kept beside would grow with
    // every client for as long as the service runs, up to the display's limit.
    void displayWithASinkHandsOverEveryLineAndKeepsNone() {
        TPlainFormView view;
        QStringList printed;
        // With lineSink set, each added line goes to the sink instead of into view.lines.
        view.lineSink = [&printed](const QString &line) { printed.append(line); };
        TBridge bridge(view);
        // A snapshot of what construction left, compared afterwards to show that the 300 lines
        // added nothing.
        const QStringList kept = view.lines;
        QStringList sent;
        // 300 lines, more than the 200 at which trimming starts.
        for (int i = 0; i < 300; ++i) {
            sent.append(QString::number(i));
            bridge.AddDisplayLine(sent.last());
        }
        QCOMPARE(printed, sent);
        QCOMPARE(view.lines, kept);
    }
};

QTEST_GUILESS_MAIN(TstStartStop)
#include "tst_startstop.moc"

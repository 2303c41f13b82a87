// The capture file: its records against the bytes that really passed, both ways, on the echo
// device and on a pseudo-terminal; rotation at its cap; a file that cannot be written; and the
// guide's parse-back script on a run of the real program.
#include "bridgerig.h"
#include "capturefile.h"
#include "headlessbridge.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Forces a NUL at seed, seed+997, seed+1994 and so on. For seed 3 over 200000 bytes that is 201
// positions, on top of any NULs the pattern itself holds.
QByteArray WithNuls(qsizetype size, int seed) {
    QByteArray bytes = PatternBytes(size, seed);
    for (qsizetype i = seed; i < bytes.size(); i += 997)
        bytes[i] = '\0';
    return bytes;
}

// What capture files say, read strictly: every line a comment or a well-formed record.
struct TCaptured {
    // Concatenated data bytes of the L>C records.
    QByteArray lineToClient;
    // Concatenated data bytes of the C>L records.
    QByteArray clientToLine;
    QMap<QString, qint64> dropped; // bytes per reason
    QString error;                 // the first malformed line, if any
    // Milliseconds since the epoch of the previous record. timesInOrder turns false once a record
    // is older than the one before it, while equal times are allowed.
    qint64 lastTime = 0;
    bool timesInOrder = true;
};

TCaptured ReadCaptures(const QStringList &paths) {
    // A timestamp with milliseconds, a direction, a byte count, then either that many bytes in hex
    // or a drop reason. It is static, so it is compiled once.
    static const QRegularExpression record(
        "^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (L>C|C>L) (\\d+) "
        "(?:([0-9a-f]+)|dropped:(nul|slow-client|no-client))$");
    TCaptured captured;
    // Files are read in the order given, so a rotated file passed first is followed by the current
    // one, and time order is checked across the boundary.
    for (const QString &path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            captured.error = path + ": " + file.errorString();
            return captured;
        }
        for (const QByteArray &raw : file.readAll().split('\n')) {
            const QString line = QString::fromLatin1(raw);
            // Skips blank pieces, such as the one after the final newline, and '#' comment lines.
            if (line.isEmpty() || line.startsWith(u'#'))
                continue;
            const auto match = record.match(line);
            // Read before the match is checked. An unmatched line yields 0 but is rejected anyway.
            const qint64 count = match.captured(3).toLongLong();
            // A hex record must carry two digits per counted byte. For example, "L>C 6
            // 6e6f626f6479" has 12.
            if (!match.hasMatch() ||
                (match.hasCaptured(4) && match.captured(4).size() != 2 * count)) {
                captured.error = line.left(120);
                return captured;
            }
            const qint64 time =
                QDateTime::fromString(match.captured(1), Qt::ISODateWithMs).toMSecsSinceEpoch();
            captured.timesInOrder = captured.timesInOrder && time >= captured.lastTime;
            captured.lastTime = time;
            // Drop records only add their count to their reason and carry no bytes.
            if (match.hasCaptured(5))
                captured.dropped[match.captured(5)] += count;
            else
                (match.captured(2) == "L>C" ? captured.lineToClient : captured.clientToLine) +=
                    QByteArray::fromHex(match.captured(4).toLatin1());
        }
    }
    return captured;
}

QByteArray ReadFile(const QString &path) {
    QFile file(path);
    // An unreadable file reads as empty, which fails the comparisons against it.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the guide's parse-back script; what went wrong, or nothing.
QString ParseBack(const QStringList &captures, const QString &prefix) {
    // Runs the script from the source tree with the capture files first and the output prefix
    // last. A nonzero exit returns its stderr as the error, and no finish within 60 seconds is an
    // error too.
    QProcess parse;
    parse.start("python3", QStringList{QUAYLINK_SOURCE_DIR "/scripts/capture-streams.py"} +
                               captures + QStringList{prefix});
    if (!parse.waitForFinished(60000))
        return "the script did not finish";
    if (parse.exitCode() != 0)
        return QString::fromLocal8Bit(parse.readAllStandardError());
    return {};
}
} // namespace

class TstCapture : public QObject {
    Q_OBJECT
private slots:
    void recordsMatchTheBytesBothWays_data() {
        QTest::addColumn<bool>("echoDevice");
        QTest::newRow("echo device") << true;
        QTest::newRow("pseudo-terminal") << false;
    }
    void recordsMatchTheBytesBothWays() {
        QFETCH(bool, echoDevice);
        QTemporaryDir dir;
        const QString path = dir.filePath("capture.txt");
        BridgeRig rig;
        if (echoDevice)
            rig.view.uartPort = TComPort::LoopName;
        QVERIFY(rig.bridge.CaptureTo(path));
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY2(client, qPrintable(rig.view.lines.join('\n')));

        // 200000 bytes with NULs go to the line, and 150000 come back on the pty row.
        const QByteArray toLine = WithNuls(200000, 3);
        const QByteArray fromLine = echoDevice ? toLine : WithNuls(150000, 4);
        QVERIFY(WriteFromClient(*client, toLine));
        if (!echoDevice) {
            // Waits until the pty has every byte before comparing and before the line answers.
            QTRY_COMPARE_WITH_TIMEOUT(rig.pty.Received().size(), toLine.size(), 10000);
            QVERIFY(rig.pty.Received() == toLine);
            QVERIFY(rig.pty.Write(fromLine));
        }
        const QByteArray expected = WithoutNuls(fromLine);
        // The client gets the line's bytes without their NULs.
        QVERIFY(ReadFromClient(*client, expected.size()) == expected);
        rig.bridge.StopCapture();
        // After StopCapture the capture is no longer among the bridge's sinks.
        QCOMPARE(rig.bridge.SinkCount(), 0);

        const TCaptured captured = ReadCaptures({path});
        QVERIFY2(captured.error.isEmpty(), qPrintable(captured.error));
        QCOMPARE(captured.clientToLine.size(), toLine.size());
        // Client-to-line bytes are recorded whole, NULs included, since NULs are removed only
        // toward the client.
        QVERIFY(captured.clientToLine == toLine);
        QCOMPARE(captured.lineToClient.size(), expected.size());
        QVERIFY(captured.lineToClient == expected);
        // The nul drop count is exactly the number of NULs taken out, for example every forced NUL
        // in the echoed 200000 bytes.
        QCOMPARE(captured.dropped.value("nul"), qint64(fromLine.size() - expected.size()));
        QCOMPARE(captured.dropped.value("slow-client"), 0);
        QVERIFY(captured.timesInOrder);
    }

    void bytesNoClientTookAreMarked() {
        QTemporaryDir dir;
        const QString path = dir.filePath("capture.txt");
        BridgeRig rig;
        QVERIFY(rig.Start());
        QVERIFY(rig.bridge.CaptureTo(path));
        QVERIFY(rig.pty.Write("nobody"));
        // The counter reaching 6 shows the bridge has read all six bytes from the line with no
        // client connected.
        QTRY_COMPARE(rig.view.counter, qint64(6));
        rig.bridge.StopCapture();
        const TCaptured captured = ReadCaptures({path});
        // The bytes are recorded as the line said them, then marked dropped for want of a client.
        QCOMPARE(captured.lineToClient, QByteArray("nobody"));
        QCOMPARE(captured.dropped.value("no-client"), 6);
    }

    void slowClientOverflowIsMarkedAsTheLogCountsIt() {
        QTemporaryDir dir;
        const QString path = dir.filePath("capture.txt");
        BridgeRig rig;
        QVERIFY(rig.bridge.CaptureTo(path));
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        // With a 4096-byte read buffer the client stops taking bytes, so the kernel buffers fill
        // and the bridge has to drop.
        client->setReadBufferSize(4096); // the client stops taking bytes from its kernel
        // 12 MiB (12582912 bytes), far more than the socket buffers hold.
        const QByteArray burst = PatternBytes(12 << 20, 4);
        QVERIFY(rig.pty.Write(burst, 30000));
        QTRY_COMPARE(rig.view.counter, qint64(burst.size()));
        // A tick writes the "too slow" log line with the dropped count.
        rig.bridge.Tick();
        const auto report = QRegularExpression("^TCP client too slow: (\\d+) bytes dropped ")
                                .match(rig.view.lines.filter("too slow").value(0));
        QVERIFY(report.hasMatch());
        rig.bridge.StopCapture();

        const TCaptured captured = ReadCaptures({path});
        QVERIFY2(captured.error.isEmpty(), qPrintable(captured.error));
        // The line-to-client stream holds the whole burst. What the client missed shows only as
        // the slow-client mark, equal to the logged count.
        QVERIFY(captured.lineToClient == burst);
        QCOMPARE(captured.dropped.value("slow-client"), report.captured(1).toLongLong());
    }

    void rotatesAtItsCapKeepingOnePreviousFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath("capture.txt");
        // 150 records of 100 bytes each against a 4096-byte cap force several rotations.
        constexpr qint64 cap = 4096;
        const QByteArray sent = PatternBytes(100 * 150, 5);
        {
            // The capture lives only in this block, so it is destroyed before its files are read.
            // An empty report callback is passed.
            TCaptureFile capture(path, cap, {});
            QVERIFY(capture.Open());
            for (qsizetype at = 0; at < sent.size(); at += 100)
                capture.Traffic({0, TTrafficDirection::ClientToLine, sent.mid(at, 100)});
        }
        // Only one previous file is kept. No .2 ever exists.
        QVERIFY(!QFile::exists(path + ".2"));
        for (const QString &file : {path + ".1", path}) {
            // Each file is more than half the cap and no larger than it.
            QVERIFY2(QFileInfo(file).size() > cap / 2 && QFileInfo(file).size() <= cap,
                     qPrintable(file + ": " + QString::number(QFileInfo(file).size())));
            QFile text(file);
            QVERIFY(text.open(QIODevice::ReadOnly));
            // The first line of each file is the header naming the local time's UTC offset.
            const QString header = QString::fromUtf8(text.readLine());
            QVERIFY2(
                QRegularExpression("^# Quaylink capture: local time \\(UTC[+-]\\d\\d:\\d\\d\\), ")
                    .match(header)
                    .hasMatch(),
                qPrintable(header));
        }
        // The two files hold the newest records, whole, in order.
        const TCaptured captured = ReadCaptures({path + ".1", path});
        QVERIFY2(captured.error.isEmpty(), qPrintable(captured.error));
        // Whole 100-byte records only, more than half a cap's worth, and the newest ones, forming
        // a tail of what was sent.
        QVERIFY(captured.clientToLine.size() % 100 == 0);
        QVERIFY(captured.clientToLine.size() > cap / 2);
        QVERIFY(sent.endsWith(captured.clientToLine));
    }

    void captureThatCannotBeWrittenIsOneLogLine_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("line");
        // A folder that does not exist fails at open. /dev/full opens but fails at its first
        // write. Each gives one log line, and the relay goes on.
        QTest::newRow("missing folder") << "/nonexistent-quaylink/capture.txt"
                                        << "Capture: cannot open /nonexistent-quaylink/capture.txt "
                                           "(No such file or directory); "
                                           "the relay goes on without it";
        QTest::newRow("full disk")
            << "/dev/full"
            << "Capture: cannot write /dev/full (No space left on device); the relay goes on "
               "without it";
    }
    void captureThatCannotBeWrittenIsOneLogLine() {
        QFETCH(QString, path);
        QFETCH(QString, line);
        TestPty pty;
        const quint16 port = FreeTcpPort();
        HeadlessBridge run(
            {"--serial", pty.SlavePath(), "--tcp-port", QString::number(port), "--capture", path});
        QVERIFY(run.WaitForLine("connect to "));
        auto client = ConnectClient(port);
        QVERIFY(client);
        QVERIFY(run.WaitForLine("Client connected :"));
        // 300000 bytes reach the line and an answer reaches the client despite the failed capture.
        const QByteArray toLine = PatternBytes(300000, 6);
        QVERIFY(WriteFromClient(*client, toLine));
        QTRY_COMPARE_WITH_TIMEOUT(pty.Received().size(), toLine.size(), 10000);
        QVERIFY(pty.Received() == toLine);
        QVERIFY(pty.Write("back"));
        QCOMPARE(ReadFromClient(*client, 4), QByteArray("back"));
        // Exactly one capture line is logged, with the expected text.
        QCOMPARE(run.Lines().filter("Capture:"), QStringList{line});
    }

    // A device file is written as it is, without the seek to its end that a file gets: the
    // failure is the one report, with no warning of Qt's beside it.
    void deviceFileFailsWithItsReportOnly() {
        // Any warning Qt emits makes the test fail.
        QTest::failOnWarning(QRegularExpression(".*"));
        QStringList reports;
        TCaptureFile capture("/dev/full", TCaptureFile::DefaultMaxBytes,
                             [&](const QString &report) { reports << report; });
        // Open fails, and the report callback receives the one line.
        QVERIFY(!capture.Open());
        QCOMPARE(reports, QStringList{"Capture: cannot write /dev/full (No space left on device); "
                                      "the relay goes on without it"});
    }

    void parseBackReproducesBothStreamsOfAMixedRun() {
        QTemporaryDir dir;
        const QString path = dir.filePath("capture.txt");
        TestPty pty;
        const quint16 port = FreeTcpPort();
        auto run = std::make_unique<HeadlessBridge>(QStringList{
            "--serial", pty.SlavePath(), "--tcp-port", QString::number(port), "--capture", path});
        QVERIFY(run->WaitForLine("connect to "));
        // Read from the line before any client is there: the line said it, nobody received it.
        const QByteArray unheard = "said to nobody";
        QVERIFY(pty.Write(unheard));
        // Waits until the no-client mark is in the file, so the bytes are recorded as unheard
        // before the client connects.
        QVERIFY(
            QTest::qWaitFor([&] { return ReadFile(path).contains("dropped:no-client"); }, 10000));
        auto client = ConnectClient(port);
        QVERIFY(client);
        QVERIFY(run->WaitForLine("Client connected :"));

        // Half a MiB each way, in turns, NULs and every other byte value included.
        const QByteArray toLine = WithNuls(512 * 1024, 7);
        const QByteArray fromLine = WithNuls(512 * 1024, 8);
        // 16 KiB pieces give 32 turns for half a MiB each way. Each turn writes to both sides and
        // collects what the client has received so far.
        constexpr qsizetype piece = 16 * 1024;
        QByteArray toClient;
        for (qsizetype at = 0; at < toLine.size(); at += piece) {
            client->write(toLine.mid(at, piece));
            QVERIFY(pty.Write(fromLine.mid(at, piece)));
            toClient += client->readAll();
        }
        const QByteArray expected = WithoutNuls(fromLine);
        // Reads the rest the client is still owed, up to 20 seconds.
        toClient += ReadFromClient(*client, expected.size() - toClient.size(), 20000);
        QVERIFY(toClient == expected);
        QTRY_COMPARE_WITH_TIMEOUT(pty.Received().size(), toLine.size(), 20000);
        QVERIFY(pty.Received() == toLine);
        run.reset(); // SIGTERM: the capture is written out as the program ends

        const QString prefix = dir.filePath("streams");
        const QString error = ParseBack({path}, prefix);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // line-to-client holds what the client received. client-to-line holds what the line got.
        // from-line is all the line said, the unheard bytes included; NULs are absent because the
        // records never carried them.
        QVERIFY(ReadFile(prefix + ".line-to-client") == expected);
        QVERIFY(ReadFile(prefix + ".client-to-line") == toLine);
        QVERIFY(ReadFile(prefix + ".from-line") == unheard + expected);
    }

    // Drop marks take back from the chunk before them what did not reach the other side, in
    // the same file or the next one; the line's own stream keeps all it said.
    void parseBackKeepsWhatPassedApartFromWhatTheLineSaid_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QByteArray>("lineToClient");
        QTest::addColumn<QByteArray>("fromLine");
        QTest::addColumn<QByteArray>("clientToLine");
        // Every record carries the same timestamp. Only the bytes matter to the script.
        const QString at = "2026-12-13T14:01:56.441 ";
        const QString header = "# Quaylink capture\n";
        // "nobody" is marked no-client, so it stays in from-line but is taken back from
        // line-to-client.
        QTest::newRow("chunk nobody received")
            << QStringList{header + at + "L>C 6 6e6f626f6479\n" + at + "L>C 6 dropped:no-client\n" +
                           at + "L>C 2 6869\n"}
            << QByteArray("hi") << QByteArray("nobodyhi") << QByteArray();
        // The slow-client mark takes the last 2 bytes from the L>C chunk before it, "hello"
        // becoming "hel", even with a C>L record in between.
        QTest::newRow("end a slow client had no room for")
            << QStringList{header + at + "L>C 5 68656c6c6f\n" + at + "C>L 2 6f6b\n" + at +
                           "L>C 2 dropped:slow-client\n"}
            << QByteArray("hel") << QByteArray("hello") << QByteArray("ok");
        // A nul mark takes back nothing. The dropped NUL never appeared in any hex record.
        QTest::newRow("NULs the port dropped")
            << QStringList{header + at + "L>C 1 dropped:nul\n" + at + "L>C 2 6869\n"}
            << QByteArray("hi") << QByteArray("hi") << QByteArray();
        // A mark at the head of the next file takes back from the last chunk of the file before
        // it.
        QTest::newRow("mark at the head of the next file")
            << QStringList{header + at + "L>C 3 616263\n",
                           header + at + "L>C 3 dropped:no-client\n" + at + "C>L 2 6f6b\n"}
            << QByteArray() << QByteArray("abc") << QByteArray("ok");
    }
    void parseBackKeepsWhatPassedApartFromWhatTheLineSaid() {
        QFETCH(QStringList, files);
        QFETCH(QByteArray, lineToClient);
        QFETCH(QByteArray, fromLine);
        QFETCH(QByteArray, clientToLine);
        QTemporaryDir dir;
        QStringList paths;
        // Each text goes into its own file, numbered by its position, and the paths are passed in
        // that order.
        for (const QString &text : files) {
            QFile file(dir.filePath(QString("capture%1.txt").arg(paths.size())));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text.toLatin1());
            paths << file.fileName();
        }
        const QString prefix = dir.filePath("streams");
        const QString error = ParseBack(paths, prefix);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(ReadFile(prefix + ".line-to-client"), lineToClient);
        QCOMPARE(ReadFile(prefix + ".from-line"), fromLine);
        QCOMPARE(ReadFile(prefix + ".client-to-line"), clientToLine);
    }
};

QTEST_GUILESS_MAIN(TstCapture)
#include "tst_capture.moc"

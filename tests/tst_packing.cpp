// Packing the line's bytes into pieces for the client, on the real program with a pty for the
// device and a client on loopback: each rule and their combinations as the capture records the
// pieces, held bytes that wait for their rule, a client that leaves, and a stop.
#include "bridgerig.h"
#include "headlessbridge.h"
#include "packer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/socket.h>

namespace {
// What the capture recorded from the line: each piece passed on, and the bytes dropped by reason.
struct TPieces {
    // Pieces passed to the client in the order the capture recorded them, each decoded from hex.
    QByteArrayList passed;
    // Bytes dropped, summed per reason.
    QMap<QByteArray, qint64> dropped;
};

// Rereads the whole file on each call, and a file that cannot be opened gives no pieces; only L>C
// lines of exactly four space-separated fields count, so comment lines and the empty tail after
// the last newline are skipped.
TPieces ReadPieces(const QString &path) {
    TPieces pieces;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return pieces;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QByteArrayList fields = line.split(' ');
        if (line.startsWith('#') || fields.size() != 4 || fields[1] != "L>C")
            continue;
        // "dropped:" is eight characters, so a record "<time> L>C 7 dropped:no-client" adds 7
        // under "no-client".
        if (fields[3].startsWith("dropped:"))
            pieces.dropped[fields[3].mid(8)] += fields[2].toLongLong();
        else
            pieces.passed.append(QByteArray::fromHex(fields[3]));
    }
    return pieces;
}

// The program on a pty, capturing to a file of its own.
struct PackedRun {
    // The bridge is the last member, so the pty, the folder and the port it is given already
    // exist; the test's options follow the fixed ones.
    explicit PackedRun(const QStringList &options)
        : bridge(QStringList{"--serial", pty.SlavePath(), "--tcp-port", QString::number(port),
                             "--capture", CapturePath()} +
                 options) {}
    QString CapturePath() const { return dir.filePath("capture.txt"); }
    // A client the program has admitted, or nullptr.
    std::unique_ptr<QTcpSocket> Admit(const QString &line = QStringLiteral("Client connected :")) {
        // Connects only once the program has printed that its server started.
        if (!bridge.WaitForLine("Server TCP("))
            return nullptr;
        // Counting the matching lines first means a line left by an earlier admission cannot be
        // taken for this one, which matters when a test admits a second connection.
        const int before = bridge.Lines().filter(line).size();
        auto client = ConnectClient(port);
        if (!client || !QTest::qWaitFor([&] { return bridge.Lines().filter(line).size() > before; },
                                        10000))
            return nullptr;
        return client;
    }
    // Waits until the capture holds this many pieces from the line.
    TPieces WaitForPieces(qsizetype count) {
        TPieces pieces;
        // Rereads the capture for up to 10 s and returns the last reading even when it falls
        // short, so the caller's comparison shows what was there.
        [[maybe_unused]] const bool enough = QTest::qWaitFor(
            [&] { return (pieces = ReadPieces(CapturePath())).passed.size() >= count; }, 10000);
        return pieces;
    }

    TestPty pty;
    QTemporaryDir dir;
    quint16 port = FreeTcpPort();
    HeadlessBridge bridge;
};
} // namespace

class TstPacking : public QObject {
    Q_OBJECT
private slots:
    void piecesFollowTheRules_data() {
        QTest::addColumn<QStringList>("options");
        // What the device writes, each write followed by its pause.
        QTest::addColumn<QByteArrayList>("writes");
        QTest::addColumn<QList<int>>("pausesMs");
        QTest::addColumn<QByteArrayList>("pieces");
        // With a 300 ms gap the 10 ms pauses join "ab", "cd" and "ef", and the 900 ms pause before
        // "gh" ends that piece.
        QTest::newRow("gap: writes close together make one piece")
            << QStringList{"--pack-gap", "300"} << QByteArrayList{"ab", "cd", "ef", "gh"}
            << QList<int>{10, 10, 900, 0} << QByteArrayList{"abcdef", "gh"};
        // The 100 ms pause stays within the 700 ms gap and joins "ab" and "cd"; the 1800 ms pause
        // exceeds it.
        QTest::newRow("gap auto at 50 baud: 3.5 characters are 700 ms")
            << QStringList{"--baud", "50", "--pack-gap", "auto"} << QByteArrayList{"ab", "cd", "ef"}
            << QList<int>{100, 1800, 0} << QByteArrayList{"abcd", "ef"};
        // "thr" has no delimiter yet, so it waits for "ee\n" from the next write.
        QTest::newRow("delimiter of one byte, several in one read")
            << QStringList{"--pack-delimiter", "0a"} << QByteArrayList{"one\ntwo\nthr", "ee\n"}
            << QList<int>{100, 0} << QByteArrayList{"one\n", "two\n", "three\n"};
        // A CR ending one write and the LF starting the next still make one delimiter.
        QTest::newRow("delimiter of two bytes split across reads")
            << QStringList{"--pack-delimiter", "0d,0a"}
            << QByteArrayList{"12.5 kg\r", "\n13.0 kg", "\r", "\n"} << QList<int>{100, 100, 100, 0}
            << QByteArrayList{"12.5 kg\r\n", "13.0 kg\r\n"};
        // A lone CR, a lone LF and a CR followed by another CR stay data; only the final CR LF
        // ends the single piece.
        QTest::newRow("half a delimiter is data")
            << QStringList{"--pack-delimiter", "0d,0a"} << QByteArrayList{"a\rb\n\r", "\r\n"}
            << QList<int>{100, 0} << QByteArrayList{"a\rb\n\r\r\n"};
        // Ten bytes at a maximum of 4 give 4, 4 and 2.
        QTest::newRow("max, the rest held a second at most")
            << QStringList{"--pack-max", "4"} << QByteArrayList{"abcdefghij"} << QList<int>{0}
            << QByteArrayList{"abcd", "efgh", "ij"};
        // "ab\n" ends at the delimiter, "cdef" at four bytes, and "g\n" at the delimiter again.
        QTest::newRow("delimiter or max, whichever comes first")
            << QStringList{"--pack-delimiter", "0a", "--pack-max", "4"}
            << QByteArrayList{"ab\ncdefg\n"} << QList<int>{0}
            << QByteArrayList{"ab\n", "cdef", "g\n"};
        // "cd" has no delimiter and goes out once the 900 ms pause passes the 300 ms gap.
        QTest::newRow("delimiter or gap")
            << QStringList{"--pack-gap", "300", "--pack-delimiter", "0a"}
            << QByteArrayList{"ab\ncd", "ef\n"} << QList<int>{900, 0}
            << QByteArrayList{"ab\n", "cd", "ef\n"};
        // "abcde" gives "abc" at the limit, then "de" once the gap passes, then "f".
        QTest::newRow("max or gap") << QStringList{"--pack-gap", "300", "--pack-max", "3"}
                                    << QByteArrayList{"abcde", "f"} << QList<int>{900, 0}
                                    << QByteArrayList{"abc", "de", "f"};
    }
    // The client sees one stream in which piece borders vanish, so the bytes are checked there and
    // the borders in the capture.
    void piecesFollowTheRules() {
        QFETCH(QStringList, options);
        QFETCH(QByteArrayList, writes);
        QFETCH(QList<int>, pausesMs);
        QFETCH(QByteArrayList, pieces);
        PackedRun run(options);
        auto client = run.Admit();
        QVERIFY(client);
        for (qsizetype i = 0; i < writes.size(); ++i) {
            QVERIFY(run.pty.Write(writes[i]));
            // Each write is followed by its own pause; the last pause is 0.
            RunFor(pausesMs[i]);
        }
        const QByteArray all = pieces.join();
        // Reading every byte first means all pieces have been sent before the capture is read.
        QCOMPARE(ReadFromClient(*client, all.size()), all);
        QCOMPARE(run.WaitForPieces(pieces.size()).passed, pieces);
    }

    void heldBytesReachClientAndObserverOnlyWhenComplete() {
        // "observe" admits a second connection as an observer that receives the line's bytes as
        // well.
        PackedRun run({"--pack-delimiter", "0d,0a", "--when-busy", "observe"});
        auto client = run.Admit();
        auto observer = run.Admit(QStringLiteral("Observer connected :"));
        QVERIFY(client && observer);
        QVERIFY(run.pty.Write("12.5 kg\r"));
        // 400 ms without the LF: neither connection may have received anything.
        RunFor(400);
        QCOMPARE(client->bytesAvailable() + observer->bytesAvailable(), qint64(0));
        QVERIFY(run.pty.Write("\n"));
        QCOMPARE(ReadFromClient(*client, 9), QByteArray("12.5 kg\r\n"));
        QCOMPARE(ReadFromClient(*observer, 9), QByteArray("12.5 kg\r\n"));
    }

    void leavingClientLosesItsHeldBytes_data() {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("reset by the client") << false;
        QTest::newRow("replaced by a newcomer") << true;
    }
    void leavingClientLosesItsHeldBytes() {
        QFETCH(bool, replaced);
        PackedRun run({"--pack-delimiter", "0a", "--when-busy", "replace"});
        auto first = run.Admit();
        QVERIFY(first);
        // Seven bytes with no LF, held for the first client.
        QVERIFY(run.pty.Write("partial"));
        RunFor(300);
        if (!replaced) {
            // A reset, not an end of stream: a client that only ends its side is still answered.
            const linger now{1, 0};
            ::setsockopt(int(first->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            // With linger on and a zero timeout, the abort sends a reset.
            first->abort();
            // Waits for the bridge's disconnect log line before admitting the next client.
            QVERIFY(run.bridge.WaitForLine("Client disonnected :"));
        }
        // When replaced, admitting this client makes the bridge drop the first.
        auto second = run.Admit();
        QVERIFY(second);
        QVERIFY(run.pty.Write("\nnext\n"));
        // The held bytes do not pass to the newcomer: it gets only the six bytes written after it
        // came.
        QCOMPARE(ReadFromClient(*second, 6), QByteArray("\nnext\n"));
        // The extra 200 ms shows nothing more follows.
        RunFor(200);
        QCOMPARE(second->bytesAvailable(), qint64(0));
        QVERIFY(QTest::qWaitFor(
            [&] { return ReadPieces(run.CapturePath()).dropped.contains("no-client"); }, 10000));
        // The capture counts the seven held bytes as dropped for want of a client.
        QCOMPARE(ReadPieces(run.CapturePath()).dropped.value("no-client"), qint64(7));
    }

    void stopDropsHeldBytes() {
        PackedRun run({"--pack-delimiter", "0a"});
        auto client = run.Admit();
        QVERIFY(client);
        QVERIFY(run.pty.Write("partial"));
        // 300 ms lets the program read the seven bytes and hold them before the signal.
        RunFor(300);
        ::kill(pid_t(run.bridge.ProcessId()), SIGTERM);
        // A stop by SIGTERM exits with status 0.
        QCOMPARE(run.bridge.WaitForExit(), 0);
        QVERIFY(QTest::qWaitFor([&] { return client->state() != QAbstractSocket::ConnectedState; },
                                10000));
        // The held bytes never reach the client, yet the capture counts them as dropped.
        QCOMPARE(client->readAll(), QByteArray());
        QCOMPARE(ReadPieces(run.CapturePath()).dropped.value("no-client"), qint64(7));
    }

    void heldBytesAreCountedWhenRead() {
        // An in-process bridge with a one-byte LF delimiter.
        BridgeRig rig;
        TPackSettings pack;
        pack.delimiter = "\n";
        rig.bridge.SetPacking(pack);
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(rig.pty.Write("abc"));
        // Both counters reach 3 as soon as the bytes are read, although the packer still holds
        // them and the client has nothing.
        QVERIFY(WaitUntil([&] { return rig.bridge.TotalRxBytes() == 3; }, 10000));
        QCOMPARE(rig.bridge.RxBytes(), qint64(3));
        QCOMPARE(client->bytesAvailable(), qint64(0));
    }

    // The gap runs out while the line's next bytes already wait unread (the timer's turn came
    // before theirs): the piece waits one turn and keeps them. A reader that never brings
    // them in holds the piece for that one turn only.
    void expiryWaitsOneTurnForInputAlreadyThere() {
        // The packer on its own, with no port: pieces go to the lambda and the 5 ms gap expires
        // quickly.
        TLineSettings line;
        TPackSettings pack;
        pack.gap = std::chrono::milliseconds(5);
        QByteArrayList pieces;
        TPacker packer(pack, line, [&](const QByteArray &piece) { pieces.append(piece); });
        int asked = 0;
        // The first call queues Take("b") and reports input waiting; every later call reports
        // none.
        packer.SetInputWaiting([&] {
            // The port's own turn, which comes after this expiry.
            if (++asked == 1)
                QMetaObject::invokeMethod(
                    &packer, [&] { packer.Take("b"); }, Qt::QueuedConnection);
            return asked == 1;
        });
        // At expiry the packer asks, hears input is waiting and waits one turn; the queued "b"
        // joins "a" and the piece is "ab".
        packer.Take("a");
        QVERIFY(QTest::qWaitFor([&] { return !pieces.isEmpty(); }, 2000));
        // A further 20 ms shows no second piece follows.
        QTest::qWait(20);
        QCOMPARE(pieces, QByteArrayList{"ab"});

        // Input now always seems to wait, yet the piece still goes after one turn.
        packer.SetInputWaiting([] { return true; });
        packer.Take("c");
        QVERIFY(QTest::qWaitFor([&] { return pieces.size() == 2; }, 2000));
        QCOMPARE(pieces.last(), QByteArray("c"));
    }
};

QTEST_GUILESS_MAIN(TstPacking)
#include "tst_packing.moc"

// Reading a streaming line and client in fewer, larger reads (--coalesce), on the real program
// with a pty for the device and a client on loopback: a keystroke and a poll after a stream still
// go at once, a stream is read in pieces larger than the device's, and at every budget, none
// included, a stream both ways arrives whole and in order.
#include "bridgerig.h"
#include "headlessbridge.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {
// The program on a pty at a rate, capturing what it relays to a file of its own.
struct CoalescedRun {
    CoalescedRun(int baud, const QStringList &options)
        : bridge(QStringList{"--serial", pty.SlavePath(), "--tcp-port", QString::number(port),
                             "--baud", QString::number(baud), "--capture",
                             dir.filePath("capture.txt")} +
                 options) {
        pty.SetSink([this](const char *data, qsizetype size) { line.append(data, size); });
    }
    std::unique_ptr<QTcpSocket> Admit() {
        if (!bridge.WaitForLine("Server TCP("))
            return nullptr;
        auto c = ConnectClient(port);
        if (!c || !bridge.WaitForLine("Client connected :"))
            return nullptr;
        QObject::connect(c.get(), &QTcpSocket::readyRead, c.get(),
                         [this, s = c.get()] { client.append(s->readAll()); });
        return c;
    }
    // The pieces the capture shows going one way ("L>C" or "C>L").
    QList<qsizetype> CapturedPieces(const QByteArray &way) const {
        QList<qsizetype> sizes;
        QFile file(dir.filePath("capture.txt"));
        if (!file.open(QIODevice::ReadOnly))
            return sizes;
        for (const QByteArray &record : file.readAll().split('\n')) {
            const QByteArrayList fields = record.split(' ');
            if (fields.size() == 4 && fields[1] == way && !fields[3].startsWith("dropped:"))
                sizes.append(fields[2].toLongLong());
        }
        return sizes;
    }

    TestPty pty;
    QTemporaryDir dir;
    quint16 port = FreeTcpPort();
    HeadlessBridge bridge;
    // What reached the device and the client so far.
    QByteArray line;
    QByteArray client;
};

// Writes both ends' streams in the device's pieces at the line's pace, as a UART and a client
// that keeps up with it would, until all of both has gone.
bool StreamBothWays(CoalescedRun &run, QTcpSocket &client, const QByteArray &toLine,
                    const QByteArray &toClient, double bytesPerSecond, qsizetype piece) {
    QElapsedTimer clock;
    clock.start();
    qsizetype lineAt = 0, clientAt = 0;
    while (lineAt < toLine.size() || clientAt < toClient.size()) {
        const qsizetype due = qsizetype(bytesPerSecond * clock.nsecsElapsed() / 1e9);
        while (clientAt + piece <= due && clientAt < toClient.size()) {
            if (!run.pty.Write(toClient.mid(clientAt, piece)))
                return false;
            clientAt += std::min(piece, toClient.size() - clientAt);
        }
        while (lineAt + piece <= due && lineAt < toLine.size()) {
            client.write(toLine.mid(lineAt, piece));
            lineAt += std::min(piece, toLine.size() - lineAt);
        }
        QTest::qWait(1);
        if (clock.elapsed() > 60000)
            return false;
    }
    return true;
}

// Milliseconds until pred holds, running the event loop; -1 after timeoutMs.
qint64 MsUntil(const std::function<bool()> &pred, int timeoutMs = 5000) {
    QElapsedTimer clock;
    clock.start();
    return WaitUntil(pred, timeoutMs) ? clock.elapsed() : -1;
}
} // namespace

class TstCoalesce : public QObject {
    Q_OBJECT
private slots:
    void quietBytesGoAtOnce_data() {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("default budget") << QStringList{};
        // So long that a hold left on, or one taken for a poll, could not hide under the bound.
        QTest::newRow("100 ms") << QStringList{"--coalesce", "100"};
    }
    void quietBytesGoAtOnce() {
        QFETCH(QStringList, options);
        // Each crossing is timed; a stray one that a busy machine delays does not fail the test,
        // but the typical crossing must be quick: a hold left on, or taken for polls, would make
        // it half the budget. Every wait is bounded all the same.
        constexpr qint64 TypicalBoundMs = 20;
        CoalescedRun run(115200, options);
        auto client = run.Admit();
        QVERIFY(client);
        // A stream first, long enough for both ways to be held.
        const QByteArray up = PatternBytes(6000, 1), down = PatternBytes(6000, 2);
        QVERIFY(StreamBothWays(run, *client, up, down, 11520, 16));
        QVERIFY(WaitUntil([&] { return run.line.size() == up.size() && run.client == down; },
                          10000));
        QCOMPARE(run.line, up);
        RunFor(400);

        QList<qint64> keys, echoes, asked, answered;
        for (int i = 0; i < 5; ++i) {
            run.line.clear();
            run.client.clear();
            client->write("k");
            keys.append(MsUntil([&] { return run.line == "k"; }));
            QVERIFY(run.pty.Write("e"));
            echoes.append(MsUntil([&] { return run.client == "e"; }));
            RunFor(150);
        }

        // Back to back polls, for longer than the longest hold: the answer comes in two pieces
        // close together, as a 16-byte FIFO hands it over.
        const QByteArray request("\x01\x03\x00\x10\x00\x08\x45\xc9", 8);
        const QByteArray answer = PatternBytes(25, 3);
        QElapsedTimer polling;
        polling.start();
        while (polling.elapsed() < 600) {
            run.line.clear();
            run.client.clear();
            client->write(request);
            asked.append(MsUntil([&] { return run.line.size() == request.size(); }));
            QCOMPARE(run.line, request);
            QVERIFY(run.pty.Write(answer.first(16)));
            RunFor(1);
            QVERIFY(run.pty.Write(answer.mid(16)));
            answered.append(MsUntil([&] { return run.client.size() == answer.size(); }));
            QCOMPARE(run.client, answer);
        }
        QVERIFY(asked.size() > 20);
        const auto typical = [](QList<qint64> times) {
            std::sort(times.begin(), times.end());
            return times[times.size() / 2];
        };
        for (const auto &[what, times] : {std::pair{"keystroke to the line", keys},
                                          {"keystroke to the client", echoes},
                                          {"poll to the line", asked},
                                          {"answer to the client", answered}}) {
            QVERIFY2(!times.contains(-1), what);
            QVERIFY2(typical(times) < TypicalBoundMs,
                     qPrintable(QString("%1: %2 ms typically").arg(what).arg(typical(times))));
        }
    }

    // Holding shows in the pieces relayed: a device's 16-byte pieces go on in several at once.
    void streamIsReadInLargerPieces() {
        CoalescedRun run(115200, {"--coalesce", "20"});
        auto client = run.Admit();
        QVERIFY(client);
        const QByteArray up = PatternBytes(11520, 4), down = PatternBytes(11520, 5);
        QVERIFY(StreamBothWays(run, *client, up, down, 11520, 16));
        QVERIFY(WaitUntil([&] { return run.line.size() == up.size() && run.client == down; },
                          10000));
        QCOMPARE(run.line, up);
        for (const char *way : {"L>C", "C>L"}) {
            const QList<qsizetype> pieces = run.CapturedPieces(way);
            QVERIFY(!pieces.isEmpty());
            // A second of stream held 20 ms at a time: about fifty reads of 230 bytes, against
            // 720 of 16 unheld. Reads before the hold begins and after it ends are few.
            QVERIFY2(pieces.size() < 200, qPrintable(QString("%1: %2 pieces").arg(way).arg(
                                              pieces.size())));
        }
    }

    void streamKeepsEveryByte_data() {
        QTest::addColumn<int>("budgetMs");
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("piece");
        QTest::addColumn<double>("pace");
        // The pace: the share of the line's rate both ends write at; 0 as fast as they can.
        for (const int budget : {0, 1, 5, 20, 100}) {
            QTest::addRow("%d ms, 921600 at the line's pace", budget) << budget << 921600 << 64
                                                                      << 1.0;
            QTest::addRow("%d ms, 115200 at half the pace", budget) << budget << 115200 << 16
                                                                    << 0.5;
        }
        QTest::newRow("5 ms, flood both ways") << 5 << 921600 << 4096 << 0.0;
    }
    void streamKeepsEveryByte() {
        QFETCH(int, budgetMs);
        QFETCH(int, baud);
        QFETCH(int, piece);
        QFETCH(double, pace);
        CoalescedRun run(baud, {"--coalesce", QString::number(budgetMs)});
        auto client = run.Admit();
        QVERIFY(client);
        const QByteArray up = PatternBytes(64 * 1024, budgetMs),
                         down = PatternBytes(64 * 1024, budgetMs + 1);
        const double lineRate = baud / 10.0;
        if (pace > 0) {
            QVERIFY(StreamBothWays(run, *client, up, down, pace * lineRate, piece));
        } else {
            client->write(up);
            QVERIFY(run.pty.Write(down, 20000));
        }
        QVERIFY(WaitUntil([&] { return run.line.size() >= up.size() && run.client.size() >=
                                                                            down.size(); },
                          20000));
        QCOMPARE(run.line, up);
        QCOMPARE(run.client, down);
    }
};

QTEST_GUILESS_MAIN(TstCoalesce)
#include "tst_coalesce.moc"

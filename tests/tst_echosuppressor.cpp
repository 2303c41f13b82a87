// The echo filter with byte tables: what the bridge wrote and when, what the line sent and when,
// and what must pass. At 9600 baud 8N1 a character takes 1.042 ms; the slack here is 10 ms.
#include "echosuppressor.h"

#include <QTest>

namespace {
using namespace std::chrono;

// Written to the line, or sent by it, so many microseconds into the case.
struct Step {
    bool written;
    qint64 atUs;
    QByteArray bytes;
};
Step W(qint64 atUs, const QByteArray &bytes) { return {true, atUs, bytes}; }
Step R(qint64 atUs, const QByteArray &bytes) { return {false, atUs, bytes}; }

// The cases expect an echo to count while it comes within its characters' time plus this slack.
// Four characters take 4.17 ms, so the deadline is 14.17 ms: at 14000 µs the echo is in time, at
// 15000 µs it is late.
constexpr milliseconds Slack{10};

// Only the baud rate is set; the other settings keep their defaults, which the cases take as 10
// bits per character.
TLineSettings At9600() {
    TLineSettings line;
    line.baudRate = 9600;
    return line;
}
} // namespace

// Lets QList<Step> serve as a QTest data column.
Q_DECLARE_METATYPE(QList<Step>)

class TstEchoSuppressor : public QObject {
    Q_OBJECT
private slots:
    void takesOutExactlyTheEcho_data() {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QByteArray>("passed");
        QTest::addColumn<qint64>("echoed");
        QTest::addColumn<qint64>("mismatches");
        QTest::addColumn<qint64>("timeouts");
        // Each 20-byte write takes 20.8 ms on the line.
        const QByteArray twenty(20, 'e');
        QTest::newRow("nothing written: all passes")
            << QList<Step>{R(0, "hello")} << QByteArray("hello") << 0LL << 0LL << 0LL;
        QTest::newRow("whole echo in one read")
            << QList<Step>{W(0, "ABCD"), R(5000, "ABCD")} << QByteArray() << 4LL << 0LL << 0LL;
        QTest::newRow("echo and answer in one read") << QList<Step>{W(0, "REQ"), R(5000, "REQans")}
                                                     << QByteArray("ans") << 3LL << 0LL << 0LL;
        QTest::newRow("echo chunked across reads, answer in the last")
            << QList<Step>{W(0, "ABCDEF"), R(1000, "AB"), R(2000, "C"), R(7000, "DEFxy")}
            << QByteArray("xy") << 6LL << 0LL << 0LL;
        QTest::newRow("bytes of any value, NUL included")
            << QList<Step>{W(0, QByteArray("\x00\xff\x0d", 3)),
                           R(4000, QByteArray("\x00\xff\x0d!", 4))}
            << QByteArray("!") << 3LL << 0LL << 0LL;
        // AB is echo. When xyz arrives, the awaited CD ends as one mismatch, and xyz passes.
        QTest::newRow("partial echo, then the answer: the rest is no echo")
            << QList<Step>{W(0, "ABCD"), R(1000, "AB"), R(3000, "xyz")} << QByteArray("xyz") << 2LL
            << 1LL << 0LL;
        QTest::newRow("echo that differs: the differing bytes pass, suppression ends")
            << QList<Step>{W(0, "ABCD"), R(5000, "ABXD")} << QByteArray("XD") << 2LL << 1LL << 0LL;
        // AB is the echo and "!" passes. The echo awaited for CD receives yz instead, which counts
        // one mismatch, and yz passes.
        QTest::newRow("a write without echo: the answer passes")
            << QList<Step>{W(0, "AB"), R(3000, "AB!"), W(10000, "CD"), R(13000, "yz")}
            << QByteArray("!yz") << 2LL << 1LL << 0LL;
        QTest::newRow("echo just within its time")
            << QList<Step>{W(0, "ABCD"), R(14000, "ABCD")} << QByteArray() << 4LL << 0LL << 0LL;
        QTest::newRow("echo after its time passes, counted as timed out")
            << QList<Step>{W(0, "ABCD"), R(15000, "ABCD")} << QByteArray("ABCD") << 0LL << 0LL
            << 1LL;
        // AB arrives at 2 ms, within 14.17 ms. CD arrives at 20 ms, so it times out and passes.
        QTest::newRow("half the echo in time, the rest late")
            << QList<Step>{W(0, "ABCD"), R(2000, "AB"), R(20000, "CD")} << QByteArray("CD") << 2LL
            << 0LL << 1LL;
        QTest::newRow("interleaved writes echoed across reads")
            << QList<Step>{W(0, "AB"), W(500, "CD"), R(3000, "ABC"), W(3500, "EF"), R(6000, "DEF")}
            << QByteArray() << 6LL << 0LL << 0LL;
        // The second write waits behind the first: its echo is due 40 characters on, 51.7 ms.
        QTest::newRow("a queued write's time starts when the line is free")
            << QList<Step>{W(0, twenty), W(0, twenty), R(25000, twenty), R(50000, twenty)}
            << QByteArray() << 40LL << 0LL << 0LL;
        // AB matches and the lost CD counts one mismatch. EFGH is then taken as the second write's
        // echo, so 6 bytes are echoed.
        QTest::newRow("a lost tail, then the next write's echo")
            << QList<Step>{W(0, "ABCD"), W(0, "EFGH"), R(9000, "ABEFGH")} << QByteArray() << 6LL
            << 1LL << 0LL;
    }
    void takesOutExactlyTheEcho() {
        QFETCH(QList<Step>, steps);
        QFETCH(QByteArray, passed);
        TEchoSuppressor echo(At9600(), Slack);
        const TEchoSuppressor::Clock::time_point start = TEchoSuppressor::Clock::now();
        QByteArray out;
        for (const Step &step : steps) {
            // Each step's time is the common start plus its offset and is passed explicitly to
            // Sent or Filter.
            const auto at = start + microseconds{step.atUs};
            if (step.written)
                echo.Sent(step.bytes, at);
            else
                out += echo.Filter(step.bytes, at);
        }
        QCOMPARE(out, passed);
        // QTEST compares against the data column of that name.
        QTEST(echo.Counters().echoed, "echoed");
        QTEST(echo.Counters().mismatches, "mismatches");
        QTEST(echo.Counters().timeouts, "timeouts");
    }

    void slowerLinesWaitLonger() {
        // 100 bytes at 1200 baud 8E2 (12 bits) take a second: an echo at 900 ms is still one.
        TLineSettings line;
        line.baudRate = 1200;
        line.parity = QSerialPort::EvenParity;
        line.stopBits = QSerialPort::TwoStop;
        TEchoSuppressor echo(line, Slack);
        const auto start = TEchoSuppressor::Clock::now();
        const QByteArray data(100, 'q');
        echo.Sent(data, start);
        QCOMPARE(echo.Filter(data, start + milliseconds{900}), QByteArray());
        // The second write also needs one second. Its echo comes 1.1 s after the write, beyond 1 s
        // plus 10 ms, so it times out and passes whole.
        echo.Sent(data, start + seconds{1});
        QCOMPARE(echo.Filter(data, start + milliseconds{2100}), data);
        QCOMPARE(echo.Counters().timeouts, 1);
    }

    void clearForgetsWhatIsAwaited() {
        TEchoSuppressor echo(At9600(), Slack);
        const auto start = TEchoSuppressor::Clock::now();
        echo.Sent("ABCD", start);
        QCOMPARE(echo.Awaited(), 4);
        // After Clear nothing is awaited: the same bytes then pass, and neither a mismatch nor a
        // timeout is counted.
        echo.Clear();
        QCOMPARE(echo.Awaited(), 0);
        QCOMPARE(echo.Filter("ABCD", start + milliseconds{1}), QByteArray("ABCD"));
        QCOMPARE(echo.Counters().mismatches + echo.Counters().timeouts, 0);
    }
};

QTEST_GUILESS_MAIN(TstEchoSuppressor)
#include "tst_echosuppressor.moc"

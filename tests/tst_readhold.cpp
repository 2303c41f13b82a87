// When the read hold holds a source back, judged from the reads alone: the times are made up, so
// every case is exact however busy the machine is.
#include "readhold.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTest>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// One read of a sequence: how long after the read before it came, and what it took.
struct Read {
    std::chrono::microseconds after;
    qint64 bytes;
};

// A sequence repeated: a source that keeps doing the same.
QList<Read> Repeat(const QList<Read> &cycle, int times) {
    QList<Read> reads;
    for (int i = 0; i < times; ++i)
        reads += cycle;
    return reads;
}

} // namespace

class TstReadHold : public QObject {
    Q_OBJECT
private slots:
    void holdsOnlyAStreamingLine_data() {
        QTest::addColumn<QList<Read>>("reads");
        QTest::addColumn<bool>("held");
        // 115200 baud 8N1: 11,520 bytes a second, a 16-byte piece every 1,389 µs.
        QTest::newRow("a stream, one piece a read") << Repeat({{1389us, 16}}, 20) << true;
        QTest::newRow("a stream, read late now and then")
            << Repeat({{1389us, 16}, {1389us, 16}, {2778us, 32}}, 8) << true;
        QTest::newRow("a burst shorter than the budget") << Repeat({{1389us, 16}}, 3) << false;
        // A poll every 4.3 ms answered by 25 bytes that come in one read: each read is more
        // than half of what the line could carry since the one before, the line as a whole
        // carries three fifths of what it could.
        QTest::newRow("answers filling half the line") << Repeat({{4300us, 25}}, 40) << false;
        QTest::newRow("answers in two pieces")
            << Repeat({{3400us, 16}, {780us, 9}}, 40) << false;
        // A pty echoing each 16 bytes a client sends, in lock step: twice the line's rate.
        QTest::newRow("an echo in lock step") << Repeat({{600us, 16}}, 100) << false;
        QTest::newRow("a flood, far above the line's rate") << Repeat({{1000us, 4096}}, 20) << false;
        QTest::newRow("a stream after a pause")
            << QList<Read>{{200ms, 16}} + Repeat({{1389us, 16}}, 10) << true;
    }
    void holdsOnlyAStreamingLine() {
        QFETCH(QList<Read>, reads);
        QFETCH(bool, held);
        int pipeEnds[2];
        QVERIFY(::pipe(pipeEnds) == 0);
        QObject owner;
        new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, &owner);
        TReadHold hold;
        hold.Attach(&owner);
        hold.SetBudget(5ms);
        hold.SetRate(11520);
        auto now = TReadHold::Clock::now();
        hold.Took(1, now); // the first read only starts the clock
        bool everHeld = false;
        for (const Read &read : reads) {
            now += read.after;
            hold.Took(read.bytes, now);
            if (hold.Holding()) {
                everHeld = true;
                hold.Release();
            }
        }
        QCOMPARE(everHeld, held);
        hold.Forget();
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
};

QTEST_GUILESS_MAIN(TstReadHold)
#include "tst_readhold.moc"

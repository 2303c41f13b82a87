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

// A hold on a pipe's read notifier, at 115200 baud 8N1 with the default budget.
struct HeldPipe {
    int ends[2] = {-1, -1};
    QObject owner;
    TReadHold hold;
    HeldPipe() {
        if (::pipe(ends) != 0)
            return;
        new QSocketNotifier(ends[0], QSocketNotifier::Read, &owner);
        hold.Attach(&owner);
        hold.SetBudget(5ms);
        hold.SetRate(11520);
    }
    ~HeldPipe() {
        hold.Forget();
        for (const int end : ends)
            if (end >= 0)
                ::close(end);
    }
};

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
        // A flood starting after 5 s of silence: its first read brings about what the line could
        // have carried over the silence, the reads after it far more.
        QTest::newRow("a flood after a quiet spell")
            << QList<Read>{{5s, 57600}} + Repeat({{100us, 4096}}, 20) << false;
        QTest::newRow("a stream after a pause")
            << QList<Read>{{200ms, 16}} + Repeat({{1389us, 16}}, 10) << true;
    }
    void holdsOnlyAStreamingLine() {
        QFETCH(QList<Read>, reads);
        QFETCH(bool, held);
        HeldPipe pipe;
        QVERIFY(pipe.ends[0] >= 0);
        TReadHold &hold = pipe.hold;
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
    }

    // A pty echoing its client in lock step while the machine is busy: each exchange takes what
    // the line would (16 bytes every 1,389 µs), so a run of them passes for a stream; a held
    // answer then comes only when the hold ends, alone, in a short read. Such mistakes make
    // the hold ever slower to start; a stream afterwards is still held, on every budget.
    void learnsFromHeldAnswers() {
        HeldPipe pipe;
        QVERIFY(pipe.ends[0] >= 0);
        TReadHold &hold = pipe.hold;
        auto now = TReadHold::Clock::now();
        hold.Took(1, now);
        int heldAnswers = 0;
        bool held = false;
        for (int i = 0; i < 1000; ++i) { // 1.4 s of exchanges and more
            now += held ? 5000us : 1389us;
            hold.Took(16, now);
            held = hold.Holding();
            heldAnswers += held;
            hold.Release();
        }
        QVERIFY2(heldAnswers <= 12, QByteArray::number(heldAnswers));
        // A stream that fills every held read.
        int heldReads = 0;
        held = false;
        for (int i = 0; i < 1000; ++i) {
            now += held ? 5000us : 1389us;
            hold.Took(held ? 58 : 16, now);
            held = hold.Holding();
            heldReads += held;
            hold.Release();
        }
        QVERIFY2(heldReads > 150, QByteArray::number(heldReads));
    }
};

QTEST_GUILESS_MAIN(TstReadHold)
#include "tst_readhold.moc"

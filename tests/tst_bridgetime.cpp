// A bridge's time: who drives its tick and when the tick sleeps, and when a client that ended its
// side has had the line's answer.
#include "bridgetick.h"
#include "halfclose.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

// Registers Mode with Qt's metatype system so it can be a column type for QTest::addColumn and
// QFETCH.
Q_DECLARE_METATYPE(TBridgeTick::Mode)

class TstBridgeTime : public QObject {
    Q_OBJECT
private slots:
    // Always keeps its timer running and stays armed even after an idle tick. OnDemand and Shared
    // sleep after one. Only Shared emits Wanted when armed, since the service's tick drives it
    // rather than a timer of its own.
    void tickSleepsOnlyWhenAskedTo_data() {
        QTest::addColumn<TBridgeTick::Mode>("mode");
        QTest::addColumn<bool>("timerAfterIdleTick");
        QTest::addColumn<bool>("armedAfterIdleTick");
        QTest::addColumn<int>("wantedOnArm");
        QTest::newRow("always: the window's rate display") << TBridgeTick::Mode::Always << true << true << 0;
        QTest::newRow("on demand: its own timer") << TBridgeTick::Mode::OnDemand << false << false << 0;
        QTest::newRow("shared: the service's tick") << TBridgeTick::Mode::Shared << false << false << 1;
    }
    void tickSleepsOnlyWhenAskedTo() {
        QFETCH(TBridgeTick::Mode, mode);
        QFETCH(bool, timerAfterIdleTick);
        QFETCH(bool, armedAfterIdleTick);
        QFETCH(int, wantedOnArm);
        bool needed = false;
        int arming = 0;
        // The tick body does nothing. Whether work remains is read from needed, and each wake from
        // sleep increments arming.
        TBridgeTick tick([] {}, [&] { return needed; }, [&] { ++arming; });
        QSignalSpy wanted(&tick, &TBridgeTick::Wanted);
        tick.SetMode(mode);
        // Done with needed false is an idle tick, the point at which a tick may go to sleep.
        tick.Done();
        QCOMPARE(tick.timer.isActive(), timerAfterIdleTick);
        QCOMPARE(tick.Armed(), armedAfterIdleTick);

        // Something happens: an armed tick stays as it is, a sleeping one wakes once.
        tick.Arm();
        // A second Arm on an armed tick changes nothing, so arming and Wanted stay at one at most.
        tick.Arm();
        QVERIFY(tick.Armed());
        QCOMPARE(arming, armedAfterIdleTick ? 0 : 1);
        QCOMPARE(wanted.count(), wantedOnArm);
        // Shared never starts its own timer, even once armed. The other modes run one.
        QCOMPARE(tick.timer.isActive(), mode != TBridgeTick::Mode::Shared);

        // While it is needed, a tick keeps it armed.
        needed = true;
        // A Done while work is still needed must not let the tick sleep.
        tick.Done();
        QVERIFY(tick.Armed());
        QCOMPARE(tick.timer.isActive(), mode != TBridgeTick::Mode::Shared);
    }

    void modeWithWorkWaitingArmsAtOnce() {
        // Work is waiting from the start, so switching to OnDemand arms at once and starts the
        // timer without any Arm call.
        TBridgeTick tick([] {}, [] { return true; }, [] {});
        tick.SetMode(TBridgeTick::Mode::OnDemand);
        QVERIFY(tick.Armed());
        QVERIFY(tick.timer.isActive());
    }

    void halfClosedClientEnds_data() {
        QTest::addColumn<int>("talkEveryMs");   // 0: the line is silent
        QTest::addColumn<int>("pendingForMs");  // bytes for the client wait this long
        QTest::addColumn<int>("earliestMs");
        QTest::addColumn<int>("latestMs");
        // A silent line with nothing queued ends between 450 and 3000 ms. Bytes queued for 1200 ms
        // delay the end to no earlier than 1150 ms. A line talking every 100 ms is never quiet, so
        // the end comes only at the bound, between 4900 and 9000 ms.
        QTest::newRow("silent line: after the quiet time") << 0 << 0 << 450 << 3000;
        QTest::newRow("bytes still queued: once they are gone") << 0 << 1200 << 1150 << 4000;
        QTest::newRow("line never quiet: at the bound") << 100 << 0 << 4900 << 9000;
    }
    void halfClosedClientEnds() {
        QFETCH(int, talkEveryMs);
        QFETCH(int, pendingForMs);
        QFETCH(int, earliestMs);
        QFETCH(int, latestMs);
        QElapsedTimer clock;
        qint64 endedAtMs = -1;
        // The client is still half-closed. Bytes count as pending until pendingForMs has elapsed
        // on the clock. The end callback records when it fired.
        THalfCloseWatch watch([] { return true; }, [&] { return clock.elapsed() < pendingForMs; },
                              [&] { endedAtMs = clock.elapsed(); });
        QTimer talk;
        // Each timer tick reports line traffic to the watch, which restarts its quiet time.
        QObject::connect(&talk, &QTimer::timeout, [&] { watch.LineTalked(); });
        if (talkEveryMs > 0)
            talk.start(talkEveryMs);
        clock.start();
        watch.Begin();
        // Waits 2 seconds beyond latestMs, so a late end is reported below with its time rather
        // than as a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(endedAtMs >= 0, latestMs + 2000);
        QVERIFY2(endedAtMs >= earliestMs && endedAtMs <= latestMs,
                 qPrintable(QStringLiteral("ended after %1 ms").arg(endedAtMs)));
    }

    void clientThatNoLongerHalfClosedIsLeftAlone() {
        bool ended = false;
        // A client that is no longer half-closed is never ended. 700 ms is past the 450 ms a
        // silent half-closed client may end at.
        THalfCloseWatch watch([] { return false; }, [] { return false; }, [&] { ended = true; });
        watch.Begin();
        QTest::qWait(700);
        QVERIFY(!ended);
    }
};

QTEST_GUILESS_MAIN(TstBridgeTime)
#include "tst_bridgetime.moc"

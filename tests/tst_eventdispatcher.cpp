// The event dispatcher's contract, held against ours and against Qt's own for Unix alike: each
// case runs on a thread of its own whose dispatcher is the row's, drives it turn by turn with
// processEvents and reports what it saw.
#include "dispatchercase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSemaphore>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <atomic>

using namespace dispatchercase;

namespace {
// A handler that runs a nested event loop for a while, and counts the times it is entered again
// meanwhile.
struct TNesting {
    int depth = 0;
    int reentered = 0;
    void Enter(int ms) {
        if (depth > 0) {
            ++reentered;
            return;
        }
        ++depth;
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
        --depth;
    }
};
} // namespace

class TstEventDispatcher : public QObject {
    Q_OBJECT

    void Rows() {
        QTest::addColumn<QString>("which");
        QTest::newRow("qt") << QStringLiteral("qt");
        const char *own = platform::EventDispatcherName();
        QTest::newRow(*own ? own : "own") << QStringLiteral("own");
    }
    // The row's dispatcher name; skips the row of ours where the build has none.
    QString Which() {
        QFETCH(QString, which);
        if (which == "own" && !*platform::EventDispatcherName())
            return {};
        return which;
    }
#define RUN_ON_ROW(...)                                                                           \
    do {                                                                                          \
        const QString which = Which();                                                            \
        if (which.isEmpty())                                                                      \
            QSKIP("this build keeps Qt's dispatcher");                                             \
        const QStringList failures = RunOn(which, __VA_ARGS__);                                   \
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));              \
    } while (0)

private slots:
    // A descriptor that stays ready fires its notifier again on every turn; read and write
    // notifiers of one descriptor come and go on their own; end of stream reads as ready; a
    // plain file, which the system reports ready at all times, too.
    void levelTriggered_data() { Rows(); }
    void levelTriggered() {
        RUN_ON_ROW([](TCheck &check) {
            TPair pair;
            pair.Send();
            TCounted read(pair.Near(), QSocketNotifier::Read);
            TCounted write(pair.Near(), QSocketNotifier::Write);
            for (int i = 0; i < 5; ++i)
                CHECK(Turn());
            CHECK_EQ(read.fired, 5);
            CHECK_EQ(write.fired, 5);
            write.notifier.setEnabled(false);
            Turn();
            CHECK_EQ(read.fired, 6);
            CHECK_EQ(write.fired, 5);
            read.notifier.setEnabled(false);
            write.notifier.setEnabled(true);
            Turn();
            CHECK_EQ(read.fired, 6);
            CHECK_EQ(write.fired, 6);
            write.notifier.setEnabled(false);
            pair.TakeAll();
            read.notifier.setEnabled(true);
            Turn();
            CHECK_EQ(read.fired, 6);
            pair.CloseFar();
            Turn();
            CHECK_EQ(read.fired, 7);

            QTemporaryFile file;
            CHECK(file.open());
            TCounted plain(int(file.handle()), QSocketNotifier::Read);
            for (int i = 0; i < 3; ++i)
                Turn();
            CHECK_EQ(plain.fired, 3);
        });
    }

    // Switched off, a ready notifier does not fire, not even later in the turn that found it
    // ready; switched off and on again before the wait, it fires as if never touched.
    void switchedWithinTurn_data() { Rows(); }
    void switchedWithinTurn() {
        RUN_ON_ROW([](TCheck &check) {
            QObject context;
            TPair one, two;
            one.Send();
            two.Send();
            TCounted a(one.Near(), QSocketNotifier::Read);
            QMetaObject::invokeMethod(&context, [&] {
                a.notifier.setEnabled(false);
                a.notifier.setEnabled(true);
            }, Qt::QueuedConnection);
            Turn();
            CHECK_EQ(a.fired, 1);
            QMetaObject::invokeMethod(&context, [&] { a.notifier.setEnabled(false); },
                                      Qt::QueuedConnection);
            Turn();
            CHECK_EQ(a.fired, 1);
            a.notifier.setEnabled(true);
            Turn();
            CHECK_EQ(a.fired, 2);

            // Each of two ready notifiers switches the other off and on when it fires: the
            // first to fire takes the other out of this turn, which stays on for the next.
            TCounted b(two.Near(), QSocketNotifier::Read);
            const int before = a.fired;
            bool toggled = false;
            const auto toggle = [&](QSocketNotifier &other) {
                if (std::exchange(toggled, true))
                    return;
                other.setEnabled(false);
                other.setEnabled(true);
            };
            QObject::connect(&a.notifier, &QSocketNotifier::activated, [&] { toggle(b.notifier); });
            QObject::connect(&b.notifier, &QSocketNotifier::activated, [&] { toggle(a.notifier); });
            Turn();
            CHECK_EQ(a.fired - before + b.fired, 1);
            toggled = true;
            Turn();
            CHECK_EQ(a.fired - before + b.fired, 3);
            CHECK(a.fired > before && b.fired > 0);
        });
    }

    // A notifier deleted by its own handler, or by the handler of another that fired first in
    // the same turn, is never touched again.
    void notifierDeletedInCallback_data() { Rows(); }
    void notifierDeletedInCallback() {
        RUN_ON_ROW([](TCheck &check) {
            TPair one, two, three;
            one.Send();
            two.Send();
            three.Send();
            int selfFired = 0;
            auto *self = new QSocketNotifier(one.Near(), QSocketNotifier::Read);
            QObject::connect(self, &QSocketNotifier::activated, [&] {
                ++selfFired;
                delete self;
            });
            Turn();
            Turn();
            CHECK_EQ(selfFired, 1);

            QSocketNotifier *first = new QSocketNotifier(two.Near(), QSocketNotifier::Read);
            QSocketNotifier *second = new QSocketNotifier(three.Near(), QSocketNotifier::Read);
            int fired = 0;
            QObject::connect(first, &QSocketNotifier::activated, [&] {
                ++fired;
                delete std::exchange(second, nullptr);
            });
            QObject::connect(second, &QSocketNotifier::activated, [&] {
                ++fired;
                delete std::exchange(first, nullptr);
            });
            Turn();
            CHECK_EQ(fired, 1);
            Turn();
            CHECK_EQ(fired, 2);
            delete first;
            delete second;
        });
    }

    // A zero-interval timer fires once on every turn and tells of no event; zero timers fire in
    // the order they were started.
    void zeroTimers_data() { Rows(); }
    void zeroTimers() {
        RUN_ON_ROW([](TCheck &check) {
            for (int i = 0; i < 3; ++i)
                Turn();
            QTimer zero;
            zero.setInterval(0);
            int fired = 0;
            QObject::connect(&zero, &QTimer::timeout, [&] { ++fired; });
            zero.start();
            bool told = false;
            for (int i = 0; i < 5; ++i)
                told |= Turn();
            CHECK_EQ(fired, 5);
            CHECK(!told);
            zero.stop();

            QString order;
            QTimer::singleShot(0, [&] { order += 'a'; });
            QTimer::singleShot(0, [&] { order += 'b'; });
            QTimer::singleShot(0, [&] { order += 'c'; });
            Turn();
            CHECK(order == QLatin1String("abc"));
        });
    }

    // Intervals as each timer type keeps them, when they come due, and a repeating timer that
    // fired late re-armed from when it was due rather than from when it fired.
    void timerTypes_data() { Rows(); }
    void timerTypes() {
        RUN_ON_ROW([](TCheck &check) {
            QObject owner;
            auto *dispatcher = QAbstractEventDispatcher::instance();
            const struct {
                int interval;
                Qt::TimerType type;
                int keptInterval;
                Qt::TimerType keptType;
            } kept[] = {
                {10, Qt::PreciseTimer, 10, Qt::PreciseTimer},
                {15, Qt::CoarseTimer, 15, Qt::PreciseTimer},
                {100, Qt::CoarseTimer, 100, Qt::CoarseTimer},
                {25000, Qt::CoarseTimer, 25000, Qt::VeryCoarseTimer},
                {1400, Qt::VeryCoarseTimer, 1000, Qt::VeryCoarseTimer},
                {1600, Qt::VeryCoarseTimer, 2000, Qt::VeryCoarseTimer},
            };
            for (const auto &k : kept) {
                const int id = owner.startTimer(k.interval, k.type);
                const auto infos = dispatcher->registeredTimers(&owner);
                CHECK_EQ(infos.size(), 1);
                if (infos.size() == 1) {
                    CHECK_EQ(infos[0].interval, k.keptInterval);
                    CHECK_EQ(int(infos[0].timerType), int(k.keptType));
                }
                owner.killTimer(id);
            }
            // A coarse timer is due within 5 % of its interval, a very coarse one within half a
            // second.
            const int coarse = owner.startTimer(100, Qt::CoarseTimer);
            const int remaining = dispatcher->remainingTime(coarse);
            CHECK(remaining >= 90 && remaining <= 106);
            const int veryCoarse = owner.startTimer(2000, Qt::VeryCoarseTimer);
            const int veryRemaining = dispatcher->remainingTime(veryCoarse);
            CHECK(veryRemaining >= 1490 && veryRemaining <= 2510);
            CHECK(dispatcher->unregisterTimers(&owner));
            CHECK(dispatcher->registeredTimers(&owner).isEmpty());
            CHECK_EQ(dispatcher->remainingTime(coarse), -1);

            // Never early: a precise timer at its time, a coarse one at 95 % of it.
            for (const auto type : {Qt::PreciseTimer, Qt::CoarseTimer}) {
                QElapsedTimer clock;
                clock.start();
                qint64 firedAfter = -1;
                QTimer::singleShot(200, type, [&] { firedAfter = clock.elapsed(); });
                while (firedAfter < 0 && clock.elapsed() < 5000)
                    dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
                CHECK(firedAfter >= (type == Qt::PreciseTimer ? 200 : 190));
            }

            // Fired 50 ms late, a 100 ms timer is due again 50 ms on, not 100.
            QTimer late;
            late.setTimerType(Qt::PreciseTimer);
            int nextIn = -1;
            QObject::connect(&late, &QTimer::timeout, [&] {
                if (nextIn < 0)
                    nextIn = late.remainingTime();
            });
            late.start(100);
            QThread::msleep(150);
            QElapsedTimer clock;
            clock.start();
            while (nextIn < 0 && clock.elapsed() < 5000)
                dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
            CHECK(nextIn >= 0 && nextIn <= 60);
        });
    }

    // Waiting or not: without WaitForMoreEvents a turn never blocks; with it, a turn waits for
    // the first timer, or returns at once for a ready descriptor; posted events come first, and
    // the exclusion flags leave notifiers or timers for a later turn.
    void processEventsFlags_data() { Rows(); }
    void processEventsFlags() {
        RUN_ON_ROW([](TCheck &check) {
            auto *dispatcher = QAbstractEventDispatcher::instance();
            int awake = 0, aboutToBlock = 0;
            QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++awake; });
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                             [&] { ++aboutToBlock; });
            QTimer safety;
            safety.start(3000);
            for (int i = 0; i < 3; ++i)
                Turn();
            QElapsedTimer clock;
            clock.start();
            CHECK(!Turn());
            CHECK(clock.elapsed() < 1500);
            CHECK_EQ(aboutToBlock, 0);
            CHECK(awake >= 4);

            bool fired = false;
            clock.restart();
            QTimer::singleShot(50, Qt::PreciseTimer, [&] { fired = true; });
            CHECK(dispatcher->processEvents(QEventLoop::WaitForMoreEvents));
            CHECK(fired);
            CHECK(clock.elapsed() >= 50 && clock.elapsed() < 1500);
            CHECK_EQ(aboutToBlock, 1);

            TPair pair;
            pair.Send();
            TCounted read(pair.Near(), QSocketNotifier::Read);
            clock.restart();
            CHECK(dispatcher->processEvents(QEventLoop::WaitForMoreEvents));
            CHECK_EQ(read.fired, 1);
            CHECK(clock.elapsed() < 1500);

            QObject receiver;
            bool posted = false;
            QMetaObject::invokeMethod(&receiver, [&] { posted = true; }, Qt::QueuedConnection);
            QTimer zero;
            zero.setInterval(0);
            int zeroFired = 0;
            QObject::connect(&zero, &QTimer::timeout, [&] { ++zeroFired; });
            zero.start();
            Turn(QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers);
            CHECK(posted);
            CHECK_EQ(read.fired, 1);
            CHECK_EQ(zeroFired, 0);
            Turn(QEventLoop::ExcludeSocketNotifiers);
            CHECK_EQ(read.fired, 1);
            CHECK_EQ(zeroFired, 1);
            Turn(QEventLoop::X11ExcludeTimers);
            CHECK_EQ(read.fired, 2);
            CHECK_EQ(zeroFired, 1);
        });
    }

    // Another thread ends a wait: by wakeUp, by interrupt, by posting an event to the thread.
    void wakeUpFromAnotherThread_data() { Rows(); }
    void wakeUpFromAnotherThread() {
        QSemaphore blocking, returned;
        std::atomic<QObject *> receiver = nullptr;
        std::atomic<bool> posted = false;
        const auto body = [&](TCheck &check) {
            auto *dispatcher = QAbstractEventDispatcher::instance();
            QObject here;
            receiver = &here;
            QTimer safety;
            safety.start(10000);
            for (int i = 0; i < 3; ++i)
                Turn();
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                             [&] { blocking.release(); });
            for (int way = 0; way < 3; ++way) {
                QElapsedTimer clock;
                clock.start();
                dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
                CHECK(clock.elapsed() < 5000);
                Turn();
                returned.release();
            }
            CHECK(posted);
        };
        const auto beside = [&](QThread *thread) {
            for (int way = 0; way < 3; ++way) {
                if (!blocking.tryAcquire(1, 5000))
                    return;
                // Time to be inside the wait, rather than just before it.
                QThread::msleep(50);
                QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread);
                if (way == 0)
                    dispatcher->wakeUp();
                else if (way == 1)
                    dispatcher->interrupt();
                else
                    QMetaObject::invokeMethod(receiver.load(), [&] { posted = true; },
                                              Qt::QueuedConnection);
                if (!returned.tryAcquire(1, 15000))
                    return;
            }
        };
        RUN_ON_ROW(body, beside);
    }

    // A handler that runs a nested event loop: other notifiers and timers fire inside it, the
    // handler's own notifier and timer do not fire again until it returns, and after it they do.
    void nestedLoops_data() { Rows(); }
    void nestedLoops() {
        QFETCH(QString, which);
        RUN_ON_ROW([which](TCheck &check) {
            TPair one, two;
            one.Send();
            two.Send();
            TCounted outer(one.Near(), QSocketNotifier::Read);
            TCounted inner(two.Near(), QSocketNotifier::Read);
            TNesting nesting;
            int innerInside = 0;
            QObject::connect(&inner.notifier, &QSocketNotifier::activated,
                             [&] { innerInside += nesting.depth; });
            QObject::connect(&outer.notifier, &QSocketNotifier::activated,
                             [&] { nesting.Enter(50); });
            for (int i = 0; i < 3 && outer.fired == 0; ++i)
                Turn();
            CHECK(innerInside > 0);
            // Qt's own fires the notifier again inside its handler's loop; ours does not.
            if (which != "qt")
                CHECK_EQ(nesting.reentered, 0);
            const int before = outer.fired;
            Turn();
            CHECK(outer.fired > before);

            // Timers: Qt's and ours both keep a timer out of its own handler's loop.
            QTimer repeating;
            repeating.setTimerType(Qt::PreciseTimer);
            TNesting timerNesting;
            int timerFired = 0;
            QObject::connect(&repeating, &QTimer::timeout, [&] {
                ++timerFired;
                timerNesting.Enter(60);
            });
            repeating.start(5);
            QElapsedTimer clock;
            clock.start();
            while (timerFired < 3 && clock.elapsed() < 5000)
                QAbstractEventDispatcher::instance()->processEvents(QEventLoop::WaitForMoreEvents);
            CHECK_EQ(timerNesting.reentered, 0);
            CHECK(timerFired >= 3);
        });
    }
};

int main(int argc, char *argv[]) {
    // Qt's own dispatcher for Unix is the one to compare with, not glib's.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    TstEventDispatcher test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_eventdispatcher.moc"

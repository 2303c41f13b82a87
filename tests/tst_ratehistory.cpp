// The rate history a bridge keeps for its status: sampled by a tick that may rest for long
// stretches, asked at any moment.
#include "ratehistory.h"

#include <QTest>

using Samples = QList<QPair<qint64, qint64>>; // time in ms, line-to-client total

class TstRateHistory : public QObject {
    Q_OBJECT
private slots:
    void rate_data() {
        QTest::addColumn<Samples>("samples");
        QTest::addColumn<qint64>("nowMs");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("perSecond"); // over the last 5 s

        Samples steady;
        for (qint64 second = 0; second <= 10; ++second)
            steady.append({second * 1000, second * 1000});
        QTest::newRow("tick every second") << steady << qint64(10000) << qint64(10000) << 1000.0;
        QTest::newRow("asked between ticks") << steady << qint64(10500) << qint64(10500) << 1000.0;
        QTest::newRow("tick rested, nothing moved")
            << Samples{{0, 0}, {1000, 1000}} << qint64(61000) << qint64(1000) << 0.0;
        QTest::newRow("tick rested while bytes moved: spread evenly")
            << Samples{{0, 0}} << qint64(10000) << qint64(20000) << 2000.0;
        QTest::newRow("burst after a long quiet time")
            << [] {
                   Samples quiet;
                   for (qint64 second = 0; second <= 600; ++second)
                       quiet.append({second * 1000, 0});
                   for (qint64 second = 1; second <= 5; ++second)
                       quiet.append({600000 + second * 1000, second * 3000});
                   return quiet;
               }()
            << qint64(605000) << qint64(15000) << 3000.0;
        QTest::newRow("younger than the window")
            << Samples{{100000, 0}} << qint64(102000) << qint64(4000) << 800.0;
    }
    void rate() {
        QFETCH(Samples, samples);
        QFETCH(qint64, nowMs);
        QFETCH(qint64, total);
        QFETCH(double, perSecond);
        TRateHistory history;
        for (const auto &[time, bytes] : samples)
            history.Sample(time, {bytes, 2 * bytes});
        const TRateHistory::TRate rate = history.Rate(nowMs, {total, 2 * total}, 5000);
        QCOMPARE(rate.lineToClient, perSecond);
        QCOMPARE(rate.clientToLine, 2 * perSecond);
    }

    // The graph's spans: a burst lands in its own span, quiet spans stay zero, and what came
    // before the history began counts as nothing.
    void series() {
        TRateHistory history;
        history.Sample(0, {});
        for (qint64 second = 1; second <= 100; ++second)
            history.Sample(second * 1000, {second <= 50 ? 0 : 10000, 0});
        const std::vector<TRateHistory::TRate> spans =
            history.Series(100000, {10000, 0}, 10000, 12);
        QCOMPARE(spans.size(), size_t(12));
        for (size_t i = 0; i < spans.size(); ++i)
            QCOMPARE(spans[i].lineToClient, i == 7 ? 1000.0 : 0.0);
    }
};

QTEST_GUILESS_MAIN(TstRateHistory)
#include "tst_ratehistory.moc"

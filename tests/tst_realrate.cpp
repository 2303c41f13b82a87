// The service at real line rates, briefly: the real-rate benchmark run on two bridges, streaming
// both ways and polling, with its own checks (every byte arrives unchanged and on its own bridge,
// the line's pace holds within 2 %). Only the direct relay runs beside it: no peer is needed.
#include <QProcess>
#include <QTest>

#include <unistd.h>

class TestRealRate : public QObject {
    Q_OBJECT
private slots:
    void everyByteArrivesAtTheLinePace() {
        QStringList arguments = {"--ports",  "2",   "--baud",   "115200",  "--load",
                                 "streaming,polling", "--seconds", "2", "--warmup", "0.5",
                                 "--only",   "quaylink,direct"};
        // Other work on the machine must not be what breaks the pace: where the system allows
        // it, the benchmark and the bridges run at a real-time priority.
        if (::geteuid() == 0)
            arguments << "--realtime";
        QProcess bench;
        bench.start(QStringLiteral(QUAYLINK_BENCH_RATE), arguments);
        QVERIFY2(bench.waitForFinished(120000), "the benchmark did not finish within two minutes");
        const QString out = QString::fromLocal8Bit(bench.readAllStandardOutput());
        const QString report = out + QString::fromLocal8Bit(bench.readAllStandardError());
        QVERIFY2(bench.exitStatus() == QProcess::NormalExit && bench.exitCode() == 0,
                 qPrintable(report));
        // Every run happened: a benchmark that ran nothing would pass its checks too.
        for (const char *row : {"| 2 | 115200 | streaming | quaylink |",
                                "| 2 | 115200 | polling | quaylink |",
                                "| 2 | 115200 | streaming | direct |",
                                "| 2 | 115200 | polling | direct |"})
            QVERIFY2(out.contains(QLatin1String(row)), qPrintable(row + (" missing from:\n" + report)));
    }
};

QTEST_GUILESS_MAIN(TestRealRate)
#include "tst_realrate.moc"

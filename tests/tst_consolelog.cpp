// The console log: what the line said as stamped text lines, bytes that do not print escaped,
// a new file at a line's start beyond the cap; and a bridge writing it from the line.
#include "bridgerig.h"
#include "consolelog.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {
const QString StampPattern = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");

TTrafficChunk FromLine(const QByteArray &bytes, qint64 timeMs) {
    TTrafficChunk chunk;
    chunk.timeMs = timeMs;
    chunk.bytes = bytes;
    return chunk;
}

QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString Stamp(qint64 timeMs) {
    return QDateTime::fromMSecsSinceEpoch(timeMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "));
}
} // namespace

class TstConsoleLog : public QObject {
    Q_OBJECT
private slots:
    // Each line carries the time of its first byte, however the chunks cut it; CR LF and LF end
    // lines; the rest that does not print is escaped; the client's bytes are not the console's.
    void linesAreStampedWhenTheyBeginAndEscaped() {
        QTemporaryDir dir;
        const QString path = dir.filePath("console.log");
        {
            TConsoleLog log(path, TConsoleLog::DefaultMaxBytes, {});
            QVERIFY(log.Open());
            const qint64 t0 = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)).toMSecsSinceEpoch();
            log.Traffic(FromLine("U-Boot 20", t0));
            log.Traffic(FromLine("24.01\r\nHit any key\x1b[0m\r", t0 + 1500));
            TTrafficChunk typed = FromLine("typed by a client\n", t0 + 1600);
            typed.direction = TTrafficDirection::ClientToLine;
            log.Traffic(typed);
            log.Traffic(FromLine("\n\ttab\\ \x7f\xc3\xa9\x01\rbar\n\n", t0 + 2000));
            log.Mark(t0 + 2500, "break");
            log.Traffic(FromLine("no end yet", t0 + 3000));
        }
        const qint64 t0 = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)).toMSecsSinceEpoch();
        const QByteArray expected = (Stamp(t0) + "U-Boot 2024.01\n" + Stamp(t0 + 1500) +
                                     "Hit any key\\x1b[0m\n" + Stamp(t0 + 2000) +
                                     "\ttab\\\\ \\x7f\\xc3\\xa9\\x01\\rbar\n" + Stamp(t0 + 2000) +
                                     "\n" + Stamp(t0 + 2500) + "-- break --\n" + Stamp(t0 + 3000) +
                                     "no end yet\n")
                                        .toLatin1();
        QCOMPARE(ReadAll(path), expected);
    }

    // Beyond the cap the next line begins a new file; the one before is kept as PATH.1, and no
    // line is cut between the two.
    void aNewFileBeginsAtALineBeyondTheCap() {
        QTemporaryDir dir;
        const QString path = dir.filePath("console.log");
        TConsoleLog log(path, 1000, {});
        QVERIFY(log.Open());
        QByteArray all;
        // About 52 bytes a line: two files in all.
        for (int i = 0; i < 30; ++i) {
            const QByteArray line = "line " + QByteArray::number(i) + " " + QByteArray(20, 'z') + "\n";
            // Cut each line in two chunks, so that a line is under way at many chunk ends.
            log.Traffic(FromLine(line.first(7), 1000 * i));
            log.Traffic(FromLine(line.sliced(7), 1000 * i + 1));
        }
        log.Flush();
        const QByteArray current = ReadAll(path), previous = ReadAll(path + ".1");
        QVERIFY(!previous.isEmpty());
        QVERIFY(previous.size() <= 1000 + 60);
        QVERIFY(previous.size() >= 1000);
        QVERIFY(current.size() < 1000 + 60);
        const QRegularExpression shape("^" + StampPattern + "line (\\d+) z{20}$");
        int last = -1;
        for (const QByteArray &file : {previous, current}) {
            QVERIFY(file.endsWith('\n'));
            for (const QByteArray &line : file.chopped(1).split('\n')) {
                const QRegularExpressionMatch match = shape.match(QString::fromLatin1(line));
                QVERIFY2(match.hasMatch(), line.constData());
                QCOMPARE(match.captured(1).toInt(), last + 1);
                last = match.captured(1).toInt();
            }
        }
        QCOMPARE(last, 29);
    }

    void anUnwritablePathIsReportedAndTheRelayGoesOn() {
        BridgeRig rig;
        QVERIFY(!rig.bridge.ConsoleLogTo("/nonexistent-dir/console.log"));
        QVERIFY2(rig.view.lines.filter(QRegularExpression(
                     "^Console log: cannot open /nonexistent-dir/console.log \\(.+\\); the relay "
                     "goes on without it$")).size() == 1,
                 qPrintable(rig.view.lines.join('\n')));
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(rig.pty.Write("still relayed"));
        QCOMPARE(ReadFromClient(*client, 13), QByteArray("still relayed"));
    }

    // From the line through the bridge, with no client there and with one.
    void theBridgeLogsWhatTheLineSaid() {
        QTemporaryDir dir;
        const QString path = dir.filePath("console.log");
        BridgeRig rig;
        QVERIFY(rig.bridge.ConsoleLogTo(path));
        QVERIFY(rig.Start());
        QVERIFY(rig.pty.Write("login: "));
        QVERIFY(WaitUntil([&] { return rig.bridge.TotalRxBytes() == 7; }, 5000));
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(WriteFromClient(*client, "root\n"));
        QVERIFY(WaitUntil([&] { return rig.pty.Received() == "root\n"; }, 5000));
        QVERIFY(rig.pty.Write("root\r\n# "));
        QCOMPARE(ReadFromClient(*client, 8), QByteArray("root\r\n# "));
        rig.bridge.ConsoleLog()->Flush();
        const QRegularExpression shape("^" + StampPattern + "login: root\n" + StampPattern + "# $");
        const QString text = QString::fromLatin1(ReadAll(path));
        QVERIFY2(shape.match(text).hasMatch(), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TstConsoleLog)
#include "tst_consolelog.moc"

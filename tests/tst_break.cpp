// A break from an RFC 2217 client reaches the line: Telnet's BREAK as a break of its own length,
// SET-CONTROL's break on and off as asked. A pty takes the calls and shows nothing of them, so
// the termios stand-in records them.
#include "bridgerig.h"
#include "telnetcodec.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {
bool StandInLoaded() { return qEnvironmentVariable("LD_PRELOAD").contains("termiosrecorder"); }

// The break calls recorded so far: ("on", ms), ("off", ms)...
QList<std::pair<QString, qint64>> Breaks(const QString &path) {
    QFile file(path);
    QList<std::pair<QString, qint64>> calls;
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (const QList<QByteArray> words = line.split(' '); words.size() == 2)
            calls.append({QString::fromLatin1(words[0]), words[1].toLongLong()});
    return calls;
}

QByteArray SetControl(quint8 value) {
    using namespace telnet;
    return QByteArray("\xff\xfa", 2) + char(OptionComPort) + char(comport::SetControl) +
           char(value) + QByteArray("\xff\xf0", 2);
}
} // namespace

class TstBreak : public QObject {
    Q_OBJECT
private slots:
    void breaksFromTheClientReachTheLine() {
        if (!StandInLoaded())
            QSKIP("needs the termios stand-in: run it through ctest, which preloads it");
        QTemporaryDir dir;
        const QString record = dir.filePath("breaks");
        qputenv("QUAYLINK_BREAK_RECORD", QFile::encodeName(record));
        BridgeRig rig;
        rig.bridge.SetRfc2217(true);
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);

        // Telnet's BREAK, between data that reaches the line around it.
        QVERIFY(WriteFromClient(*client, QByteArray("before\xff\xf3" "after", 13)));
        QVERIFY(WaitUntil([&] { return Breaks(record).size() == 2; }, 5000));
        auto calls = Breaks(record);
        QCOMPARE(calls[0].first, QStringLiteral("on"));
        QCOMPARE(calls[1].first, QStringLiteral("off"));
        QVERIFY(calls[1].second - calls[0].second >= 200);
        QVERIFY(WaitUntil([&] { return rig.pty.Received() == "beforeafter"; }, 5000));
        QVERIFY(rig.view.lines.filter(QRegularExpression(
                    "^RFC 2217: break from the client sent to the line \\d\\d:\\d\\d:\\d\\d$")).size() == 1);

        // SET-CONTROL: on until the client says off.
        QVERIFY(WriteFromClient(*client, SetControl(telnet::comport::ControlBreakOn)));
        QVERIFY(WaitUntil([&] { return Breaks(record).size() == 3; }, 5000));
        RunFor(400);
        QCOMPARE(Breaks(record).size(), 3);
        QCOMPARE(Breaks(record).back().first, QStringLiteral("on"));
        QVERIFY(WriteFromClient(*client, SetControl(telnet::comport::ControlBreakOff)));
        QVERIFY(WaitUntil([&] { return Breaks(record).size() == 4; }, 5000));
        QCOMPARE(Breaks(record).back().first, QStringLiteral("off"));

        // A client that leaves in a break leaves the line out of it.
        QVERIFY(WriteFromClient(*client, SetControl(telnet::comport::ControlBreakOn)));
        QVERIFY(WaitUntil([&] { return Breaks(record).size() == 5; }, 5000));
        client->disconnectFromHost();
        QVERIFY(WaitUntil([&] { return Breaks(record).size() == 6; }, 5000));
        QCOMPARE(Breaks(record).back().first, QStringLiteral("off"));
        qunsetenv("QUAYLINK_BREAK_RECORD");
    }
};

QTEST_GUILESS_MAIN(TstBreak)
#include "tst_break.moc"

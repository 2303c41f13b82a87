// A break the line sends reaches the reader as a NUL byte, which only the driver's break count
// tells from a data byte. A pty counts nothing, so the UART stand-in (uartstandin, preloaded)
// answers the count: each counted break is told in the log, marked in the capture and the console
// log, and notified to an RFC 2217 client that asked to hear of breaks; a NUL byte the count did
// not move for is data, and a driver that counts nothing costs no look at all.
#include "bridgerig.h"
#include "platform.h"
#include "telnetcodec.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {
bool StandInLoaded() { return qEnvironmentVariable("LD_PRELOAD").contains("uartstandin"); }

QByteArray ComPortCommand(quint8 command, quint8 value) {
    using namespace telnet;
    return QByteArray("\xff\xfa", 2) + char(OptionComPort) + char(command) + char(value) +
           QByteArray("\xff\xf0", 2);
}

// The line-state notification of a break, as the server sends it.
QByteArray BreakNotification() {
    using namespace telnet;
    return ComPortCommand(comport::NotifyLineState + comport::ServerOffset,
                          comport::LineBreakDetect);
}

qsizetype BreakLines(const BridgeRig &rig) {
    return rig.view.lines
        .filter(QRegularExpression("^Break received from the line \\d\\d:\\d\\d:\\d\\d$"))
        .size();
}

QByteArray Contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TstLineBreak : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The plain-Qt variant asks no driver for counts: a NUL byte is data there.
        if (!platform::DirectIo)
            QSKIP("the portable build counts no breaks");
    }

    void aCountedBreakIsToldEverywhere() {
        if (!StandInLoaded())
            QSKIP("needs the UART stand-in: run it through ctest, which preloads it");
        QTemporaryDir dir;
        qputenv("QUAYLINK_UART_BREAKS", "0");
        BridgeRig rig;
        rig.bridge.SetRfc2217(true);
        rig.view.keepNul = true;
        QVERIFY(rig.Start());
        QVERIFY(rig.bridge.CaptureTo(dir.filePath("capture.txt")));
        QVERIFY(rig.bridge.ConsoleLogTo(dir.filePath("console.log")));
        auto client = rig.Admit();
        QVERIFY(client);
        // The client takes up the COM-PORT option and wants to hear of breaks only.
        QVERIFY(WriteFromClient(*client, telnetencode::Negotiation(telnet::WILL,
                                                                   telnet::OptionComPort)));
        QVERIFY(WriteFromClient(*client, ComPortCommand(telnet::comport::SetLineStateMask,
                                                        telnet::comport::LineBreakDetect)));
        QByteArray heard;
        const auto hear = [&](const QByteArray &wanted) {
            return WaitUntil([&] {
                heard += client->readAll();
                return heard.contains(wanted);
            }, 5000);
        };
        QVERIFY(hear(ComPortCommand(telnet::comport::SetLineStateMask +
                                        telnet::comport::ServerOffset,
                                    telnet::comport::LineBreakDetect)));

        // A NUL byte in data, with the count unmoved: data only.
        heard.clear();
        rig.pty.Write(QByteArray("one\0two\n", 8));
        QVERIFY(hear(QByteArray("one\0two\n", 8)));
        RunFor(100);
        QCOMPARE(BreakLines(rig), 0);
        QVERIFY(!heard.contains(BreakNotification()));

        // The driver counts a break, which came in as a NUL byte between the lines.
        heard.clear();
        qputenv("QUAYLINK_UART_BREAKS", "1");
        rig.pty.Write(QByteArray("before\n\0after\n", 14));
        QVERIFY(hear(BreakNotification()));
        QVERIFY(heard.startsWith(QByteArray("before\n\0after\n", 14)));
        QCOMPARE(BreakLines(rig), 1);

        // Another NUL byte with the count where it was is data again.
        heard.clear();
        rig.pty.Write(QByteArray("\0x", 2));
        QVERIFY(hear(QByteArray("\0x", 2)));
        RunFor(100);
        QCOMPARE(BreakLines(rig), 1);
        QVERIFY(!heard.contains(BreakNotification()));

        rig.bridge.StopCapture();
        rig.bridge.StopConsoleLog();
        const QByteArray capture = Contents(dir.filePath("capture.txt"));
        QCOMPARE(capture.count(" L>C break\n"), 1);
        QVERIFY2(QRegularExpression("\n# \\d{4}-\\d\\d-\\d\\dT[\\d:.]+ L>C break\n")
                     .match(QString::fromLatin1(capture))
                     .hasMatch(),
                 capture.constData());
        // The capture's readers still take every byte the line sent.
        QVERIFY(capture.indexOf(" L>C break\n") > capture.indexOf("6265666f72650a00"));
        const QByteArray console = Contents(dir.filePath("console.log"));
        QCOMPARE(console.count("-- break --\n"), 1);
        QVERIFY2(console.indexOf("-- break --") > console.indexOf("before"), console.constData());
        qunsetenv("QUAYLINK_UART_BREAKS");
    }

    void aClientThatDidNotAskHearsNoBreak() {
        if (!StandInLoaded())
            QSKIP("needs the UART stand-in: run it through ctest, which preloads it");
        qputenv("QUAYLINK_UART_BREAKS", "0");
        BridgeRig rig;
        rig.bridge.SetRfc2217(true);
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(WriteFromClient(*client, telnetencode::Negotiation(telnet::WILL,
                                                                   telnet::OptionComPort)));
        RunFor(200);
        client->readAll();
        qputenv("QUAYLINK_UART_BREAKS", "1");
        rig.pty.Write(QByteArray("\0z", 2));
        QVERIFY(WaitUntil([&] { return BreakLines(rig) == 1; }, 5000));
        // The NUL rule still drops the break's byte from what the client gets.
        QCOMPARE(ReadFromClient(*client, 1), QByteArray("z"));
        RunFor(100);
        QVERIFY(!client->readAll().contains(BreakNotification()));
        qunsetenv("QUAYLINK_UART_BREAKS");
    }
};

QTEST_GUILESS_MAIN(TstLineBreak)
#include "tst_linebreak.moc"

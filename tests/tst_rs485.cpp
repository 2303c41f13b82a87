// RS-485 on a pseudo-terminal with a stand-in for a UART driver preloaded (uartstandin), which
// answers the modem line, RS-485 and serial info calls a pty refuses, times the device's output
// at 9600 baud and records it all: each setting reaches the driver's RS-485 mode; where the driver
// has none, RTS goes up before the first byte and down only after the drain, with the delays; low
// latency reaches the driver or its refusal is told; and the options' texts.
#include "bridgerig.h"
#include "comport.h"
#include "headlessbridge.h"
#include "servicerun.h"
#include "rs485driver.h"
#include "rs485settings.h"
#include "testpty.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <linux/serial.h>
#include <sys/stat.h>

#include <algorithm>

namespace {
// The tests rely on the preloaded uartstandin library to answer the calls a pty refuses and to
// write the record. Without it, they skip.
bool StandInLoaded() { return qEnvironmentVariable("LD_PRELOAD").contains("uartstandin"); }

// One line of that record: a nanosecond time, the event's name and its numbers.
struct Event {
    qint64 ns;
    QString what;
    QList<qint64> values;
};

// A pty behind a TComPort at 9600 baud, and the stand-in's record of its device from now on.
struct Line {
    // The port gets the slave path and 9600 baud before any Open. The slave's device number
    // (st_rdev) picks this pty's lines out of a record that every test and device shares. Mark
    // then starts after the lines already there.
    explicit Line(const QString &record) : record_(record) {
        port.SetPort(pty.SlavePath());
        port.SetBaudRate(9600);
        struct stat info {};
        ::stat(qPrintable(pty.SlavePath()), &info);
        device_ = QString::number(info.st_rdev);
        Mark();
    }
    bool Open() { return port.Open(); }
    // Events from here on only.
    void Mark() { seen_ = Lines().size(); }
    // Record lines read "time device event values", split on single spaces. Lines with fewer than
    // three words, or for another device, are skipped, and a word that is not a number reads as 0.
    QList<Event> Events() const {
        QList<Event> events;
        const QList<QByteArray> lines = Lines();
        for (qsizetype i = seen_; i < lines.size(); ++i) {
            const QList<QByteArray> words = lines[i].split(' ');
            if (words.size() < 3 || words[1] != device_.toLatin1())
                continue;
            Event event{words[0].toLongLong(), QString::fromLatin1(words[2]), {}};
            for (qsizetype k = 3; k < words.size(); ++k)
                event.values << words[k].toLongLong();
            events << event;
        }
        return events;
    }
    // Joins the event names into one string that checks their order, with rts carrying its level
    // (rts1, rts0). For example, rts 1, write, write, drained, rts 0 reads "rts1 write drained
    // rts0".
    QString Names() const {
        QStringList names;
        for (const Event &event : Events()) {
            const QString name =
                event.what + (event.what == u"rts" ? QString::number(event.values[0]) : QString());
            // Consecutive writes read as one.
            if (names.isEmpty() || names.back() != name)
                names << name;
        }
        return names.join(u' ');
    }

    TestPty pty;
    TComPort port;

private:
    // No record yet (the library opens it at its first event) means no lines. Splitting text that
    // ends in '\n' leaves an empty last piece, which removeLast drops; a last line without its
    // newline is dropped the same way.
    QList<QByteArray> Lines() const {
        QFile file(record_);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = file.readAll().split('\n');
        lines.removeLast(); // after the last line's end
        return lines;
    }
    QString record_;
    QString device_;
    qsizetype seen_ = 0;
};

// Runs the event loop until done returns true, or for ten seconds by default.
bool WaitFor(const std::function<bool()> &done, int ms = 10000) {
    return QTest::qWaitFor(done, ms);
}

// Builds settings for one RTS mode with its delays in milliseconds and optional receiving while
// sending. All other fields keep their defaults.
TRs485Settings Settings(TRs485Settings::Rts rts, int before, int after, bool receiving = false) {
    TRs485Settings settings;
    settings.rts = rts;
    settings.delayBeforeMs = before;
    settings.delayAfterMs = after;
    settings.receiveDuringSend = receiving;
    return settings;
}
} // namespace

// Lets TRs485Settings travel in QTest data columns.
Q_DECLARE_METATYPE(TRs485Settings)

class TstRs485 : public QObject {
    Q_OBJECT
private slots:
    // A build without direct I/O only has to say that RS-485 is unavailable; that is checked, and
    // then everything is skipped. Skipping here skips the whole class.
    void initTestCase() {
        if (!platform::DirectIo) {
            TComPort port;
            std::unique_ptr<TRs485Driver> fallback;
            QCOMPARE(EngageRs485(port, Settings(TRs485Settings::Rts::OnSend, 0, 0), fallback),
                     QStringLiteral("RS-485: not available on this system"));
            QSKIP("the portable build switches no RTS: checked that it says so");
        }
        if (!StandInLoaded())
            QSKIP("needs the UART stand-in preloaded: run through ctest (LD_PRELOAD=uartstandin)");
        QVERIFY(dir_.isValid());
        // The stand-in opens its record once, at its first event.
        qputenv("QUAYLINK_UART_RECORD", dir_.filePath("uart").toLocal8Bit());
        // The library times the output at this rate, the same 9600 baud that Line sets.
        qputenv("QUAYLINK_UART_BAUD", "9600");
    }

    // maxDelay is handed to the library as its limit on the driver's delays.
    void eachSettingReachesTheDriversMode_data() {
        QTest::addColumn<TRs485Settings>("settings");
        QTest::addColumn<QString>("maxDelay");
        QTest::addColumn<QString>("log");
        // The driver's record of the mode set: flags, delay before, delay after; then whether
        // it was switched off again.
        QTest::addColumn<QList<qint64>>("mode");
        QTest::addColumn<bool>("fallback");
        using R = TRs485Settings::Rts;
        QTest::newRow("rts-on-send")
            << Settings(R::OnSend, 0, 0) << ""
            << "RS-485: the driver switches RTS (rts-on-send, delays 0,0 ms)"
            << QList<qint64>{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0} << false;
        QTest::newRow("rts-after-send, receiving, delays")
            << Settings(R::AfterSend, 5, 7, true) << ""
            << "RS-485: the driver switches RTS (rts-after-send,rx-during-send, delays 5,7 ms)"
            << QList<qint64>{SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX,
                             5, 7}
            << false;
        // The driver clamps 200 ms to 100, so its mode shows 100,0. The mode is then written again
        // as all zeros to switch it off, and the program switches RTS itself with the 200 ms asked
        // for.
        QTest::newRow("delays the driver clamps: switched off again, ours instead")
            << Settings(R::OnSend, 200, 0) << "100"
            << "RS-485: the driver has no RS-485 mode (the driver keeps delays of 100,0 ms); "
               "Quaylink switches RTS around each write (rts-on-send, delays 200,0 ms)"
            << QList<qint64>{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 100, 0, 0, 0, 0} << true;
    }
    // Each rs485 event's numbers are appended in order, so a mode that is set and then cleared
    // reads as six numbers.
    void eachSettingReachesTheDriversMode() {
        QFETCH(TRs485Settings, settings);
        QFETCH(QString, maxDelay);
        QFETCH(QList<qint64>, mode);
        qputenv("QUAYLINK_UART_RS485", "1");
        qputenv("QUAYLINK_UART_RS485_MAX_DELAY", maxDelay.toLatin1());
        Line line(dir_.filePath("uart"));
        QVERIFY(line.Open());
        std::unique_ptr<TRs485Driver> fallback;
        QTEST(EngageRs485(line.port, settings, fallback), "log");
        QTEST(bool(fallback), "fallback");
        QList<qint64> recorded;
        for (const Event &event : line.Events())
            if (event.what == u"rs485")
                recorded << event.values;
        QCOMPARE(recorded, mode);
    }

    // The library refuses RS-485 with ENOTTY, as a pty does. The log gives that error text, the
    // program takes over RTS, and the record holds only the refused call.
    void aDriverWithoutTheModeIsToldApart() {
        qputenv("QUAYLINK_UART_RS485", "0");
        Line line(dir_.filePath("uart"));
        QVERIFY(line.Open());
        std::unique_ptr<TRs485Driver> fallback;
        QCOMPARE(EngageRs485(line.port, Settings(TRs485Settings::Rts::OnSend, 0, 0), fallback),
                 QStringLiteral("RS-485: the driver has no RS-485 mode (%1); Quaylink switches RTS "
                                "around each write (rts-on-send, delays 0,0 ms)")
                     .arg(qt_error_string(ENOTTY)));
        QVERIFY(fallback);
        QCOMPARE(line.Names(), QStringLiteral("rs485-refused"));
    }

    void fallbackRaisesBeforeTheFirstByteAndLowersAfterTheDrain_data() {
        QTest::addColumn<TRs485Settings>("settings");
        QTest::addColumn<int>("bytes");
        using R = TRs485Settings::Rts;
        QTest::newRow("on send, no delays") << Settings(R::OnSend, 0, 0) << 32;
        QTest::newRow("on send, 20 ms before, 30 after") << Settings(R::OnSend, 20, 30) << 32;
        QTest::newRow("after send, 5 ms before, 10 after") << Settings(R::AfterSend, 5, 10) << 16;
    }
    // Mark after EngageRs485 keeps the engage calls out, so the events start with RTS moving. The
    // test then waits for one turn of the fallback and for every byte to reach the pty master.
    void fallbackRaisesBeforeTheFirstByteAndLowersAfterTheDrain() {
        QFETCH(TRs485Settings, settings);
        QFETCH(int, bytes);
        qputenv("QUAYLINK_UART_RS485", "0");
        Line line(dir_.filePath("uart"));
        QVERIFY(line.Open());
        std::unique_ptr<TRs485Driver> fallback;
        EngageRs485(line.port, settings, fallback);
        QVERIFY(fallback);
        line.Mark();
        // Sixteen characters repeated four times give 64, cut to the row's 32 or 16.
        const QByteArray data = QByteArray("0123456789abcdef").repeated(4).left(bytes);
        line.port.Write(data);
        QVERIFY(WaitFor([&] { return fallback->Turns() == 1; }));
        QVERIFY(WaitFor([&] { return line.pty.Received() == data; }));
        QCOMPARE(fallback->Trouble(), QString());

        // With rts-on-send, RTS goes to 1 for sending and back to 0; with rts-after-send, it is
        // the reverse.
        const int on = settings.rts == TRs485Settings::Rts::OnSend ? 1 : 0;
        QCOMPARE(line.Names(), QStringLiteral("rts%1 write drained rts%2").arg(on).arg(1 - on));
        const QList<Event> events = line.Events();
        const Event &raised = events.first();
        const Event &lowered = events.last();
        const auto drained = std::find_if(events.begin(), events.end(),
                                          [](const Event &e) { return e.what == u"drained"; });
        // Writes may be split, so their byte counts are summed.
        qint64 written = 0;
        for (const Event &event : events)
            if (event.what == u"write")
                written += event.values[0];
        QCOMPARE(written, bytes);
        const qint64 ms = 1'000'000;
        // events[1] is the first event after RTS moved. It must lag by the delay before; for
        // example, 20 ms is 20 000 000 ns.
        QVERIFY(events[1].ns - raised.ns >= settings.delayBeforeMs * ms);
        // The drain ended no earlier than the last stop bit, and RTS went down after it and the
        // delay after.
        const qint64 lastStopBit = drained->values[0];
        QVERIFY(drained->ns >= lastStopBit);
        QVERIFY(lowered.ns >= lastStopBit + settings.delayAfterMs * ms);
        // The turnaround is printed as a measurement, not checked.
        qInfo("turnaround (last stop bit to RTS %s, less the delay after): %.3f ms",
              on ? "low" : "high",
              double(lowered.ns - lastStopBit - settings.delayAfterMs * ms) / ms);
    }

    // A turn is under way when the second write arrives, so its bytes wait in the port until RTS
    // has gone down and comes up again.
    void bytesForTheLineWhileRtsGoesDownWaitForTheNextTurn() {
        qputenv("QUAYLINK_UART_RS485", "0");
        Line line(dir_.filePath("uart"));
        QVERIFY(line.Open());
        std::unique_ptr<TRs485Driver> fallback;
        EngageRs485(line.port, Settings(TRs485Settings::Rts::OnSend, 0, 0), fallback);
        line.Mark();
        // 256 bytes take 267 ms at 9600 baud: the loop runs on meanwhile.
        int ticks = 0;
        // At 9600 baud with ten bits a byte, 960 bytes go out each second. A 5 ms timer that
        // counts while Busy needs at least 10 ticks, showing the event loop kept running through
        // the drain.
        QTimer tick;
        connect(&tick, &QTimer::timeout, [&] { ticks += fallback->Busy() ? 1 : 0; });
        tick.start(5);
        const QByteArray first(256, 'a'), second(8, 'b');
        line.port.Write(first);
        QVERIFY(fallback->Busy());
        line.port.Write(second);
        // The second write stays queued whole in the port while the first turn runs.
        QCOMPARE(line.port.BytesToWrite(), second.size());
        QVERIFY(WaitFor([&] { return fallback->Turns() == 2; }));
        QVERIFY(WaitFor([&] { return line.pty.Received() == first + second; }));
        QCOMPARE(line.Names(), QStringLiteral("rts1 write drained rts0 rts1 write drained rts0"));
        const QList<Event> events = line.Events();
        // Events 0 to 3 are the first turn (rts, write, drained, rts). Event 4 raises RTS again,
        // and event 5 writes the 8 queued bytes no earlier than the lowering at event 3.
        QCOMPARE(events[4].what, QStringLiteral("rts"));
        QCOMPARE(events[5].values, QList<qint64>{second.size()});
        QVERIFY(events[5].ns >= events[3].ns);
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    }

    void theProgramSwitchesRtsAndTakesOutTheEcho() {
        // The real program on a driver without RS-485 mode, whose device hears itself: RTS goes
        // up and down around the bridge's writes, and a raw client gets the device's answer but
        // none of the echo of its own request.
        qputenv("QUAYLINK_UART_RS485", "0");
        TestPty pty;
        const quint16 port = FreeTcpPort();
        // The real program runs with RS-485 switched by the program, echo suppression and low
        // latency. It is reached over a free local TCP port.
        HeadlessBridge bridge({"--serial", pty.SlavePath(), "--tcp-port", QString::number(port),
                               "--baud", "9600", "--rs485", "rts-on-send", "--echo-suppress",
                               "--low-latency"});
        QVERIFY(bridge.WaitForLine("RS-485: the driver has no RS-485 mode"));
        QVERIFY(bridge.WaitForLine("Low latency: "));
        auto client = ConnectClient(port);
        QVERIFY(client);
        QVERIFY(bridge.WaitForLine("Client connected :"));
        // The device hears each byte as it goes out, then answers.
        QByteArray heard;
        // The sink writes each chunk back, since the device hears itself, and answers pong once
        // the whole ping has been heard.
        pty.SetSink([&](const char *data, qsizetype size) {
            heard.append(data, size);
            QCOMPARE(pty.WriteSome(data, size), size);
            if (heard == "ping")
                QCOMPARE(pty.WriteSome("pong", 4), 4);
        });
        client->write("ping");
        QCOMPARE(ReadFromClient(*client, 4), QByteArray("pong"));
        // After 200 ms nothing more has arrived, which shows the echoed ping never reached the
        // client.
        QTest::qWait(200);
        QCOMPARE(client->bytesAvailable(), 0);

        // The stand-in saw RTS raised before the bytes and lowered after them.
        QFile record(dir_.filePath("uart"));
        QVERIFY(record.open(QIODevice::ReadOnly));
        const QString events = QString::fromLatin1(record.readAll());
        // The last raise must come before the last lowering. This search reads the whole record
        // with no device filter.
        const qsizetype up = events.lastIndexOf(QStringLiteral(" rts 1"));
        const qsizetype down = events.lastIndexOf(QStringLiteral(" rts 0"));
        QVERIFY2(up >= 0 && down > up, qPrintable(events.right(600)));
    }

    // A device that will not set RTS at all: the log says so, and the status does not claim the
    // program switches it.
    void aDeviceWithoutRtsIsNoProgramSwitching() {
        // With the modem calls refused, RTS cannot be set even by the program.
        qputenv("QUAYLINK_UART_RS485", "0");
        qputenv("QUAYLINK_UART_MODEM", "refuse");
        TestPty pty;
        ServiceRun service(QStringLiteral("[bus]\nserial = %1\ntcp-port = %2\nbind = 127.0.0.1\n"
                                          "rs485 = rts-on-send\n")
                               .arg(pty.SlavePath())
                               .arg(FreeTcpPort()));
        // Cleared once the service is constructed, so later tests get modem lines again.
        qunsetenv("QUAYLINK_UART_MODEM");
        // WaitForLine takes a regular expression, hence the escaped brackets.
        QVERIFY2(service.WaitForLine("\\[bus\\] RS-485: the driver has no RS-485 mode .*, but RTS "
                                     "cannot be set \\(.*"),
                 qPrintable(service.Output()));
        QVERIFY2(service.WaitForControl(), qPrintable(service.Output()));
        QCOMPARE(service.BridgeStatus("bus")["line"].toObject()["rs485"].toString(), "failing");
    }

    // An empty driver value leaves the variable unset, so the refusal comes from the pty itself.
    void lowLatencyReachesTheDriverOrItsRefusalIsTold_data() {
        QTest::addColumn<QByteArray>("driver");
        QTest::addColumn<QString>("reason");
        QTest::newRow("driver takes it") << QByteArray("1") << QString();
        QTest::newRow("driver refuses to set it") << QByteArray("refuse") << qt_error_string(EPERM);
        QTest::newRow("no serial info (the pty itself)") << QByteArray() << qt_error_string(ENOTTY);
    }
    void lowLatencyReachesTheDriverOrItsRefusalIsTold() {
        QFETCH(QByteArray, driver);
        QFETCH(QString, reason);
        // The variable is set only around EngageLowLatency, so opening the port does not see it.
        qunsetenv("QUAYLINK_UART_SERIAL");
        Line line(dir_.filePath("uart"));
        QVERIFY(line.Open());
        line.Mark();
        if (!driver.isEmpty())
            qputenv("QUAYLINK_UART_SERIAL", driver);
        const QString said = EngageLowLatency(line.port);
        qunsetenv("QUAYLINK_UART_SERIAL");
        if (reason.isEmpty()) {
            QCOMPARE(said, QStringLiteral("Low latency: on"));
            const QList<Event> events = line.Events();
            QCOMPARE(events.size(), 1);
            QCOMPARE(events[0].what, QStringLiteral("serial"));
            // ASYNC_LOW_LATENCY comes from linux/serial.h and must be among the flags the driver
            // was given.
            QVERIFY(events[0].values[0] & ASYNC_LOW_LATENCY);
        } else {
            QCOMPARE(said, QStringLiteral("Low latency: refused by the driver of %1 (%2)")
                               .arg(line.pty.SlavePath(), reason));
            QCOMPARE(line.Names(), QString());
        }
    }

    void optionsReadTheirValues_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("value");
        QTest::addColumn<TRs485Settings>("settings");
        QTest::addColumn<QString>("error");
        using R = TRs485Settings::Rts;
        const TRs485Settings none;
        QTest::newRow("rs485 rts-on-send") << "rs485"
                                           << "rts-on-send" << Settings(R::OnSend, 0, 0) << "";
        // Mode names are matched regardless of case, as RTS-After-Send shows.
        QTest::newRow("rs485 after send, receiving")
            << "rs485"
            << "RTS-After-Send,rx-during-send" << Settings(R::AfterSend, 0, 0, true) << "";
        QTest::newRow("rs485 off") << "rs485"
                                   << "off" << none << "";
        QTest::newRow("rs485 off cannot receive")
            << "rs485"
            << "off,rx-during-send" << none
            << "takes rts-on-send|rts-after-send[,rx-during-send]|off, not \"off,rx-during-send\"";
        QTest::newRow("rs485 unknown")
            << "rs485"
            << "on" << none << "takes rts-on-send|rts-after-send[,rx-during-send]|off, not \"on\"";
        // A space after the comma is accepted.
        QTest::newRow("delay") << "rs485-delay"
                               << "3, 12" << Settings(R::Off, 3, 12) << "";
        QTest::newRow("delay at most a second") << "rs485-delay"
                                                << "0,1000" << Settings(R::Off, 0, 1000) << "";
        // The bad delays are one number, three numbers, a negative, over 1000, no numbers, and
        // empty; each error quotes the value back.
        for (const char *bad : {"5", "1,2,3", "-1,0", "0,1001", "a,b", ""})
            QTest::addRow("delay \"%s\"", bad)
                << "rs485-delay" << bad << none
                << QStringLiteral(
                       "takes BEFORE,AFTER in whole milliseconds from 0 to 1000, not \"%1\"")
                       .arg(bad);
        TRs485Settings echo, fast;
        echo.echoSuppress = true;
        fast.lowLatency = true;
        QTest::newRow("echo-suppress") << "echo-suppress"
                                       << "true" << echo << "";
        QTest::newRow("low-latency") << "low-latency"
                                     << "on" << fast << "";
        QTest::newRow("low-latency bad") << "low-latency"
                                         << "maybe" << none
                                         << "takes true or false (or yes/no, on/off, 1/0), not "
                                            "\"maybe\"";
    }
    void optionsReadTheirValues() {
        QFETCH(QString, option);
        QFETCH(QString, value);
        QFETCH(TRs485Settings, settings);
        // Option names map to their parse functions. at() throws std::out_of_range for a name that
        // is not in the map.
        const std::map<QString, QString (*)(TRs485Settings &, const QString &)> parsers = {
            {"rs485", ParseRs485},
            {"rs485-delay", ParseRs485Delay},
            {"echo-suppress", ParseEchoSuppress},
            {"low-latency", ParseLowLatency}};
        TRs485Settings read;
        // Each parser returns an error text, empty on success, which QTEST compares with the
        // row's.
        QTEST(parsers.at(option)(read, value), "error");
        // A bad value changes nothing.
        QCOMPARE(read, settings);
    }

    // Only an RTS mode clashes with hardware flow: default settings (RS-485 off) pass with it, and
    // an RTS mode passes without it.
    void rs485AndHardwareFlowControlExcludeEachOther() {
        TLineSettings line;
        line.flow = QSerialPort::HardwareControl;
        QCOMPARE(CheckRs485(Settings(TRs485Settings::Rts::OnSend, 0, 0), line),
                 QStringLiteral("--rs485 drives RTS itself: it cannot go with --flow rtscts"));
        QCOMPARE(CheckRs485(TRs485Settings{}, line), QString());
        line.flow = QSerialPort::NoFlowControl;
        QCOMPARE(CheckRs485(Settings(TRs485Settings::Rts::OnSend, 0, 0), line), QString());
    }

private:
    // Holds the library's record for the whole class. QTemporaryDir removes it when the test
    // object is destroyed.
    QTemporaryDir dir_;
};

// Runs the tests without a GUI but with an event loop, which the timers and qWaitFor need.
QTEST_GUILESS_MAIN(TstRs485)
#include "tst_rs485.moc"

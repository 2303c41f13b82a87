// The traffic monitor as a user meets it: opened from the main window, its rows against the
// bytes that passed both ways, pause, clear, the two layouts, its capture, closing it, and the
// line at full speed.
#include "bridgerig.h"
#include "feeds.h"
#include "mainform.h"
#include "monitorwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Members are built in declaration order, so the pty and the free port exist before the form is
// created; the constructor shows the form and puts that port in its Port box before any test
// starts the bridge.
struct MonitorRig {
    MonitorRig() {
        // The form is shown and exposed first because the tests send it mouse events and open a
        // popup menu from it.
        form->show();
        (void)QTest::qWaitForWindowExposed(form);
        // The bridge listens on whatever the Port box holds, so Admit below connects to this same
        // port.
        form->findChild<QSpinBox *>("Port")->setValue(port);
    }
    // The destructor body runs before the members are destroyed, so the form and its bridge go
    // before the pty; a form already deleted leaves the QPointer null and nothing is deleted
    // twice.
    ~MonitorRig() { delete form.data(); }

    TBridge &Bridge() { return form->Bridge(); }
    void UseDevice(const QString &name) {
        form->findChild<QComboBox *>("UARTport")->setCurrentText(name);
    }
    // Drives the start/stop slot directly and reports whether the bridge came up, so a device that
    // cannot be opened fails the caller's QVERIFY.
    bool Start() {
        form->btnStartStopClick();
        return Bridge().Running();
    }
    // Returns nullptr both when the connection fails and when the bridge has not reported the
    // client within 5 s, so callers need only one check.
    std::unique_ptr<QTcpSocket> Admit() {
        auto client = ConnectClient(port);
        if (client && !QTest::qWaitFor([this] { return Bridge().ClientConnected(); }, 5000))
            return nullptr;
        return client;
    }
    // Each call goes through OpenMonitor: the tests find one window after repeated opens, and
    // after that window closes a call opens a new one.
    TMonitorWindow *Monitor() { return form->OpenMonitor(); }
    // Splitting an empty text gives one empty string, so an empty view is mapped to an empty list
    // and a cleared monitor compares equal to QStringList().
    QStringList Rows() {
        const QString text = Monitor()->findChild<QPlainTextEdit *>("MonitorView")->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(u'\n');
    }
    QString Status() { return Monitor()->findChild<QLabel *>("MonitorStatus")->text(); }

    TestPty pty;
    quint16 port = FreeTcpPort();
    QPointer<TMainForm> form = new TMainForm;
};

// A row's pattern: its time, direction and count, then the rest as given.
QString Row(const char *direction, int count, const QString &rest) {
    // The count follows one or more spaces and two spaces follow it, and the rest is matched
    // literally up to the end; Row("C>L", 10, "x") matches "12:00:01.234 C>L 10  x" but not that
    // row with anything after the x.
    return QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} %1 +%2  ")
               .arg(QRegularExpression::escape(direction))
               .arg(count) +
           QRegularExpression::escape(rest) + u'$';
}

// Rows and patterns pair up by position, so an extra, missing or reordered row fails the match.
bool RowsMatch(const QStringList &rows, const QStringList &patterns) {
    if (rows.size() != patterns.size())
        return false;
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (!QRegularExpression(patterns[i]).match(rows[i]).hasMatch())
            return false;
    return true;
}
} // namespace

class TstMonitor : public QObject {
    Q_OBJECT
private slots:
    void opensFromTheCounterAndTheLogMenu() {
        MonitorRig rig;
        // Kept to check that opening the monitor leaves the main window's size alone.
        const QSize mainSize = rig.form->size();
        auto *counter = rig.form->findChild<QLineEdit *>("bsSkinNumericEdit1");
        // A double-click on the counter opens the monitor, which attaches to the bridge as its
        // single sink.
        QTest::mouseDClick(counter, Qt::LeftButton);
        auto monitors = rig.form->findChildren<TMonitorWindow *>();
        QCOMPARE(monitors.size(), 1);
        QVERIFY(monitors[0]->isVisible());
        QCOMPARE(rig.Bridge().SinkCount(), 1);
        // A second double-click must reuse the open window rather than add another.
        QTest::mouseDClick(counter, Qt::LeftButton);
        QCOMPARE(rig.form->findChildren<TMonitorWindow *>().size(), 1);
        QCOMPARE(rig.form->size(), mainSize);
        QCOMPARE(counter->text(), QString("0"));

        monitors[0]->close();
        // Polled because the closed window may only go away once the event loop runs; its sink
        // must be gone with it.
        QTRY_COMPARE(rig.form->findChildren<TMonitorWindow *>().size(), 0);
        QCOMPARE(rig.Bridge().SinkCount(), 0);

        // The log's context menu keeps its usual entries and offers the monitor.
        auto *memo = rig.form->findChild<QPlainTextEdit *>("DisplayMemo");
        // The event carries the viewport-local and the global position of the same point, as a
        // real right-click does.
        QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(10, 10),
                                  memo->viewport()->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(memo->viewport(), &request);
        QMenu *menu = nullptr;
        // The menu shows as the active popup rather than blocking inside sendEvent, so it is
        // polled for afterwards.
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
        auto *action = menu->findChild<QAction *>("TrafficMonitorAction");
        QVERIFY(action);
        // More than two actions means the log's usual entries are still there beside the
        // monitor's.
        QVERIFY(menu->actions().size() > 2);
        action->trigger();
        menu->close();
        QCOMPARE(rig.form->findChildren<TMonitorWindow *>().size(), 1);
        // Triggering the menu action opens the monitor again and attaches it as the only sink.
        QCOMPARE(rig.Bridge().SinkCount(), 1);
    }

    void rowsShowTheTrafficBothWaysInOrder_data() {
        // true runs on the device named by TComPort::LoopName, which sends back what it gets;
        // false runs on the pty, where the test writes its own answer.
        QTest::addColumn<bool>("echoDevice");
        QTest::newRow("echo device") << true;
        QTest::newRow("pseudo-terminal") << false;
    }
    void rowsShowTheTrafficBothWaysInOrder() {
        QFETCH(bool, echoDevice);
        MonitorRig rig;
        rig.UseDevice(echoDevice ? TComPort::LoopName : rig.pty.SlavePath());
        TMonitorWindow *monitor = rig.Monitor();
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);

        // The length is given because the literal holds a NUL, at which a constructor taking only
        // a C string would stop.
        const QByteArray toLine("hi\0there\r\n", 10);
        // The echo device returns the same ten bytes; on the pty the answer is six bytes, two of
        // them NUL.
        const QByteArray fromLine = echoDevice ? toLine : QByteArray("ok\0\0!\x7f", 6);
        QVERIFY(WriteFromClient(*client, toLine));
        if (!echoDevice) {
            // The answer is written only once the pty has all ten bytes, so the C>L row comes
            // before the L>C rows.
            QTRY_COMPARE(rig.pty.Received(), toLine);
            QVERIFY(rig.pty.Write(fromLine));
        }
        // The port drops NUL bytes on the way to the client, so the client gets 9 bytes with the
        // echo device and 4 with the pty.
        const QByteArray expected = WithoutNuls(fromLine);
        QCOMPARE(ReadFromClient(*client, expected.size()), expected);
        // Three rows: the ten bytes to the line in hex with a printable column where other bytes
        // show as dots, then a row whose count is the NULs dropped (10 - 9 = 1 or 6 - 4 = 2), then
        // the bytes passed on.
        const QStringList hexRows = {
            Row("C>L", 10, "68 69 00 74 68 65 72 65 0d 0a  |hi.there..|"),
            Row("L>C", int(fromLine.size() - expected.size()),
                echoDevice ? QStringLiteral("[1 NUL byte dropped by the port]")
                           : QStringLiteral("[2 NUL bytes dropped by the port]")),
            echoDevice ? Row("L>C", 9, "68 69 74 68 65 72 65 0d 0a  |hithere..|")
                       : Row("L>C", 4, "6f 6b 21 7f  |ok!.|"),
        };
        // Polled because rows arrive in batches; on failure the rows then shown are printed.
        QTRY_VERIFY2(RowsMatch(rig.Rows(), hexRows), qPrintable(rig.Rows().join('\n')));

        // The second layout redraws the three rows already there; in it NUL, CR and LF appear as
        // escapes, which Row escapes again so they are matched literally.
        monitor->findChild<QComboBox *>("MonitorLayout")->setCurrentIndex(1);
        QCOMPARE(rig.Rows().size(), 3);
        QVERIFY2(QRegularExpression(Row("C>L", 10, "hi\\x00there\\r\\n"))
                     .match(rig.Rows()[0])
                     .hasMatch(),
                 qPrintable(rig.Rows()[0]));
        QCOMPARE(rig.Status(), QString("3 rows, 0 skipped"));
    }

    void pauseSkipsRowsAndClearEmpties() {
        MonitorRig rig;
        rig.UseDevice(TComPort::LoopName);
        TMonitorWindow *monitor = rig.Monitor();
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        // The echoed "one" gives two rows, one each way.
        QVERIFY(WriteFromClient(*client, "one"));
        QCOMPARE(ReadFromClient(*client, 3), QByteArray("one"));
        QTRY_COMPARE(rig.Rows().size(), 2);

        auto *pause = monitor->findChild<QPushButton *>("MonitorPause");
        // While paused, rows for new traffic are counted as skipped instead of shown.
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(WriteFromClient(*client, "two"));
        QCOMPARE(ReadFromClient(*client, 3), QByteArray("two"));
        // Three batch periods give any batch time to land, so the unchanged count shows the two
        // rows of "two" were skipped, not merely late.
        QTest::qWait(3 * TMonitorWindow::BatchMs);
        QCOMPARE(rig.Rows().size(), 2);
        QCOMPARE(monitor->SkippedRows(), 2);
        QCOMPARE(rig.Status(), QString("2 rows, 2 skipped"));

        // The second click resumes; only rows for later traffic appear.
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(WriteFromClient(*client, "three"));
        QTRY_COMPARE(rig.Rows().size(), 4);
        // The client never reads "three" back, yet both its rows appear and the last ends with the
        // printable column.
        QVERIFY(rig.Rows().last().endsWith("|three|"));

        // Clear empties the view and resets the skipped count as well.
        QTest::mouseClick(monitor->findChild<QPushButton *>("MonitorClear"), Qt::LeftButton);
        QCOMPARE(rig.Rows(), QStringList());
        QCOMPARE(rig.Status(), QString("0 rows, 0 skipped"));
    }

    void closingDetachesAndEndsItsOwnCapture() {
        // Declared before the rig so it is destroyed after it, once the form has closed the
        // capture file inside it.
        QTemporaryDir dir;
        MonitorRig rig;
        rig.UseDevice(TComPort::LoopName);
        TMonitorWindow *monitor = rig.Monitor();
        // A capture started from the monitor adds a second sink beside the monitor's own.
        monitor->StartCapture(dir.filePath("capture.txt"));
        QCOMPARE(rig.Bridge().SinkCount(), 2);
        QVERIFY(rig.Status().endsWith("capturing to " + dir.filePath("capture.txt")));
        QCOMPARE(monitor->findChild<QPushButton *>("MonitorCapture")->text(),
                 QString("Stop capture"));
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        QVERIFY(WriteFromClient(*client, "saved"));
        QCOMPARE(ReadFromClient(*client, 5), QByteArray("saved"));

        // Closing the monitor ends the capture it started as well as detaching itself, so no sink
        // remains.
        monitor->close();
        QTRY_COMPARE(rig.form->findChildren<TMonitorWindow *>().size(), 0);
        QCOMPARE(rig.Bridge().SinkCount(), 0);
        QVERIFY(!rig.Bridge().Capture());
        QFile capture(dir.filePath("capture.txt"));
        QVERIFY(capture.open(QIODevice::ReadOnly));
        // Each record holds a time, a direction, the byte count and the bytes in hex; the test
        // needs a five-byte record in each direction.
        const QByteArray records = capture.readAll();
        QVERIFY2(records.contains(" C>L 5 7361766564\n") && records.contains(" L>C 5 7361766564\n"),
                 records.constData());

        // A capture the monitor did not start is not the monitor's to replace or end.
        QVERIFY(rig.Bridge().CaptureTo(dir.filePath("run.txt")));
        // The capture button is disabled while a capture the monitor did not start is running.
        QVERIFY(!rig.Monitor()->findChild<QPushButton *>("MonitorCapture")->isEnabled());
        rig.Monitor()->close();
        QTRY_COMPARE(rig.form->findChildren<TMonitorWindow *>().size(), 0);
        // Only the capture started on the bridge stays attached once the monitor closes.
        QCOMPARE(rig.Bridge().SinkCount(), 1);
        QVERIFY(rig.Bridge().Capture());
    }

    void fullSpeedLineKeepsRowsBoundedAndLosesNoByte() {
        MonitorRig rig;
        // The pty rather than the echo device, so the feed writes the line's side itself.
        rig.UseDevice(rig.pty.SlavePath());
        TMonitorWindow *monitor = rig.Monitor();
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        // The checker is handed each chunk the client reads, in order; it takes the same 9 as the
        // feed below.
        StreamChecker checker(9);
        QObject::connect(client.get(), &QTcpSocket::readyRead, [&] {
            const QByteArray got = client->readAll();
            checker.Consume(got.constData(), got.size());
        });
        // 48 MiB, that is 50,331,648 bytes.
        constexpr qint64 total = 48 * 1024 * 1024;
        LineFeed feed(rig.pty, 9, total);
        // Ends when every byte has arrived or the feed reports a failure, within 120 s; the
        // message shows how many bytes arrived.
        QVERIFY2(WaitUntil([&] { return checker.Received() == total || feed.Failed(); }, 120000),
                 qPrintable(QString::number(checker.Received())));
        // -1 means no byte received differed from what the checker expected.
        QCOMPARE(checker.FirstMismatch(), -1);
        // Two batch periods let the monitor's last batch land before its rows are counted.
        RunFor(2 * TMonitorWindow::BatchMs);
        // However much passed, the view holds at most MaxRows rows; the rest are counted as
        // skipped and the status line ends with that count.
        QVERIFY(rig.Rows().size() <= TMonitorWindow::MaxRows);
        QVERIFY(!rig.Rows().isEmpty());
        QVERIFY2(monitor->SkippedRows() > 0, "the line outran the rows and the monitor says so");
        QVERIFY(rig.Status().endsWith(QStringLiteral("%1 skipped").arg(monitor->SkippedRows())));
    }
};

// A full QApplication, since the main form and the monitor are widgets; QTEST_SET_MAIN_SOURCE_PATH
// records the source directory before qExec runs the slots.
int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    TstMonitor test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_monitor.moc"

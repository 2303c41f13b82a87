// The window as a user meets it: its start-up state, Start and Stop by clicks on a
// pseudo-terminal with a real client, the activity display, Close, and the error report.
#include "bridgerig.h"
#include "linesettingsdialog.h"
#include "mainform.h"
#include "monitorwindow.h"
#include "serialdevices.h"

#include <QAction>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <limits>
#include <stdexcept>

#include <termios.h>

namespace {
// Drives the main window through its widgets, looked up by object name, as a user would. It checks
// the fixed start-up layout, Start and Stop against a pseudo-terminal and a real TCP client, the
// settings dialogs, the log's trimming and scrolling, Close and the error box. FormRig gives each
// test a fresh, shown TMainForm with its own TestPty and deletes the window afterwards.
// reportedErrors collects what the application's reportError hook receives; main installs that
// hook before any test runs, so the exception test can see a handler's failure. SnapToEdges is
// checked separately with fixed rectangles.
QStringList reportedErrors;

// A shown main window, deleted at the end unless it closed itself.
struct FormRig {
    // Waits until the window is exposed, so clicks and geometry checks act on a laid-out, visible
    // form. The wait's result is ignored.
    FormRig() {
        form->show();
        (void)QTest::qWaitForWindowExposed(form);
    }
    // form is a QPointer, so once Close has deleted the window it reads null here and deleting
    // null does nothing.
    ~FormRig() { delete form.data(); }

    // Finds a child by object name and type, and yields null when no child matches both.
    template <class T> T *Field(const char *name) const { return form->findChild<T *>(name); }
    QPlainTextEdit *Memo() const { return Field<QPlainTextEdit>("DisplayMemo"); }
    // Each log entry becomes one item. An empty memo gives a list holding one empty string.
    QStringList Lines() const { return Memo()->toPlainText().split(u'\n'); }
    void Click(const char *button) const {
        QTest::mouseClick(Field<QPushButton>(button), Qt::LeftButton);
    }
    // Points the fields at the pseudo-terminal and a free TCP port.
    quint16 UsePtyAndFreePort() {
        // The combo box is editable, so the pseudo-terminal's slave path can be set as text even
        // though it is not one of the listed items.
        Field<QComboBox>("UARTport")->setCurrentText(pty.SlavePath());
        const quint16 port = FreeTcpPort();
        Field<QSpinBox>("Port")->setValue(port);
        return port;
    }

    // Declared before form, so it is built before the window. Because the destructor deletes the
    // window first, the pseudo-terminal outlives it.
    TestPty pty;
    QPointer<TMainForm> form = new TMainForm;
};

// An object whose handler fails with an exception nothing catches.
class TFailingHandler : public QObject {
public:
    // Throws only for a QEvent::User event and passes every other event on to QObject.
    bool event(QEvent *event) override {
        if (event->type() == QEvent::User)
            throw std::runtime_error("handler failed");
        return QObject::event(event);
    }
};
} // namespace

class TstMainForm : public QObject {
    Q_OBJECT
private slots:
    void startUpStateOfEveryFieldAndTitle() {
        FormRig rig;
        TMainForm &form = *rig.form;
        QCOMPARE(form.objectName(), QString("MainForm"));
        // ApplicationTitle gives the same versioned text. A failed Start restores it, and the
        // error box uses it as its title.
        QCOMPARE(form.windowTitle(), QString("Quaylink - 0.90"));
        QCOMPARE(form.ApplicationTitle(), QString("Quaylink - 0.90"));
        QCOMPARE(form.size(), QSize(520, 319));
        QVERIFY2(form.styleSheet().contains("#bsSkinLabel7"), "the window's own style is loaded");
        // Equal minimum and maximum sizes mean the window cannot be resized.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        // CustomizeWindowHint without the close, min/max or system-menu hints leaves the title bar
        // without those buttons, so the Close button is the way out.
        QVERIFY(form.windowFlags() & Qt::CustomizeWindowHint);
        QVERIFY(!(form.windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint |
                                        Qt::WindowSystemMenuHint)));
        QVERIFY(rig.Field<QLabel>("bsSkinLabel7")->text().contains("0.90"));
        QCOMPARE(rig.Field<QLabel>("bsSkinLabel7")->height(), 17);
        QCOMPARE(rig.Field<QFrame>("bsSkinPanel1")->height(), 46);
        QCOMPARE(rig.Field<QFrame>("bsSkinPanel4")->height(), 29);

        // One entry per panel of the column row. A null caption marks a panel whose label is not
        // checked, such as the 3-pixel bsSkinPanel9.
        const struct {
            const char *panel;
            int width;
            const char *caption;
        } columns[] = {{"bsSkinPanel2", 96, "TCP Server"}, {"bsSkinPanel9", 3, nullptr},
                       {"bsSkinPanel3", 96, "Port"},       {"bsSkinPanel5", 72, "COM port"},
                       {"bsSkinPanel8", 72, "baud"},       {"bsSkinPanel10", 93, "UART<-> TCP"},
                       {"bsSkinPanel11", 50, "Kb/s"}};
        for (const auto &column : columns) {
            const auto *panel = rig.Field<QFrame>(column.panel);
            QVERIFY2(panel, column.panel);
            QCOMPARE(panel->width(), column.width);
            if (column.caption)
                QCOMPARE(panel->findChild<QLabel *>()->text(), QString(column.caption));
        }

        const auto *startStop = rig.Field<QPushButton>("btnStartStop");
        QCOMPARE(startStop->text(), QString("Start"));
        QCOMPARE(startStop->cursor().shape(), Qt::PointingHandCursor);

        const auto *port = rig.Field<QSpinBox>("Port");
        QCOMPARE(port->value(), 8081);
        QCOMPARE(port->text(), QString("8081"));
        // The spin box accepts the whole qint32 range, so Start itself must reject values that are
        // not TCP ports; failedStartLeavesTheButtonAndTitle covers those.
        QCOMPARE(port->minimum(), std::numeric_limits<qint32>::min());
        QCOMPARE(port->maximum(), std::numeric_limits<qint32>::max());
        QVERIFY(!port->isReadOnly());

        const auto *uart = rig.Field<QComboBox>("UARTport");
        QVERIFY(uart->isEditable());
        QCOMPARE(uart->currentText(), QString("COM1"));
        QCOMPARE(uart->maxVisibleItems(), 8);
        // Expected order: the classic names, then each serial device found on this machine, then
        // the loop device last.
        QStringList expected = ClassicPortNames();
        for (const QSerialPortInfo &device : FoundSerialDevices())
            expected << device.portName();
        expected << "loop://";
        QStringList offered;
        for (int i = 0; i < uart->count(); ++i)
            offered << uart->itemText(i);
        QCOMPARE(offered, expected);
        // Every item from index 10 to the end must carry a non-empty tooltip.
        for (int i = 10; i < uart->count(); ++i)
            QVERIFY(!uart->itemData(i, Qt::ToolTipRole).toString().isEmpty());

        const auto *baud = rig.Field<QComboBox>("PortBaud");
        QVERIFY(!baud->isEditable());
        QStringList rates;
        for (int i = 0; i < baud->count(); ++i)
            rates << baud->itemText(i);
        QCOMPARE(rates, (QStringList{"9600", "19200", "38400", "57600", "115200"}));
        // Index 2 is 38400, the starting rate. This is why the line-settings test later finds the
        // open port at 38400.
        QCOMPARE(baud->currentIndex(), 2);

        // The read-only counter starts at 0. The rate field starts empty and is first filled by
        // the one-second tick.
        QCOMPARE(rig.Field<QLineEdit>("bsSkinNumericEdit1")->text(), QString("0"));
        QVERIFY(rig.Field<QLineEdit>("bsSkinNumericEdit1")->isReadOnly());
        QCOMPARE(rig.Field<QLineEdit>("bsSkinEdit1")->text(), QString());
        QVERIFY(!rig.Field<QLineEdit>("bsSkinEdit1")->isReadOnly());

        const auto *memo = rig.Memo();
        QVERIFY(memo->isReadOnly());
        // No wrapping and both scroll bars always on keep every log entry on one row.
        // longLinesShowTheirBeginning relies on this.
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(memo->toPlainText(), QString("no connections"));
        QVERIFY(QFontInfo(memo->font()).fixedPitch());
        QCOMPARE(memo->font().pixelSize(), 13);

        QCOMPARE(rig.Field<QPushButton>("bsSkinButton1")->text(), QString("Clear Display"));
        QCOMPARE(rig.Field<QPushButton>("bsSkinButton1")->width(), 102);
        QCOMPARE(rig.Field<QPushButton>("bsSkinButton2")->text(), QString("Close"));
        QCOMPARE(rig.Field<QPushButton>("bsSkinButton2")->width(), 71);

        // The one-second tick runs from start-up.
        QTRY_COMPARE_WITH_TIMEOUT(rig.Field<QLineEdit>("bsSkinEdit1")->text(), QString("0.0"),
                                  5000);
    }

    void startAndStopByClicksWithAClient() {
        FormRig rig;
        QVERIFY(rig.pty.IsOpen());
        const quint16 port = rig.UsePtyAndFreePort();
        // The title and the started log line share this text, so it is built once for both checks.
        const QString tcpUart =
            QStringLiteral("Server TCP(%1) <--> UART(%2)").arg(port).arg(rig.pty.SlavePath());

        rig.Click("btnStartStop");
        QCOMPARE(rig.Field<QPushButton>("btnStartStop")->text(), QString("Stop"));
        QCOMPARE(rig.form->windowTitle(), tcpUart);
        // Start adds exactly two lines after the first one: the started line, ending in an
        // hh:mm:ss time, and the listening address.
        QCOMPARE(rig.Lines().size(), 3);
        QCOMPARE(rig.Lines()[0], QString("no connections"));
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(tcpUart) +
                                    " \\.\\. started \\d\\d:\\d\\d:\\d\\d$")
                     .match(rig.Lines()[1])
                     .hasMatch(),
                 qPrintable(rig.Lines()[1]));
        QVERIFY2(rig.Lines()[2].startsWith("connect to "), qPrintable(rig.Lines()[2]));

        auto client = ConnectClient(port);
        QVERIFY(client);
        // Accepting happens on later event-loop turns, so the last log line is polled. The peer
        // address follows a slash.
        QTRY_VERIFY_WITH_TIMEOUT(rig.Lines().last().startsWith("Client connected :"), 5000);
        QVERIFY(rig.Lines().last().contains("/127.0.0.1 "));
        QVERIFY(WriteFromClient(*client, "to the line"));
        // The bridge forwards on later event-loop turns, so the pseudo-terminal's input is polled.
        QTRY_COMPARE(rig.pty.Received(), QByteArray("to the line"));
        QVERIFY(rig.pty.Write("from the line"));
        QCOMPARE(ReadFromClient(*client, 13), QByteArray("from the line"));
        // 13 is the length of "from the line". The counter counts bytes going from the line to the
        // client, and the 11 bytes sent the other way are not added.
        QTRY_COMPARE(rig.Field<QLineEdit>("bsSkinNumericEdit1")->text(), QString("13"));

        rig.Click("btnStartStop");
        QCOMPARE(rig.Field<QPushButton>("btnStartStop")->text(), QString("Start"));
        // Stop keeps the last title with " stopped !!" appended, logs its own line and drops the
        // client.
        QCOMPARE(rig.form->windowTitle(), tcpUart + " stopped !!");
        QCOMPARE(rig.Lines().last(), QString("TCP/UART Server stopped !!"));
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    }

    void rateFromTheCommandLineIsASixthItemThatStartUses() {
        FormRig rig;
        TBridgeSettings settings;
        settings.serial = rig.pty.SlavePath();
        settings.tcpPort = FreeTcpPort();
        // 250000 is not among the five fixed rates, so Prefill has to add it to the combo box.
        settings.line.baudRate = 250000;
        settings.line.stopBits = QSerialPort::TwoStop;
        rig.form->Prefill(settings);
        const auto *baud = rig.Field<QComboBox>("PortBaud");
        // The extra rate becomes a sixth item at index 5 and is selected.
        QCOMPARE(baud->count(), 6);
        QCOMPARE(baud->currentIndex(), 5);
        QCOMPARE(baud->currentText(), QString("250000"));
        // The tooltip sums up the whole line: rate, framing (8N2 here), flow, DTR, RTS and NUL
        // handling.
        QVERIFY2(baud->toolTip().startsWith("250000 baud 8N2, flow none, DTR off, RTS off, "
                                            "NUL dropped"),
                 qPrintable(baud->toolTip()));
        rig.Click("btnStartStop");
        QCOMPARE(rig.Field<QPushButton>("btnStartStop")->text(), QString("Stop"));
        // The pseudo-terminal's termios shows the rate and CSTOPB, so the command-line settings
        // reached the device and not only the widgets.
        QCOMPARE(rig.pty.Line().baud, 250000u);
        QVERIFY(rig.pty.Line().cflag & CSTOPB);

        // One of the five rates selects its own item.
        FormRig classic;
        settings.line.baudRate = 57600;
        classic.form->Prefill(settings);
        QCOMPARE(classic.Field<QComboBox>("PortBaud")->count(), 5);
        QCOMPARE(classic.Field<QComboBox>("PortBaud")->currentIndex(), 3);
    }

    void rfc2217FromTheCommandLineMakesTheWindowSpeakTelnet() {
        // The window's bridge opens with the Telnet negotiation and doubles 0xFF from the line.
        FormRig rig;
        TBridgeSettings settings;
        settings.serial = rig.pty.SlavePath();
        settings.tcpPort = FreeTcpPort();
        settings.rfc2217 = true;
        rig.form->Prefill(settings);
        rig.Click("btnStartStop");
        QTRY_COMPARE(rig.Field<QPushButton>("btnStartStop")->text(), QString("Stop"));
        auto client = ConnectClient(quint16(settings.tcpPort));
        QVERIFY(client);
        // The opening is read only once the bridge holds the client.
        QTRY_VERIFY(rig.form->Bridge().ClientConnected());
        // A Telnet command is three bytes and starts with 0xFF.
        const QByteArray opening = ReadFromClient(*client, 3);
        QVERIFY2(opening.startsWith("\xFF"), opening.toHex(' ').constData());
        // The literal is split because a hex escape takes every following hex digit, and b is one.
        // Joined, it would not be the three bytes a, 0xFF, b.
        QVERIFY(rig.pty.Write("a\xFF" "b"));
        QByteArray got = opening;
        // Reads are accumulated because the echoed data can arrive over several reads. The 0xFF
        // from the line must arrive doubled.
        QVERIFY(WaitUntil([&] { return (got += client->readAll()).contains("a\xFF\xFF" "b"); }, 5000));
    }

    void lineSettingsDialogRoundTripReachesARunningPort() {
        FormRig rig;
        rig.UsePtyAndFreePort();
        rig.Click("btnStartStop");
        // Before the dialog, the running port has one stop bit and no hardware flow control.
        QCOMPARE(rig.pty.Line().cflag & (CSTOPB | CRTSCTS), 0u);
        const auto *baud = rig.Field<QComboBox>("PortBaud");
        // The baud combo box carries exactly one action, and triggering it opens the line settings
        // dialog.
        QCOMPARE(baud->actions().size(), 1);
        baud->actions().first()->trigger();
        QPointer<TLineSettingsDialog> dialog = rig.form->findChild<TLineSettingsDialog *>();
        QVERIFY(dialog);
        QCOMPARE(dialog->Tabs()->tabText(0), QString("Line"));
        // Both lambdas capture dialog by reference, so after dialog is reassigned they search the
        // reopened dialog.
        const auto choice = [&](const char *name) { return dialog->findChild<QComboBox *>(name); };
        const auto check = [&](const char *name) { return dialog->findChild<QCheckBox *>(name); };
        QCOMPARE(choice("dataBits")->currentText(), QString("8"));
        QCOMPARE(choice("parity")->currentText(), QString("none"));
        QCOMPARE(choice("stopBits")->currentText(), QString("1"));
        QCOMPARE(choice("flow")->currentText(), QString("none"));
        QVERIFY(!check("dtr")->isChecked() && !check("rts")->isChecked() &&
                !check("keepNul")->isChecked());

        choice("stopBits")->setCurrentText("2");
        choice("flow")->setCurrentText("rtscts");
        QVERIFY2(!check("rts")->isEnabled(), "with RTS/CTS flow control RTS is not the user's");
        check("keepNul")->setChecked(true);
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        // The QPointer turns null once the dialog has been deleted after OK.
        QTRY_VERIFY(!dialog);

        QCOMPARE(rig.form->LineSettings().stopBits, QSerialPort::TwoStop);
        QCOMPARE(rig.form->LineSettings().flow, QSerialPort::HardwareControl);
        QVERIFY(rig.form->KeepNul());
        // OK applies the choices to the open port at once, with no Stop and Start. The rate stays
        // at the starting 38400.
        QCOMPARE(rig.pty.Line().cflag & (CSTOPB | CRTSCTS), quint32(CSTOPB | CRTSCTS));
        QCOMPARE(rig.pty.Line().baud, 38400u);
        QVERIFY(rig.form->Bridge().ComPort.KeepNul());
        QVERIFY2(baud->toolTip().startsWith("38400 baud 8N2, flow rtscts, DTR off, RTS off, "
                                            "NUL kept"),
                 qPrintable(baud->toolTip()));

        // Opened again by a double click on the column's caption, it shows what was accepted;
        // Cancel changes nothing.
        QTest::mouseDClick(rig.Field<QLabel>("bsSkinPanel8Caption"), Qt::LeftButton);
        // The double click creates a new dialog that is filled from the accepted settings.
        dialog = rig.form->findChild<TLineSettingsDialog *>();
        QVERIFY(dialog);
        QCOMPARE(choice("stopBits")->currentText(), QString("2"));
        QCOMPARE(choice("flow")->currentText(), QString("rtscts"));
        choice("stopBits")->setCurrentText("1");
        // Cancel discards the switch back to one stop bit, so both the settings and the open port
        // keep two.
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
        QTRY_VERIFY(!dialog);
        QCOMPARE(rig.form->LineSettings().stopBits, QSerialPort::TwoStop);
        QVERIFY(rig.pty.Line().cflag & CSTOPB);
    }

    void failedStartLeavesTheButtonAndTitle_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<qint64>("tcpPort");
        QTest::addColumn<QStringList>("lines");
        // An unopenable device logs the serial error and then the system's text for it, as a
        // second line.
        QTest::newRow("missing device")
            << "/dev/quaylink-no-such-tty" << qint64(0)
            << QStringList{"COMerror: /dev/quaylink-no-such-tty ..busy...or wrong port !!",
                           "No such file or directory"};
        // The field takes any 32-bit value; Start turns away what is no TCP port.
        QTest::newRow("port 70000")
            << "" << qint64(70000) << QStringList{"Port: 70000 ..busy...or TCP errors!!"};
        QTest::newRow("port 0") << "" << qint64(0)
                                << QStringList{"Port: 0 ..busy...or TCP errors!!"};
        QTest::newRow("port -2147483648")
            << "" << qint64(-2147483648LL)
            << QStringList{"Port: -2147483648 ..busy...or TCP errors!!"};
    }
    void failedStartLeavesTheButtonAndTitle() {
        QFETCH(QString, serial);
        QFETCH(qint64, tcpPort);
        QFETCH(QStringList, lines);
        FormRig rig;
        rig.UsePtyAndFreePort();
        if (!serial.isEmpty())
            rig.Field<QComboBox>("UARTport")->setCurrentText(serial);
        // For the missing-device row, tcpPort is 0 with a serial set, so it keeps the free port
        // from UsePtyAndFreePort. The port-0 row has no serial, so it sets 0 here.
        if (tcpPort != 0 || serial.isEmpty())
            rig.Field<QSpinBox>("Port")->setValue(int(tcpPort));
        rig.Click("btnStartStop");
        // A failed Start leaves the button at Start and the title at the application title, and
        // adds only the given error lines after "no connections".
        QCOMPARE(rig.Field<QPushButton>("btnStartStop")->text(), QString("Start"));
        QCOMPARE(rig.form->windowTitle(), QString("Quaylink - 0.90"));
        QCOMPARE(rig.Lines(), QStringList{"no connections"} + lines);
    }

    void clearDisplayEmptiesTheLog() {
        FormRig rig;
        rig.Click("bsSkinButton1");
        // Clearing leaves a truly empty document, so the next entry is the only line, with no
        // blank line before it.
        QCOMPARE(rig.Memo()->toPlainText(), QString());
        QCOMPARE(rig.form->DisplayLineCount(), 0);
        rig.form->Bridge().AddDisplayLine("only");
        QCOMPARE(rig.Memo()->toPlainText(), QString("only"));
        QCOMPARE(rig.form->DisplayLineCount(), 1);
    }

    void memoKeepsItsNewestLinesInSight() {
        FormRig rig;
        TBridge &bridge = rig.form->Bridge();
        for (int i = 1; i < 200; ++i)
            bridge.AddDisplayLine(QString::number(i));
        QCOMPARE(rig.form->DisplayLineCount(), 200);
        bridge.AddDisplayLine("200");
        QCOMPARE(rig.form->DisplayLineCount(), 201);
        // The 202nd line is over the limit, so the fifty oldest ("no connections" and 1 to 49) are
        // dropped. That leaves 202 - 50 = 152 lines, from "50" to "201".
        bridge.AddDisplayLine("201");
        QCOMPARE(rig.form->DisplayLineCount(), 152);
        QCOMPARE(rig.Lines().first(), QString("50"));
        QCOMPARE(rig.Lines().last(), QString("201"));

        // The user scrolled to the top and to the right; the next line is brought into sight.
        QScrollBar *vertical = rig.Memo()->verticalScrollBar();
        QVERIFY(vertical->maximum() > 0);
        // Even when scrolled to the top, the view must jump to the bottom for new lines, and a
        // 300-character line must not leave it scrolled sideways.
        vertical->setValue(0);
        bridge.AddDisplayLine(QString(300, u'x'));
        bridge.AddDisplayLine("newest");
        QCOMPARE(vertical->value(), vertical->maximum());
        QCOMPARE(rig.Memo()->horizontalScrollBar()->value(), 0);
        // The text cursor sits on the newest line, inside the visible part of the viewport.
        QVERIFY(rig.Memo()->viewport()->rect().contains(rig.Memo()->cursorRect()));
        QCOMPARE(rig.Memo()->textCursor().block().text(), QString("newest"));
    }

    void longLinesShowTheirBeginning() {
        FormRig rig;
        TBridge &bridge = rig.form->Bridge();
        QPlainTextEdit *memo = rig.Memo();
        // The number is right-aligned in three places and followed by a space, then 150 x. Every
        // line below 100 therefore starts with a space and is wider than the log.
        const auto line = [](int i) {
            return QStringLiteral("%1 ").arg(i, 3) + QString(150, u'x');
        };
        for (int i = 0; i < 60; ++i)
            bridge.AddDisplayLine(line(i));
        QScrollBar *sideways = memo->horizontalScrollBar();
        QVERIFY2(sideways->maximum() > 0, "the lines are wider than the log");
        QCOMPARE(sideways->value(), 0);
        // Every visible line shows its first character at the left edge.
        const int lineHeight = memo->fontMetrics().height();
        int seen = 0;
        // Probes the middle of each text row from the top, stopping one row short of the bottom so
        // a partly shown row is skipped.
        for (int y = lineHeight / 2; y < memo->viewport()->height() - lineHeight; y += lineHeight) {
            const QTextCursor at = memo->cursorForPosition(QPoint(2, y));
            QCOMPARE(at.positionInBlock(), 0);
            // The top row may still be the initial "no connections" line.
            QVERIFY(at.block().text().startsWith(' ') || at.block().text().startsWith("no"));
            ++seen;
        }
        QVERIFY(seen > 5);
        QCOMPARE(memo->textCursor().block().text(), line(59));

        // A user who scrolled sideways keeps their place.
        sideways->setValue(40);
        bridge.AddDisplayLine(line(60));
        QCOMPARE(sideways->value(), 40);
        QCOMPARE(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
    }

    void everyControlSaysWhatItDoes() {
        FormRig rig;
        // OpenMonitor returns the monitor window, so its controls are checked too.
        QList<QWidget *> windows = {rig.form, rig.form->OpenMonitor()};
        int described = 0;
        for (QWidget *window : windows) {
            for (QWidget *control : window->findChildren<QWidget *>()) {
                const bool isControl = qobject_cast<QAbstractButton *>(control) ||
                                       qobject_cast<QAbstractSpinBox *>(control) ||
                                       qobject_cast<QComboBox *>(control) ||
                                       qobject_cast<QLineEdit *>(control) ||
                                       qobject_cast<QPlainTextEdit *>(control);
                // The editors inside a combo box or a spin box are parts of those.
                const bool part = qobject_cast<QComboBox *>(control->parentWidget()) ||
                                  qobject_cast<QAbstractSpinBox *>(control->parentWidget());
                // The window() check skips controls that belong to another top-level window found
                // among this one's children, so nothing is counted twice.
                if (!isControl || part || control->window() != window)
                    continue;
                QVERIFY2(!control->toolTip().isEmpty(), qPrintable(control->objectName()));
                QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName()));
                ++described;
            }
        }
        // The total is fixed at fifteen. A control added to either window must get a tooltip and
        // an accessible name, and this count must be raised.
        QCOMPARE(described, 10 + 5);
        // The port tooltip gives 1 to 65535, even though the field accepts any 32-bit value.
        QVERIFY(rig.Field<QSpinBox>("Port")->toolTip().contains("1 to 65535"));
        QVERIFY(rig.Field<QComboBox>("PortBaud")->toolTip().contains("9600 to 115200"));
    }

    void closeReleasesTheSerialAndTcpPorts() {
        FormRig rig;
        const quint16 port = rig.UsePtyAndFreePort();
        rig.Click("btnStartStop");
        QCOMPARE(rig.Field<QPushButton>("btnStartStop")->text(), QString("Stop"));
        auto client = ConnectClient(port);
        QVERIFY(client);
        QTRY_VERIFY(rig.form->Bridge().ClientConnected());

        // bsSkinButton2 is Close. It deletes the window, which the rig's QPointer shows as null.
        rig.Click("bsSkinButton2");
        QTRY_VERIFY(rig.form.isNull());
        QTcpServer again;
        // Listening again on the same port succeeds here only because the window's server is gone.
        QVERIFY2(again.listen(QHostAddress::AnyIPv4, port), qPrintable(again.errorString()));
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        // A fresh TComPort opening the same slave path checks that the window let go of the
        // device.
        TComPort serial;
        QVERIFY(serial.SetPort(rig.pty.SlavePath()));
        QVERIFY2(serial.Open(), qPrintable(serial.ErrorString()));
    }

    void errorsGatherInOneBox() {
        FormRig rig;
        rig.UsePtyAndFreePort();
        rig.Click("btnStartStop");
        QCOMPARE(rig.Field<QPushButton>("btnStartStop")->text(), QString("Stop"));

        // A device that goes away is reported in the log only: no box for an expected event.
        rig.pty.Hangup();
        QTRY_VERIFY(rig.Memo()->toPlainText().contains("..lost !!"));
        QVERIFY(!rig.form->ErrorReport().Box());

        // The first report opens one visible message box titled with the application title.
        rig.form->ErrorReport().Report("first error");
        QMessageBox *box = rig.form->ErrorReport().Box();
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->windowTitle(), QString("Quaylink - 0.90"));
        // Later reports are added to the open box as new lines, so only one box ever exists.
        rig.form->ErrorReport().Report("second error");
        rig.form->ErrorReport().Report("third error");
        QCOMPARE(rig.form->findChildren<QMessageBox *>().size(), 1);
        QCOMPARE(box->text(), QString("first error\nsecond error\nthird error"));

        // Closing the box clears Box(), and the next report starts a new box holding only its own
        // text.
        box->close();
        QTRY_VERIFY(!rig.form->ErrorReport().Box());
        rig.form->ErrorReport().Report("after closing");
        QVERIFY(rig.form->ErrorReport().Box());
        QCOMPARE(rig.form->ErrorReport().Box()->text(), QString("after closing"));
    }

    void exceptionFromAHandlerReachesTheReportAndTheLoopGoesOn() {
        reportedErrors.clear();
        TFailingHandler handler;
        // Because the event is posted, it is delivered from the event loop, where
        // TReportingApplication hands the exception's message to reportError.
        QCoreApplication::postEvent(&handler, new QEvent(QEvent::User));
        QTRY_COMPARE(reportedErrors, QStringList{"handler failed"});
        bool later = false;
        // A zero-delay timer that fires afterwards shows the event loop keeps running after the
        // exception.
        QTimer::singleShot(0, &handler, [&later] { later = true; });
        QTRY_VERIFY(later);
    }

    void accessSettingsFromThePortColumnsMenu() {
        FormRig rig;
        TBridgeSettings settings;
        settings.access.allow = *ParseAllowList("127.0.0.2,fd00::/8");
        settings.access.whenBusy = TAccessSettings::WhenBusy::Observe;
        rig.form->Prefill(settings);

        auto *column = rig.Field<QFrame>("bsSkinPanel3");
        QCOMPARE(column->contextMenuPolicy(), Qt::CustomContextMenu);
        // The signal is emitted directly instead of using a right click. The form answers with the
        // menu named PortMenu, whose first action opens AccessDialog.
        emit column->customContextMenuRequested(QPoint(5, 5));
        auto *menu = rig.form->findChild<QMenu *>("PortMenu");
        QVERIFY(menu);
        menu->actions().first()->trigger();
        QPointer<QDialog> dialog = rig.form->findChild<QDialog *>("AccessDialog");
        QVERIFY(dialog && dialog->isVisible());
        auto *allow = dialog->findChild<QLineEdit *>("allow");
        auto *whenBusy = dialog->findChild<QComboBox *>("whenBusy");
        // The dialog shows the prefilled allow list as text, the busy policy by name, and an empty
        // TLS certificate field.
        QCOMPARE(allow->text(), "127.0.0.2,fd00::/8");
        QCOMPARE(whenBusy->currentText(), "observe");
        QVERIFY(dialog->findChild<QLineEdit *>("tlsCert")->text().isEmpty());

        // A malformed list keeps the dialog open, says what is wrong and changes nothing.
        QPushButton *ok = dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        // The second entry's last octet, 300, is above 255, so the whole list is rejected and the
        // message names that entry.
        allow->setText("127.0.0.2, 10.0.0.300");
        ok->click();
        QVERIFY(dialog && dialog->isVisible());
        auto *problem = dialog->findChild<QLabel *>("problem");
        QVERIFY(problem->isVisible());
        QCOMPARE(problem->text(), "\"10.0.0.300\" is no IPv4 or IPv6 address or network");
        // The bridge's access settings stay exactly as Prefill set them.
        QCOMPARE(rig.form->Bridge().Access(), settings.access);

        allow->setText("127.0.0.3");
        whenBusy->setCurrentText("replace");
        ok->click();
        QTRY_VERIFY(!dialog);
        // AllowListText turns the accepted list back into the same text.
        QCOMPARE(AllowListText(rig.form->Bridge().Access().allow), "127.0.0.3");
        QCOMPARE(rig.form->Bridge().Access().whenBusy, TAccessSettings::WhenBusy::Replace);

        // The next Start applies it: a client from 127.0.0.1 is refused.
        const quint16 port = rig.UsePtyAndFreePort();
        rig.Click("btnStartStop");
        QTRY_COMPARE(rig.Field<QPushButton>("btnStartStop")->text(), "Stop");
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        // The refusal is logged with the peer address after the colon, and the bridge holds no
        // client.
        QTRY_VERIFY(rig.Lines().last().startsWith("Client refused :127.0.0.1 "));
        QVERIFY(!rig.form->Bridge().ClientConnected());
    }

    void settingsButtonOpensEachDialogAndItsChoicesReachTheNextStart() {
        FormRig rig;
        auto *button = rig.Field<QPushButton>("btnSettings");
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->parentWidget()->objectName(), "bsSkinPanel4");
        // The bottom row keeps its buttons where they were: the new one sits between them.
        const QRect clear = rig.Field<QPushButton>("bsSkinButton1")->geometry();
        const QRect close = rig.Field<QPushButton>("bsSkinButton2")->geometry();
        QCOMPARE(clear.width(), 102);
        QCOMPARE(close.width(), 71);
        // The new button sits at least 6 pixels right of Clear Display and ends before Close.
        QVERIFY(button->geometry().left() >= clear.right() + 6);
        QVERIFY(button->geometry().right() < close.left());

        // A click pops up the menu; each of its entries opens its window.
        const auto choose = [&](int entry) {
            // Clicking the button opens its menu in a nested event loop, so mouseClick does not
            // return until the menu closes. The zero-delay timer queued beforehand picks the entry
            // from the active popup and closes the menu.
            QTimer::singleShot(0, [entry] {
                auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                QVERIFY(menu);
                menu->actions().at(entry)->trigger();
                menu->close();
            });
            QTest::mouseClick(button, Qt::LeftButton);
        };
        QStringList entries;
        for (const QAction *action : button->menu()->actions())
            entries << action->text();
        // This order gives the indexes used by choose: 0 line settings, 1 access, 2 monitor.
        QCOMPARE(entries, QStringList({"Line settings...", "Who may connect...", "Traffic monitor..."}));

        choose(2);
        QTRY_VERIFY(rig.form->findChild<TMonitorWindow *>() &&
                    rig.form->findChild<TMonitorWindow *>()->isVisible());

        choose(0);
        QPointer<TLineSettingsDialog> line = rig.form->findChild<TLineSettingsDialog *>();
        QTRY_VERIFY(line && line->isVisible());
        auto *rfc2217 = line->findChild<QCheckBox *>("rfc2217");
        QVERIFY(!rfc2217->isChecked());
        // RFC 2217 switched on in the line dialog takes effect at the next Start below.
        rfc2217->setChecked(true);
        line->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(!line);

        choose(1);
        QPointer<QDialog> access = rig.form->findChild<QDialog *>("AccessDialog");
        QTRY_VERIFY(access && access->isVisible());
        auto *bind = access->findChild<QLineEdit *>("bind");
        QCOMPARE(bind->text(), "");
        QPushButton *ok = access->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        // An address with a port is rejected, because the field takes an address alone.
        bind->setText("127.0.0.1:8081");
        ok->click();
        QVERIFY2(access && access->isVisible(), "a malformed address keeps the dialog open");
        QCOMPARE(access->findChild<QLabel *>("problem")->text(),
                 "\"127.0.0.1:8081\" is no IPv4 or IPv6 address to listen on");
        bind->setText("127.0.0.1");
        ok->click();
        QTRY_VERIFY(!access);

        // The next Start listens on loopback alone and speaks Telnet.
        const quint16 port = rig.UsePtyAndFreePort();
        rig.Click("btnStartStop");
        QTRY_COMPARE(rig.Field<QPushButton>("btnStartStop")->text(), "Stop");
        // The log names the bind address and the port.
        QVERIFY(rig.Lines().contains(QStringLiteral("connect to 127.0.0.1:%1").arg(port)));
        auto client = ConnectClient(port);
        QVERIFY(client);
        const QByteArray opening = ReadFromClient(*client, 3);
        QVERIFY2(opening.startsWith("\xFF"), opening.toHex(' ').constData());

        // Switched off while a client is in session, RFC 2217 stays until the next Start.
        choose(0);
        // The double parentheses let the assignment serve as the condition, so line points to the
        // reopened dialog.
        QTRY_VERIFY((line = rig.form->findChild<TLineSettingsDialog *>()));
        QVERIFY(line->findChild<QCheckBox *>("rfc2217")->isChecked());
        line->findChild<QCheckBox *>("rfc2217")->setChecked(false);
        line->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(!line);
        // Unlike the line settings, which reach a running port at once, RFC 2217 stays on until
        // the bridge restarts.
        QVERIFY(rig.form->Bridge().Rfc2217());
        // Stop followed by Start picks up the change.
        rig.Click("btnStartStop");
        rig.Click("btnStartStop");
        QTRY_COMPARE(rig.Field<QPushButton>("btnStartStop")->text(), "Stop");
        QVERIFY(!rig.form->Bridge().Rfc2217());
    }

    void snapsToTheWorkAreaEdges_data() {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QPoint>("snapped");
        // A 1000 x 700 work area below a 30-pixel panel.
        QTest::newRow("far from every edge") << QRect(200, 200, 520, 350) << QPoint(200, 200);
        // With a threshold of 15, a left edge 15 away snaps to 0 and one 16 away stays. A left
        // edge 10 outside the area is pulled back to 0.
        QTest::newRow("15 from the left") << QRect(15, 200, 520, 350) << QPoint(0, 200);
        QTest::newRow("16 from the left") << QRect(16, 200, 520, 350) << QPoint(16, 200);
        QTest::newRow("10 past the left") << QRect(-10, 200, 520, 350) << QPoint(0, 200);
        // The top edge is at y 30. A frame at 40 is 10 below it, so it snaps to 30.
        QTest::newRow("near the top") << QRect(200, 40, 520, 350) << QPoint(200, 30);
        // The right side at 470 + 520 = 990 is 10 short of 1000, so x becomes 1000 - 520 = 480.
        QTest::newRow("near the right") << QRect(470, 200, 520, 350) << QPoint(480, 200);
        // Both at once: the right side at 995 gives x 480. The bottom at 375 + 350 = 725 is 5
        // short of 730, so y becomes 730 - 350 = 380.
        QTest::newRow("near the bottom-right corner")
            << QRect(475, 375, 520, 350) << QPoint(480, 380);
    }
    void snapsToTheWorkAreaEdges() {
        QFETCH(QRect, frame);
        QFETCH(QPoint, snapped);
        QCOMPARE(SnapToEdges(frame, QRect(0, 30, 1000, 700), 15), snapped);
    }
};

// A custom main is needed because the tests require TReportingApplication with its reportError
// hook set before any test runs.
int main(int argc, char *argv[]) {
    TReportingApplication<QApplication> app(argc, argv);
    app.reportError = [](const QString &text) { reportedErrors << text; };
    TstMainForm test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainform.moc"

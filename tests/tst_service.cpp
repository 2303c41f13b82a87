// Quaylink as a service: the real executable run with --config on pseudo-terminals, real TCP
// clients on loopback and real signals; several bridges at once, reloads, devices that come late
// or come back under a repointed link.
#include "bridgerig.h"
#include "headlessbridge.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {
// Stamp is a regex fragment for the clock time, such as 12:34:56, that the service puts after
// start, reopen and loss lines. Callers escape only the literal text and append Stamp as it is.
const QString Stamp = QStringLiteral("\\d\\d:\\d\\d:\\d\\d");

// A configuration file the test writes and rewrites.
struct ConfigFile {
    // Truncate makes a rewrite replace the whole file, so a reload sees only the new sections. A
    // QVERIFY failure here returns from Write only: the test is marked failed, but the caller goes
    // on.
    void Write(const QString &text) {
        QFile file(Path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }
    // Every call gives the same file, so the service started on it rereads the rewritten text on
    // SIGHUP.
    QString Path() const { return dir.filePath(QStringLiteral("quaylink.conf")); }
    // The directory and the file in it are removed when the ConfigFile goes out of scope at the
    // end of the test.
    QTemporaryDir dir;
};

QString Section(const QString &name, const QString &serial, quint16 port) {
    return QStringLiteral("[%1]\nserial = %2\ntcp-port = %3\nbind = 127.0.0.1\n")
        .arg(name, serial)
        .arg(port);
}

// quaylink --config FILE as a child process; standard output and error in one stream of lines.
struct Service {
    explicit Service(const QString &configFile) {
        // With merged channels, error reports and status lines share the one pipe, so they reach
        // out in the order the service wrote them.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(HeadlessBridge::Executable(), {QStringLiteral("--config"), configFile});
    }
    // Kills a service the test left running, for example after a failed QVERIFY returned early, so
    // no child outlives the test while holding its ports and ptys.
    ~Service() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    // Appends what has arrived since the last call and splits the whole buffer again. Earlier
    // lines therefore stay visible to every later WaitForLine and Count. SkipEmptyParts drops the
    // empty piece after the final newline.
    QStringList Lines() {
        out += process.readAllStandardOutput();
        return QString::fromLocal8Bit(out).split(u'\n', Qt::SkipEmptyParts);
    }
    // Waits until a whole line matches pattern; the lines so far are in the failure message.
    bool WaitForLine(const QString &pattern, int timeoutMs = 10000) {
        // The pattern goes inside ^( )$, so it has to match a whole line, and any | alternatives
        // in it stay inside the anchors.
        const QRegularExpression line(QStringLiteral("^(") + pattern + QStringLiteral(")$"));
        const auto found = [&] {
            const QStringList lines = Lines();
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString &l) { return line.match(l).hasMatch(); });
        };
        // The wait also ends when the process exits, so a crash does not use up the whole timeout.
        // The final found() decides the result: a line written just before exit still counts, and
        // an exit without it gives false.
        return QTest::qWaitFor([&] { return found() || process.state() == QProcess::NotRunning; },
                               timeoutMs) &&
               found();
    }
    // Counts only the output read so far, without waiting. Callers use it after Finish, or after
    // WaitForLine has seen a line printed later.
    int Count(const QString &pattern) {
        const QRegularExpression line(QStringLiteral("^(") + pattern + QStringLiteral(")$"));
        const QStringList lines = Lines();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString &l) { return line.match(l).hasMatch(); }));
    }
    // Sends a raw POSIX signal to the child's pid. The tests use SIGTERM and SIGINT to stop the
    // service and SIGHUP to reload it.
    void Signal(int number) { ::kill(pid_t(process.processId()), number); }
    // Gives -1 both on a 10 s timeout and on a crash, so a test comparing with 0 or 2 fails either
    // way. Lines() runs first so that Count also sees the last lines printed.
    int Finish() {
        if (!process.waitForFinished(10000))
            return -1;
        Lines();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    QProcess process;
    QByteArray out;
};

// The fixed text contains brackets, parentheses and dots, so it is escaped before Stamp is
// appended. For example, Started("a", 4000, "/dev/pts/5") matches "[a] Server TCP(4000) <-->
// UART(/dev/pts/5) .. started 09:15:02".
QString Started(const QString &name, quint16 port, const QString &serial) {
    return QRegularExpression::escape(
               QStringLiteral("[%1] Server TCP(%2) <--> UART(%3) .. started ")
                   .arg(name)
                   .arg(port)
                   .arg(serial)) +
           Stamp;
}

// One bridge under test: its line, its port and its client.
struct Lane {
    // The device end of the bridge: what the service writes to the slave shows up in Received(),
    // and Write feeds the service.
    TestPty pty;
    // The port is only chosen here; the service binds it later, once the configuration names it.
    quint16 port = FreeTcpPort();
    // Null until a test connects. RelayAll and Flood expect it to be set.
    std::unique_ptr<QTcpSocket> client;
    // toLine goes from the client to the device, toClient goes from the device to the client, and
    // atClient gathers what the client has read so far.
    QByteArray toLine, toClient, atClient;
};

// Sends toLine from every lane's client and toClient from every lane's line at the same time,
// and waits until every byte has arrived at the other end.
bool RelayAll(std::vector<Lane *> lanes) {
    // All client writes are queued before any device write, so both directions of every lane are
    // in flight together.
    for (Lane *lane : lanes)
        lane->client->write(lane->toLine);
    // A failed device write ends the relay at once, before any waiting.
    for (Lane *lane : lanes)
        if (!lane->pty.Write(lane->toClient))
            return false;
    // Completion is judged by size only, polled for up to 30 s. The callers compare the contents
    // afterwards. readAll runs on every poll because atClient grows only by what the test itself
    // reads.
    return WaitUntil(
        [&] {
            bool done = true;
            for (Lane *lane : lanes) {
                lane->atClient += lane->client->readAll();
                done = done && lane->atClient.size() >= lane->toClient.size() &&
                       lane->pty.Received().size() >= lane->toLine.size();
            }
            return done;
        },
        30000);
}
// Context switches of every thread of a process so far, from /proc: each one a wakeup.
qint64 Wakeups(qint64 pid) {
    // Sums the counters of every thread listed under /proc/PID/task, so this works on Linux only.
    qint64 sum = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + u'/' + task + QStringLiteral("/status"));
        // A thread that exits between the listing and the open is skipped instead of failing the
        // count.
        if (!status.open(QIODevice::ReadOnly))
            continue;
        // voluntary_ctxt_switches and nonvoluntary_ctxt_switches alike.
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.contains("voluntary_ctxt_switches:"))
                sum += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return sum;
}

// One bridge streaming as fast as it can both ways: the test writes to its line and its client
// whenever they take more, and throws away what arrives.
struct Flood {
    // The chunk is 16384 bytes. moved counts bytes in both directions: what the device receives,
    // what the device accepts, what the client reads and what the client queues.
    explicit Flood(Lane &lane) : lane(lane), chunk(PatternBytes(16384, 11)) {
        lane.pty.SetSink([this](const char *, qsizetype size) { moved += size; });
        // When the pty can take more, chunks go in until WriteSome accepts nothing, and only
        // accepted bytes are counted.
        lane.pty.SetWritable([this] {
            for (qsizetype put; (put = this->lane.pty.WriteSome(chunk.constData(), chunk.size())) > 0;)
                moved += put;
        });
        QObject::connect(lane.client.get(), &QTcpSocket::readyRead, lane.client.get(),
                         [this] { moved += this->lane.client->readAll().size(); });
        // Keeps at most 4 × 16384 = 65536 bytes queued on the socket. For example, after 20000
        // bytes drain, bytesToWrite falls to 45536 and two more chunks are queued, bringing it to
        // 78304.
        const auto write = [this] {
            while (this->lane.client->bytesToWrite() < 4 * chunk.size())
                this->lane.client->write(chunk);
        };
        QObject::connect(lane.client.get(), &QTcpSocket::bytesWritten, lane.client.get(), write);
        // The first call fills the queue; after that, bytesWritten refills it as the socket
        // drains.
        write();
    }
    // The pty callback and both socket lambdas capture this. They are cut off here so that none of
    // them runs after the Flood is gone; disconnect() removes every connection of the client.
    ~Flood() {
        lane.pty.SetWritable(nullptr);
        lane.client->disconnect();
    }
    Lane &lane;
    const QByteArray chunk;
    // The count only grows. The test reads it before and after the measurement to see that the
    // flood kept running.
    qint64 moved = 0;
};
} // namespace

class TstService : public QObject {
    Q_OBJECT
private slots:
    // Three bridges on ptys and a fourth on a link that exists before its device does. All four
    // relay independently, and the fourth opens its device as soon as the link points at one.
    void bridgesRelayAtOnceAndALateDeviceIsOpenedWhenItComes() {
        Lane a, b, c, late;
        TestLink lateLink; // points nowhere yet: the adapter is not plugged in
        ConfigFile config;
        config.Write(
            Section("a", a.pty.SlavePath(), a.port) + Section("b", b.pty.SlavePath(), b.port) +
            Section("c", c.pty.SlavePath(), c.port) + Section("late", lateLink.Path(), late.port));
        Service service(config.Path());
        // Each WaitForLine searches all output so far, so the order in which the service prints
        // the start lines does not matter.
        for (auto [name, lane] : {std::pair{"a", &a}, {"b", &b}, {"c", &c}})
            QVERIFY2(service.WaitForLine(Started(name, lane->port, lane->pty.SlavePath())),
                     service.out.constData());
        const QString lateName = QRegularExpression::escape(lateLink.Path());
        // The absent device is reported first as busy or wrong port, then with the system's
        // reason, and its TCP side starts anyway.
        QVERIFY2(service.WaitForLine("\\[late\\] COMerror: " + lateName +
                                     " \\.\\.busy\\.\\.\\.or wrong port !!"),
                 service.out);
        QVERIFY2(service.WaitForLine("\\[late\\] No such file or directory"),
                 service.out.constData());
        QVERIFY2(service.WaitForLine(Started("late", late.port, lateLink.Path())),
                 service.out.constData());

        // A client of the bridge without its device is admitted and its bytes wait.
        late.client = ConnectClient(late.port);
        QVERIFY(late.client);
        QVERIFY(service.WaitForLine("\\[late\\] Client connected :.*"));
        // 50000 bytes sent while there is no device must arrive whole once the device appears, as
        // checked further down.
        late.toLine = PatternBytes(50000, 9);
        late.client->write(late.toLine);

        // Seeds 1 to 6, one per stream, so no two of the six streams share a seed.
        int seed = 1;
        for (Lane *lane : {&a, &b, &c}) {
            lane->client = ConnectClient(lane->port);
            QVERIFY(lane->client);
            lane->toLine = PatternBytes(300000, seed++);
            lane->toClient = PatternBytes(300000, seed++);
        }
        QVERIFY(service.WaitForLine("\\[c\\] Client connected :.*"));
        // All three lanes relay 300000 bytes each way at the same time.
        QVERIFY(RelayAll({&a, &b, &c}));
        for (Lane *lane : {&a, &b, &c}) {
            QVERIFY(lane->pty.Received() == lane->toLine);
            QVERIFY(lane->atClient == lane->toClient);
        }

        // Clearing first means that the comparison below sees only what the bridge delivered after
        // reopening.
        late.pty.ClearReceived();
        lateLink.PointAt(late.pty.SlavePath());
        QVERIFY2(
            service.WaitForLine("\\[late\\] UART\\(" + lateName + "\\) \\.\\. reopened " + Stamp),
            service.out);
        QVERIFY(WaitUntil([&] { return late.pty.Received().size() >= late.toLine.size(); }, 10000));
        QVERIFY(late.pty.Received() == late.toLine);

        // A clean stop exits with 0, and each of the four bridges, late included, logs exactly one
        // stopped line.
        service.Signal(SIGTERM);
        QCOMPARE(service.Finish(), 0);
        for (const char *name : {"a", "b", "c", "late"})
            QCOMPARE(service.Count(QStringLiteral("\\[%1\\] TCP/UART Server stopped !!").arg(name)),
                     1);
    }

    // Of three bridges, removed is dropped, changed moves to changedPort, kept stays as it is, and
    // added is new.
    void reloadAppliesOnlyWhatChanged() {
        Lane kept, removed, changed, added;
        const quint16 changedPort = FreeTcpPort();
        ConfigFile config;
        config.Write(Section("kept", kept.pty.SlavePath(), kept.port) +
                     Section("removed", removed.pty.SlavePath(), removed.port) +
                     Section("changed", changed.pty.SlavePath(), changed.port));
        Service service(config.Path());
        QVERIFY2(service.WaitForLine(Started("changed", changed.port, changed.pty.SlavePath())),
                 service.out.constData());
        kept.client = ConnectClient(kept.port);
        QVERIFY(kept.client);
        QVERIFY(service.WaitForLine("\\[kept\\] Client connected :.*"));

        // The kept bridge's client streams both ways across the reload.
        kept.toLine = PatternBytes(400000, 3);
        kept.toClient = PatternBytes(400000, 4);
        // Half of each 400000-byte stream goes before the reload and half right after SIGHUP, so
        // data is in flight while the reload runs. The full comparison further down shows that
        // nothing was lost or doubled.
        kept.client->write(kept.toLine.first(200000));
        QVERIFY(kept.pty.Write(kept.toClient.first(200000)));
        config.Write(Section("kept", kept.pty.SlavePath(), kept.port) +
                     Section("changed", changed.pty.SlavePath(), changedPort) +
                     Section("added", added.pty.SlavePath(), added.port));
        service.Signal(SIGHUP);
        kept.client->write(kept.toLine.sliced(200000));
        QVERIFY(kept.pty.Write(kept.toClient.sliced(200000)));
        // The new file has 3 bridges. It adds added, changes changed, removes removed and leaves
        // kept unchanged.
        QVERIFY2(
            service.WaitForLine(QRegularExpression::escape(config.Path()) +
                                ": 3 bridges \\(1 added, 1 changed, 1 removed, 1 unchanged\\)"),
            service.out);
        QVERIFY(service.WaitForLine("\\[removed\\] TCP/UART Server stopped !!"));
        QVERIFY(service.WaitForLine(Started("changed", changedPort, changed.pty.SlavePath())));
        QVERIFY(service.WaitForLine(Started("added", added.port, added.pty.SlavePath())));
        // Neither old port accepts clients any more: removed has stopped, and changed now listens
        // only on changedPort.
        QVERIFY(!ConnectClient(removed.port));
        QVERIFY(!ConnectClient(changed.port));
        QVERIFY(WaitUntil(
            [&] {
                kept.atClient += kept.client->readAll();
                return kept.atClient.size() >= kept.toClient.size() &&
                       kept.pty.Received().size() >= kept.toLine.size();
            },
            30000));
        QVERIFY(kept.pty.Received() == kept.toLine);
        QVERIFY(kept.atClient == kept.toClient);
        // A restart of kept would add a second started line and make this 4, so exactly 3 shows
        // the reload left kept alone.
        QCOMPARE(service.Count("\\[kept\\] .*"), 3); // started, connect to, client connected
        QCOMPARE(kept.client->state(), QAbstractSocket::ConnectedState);

        // A broken file is refused whole; everything runs on as it was.
        config.Write(Section("kept", kept.pty.SlavePath(), kept.port) +
                     "[new]\nserial = loop://\n");
        service.Signal(SIGHUP);
        QVERIFY2(
            service.WaitForLine("Reload refused: " + QRegularExpression::escape(config.Path()) +
                                " has errors; every bridge runs on as before"),
            service.out);
        QCOMPARE(service.Count(QRegularExpression::escape(config.Path()) +
                               ":5: \\[new\\] tcp-port is missing"),
                 1);
        // Still two: the refused reload stopped nothing.
        QCOMPARE(service.Count(".*stopped !!"), 2); // removed and the old changed, earlier
        changed.client = ConnectClient(changedPort);
        added.client = ConnectClient(added.port);
        QVERIFY(changed.client && added.client);
        // Fresh 1000-byte streams go over all three lanes. Kept's atClient and every pty's
        // received bytes are cleared so that RelayAll's size checks count only these bytes.
        changed.toLine = added.toLine = kept.toLine = PatternBytes(1000, 5);
        changed.toClient = added.toClient = kept.toClient = PatternBytes(1000, 6);
        kept.atClient.clear();
        for (Lane *lane : {&kept, &changed, &added})
            lane->pty.ClearReceived();
        QVERIFY(service.WaitForLine("\\[added\\] Client connected :.*"));
        QVERIFY(service.WaitForLine("\\[changed\\] Client connected :.*"));
        QVERIFY(RelayAll({&kept, &changed, &added}));
        for (Lane *lane : {&kept, &changed, &added}) {
            QVERIFY(lane->pty.Received() == lane->toLine);
            QVERIFY(lane->atClient == lane->toClient);
        }
        service.Signal(SIGINT);
        QCOMPARE(service.Finish(), 0);
    }

    void linkRepointedToAnotherDeviceIsFollowed() {
        // The adapter comes back under another name; its stable link now points there.
        Lane lane;
        // The link first points at lane.pty; the second pty stands for the same adapter after it
        // comes back under another name.
        TestPty second;
        TestLink link;
        link.PointAt(lane.pty.SlavePath());
        ConfigFile config;
        config.Write(Section("usb", link.Path(), lane.port));
        Service service(config.Path());
        QVERIFY2(service.WaitForLine(Started("usb", lane.port, link.Path())),
                 service.out.constData());
        lane.client = ConnectClient(lane.port);
        QVERIFY(lane.client);
        QVERIFY(service.WaitForLine("\\[usb\\] Client connected :.*"));
        // Hanging up makes the device vanish under the open bridge, which then logs the loss with
        // a time.
        lane.pty.Hangup();
        const QString name = QRegularExpression::escape(link.Path());
        QVERIFY2(service.WaitForLine("\\[usb\\] COMerror: " + name + " \\.\\.lost !! " + Stamp),
                 service.out.constData());
        // While the device is away, the client's 20000 bytes are held and must reach the second
        // device whole once the link is repointed.
        const QByteArray whileAway = PatternBytes(20000, 1);
        lane.client->write(whileAway);
        link.PointAt(second.SlavePath());
        QVERIFY2(service.WaitForLine("\\[usb\\] UART\\(" + name + "\\) \\.\\. reopened " + Stamp),
                 service.out.constData());
        QVERIFY(WaitUntil([&] { return second.Received().size() >= whileAway.size(); }, 10000));
        QVERIFY(second.Received() == whileAway);
        // The reverse direction through the reopened device reaches the same client that stayed
        // connected all along.
        const QByteArray back = PatternBytes(20000, 2);
        QVERIFY(second.Write(back));
        QCOMPARE(ReadFromClient(*lane.client, back.size()), back);
    }

    // A port held by another listener stops only the bridge that needs it. That bridge retries
    // with a growing pause and starts once the port is free.
    void takenTcpPortStopsOnlyItsBridgeUntilItIsFree() {
        Lane busy, free;
        QTcpServer squatter;
        // The squatter takes the port before the service starts, so the bridge's first attempt to
        // listen fails.
        QVERIFY(squatter.listen(QHostAddress::LocalHost, busy.port));
        ConfigFile config;
        config.Write(Section("busy", busy.pty.SlavePath(), busy.port) +
                     Section("free", free.pty.SlavePath(), free.port));
        Service service(config.Path());
        QVERIFY2(service.WaitForLine(
                     QStringLiteral("\\[busy\\] Port: %1 \\.\\.busy\\.\\.\\.or TCP errors!!")
                         .arg(busy.port)),
                 service.out.constData());
        // The first pause is 5 s, and it doubles to 10 s after the next failure.
        QVERIFY(service.WaitForLine("\\[busy\\] Next try in 5 s"));
        QVERIFY2(service.WaitForLine(Started("free", free.port, free.pty.SlavePath())),
                 service.out.constData());
        free.client = ConnectClient(free.port);
        QVERIFY(free.client);
        QVERIFY(service.WaitForLine("\\[free\\] Client connected :.*"));

        // Still taken at the next try: the pause doubles. Once free, the bridge starts on its
        // own, and the other runs on.
        QVERIFY2(service.WaitForLine("\\[busy\\] Next try in 10 s", 10000), service.out.constData());
        // Freeing the port during the 10 s pause lets the next try succeed. This is why the wait
        // below allows 15 s.
        squatter.close();
        // The started line appears only after the pause, while the free bridge goes on unaffected.
        QVERIFY2(service.WaitForLine(Started("busy", busy.port, busy.pty.SlavePath()), 15000),
                 service.out.constData());
        busy.client = ConnectClient(busy.port);
        QVERIFY(busy.client);
        QVERIFY(service.WaitForLine("\\[busy\\] Client connected :.*"));
        busy.toLine = free.toLine = PatternBytes(5000, 7);
        busy.toClient = free.toClient = PatternBytes(5000, 8);
        QVERIFY(RelayAll({&busy, &free}));
        for (Lane *lane : {&busy, &free}) {
            QVERIFY(lane->pty.Received() == lane->toLine);
            QVERIFY(lane->atClient == lane->toClient);
        }
    }

    // One bridge moves data as fast as it can both ways while round trips on another bridge are
    // timed.
    void floodOnOneBridgeDoesNotHoldUpAnother() {
        Lane flooded, quiet;
        ConfigFile config;
        config.Write(Section("flooded", flooded.pty.SlavePath(), flooded.port) +
                     Section("quiet", quiet.pty.SlavePath(), quiet.port));
        Service service(config.Path());
        QVERIFY2(service.WaitForLine(Started("quiet", quiet.port, quiet.pty.SlavePath())),
                 service.out.constData());
        flooded.client = ConnectClient(flooded.port);
        quiet.client = ConnectClient(quiet.port);
        QVERIFY(flooded.client && quiet.client);
        QVERIFY(service.WaitForLine("\\[quiet\\] Client connected :.*"));
        QVERIFY(service.WaitForLine("\\[flooded\\] Client connected :.*"));
        // The quiet bridge's device answers what it is sent.
        quiet.pty.SetSink([&](const char *data, qsizetype size) { quiet.pty.WriteSome(data, size); });

        // The flood runs from here until the end of the test, when the Flood is destroyed.
        Flood flood(flooded);
        // Runs for 300 ms before the baseline is taken, so the flood is already under way when
        // timing starts.
        RunFor(300);
        const qint64 floodedBefore = flood.moved;
        QList<qint64> trips;
        // Twenty 16-byte round trips are timed one by one: each message goes to the quiet device,
        // which sends it back to the client.
        for (int i = 0; i < 20; ++i) {
            const QByteArray message = PatternBytes(16, i);
            QElapsedTimer timer;
            timer.start();
            quiet.client->write(message);
            QCOMPARE(ReadFromClient(*quiet.client, message.size()), message);
            trips.append(timer.elapsed());
        }
        // After sorting, trips[10] of the 20 is the median. One slow outlier therefore cannot fail
        // the test, but a bridge held up on most trips would.
        std::sort(trips.begin(), trips.end());
        // The flood went on all along, and the round trips did not wait for it to end: a bound
        // generous enough for a loaded machine; the benchmark has the real figures.
        QVERIFY2(flood.moved - floodedBefore > 1024 * 1024, qPrintable(QString::number(flood.moved)));
        // The median round trip must stay under 1000 ms while more than 1 MiB (1048576 bytes) of
        // the flood moves.
        QVERIFY2(trips[trips.size() / 2] < 1000, qPrintable(QString::number(trips[trips.size() / 2])));
    }

    void idleServiceMakesNoWakeup() {
        Lane a, b;
        ConfigFile config;
        config.Write(Section("a", a.pty.SlavePath(), a.port) + Section("b", b.pty.SlavePath(), b.port) +
                     Section("echo", "loop://", FreeTcpPort()));
        Service service(config.Path());
        QVERIFY2(service.WaitForLine(Started("b", b.port, b.pty.SlavePath())),
                 service.out.constData());
        // A client that came, talked and left needed the tick for a while.
        a.client = ConnectClient(a.port);
        QVERIFY(a.client);
        QVERIFY(service.WaitForLine("\\[a\\] Client connected :.*"));
        a.toLine = a.toClient = PatternBytes(5000, 1);
        QVERIFY(RelayAll({&a}));
        // Destroying the socket closes the connection, which the service logs as a disconnect.
        a.client.reset();
        QVERIFY(service.WaitForLine("\\[a\\] Client disonnected :.*"));

        // Then nothing: the process settles within a few seconds and makes no wakeup for three.
        const qint64 pid = service.process.processId();
        QElapsedTimer quiet, limit;
        limit.start();
        quiet.start();
        qint64 seen = Wakeups(pid);
        // Samples every 100 ms, and any change restarts the quiet timer. The test passes once 3000
        // ms go by unchanged and gives up after 15 s in all. For example, if the last wakeup comes
        // at 4.2 s, quiet reaches 3000 ms at about 7.2 s.
        while (quiet.elapsed() < 3000 && limit.elapsed() < 15000) {
            QTest::qWait(100);
            if (const qint64 now = Wakeups(pid); now != seen) {
                seen = now;
                quiet.restart();
            }
        }
        // On failure the service's output is shown, to tell what kept it awake.
        QVERIFY2(quiet.elapsed() >= 3000, qPrintable(service.out));
    }

    // A file with errors starts no bridge, exits with code 2 and lists every error, each with its
    // line.
    void brokenFileStartsNothingAndSaysWhy() {
        TestPty pty;
        const quint16 port = FreeTcpPort();
        ConfigFile config;
        config.Write(Section("a", pty.SlavePath(), port) +
                     "speed = 9600\n[b]\nserial = loop://\ntcp-port = 99999\n");
        Service service(config.Path());
        // Exit code 2 is checked before the lines, and Finish has read all output by then.
        QCOMPARE(service.Finish(), 2);
        const QString path = config.Path();
        // The output must be exactly these three lines and nothing else.
        QCOMPARE(service.Lines(),
                 (QStringList{path + ":5: [a] unknown key \"speed\"",
                              path + ":8: [b] tcp-port must be 1 to 65535, not \"99999\"",
                              "quaylink: " + path + " has errors: no bridge started"}));
    }

    // A file whose sections are all commented out runs idle instead of failing, and a later reload
    // can bring a bridge in.
    void fileWithoutBridgesRunsIdleUntilAReloadAddsOne() {
        ConfigFile config;
        // Every line starts with #, so the file has no sections.
        config.Write("# [lab]\n# serial = ttyUSB0\n# tcp-port = 8081\n");
        Service service(config.Path());
        const QString idle = "No bridge in " + QRegularExpression::escape(config.Path()) +
                             ": running idle until a reload \\(SIGHUP\\) finds one";
        QVERIFY2(service.WaitForLine(idle), service.out.constData());
        const quint16 port = FreeTcpPort();
        config.Write(Section("echo", "loop://", port));
        service.Signal(SIGHUP);
        QVERIFY2(service.WaitForLine(Started("echo", port, "loop://")), service.out.constData());
        QVERIFY(service.WaitForLine(QRegularExpression::escape(config.Path()) +
                                    ": 1 bridge \\(1 added, 0 changed, 0 removed, 0 unchanged\\)"));
        auto client = ConnectClient(port);
        QVERIFY(client);
        QVERIFY(service.WaitForLine("\\[echo\\] Client connected :.*"));
        client->write("ping");
        QCOMPARE(ReadFromClient(*client, 4), QByteArray("ping"));
    }
};

QTEST_GUILESS_MAIN(TstService)
#include "tst_service.moc"

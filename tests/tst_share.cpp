// Clients sharing the line (--when-busy share), with socat as the clients: several typing at
// once, each read of theirs whole on the line, every one hearing every line byte, and a stopped
// one ended without costing the others a byte; and the backlog each newcomer gets first.
#include "backlog.h"
#include "bridgerig.h"
#include "bridgestatus.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// One typed line: the client, its line number, padding to LineBytes. socat reads its pipe
// ReadBytes at a time, so that each of its writes ends at a line's end, and the bridge's own
// reads, in multiples of 64 bytes, do not.
constexpr int LineBytes = 100;
constexpr int ReadBytes = 80 * LineBytes;

// socat joining a pipe and its standard output to the bridge: what the test writes to the pipe
// is typed (each write of whole lines, at most PIPE_BUF, arrives in the pipe whole), what the
// bridge sends collects in Got().
struct SocatClient {
    explicit SocatClient(quint16 port) {
        const QString fifo = dir.filePath(QStringLiteral("typed"));
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral("socat"),
                      {QStringLiteral("-b"), QString::number(ReadBytes),
                       QStringLiteral("OPEN:%1!!STDOUT").arg(fifo),
                       QStringLiteral("TCP:127.0.0.1:%1").arg(port)});
        WaitUntil([&] {
            typing = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return typing >= 0;
        }, 5000);
    }
    ~SocatClient() {
        if (typing >= 0)
            ::close(typing);
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGCONT);
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool Type(const QByteArray &lines) {
        return typing >= 0 && ::write(typing, lines.constData(), size_t(lines.size())) == lines.size();
    }
    const QByteArray &Got() {
        got += process.readAllStandardOutput();
        return got;
    }
    QTemporaryDir dir;
    QProcess process;
    int typing = -1;
    QByteArray got;
};

// One typed line: the client, its line number, padding to LineBytes.
QByteArray TypedLine(int client, int number) {
    QByteArray line = QStringLiteral("c%1 %2 ").arg(client).arg(number, 5, 10, QChar(u'0')).toLatin1();
    return line + QByteArray(LineBytes - 1 - line.size(), 'x') + '\n';
}

void ShareAccess(BridgeRig &rig) {
    TAccessSettings settings;
    settings.whenBusy = TAccessSettings::WhenBusy::Share;
    rig.bridge.SetAccess(settings);
}

// Starts count socat clients on the bridge: the first is admitted, the others share.
bool Attach(BridgeRig &rig, std::vector<std::unique_ptr<SocatClient>> &clients, int count) {
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<SocatClient>(rig.port));
        if (!WaitUntil([&] { return rig.bridge.Sharers().size() == i + 1; }, 5000))
            return false;
    }
    return true;
}

// Writes stream to the line while the event loop runs, until every reader has all of it.
bool StreamToLine(BridgeRig &rig, const QByteArray &stream,
                  const std::function<bool()> &everyoneHasIt, int timeoutMs) {
    qsizetype offset = 0;
    return WaitUntil(
        [&] {
            if (offset < stream.size()) {
                const qsizetype put = rig.pty.WriteSome(
                    stream.constData() + offset, std::min<qsizetype>(64 * 1024, stream.size() - offset));
                if (put > 0)
                    offset += put;
            }
            return offset == stream.size() && everyoneHasIt();
        },
        timeoutMs);
}
} // namespace

class TstShare : public QObject {
    Q_OBJECT
private slots:
    void sharersTypeAtOnceAndEveryoneHearsTheLine_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("two") << 2;
        QTest::newRow("eight") << 8;
    }
    void sharersTypeAtOnceAndEveryoneHearsTheLine() {
        QFETCH(int, count);
        BridgeRig rig;
        ShareAccess(rig);
        QVERIFY(rig.Start());
        std::vector<std::unique_ptr<SocatClient>> clients;
        QVERIFY(Attach(rig, clients, count));
        QCOMPARE(rig.view.lines.filter(QRegularExpression("^Sharer connected :")).size(), count - 1);
        // One more than the share holds is turned away.
        if (count == TAccessPolicy::MaxSharers) {
            auto extra = ConnectClient(rig.port);
            QVERIFY(!extra || WaitUntil([&] { return extra->state() == QAbstractSocket::UnconnectedState; }, 5000));
            QCOMPARE(rig.bridge.Sharers().size(), count);
            QCOMPARE(rig.view.lines.filter(QRegularExpression(
                         "^Client refused :127\\.0\\.0\\.1 \\d\\d:\\d\\d:\\d\\d \\(8 sharers already\\)$")).size(),
                     1);
        }

        // Everyone types at once, while the line is slow to take them: the device takes only
        // part of what waits, again and again, and more arrives from a client while the rest of
        // what it sent before still waits. Each client's lines fit in what the bridge takes from
        // its socket at once, so that TCP does not cut them on the way (a byte stream keeps no
        // write's bounds; the bridge keeps those of what it reads).
        const int lines = 300;
        rig.pty.SetReading(false);
        const int linesPerWrite = 20;
        for (int number = 0, pause = 0; number < lines; number += linesPerWrite, ++pause) {
            for (int c = 0; c < count; ++c) {
                QByteArray typed;
                for (int n = number; n < number + linesPerWrite; ++n)
                    typed += TypedLine(c, n);
                QVERIFY(clients[c]->Type(typed));
            }
            RunFor(20);
            rig.pty.SetReading(pause % 2 == 1);
        }
        rig.pty.SetReading(true);
        const qsizetype typed = qsizetype(lines) * count * LineBytes;
        QVERIFY2(WaitUntil([&] { return rig.pty.Received().size() >= typed; }, 30000),
                 qPrintable(QString::number(rig.pty.Received().size())));
        RunFor(100);
        QCOMPARE(rig.pty.Received().size(), typed);
        // Every line whole, and each client's lines in their order.
        std::vector<int> next(count, 0);
        const QRegularExpression shape(QStringLiteral("^c(\\d) (\\d{5}) x+$"));
        for (const QByteArray &line : rig.pty.Received().split('\n')) {
            if (line.isEmpty())
                continue;
            const QRegularExpressionMatch match = shape.match(QString::fromLatin1(line));
            QVERIFY2(match.hasMatch() && line.size() == LineBytes - 1, line.constData());
            const int c = match.captured(1).toInt();
            QCOMPARE(match.captured(2).toInt(), next[c]++);
        }
        for (int c = 0; c < count; ++c)
            QCOMPARE(next[c], lines);

        // Every client hears every byte of the line.
        const QByteArray stream = PatternBytes(512 * 1024, 3);
        QVERIFY(StreamToLine(rig, stream, [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [&](auto &client) { return client->Got().size() >= stream.size(); });
        }, 60000));
        for (auto &client : clients)
            QVERIFY(client->Got() == stream);

        // Status lists each of them, the admitted one first.
        const TBridgeStatus status = BridgeStatus(rig.bridge, false);
        QCOMPARE(status.sharers.size(), count);
        QCOMPARE(StatusJson(status).value("sharers").toArray().size(), count);
        QCOMPARE(StatusJson(status).value("observers").toInt(), 0);
        QVERIFY(StateText(status).contains(QStringLiteral("sharing with 127.0.0.1:")));
        // Clients of one host are told apart by their ports.
        QCOMPARE(QSet<QString>(status.sharers.begin(), status.sharers.end()).size(), count);

        // The admitted one leaves: the sharer there longest takes its place and is still heard.
        clients.front().reset();
        QVERIFY(WaitUntil([&] { return rig.bridge.Sharers().size() == count - 1; }, 5000));
        QVERIFY(rig.bridge.ClientConnected());
        QVERIFY2(rig.view.lines.last().startsWith("Sharer takes the client's place :"),
                 qPrintable(rig.view.lines.last()));
        rig.pty.ClearReceived();
        QVERIFY(clients.back()->Type(TypedLine(count - 1, lines)));
        QVERIFY(WaitUntil([&] { return rig.pty.Received() == TypedLine(count - 1, lines); }, 5000));
    }

    void aStoppedSharerIsEndedAndTheOthersLoseNothing_data() {
        QTest::addColumn<int>("stopped");
        QTest::newRow("a sharer") << 1;
        QTest::newRow("the admitted one") << 0;
    }
    void aStoppedSharerIsEndedAndTheOthersLoseNothing() {
        QFETCH(int, stopped);
        BridgeRig rig;
        ShareAccess(rig);
        QVERIFY(rig.Start());
        std::vector<std::unique_ptr<SocatClient>> clients;
        QVERIFY(Attach(rig, clients, 3));
        QVERIFY(::kill(pid_t(clients[stopped]->process.processId()), SIGSTOP) == 0);

        // Far beyond what the stopped one's kernel and queue hold.
        const QByteArray stream = PatternBytes(24 * 1024 * 1024, 5);
        QVERIFY(StreamToLine(rig, stream, [&] {
            for (int c = 0; c < 3; ++c)
                if (c != stopped && clients[c]->Got().size() < stream.size())
                    return false;
            return true;
        }, 120000));
        for (int c = 0; c < 3; ++c)
            if (c != stopped)
                QVERIFY2(clients[c]->Got() == stream, qPrintable(QString::number(c)));
        const QStringList ended = rig.view.lines.filter(QRegularExpression(
            "^Sharer 127\\.0\\.0\\.1 too slow: \\d+ bytes wait for it, ending it \\d\\d:\\d\\d:\\d\\d$"));
        QVERIFY2(ended.size() == 1, qPrintable(rig.view.lines.join('\n')));
        QCOMPARE(rig.bridge.Sharers().size(), 2);
        QVERIFY(rig.view.lines.filter("too slow: ").size() == 1);

        // The two left still type to the line.
        rig.pty.ClearReceived();
        const int other = stopped == 0 ? 1 : 0;
        QVERIFY(clients[other]->Type(TypedLine(other, 1)));
        QVERIFY(WaitUntil([&] { return rig.pty.Received() == TypedLine(other, 1); }, 5000));
    }

    // What the line said before anyone came reaches the first client, a sharer and an observer
    // as they come, before live bytes, and counts apart from the line's bytes.
    void theBacklogGreetsEachNewcomer_data() {
        QTest::addColumn<int>("rule");
        QTest::newRow("share") << int(TAccessSettings::WhenBusy::Share);
        QTest::newRow("observe") << int(TAccessSettings::WhenBusy::Observe);
    }
    void theBacklogGreetsEachNewcomer() {
        QFETCH(int, rule);
        BridgeRig rig;
        TAccessSettings access;
        access.whenBusy = TAccessSettings::WhenBusy(rule);
        rig.bridge.SetAccess(access);
        rig.bridge.SetBacklog(1024);
        QVERIFY(rig.Start());
        // More than the backlog keeps, in two chunks: only the last 1024 bytes are kept.
        const QByteArray early = PatternBytes(1500, 7);
        QVERIFY(rig.pty.Write(early.first(700)));
        QVERIFY(WaitUntil([&] { return rig.bridge.TotalRxBytes() == 700; }, 5000));
        QVERIFY(rig.pty.Write(early.sliced(700)));
        QVERIFY(WaitUntil([&] { return rig.bridge.TotalRxBytes() == early.size(); }, 5000));

        auto first = rig.Admit();
        QVERIFY(first);
        QCOMPARE(ReadFromClient(*first, 1024), early.last(1024));
        QVERIFY(rig.pty.Write("live"));
        QCOMPARE(ReadFromClient(*first, 4), QByteArray("live"));

        // A second client, sharer or observer: the backlog now ends with the live bytes.
        auto second = ConnectClient(rig.port);
        QVERIFY(second);
        QVERIFY(WaitUntil([&] { return rig.bridge.Counters().backlogSent == 2048; }, 5000));
        QVERIFY(rig.pty.Write("after"));
        const QByteArray expected = (early + "live").last(1024) + "after";
        QCOMPARE(ReadFromClient(*second, expected.size()), expected);
        QCOMPARE(ReadFromClient(*first, 5), QByteArray("after"));

        // Counted apart: the line's bytes are what the line sent, once.
        QCOMPARE(rig.bridge.TotalRxBytes(), early.size() + 9);
        const QJsonObject backlog = StatusJson(BridgeStatus(rig.bridge, false)).value("backlog").toObject();
        QCOMPARE(backlog.value("sent").toInteger(), 2048);
        QCOMPARE(backlog.value("kept").toInteger(), 1024);
        QCOMPARE(backlog.value("capacity").toInteger(), 1024);
    }

    // The ring keeps the last bytes whatever the chunk sizes, a chunk beyond it included.
    void theRingKeepsTheLastBytes() {
        TBacklog ring(10);
        QCOMPARE(ring.Contents(), QByteArray());
        ring.Keep("abc");
        QCOMPARE(ring.Contents(), QByteArray("abc"));
        ring.Keep("defghij");
        QCOMPARE(ring.Contents(), QByteArray("abcdefghij"));
        ring.Keep("klm");
        QCOMPARE(ring.Contents(), QByteArray("defghijklm"));
        ring.Keep("0123456789ABCDEF");
        QCOMPARE(ring.Contents(), QByteArray("6789ABCDEF"));
        ring.Keep("xyz");
        QCOMPARE(ring.Contents(), QByteArray("9ABCDEFxyz"));
        QCOMPARE(ring.Size(), 10);
    }
};

QTEST_GUILESS_MAIN(TstShare)
#include "tst_share.moc"

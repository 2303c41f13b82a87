// The serial side under load: an adapter pulled and plugged back again and again while a client
// streams both ways, and a long run at full speed both ways.
#include "bridgerig.h"
#include "feeds.h"
#include "processstats.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>

#include <optional>

using namespace processstats;

namespace {

// What one device received of the client's stream: a contiguous piece of it that starts
// somewhere in [from, to]. Bytes the device took just before it vanished are lost with it, so
// the start of the next piece is only known to lie between the end of the last one and the
// point where the device was pulled.
class PieceChecker {
public:
    PieceChecker(quint64 seed, qint64 from, qint64 to) : seed_(seed), from_(from), to_(to) {}

    void Consume(const char *data, qsizetype size) {
        if (checker_) {
            checker_->Consume(data, size);
            return;
        }
        head_.append(data, size);
        if (head_.size() >= HeadBytes)
            Locate();
    }
    // True when every byte received belongs to the stream, in order, from a start in range.
    bool Matched() {
        if (!checker_ && !head_.isEmpty())
            Locate();
        return head_.isEmpty() && (!checker_ || checker_->FirstMismatch() < 0);
    }
    qint64 Start() const { return checker_ ? checker_->Offset() - checker_->Received() : from_; }
    qint64 End() const { return checker_ ? checker_->Offset() : from_; }

private:
    static constexpr qsizetype HeadBytes = 64;
    void Locate() {
        for (qint64 start = from_; start <= to_; ++start) {
            if (StreamBytes(start, head_.size(), seed_) == head_) {
                checker_.emplace(seed_, start);
                checker_->Consume(head_.constData(), head_.size());
                head_.clear();
                return;
            }
        }
        to_ = -1;  // no start fits: Matched() stays false
    }
    quint64 seed_;
    qint64 from_, to_;
    QByteArray head_;
    std::optional<StreamChecker> checker_;
};
} // namespace

class TstStressSerial : public QObject {
    Q_OBJECT
private slots:
    void adapterLostAndReturnedTwentyTimesWhileStreaming() {
        constexpr int Cycles = 20;
        constexpr quint64 ClientSeed = 1;
        TestLink link;
        auto device = std::make_unique<TestPty>();
        link.PointAt(device->SlavePath());
        BridgeRig rig;
        rig.view.uartPort = link.Path();
        rig.bridge.Timer1.start();  // the bridge retries on its own tick, as in a real run
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);

        ClientFeed toLine(*client, ClientSeed);
        auto piece = std::make_unique<PieceChecker>(ClientSeed, 0, 0);
        device->SetSink([&](const char *data, qsizetype size) { piece->Consume(data, size); });
        std::optional<StreamChecker> fromLine;
        connect(client.get(), &QTcpSocket::readyRead, this, [&] {
            const QByteArray data = client->readAll();
            if (fromLine)
                fromLine->Consume(data.constData(), data.size());
        });

        int descriptorsAfterFirst = 0;
        qint64 residentAfterFirst = 0;
        qint64 worstDetectionMs = 0, worstReopenMs = 0, lostInFlight = 0, worstLostInFlight = 0;
        double outageCpu = -1;
        for (int cycle = 0; cycle < Cycles; ++cycle) {
            // Both ways at once for a while; then the line falls silent and the client must
            // hold exactly what the line sent.
            fromLine.emplace(100 + cycle);
            {
                LineFeed toClient(*device, 100 + cycle);
                RunFor(300);
                toClient.SetPaused(true);
                QVERIFY(!toClient.Failed());
                QVERIFY2(WaitUntil([&] { return fromLine->Received() >= toClient.Sent(); }, 20000),
                         qPrintable(QString("cycle %1: the client got %2 of %3 bytes from the line; counted %4, "
                                            "%5 queued for the client\n%6")
                                        .arg(cycle).arg(fromLine->Received()).arg(toClient.Sent())
                                        .arg(rig.view.counter).arg(rig.bridge.AdmittedClient() ? rig.bridge.AdmittedClient()->BytesToSend() : -1)
                                        .arg(rig.view.lines.mid(rig.view.lines.size() - 4).join('\n'))));
                QCOMPARE(fromLine->Received(), toClient.Sent());
                QCOMPARE(fromLine->FirstMismatch(), -1);
            }
            QVERIFY2(piece->Matched(), qPrintable(QString("cycle %1: the line got bytes out of order").arg(cycle)));

            // The adapter goes; the client pauses so that the moment of the loss is a known
            // offset of its stream.
            toLine.SetPaused(true);
            const qint64 sentAtLoss = toLine.Sent();
            QElapsedTimer clock;
            clock.start();
            device->Hangup();
            QVERIFY(WaitUntil([&] { return rig.view.lines.filter(" ..lost !! ").size() == cycle + 1; }, 2000));
            worstDetectionMs = qMax(worstDetectionMs, clock.elapsed());
            QVERIFY2(!rig.bridge.ComPort.Connected(), qPrintable(rig.view.lines.join('\n')));
            QVERIFY(rig.bridge.ClientConnected());

            // The client goes on sending while the adapter is away: it all waits in TCP.
            toLine.SetPaused(false);
            if (cycle == 0) {
                IdleFor(500);  // until TCP holds the client back
                const double before = CpuSeconds();
                IdleFor(3000);
                outageCpu = CpuSeconds() - before;
            } else {
                RunFor(200);
            }

            const qint64 previousEnd = piece->End();
            device = std::make_unique<TestPty>();
            piece = std::make_unique<PieceChecker>(ClientSeed, previousEnd, sentAtLoss);
            device->SetSink([&](const char *data, qsizetype size) { piece->Consume(data, size); });
            clock.restart();
            link.PointAt(device->SlavePath());
            QVERIFY(WaitUntil([&] { return rig.view.lines.filter(") .. reopened ").size() == cycle + 1; }, 3000));
            worstReopenMs = qMax(worstReopenMs, clock.elapsed());
            QVERIFY(rig.bridge.ClientConnected());
            QVERIFY2(WaitUntil([&] { return piece->End() > sentAtLoss; }, 10000),
                     qPrintable(QString("cycle %1: the line got %2 of the client's bytes after the return, "
                                        "up to %3 of %4 sent; %5 wait for the line, %6 at the bridge\n%7")
                                    .arg(cycle).arg(piece->End() - piece->Start()).arg(piece->End())
                                    .arg(toLine.Sent()).arg(rig.bridge.ComPort.BytesToWrite())
                                    .arg(rig.bridge.AdmittedClient() ? rig.bridge.AdmittedClient()->BytesAvailable() : -1)
                                    .arg(rig.view.lines.mid(rig.view.lines.size() - 4).join('\n'))));
            QVERIFY2(piece->Matched(), qPrintable(QString("cycle %1: a byte sent after the loss went missing").arg(cycle)));
            lostInFlight += piece->Start() - previousEnd;
            worstLostInFlight = qMax(worstLostInFlight, piece->Start() - previousEnd);

            if (cycle == 0) {
                descriptorsAfterFirst = OpenDescriptors();
                residentAfterFirst = ResidentKiB();
            }
        }

        // Everything the client sent after the last return reaches the line.
        toLine.SetPaused(true);
        QVERIFY(WaitUntil([&] { return piece->End() >= toLine.Sent(); }, 20000));
        QCOMPARE(piece->End(), toLine.Sent());
        QVERIFY(piece->Matched());
        QCOMPARE(rig.view.lines.filter("Client disonnected").size(), 0);
        QCOMPARE(rig.view.lines.filter(" ..lost !! ").size(), Cycles);

        const int descriptorsAtEnd = OpenDescriptors();
        const qint64 residentAtEnd = ResidentKiB();
        qInfo("lost adapter noticed within %lld ms, reopened within %lld ms of its return; "
              "%lld bytes in flight lost with %d adapters, at most %lld at once; CPU over a 3 s outage %.3f s; "
              "descriptors %d -> %d; VmRSS %lld -> %lld KiB; client sent %lld MiB",
              worstDetectionMs, worstReopenMs, lostInFlight, Cycles, worstLostInFlight, outageCpu,
              descriptorsAfterFirst, descriptorsAtEnd, residentAfterFirst, residentAtEnd,
              toLine.Sent() / MiB);
        QVERIFY2(worstDetectionMs < 1000, "a lost adapter must be noticed within a second");
        // What goes with the adapter is what it had been handed: the bridge's queue for the line
        // (it stops reading the client at about one second of line time, never above
        // SerialBacklogBytes)
        // and the driver's buffer (a pseudo-terminal's holds well under 64 KiB).
        QVERIFY(worstLostInFlight <= TBridge::SerialBacklogBytes + TClientConnection::ReceiveBufferBytes + 64 * 1024);
        QVERIFY2(outageCpu < 0.1, qPrintable(QString("%1 s of CPU while the adapter was away").arg(outageCpu)));
        QCOMPARE(descriptorsAtEnd, descriptorsAfterFirst);
        // 2 MiB of slack for pages that stay touched where the relay's buffers landed (measured:
        // under 200 KiB); a device or queue kept per loss would add up to far more over 20.
        if (!UnderSanitizers())
            QVERIFY2(residentAtEnd <= residentAfterFirst + 2048, "memory grew with every loss");
    }

    void soakBothWaysAtFullSpeed() {
        // Under sanitizers every byte costs many times more: a smaller run keeps CI short.
        const qint64 size = (UnderSanitizers() ? 32 : 256) * MiB;
        BridgeRig rig;
        QVERIFY(rig.Start());
        auto client = rig.Admit();
        QVERIFY(client);
        const int descriptorsBefore = OpenDescriptors();

        StreamChecker atLine(1), atClient(2);
        rig.pty.SetSink([&](const char *data, qsizetype n) { atLine.Consume(data, n); });
        connect(client.get(), &QTcpSocket::readyRead, this, [&] {
            const QByteArray data = client->readAll();
            atClient.Consume(data.constData(), data.size());
        });
        QElapsedTimer clock;
        clock.start();
        ClientFeed toLine(*client, 1, size);
        LineFeed toClient(rig.pty, 2, size);

        // Resident memory once the buffers have reached their working size, and its peak after.
        qint64 settled = -1, peak = 0;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            const qint64 now = ResidentKiB();
            if (clock.elapsed() >= 3000 && settled < 0)
                settled = now;
            else if (settled >= 0)
                peak = qMax(peak, now);
        });
        sampler.start(250);

        const bool done = WaitUntil([&] { return atLine.Received() >= size && atClient.Received() >= size; }, 240000);
        QVERIFY2(done, qPrintable(QString("stalled: client sent %1, line got %2; line sent %3, client got %4; "
                                          "queued for the line %5, for the client %6, waiting at the client %7")
                                      .arg(toLine.Sent()).arg(atLine.Received()).arg(toClient.Sent())
                                      .arg(atClient.Received()).arg(rig.bridge.ComPort.BytesToWrite())
                                      .arg(rig.bridge.AdmittedClient() ? rig.bridge.AdmittedClient()->BytesToSend() : -1)
                                      .arg(client->bytesAvailable())));
        const double seconds = clock.elapsed() / 1000.0;
        sampler.stop();
        QCOMPARE(atLine.FirstMismatch(), -1);
        QCOMPARE(atClient.FirstMismatch(), -1);
        QCOMPARE(atLine.Received(), size);
        QCOMPARE(atClient.Received(), size);
        QCOMPARE(rig.view.counter, size);
        QVERIFY(!toClient.Failed());
        // A device that is merely busy in both directions is never taken for a lost one.
        QCOMPARE(rig.view.lines.filter(" ..lost !! ").size(), 0);

        const int descriptorsAfter = OpenDescriptors();
        qInfo("soak: %lld MiB each way in %.1f s (%.0f MiB/s each way); VmRSS %lld KiB after 3 s, "
              "peak after that %lld KiB; descriptors %d -> %d",
              size / MiB, seconds, size / MiB / seconds, settled, peak, descriptorsBefore, descriptorsAfter);
        QCOMPARE(descriptorsAfter, descriptorsBefore);
        // 2 MiB of slack for pages that stay touched where the relay's buffers landed (measured:
        // under 200 KiB); keeping any share of the stream would be many MiB.
        if (!UnderSanitizers() && settled >= 0)
            QVERIFY2(peak <= settled + 2048, "memory grew during the run");
    }
};

QTEST_GUILESS_MAIN(TstStressSerial)
#include "tst_stress_serial.moc"

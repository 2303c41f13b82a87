// Measures the TLS listeners on the same work: Quaylink with --tls-cert/--tls-key against socat's
// OPENSSL-LISTEN with the same certificate. The serial side is a pseudo-terminal pair (the bridge
// opens the slave, we hold the master); the client is a QSslSocket on 127.0.0.1. Rounds are
// interleaved; the table shows medians with minima and maxima, and the ratios against socat.
// CPU is the bridge process's own (every thread), per MiB moved.
//
// Usage: quaylink_tls_bench [--rounds N] [--mib N] [--trips N]
#include "benchkit.h"
#include "testpty.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>


namespace {
// Caps how far a writer may run ahead of what has already arrived at the far end, in both transfer
// directions. In the upward direction it also caps what the client socket still holds unsent.
constexpr qint64 InFlightBytes = 1024 * 1024;

// Runs the event loop until pred holds or nothing has happened for stallMs; true when it held.
bool RunUntil(const std::function<bool()> &pred, const std::function<qint64()> &progress,
              int stallMs) {
    QTimer wake; // bounds each wait, so that a stall is seen
    wake.start(20);
    // Callers that pass a progress that always returns 0 turn stallMs into a plain timeout counted
    // from the call. The round trips use this with 2000 ms.
    qint64 last = progress();
    QDeadlineTimer stall(stallMs);
    while (!pred()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Any change in progress restarts the deadline. A 16 MiB transfer can therefore take far
        // longer than 5000 ms, and fails only after 5000 ms with no new bytes.
        if (const qint64 now = progress(); now != last) {
            last = now;
            stall.setRemainingTime(stallMs);
        } else if (stall.hasExpired()) {
            return false;
        }
    }
    return true;
}

// The pattern is the same for the same seed, so the received copy can be compared byte for byte.
// Each byte is 1 plus the top eight bits of the seed taken modulo 255, which gives 1 to 255: top
// bits 254 give 255, and top bits 255 give 1.
QByteArray Pattern(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(1 + (seed >> 24) % 255); // the line drops NUL bytes
    }
    return bytes;
}

// A field stays NaN when its phase was never reached. A non-empty failure keeps the whole round
// out of the table.
struct Figures {
    QString failure;
    double serialToTcpMBps = NAN, tcpToSerialMBps = NAN, rttP50us = NAN, rttP99us = NAN;
    double serialToTcpCpuMsPerMiB = NAN, tcpToSerialCpuMsPerMiB = NAN;
};

// Nanoseconds of CPU time a process (every thread) has used so far, or -1.
qint64 CpuNanoseconds(qint64 pid) { return bench::CpuNanosecondsOf(pid_t(pid)).value_or(-1); }

struct Bench {
    QString quaylink, socat, cert, key;
    qsizetype bytes = 16 << 20;
    int trips = 1000;

    QStringList Command(const QString &bridge, const QString &pty, quint16 port) const {
        if (bridge == u"quaylink-tls")
            return {quaylink,    "--headless", "--bind",     "127.0.0.1",
                    "--serial",  pty,          "--tcp-port", QString::number(port),
                    "--baud",    "115200",     "--tls-cert", cert,
                    "--tls-key", key};
        // verify=0 admits the client, which presents no certificate. rawer and echo=0 keep the
        // line from altering or echoing the pattern bytes.
        return {socat,
                QStringLiteral("OPENSSL-LISTEN:%1,reuseaddr,bind=127.0.0.1,cert=%2,key=%3,verify=0")
                    .arg(port)
                    .arg(cert, key),
                "FILE:" + pty + ",rawer,echo=0,b115200"};
    }

    // The steps run in order: open a pseudo-terminal, pick a port, start the bridge, wait until it
    // serves, connect over TLS, prove both directions, then time serial to TCP, TCP to serial and
    // the round trips. Any failure returns at once with only the figures measured so far.
    Figures RunOne(const QString &bridge) const {
        Figures f;
        TestPty pty;
        QByteArray fromLine;
        pty.SetSink([&](const char *data, qsizetype size) { fromLine.append(data, size); });
        quint16 port;
        {
            // Listening on port 0 lets the system choose a free port. The probe closes when this
            // block ends, which leaves the port free for the child to bind.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        const QStringList command = Command(bridge, pty.SlavePath(), port);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(command.first(), command.mid(1));
        // Only quaylink-tls is waited for by its output line; socat-tls becomes ready when the
        // connect loop below succeeds. The predicate also holds once the child has exited, so a
        // dead bridge falls through to the connect loop and fails there.
        if (bridge == u"quaylink-tls" &&
            !RunUntil(
                [&] {
                    return child.readAllStandardOutput().contains("TLS on:") ||
                           child.state() == QProcess::NotRunning;
                },
                [] { return 0; }, 20000)) {
            f.failure = "no \"TLS on:\" line";
            return f;
        }
        QSslSocket client;
        // The certificate is self-signed, created in main, so it cannot be verified.
        client.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Without this, small writes such as the 16-byte round trips could be held back and added
        // to the measured time.
        client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QDeadlineTimer connecting(20000);
        // The listener may not be up yet. Each attempt discards the previous socket and waits up
        // to 2 s, plus 50 ms after a failed try, until 20 s have passed.
        while (!client.isEncrypted() && !connecting.hasExpired()) {
            client.abort();
            client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            if (!client.waitForEncrypted(2000))
                QThread::msleep(50);
        }
        if (!client.isEncrypted()) {
            f.failure = "no TLS connection";
            return f;
        }
        QByteArray fromClient;
        QObject::connect(&client, &QSslSocket::readyRead, [&] { fromClient += client.readAll(); });
        // Marks each way until they come through: the client is admitted and the device open.
        for (int i = 0; i < 100 && fromLine.isEmpty(); ++i) {
            client.write("!");
            RunUntil([&] { return !fromLine.isEmpty(); }, [] { return 0; }, 100);
        }
        for (int i = 0; i < 100 && fromClient.isEmpty(); ++i) {
            pty.WriteSome("!", 1);
            RunUntil([&] { return !fromClient.isEmpty(); }, [] { return 0; }, 100);
        }
        if (fromLine.isEmpty() || fromClient.isEmpty()) {
            f.failure = "no data through after connecting";
            return f;
        }
        // This waits a quiet 200 ms so that late marks arrive before the buffers are cleared. A
        // stray '!' left in a buffer would make the pattern comparison fail.
        RunUntil([] { return false; }, [] { return 0; }, 200);
        fromLine.clear();
        fromClient.clear();

        // Line to client.
        const QByteArray down = Pattern(bytes, 7);
        qsizetype written = 0;
        // Writes go in pieces of up to 64 KiB and stop when the pty takes nothing. SetWritable
        // then calls this again once the pty can take more.
        const auto pushDown = [&] {
            while (written < down.size() && written - fromClient.size() < InFlightBytes) {
                const qsizetype put =
                    pty.WriteSome(down.constData() + written,
                                  std::min<qsizetype>(64 * 1024, down.size() - written));
                if (put <= 0)
                    break;
                written += put;
            }
        };
        pty.SetWritable(pushDown);
        // This is whole MiB, rounded down: the default of 16 << 20 bytes gives 16.
        const qint64 mib = down.size() >> 20;
        // This is -1 when unreadable; the CPU figure for that direction then stays NaN.
        qint64 cpuAt = CpuNanoseconds(child.processId());
        QElapsedTimer clock;
        clock.start();
        pushDown();
        // The predicate also pushes, because each arrival at the client opens room in the 1 MiB
        // window.
        if (!RunUntil(
                [&] {
                    pushDown();
                    return fromClient.size() >= down.size();
                },
                [&] { return fromClient.size(); }, 5000) ||
            fromClient != down) {
            // A received prefix equal to the pattern means the data stopped; any other content
            // means it was altered.
            f.failure =
                QStringLiteral("serial to TCP: %1 of %2 bytes, %3")
                    .arg(fromClient.size())
                    .arg(down.size())
                    .arg(fromClient == down.left(fromClient.size()) ? "stalled" : "corrupt");
            return f;
        }
        // Bytes per nanosecond times 1e3 gives MB/s, with MB as 10^6 bytes. For example, 16777216
        // bytes in 2e9 ns comes to 8.39 MB/s.
        f.serialToTcpMBps = double(down.size()) / clock.nsecsElapsed() * 1e3;
        // The difference is in nanoseconds; dividing by 1e6 gives milliseconds, then per MiB
        // moved.
        if (const qint64 now = CpuNanoseconds(child.processId()); cpuAt >= 0 && now >= 0)
            f.serialToTcpCpuMsPerMiB = (now - cpuAt) / 1e6 / double(mib);
        // Without this, the writable callback would keep feeding the downward pattern into the
        // line during the upward phase.
        pty.SetWritable(nullptr);

        // Client to line.
        const QByteArray up = Pattern(bytes, 9);
        qsizetype sent = 0;
        const auto pushUp = [&] {
            // client.write is taken as accepting the whole chunk, so sent moves on by chunk. The
            // limit on bytesToWrite keeps the socket's queue from growing past 1 MiB.
            while (sent < up.size() && sent - fromLine.size() < InFlightBytes &&
                   client.bytesToWrite() < InFlightBytes) {
                const qsizetype chunk = std::min<qsizetype>(64 * 1024, up.size() - sent);
                client.write(up.constData() + sent, chunk);
                sent += chunk;
            }
        };
        cpuAt = CpuNanoseconds(child.processId());
        clock.restart();
        if (!RunUntil(
                [&] {
                    pushUp();
                    return fromLine.size() >= up.size();
                },
                [&] { return fromLine.size(); }, 5000) ||
            fromLine != up) {
            f.failure =
                QStringLiteral("TCP to serial: %1 of %2 bytes").arg(fromLine.size()).arg(up.size());
            return f;
        }
        f.tcpToSerialMBps = double(up.size()) / clock.nsecsElapsed() * 1e3;
        if (const qint64 now = CpuNanoseconds(child.processId()); cpuAt >= 0 && now >= 0)
            f.tcpToSerialCpuMsPerMiB = (now - cpuAt) / 1e6 / double(mib);

        // Round trips of 16 bytes: the client sends, we echo them on the line, the client reads.
        std::vector<double> trips;
        for (int i = 0; i < trips_count(); ++i) {
            fromLine.clear();
            fromClient.clear();
            // The offset wraps so that the 16 bytes always lie inside up. For example, i = 3 takes
            // bytes 48 to 63.
            const QByteArray message = up.mid(i * 16 % (up.size() - 16), 16);
            clock.restart();
            client.write(message);
            // Each trip runs from the client's write, through the bridge to the line, back from
            // the line through the bridge, to the client's read.
            client.flush();
            if (!RunUntil([&] { return fromLine.size() >= 16; }, [] { return 0; }, 2000) ||
                pty.WriteSome(fromLine.constData(), 16) != 16 ||
                !RunUntil([&] { return fromClient.size() >= 16; }, [] { return 0; }, 2000)) {
                f.failure = QStringLiteral("round trip %1 did not come back").arg(i + 1);
                return f;
            }
            trips.push_back(clock.nsecsElapsed() / 1e3);
        }
        std::sort(trips.begin(), trips.end());
        // The indices are size/2 and size*99/100; with 1000 trips these are entries 500 and 990.
        f.rttP50us = trips[trips.size() / 2];
        f.rttP99us = trips[trips.size() * 99 / 100];
        child.terminate();
        child.waitForFinished(5000);
        return f;
    }
    int trips_count() const { return trips; }
};

// The median is the element at size/2, so an even count takes the upper middle: for 3, 5, 7, 9 it
// gives 7.
QString Cell(std::vector<double> values, int decimals) {
    if (values.empty())
        return QStringLiteral("-");
    std::sort(values.begin(), values.end());
    const auto fmt = [&](double v) { return QString::number(v, 'f', decimals); };
    return QStringLiteral("%1 [%2–%3]")
        .arg(fmt(values[values.size() / 2]), fmt(values.front()), fmt(values.back()));
}

// The same index rule applies as in Cell. An empty input gives NaN, and a ratio built on it is NaN
// too.
double Median(std::vector<double> values) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    int rounds = 5;
    Bench bench;
    const QStringList args = app.arguments();
    // Arguments are read as flag and value pairs; unknown flags are skipped. A value that does not
    // parse as a number reads as 0.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--rounds")
            rounds = args[i + 1].toInt();
        else if (args[i] == u"--mib")
            bench.bytes = args[i + 1].toLongLong() << 20;
        else if (args[i] == u"--trips")
            bench.trips = args[i + 1].toInt();
    }
    // The bridge binary is expected in the same directory as this program.
    bench.quaylink = QCoreApplication::applicationDirPath() + QStringLiteral("/quaylink");
    bench.socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    // The directory and the certificate in it last until main returns, which covers every round.
    QTemporaryDir dir;
    bench.cert = dir.filePath(QStringLiteral("bench.pem"));
    bench.key = dir.filePath(QStringLiteral("bench.key"));
    // This creates a P-256 certificate and an unencrypted key (-nodes), so both bridges can load
    // them without a passphrase.
    if (bench.socat.isEmpty() || openssl.isEmpty() ||
        QProcess::execute(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                    "/CN=bench", "-keyout", bench.key, "-out", bench.cert}) != 0) {
        std::fputs("quaylink_tls_bench: needs socat and openssl (scripts/bench.sh installs them)\n",
                   stderr);
        return 1;
    }

    const QStringList bridges = {"quaylink-tls", "socat-tls"};
    std::map<QString, std::vector<Figures>> results;
    // Each round runs both bridges back to back, so a change in the machine's load falls on both
    // alike.
    for (int round = 1; round <= rounds; ++round)
        for (const QString &bridge : bridges) {
            const Figures f = bench.RunOne(bridge);
            std::printf("round %d %s: %s\n", round, qPrintable(bridge),
                        f.failure.isEmpty() ? "ok" : qPrintable(f.failure));
            std::fflush(stdout);
            results[bridge].push_back(f);
        }

    // This collects one field from the rounds without a failure, in round order.
    const auto column = [&](const QString &bridge, double Figures::*field) {
        std::vector<double> values;
        for (const Figures &f : results[bridge])
            if (f.failure.isEmpty())
                values.push_back(f.*field);
        return values;
    };
    const std::pair<const char *, double Figures::*> rows[] = {
        {"serial to TCP, MB/s", &Figures::serialToTcpMBps},
        {"TCP to serial, MB/s", &Figures::tcpToSerialMBps},
        {"round trip p50, µs", &Figures::rttP50us},
        {"round trip p99, µs", &Figures::rttP99us},
        {"CPU ms/MiB, serial to TCP", &Figures::serialToTcpCpuMsPerMiB},
        {"CPU ms/MiB, TCP to serial", &Figures::tcpToSerialCpuMsPerMiB}};
    std::printf("\nRounds: %d interleaved, %lld MiB per direction, %d round trips of 16 bytes\n\n",
                rounds, static_cast<long long>(bench.bytes >> 20), bench.trips);
    std::printf(
        "| median [min–max] | quaylink-tls | socat-tls | ratio of medians |\n|---|---|---|---|\n");
    for (const auto &[name, field] : rows) {
        // CPU figures get two decimals, round trips none, and throughput one.
        const bool isCpu = field == &Figures::serialToTcpCpuMsPerMiB ||
                           field == &Figures::tcpToSerialCpuMsPerMiB;
        const bool lowerIsBetter =
            isCpu || field == &Figures::rttP50us || field == &Figures::rttP99us;
        const int decimals = isCpu ? 2 : lowerIsBetter ? 0 : 1;
        // Each row's ratio is quaylink-tls over socat-tls. Above 1 means more for throughput;
        // below 1 means less for round trips and CPU.
        const double q = Median(column("quaylink-tls", field)),
                     s = Median(column("socat-tls", field));
        std::printf("| %s | %s | %s | %.2f |\n", name,
                    qPrintable(Cell(column("quaylink-tls", field), decimals)),
                    qPrintable(Cell(column("socat-tls", field), decimals)),
                    lowerIsBetter ? q / s : q / s);
    }
    // The failed count is all runs minus those kept by column, which keeps only rounds with no
    // failure.
    std::printf(
        "| failed rounds | %zu of %d | %zu of %d | |\n",
        results["quaylink-tls"].size() - column("quaylink-tls", &Figures::rttP50us).size(), rounds,
        results["socat-tls"].size() - column("socat-tls", &Figures::rttP50us).size(), rounds);
    // The targets use the same medians as the table: both throughput ratios must be at least 1,
    // and the p50 ratio at most 1.1.
    const double q2t = Median(column("quaylink-tls", &Figures::serialToTcpMBps)) /
                       Median(column("socat-tls", &Figures::serialToTcpMBps));
    const double t2s = Median(column("quaylink-tls", &Figures::tcpToSerialMBps)) /
                       Median(column("socat-tls", &Figures::tcpToSerialMBps));
    const double p50 = Median(column("quaylink-tls", &Figures::rttP50us)) /
                       Median(column("socat-tls", &Figures::rttP50us));
    std::printf(
        "\nTargets, on the medians: serial to TCP >= socat: %s; TCP to serial >= socat: %s; "
        "round trip p50 <= 1.1 x socat: %s\n",
        q2t >= 1 ? "met" : "not met", t2s >= 1 ? "met" : "not met", p50 <= 1.1 ? "met" : "not met");
    return 0;
}

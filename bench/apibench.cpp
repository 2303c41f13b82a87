// Measures one bridge reached through the ESPHome native API against the same bridge's raw TCP
// port. Each round starts a headless bridge offering its pty as serial proxy 0, once with the
// API in plaintext and once with a key (Noise); on each the raw port and the API are measured
// one after the other (one client at a time, the order alternating by round): bytes each way
// through a pseudo-terminal pair, the bridge process's CPU (every thread) per MiB moved, and
// round trips of 16 bytes (client to line, echoed on the line, back to the client). The API
// client is our own minimal one on the wire units, so that its cost stays small.
//
// Usage: quaylink_api_bench [--rounds N] [--mib N] [--trips N] [--bin DIR]
#include "apibenchclient.h"

#include <QByteArray>

#include <map>
#include <memory>

using namespace bench;
using apibench::TApiClient;
using apibench::TLineClient;
using apibench::TRawClient;

namespace {

// Line bytes on their way at most: below the API link's send queue (1 MiB, where a line that
// does not wait for its reader drops what does not fit) and the raw client's (4 MiB), so that
// both paths are measured moving every byte.
constexpr size_t InFlightBytes = 256 << 10;
// Seconds a direction may go without a new byte arriving before it is given up as stalled.
constexpr double StallSeconds = 5;

// Defaults, each overridden from the command line; bin is the directory expected to hold the
// quaylink executable.
struct Settings {
    int rounds = 5;
    size_t mib = 16;
    int trips = 1000;
    fs::path bin;
};

// Every figure starts as NaN, so a measurement that never ran shows as "not measured" in the
// target lines; ok is set only once all three measurements have passed.
struct Figures {
    bool ok = false;
    std::string failure;
    double serialToClientMBps = NAN, clientToSerialMBps = NAN;
    double cpuSerialToClientMsPerMiB = NAN, cpuClientToSerialMsPerMiB = NAN;
    double rttP50us = NAN, rttP99us = NAN;
};

Figures Fail(std::string why) {
    Figures f;
    f.failure = std::move(why);
    return f;
}

// Appends whatever read returns until it returns 0 or -1, so an empty pty and an error look the
// same to the caller.
void ReadPty(int master, std::string &into) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0)
        into.append(buffer, size_t(n));
}

// Marks each way until they come through: the client is admitted and the line open. Then the
// path is left to settle and emptied.
bool MarksThrough(TLineClient &client, int master) {
    // Up to 100 tries a direction, each waiting at most 100 ms, so each direction gets about ten
    // seconds before the connection counts as dead.
    std::string fromLine, fromClient;
    for (int i = 0; i < 100 && fromLine.empty(); ++i) {
        client.Queue("!", 1);
        client.Flush();
        pollfd p{master, POLLIN, 0};
        ::poll(&p, 1, 100);
        ReadPty(master, fromLine);
    }
    for (int i = 0; i < 100 && fromClient.empty(); ++i) {
        if (::write(master, "!", 1) != 1)
            return false;
        pollfd p{client.Fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        if (!client.Read(fromClient))
            return false;
    }
    if (fromLine.empty() || fromClient.empty())
        return false;
    // The marks and any stray bytes are drained after a pause, so that none of them is counted by
    // the measurements that follow.
    Pause(200);
    ReadPty(master, fromLine);
    return client.Read(fromClient);
}

// CPU nanoseconds of the bridge process in milliseconds; when CpuNanosecondsOf gives no value, -1
// nanoseconds is used.
double CpuMs(pid_t pid) { return CpuNanosecondsOf(pid).value_or(-1) / 1e6; }

// Bytes from the line to the client; the figure or the failure lands in f.
bool SerialToClient(TLineClient &client, int master, pid_t pid, size_t bytes, Figures &f) {
    // The bytes expected at the client, compared against what arrives once the transfer ends.
    const std::vector<char> down = Pattern(bytes, 7, true);
    std::string got;
    got.reserve(bytes);
    size_t written = 0;
    const double cpuAt = CpuMs(pid);
    const auto start = Clock::now();
    auto progressAt = start;
    while (got.size() < bytes) {
        // Writes in chunks of at most 64 KiB while the bytes written but not yet received stay
        // under InFlightBytes; a short or failed write ends this burst until the next poll.
        while (written < bytes && written - got.size() < InFlightBytes) {
            const ssize_t n =
                ::write(master, down.data() + written, std::min<size_t>(65536, bytes - written));
            if (n <= 0)
                break;
            written += size_t(n);
        }
        // POLLOUT on the pty is asked only while bytes remain to be written, so poll wakes when
        // the line can take more or the client has data, or after 100 ms.
        pollfd p[2] = {{client.Fd(), POLLIN, 0},
                       {master, short(written < bytes ? POLLOUT : 0), 0}};
        ::poll(p, 2, 100);
        const size_t before = got.size();
        if (!client.Read(got)) {
            f.failure = "line to client: the connection ended";
            return false;
        }
        // Any new byte restarts the stall timer, so only a full StallSeconds without progress
        // fails the run.
        if (got.size() != before)
            progressAt = Clock::now();
        else if (SecondsSince(progressAt) > StallSeconds) {
            // Bytes lost on the way show as a stall short of the end; a prefix says they are held.
            const bool prefix = std::memcmp(got.data(), down.data(), got.size()) == 0;
            f.failure = "line to client: stalled at " + std::to_string(got.size()) + " of " +
                        std::to_string(bytes) + " bytes, " +
                        (prefix ? "the rest held back" : "bytes lost or changed on the way");
            return false;
        }
    }
    // The time runs from just before the first write to the arrival of the last byte.
    const double seconds = SecondsSince(start);
    if (got.size() != bytes || std::memcmp(got.data(), down.data(), bytes) != 0) {
        f.failure = "line to client: bytes differ";
        return false;
    }
    // Decimal megabytes: 16 MiB (16777216 bytes) in 2 s gives 8.39 MB/s.
    f.serialToClientMBps = double(bytes) / seconds / 1e6;
    // CPU spent by the bridge divided by the MiB moved: 40 ms over 16 MiB gives 2.5 ms/MiB.
    f.cpuSerialToClientMsPerMiB = (CpuMs(pid) - cpuAt) / (double(bytes) / (1 << 20));
    return true;
}

bool ClientToSerial(TLineClient &client, int master, pid_t pid, size_t bytes, Figures &f) {
    const std::vector<char> up = Pattern(bytes, 9, true);
    std::string got;
    got.reserve(bytes);
    size_t queued = 0;
    const double cpuAt = CpuMs(pid);
    const auto start = Clock::now();
    auto progressAt = start;
    while (got.size() < bytes) {
        // Queuing also stops once 256 KiB sit unsent in the client, so the client's own buffer
        // stays bounded as well as the bytes on the way.
        while (queued < bytes && queued - got.size() < InFlightBytes &&
               client.Pending() < 256 * 1024) {
            const size_t chunk = std::min<size_t>(65536, bytes - queued);
            client.Queue(up.data() + queued, chunk);
            queued += chunk;
        }
        // Flush runs on every pass, so queued bytes move on as the socket drains; false ends the
        // measurement.
        if (!client.Flush()) {
            f.failure = "client to line: the connection failed";
            return false;
        }
        // POLLOUT on the client socket is asked only while it holds unsent bytes.
        pollfd p[2] = {{master, POLLIN, 0},
                       {client.Fd(), short(client.Pending() ? POLLOUT : 0), 0}};
        ::poll(p, 2, 100);
        const size_t before = got.size();
        ReadPty(master, got);
        if (got.size() != before)
            progressAt = Clock::now();
        else if (SecondsSince(progressAt) > StallSeconds) {
            f.failure = "client to line: stalled at " + std::to_string(got.size()) + " of " +
                        std::to_string(bytes) + " bytes";
            return false;
        }
    }
    const double seconds = SecondsSince(start);
    if (got.size() != bytes || std::memcmp(got.data(), up.data(), bytes) != 0) {
        f.failure = "client to line: bytes differ";
        return false;
    }
    f.clientToSerialMBps = double(bytes) / seconds / 1e6;
    f.cpuClientToSerialMsPerMiB = (CpuMs(pid) - cpuAt) / (double(bytes) / (1 << 20));
    return true;
}

// 16 bytes from the client to the line, echoed there, back at the client.
bool RoundTrips(TLineClient &client, int master, int trips, Figures &f) {
    // Each trip sends its own 16 bytes, so a late echo from an earlier trip cannot pass for the
    // current one.
    const std::vector<char> bytes = Pattern(16 * size_t(trips), 11, true);
    std::vector<double> times;
    for (int i = 0; i < trips; ++i) {
        const char *message = bytes.data() + 16 * i;
        std::string atLine, back;
        // Timing starts before the send, so each figure covers the full way out, the echo and the
        // way back.
        const auto start = Clock::now();
        client.Queue(message, 16);
        client.Flush();
        // The line gets 2 s from the start of the trip to see all 16 bytes.
        while (atLine.size() < 16 && SecondsSince(start) < 2) {
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1, 100);
            ReadPty(master, atLine);
        }
        // The bytes are echoed exactly as they arrived at the line.
        if (atLine.size() != 16 || ::write(master, atLine.data(), 16) != 16) {
            f.failure = "round trip " + std::to_string(i + 1) + " did not reach the line";
            return false;
        }
        // The 4 s limit also counts from the start of the trip, so the return leg gets what the
        // outbound leg left of it.
        while (back.size() < 16 && SecondsSince(start) < 4) {
            pollfd p{client.Fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            if (!client.Read(back))
                break;
        }
        if (back != std::string(message, 16)) {
            f.failure = "round trip " + std::to_string(i + 1) + " did not come back";
            return false;
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Nearest-rank percentiles: with 1000 trips p50 is times[500] and p99 is times[990]; with one
    // trip both are times[0]. main keeps trips at 1 or more, so times is never empty here.
    std::sort(times.begin(), times.end());
    f.rttP50us = times[times.size() / 2];
    f.rttP99us = times[times.size() * 99 / 100];
    return true;
}

// Runs the marks, then line to client, client to line and the round trips, stopping at the first
// failure; f keeps whatever figures were measured before it.
Figures Measure(TLineClient &client, int master, pid_t pid, const Settings &s) {
    Figures f;
    if (!MarksThrough(client, master))
        return Fail("no data through after connecting");
    // MiB to bytes: 16 gives 16777216.
    const size_t bytes = s.mib << 20;
    if (SerialToClient(client, master, pid, bytes, f) &&
        ClientToSerial(client, master, pid, bytes, f) && RoundTrips(client, master, s.trips, f))
        f.ok = true;
    return f;
}

// A bridge of one kind: its API with the key, or in plaintext where the key is empty.
struct BridgeRun {
    Pty pty;
    Child child;
    int tcpPort = 0, apiPort = 0;
    std::string failure;

    // Opens the pty, picks two distinct free local ports and starts a headless bridge on the pty's
    // slave side. It returns only once the bridge has printed a line containing "API on port".
    bool Start(const Settings &s, const QByteArray &psk, const fs::path &errPath) {
        if (!pty.Open()) {
            failure = "no pseudo-terminal";
            return false;
        }
        tcpPort = FreeTcpPort();
        apiPort = FreeTcpPort();
        // Two calls can return the same free port, and the raw listener and the API each need
        // their own.
        while (apiPort == tcpPort)
            apiPort = FreeTcpPort();
        std::vector<std::string> argv = {(s.bin / "quaylink").string(),
                                         "--headless",
                                         "--bind",
                                         "127.0.0.1",
                                         "--serial",
                                         pty.slavePath,
                                         "--tcp-port",
                                         std::to_string(tcpPort),
                                         "--baud",
                                         "115200",
                                         "--api",
                                         "--api-bind",
                                         "127.0.0.1",
                                         "--api-port",
                                         std::to_string(apiPort),
                                         "--api-name",
                                         "bench",
                                         "--api-proxy",
                                         "serial:rs232"};
        // An empty key starts the API in plaintext; otherwise the key goes to the bridge in
        // Base64.
        if (psk.isEmpty())
            argv.push_back("--api-plaintext");
        else
            argv.insert(argv.end(), {"--api-key", psk.toBase64().toStdString()});
        if (!child.Spawn(argv, errPath) || !child.WaitForLine("API on port", 20)) {
            // The failure joins the tail of the bridge's stderr file and the tail of its output,
            // for the report.
            failure = "the bridge did not start: " + Tail(ReadText(errPath)) + " " +
                      Tail(child.Output());
            return false;
        }
        return true;
    }
};

// The raw port carries the line's bytes unwrapped, so the socket is measured directly.
Figures RunRaw(BridgeRun &bridge, const Settings &s) {
    const int fd = ConnectClient(bridge.tcpPort, 10, bridge.child);
    if (fd < 0)
        return Fail("no connection to the raw port");
    TRawClient client(fd);
    return Measure(client, bridge.pty.master, bridge.child.Pid(), s);
}

// Open must finish the API's opening exchange within its limit before any bytes are measured; on a
// failed measurement the tail of the bridge's output is added to the reason.
Figures RunApi(BridgeRun &bridge, const QByteArray &psk, const Settings &s) {
    const int fd = ConnectClient(bridge.apiPort, 10, bridge.child);
    if (fd < 0)
        return Fail("no connection to the API");
    TApiClient client(fd, psk);
    std::string error;
    if (!client.Open(10, error))
        return Fail("API: " + error);
    Figures f = Measure(client, bridge.pty.master, bridge.child.Pid(), s);
    if (!f.ok)
        f.failure += "; the bridge said: " + Tail(bridge.child.Output(), 3);
    return f;
}

// field is a pointer to a Figures member, so one table drives the rows, the ratios and the target
// checks.
struct Metric {
    const char *label;
    double Figures::*field;
    bool higherIsBetter;
    const char *format;
};
// The target checks below pick rows by position: 0 and 1 are throughput, 2 and 3 CPU, and 5 the
// p99 round trip.
const Metric Metrics[] = {
    {"serial to client, MB/s", &Figures::serialToClientMBps, true, "%.1f"},
    {"client to serial, MB/s", &Figures::clientToSerialMBps, true, "%.1f"},
    {"CPU ms/MiB, serial to client", &Figures::cpuSerialToClientMsPerMiB, false, "%.2f"},
    {"CPU ms/MiB, client to serial", &Figures::cpuClientToSerialMsPerMiB, false, "%.2f"},
    {"round trip p50, µs", &Figures::rttP50us, false, "%.0f"},
    {"round trip p99, µs", &Figures::rttP99us, false, "%.0f"},
};

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute averages.
std::string LoadAverage() {
    std::string text = ReadText("/proc/loadavg");
    std::istringstream fields(text);
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char *argv[]) {
    Settings settings;
    // By default the bridge is looked for next to this executable.
    settings.bin = fs::canonical("/proc/self/exe").parent_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Each option takes the next argument. atoi turns non-numbers into 0, and values below 1
        // become 1. An unknown option, or one with no value after it, prints the usage and exits
        // with 2.
        if (arg == "--rounds" && hasValue)
            settings.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--mib" && hasValue)
            settings.mib = size_t(std::max(1, std::atoi(argv[++i])));
        else if (arg == "--trips" && hasValue)
            settings.trips = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--bin" && hasValue)
            settings.bin = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--mib N] [--trips N] [--bin DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!fs::exists(settings.bin / "quaylink")) {
        std::fprintf(stderr, "quaylink_api_bench: no quaylink in %s (--bin DIR)\n",
                     settings.bin.c_str());
        return 1;
    }
    // With SIGPIPE ignored, a write to a socket the bridge has closed returns an error instead of
    // ending the bench.
    std::signal(SIGPIPE, SIG_IGN);
    // One 32-byte key, made once, serves every keyed round.
    const QByteArray psk = QByteArray::fromStdString(std::string(Pattern(32, 5, false).data(), 32));
    const fs::path errPath =
        fs::temp_directory_path() / ("quaylink-api-bench-" + std::to_string(::getpid()) + ".err");
    const std::string loadBefore = LoadAverage();

    // The columns: each API against the raw port of its own bridge.
    const char *const Targets[] = {"raw (plaintext bridge)", "API plaintext", "raw (keyed bridge)",
                                   "API Noise"};
    // Figures per target in round order, so entry i belongs to round i + 1, as the failure list
    // below assumes.
    std::map<std::string, std::vector<Figures>> results;
    // Each round starts two bridges, plaintext first and then keyed, each measured by its own raw
    // port and its API.
    for (int round = 1; round <= settings.rounds; ++round)
        for (int keyed = 0; keyed < 2; ++keyed) {
            const QByteArray key = keyed ? psk : QByteArray();
            BridgeRun bridge;
            // When the bridge did not start, both steps still record a failed entry, so every
            // target gets one entry per round.
            const bool started = bridge.Start(settings, key, errPath);
            // The raw port first in odd rounds, the API first in even ones.
            for (int step = 0; step < 2; ++step) {
                // Round 1, step 0: (true) == (false) is false, so the raw port goes first; round
                // 2, step 0: true == true, so the API goes first.
                const bool api = (step == 0) == (round % 2 == 0);
                // Targets holds raw then API for each bridge kind, so keyed * 2 picks the pair and
                // api picks within it.
                const std::string name = Targets[keyed * 2 + (api ? 1 : 0)];
                std::fprintf(stderr, "round %d/%d %-24s ", round, settings.rounds, name.c_str());
                std::fflush(stderr);
                const Figures f = !started ? Fail(bridge.failure)
                                  : api    ? RunApi(bridge, key, settings)
                                           : RunRaw(bridge, settings);
                if (f.ok)
                    std::fprintf(stderr,
                                 "%6.1f %6.1f MB/s  cpu %6.2f/%6.2f ms/MiB  rtt %5.0f/%5.0f µs\n",
                                 f.serialToClientMBps, f.clientToSerialMBps,
                                 f.cpuSerialToClientMsPerMiB, f.cpuClientToSerialMsPerMiB,
                                 f.rttP50us, f.rttP99us);
                else
                    std::fprintf(stderr, "FAILED: %s\n", f.failure.c_str());
                results[name].push_back(f);
                // The bridge sees the client go before the next one comes.
                Pause(300);
            }
            // Stopped after both steps; the next bridge gets a fresh pty and fresh ports.
            bridge.child.Stop();
        }
    std::error_code ec;
    // The error code swallows any failure to remove the file.
    fs::remove(errPath, ec);

    // Per target and metric, kept so the ratio columns and target checks can read the medians.
    std::map<std::string, std::map<const Metric *, Summary>> summaries;
    std::printf("\nMachine: %s; load average %s before, %s after\n", MachineLine().c_str(),
                loadBefore.c_str(), LoadAverage().c_str());
    std::printf("Rounds: %d interleaved, %zu MiB per direction, %d round trips of 16 bytes\n\n",
                settings.rounds, settings.mib, settings.trips);
    std::printf("| median [min–max] |");
    for (const char *t : Targets)
        std::printf(" %s |", t);
    std::printf(" plaintext / raw | Noise / raw |\n|---|---|---|---|---|---|---|\n");
    for (const Metric &m : Metrics) {
        std::printf("| %s |", m.label);
        for (const char *t : Targets) {
            std::vector<double> values;
            // Only rounds that passed contribute values.
            for (const Figures &f : results[t])
                if (f.ok)
                    values.push_back(f.*m.field);
            const Summary s = Summarize(values);
            summaries[t][&m] = s;
            std::printf(" %s [%s–%s] |", Format(m.format, s.median).c_str(),
                        Format(m.format, s.min).c_str(), Format(m.format, s.max).c_str());
        }
        // Round-trip times compare by difference, the rest by ratio.
        const bool isTime = m.field == &Figures::rttP50us || m.field == &Figures::rttP99us;
        for (int keyed = 0; keyed < 2; ++keyed) {
            // Each API is compared with the raw port of the same bridge, by medians.
            const double raw = summaries[Targets[keyed * 2]][&m].median;
            const double api = summaries[Targets[keyed * 2 + 1]][&m].median;
            std::printf(" %s |", isTime ? Format("%+.0f µs", api - raw).c_str()
                                        : (Format("%.2f", api / raw) + "x").c_str());
        }
        std::printf("\n");
    }
    // Counts the rounds that failed per target, out of all its rounds.
    std::printf("| failed rounds |");
    for (const char *t : Targets)
        std::printf(" %ld of %zu |",
                    std::count_if(results[t].begin(), results[t].end(), [](auto &f) { return !f.ok; }),
                    results[t].size());
    std::printf(" | |\n");
    for (const char *t : Targets)
        for (size_t i = 0; i < results[t].size(); ++i)
            if (!results[t][i].ok)
                std::printf("\n%s, round %zu: %s", t, i + 1, results[t][i].failure.c_str());

    // The targets, each judged on the medians of this run against the raw port of the same bridge.
    std::printf("\nTargets, on the medians, against the raw port of the same bridge:\n");
    for (int keyed = 0; keyed < 2; ++keyed) {
        const auto &raw = summaries[Targets[keyed * 2]];
        const auto &api = summaries[Targets[keyed * 2 + 1]];
        const char *name = keyed ? "Noise" : "plaintext";
        // The API may spend up to 1.5 times the raw port's CPU per MiB in plaintext, and up to 2.5
        // times with the key.
        const double cpuLimit = keyed ? 2.5 : 1.5;
        const auto line = [&](const std::string &what, bool met, double value, const char *fmt) {
            // A NaN value prints "not measured"; any comparison with NaN is false, so it would
            // otherwise read "not met".
            std::printf("- %s, %s: %s (%s)\n", name, what.c_str(),
                        std::isnan(value) ? "not measured" : met ? "met" : "not met",
                        Format(fmt, value).c_str());
        };
        for (const Metric *m : {&Metrics[0], &Metrics[1]}) {
            // Throughput passes at 0.8 or more of raw: 40 MB/s against 50 MB/s gives 0.80, which
            // passes.
            const double r = api.at(m).median / raw.at(m).median;
            line(std::string(m->label) + " >= 0.8x raw", r >= 0.8, r, "%.2fx");
        }
        for (const Metric *m : {&Metrics[2], &Metrics[3]}) {
            const double r = api.at(m).median / raw.at(m).median;
            char what[96];
            std::snprintf(what, sizeof what, "%s <= %.1fx raw", m->label, cpuLimit);
            line(what, r <= cpuLimit, r, "%.2fx");
        }
        // The p99 round trip is judged by its difference from raw, not by a ratio: 350 µs against
        // 200 µs gives +150 µs, which passes.
        const double extra = api.at(&Metrics[5]).median - raw.at(&Metrics[5]).median;
        line("round trip p99 <= raw + 200 µs", extra <= 200, extra, "%+.0f µs");
    }
    // The exit code is 0 whether or not rounds failed or targets were met.
    return 0;
}

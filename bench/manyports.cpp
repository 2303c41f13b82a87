// Measures many bridges at once: N pseudo-terminal pairs (32 by default), all bridged at the same
// time by one Quaylink process with a configuration file, by N socat processes, and by one ser2net
// with N ports. Figures per round: aggregate throughput with every bridge streaming both ways,
// round trips of one bridge while the others stream, total resident memory, and the CPU time and
// wakeups (context switches of every thread) of everything idle (clients connected, no traffic,
// after a few seconds to settle). Rounds are interleaved.
//
// Usage: quaylink_bench_many [--rounds N] [--ports N] [--mib N] [--trips N] [--idle SECONDS]
//                            [--only a,b,...] [--bin DIR] [--also NAME=DIR]...
// --only may name quaylink-coalesce0 too: Quaylink with coalesce = 0 in every section (never held),
// which runs only when named. --also adds another build's service (DIR holds its quaylink).
#include "peers.h"

#include <atomic>
#include <set>
#include <thread>

using namespace bench;

namespace {

// Defaults apply unless the command line overrides them; main clamps each number to a floor:
// rounds 1, ports 2, mib 1, trips 10, idle 1 second.
struct Settings {
    int rounds = 3;
    int ports = 32;
    size_t mib = 3; // per bridge and direction
    // The number of 16-byte round trips timed on the first lane in each round.
    int trips = 2000;
    int idleSeconds = 30;
    // Where quaylink is looked for; main sets it to the directory of the running executable unless
    // --bin names another.
    fs::path bin;
    // Contender names to keep, from --only; when empty, every default contender runs.
    std::vector<std::string> only;
    // Name and directory pairs from --also; each becomes a contender that runs DIR/quaylink.
    std::vector<std::pair<std::string, fs::path>> also;
};

// One bridge of the many: its line (we hold the master), its TCP port and its client.
struct Lane {
    // Lanes live behind unique_ptr, so a growing vector never copies a Pty, whose destructor
    // closes its descriptors.
    Pty pty;
    int port = 0;
    // The TCP client socket: -1 until RunOne connects it, and closed together with the lane.
    int client = -1;
    ~Lane() {
        if (client >= 0)
            ::close(client);
    }
};

// The processes that bridge every lane.
struct Contender {
    // The label in the reports and the name that --only and the target checks match against.
    std::string name;
    // Starts the processes for the lanes; false when one cannot start.
    std::function<bool(std::vector<std::unique_ptr<Lane>> &, const fs::path &,
                       std::vector<std::unique_ptr<Child>> &)>
        start;
};

// Every figure starts as NaN, so a round that fails partway leaves the rest unmeasured; Format
// prints NaN as a dash and Summarize drops it. ok becomes true only as RunOne's last step.
struct Figures {
    bool ok = false;
    std::string failure;
    double serialToTcpMBps = NAN, tcpToSerialMBps = NAN;
    double rttP50us = NAN, rttP99us = NAN;
    double rssKiB = NAN;
    double idleCpuMs = NAN;
    double idleWakeupsPerSecond = NAN;
};

// Added to the idle wait before the first CPU and switch samples are taken.
constexpr int IdleSettleMs = 3000;

// One direction of one lane: bytes written into `in` come out of `out`.
struct Flow {
    // Both counts are cumulative. Load flows keep writing past the end of data, wrapping through
    // it with sent % size, so their counts can exceed data->size().
    int in = -1, out = -1;
    const std::vector<char> *data = nullptr;
    size_t sent = 0, received = 0;
    // Checked flows end after the data, byte for byte; load flows run on until told to stop.
    bool checked = true;
    // Seconds from the start of the measurement until a checked flow's last byte arrived; load
    // flows leave it NaN.
    double doneSeconds = NAN;
    bool Done() const { return checked && received == data->size(); }
};

// The most a flow may have sent and not yet received. With 300 KiB sent and 60 KiB received, 240
// KiB are in flight, so at most 16 KiB more may go.
constexpr size_t FlowInFlightBytes = 256 * 1024;

// Moves what it can on every flow once, waiting for any of them or for `wake` to be readable;
// false with `failure` set when a flow breaks.
bool PumpOnce(std::vector<Flow> &flows, std::vector<pollfd> &fds, std::vector<char> &buffer,
              Clock::time_point start, bool &progress, std::string &failure,
              std::initializer_list<int> wake = {}) {
    // fds holds two entries per flow: the writing side at 2*i, polled for POLLOUT, and the reading
    // side at 2*i+1, polled for POLLIN. Any wake descriptors come after them, and the loops below
    // index fds the same way.
    fds.clear();
    for (const Flow &f : flows) {
        const bool canSend = !f.Done() && (!f.checked || f.sent < f.data->size()) &&
                             f.sent - f.received < FlowInFlightBytes;
        fds.push_back({f.in, short(canSend ? POLLOUT : 0), 0});
        fds.push_back({f.out, short(f.Done() ? 0 : POLLIN), 0});
    }
    for (const int fd : wake)
        fds.push_back({fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < flows.size(); ++i) {
        Flow &f = flows[i];
        const size_t size = f.data->size();
        if (fds[2 * i].revents & POLLOUT) {
            const size_t at = f.sent % size;
            // A write stops at the end of the pattern, within the in-flight allowance, and at 64
            // KiB, whichever comes first.
            const size_t room =
                std::min({size - at, FlowInFlightBytes - (f.sent - f.received), size_t(1) << 16});
            // A checked flow sends exactly the data's size and no more; a load flow is limited
            // only by room.
            const size_t left = f.checked ? size - f.sent : room;
            const ssize_t put = ::write(f.in, f.data->data() + at, std::min(room, left));
            if (put > 0) {
                f.sent += size_t(put);
                progress = true;
            }
        }
        // At most 16 reads per flow in one pass, so draining one busy flow cannot starve the
        // others; EAGAIN ends the loop early.
        for (int reads = 0; reads < 16 && (fds[2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR));
             ++reads) {
            const ssize_t got = ::read(f.out, buffer.data(), buffer.size());
            if (got <= 0) {
                // End of file, or an error other than EAGAIN or EINTR, on any reading side ends
                // the whole measurement.
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    failure = "connection ended after " + std::to_string(f.received) + " bytes";
                    return false;
                }
                break;
            }
            // Each chunk must match the pattern at the offset already received, and a checked flow
            // may never receive more than the data's size.
            if (f.checked &&
                (f.received + size_t(got) > size ||
                 std::memcmp(buffer.data(), f.data->data() + f.received, size_t(got)) != 0)) {
                failure = "corrupt after byte " + std::to_string(f.received);
                return false;
            }
            f.received += size_t(got);
            progress = true;
            // Reading stops once the flow is done, so doneSeconds is stamped only once.
            if (f.Done()) {
                f.doneSeconds = SecondsSince(start);
                break;
            }
        }
    }
    return true;
}

// Every lane streams both ways at once, checked byte for byte.
bool MeasureThroughput(std::vector<std::unique_ptr<Lane>> &lanes, const std::vector<char> &fromLine,
                       const std::vector<char> &fromClient, Figures &f) {
    // Flows alternate per lane: even indexes carry line to client and odd indexes client to line.
    // The figures below rely on this order.
    std::vector<Flow> flows;
    for (auto &lane : lanes) {
        flows.push_back({lane->pty.master, lane->client, &fromLine});
        flows.push_back({lane->client, lane->pty.master, &fromClient});
    }
    std::vector<pollfd> fds;
    std::vector<char> buffer(1 << 18);
    const auto start = Clock::now();
    auto lastProgress = start;
    // Load flows are never Done, but this function builds only checked flows, so the loop ends
    // once every byte has arrived.
    while (!std::all_of(flows.begin(), flows.end(), [](const Flow &flow) { return flow.Done(); })) {
        bool progress = false;
        if (!PumpOnce(flows, fds, buffer, start, progress, f.failure))
            return false;
        if (progress)
            lastProgress = Clock::now();
        // Five seconds with no byte written or read on any flow fails the round.
        if (SecondsSince(lastProgress) > 5) {
            f.failure = "stalled";
            return false;
        }
    }
    // Each direction's time is that of its slowest lane, measured from the common start.
    double serialToTcp = 0, tcpToSerial = 0;
    for (size_t i = 0; i < flows.size(); i += 2) {
        serialToTcp = std::max(serialToTcp, flows[i].doneSeconds);
        tcpToSerial = std::max(tcpToSerial, flows[i + 1].doneSeconds);
    }
    // For example, 3 MiB per lane over 32 lanes is 100663296 bytes; if the last lane finishes at
    // 2.0 s, the figure is about 50.3 MB/s.
    const double bytes = double(fromLine.size()) * double(lanes.size());
    f.serialToTcpMBps = bytes / serialToTcp / 1e6;
    f.tcpToSerialMBps = bytes / tcpToSerial / 1e6;
    return true;
}

// Round trips of 16 bytes on the first lane while every other lane streams both ways. The trips
// are timed on a thread of their own, so that a reply never waits for this thread to finish its
// turn over the other lanes: the figure is the bridge's, not the harness's.
bool MeasureRoundTrips(std::vector<std::unique_ptr<Lane>> &lanes, const std::vector<char> &fromLine,
                       const std::vector<char> &fromClient, int count, Figures &f) {
    // Lane 0 is kept for the trips, so the load runs on lanes 1 onward. --ports is at least 2, so
    // there is always at least one loaded lane.
    std::vector<Flow> load;
    for (size_t i = 1; i < lanes.size(); ++i) {
        // The trailing false makes the flow unchecked; sent and received start at zero.
        load.push_back({lanes[i]->pty.master, lanes[i]->client, &fromLine, 0, 0, false});
        load.push_back({lanes[i]->client, lanes[i]->pty.master, &fromClient, 0, 0, false});
    }
    // The load flows are unchecked and their readers keep up; the load needs a moment to build.
    std::vector<pollfd> fds;
    std::vector<char> buffer(1 << 18);
    bool progress = false;
    const auto start = Clock::now();
    // The timer starts only after half a second of pumping.
    while (SecondsSince(start) < 0.5)
        if (!PumpOnce(load, fds, buffer, start, progress, f.failure))
            return false;

    const Lane &lane = *lanes[0];
    std::vector<double> trips;
    std::string tripFailure;
    std::atomic<bool> timing{true};
    // Only the timer thread writes trips and tripFailure; this thread reads them after join, which
    // orders those accesses.
    std::thread timer([&] {
        for (int i = 0; i < count && timing; ++i) {
            // Each trip takes the next 16 bytes of the pattern and wraps before the end. With 3
            // MiB, trip 1 starts at byte 16, and no message reads past the data's size.
            const char *message = fromLine.data() + size_t(i) * 16 % (fromLine.size() - 16);
            char line[16], back[16];
            const auto t0 = Clock::now();
            // A trip goes from the client to the line and is echoed back from the master by this
            // harness to the client. Each of the four steps may take up to 5 seconds.
            if (!WriteAll(lane.client, message, 16, 5) ||
                !ReadExactly(lane.pty.master, line, 16, 5) ||
                !WriteAll(lane.pty.master, line, 16, 5) || !ReadExactly(lane.client, back, 16, 5)) {
                tripFailure = "round trip " + std::to_string(i + 1) + " stalled";
                break;
            }
            trips.push_back(SecondsSince(t0) * 1e6);
            if (std::memcmp(back, message, 16) != 0) {
                tripFailure = "round trip corrupt";
                break;
            }
        }
        // Clearing timing tells the pumping loop below that the trips are over.
        timing = false;
    });
    // The other lanes keep moving while the trips are timed.
    bool pumped = true;
    // Pumping ends either when the timer finishes or when a load flow breaks. In the second case,
    // the clearing of timing below makes the timer quit before its next trip.
    while (timing && (pumped = PumpOnce(load, fds, buffer, start, progress, f.failure))) {
    }
    timing = false;
    timer.join();
    if (!pumped)
        return false;
    if (!tripFailure.empty())
        return f.failure = tripFailure, false;
    std::sort(trips.begin(), trips.end());
    // Percentiles are read from the sorted samples. Of 2000 trips, p50 is index 1000 and p99 is
    // index 1980; the min keeps the index in range when there are few trips.
    f.rttP50us = trips[trips.size() / 2];
    f.rttP99us = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
    return true;
}

// Context switches of every thread of a process so far: each one a wakeup (or a preemption).
double SwitchesOf(pid_t pid) {
    double sum = 0;
    std::error_code ec;
    // Reads every thread under /proc/PID/task, so threads that have already ended are not counted.
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        // The match is by substring, so the nonvoluntary_ctxt_switches line matches too; the sum
        // covers both kinds.
        for (std::string line; std::getline(status, line);)
            if (line.find("voluntary_ctxt_switches:") != std::string::npos)
                sum += std::atof(line.c_str() + line.find(':') + 1);
    }
    return sum;
}

Figures RunOne(const Contender &contender, const Settings &settings,
               const std::vector<char> &fromLine, const std::vector<char> &fromClient) {
    Figures f;
    // One directory per harness process, reused by every round and by every contender, and removed
    // once all rounds are over near the end of main.
    const fs::path scratch =
        fs::temp_directory_path() / ("quaylink-bench-many-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    std::vector<std::unique_ptr<Lane>> lanes;
    std::set<int> ports;
    for (int i = 0; i < settings.ports; ++i) {
        lanes.push_back(std::make_unique<Lane>());
        if (!lanes.back()->pty.Open())
            return f.failure = "no pseudo-terminal", f;
        // The system may hand out a port it handed out a moment ago: every lane needs its own.
        int port;
        // FreeTcpPort only reports a port that was free at that moment; the set keeps the lanes'
        // ports distinct from one another.
        do
            port = FreeTcpPort();
        while (!ports.insert(port).second);
        lanes.back()->port = port;
    }
    // Declared after lanes, so on every return the processes are destroyed first: Child's
    // destructor stops each one before the lanes close their ptys and clients.
    std::vector<std::unique_ptr<Child>> processes;
    if (!contender.start(lanes, scratch, processes)) {
        f.failure = "cannot start";
        // What the last process said, so that a failed round says why.
        if (!processes.empty()) {
            Child &last = *processes.back();
            // Output drains whatever the process has written to its stdout pipe so far; only the
            // last 600 bytes are quoted.
            const std::string &out = last.Output();
            f.failure += last.Alive() ? " (still running)" : " (exited)";
            if (!out.empty())
                f.failure += "; its output ends: " + out.substr(out.size() > 600 ? out.size() - 600 : 0);
        }
        return f;
    }
    for (size_t i = 0; i < lanes.size(); ++i) {
        // When there is a single process, it serves every lane; otherwise lane i belongs to
        // process i. ConnectClient gives up as soon as that process has died.
        Child &process = *processes[processes.size() == 1 ? 0 : i];
        lanes[i]->client = ConnectClient(lanes[i]->port, 20, process);
        if (lanes[i]->client < 0)
            return f.failure = "no listener on lane " + std::to_string(i), f;
        // Handshakes in both directions leave each path proven to carry data and empty before
        // anything is measured.
        if (!Handshake(lanes[i]->pty.master, lanes[i]->client, 10) ||
            !Handshake(lanes[i]->client, lanes[i]->pty.master, 10))
            return f.failure = "no data through lane " + std::to_string(i), f;
    }
    // Sums a figure over every process, so a one-process contender and a per-lane contender are
    // compared on the same footing.
    auto total = [&](const std::function<double(Child &)> &figure) {
        double sum = 0;
        for (auto &process : processes)
            sum += figure(*process);
        return sum;
    };
    f.rssKiB = total([](Child &c) { return double(c.MemoryKiB("VmRSS:")); });
    // Idle once the handshakes' last bytes have been counted and acknowledged.
    Pause(IdleSettleMs);
    // A process whose CPU clock cannot be read counts as zero nanoseconds.
    const double cpuBefore = total([](Child &c) { return double(c.CpuNanoseconds().value_or(0)); });
    const double switchesBefore = total([](Child &c) { return SwitchesOf(c.Pid()); });
    Pause(settings.idleSeconds * 1000);
    f.idleCpuMs =
        (total([](Child &c) { return double(c.CpuNanoseconds().value_or(0)); }) - cpuBefore) / 1e6;
    // For example, 15 more switches over 30 idle seconds give 0.5 wakeups per second.
    f.idleWakeupsPerSecond =
        (total([](Child &c) { return SwitchesOf(c.Pid()); }) - switchesBefore) / settings.idleSeconds;

    // The traffic measurements come after the idle ones, so their streams never enter the idle CPU
    // or wakeup figures.
    if (!MeasureThroughput(lanes, fromLine, fromClient, f) ||
        !MeasureRoundTrips(lanes, fromLine, fromClient, settings.trips, f))
        return f;
    // A process that exited during the traffic measurements fails the round, even though its
    // figures were produced.
    for (auto &process : processes)
        if (!process->Alive())
            return f.failure = "a process exited", f;
    f.ok = true;
    return f;
}

using Metric = MetricOf<Figures>;

// The rows in report order; each one points to the Figures field it summarizes. The targets below
// find their rows by that pointer.
const Metric Metrics[] = {
    {"aggregate serial to TCP, MB/s", &Figures::serialToTcpMBps, true, "%.1f"},
    {"aggregate TCP to serial, MB/s", &Figures::tcpToSerialMBps, true, "%.1f"},
    {"round trip p50 under load, µs", &Figures::rttP50us, false, "%.0f"},
    {"round trip p99 under load, µs", &Figures::rttP99us, false, "%.0f"},
    {"total RSS, KiB", &Figures::rssKiB, false, "%.0f"},
    {"idle CPU, ms", &Figures::idleCpuMs, false, "%.1f"},
    {"idle wakeups per second", &Figures::idleWakeupsPerSecond, false, "%.2f"},
};

// Prints one row of a Markdown table.
void PrintRow(const char *label, const std::vector<std::string> &cells) {
    std::printf("| %s |", label);
    for (const std::string &cell : cells)
        std::printf(" %s |", cell.c_str());
    std::printf("\n");
}
} // namespace

int main(int argc, char *argv[]) {
    Settings settings;
    // By default, the contenders' binaries are looked for next to this executable.
    settings.bin = fs::canonical("/proc/self/exe").parent_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that takes a value but is missing one falls through to the usage message.
        const bool hasValue = i + 1 < argc;
        if (arg == "--rounds" && hasValue)
            settings.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--ports" && hasValue)
            settings.ports = std::max(2, std::atoi(argv[++i]));
        else if (arg == "--mib" && hasValue)
            settings.mib = size_t(std::max(1, std::atoi(argv[++i])));
        else if (arg == "--trips" && hasValue)
            settings.trips = std::max(10, std::atoi(argv[++i]));
        else if (arg == "--idle" && hasValue)
            settings.idleSeconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--bin" && hasValue)
            settings.bin = argv[++i];
        else if (arg == "--only" && hasValue) {
            std::stringstream list(argv[++i]);
            for (std::string name; std::getline(list, name, ',');)
                settings.only.push_back(name);
        } else if (const std::string named = hasValue ? argv[i + 1] : "";
                   arg == "--also" && named.find('=') != std::string::npos) {
            // Consumes the NAME=DIR value: the text before the first '=' is the name, and the rest
            // is the directory.
            ++i;
            settings.also.emplace_back(named.substr(0, named.find('=')),
                                       named.substr(named.find('=') + 1));
        } else {
            // An unknown argument, or an option missing its value, prints the usage and exits with
            // status 2.
            std::fprintf(
                stderr,
                "usage: %s [--rounds N] [--ports N] [--mib N] [--trips N] [--idle SECONDS]\n"
                "          [--only quaylink,quaylink-coalesce0,socat,ser2net] [--bin DIR]\n"
                "          [--also NAME=DIR]...\n",
                argv[0]);
            return 2;
        }
    }
    // With SIGPIPE ignored, a write to a socket whose peer has left fails with EPIPE instead of
    // killing the harness.
    std::signal(SIGPIPE, SIG_IGN);

    const fs::path bin = settings.bin;
    // Turns each lane into the slave path and TCP port that a contender is to bridge.
    const auto linesOf = [](const std::vector<std::unique_ptr<Lane>> &lanes) {
        std::vector<BridgedLine> lines;
        for (const auto &lane : lanes)
            lines.push_back({lane->pty.slavePath, lane->port});
        return lines;
    };
    std::vector<Contender> contenders = {
        {"quaylink",
         [bin, linesOf](std::vector<std::unique_ptr<Lane>> &lanes, const fs::path &dir,
                        Processes &processes) {
             // Every contender here bridges at 115200.
             return StartQuaylinkService(bin / "quaylink", linesOf(lanes), 115200, dir, processes);
         }},
        {"socat",
         [linesOf](std::vector<std::unique_ptr<Lane>> &lanes, const fs::path &dir,
                   Processes &processes) {
             return StartSocats(linesOf(lanes), 115200, dir, processes);
         }},
        {"ser2net",
         [linesOf](std::vector<std::unique_ptr<Lane>> &lanes, const fs::path &dir,
                   Processes &processes) {
             return StartSer2net(linesOf(lanes), 115200, false, dir, processes);
         }},
    };
    // Builds a start function for the quaylink at exe, passing extraKeys along for its
    // configuration.
    const auto service = [linesOf](fs::path exe, std::string extraKeys) {
        return [=](std::vector<std::unique_ptr<Lane>> &lanes, const fs::path &dir,
                   Processes &processes) {
            return StartQuaylinkService(exe, linesOf(lanes), 115200, dir, processes, extraKeys);
        };
    };
    // Never held: what the read hold is measured against. Only when named.
    if (std::find(settings.only.begin(), settings.only.end(), "quaylink-coalesce0") !=
        settings.only.end())
        contenders.insert(contenders.begin() + 1,
                          {"quaylink-coalesce0", service(bin / "quaylink", "coalesce = 0\n")});
    for (const auto &[name, dir] : settings.also) {
        contenders.insert(contenders.begin() + 1, {name, service(dir / "quaylink", {})});
        // When --only was given, the added names are appended to it so that the filter below keeps
        // them.
        if (!settings.only.empty())
            settings.only.push_back(name);
    }
    if (!settings.only.empty())
        std::erase_if(contenders, [&](const Contender &c) {
            return std::find(settings.only.begin(), settings.only.end(), c.name) ==
                   settings.only.end();
        });

    // For example, the default of 3 gives 3145728 bytes per lane and direction.
    const size_t bytes = settings.mib << 20;
    // Different seeds give the two directions different bytes; only the bytes written on the line
    // side are NUL-free.
    const std::vector<char> fromLine = Pattern(bytes, 1, true);
    const std::vector<char> fromClient = Pattern(bytes, 2, false);
    std::map<std::string, std::vector<Figures>> results;
    // Each round runs every contender once before the next round begins.
    for (int round = 1; round <= settings.rounds; ++round)
        for (const Contender &contender : contenders) {
            std::fprintf(stderr, "round %d/%d %-9s ", round, settings.rounds,
                         contender.name.c_str());
            std::fflush(stderr);
            const Figures f = RunOne(contender, settings, fromLine, fromClient);
            if (f.ok)
                std::fprintf(stderr,
                             "%7.1f %7.1f MB/s  rtt %5.0f/%5.0f µs  rss %7.0f KiB  idle %6.1f ms %5.2f/s\n",
                             f.serialToTcpMBps, f.tcpToSerialMBps, f.rttP50us, f.rttP99us, f.rssKiB,
                             f.idleCpuMs, f.idleWakeupsPerSecond);
            else
                std::fprintf(stderr, "FAILED: %s\n", f.failure.c_str());
            // Failed rounds are kept too, so the counts and reasons below include them.
            results[contender.name].push_back(f);
        }
    std::error_code ec;
    fs::remove_all(
        fs::temp_directory_path() / ("quaylink-bench-many-" + std::to_string(::getpid())), ec);

    std::printf("\nMachine: %s\n", MachineLine().c_str());
    std::printf(
        "Rounds: %d interleaved, %d bridges, %zu MiB per bridge and direction, %d round trips "
        "of 16 bytes, idle %d s\n\n",
        settings.rounds, settings.ports, settings.mib, settings.trips, settings.idleSeconds);
    std::vector<std::string> names;
    for (const Contender &c : contenders)
        names.push_back(c.name);
    PrintRow("median [min–max]", names);
    PrintRow("---", std::vector<std::string>(names.size(), "---"));
    // Keyed by contender name and then by the Metric's address; the median lambda below looks up a
    // Metric by its field.
    std::map<std::string, std::map<const Metric *, Summary>> summaries;
    for (const Metric &m : Metrics) {
        std::vector<std::string> cells;
        for (const std::string &name : names) {
            std::vector<double> values;
            // Only successful rounds feed a summary; a contender with none gets dashes in every
            // cell.
            for (const Figures &f : results[name])
                if (f.ok)
                    values.push_back(f.*m.field);
            const Summary s = summaries[name][&m] = Summarize(values);
            cells.push_back(Format(m.format, s.median) + " [" + Format(m.format, s.min) + "–" +
                            Format(m.format, s.max) + "]");
        }
        PrintRow(m.label, cells);
    }
    std::vector<std::string> failed;
    for (const std::string &name : names) {
        const auto &runs = results[name];
        // Reported as "k of n", where n counts every round that contender ran.
        failed.push_back(
            std::to_string(std::count_if(runs.begin(), runs.end(), [](auto &f) { return !f.ok; })) +
            " of " + std::to_string(runs.size()));
    }
    PrintRow("failed rounds", failed);
    for (const std::string &name : names)
        for (size_t i = 0; i < results[name].size(); ++i)
            if (!results[name][i].ok)
                std::printf("\n%s, round %zu: %s", name.c_str(), i + 1,
                            results[name][i].failure.c_str());

    // The targets are printed only when both quaylink and socat were run.
    if (summaries.count("quaylink") && summaries.count("socat")) {
        auto median = [&](const std::string &name, double Figures::*field) {
            for (const Metric &m : Metrics)
                if (m.field == field)
                    return summaries[name][&m].median;
            return double(NAN);
        };
        const bool ser2net = summaries.count("ser2net") > 0;
        std::printf("\n\nQuaylink's targets, on the medians above\n\n");
        // Any comparison involving a NaN median is false, so a target with no figures reads "NOT
        // met". The idle CPU target also requires that ser2net ran.
        const std::pair<const char *, bool> targets[] = {
            {"aggregate serial to TCP >= 1.1 x socat",
             median("quaylink", &Figures::serialToTcpMBps) >=
                 1.1 * median("socat", &Figures::serialToTcpMBps)},
            {"aggregate TCP to serial >= 1.1 x socat",
             median("quaylink", &Figures::tcpToSerialMBps) >=
                 1.1 * median("socat", &Figures::tcpToSerialMBps)},
            {"round trip p50 under load <= 2 x socat",
             median("quaylink", &Figures::rttP50us) <= 2 * median("socat", &Figures::rttP50us)},
            {"round trip p99 under load <= socat",
             median("quaylink", &Figures::rttP99us) <= median("socat", &Figures::rttP99us)},
            {"total RSS <= socat / 4",
             median("quaylink", &Figures::rssKiB) <= median("socat", &Figures::rssKiB) / 4},
            {"idle CPU <= ser2net", ser2net && median("quaylink", &Figures::idleCpuMs) <=
                                                   median("ser2net", &Figures::idleCpuMs)},
            {"no idle wakeup", median("quaylink", &Figures::idleWakeupsPerSecond) == 0},
        };
        for (const auto &[text, met] : targets)
            std::printf("- %s: %s\n", text, met ? "met" : "NOT met");
    }
    std::printf("\n");
    return 0;
}

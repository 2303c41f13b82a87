// Measures what bridges cost at real line rates: N pseudo-terminal pairs whose device side is
// paced like a UART (8N1, ten bits a byte, handed over in the pieces a FIFO and its driver would),
// bridged by Quaylink's service (one process), by one socat per line (without Nagle's algorithm),
// by one ser2net (defaults and tuned) and by one direct relay per line as the floor. Two loads: streaming (every device sends
// at its line rate and every client sends back at the same rate) and polling (the client sends 8
// bytes, the device answers 25 bytes 2 ms later, the next poll follows the answer). Figures for
// the measured window: CPU time per second of wall time (user and system), wakeups per second,
// peak RSS, and the round trip of a poll with what the bridge adds to the direct relay's.
//
// The run checks itself: every byte is compared where it comes out, every stream must be handed
// over and delivered at the asked rate within 2 %, and any failure makes the exit status 1.
//
// Usage: quaylink_bench_rate [--ports 1,8,32] [--baud 115200,921600] [--load streaming,polling]
//                            [--seconds S] [--rounds N] [--warmup S] [--piece BYTES]
//                            [--only a,b,...] [--realtime] [--bin DIR] [--coalesce MS]
#include "peers.h"
#include "ratereport.h"

#include <sched.h>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>

using namespace bench;
using rate::Cell;
using rate::Figures;
using rate::Load;

namespace {

struct Settings {
    std::vector<int> ports = {1, 8};
    std::vector<int> bauds = {115200};
    std::vector<Load> loads = {Load::Streaming, Load::Polling};
    double seconds = 3, warmup = 1;
    int rounds = 1;
    size_t piece = 0; // 0: as the baud rate's usual hardware hands them over
    fs::path bin;
    std::vector<std::string> only;
    bool realtime = false;
    // Quaylink's --coalesce for every bridge; empty: the program's default.
    std::string coalesce;
};

// A 16550-style FIFO hands over about 16 bytes at a time; at higher rates the usual hardware is a
// USB bridge, whose packets carry up to 64.
size_t PieceFor(int baud, const Settings &settings) {
    return settings.piece ? settings.piece : baud <= 230400 ? 16 : 64;
}

struct Contender {
    std::string name;
    std::function<bool(const std::vector<BridgedLine> &, int baud, const fs::path &dir,
                       Processes &)>
        start;
};

// The processes' counters at one moment, summed.
struct Sample {
    CpuSplit cpu;
    Switches switches;
    double benchCpu = 0;
    Clock::time_point at;
};

Sample Take(Processes &processes) {
    Sample s;
    for (auto &p : processes) {
        const CpuSplit cpu = CpuSplitOf(p->Pid()).value_or(CpuSplit{});
        const Switches sw = SwitchesOf(p->Pid());
        s.cpu.user += cpu.user;
        s.cpu.system += cpu.system;
        s.switches.voluntary += sw.voluntary;
        s.switches.involuntary += sw.involuntary;
    }
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    s.benchCpu = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                 double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    s.at = Clock::now();
    return s;
}

double LoadAverage() { return std::atof(ReadText("/proc/loadavg").c_str()); }

Figures RunOne(const Contender &contender, int ports, int baud, Load load,
               const Settings &settings, const rate::Patterns &patterns) {
    Figures f;
    const fs::path dir =
        fs::temp_directory_path() / ("quaylink-bench-rate-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<BridgedLine> lines;
    std::set<int> taken;
    for (int i = 0; i < ports; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        if (!ptys.back()->Open())
            return f.failure = "no pseudo-terminal", f;
        // The system may hand out a port it handed out a moment ago: every line needs its own.
        int port;
        do
            port = FreeTcpPort();
        while (!taken.insert(port).second);
        lines.push_back({ptys.back()->slavePath, port});
    }
    Processes processes;
    if (!contender.start(lines, baud, dir, processes))
        return f.failure = WhyNotStarted(processes, dir / (contender.name + ".stderr")), f;
    std::vector<rate::Endpoints> ends;
    struct Closer {
        std::vector<rate::Endpoints> &ends;
        ~Closer() {
            for (auto &e : ends)
                if (e.client >= 0)
                    ::close(e.client);
        }
    } closer{ends};
    for (int i = 0; i < ports; ++i) {
        Child &process = *processes[processes.size() == 1 ? 0 : size_t(i)];
        const int client = ConnectClient(lines[size_t(i)].port, 20, process);
        ends.push_back({ptys[size_t(i)]->master, client});
        if (client < 0)
            return f.failure = "nothing listens for bridge " + std::to_string(i), f;
        if (!Handshake(ends.back().device, client, 10) || !Handshake(client, ends.back().device, 10))
            return f.failure = "no data through bridge " + std::to_string(i), f;
    }

    Sample before, after;
    rate::Plan plan{load,
                    baud / 10.0, // 8N1: a start bit, eight data bits and a stop bit
                    PieceFor(baud, settings),
                    settings.warmup,
                    settings.seconds,
                    [&] { before = Take(processes); },
                    [&] { after = Take(processes); }};
    rate::Outcome outcome = rate::Work(patterns, ends, plan).Run();
    f.loadAverage = LoadAverage();
    f.failure = outcome.failure;
    for (auto &p : processes)
        if (!p->Alive() && f.failure.empty())
            f.failure = "a bridge process exited";
    f.ok = f.failure.empty();
    // A bridge that fell behind still shows what it cost.
    if (after.at == Clock::time_point{})
        return f;
    const double wall = std::chrono::duration<double>(after.at - before.at).count();
    f.userPct = 100 * (after.cpu.user - before.cpu.user) / wall;
    f.systemPct = 100 * (after.cpu.system - before.cpu.system) / wall;
    f.wakeupsPerSecond = (after.switches.voluntary - before.switches.voluntary) / wall;
    f.preemptionsPerSecond = (after.switches.involuntary - before.switches.involuntary) / wall;
    f.benchPct = 100 * (after.benchCpu - before.benchCpu) / wall;
    f.peakRssKiB = 0;
    for (auto &p : processes)
        f.peakRssKiB += double(p->MemoryKiB("VmHWM:"));
    f.rateHeld = outcome.rateHeld;
    f.worstLateMs = outcome.worstLateMs;
    f.tripsUs = std::move(outcome.tripsUs);
    std::sort(f.tripsUs.begin(), f.tripsUs.end());
    if (load == Load::Polling)
        f.pollsPerSecond = double(f.tripsUs.size()) / settings.seconds;
    f.measured = true;
    return f;
}

std::vector<std::string> SplitList(const std::string &text) {
    std::vector<std::string> items;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty())
            items.push_back(item);
    return items;
}

bool ParseArguments(int argc, char *argv[], Settings &settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--realtime") {
            settings.realtime = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        auto numbers = [&](std::vector<int> &into, int least) {
            into.clear();
            for (const std::string &item : SplitList(value))
                into.push_back(std::max(least, std::atoi(item.c_str())));
            return !into.empty();
        };
        if (arg == "--ports") {
            if (!numbers(settings.ports, 1))
                return false;
        } else if (arg == "--baud") {
            if (!numbers(settings.bauds, 50))
                return false;
        }
        else if (arg == "--seconds")
            settings.seconds = std::max(0.5, std::atof(value.c_str()));
        else if (arg == "--rounds")
            settings.rounds = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--warmup")
            settings.warmup = std::max(0.2, std::atof(value.c_str()));
        else if (arg == "--piece")
            settings.piece = size_t(std::max(1, std::atoi(value.c_str())));
        else if (arg == "--bin")
            settings.bin = value;
        else if (arg == "--coalesce")
            settings.coalesce = std::to_string(std::max(0, std::atoi(value.c_str())));
        else if (arg == "--only")
            settings.only = SplitList(value);
        else if (arg == "--load") {
            settings.loads.clear();
            for (const std::string &load : SplitList(value)) {
                if (load != "streaming" && load != "polling")
                    return false;
                settings.loads.push_back(load == "streaming" ? Load::Streaming : Load::Polling);
            }
            if (settings.loads.empty())
                return false;
        } else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    Settings settings;
    settings.bin = fs::canonical("/proc/self/exe").parent_path();
    if (!ParseArguments(argc, argv, settings)) {
        std::fprintf(stderr,
                     "usage: %s [--ports 1,8,32] [--baud 115200,921600] "
                     "[--load streaming,polling]\n"
                     "          [--seconds S] [--rounds N] [--warmup S] [--piece BYTES] "
                     "[--only quaylink,socat,ser2net,ser2net-tuned,direct]\n"
                     "          [--realtime] [--bin DIR] [--coalesce MS]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Pieces are due a few hundred microseconds apart: wake when they are, not up to 50 µs late.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    // On a machine busy with other work, the bridges' latency would be the other work's: a fixed
    // real-time priority, which every bridge started inherits, takes it out of the figures.
    if (settings.realtime) {
        const sched_param priority{10};
        if (::sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
            std::fprintf(stderr, "--realtime: cannot run SCHED_FIFO (%s)\n", std::strerror(errno));
            return 2;
        }
    }

    const fs::path bin = settings.bin;
    std::vector<Contender> contenders = {
        {"quaylink",
         [bin, &settings](const std::vector<BridgedLine> &lines, int baud, const fs::path &dir,
                          Processes &p) {
             return StartQuaylinkService(bin / "quaylink", lines, baud, dir, p,
                                         settings.coalesce.empty()
                                             ? std::string()
                                             : "coalesce = " + settings.coalesce + "\n");
         }},
        {"socat",
         [](const std::vector<BridgedLine> &lines, int baud, const fs::path &dir, Processes &p) {
             return StartSocats(lines, baud, dir, p, true);
         }},
        {"ser2net",
         [](const std::vector<BridgedLine> &lines, int baud, const fs::path &dir, Processes &p) {
             return StartSer2net(lines, baud, false, dir, p);
         }},
        {"ser2net-tuned",
         [](const std::vector<BridgedLine> &lines, int baud, const fs::path &dir, Processes &p) {
             return StartSer2net(lines, baud, true, dir, p);
         }},
        {"direct",
         [bin](const std::vector<BridgedLine> &lines, int, const fs::path &dir, Processes &p) {
             return StartDirectRelays(bin / "quaylink_direct_relay", lines, dir, p);
         }},
    };
    if (!settings.only.empty())
        std::erase_if(contenders, [&](const Contender &c) {
            return std::find(settings.only.begin(), settings.only.end(), c.name) ==
                   settings.only.end();
        });

    std::printf("Machine: %s\nLoad average at the start: %s\n", MachineLine().c_str(),
                ReadText("/proc/loadavg").c_str());
    const rate::Patterns patterns;
    std::vector<Cell> cells;
    for (const int ports : settings.ports)
        for (const int baud : settings.bauds)
            for (const Load load : settings.loads)
                cells.push_back(Cell{ports, baud, load, {}});
    bool failed = false;
    // Rounds are interleaved, so that a change in the machine's load falls on every bridge alike.
    for (int round = 1; round <= settings.rounds; ++round)
        for (Cell &cell : cells)
            for (const Contender &contender : contenders) {
                std::fprintf(stderr, "%d/%d %2d x %7d %-9s %-13s ", round, settings.rounds,
                             cell.ports, cell.baud, rate::LoadName(cell.load),
                             contender.name.c_str());
                std::fflush(stderr);
                Figures f = RunOne(contender, cell.ports, cell.baud, cell.load, settings, patterns);
                if (f.measured)
                    std::fprintf(stderr,
                                 "cpu %5.1f+%5.1f %%  wakeups %6.0f/s  preempted %5.0f/s  "
                                 "rss %6.0f KiB  trip %s µs  rate %5.1f %%  latest %.1f ms  "
                                 "bench %4.1f %%  load %.2f%s%s\n",
                                 f.userPct, f.systemPct, f.wakeupsPerSecond, f.preemptionsPerSecond,
                                 f.peakRssKiB, rate::Triple(f.Trip(0.5), f.Trip(0.99), f.Trip(1)).c_str(),
                                 100 * f.rateHeld, f.worstLateMs, f.benchPct, f.loadAverage,
                                 f.ok ? "" : "  FAILED: ", f.failure.c_str());
                else
                    std::fprintf(stderr, "FAILED: %s\n", f.failure.c_str());
                failed |= !f.ok;
                cell.RunsOf(contender.name).push_back(std::move(f));
            }
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("quaylink-bench-rate-" + std::to_string(::getpid())),
                   ec);

    std::printf("Pieces of %s bytes; %d round(s) of %g s measured after %g s of warm-up%s\n\n",
                settings.piece ? std::to_string(settings.piece).c_str()
                               : "16 up to 230400 baud, else 64",
                settings.rounds, settings.seconds, settings.warmup,
                settings.realtime ? "; the benchmark and the bridges ran SCHED_FIFO" : "");
    rate::PrintTable(cells);
    rate::PrintTargets(cells);
    std::printf("\nLoad average at the end: %s", ReadText("/proc/loadavg").c_str());
    return failed ? 1 : 0;
}

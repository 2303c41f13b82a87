// Measures TCP-to-serial bridges on the same work: Quaylink headless, socat, ser2net (defaults
// and tuned) and a direct poll relay as the ceiling of the machine. The serial side is a
// pseudo-terminal pair made here (the bridge opens the slave, we hold the master); the TCP side
// is one client on 127.0.0.1. Rounds are interleaved so that the load of a shared machine falls
// on every bridge alike; the table shows medians, minima and maxima and ratios of medians.
//
// Usage: quaylink_bench [--rounds N] [--mib N] [--trips N] [--only a,b,...] [--bin DIR]
//                       [--also NAME=PATH]...
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "benchkit.h"

using namespace bench;

namespace {

// ---------------------------------------------------------------------------------------------
// The bridges under test: how each is started and how it says it is ready.

struct Bridge {
    // Key of the results map, the column heading in every table, what --only matches, and the stem
    // of the bridge's stderr file in the scratch directory.
    std::string name;
    // The command line for a pty path, a TCP port and a scratch directory.
    std::function<std::vector<std::string>(const std::string &, int, const fs::path &)> command;
    // Bridges without it are judged ready only by ConnectClient reaching the port within 20
    // seconds and by the two data handshakes that follow.
    bool printsStarted = false;  // readiness is a "... .. started" line on stdout
    // Runs on the data full of 0xFF; a Telnet bridge is spoken to in Telnet.
    bool fullOfIac = false;
    // When set, RunOne starts a TelnetClient on the client socket and points telnetClient at it
    // for the length of the round.
    bool telnet = false;
    // Client mode: command is then a Quaylink bridge on the line, and this, measured instead, is
    // the client that makes the local port at link for a TCP port; the benchmark uses that
    // port as its client, as a program would.
    std::function<std::vector<std::string>(int, const std::string &)> clientCommand = {};
};


// ---------------------------------------------------------------------------------------------
// The work: a one-way stream, checked byte for byte, and round trips.

struct StreamResult {
    // True only when every byte arrived, in order and equal to the data.
    bool ok = false;
    // Set on every failed run: corruption, an ended connection or a stall.
    std::string failure;
    double seconds = 0;
};

// Bytes allowed in flight between writer and reader: deep enough to keep every buffer on the way
// full, shallow enough that no bridge is pushed into dropping for a slow reader.
constexpr size_t InFlightBytes = 1 << 20;
// Stream gives up when neither a write nor a read has moved for this long, whatever limitSeconds
// allows.
constexpr double StallSeconds = 5;

// Writes `data` into `in` and reads it back from `out`, comparing as it arrives.
StreamResult Stream(int in, int out, const std::vector<char> &data, double limitSeconds) {
    // `seconds` stays 0 unless the whole stream arrives.
    StreamResult r;
    size_t sent = 0, received = 0;
    // 256 KiB per read, far more than a pty hands back at once.
    std::vector<char> buffer(1 << 18);
    const auto start = Clock::now();
    // Reset whenever a write or a read moves, so the stall check measures idleness, not total
    // time.
    auto lastProgress = start;
    // Ends only when everything is read back; the writer may finish much earlier and then only the
    // read side is polled.
    while (received < data.size()) {
        // Writing is allowed while data remains and less than InFlightBytes is unread, or while
        // WritePending(in) is true, so POLLOUT is still awaited after the last WriteSome.
        const bool canSend =
            (sent < data.size() && sent - received < InFlightBytes) || WritePending(in);
        // With canSend false the first entry asks for no events, so poll waits only for data to
        // read.
        pollfd fds[2] = {{in, short(canSend ? POLLOUT : 0), 0}, {out, POLLIN, 0}};
        ::poll(fds, 2, 100);
        bool progress = false;
        if (canSend && (fds[0].revents & POLLOUT) && sent < data.size()) {
            // Example: 32 MiB of data, 1.5 MiB sent and 1 MiB received leave 0.5 MiB in flight, so
            // room is min(30.5 MiB, 0.5 MiB) = 0.5 MiB, then capped at 64 KiB below.
            const size_t room = std::min(data.size() - sent, InFlightBytes - (sent - received));
            const ssize_t put = WriteSome(in, data.data() + sent, std::min<size_t>(room, 1 << 16));
            if (put > 0) {
                sent += size_t(put);
                progress = true;
            }
        }
        // Everything waiting is read before polling again: a pty hands its reader at most 4 KiB
        // per read, and our own polling should not be what limits the bridge.
        for (int reads = 0; reads < 64 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)); ++reads) {
            const ssize_t got = ReadSome(out, buffer.data(), buffer.size());
            if (got > 0) {
                // Bytes beyond the end of the data count as corruption, like a byte that differs.
                if (received + size_t(got) > data.size() ||
                    std::memcmp(buffer.data(), data.data() + received, size_t(got)) != 0) {
                    // Walks to the first differing byte; when the read only ran past the end, `at`
                    // stops at the data's end instead.
                    size_t at = 0;
                    while (received + at < data.size() && at < size_t(got) &&
                           buffer[at] == data[received + at])
                        ++at;
                    char detail[96];
                    // A side that has no byte at `at` prints 00.
                    std::snprintf(detail, sizeof detail, " (got %02x, expected %02x, %zd bytes in that read)",
                                  at < size_t(got) ? unsigned(uint8_t(buffer[at])) : 0u,
                                  received + at < data.size() ? unsigned(uint8_t(data[received + at])) : 0u,
                                  got);
                    r.failure = "corrupt at byte " + std::to_string(received + at) + " of " +
                                std::to_string(data.size()) + detail;
                    return r;
                }
                received += size_t(got);
                progress = true;
                // The last byte ends the reads at once, without another ReadSome.
                if (received == data.size())
                    break;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                r.failure = "connection ended after " + std::to_string(received) + " of " +
                            std::to_string(data.size()) + " bytes";
                return r;
            } else {
                break;
            }
        }
        if (progress)
            lastProgress = Clock::now();
        // Both limits are checked after every pass, so a bridge that trickles bytes still ends at
        // limitSeconds.
        if (SecondsSince(lastProgress) > StallSeconds || SecondsSince(start) > limitSeconds) {
            r.failure = "stalled: " + std::to_string(sent) + " sent, " + std::to_string(received) +
                        " received of " + std::to_string(data.size());
            return r;
        }
    }
    // Measured from before the first poll to the last byte read, so it includes the bridge's delay
    // on the first bytes.
    r.seconds = SecondsSince(start);
    r.ok = true;
    return r;
}

// Figures start as NAN, so a figure never measured, such as CPU when CpuNanoseconds gives nothing,
// shows as NAN and fails any comparison.
struct Figures {
    bool ok = false;
    std::string failure;
    // Decimal megabytes per second of the one-way streams.
    double serialToTcpMBps = NAN, tcpToSerialMBps = NAN;
    // Microseconds per 16-byte round trip, sorted before picking.
    double rttP50us = NAN, rttP99us = NAN, rttMaxUs = NAN;
    // Milliseconds of CPU of the measured process per MiB streamed.
    double cpuSerialToTcpMsPerMiB = NAN, cpuTcpToSerialMsPerMiB = NAN;
    // Taken from VmRSS after connecting and VmHWM at the end of the round.
    double rssIdleKiB = NAN, rssPeakKiB = NAN;
};

struct Settings {
    // --rounds cannot go below 1.
    int rounds = 5;
    // MiB streamed in each direction per round.
    size_t mib = 32;
    // --trips cannot go below 10, which keeps the p99 index meaningful.
    int trips = 2000;
    // Directory of the quaylink and quaylink_direct_relay programs.
    fs::path bin;
    // Empty means every bridge runs.
    std::vector<std::string> only;
    // Further Quaylink builds to run beside the current one, as NAME=PATH (before and after).
    std::vector<std::pair<std::string, std::string>> also;
};

// One round for one bridge: a fresh pty, a fresh port and a fresh bridge process, then both
// streams, the round trips and the memory readings, with the first failure returned.
Figures RunOne(const Bridge &bridge, const Settings &settings, const std::vector<char> &fromLine,
               const std::vector<char> &fromClient) {
    Figures f;
    Pty pty;
    if (!pty.Open()) {
        f.failure = "no pseudo-terminal";
        return f;
    }
    // One directory per benchmark process, shared by all rounds and bridges; main removes it at
    // the end.
    const fs::path scratch = fs::temp_directory_path() /
                             ("quaylink-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    // A new port for every round, so a socket of the previous round still closing does not stand
    // in the way.
    const int port = FreeTcpPort();
    Child child;
    // Named after the bridge so that fail can quote its last two lines of stderr.
    const fs::path errPath = scratch / (bridge.name + ".stderr");
    if (!child.Spawn(bridge.command(pty.slavePath, port, scratch), errPath)) {
        f.failure = "cannot start";
        return f;
    }
    // Returns a copy of f with the failure and, when the bridge wrote any, the tail of its stderr
    // appended.
    auto fail = [&](const std::string &why) {
        f.failure = why;
        const std::string err = Tail(ReadText(errPath), 2);
        if (!err.empty())
            f.failure += " [stderr:" + err + "]";
        return f;
    };

    // Up to 20 seconds for the line.
    if (bridge.printsStarted && !child.WaitForLine(" .. started ", 20))
        return fail("no \"started\" line");
    // The process measured: the bridge, or in client mode the client.
    Child clientChild;
    // In client mode CPU and memory are those of the client program; the Quaylink server on the
    // line is not measured.
    Child &measured = bridge.clientCommand ? clientChild : child;
    int client = -1;
    if (bridge.clientCommand) {
        // The client program makes this link to its local pty.
        const std::string link = (scratch / "ttyB").string();
        // Removes a link left by an earlier round, so the open below succeeds only on the new
        // client's link.
        fs::remove(link);
        if (!clientChild.Spawn(bridge.clientCommand(port, link), scratch / "client.stderr"))
            return fail("cannot start the client");
        const auto start = Clock::now();
        // Retries every 5 ms for up to 20 seconds, and only while the client program is still
        // running.
        while ((client = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) < 0 &&
               SecondsSince(start) < 20 && clientChild.Alive())
            Pause(5);
        if (client < 0)
            return fail("no local port");
        // Raw mode so that the local pty passes every byte unchanged, with no echo, line editing
        // or translation.
        termios raw{};
        ::tcgetattr(client, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(client, TCSANOW, &raw);
    } else {
        // Up to 20 seconds to connect.
        client = ConnectClient(port, 20, child);
    }
    if (client < 0)
        return fail("no listener");
    TelnetClient telnet;
    // Closes the client on every return, failures included; declared after `telnet`, it runs
    // first, so telnetClient is cleared before the TelnetClient it points at is destroyed.
    struct Closer {
        int fd;
        ~Closer() {
            ::close(fd);
            telnetClient = nullptr;
        }
    } closeClient{client};
    if (bridge.telnet) {
        telnet.Begin(client);
        telnetClient = &telnet;
    }
    // Ready means the device is open and both ways carry bytes.
    const auto start = Clock::now();
    // Waits up to 10 seconds for the bridge to hold the slave open, then goes on regardless; the
    // handshakes decide.
    while (!child.HasOpen(pty.slavePath) && SecondsSince(start) < 10)
        Pause(5);
    // Each direction must carry data within 10 seconds, line to client first.
    if (!Handshake(pty.master, client, 10) || !Handshake(client, pty.master, 10))
        return fail("no data through after connecting");
    // The idle RSS is read once both directions have carried data.
    f.rssIdleKiB = double(measured.MemoryKiB("VmRSS:"));

    // Example: 32 MiB gives 30 + 128 = 158 seconds.
    const double limit = 30.0 + double(settings.mib) * 4;  // far above the slowest bridge
    // Both directions stream the same size, so this one figure divides both CPU times.
    const double mib = double(fromLine.size()) / (1 << 20);
    // CPU is read around the stream only, leaving out start-up and handshakes.
    auto cpuBefore = measured.CpuNanoseconds();
    StreamResult s = Stream(pty.master, client, fromLine, limit);
    auto cpuAfter = measured.CpuNanoseconds();
    if (!s.ok)
        return fail("serial to TCP " + s.failure);
    // Example: 33,554,432 bytes in 0.5 s is 67.1 MB/s.
    f.serialToTcpMBps = double(fromLine.size()) / s.seconds / 1e6;
    if (cpuBefore && cpuAfter)
        f.cpuSerialToTcpMsPerMiB = double(*cpuAfter - *cpuBefore) / 1e6 / mib;

    cpuBefore = measured.CpuNanoseconds();
    // The same work the other way: the client writes and the line reads.
    s = Stream(client, pty.master, fromClient, limit);
    cpuAfter = measured.CpuNanoseconds();
    if (!s.ok)
        return fail("TCP to serial " + s.failure);
    f.tcpToSerialMBps = double(fromClient.size()) / s.seconds / 1e6;
    if (cpuBefore && cpuAfter)
        f.cpuTcpToSerialMsPerMiB = double(*cpuAfter - *cpuBefore) / 1e6 / mib;

    // Round trips: the client sends, we read it on the line and write it back, the client reads.
    std::vector<double> trips;
    trips.reserve(size_t(settings.trips));
    for (int i = 0; i < settings.trips; ++i) {
        // (i × 16) mod (size − 16), so each message is 16 bytes inside the data; i = 3 starts at
        // byte 48.
        const char *message = fromLine.data() + size_t(i) * 16 % (fromLine.size() - 16);
        char line[16], back[16];
        const auto t0 = Clock::now();
        // Each step has 2 seconds, and the timed trip includes our own read and write on the line.
        if (!WriteAll(client, message, 16, 2) || !ReadExactly(pty.master, line, 16, 2) ||
            !WriteAll(pty.master, line, 16, 2) || !ReadExactly(client, back, 16, 2))
            return fail("round trip " + std::to_string(i + 1) + " of " +
                        std::to_string(settings.trips) + " stalled");
        trips.push_back(SecondsSince(t0) * 1e6);
        // Compared after timing, so the check is not part of the figure.
        if (std::memcmp(back, message, 16) != 0)
            return fail("round trip " + std::to_string(i + 1) + " corrupt");
    }
    std::sort(trips.begin(), trips.end());
    // With 2000 trips the median is element 1000.
    f.rttP50us = trips[trips.size() / 2];
    // 2000 trips give element 1980; with 10 trips the cap keeps the index at 9, the last element.
    f.rttP99us = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
    f.rttMaxUs = trips.back();
    // VmHWM is the highest resident size the process has reached.
    f.rssPeakKiB = double(measured.MemoryKiB("VmHWM:"));
    // Checked last, so a process that died during the round fails it even though the data came
    // through.
    if (!measured.Alive())
        return fail("exited");
    f.ok = true;
    return f;
}

// ---------------------------------------------------------------------------------------------
// The report

using Metric = MetricOf<Figures>;

// The order here is the row order of every table; the ratio tables and the targets find a metric
// by its field, and higherIsBetter decides the direction of each ratio.
const Metric Metrics[] = {
    {"serial to TCP, MB/s", &Figures::serialToTcpMBps, true, "%.1f"},
    {"TCP to serial, MB/s", &Figures::tcpToSerialMBps, true, "%.1f"},
    {"round trip p50, µs", &Figures::rttP50us, false, "%.0f"},
    {"round trip p99, µs", &Figures::rttP99us, false, "%.0f"},
    {"round trip max, µs", &Figures::rttMaxUs, false, "%.0f"},
    {"CPU ms/MiB, serial to TCP", &Figures::cpuSerialToTcpMsPerMiB, false, "%.2f"},
    {"CPU ms/MiB, TCP to serial", &Figures::cpuTcpToSerialMsPerMiB, false, "%.2f"},
    {"RSS after connecting, KiB", &Figures::rssIdleKiB, false, "%.0f"},
    {"peak RSS, KiB", &Figures::rssPeakKiB, false, "%.0f"},
};


} // namespace

int main(int argc, char *argv[]) {
    Settings settings;
    // By default the programs are looked for beside this benchmark's own executable.
    settings.bin = fs::canonical("/proc/self/exe").parent_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option; a missing one ends the run with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // A non-number reads as 0 and is raised to 1.
        if (arg == "--rounds")
            settings.rounds = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--mib")
            settings.mib = size_t(std::max(1, std::atoi(value().c_str())));
        else if (arg == "--trips")
            settings.trips = std::max(10, std::atoi(value().c_str()));
        else if (arg == "--bin")
            settings.bin = value();
        else if (arg == "--also") {
            const std::string named = value();
            const size_t eq = named.find('=');
            // An empty name is refused.
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "--also takes NAME=PATH\n");
                return 2;
            }
            settings.also.emplace_back(named.substr(0, eq), named.substr(eq + 1));
        }
        else if (arg == "--only") {
            // Comma-separated names, matched exactly against the bridge names.
            std::stringstream list(value());
            std::string name;
            while (std::getline(list, name, ','))
                settings.only.push_back(name);
        } else {
            // Any unknown argument prints the usage and ends with status 2.
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--mib N] [--trips N] [--only a,b,...] [--bin DIR]\n"
                         "          [--also NAME=PATH]...\n"
                         "bridges: quaylink, socat, ser2net, ser2net-tuned, client-quaylink,\n"
                         "client-socat, direct, quaylink-ff, quaylink-rfc2217, ser2net-rfc2217,\n"
                         "and each NAME,\n"
                         "another Quaylink build run the same way (to compare before and after)\n",
                         argv[0]);
            return 2;
        }
    }
    // Writing to a socket a bridge has closed then fails with an error instead of killing the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);

    // Builds the command for one ser2net variant; each call writes that variant's YAML into the
    // scratch directory first.
    auto ser2net = [](bool tuned, bool telnet = false) {
        return [tuned, telnet](const std::string &pty, int port, const fs::path &dir) {
            // One file per variant, rewritten every round.
            const fs::path config = dir / (telnet  ? "ser2net-rfc2217.yaml"
                                           : tuned ? "ser2net-tuned.yaml"
                                                   : "ser2net.yaml");
            std::ofstream yaml(config);
            yaml << "connection: &bench\n"
                 << "  accepter: " << (telnet ? "telnet(rfc2217)," : "") << "tcp,127.0.0.1,"
                 << port << "\n"
                 << "  connector: serialdev," << pty << ",115200n81,local\n"
                 << "  options:\n"
                 << "    kickolduser: false\n"
                 << "    max-connections: 1\n";
            // The tuned variant turns off chardelay and gives 64 KiB buffers in both directions.
            if (tuned)
                yaml << "    chardelay: false\n"
                     << "    dev-to-net-bufsize: 65536\n"
                     << "    net-to-dev-bufsize: 65536\n";
            return std::vector<std::string>{"ser2net", "-n", "-u", "-c", config.string()};
        };
    };
    const fs::path bin = settings.bin;
    const auto quaylinkServer = [bin](const std::string &pty, int port, const fs::path &) {
        return std::vector<std::string>{(bin / "quaylink").string(), "--headless", "--bind",
                                        "127.0.0.1", "--serial", pty, "--tcp-port",
                                        std::to_string(port), "--baud", "115200"};
    };
    // This order is the run order within each round and the column order of the tables.
    std::vector<Bridge> bridges = {
        {"quaylink", quaylinkServer, true},
        // socat serves one client and exits when it leaves.
        {"socat",
         [](const std::string &pty, int port, const fs::path &) {
             return std::vector<std::string>{
                 "socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1",
                 "FILE:" + pty + ",rawer,echo=0,b115200"};
         }},
        {"ser2net", ser2net(false)},
        {"ser2net-tuned", ser2net(true)},
        // Client mode: the program's side of the same line, a Quaylink bridge on the device.
        {"client-quaylink", quaylinkServer, true, false, false,
         [bin](int port, const std::string &link) {
             // The measured client: a second Quaylink connecting to the server and making its pty
             // at the link.
             return std::vector<std::string>{(bin / "quaylink").string(), "--connect",
                                             "127.0.0.1:" + std::to_string(port), "--pty", link};
         }},
        {"client-socat", quaylinkServer, true, false, false,
         [](int port, const std::string &link) {
             // The same client role played by socat, with its pty at the link.
             return std::vector<std::string>{"socat", "PTY,link=" + link + ",rawer,echo=0",
                                             "TCP:127.0.0.1:" + std::to_string(port)};
         }},
        {"direct",
         [bin](const std::string &pty, int port, const fs::path &) {
             // The relay takes the pty path and the port.
             return std::vector<std::string>{(bin / "quaylink_direct_relay").string(), pty,
                                             std::to_string(port)};
         }},
    };
    // RFC 2217: Quaylink raw and in Telnet on the same data full of 0xFF, and ser2net in Telnet.
    auto quaylinkWith = [command = bridges.front().command](const char *extra) {
        return [command, extra](const std::string &pty, int port, const fs::path &dir) {
            std::vector<std::string> argv = command(pty, port, dir);
            if (*extra)
                argv.push_back(extra);
            return argv;
        };
    };
    // Raw Quaylink on the 0xFF data, the reference for the RFC 2217 targets.
    bridges.push_back({"quaylink-ff", quaylinkWith(""), true, true, false});
    // The same data through Quaylink speaking Telnet.
    bridges.push_back({"quaylink-rfc2217", quaylinkWith("--rfc2217"), true, true, true});
    // ser2net prints no started line, so it is judged ready by connecting.
    bridges.push_back({"ser2net-rfc2217", ser2net(false, true), false, true, true});
    // Each is inserted right after quaylink, so later --also entries come first: a then b gives
    // quaylink, b, a, socat.
    for (const auto &[name, path] : settings.also)
        bridges.insert(bridges.begin() + 1,
                       {name,
                        // clang 14 cannot capture a structured binding by name; a copy it can.
                        [path = path](const std::string &pty, int port, const fs::path &) {
                            return std::vector<std::string>{path, "--headless", "--bind", "127.0.0.1",
                                                            "--serial", pty, "--tcp-port",
                                                            std::to_string(port), "--baud", "115200"};
                        },
                        true});
    // Filtering keeps the list's own order, not the order given to --only.
    if (!settings.only.empty())
        std::erase_if(bridges, [&](const Bridge &b) {
            return std::find(settings.only.begin(), settings.only.end(), b.name) == settings.only.end();
        });

    // Example: 32 MiB is 33,554,432 bytes.
    const size_t bytes = settings.mib << 20;
    const std::vector<char> fromLine = Pattern(bytes, 1, true);     // the line sends no NULs
    const std::vector<char> fromClient = Pattern(bytes, 2, false);  // the client sends any byte
    // The same with every fourth byte 0xFF, which a Telnet bridge must double.
    auto fullOfIac = [](std::vector<char> data) {
        // Bytes 0, 4, 8 and so on: a quarter of the data, 8,388,608 bytes for 32 MiB; the copy by
        // value leaves the originals as they are.
        for (size_t i = 0; i < data.size(); i += 4)
            data[i] = char(0xFF);
        return data;
    };
    const std::vector<char> fromLineFf = fullOfIac(fromLine);
    const std::vector<char> fromClientFf = fullOfIac(fromClient);

    // One entry per round in round order, failures included, so index i is round i + 1.
    std::map<std::string, std::vector<Figures>> results;
    // Rounds outside and bridges inside, so each round runs every bridge before the next round
    // begins.
    for (int round = 1; round <= settings.rounds; ++round) {
        for (const Bridge &bridge : bridges) {
            // Progress goes to stderr; the tables go to stdout.
            std::fprintf(stderr, "round %d/%d %-14s ", round, settings.rounds, bridge.name.c_str());
            std::fflush(stderr);
            const Figures f = bridge.fullOfIac ? RunOne(bridge, settings, fromLineFf, fromClientFf)
                                               : RunOne(bridge, settings, fromLine, fromClient);
            if (f.ok)
                std::fprintf(stderr, "%7.1f %7.1f MB/s  rtt %5.0f/%5.0f µs  cpu %6.2f/%6.2f ms/MiB  rss %5.0f/%5.0f KiB\n",
                             f.serialToTcpMBps, f.tcpToSerialMBps, f.rttP50us, f.rttP99us,
                             f.cpuSerialToTcpMsPerMiB, f.cpuTcpToSerialMsPerMiB, f.rssIdleKiB,
                             f.rssPeakKiB);
            else
                std::fprintf(stderr, "FAILED: %s\n", f.failure.c_str());
            // Failed rounds are kept for the failure count and list below.
            results[bridge.name].push_back(f);
        }
    }
    std::error_code ec;
    // The error code keeps a failed removal from throwing at the end of the run.
    fs::remove_all(fs::temp_directory_path() / ("quaylink-bench-" + std::to_string(::getpid())), ec);

    // Table: median [min–max] of the rounds that succeeded, per bridge.
    std::printf("\nMachine: %s\n", MachineLine().c_str());
    std::printf("Rounds: %d interleaved, %zu MiB per direction, %d round trips of 16 bytes\n\n",
                settings.rounds, settings.mib, settings.trips);
    std::printf("| median [min–max] |");
    for (const Bridge &b : bridges)
        std::printf(" %s |", b.name.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < bridges.size(); ++i)
        std::printf("---|");
    std::printf("\n");
    // Keyed by the address of each entry in Metrics, which stays put for the whole run.
    std::map<std::string, std::map<const Metric *, Summary>> summaries;
    for (const Metric &m : Metrics) {
        std::printf("| %s |", m.label);
        for (const Bridge &b : bridges) {
            // Only successful rounds enter the median, minimum and maximum.
            std::vector<double> values;
            for (const Figures &f : results[b.name])
                if (f.ok)
                    values.push_back(f.*m.field);
            const Summary s = Summarize(values);
            summaries[b.name][&m] = s;
            std::printf(" %s [%s–%s] |", Format(m.format, s.median).c_str(),
                        Format(m.format, s.min).c_str(), Format(m.format, s.max).c_str());
        }
        std::printf("\n");
    }
    std::printf("| failed rounds |");
    for (const Bridge &b : bridges) {
        const auto &runs = results[b.name];
        std::printf(" %ld of %zu |", std::count_if(runs.begin(), runs.end(), [](auto &f) { return !f.ok; }),
                    runs.size());
    }
    std::printf("\n");
    // Each failed round with its reason, numbered by round.
    for (const Bridge &b : bridges)
        for (size_t i = 0; i < results[b.name].size(); ++i)
            if (!results[b.name][i].ok)
                std::printf("\n%s, round %zu: %s", b.name.c_str(), i + 1,
                            results[b.name][i].failure.c_str());

    // Ratios of medians against socat and against the direct relay.
    for (const char *reference : {"socat", "direct"}) {
        // A reference left out by --only gets no ratio table.
        if (!summaries.count(reference))
            continue;
        std::printf("\n\nRatio of medians against %s (above 1 is better)\n\n| |", reference);
        for (const Bridge &b : bridges)
            std::printf(" %s |", b.name.c_str());
        std::printf("\n|---|");
        for (size_t i = 0; i < bridges.size(); ++i)
            std::printf("---|");
        std::printf("\n");
        for (const Metric &m : Metrics) {
            std::printf("| %s |", m.label);
            // Ratios are turned so that above 1 always means better: a p50 of 40 µs against
            // socat's 60 µs gives 60 / 40 = 1.5.
            const double ref = summaries[reference][&m].median;
            for (const Bridge &b : bridges) {
                const double v = summaries[b.name][&m].median;
                std::printf(" %s |", Format("%.2f", m.higherIsBetter ? v / ref : ref / v).c_str());
            }
            std::printf("\n");
        }
    }
    // Quaylink's targets, each judged on the medians of this run.
    if (summaries.count("quaylink") && summaries.count("socat") && summaries.count("direct")) {
        // Looks up the metric of a field and returns this bridge's median; NAN for a field not in
        // Metrics.
        auto median = [&](const char *bridge, double Figures::*field) {
            for (const Metric &m : Metrics)
                if (m.field == field)
                    return summaries[bridge][&m].median;
            return double(NAN);
        };
        struct Target {
            const char *text;
            bool met;
        };
        // Any comparison with NAN is false, so a median that could not be taken reports NOT met.
        const double q2t = median("quaylink", &Figures::serialToTcpMBps);
        const double t2q = median("quaylink", &Figures::tcpToSerialMBps);
        const Target targets[] = {
            {"serial to TCP >= 1.1 x socat", q2t >= 1.1 * median("socat", &Figures::serialToTcpMBps)},
            {"serial to TCP >= 0.8 x direct", q2t >= 0.8 * median("direct", &Figures::serialToTcpMBps)},
            {"TCP to serial >= 1.1 x socat", t2q >= 1.1 * median("socat", &Figures::tcpToSerialMBps)},
            {"TCP to serial >= 0.8 x direct", t2q >= 0.8 * median("direct", &Figures::tcpToSerialMBps)},
            {"round trip p50 <= 1.1 x direct",
             median("quaylink", &Figures::rttP50us) <= 1.1 * median("direct", &Figures::rttP50us)},
            {"round trip p99 <= socat",
             median("quaylink", &Figures::rttP99us) <= median("socat", &Figures::rttP99us)},
            {"CPU per MiB serial to TCP <= socat",
             median("quaylink", &Figures::cpuSerialToTcpMsPerMiB) <=
                 median("socat", &Figures::cpuSerialToTcpMsPerMiB)},
            {"CPU per MiB TCP to serial <= socat",
             median("quaylink", &Figures::cpuTcpToSerialMsPerMiB) <=
                 median("socat", &Figures::cpuTcpToSerialMsPerMiB)},
            {"peak RSS < 16 MiB", median("quaylink", &Figures::rssPeakKiB) < 16 * 1024},
            // Flat: the load adds less than 1 MiB to what the idle bridge holds.
            {"RSS flat under load (peak - idle < 1 MiB)",
             median("quaylink", &Figures::rssPeakKiB) - median("quaylink", &Figures::rssIdleKiB) < 1024},
        };
        // Each target is judged once, on the medians of this run.
        std::printf("\nQuaylink's targets, on the medians above\n\n");
        for (const Target &t : targets)
            std::printf("- %s: %s\n", t.text, t.met ? "met" : "NOT met");
    }
    // RFC 2217's targets: Telnet against raw on the same data, and against ser2net in Telnet.
    if (summaries.count("quaylink-ff") && summaries.count("quaylink-rfc2217")) {
        auto median = [&](const char *bridge, double Figures::*field) {
            for (const Metric &m : Metrics)
                if (m.field == field)
                    return summaries[bridge][&m].median;
            return double(NAN);
        };
        auto met = [](bool yes) { return yes ? "met" : "NOT met"; };
        std::printf("\nRFC 2217's targets, on the medians above (data full of 0xFF)\n\n");
        // The same two checks for each direction of the stream.
        for (const auto &[label, field] :
             {std::pair{"serial to TCP", &Figures::serialToTcpMBps},
              std::pair{"TCP to serial", &Figures::tcpToSerialMBps}}) {
            const double telnet = median("quaylink-rfc2217", field);
            // Telnet must keep at least 90 % of raw throughput on the same data.
            std::printf("- %s >= 0.9 x raw: %s\n", label,
                        met(telnet >= 0.9 * median("quaylink-ff", field)));
            // The comparison with ser2net appears only when ser2net-rfc2217 was run.
            if (summaries.count("ser2net-rfc2217"))
                std::printf("- %s ahead of ser2net: %s\n", label,
                            met(telnet > median("ser2net-rfc2217", field)));
        }
        // Telnet may add at most 10 % to the raw median round trip.
        std::printf("- round trip p50 <= 1.1 x raw: %s\n",
                    met(median("quaylink-rfc2217", &Figures::rttP50us) <=
                        1.1 * median("quaylink-ff", &Figures::rttP50us)));
    }
    std::printf("\n");
    return 0;
}

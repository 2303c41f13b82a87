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

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Time and small helpers

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Pause(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&t, nullptr);
}

std::string ReadText(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The last `lines` lines of a text, for failure reports.
std::string Tail(const std::string &text, int lines = 4) {
    size_t at = text.size();
    while (lines-- > 0 && at > 0) {
        const size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) {
            at = 0;
            break;
        }
        at = nl;
    }
    std::string tail = text.substr(at);
    std::replace(tail.begin(), tail.end(), '\n', ' ');
    return tail;
}

// Bytes in a pattern that shows where a loss or reordering happened; NUL-free when asked.
std::vector<char> Pattern(size_t size, uint64_t seed, bool nulFree) {
    std::vector<char> data(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = nulFree ? char(x % 255 + 1) : char(x);
    }
    return data;
}

// ---------------------------------------------------------------------------------------------
// The serial side: a pseudo-terminal pair in raw mode at both ends.

struct Pty {
    int master = -1;
    int slaveHold = -1;  // keeps the master readable while the bridge has the slave closed
    std::string slavePath;

    bool Open() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return false;
        slavePath = ::ptsname(master);
        slaveHold = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slaveHold < 0)
            return false;
        for (int fd : {master, slaveHold}) {
            termios raw{};
            ::tcgetattr(fd, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(fd, TCSANOW, &raw);
        }
        return true;
    }
    ~Pty() {
        if (slaveHold >= 0)
            ::close(slaveHold);
        if (master >= 0)
            ::close(master);
    }
};

// ---------------------------------------------------------------------------------------------
// The bridge under test: a child process, its readiness, its CPU clock and memory.

struct Bridge {
    std::string name;
    // The command line for a pty path, a TCP port and a scratch directory.
    std::function<std::vector<std::string>(const std::string &, int, const fs::path &)> command;
    bool printsStarted = false;  // readiness is a "... .. started" line on stdout
};

class Child {
public:
    bool Spawn(const std::vector<std::string> &argv, const fs::path &errPath) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0)
                ::dup2(err, STDERR_FILENO);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        return pid_ > 0;
    }

    pid_t Pid() const { return pid_; }

    bool Alive() {
        if (pid_ <= 0)
            return false;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits for a stdout line containing `text`.
    bool WaitForLine(const std::string &text, double seconds) {
        const auto start = Clock::now();
        while (SecondsSince(start) < seconds) {
            DrainOutput();
            if (output_.find(text) != std::string::npos)
                return true;
            if (!Alive())
                return false;
            pollfd p{out_, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        return false;
    }

    const std::string &Output() {
        DrainOutput();
        return output_;
    }

    // Nanoseconds of CPU time the whole process (every thread) has used so far.
    std::optional<int64_t> CpuNanoseconds() const {
        clockid_t id;
        timespec t{};
        if (pid_ <= 0 || ::clock_getcpuclockid(pid_, &id) != 0 || ::clock_gettime(id, &t) != 0)
            return std::nullopt;
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // A "VmRSS" or "VmHWM" figure from /proc, in KiB.
    long MemoryKiB(const char *field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field, 0) == 0)
                return std::atol(line.c_str() + std::strlen(field) + 1);
        return -1;
    }

    // True when the process holds `path` open.
    bool HasOpen(const std::string &path) const {
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
            std::error_code ec2;
            if (fs::read_symlink(entry.path(), ec2) == path)
                return true;
        }
        return false;
    }

    // Asks the process to end, and ends it if it does not within a few seconds.
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 300 && Alive(); ++i)
                Pause(10);
            if (Alive()) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
    }

    ~Child() { Stop(); }

private:
    void DrainOutput() {
        char buffer[4096];
        ssize_t got;
        while (out_ >= 0 && (got = ::read(out_, buffer, sizeof buffer)) > 0)
            output_.append(buffer, size_t(got));
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

int FreeTcpPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(probe);
    return ntohs(a.sin_port);
}

// Connects to 127.0.0.1:port, retrying while nothing listens yet; -1 after `seconds`.
int ConnectClient(int port, double seconds, Child &bridge) {
    const auto start = Clock::now();
    while (SecondsSince(start) < seconds && bridge.Alive()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            return fd;
        }
        ::close(fd);
        Pause(10);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The work: a one-way stream, checked byte for byte, and round trips.

struct StreamResult {
    bool ok = false;
    std::string failure;
    double seconds = 0;
};

// Bytes allowed in flight between writer and reader: deep enough to keep every buffer on the way
// full, shallow enough that no bridge is pushed into dropping for a slow reader.
constexpr size_t InFlightBytes = 1 << 20;
constexpr double StallSeconds = 5;

// Writes `data` into `in` and reads it back from `out`, comparing as it arrives.
StreamResult Stream(int in, int out, const std::vector<char> &data, double limitSeconds) {
    StreamResult r;
    size_t sent = 0, received = 0;
    std::vector<char> buffer(1 << 18);
    const auto start = Clock::now();
    auto lastProgress = start;
    while (received < data.size()) {
        const bool canSend = sent < data.size() && sent - received < InFlightBytes;
        pollfd fds[2] = {{in, short(canSend ? POLLOUT : 0), 0}, {out, POLLIN, 0}};
        ::poll(fds, 2, 100);
        bool progress = false;
        if (canSend && (fds[0].revents & POLLOUT)) {
            const size_t room = std::min(data.size() - sent, InFlightBytes - (sent - received));
            const ssize_t put = ::write(in, data.data() + sent, std::min<size_t>(room, 1 << 16));
            if (put > 0) {
                sent += size_t(put);
                progress = true;
            }
        }
        // Everything waiting is read before polling again: a pty hands its reader at most 4 KiB
        // per read, and our own polling should not be what limits the bridge.
        for (int reads = 0; reads < 64 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)); ++reads) {
            const ssize_t got = ::read(out, buffer.data(), buffer.size());
            if (got > 0) {
                if (received + size_t(got) > data.size() ||
                    std::memcmp(buffer.data(), data.data() + received, size_t(got)) != 0) {
                    size_t at = 0;
                    while (received + at < data.size() && at < size_t(got) &&
                           buffer[at] == data[received + at])
                        ++at;
                    char detail[96];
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
        if (SecondsSince(lastProgress) > StallSeconds || SecondsSince(start) > limitSeconds) {
            r.failure = "stalled: " + std::to_string(sent) + " sent, " + std::to_string(received) +
                        " received of " + std::to_string(data.size());
            return r;
        }
    }
    r.seconds = SecondsSince(start);
    r.ok = true;
    return r;
}

// Reads exactly `size` bytes from a non-blocking descriptor within `seconds`.
bool ReadExactly(int fd, char *into, size_t size, double seconds) {
    const auto start = Clock::now();
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        const double left = seconds - SecondsSince(start);
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, int(left * 1000) + 1);
    }
    return true;
}

bool WriteAll(int fd, const char *data, size_t size, double seconds) {
    const auto start = Clock::now();
    size_t put = 0;
    while (put < size) {
        const ssize_t n = ::write(fd, data + put, size - put);
        if (n > 0) {
            put += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (SecondsSince(start) > seconds)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

// Sends distinct single bytes from `in` until one comes out of `out`, then waits for the last
// one sent: after that the path is open and empty. Returns false when nothing got through.
bool Handshake(int in, int out, double seconds) {
    const auto start = Clock::now();
    char last = 0;
    bool through = false;
    // At most one mark per 100 ms: the marks do not repeat within the time allowed.
    for (int n = 0; SecondsSince(start) < seconds; ++n) {
        const char mark = char('!' + n % 90);
        if (!through && ::write(in, &mark, 1) == 1)
            last = mark;
        pollfd p{out, POLLIN, 0};
        ::poll(&p, 1, 100);
        char buffer[256];
        const ssize_t got = ::read(out, buffer, sizeof buffer);
        if (got > 0) {
            through = true;
            if (buffer[got - 1] == last)
                return true;
        }
    }
    return false;
}

struct Figures {
    bool ok = false;
    std::string failure;
    double serialToTcpMBps = NAN, tcpToSerialMBps = NAN;
    double rttP50us = NAN, rttP99us = NAN, rttMaxUs = NAN;
    double cpuSerialToTcpMsPerMiB = NAN, cpuTcpToSerialMsPerMiB = NAN;
    double rssIdleKiB = NAN, rssPeakKiB = NAN;
};

struct Settings {
    int rounds = 5;
    size_t mib = 32;
    int trips = 2000;
    fs::path bin;
    std::vector<std::string> only;
    // Further Quaylink builds to run beside the current one, as NAME=PATH (before and after).
    std::vector<std::pair<std::string, std::string>> also;
};

Figures RunOne(const Bridge &bridge, const Settings &settings, const std::vector<char> &fromLine,
               const std::vector<char> &fromClient) {
    Figures f;
    Pty pty;
    if (!pty.Open()) {
        f.failure = "no pseudo-terminal";
        return f;
    }
    const fs::path scratch = fs::temp_directory_path() /
                             ("quaylink-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const int port = FreeTcpPort();
    Child child;
    const fs::path errPath = scratch / (bridge.name + ".stderr");
    if (!child.Spawn(bridge.command(pty.slavePath, port, scratch), errPath)) {
        f.failure = "cannot start";
        return f;
    }
    auto fail = [&](const std::string &why) {
        f.failure = why;
        const std::string err = Tail(ReadText(errPath), 2);
        if (!err.empty())
            f.failure += " [stderr:" + err + "]";
        return f;
    };

    if (bridge.printsStarted && !child.WaitForLine(" .. started ", 20))
        return fail("no \"started\" line");
    const int client = ConnectClient(port, 20, child);
    if (client < 0)
        return fail("no listener");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closeClient{client};
    // Ready means the device is open and both ways carry bytes.
    const auto start = Clock::now();
    while (!child.HasOpen(pty.slavePath) && SecondsSince(start) < 10)
        Pause(5);
    if (!Handshake(pty.master, client, 10) || !Handshake(client, pty.master, 10))
        return fail("no data through after connecting");
    f.rssIdleKiB = double(child.MemoryKiB("VmRSS:"));

    const double limit = 30.0 + double(settings.mib) * 4;  // far above the slowest bridge
    const double mib = double(fromLine.size()) / (1 << 20);
    auto cpuBefore = child.CpuNanoseconds();
    StreamResult s = Stream(pty.master, client, fromLine, limit);
    auto cpuAfter = child.CpuNanoseconds();
    if (!s.ok)
        return fail("serial to TCP " + s.failure);
    f.serialToTcpMBps = double(fromLine.size()) / s.seconds / 1e6;
    if (cpuBefore && cpuAfter)
        f.cpuSerialToTcpMsPerMiB = double(*cpuAfter - *cpuBefore) / 1e6 / mib;

    cpuBefore = child.CpuNanoseconds();
    s = Stream(client, pty.master, fromClient, limit);
    cpuAfter = child.CpuNanoseconds();
    if (!s.ok)
        return fail("TCP to serial " + s.failure);
    f.tcpToSerialMBps = double(fromClient.size()) / s.seconds / 1e6;
    if (cpuBefore && cpuAfter)
        f.cpuTcpToSerialMsPerMiB = double(*cpuAfter - *cpuBefore) / 1e6 / mib;

    // Round trips: the client sends, we read it on the line and write it back, the client reads.
    std::vector<double> trips;
    trips.reserve(size_t(settings.trips));
    for (int i = 0; i < settings.trips; ++i) {
        const char *message = fromLine.data() + size_t(i) * 16 % (fromLine.size() - 16);
        char line[16], back[16];
        const auto t0 = Clock::now();
        if (!WriteAll(client, message, 16, 2) || !ReadExactly(pty.master, line, 16, 2) ||
            !WriteAll(pty.master, line, 16, 2) || !ReadExactly(client, back, 16, 2))
            return fail("round trip " + std::to_string(i + 1) + " of " +
                        std::to_string(settings.trips) + " stalled");
        trips.push_back(SecondsSince(t0) * 1e6);
        if (std::memcmp(back, message, 16) != 0)
            return fail("round trip " + std::to_string(i + 1) + " corrupt");
    }
    std::sort(trips.begin(), trips.end());
    f.rttP50us = trips[trips.size() / 2];
    f.rttP99us = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
    f.rttMaxUs = trips.back();
    f.rssPeakKiB = double(child.MemoryKiB("VmHWM:"));
    if (!child.Alive())
        return fail("exited");
    f.ok = true;
    return f;
}

// ---------------------------------------------------------------------------------------------
// The report

struct Metric {
    const char *label;
    double Figures::*field;
    bool higherIsBetter;
    const char *format;
};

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

struct Summary {
    double median = NAN, min = NAN, max = NAN;
};

Summary Summarize(std::vector<double> values) {
    Summary s;
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
                 values.end());
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

std::string Format(const char *format, double value) {
    if (std::isnan(value))
        return "–";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string MachineLine() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    std::string kernel = ReadText("/proc/sys/kernel/osrelease");
    kernel.erase(kernel.find_last_not_of(" \n") + 1);
    return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + model + ", Linux " + kernel;
}

} // namespace

int main(int argc, char *argv[]) {
    Settings settings;
    settings.bin = fs::canonical("/proc/self/exe").parent_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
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
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "--also takes NAME=PATH\n");
                return 2;
            }
            settings.also.emplace_back(named.substr(0, eq), named.substr(eq + 1));
        }
        else if (arg == "--only") {
            std::stringstream list(value());
            std::string name;
            while (std::getline(list, name, ','))
                settings.only.push_back(name);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--mib N] [--trips N] [--only a,b,...] [--bin DIR]\n"
                         "          [--also NAME=PATH]...\n"
                         "bridges: quaylink, socat, ser2net, ser2net-tuned, direct, and each NAME,\n"
                         "another Quaylink build run the same way (to compare before and after)\n",
                         argv[0]);
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    auto ser2net = [](bool tuned) {
        return [tuned](const std::string &pty, int port, const fs::path &dir) {
            const fs::path config = dir / (tuned ? "ser2net-tuned.yaml" : "ser2net.yaml");
            std::ofstream yaml(config);
            yaml << "connection: &bench\n"
                 << "  accepter: tcp,127.0.0.1," << port << "\n"
                 << "  connector: serialdev," << pty << ",115200n81,local\n"
                 << "  options:\n"
                 << "    kickolduser: false\n"
                 << "    max-connections: 1\n";
            if (tuned)
                yaml << "    chardelay: false\n"
                     << "    dev-to-net-bufsize: 65536\n"
                     << "    net-to-dev-bufsize: 65536\n";
            return std::vector<std::string>{"ser2net", "-n", "-u", "-c", config.string()};
        };
    };
    const fs::path bin = settings.bin;
    std::vector<Bridge> bridges = {
        {"quaylink",
         [bin](const std::string &pty, int port, const fs::path &) {
             return std::vector<std::string>{(bin / "quaylink").string(), "--headless", "--bind",
                                             "127.0.0.1", "--serial", pty, "--tcp-port",
                                             std::to_string(port), "--baud", "115200"};
         },
         true},
        // socat serves one client and exits when it leaves.
        {"socat",
         [](const std::string &pty, int port, const fs::path &) {
             return std::vector<std::string>{
                 "socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1",
                 "FILE:" + pty + ",rawer,echo=0,b115200"};
         }},
        {"ser2net", ser2net(false)},
        {"ser2net-tuned", ser2net(true)},
        {"direct",
         [bin](const std::string &pty, int port, const fs::path &) {
             return std::vector<std::string>{(bin / "quaylink_direct_relay").string(), pty,
                                             std::to_string(port)};
         }},
    };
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
    if (!settings.only.empty())
        std::erase_if(bridges, [&](const Bridge &b) {
            return std::find(settings.only.begin(), settings.only.end(), b.name) == settings.only.end();
        });

    const size_t bytes = settings.mib << 20;
    const std::vector<char> fromLine = Pattern(bytes, 1, true);     // the line sends no NULs
    const std::vector<char> fromClient = Pattern(bytes, 2, false);  // the client sends any byte

    std::map<std::string, std::vector<Figures>> results;
    for (int round = 1; round <= settings.rounds; ++round) {
        for (const Bridge &bridge : bridges) {
            std::fprintf(stderr, "round %d/%d %-14s ", round, settings.rounds, bridge.name.c_str());
            std::fflush(stderr);
            const Figures f = RunOne(bridge, settings, fromLine, fromClient);
            if (f.ok)
                std::fprintf(stderr, "%7.1f %7.1f MB/s  rtt %5.0f/%5.0f µs  cpu %6.2f/%6.2f ms/MiB  rss %5.0f/%5.0f KiB\n",
                             f.serialToTcpMBps, f.tcpToSerialMBps, f.rttP50us, f.rttP99us,
                             f.cpuSerialToTcpMsPerMiB, f.cpuTcpToSerialMsPerMiB, f.rssIdleKiB,
                             f.rssPeakKiB);
            else
                std::fprintf(stderr, "FAILED: %s\n", f.failure.c_str());
            results[bridge.name].push_back(f);
        }
    }
    std::error_code ec;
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
    std::map<std::string, std::map<const Metric *, Summary>> summaries;
    for (const Metric &m : Metrics) {
        std::printf("| %s |", m.label);
        for (const Bridge &b : bridges) {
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
    for (const Bridge &b : bridges)
        for (size_t i = 0; i < results[b.name].size(); ++i)
            if (!results[b.name][i].ok)
                std::printf("\n%s, round %zu: %s", b.name.c_str(), i + 1,
                            results[b.name][i].failure.c_str());

    // Ratios of medians against socat and against the direct relay.
    for (const char *reference : {"socat", "direct"}) {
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
        std::printf("\nQuaylink's targets, on the medians above\n\n");
        for (const Target &t : targets)
            std::printf("- %s: %s\n", t.text, t.met ? "met" : "NOT met");
    }
    std::printf("\n");
    return 0;
}

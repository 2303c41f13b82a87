// What the benchmarks share: pseudo-terminal pairs, child processes with their CPU clock and
// memory, loopback clients, byte patterns, and the figures' summaries.
#pragma once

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

namespace bench {

// ---------------------------------------------------------------------------------------------
// Time and small helpers

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void Pause(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&t, nullptr);
}

inline std::string ReadText(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The last `lines` lines of a text, for failure reports.
inline std::string Tail(const std::string &text, int lines = 4) {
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
inline std::vector<char> Pattern(size_t size, uint64_t seed, bool nulFree) {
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
    int slaveHold = -1; // keeps the master readable while the bridge has the slave closed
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

// Nanoseconds of CPU time process pid (every thread) has used so far.
inline std::optional<int64_t> CpuNanosecondsOf(pid_t pid) {
    clockid_t id;
    timespec t{};
    if (pid <= 0 || ::clock_getcpuclockid(pid, &id) != 0 || ::clock_gettime(id, &t) != 0)
        return std::nullopt;
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// CPU time of process pid (every thread) spent in user space and in the kernel, in seconds.
struct CpuSplit {
    double user = 0, system = 0;
};
inline std::optional<CpuSplit> CpuSplitOf(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces: fields are counted after its end.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks[2] = {};
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks[i - 14] = std::atof(field.c_str());
    const double perSecond = double(::sysconf(_SC_CLK_TCK));
    return CpuSplit{ticks[0] / perSecond, ticks[1] / perSecond};
}

// Context switches of every live thread of process pid: voluntary ones (the thread slept and
// was woken) and involuntary ones (it was preempted).
struct Switches {
    double voluntary = 0, involuntary = 0;
};
inline Switches SwitchesOf(pid_t pid) {
    Switches s;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                s.voluntary += std::atof(line.c_str() + line.find(':') + 1);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                s.involuntary += std::atof(line.c_str() + line.find(':') + 1);
        }
    }
    return s;
}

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
    std::optional<int64_t> CpuNanoseconds() const { return CpuNanosecondsOf(pid_); }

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
        for (const auto &entry :
             fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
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

inline int FreeTcpPort() {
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
inline int ConnectClient(int port, double seconds, Child &bridge) {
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
// The client of a Telnet bridge (RFC 2217 mode): 0xFF doubled in what it sends and undoubled in
// what it reads, BINARY and SUPPRESS-GO-AHEAD agreed to, every other option refused and every
// subnegotiation skipped. The work below reads and writes the client through ReadSome and
// WriteSome, which go through it for the one descriptor it serves.

struct TelnetClient {
    static constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                             SE = 240, BINARY = 0, SGA = 3;
    int fd = -1;
    std::string pending;  // escaped bytes the socket has not taken yet, from pendingAt on
    size_t pendingAt = 0;
    std::vector<char> raw;
    enum class State { Data, Iac, Verb, Sb, SbIac } state = State::Data;
    uint8_t verb = 0;

    void Begin(int socket) {
        fd = socket;
        const char hello[] = {char(IAC), char(WILL), BINARY, char(IAC), char(DO), BINARY};
        pending.assign(hello, sizeof hello);
        Flush();
    }
    // False while escaped bytes still wait for the socket.
    bool Flush() {
        while (pendingAt < pending.size()) {
            const ssize_t n = ::write(fd, pending.data() + pendingAt, pending.size() - pendingAt);
            if (n <= 0)
                return false;
            pendingAt += size_t(n);
        }
        pending.clear();
        pendingAt = 0;
        return true;
    }
    ssize_t Write(const char *data, size_t size) {
        if (!Flush()) {
            errno = EAGAIN;
            return -1;
        }
        pending.resize(2 * size);
        char *to = pending.data();
        for (size_t i = 0; i < size; ++i) {
            // Always writes the doubling byte; steps over it only after an IAC.
            to[0] = data[i];
            to[1] = char(IAC);
            to += 1 + (uint8_t(data[i]) == IAC);
        }
        pending.resize(size_t(to - pending.data()));
        Flush();
        return ssize_t(size);
    }
    ssize_t Read(char *into, size_t size) {
        raw.resize(size);
        for (;;) {
            const ssize_t got = ::read(fd, raw.data(), size);
            if (got <= 0)
                return got;
            size_t out = 0;
            for (ssize_t i = 0; i < got; ++i) {
                const uint8_t byte = uint8_t(raw[size_t(i)]);
                if (state == State::Data && byte != IAC)
                    into[out++] = char(byte);
                else if (const int data = Decode(byte); data >= 0)
                    into[out++] = char(data);
            }
            if (out > 0)
                return ssize_t(out);
        }
    }
    // The data byte that byte completes, or -1.
    int Decode(uint8_t byte) {
        switch (state) {
        case State::Data:
            if (byte != IAC)
                return byte;
            state = State::Iac;
            return -1;
        case State::Iac:
            state = byte == IAC    ? State::Data
                    : byte == SB   ? State::Sb
                    : byte >= WILL ? State::Verb
                                   : State::Data;
            verb = byte;
            return byte == IAC ? IAC : -1;
        case State::Verb: {
            const bool wanted = byte == BINARY || byte == SGA;
            const bool asked = verb == WILL || verb == DO;
            if (asked) {
                const uint8_t answer = verb == WILL ? (wanted ? DO : DONT) : (wanted ? WILL : WONT);
                pending += {char(IAC), char(answer), char(byte)};
                Flush();
            }
            state = State::Data;
            return -1;
        }
        case State::Sb:
            state = byte == IAC ? State::SbIac : State::Sb;
            return -1;
        case State::SbIac:
            state = byte == SE ? State::Data : State::Sb;
            return -1;
        }
        return -1;
    }
};

// The Telnet client of the run in progress, if its bridge speaks Telnet.
inline TelnetClient *telnetClient = nullptr;

inline ssize_t ReadSome(int fd, char *into, size_t size) {
    return telnetClient && fd == telnetClient->fd ? telnetClient->Read(into, size)
                                                  : ::read(fd, into, size);
}
inline ssize_t WriteSome(int fd, const char *data, size_t size) {
    return telnetClient && fd == telnetClient->fd ? telnetClient->Write(data, size)
                                                  : ::write(fd, data, size);
}
// True while a Telnet client still holds escaped bytes for fd.
inline bool WritePending(int fd) {
    return telnetClient && fd == telnetClient->fd && !telnetClient->Flush();
}

// Reads exactly `size` bytes from a non-blocking descriptor within `seconds`.
inline bool ReadExactly(int fd, char *into, size_t size, double seconds) {
    const auto start = Clock::now();
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ReadSome(fd, into + got, size - got);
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

inline bool WriteAll(int fd, const char *data, size_t size, double seconds) {
    const auto start = Clock::now();
    size_t put = 0;
    while (put < size || WritePending(fd)) {
        if (put == size) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            if (SecondsSince(start) > seconds)
                return false;
            continue;
        }
        const ssize_t n = WriteSome(fd, data + put, size - put);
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
inline bool Handshake(int in, int out, double seconds) {
    const auto start = Clock::now();
    char last = 0;
    bool through = false;
    // At most one mark per 100 ms: the marks do not repeat within the time allowed.
    for (int n = 0; SecondsSince(start) < seconds; ++n) {
        const char mark = char('!' + n % 90);
        if (!through && WriteSome(in, &mark, 1) == 1)
            last = mark;
        pollfd p{out, POLLIN, 0};
        ::poll(&p, 1, 100);
        char buffer[256];
        const ssize_t got = ReadSome(out, buffer, sizeof buffer);
        if (got > 0) {
            through = true;
            if (buffer[got - 1] == last)
                return true;
        }
    }
    return false;
}

// One row of a report: a figure of FiguresT, whether more is better, and its printf format.
template <class FiguresT> struct MetricOf {
    const char *label;
    double FiguresT::*field;
    bool higherIsBetter;
    const char *format;
};

struct Summary {
    double median = NAN, min = NAN, max = NAN;
};

inline Summary Summarize(std::vector<double> values) {
    Summary s;
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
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

inline std::string Format(const char *format, double value) {
    if (std::isnan(value))
        return "–";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

inline std::string MachineLine() {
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
    return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + model + ", Linux " +
           kernel;
}

} // namespace bench

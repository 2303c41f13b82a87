// Measures the Modbus TCP gateway (quaylink --headless --modbus-gateway at 115200 8E1) against
// the wire's own limit. The device is a stand-in on the pty master that answers every "read 10
// holding registers" as a real line would let it: after the request's time on the wire, the
// inter-frame gap and the answer's time on the wire (11 bits a byte). A pty carries bytes at
// once, so this pacing is the whole line (and a pty refuses parity, so the bridge runs 8N1: at
// this rate its gap is the fixed 1.75 ms either way).
//
// - Transactions per second: 4 clients, each with 2 requests outstanding, keep the queue full;
//   the limit is one transaction per (request + answer) * 11 bits / 115200 + 2 gaps.
// - Added latency: one client, one request at a time on a quiet line; each round trip less the
//   wire's transaction time (request, gap, answer, gap). The same poll sent as RTU through the
//   direct relay (the least any bridge costs: TCP, the pty and this stand-in's own wake-ups), less
//   its wire time (request, gap, answer), is the floor; what the gateway adds is the difference.
//
// Usage: quaylink_modbus_bench [--rounds N] [--seconds S] [--trips N]
#include "benchkit.h"
#include "modbusframe.h"

#include <atomic>
#include <thread>

using namespace bench;

namespace {
constexpr double Baud = 115200;
constexpr double BitsPerByte = 11; // start, 8 data, even parity, stop
constexpr double GapSeconds = 0.00175;
constexpr int Registers = 10;
constexpr size_t RequestBytes = 8;               // unit, function, address, count, CRC
constexpr size_t AnswerBytes = 5 + 2 * Registers; // unit, function, count, values, CRC
constexpr size_t TcpAnswerBytes = 7 + 2 + 2 * Registers;

double WireSeconds(size_t bytes) { return bytes * BitsPerByte / Baud; }
double TransactionSeconds() {
    return WireSeconds(RequestBytes) + WireSeconds(AnswerBytes) + 2 * GapSeconds;
}

// Answers every request on the master end, paced as the line would.
class Device {
public:
    explicit Device(int master) : master_(master), thread_([this] { Run(); }) {}
    ~Device() {
        stop_ = true;
        thread_.join();
    }

private:
    void Run() {
        QByteArray pdu(2 + 2 * Registers, '\x11');
        pdu[0] = 3;
        pdu[1] = char(2 * Registers);
        const QByteArray answer = modbus::RtuFrame(1, pdu);
        std::string held;
        char buffer[512];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            timespec arrived{};
            ::clock_gettime(CLOCK_MONOTONIC, &arrived);
            held.append(buffer, size_t(n));
            while (held.size() >= RequestBytes) {
                held.erase(0, RequestBytes);
                const double wait = WireSeconds(RequestBytes) + GapSeconds + WireSeconds(AnswerBytes);
                timespec at = arrived;
                at.tv_nsec += long(wait * 1e9);
                at.tv_sec += at.tv_nsec / 1000000000;
                at.tv_nsec %= 1000000000;
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                ::write(master_, answer.constData(), size_t(answer.size()));
                ::clock_gettime(CLOCK_MONOTONIC, &arrived);
            }
        }
    }

    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A request for the registers, as a client sends it.
bool Send(int fd, uint16_t transaction) {
    const char pdu[] = {3, 0, 0, 0, char(Registers)};
    const QByteArray frame = modbus::TcpFrame(transaction, 1, QByteArrayView(pdu, sizeof pdu));
    return WriteAll(fd, frame.constData(), size_t(frame.size()), 5);
}

// Transactions per second over `seconds`, from clients that keep `depth` requests outstanding.
double Throughput(int port, Child &bridge, int clients, int depth, double seconds) {
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c)
        fds.push_back(ConnectClient(port, 10, bridge));
    std::vector<pollfd> polls;
    for (int fd : fds) {
        if (fd < 0)
            return NAN;
        for (int d = 0; d < depth; ++d)
            Send(fd, uint16_t(d));
        polls.push_back({fd, POLLIN, 0});
    }
    long answers = 0;
    auto start = Clock::now();
    bool counting = false;
    char answer[TcpAnswerBytes];
    while (SecondsSince(start) < seconds) {
        if (::poll(polls.data(), polls.size(), 2000) <= 0)
            return NAN;
        for (pollfd &p : polls) {
            if (!(p.revents & POLLIN))
                continue;
            if (!ReadExactly(p.fd, answer, sizeof answer, 5))
                return NAN;
            // The first answers fill the pipeline; counting starts once it runs steadily.
            if (!counting && ++answers == clients * depth) {
                counting = true;
                answers = 0;
                start = Clock::now();
            } else if (counting) {
                ++answers;
            }
            Send(p.fd, 1);
        }
    }
    const double elapsed = SecondsSince(start);
    for (int fd : fds)
        ::close(fd);
    return answers / elapsed;
}

// Each round trip of one client on a quiet line, less the wire's transaction time, in ms.
std::vector<double> AddedLatency(int port, Child &bridge, int trips) {
    std::vector<double> added;
    const int fd = ConnectClient(port, 10, bridge);
    if (fd < 0)
        return added;
    char answer[TcpAnswerBytes];
    for (int t = 0; t < trips; ++t) {
        const auto sent = Clock::now();
        if (!Send(fd, uint16_t(t)) ||
            !ReadExactly(fd, answer, sizeof answer, 5))
            break;
        added.push_back((SecondsSince(sent) - TransactionSeconds()) * 1000);
        Pause(5); // a quiet line before the next
    }
    ::close(fd);
    return added;
}

// The floor: each round trip of the same poll as RTU through the direct relay on another pty,
// less the wire's time (request, gap, answer: the relay waits for no gap), in ms.
std::vector<double> FloorLatency(const fs::path &relay, int trips) {
    std::vector<double> added;
    Pty pty;
    if (!pty.Open())
        return added;
    Device device(pty.master);
    const int port = FreeTcpPort();
    Child child;
    if (!child.Spawn({relay.string(), pty.slavePath, std::to_string(port)},
                     "/tmp/quaylink_modbus_bench_relay.err"))
        return added;
    const int fd = ConnectClient(port, 10, child);
    if (fd < 0)
        return added;
    const char pdu[] = {3, 0, 0, 0, char(Registers)};
    const QByteArray request = modbus::RtuFrame(1, QByteArrayView(pdu, sizeof pdu));
    const double wire = TransactionSeconds() - GapSeconds;
    char answer[AnswerBytes];
    for (int t = 0; t < trips; ++t) {
        const auto sent = Clock::now();
        if (!WriteAll(fd, request.constData(), size_t(request.size()), 5) ||
            !ReadExactly(fd, answer, sizeof answer, 5))
            break;
        added.push_back((SecondsSince(sent) - wire) * 1000);
        Pause(5);
    }
    ::close(fd);
    child.Stop();
    return added;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

std::string Load() {
    std::string load = ReadText("/proc/loadavg");
    return load.substr(0, load.find(' '));
}
} // namespace

int main(int argc, char **argv) {
    int rounds = 9, trips = 300;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (name == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (name == "--trips")
            trips = std::atoi(argv[i + 1]);
    }
    Pty pty;
    if (!pty.Open())
        return 1;
    const int port = FreeTcpPort();
    Child bridge;
    // The executable built beside this one.
    const fs::path quaylink = fs::canonical("/proc/self/exe").parent_path() / "quaylink";
    if (!bridge.Spawn({quaylink.string(), "--headless", "--modbus-gateway", "--serial",
                       pty.slavePath, "--tcp-port", std::to_string(port), "--baud", "115200"},
                      "/tmp/quaylink_modbus_bench.err") ||
        !bridge.WaitForLine("started", 10)) {
        std::fprintf(stderr, "the bridge did not start\n");
        return 1;
    }
    const double limit = 1 / TransactionSeconds();
    std::printf("# %s; load before: %s\n", MachineLine().c_str(), Load().c_str());
    std::printf("# wire limit: %.1f transactions/s (read %d registers, 115200 8E1)\n", limit,
                Registers);
    const fs::path relay = quaylink.parent_path() / "quaylink_direct_relay";
    std::vector<double> rates, p50s, p99s, floor50s, floor99s, net50s, net99s;
    Device device(pty.master);
    for (int r = 0; r < rounds; ++r) {
        const double rate = Throughput(port, bridge, 4, 2, seconds);
        const std::vector<double> added = AddedLatency(port, bridge, trips);
        const std::vector<double> floor = FloorLatency(relay, trips);
        rates.push_back(rate);
        p50s.push_back(Percentile(added, 0.5));
        p99s.push_back(Percentile(added, 0.99));
        floor50s.push_back(Percentile(floor, 0.5));
        floor99s.push_back(Percentile(floor, 0.99));
        net50s.push_back(p50s.back() - floor50s.back());
        net99s.push_back(p99s.back() - floor99s.back());
        std::printf("round %d: %.1f tx/s (%.3fx), beyond the wire p50 %.3f ms p99 %.3f ms "
                    "(direct relay %.3f / %.3f), load %s\n",
                    r + 1, rate, rate / limit, p50s.back(), p99s.back(), floor50s.back(),
                    floor99s.back(), Load().c_str());
        std::fflush(stdout);
    }
    const auto row = [](const char *name, const std::vector<double> &values) {
        const Summary s = Summarize(values);
        std::printf("| %s | %.3f (%.3f–%.3f) | |\n", name, s.median, s.min, s.max);
    };
    const Summary rate = Summarize(rates);
    std::printf("| transactions/s | %.1f (%.1f–%.1f) | %.3fx of %.1f |\n", rate.median, rate.min,
                rate.max, rate.median / limit, limit);
    row("gateway beyond the wire p50, ms", p50s);
    row("gateway beyond the wire p99, ms", p99s);
    row("direct relay beyond the wire p50, ms", floor50s);
    row("direct relay beyond the wire p99, ms", floor99s);
    row("added by the gateway p50, ms", net50s);
    row("added by the gateway p99, ms", net99s);
    std::printf("# load after: %s\n", Load().c_str());
    bridge.Stop();
    return 0;
}

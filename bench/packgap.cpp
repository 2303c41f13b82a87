// Measures packing by quiet time. First the timers it could use, alone in a Qt event loop: Qt's
// precise timer against the system's (TPreciseTimer), each armed again and again for the gap,
// and how late each expiry came. Then the real program: a writer on a pseudo-terminal sends
// frames in 2 to 4 pieces, with gaps inside a frame shorter than the packing gap and gaps between
// frames longer; a client reads on loopback as the bytes come, every read one piece. Reported:
// the frames that arrived as exactly one piece, and how long after the frame's last byte was
// written, beyond the gap, the piece was read.
//
// Usage: quaylink_pack_bench [--frames N] [--baud RATE] [--gap MS|auto] [--shots N]
//                            [--program PATH]
#include "benchkit.h"
#include "linesettings.h"
#include "precisetimer.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <random>
#include <sys/prctl.h>
#include <thread>

using namespace bench;
using namespace std::chrono;

namespace {
double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(std::ceil(p * values.size())) - 1);
    return values[at];
}

std::string LoadLine() {
    std::string load = ReadText("/proc/loadavg");
    return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

// How late each expiry of a timer armed for delay came, in microseconds.
template <class Arm>
std::vector<double> Lateness(int shots, nanoseconds delay, Arm arm, QObject *timer,
                             const char *expired) {
    std::vector<double> late;
    QEventLoop loop;
    QObject::connect(timer, expired, &loop, SLOT(quit()));
    for (int i = 0; i < shots; ++i) {
        const auto armed = Clock::now();
        arm(delay);
        loop.exec();
        late.push_back(duration<double, std::micro>(Clock::now() - armed - delay).count());
    }
    return late;
}

void PrintRow(const char *name, const std::vector<double> &values) {
    std::printf("| %-50s | %7.0f | %7.0f | %7.0f |\n", name, Percentile(values, 0.5),
                Percentile(values, 0.99), Percentile(values, 1.0));
}

struct Piece {
    size_t end; // offset in the stream just past the piece
    Clock::time_point read;
};

struct Frame {
    std::vector<std::string> pieces;
    std::vector<nanoseconds> pausesAfter;
    std::vector<Clock::time_point> written;
};

void PauseFor(nanoseconds pause) {
    timespec t{time_t(pause.count() / 1000000000), long(pause.count() % 1000000000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

// Qt's timer against the system's, in an event loop of the given kind, in a process of its own
// (Qt picks its event loop once per process).
void MeasureTimers(bool glib, int shots, nanoseconds gap, int argc, char **argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (glib)
            ::unsetenv("QT_NO_GLIB");
        else
            ::setenv("QT_NO_GLIB", "1", 1);
        QCoreApplication app(argc, argv);
        const std::string loop = QAbstractEventDispatcher::instance()->metaObject()->className();
        QTimer qtTimer;
        qtTimer.setSingleShot(true);
        qtTimer.setTimerType(Qt::PreciseTimer);
        PrintRow(("QTimer, Qt::PreciseTimer, " + loop).c_str(),
                 Lateness(
                     shots, gap, [&](nanoseconds d) { qtTimer.start(ceil<milliseconds>(d)); },
                     &qtTimer, SIGNAL(timeout())));
        TPreciseTimer fine;
        PrintRow(((fine.Fine() ? "TPreciseTimer (timerfd), " : "TPreciseTimer (Qt's), ") + loop)
                     .c_str(),
                 Lateness(
                     shots, gap, [&](nanoseconds d) { fine.Start(d); }, &fine,
                     SIGNAL(Expired())));
        std::fflush(stdout);
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
}
} // namespace

int main(int argc, char **argv) {
    int frames = 10000, shots = 10000, baud = 115200;
    std::string gapText = "auto";
    std::string program = QUAYLINK_PROGRAM;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--frames")
            frames = std::atoi(argv[i + 1]);
        else if (option == "--shots")
            shots = std::atoi(argv[i + 1]);
        else if (option == "--baud")
            baud = std::atoi(argv[i + 1]);
        else if (option == "--gap")
            gapText = argv[i + 1];
        else if (option == "--program")
            program = argv[i + 1];
    }
    TLineSettings line;
    line.baudRate = baud;
    const nanoseconds gap = gapText == "auto" ? nanoseconds(InterFrameGap(line))
                                              : nanoseconds(milliseconds(std::atoi(gapText.c_str())));
    std::printf("Machine: %s; load before: %s\n", MachineLine().c_str(), LoadLine().c_str());
    std::printf("Gap %.3f ms (--baud %d --pack-gap %s)\n\n",
                duration<double, std::milli>(gap).count(), baud, gapText.c_str());

    // The timers alone, in the event loop of a run without a window and in the window's.
    std::printf("Timer expiries, %d at the gap, lateness in us:\n\n", shots);
    std::printf("| %-50s | %7s | %7s | %7s |\n|---|---:|---:|---:|\n", "timer", "p50", "p99", "max");
    std::fflush(stdout);
    if (shots > 0) {
        MeasureTimers(false, shots, gap, argc, argv);
        MeasureTimers(true, shots, gap, argc, argv);
    }
    if (frames <= 0)
        return 0;
    // The writer's own sleeps as sharp as the system allows: its gaps are the experiment.
    ::prctl(PR_SET_TIMERSLACK, 1);

    // The program.
    std::mt19937 random(18);
    const auto uniform = [&](double low, double high) {
        return nanoseconds(int64_t(std::uniform_real_distribution<double>(low, high)(random) *
                                   double(gap.count())));
    };
    std::vector<Frame> plan(static_cast<size_t>(frames));
    size_t total = 0;
    for (Frame &frame : plan) {
        const int size = std::uniform_int_distribution<int>(8, 64)(random);
        const int count = std::uniform_int_distribution<int>(2, 4)(random);
        std::string bytes(size_t(size), 'x');
        for (char &c : bytes)
            c = char(std::uniform_int_distribution<int>('!', '~')(random));
        std::vector<int> cuts{0, size};
        while (int(cuts.size()) < count + 1) {
            const int cut = std::uniform_int_distribution<int>(1, size - 1)(random);
            if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end())
                cuts.push_back(cut);
        }
        std::sort(cuts.begin(), cuts.end());
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            frame.pieces.push_back(bytes.substr(size_t(cuts[i]), size_t(cuts[i + 1] - cuts[i])));
            // Inside a frame a tenth to half the gap; between frames two to three gaps.
            frame.pausesAfter.push_back(i + 2 < cuts.size() ? uniform(0.1, 0.5) : uniform(2, 3));
        }
        total += size_t(size);
    }

    Pty pty;
    if (!pty.Open()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    const int port = FreeTcpPort();
    Child bridge;
    const fs::path errors = fs::temp_directory_path() / "quaylink_pack_bench.err";
    if (!bridge.Spawn({program, "--headless", "--serial", pty.slavePath, "--tcp-port",
                       std::to_string(port), "--baud", std::to_string(baud), "--pack-gap",
                       gapText},
                      errors) ||
        !bridge.WaitForLine("connect to", 10)) {
        std::fprintf(stderr, "%s did not start: %s\n", program.c_str(),
                     Tail(ReadText(errors)).c_str());
        return 1;
    }
    const int client = ConnectClient(port, 10, bridge);
    if (client < 0 || !bridge.WaitForLine("Client connected", 10)) {
        std::fprintf(stderr, "no client admitted\n");
        return 1;
    }
    const auto cpuBefore = bridge.CpuNanoseconds();

    std::vector<Piece> pieces;
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        size_t got = 0;
        auto lastRead = Clock::now();
        while (got < total && (writing || SecondsSince(lastRead) < 5)) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            lastRead = Clock::now();
            got += size_t(n);
            pieces.push_back({got, lastRead});
        }
    });
    for (Frame &frame : plan)
        for (size_t i = 0; i < frame.pieces.size(); ++i) {
            const std::string &piece = frame.pieces[i];
            for (size_t put = 0; put < piece.size();) {
                const ssize_t n = ::write(pty.master, piece.data() + put, piece.size() - put);
                if (n > 0)
                    put += size_t(n);
            }
            frame.written.push_back(Clock::now());
            PauseFor(frame.pausesAfter[i]);
        }
    writing = false;
    reader.join();
    const auto cpuAfter = bridge.CpuNanoseconds();

    // A frame whose own pieces the writer spaced by a gap or more could not arrive whole; one
    // that followed the frame before within the gap could not arrive alone.
    size_t start = 0, whole = 0, honest = 0, wholeHonest = 0, pieceAt = 0, cut = 0;
    std::vector<double> beyondGap;
    Clock::time_point previousEnd{};
    for (const Frame &frame : plan) {
        size_t size = 0;
        bool fair = frame.written.front() - previousEnd > gap;
        for (size_t i = 0; i < frame.pieces.size(); ++i) {
            size += frame.pieces[i].size();
            if (i > 0 && frame.written[i] - frame.written[i - 1] >= gap)
                fair = false;
        }
        previousEnd = frame.written.back();
        const size_t end = start + size;
        while (pieceAt < pieces.size() && pieces[pieceAt].end <= start)
            ++pieceAt;
        const bool startsAlone = pieceAt == 0 ? start == 0 : pieces[pieceAt - 1].end == start;
        const bool alone =
            pieceAt < pieces.size() && pieces[pieceAt].end == end && startsAlone;
        // Not alone: cut inside (the piece ends before the frame does), or read with a neighbour.
        if (!alone && pieceAt < pieces.size() && pieces[pieceAt].end < end)
            ++cut;
        honest += fair;
        if (alone) {
            ++whole;
            wholeHonest += fair;
            beyondGap.push_back(
                duration<double, std::micro>(pieces[pieceAt].read - frame.written.back() - gap)
                    .count());
        }
        start = end;
    }
    std::printf("\nThe program (%s), %d frames of 8 to 64 bytes in 2 to 4 pieces:\n\n",
                program.c_str(), frames);
    std::printf("- frames read as exactly one piece: %zu (%.2f %%); of the %zu frames the writer "
                "spaced as planned: %.2f %%\n",
                whole, 100.0 * double(whole) / double(frames), honest,
                honest ? 100.0 * double(wholeHonest) / double(honest) : NAN);
    std::printf("- of the rest, cut inside: %zu; read together with a neighbour: %zu\n", cut,
                size_t(frames) - whole - cut);
    std::printf("- read after the frame's last write, beyond the gap: p50 %.0f us, p99 %.0f us, "
                "max %.0f us\n",
                Percentile(beyondGap, 0.5), Percentile(beyondGap, 0.99),
                Percentile(beyondGap, 1.0));
    if (cpuBefore && cpuAfter)
        std::printf("- the program's CPU time: %.2f s\n", double(*cpuAfter - *cpuBefore) / 1e9);
    std::printf("- load after: %s\n", LoadLine().c_str());
    ::close(client);
    return 0;
}

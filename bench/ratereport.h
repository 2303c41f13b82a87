// The real-rate benchmark's figures: one run's, the runs of a cell pooled, the table and the
// verdicts on Quaylink's targets as ratios to the peers of the same cell.
#pragma once

#include "ratework.h"

namespace bench::rate {

// What one run of one bridge program measured; `measured` once its window closed, `ok` when
// it also passed every check.
struct Figures {
    bool measured = false, ok = false;
    std::string failure;
    double userPct = NAN, systemPct = NAN, wakeupsPerSecond = NAN, preemptionsPerSecond = NAN;
    double peakRssKiB = NAN;
    std::vector<double> tripsUs; // sorted
    double pollsPerSecond = NAN;
    double rateHeld = NAN, worstLateMs = NAN, benchPct = NAN, loadAverage = NAN;

    double CpuPct() const { return userPct + systemPct; }
    // Picks the element at floor(count × fraction), clamped to the last one. With 200 sorted
    // trips, 0.5 gives index 100, 0.99 gives index 198, and 1 gives index 200, clamped to 199,
    // which is the maximum. With no trips the result is NaN.
    double Trip(double fraction) const {
        if (tripsUs.empty())
            return NAN;
        return tripsUs[std::min(tripsUs.size() - 1, size_t(double(tripsUs.size()) * fraction))];
    }
};

inline const char *LoadName(Load load) { return load == Load::Streaming ? "streaming" : "polling"; }

// The runs of every round pooled: rates averaged over equal windows, round trips merged, the
// highest memory and the worst pace kept.
inline Figures Pool(const std::vector<Figures> &runs) {
    Figures all;
    // A pool of no runs is not ok. Any failing run clears ok below, and only the first failure's
    // text is kept.
    all.ok = !runs.empty();
    double n = 0;
    // A NaN sum takes the first value as it is, so a field that no measured run filled stays NaN.
    auto add = [](double &sum, double value) { sum = std::isnan(sum) ? value : sum + value; };
    for (const Figures &f : runs) {
        all.ok &= f.ok;
        if (!f.ok && all.failure.empty())
            all.failure = f.failure;
        // Unmeasured runs pass on their failure but add no figures, and n counts only measured
        // runs, so the averages are over measured windows only.
        if (!f.measured)
            continue;
        all.measured = true;
        ++n;
        for (auto field : {&Figures::userPct, &Figures::systemPct, &Figures::wakeupsPerSecond,
                           &Figures::preemptionsPerSecond, &Figures::pollsPerSecond,
                           &Figures::benchPct, &Figures::loadAverage})
            add(all.*field, f.*field);
        // Memory keeps the highest run, rate held keeps the lowest (worst) run, and lateness keeps
        // the latest.
        all.peakRssKiB = std::isnan(all.peakRssKiB) ? f.peakRssKiB : std::max(all.peakRssKiB, f.peakRssKiB);
        all.rateHeld = std::isnan(all.rateHeld) ? f.rateHeld : std::min(all.rateHeld, f.rateHeld);
        all.worstLateMs = std::isnan(all.worstLateMs) ? f.worstLateMs : std::max(all.worstLateMs, f.worstLateMs);
        all.tripsUs.insert(all.tripsUs.end(), f.tripsUs.begin(), f.tripsUs.end());
    }
    // With no measured run n is 0, but these fields are still NaN and stay NaN. Otherwise, for
    // example, user 10 % and 14 % over two runs give 24 / 2 = 12 %.
    for (auto field : {&Figures::userPct, &Figures::systemPct, &Figures::wakeupsPerSecond,
                       &Figures::preemptionsPerSecond, &Figures::pollsPerSecond,
                       &Figures::benchPct, &Figures::loadAverage})
        all.*field /= n;
    // The merged trips must be sorted again because Trip indexes them by rank.
    std::sort(all.tripsUs.begin(), all.tripsUs.end());
    return all;
}

// One cell of the table: a number of ports, a baud rate and a load, with every bridge program's
// runs.
struct Cell {
    int ports = 0, baud = 0;
    Load load = Load::Streaming;
    std::vector<std::pair<std::string, std::vector<Figures>>> runs;

    // Finds the name's runs or appends an empty entry, so the order of first use becomes the order
    // of rows in the table.
    std::vector<Figures> &RunsOf(const std::string &name) {
        for (auto &[n, r] : runs)
            if (n == name)
                return r;
        return runs.emplace_back(name, std::vector<Figures>{}).second;
    }
    // Returns nothing when the name is absent and also when none of its runs was measured.
    std::optional<Figures> Of(const std::string &name) const {
        for (const auto &[n, r] : runs)
            if (n == name) {
                Figures f = Pool(r);
                if (f.measured)
                    return f;
            }
        return std::nullopt;
    }
};

inline std::string Triple(double a, double b, double c) {
    return Format("%.0f", a) + " / " + Format("%.0f", b) + " / " + Format("%.0f", c);
}

inline void PrintTable(const std::vector<Cell> &cells) {
    std::printf("| ports | baud | load | bridge | CPU user %% | CPU sys %% | CPU per port %% | "
                "wakeups/s | peak RSS MiB | polls/s | round trip p50 / p99 / max µs | added p50 / "
                "p99 / max µs | rate held %% | load avg |\n");
    std::printf("|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::string> failures;
    for (const Cell &cell : cells) {
        // The direct relay's pooled trips are the floor that the added latency of the other
        // bridges is measured against.
        const std::optional<Figures> direct = cell.Of("direct");
        for (const auto &[name, runs] : cell.runs) {
            const Figures f = Pool(runs);
            const std::string where = std::to_string(cell.ports) + " | " +
                                      std::to_string(cell.baud) + " | " + LoadName(cell.load) +
                                      " | " + name;
            // A run that measured but failed a check is still printed, with FAILED after its rate
            // column, and is also listed below the table.
            if (!f.ok)
                failures.push_back(std::to_string(cell.ports) + " ports, " +
                                   std::to_string(cell.baud) + " baud, " + LoadName(cell.load) +
                                   ", " + name + ": " + f.failure);
            if (!f.measured) {
                // The empty cells fill the row's remaining columns so the table stays aligned.
                std::printf("| %s | not measured: %s |||||||||\n", where.c_str(), f.failure.c_str());
                continue;
            }
            const bool polled = cell.load == Load::Polling;
            // Round trips exist only under polling, and rate held only under streaming; the other
            // load shows a dash.
            const std::string trip = polled ? Triple(f.Trip(0.5), f.Trip(0.99), f.Trip(1)) : "–";
            // Each percentile minus direct's at the same percentile, for example a p99 of 350 µs
            // against direct's 120 µs shows 230. The direct row itself shows a dash.
            const std::string added =
                polled && direct && name != "direct"
                    ? Triple(f.Trip(0.5) - direct->Trip(0.5), f.Trip(0.99) - direct->Trip(0.99),
                             f.Trip(1) - direct->Trip(1))
                    : "–";
            const std::string pace = polled ? "–" : Format("%.1f", 100 * f.rateHeld);
            // Peak RSS is converted from KiB to MiB, and CPU per port divides user plus system by
            // the cell's port count.
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s%s | %s |\n", where.c_str(),
                        Format("%.1f", f.userPct).c_str(), Format("%.1f", f.systemPct).c_str(),
                        Format("%.2f", f.CpuPct() / cell.ports).c_str(),
                        Format("%.0f", f.wakeupsPerSecond).c_str(),
                        Format("%.1f", f.peakRssKiB / 1024).c_str(),
                        polled ? Format("%.0f", f.pollsPerSecond).c_str() : "–", trip.c_str(),
                        added.c_str(), pace.c_str(), f.ok ? "" : " FAILED",
                        Format("%.1f", f.loadAverage).c_str());
        }
    }
    for (const std::string &failure : failures)
        std::printf("\nFAILED: %s", failure.c_str());
    if (!failures.empty())
        std::printf("\n");
}

inline void PrintTargets(const std::vector<Cell> &cells) {
    std::printf("\nQuaylink's targets\n\n");
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    for (const Cell &cell : cells) {
        const std::optional<Figures> q = cell.Of("quaylink");
        if (!q)
            continue;
        std::printf("- %d ports, %d baud, %s:", cell.ports, cell.baud, LoadName(cell.load));
        // A poll follows the answer, so a slower bridge is polled less: per poll is the fair
        // comparison there.
        const bool polled = cell.load == Load::Polling;
        for (const char *peer : {"ser2net", "ser2net-tuned", "socat"})
            if (const std::optional<Figures> p = cell.Of(peer)) {
                // The ratio is Quaylink's CPU over the peer's, and the target is met at 0.5 or
                // below. A peer that failed its own checks is marked as having fallen behind.
                std::printf(" CPU <= 0.5 x %s (%.2f x%s", peer, q->CpuPct() / p->CpuPct(),
                            p->ok ? "" : ", which fell behind");
                if (polled)
                    std::printf("; per poll %.2f x", (q->CpuPct() / q->pollsPerSecond) /
                                                         (p->CpuPct() / p->pollsPerSecond));
                std::printf("): %s;", verdict(q->CpuPct() <= 0.5 * p->CpuPct()));
            }
        const std::optional<Figures> direct = cell.Of("direct");
        if (polled && direct) {
            // Quaylink's p99 minus the direct relay's p99, against a fixed 200 µs target.
            const double added = q->Trip(0.99) - direct->Trip(0.99);
            std::printf(" added p99 <= 200 µs (%.0f): %s;", added, verdict(added <= 200));
            for (const char *peer : {"ser2net", "ser2net-tuned"})
                if (const std::optional<Figures> p = cell.Of(peer))
                    std::printf(" added p99 <= %s's (%.0f): %s;", peer,
                                p->Trip(0.99) - direct->Trip(0.99),
                                verdict(q->Trip(0.99) <= p->Trip(0.99)));
        }
        // The memory target is checked only in 32-port cells; 16 MiB is 16384 KiB.
        if (cell.ports == 32)
            std::printf(" peak RSS <= 16 MiB (%.1f): %s;", q->peakRssKiB / 1024,
                        verdict(q->peakRssKiB <= 16 * 1024));
        std::printf("\n");
    }
}

} // namespace bench::rate

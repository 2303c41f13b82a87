#pragma once

#include <QtGlobal>

#include <deque>
#include <vector>

// The bytes a bridge moved each way over the last minutes, from the running totals its tick
// samples. The tick rests while nothing needs it, so seconds without a sample are filled in when
// someone asks: totals that did not move were a quiet time, totals that moved are spread evenly
// over the gap. Times are milliseconds of a monotonic clock.
class TRateHistory {
public:
    static constexpr qint64 KeptMs = 5 * 60 * 1000;

    struct TTotals {
        qint64 lineToClient = 0;
        qint64 clientToLine = 0;
        bool operator==(const TTotals &) const = default;
    };
    struct TRate {
        double lineToClient = 0;
        double clientToLine = 0;
    };

    // The totals as they are at nowMs; the first sample is where the history begins.
    void Sample(qint64 nowMs, TTotals totals);
    // Bytes per second each way over the windowMs before nowMs, with totals the figures at nowMs.
    TRate Rate(qint64 nowMs, TTotals totals, qint64 windowMs) const;
    // Bytes per second in each of `steps` spans of stepMs ending at nowMs, oldest first.
    std::vector<TRate> Series(qint64 nowMs, TTotals totals, qint64 stepMs, int steps) const;
    // The totals moved between the last two samples.
    bool Moving() const;
    // Monotonic milliseconds, as the samples take them.
    static qint64 NowMs();

private:
    struct TPoint {
        qint64 timeMs;
        TTotals totals;
    };
    // The totals at timeMs, between the samples around it (after the last one: towards now).
    TRate At(qint64 timeMs, qint64 nowMs, TTotals totals) const;

    std::deque<TPoint> samples_;
};

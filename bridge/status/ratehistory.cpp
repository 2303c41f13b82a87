/*
 * Keeps samples of (time, totals) in a deque in rising time order and answers rate questions from
 * them. Sample drops times that do not advance, folds a run of equal totals into its two ends and
 * trims to KeptMs. At interpolates totals at any time, with the caller's totals standing at nowMs.
 * Series takes differences of At at step boundaries, and Rate is Series with a single step.
 */
#include "ratehistory.h"

#include <chrono>

#include <algorithm>

qint64 TRateHistory::NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TRateHistory::Sample(qint64 nowMs, TTotals totals) {
    // Times in the deque therefore strictly increase, which the upper_bound search in At relies
    // on.
    if (!samples_.empty() && nowMs <= samples_.back().timeMs)
        return;
    // A quiet stretch needs only its two ends: the later end moves on with the time.
    const auto n = samples_.size();
    // For example, with samples at 1000 and 2000 both holding totals T, Sample(3000, T) moves the
    // second sample to 3000 instead of adding a third.
    if (n >= 2 && samples_[n - 1].totals == totals && samples_[n - 2].totals == totals) {
        samples_.back().timeMs = nowMs;
        return;
    }
    samples_.push_back({nowMs, totals});
    // One sample at or before the oldest time asked about stays, as the start of that span.
    while (samples_.size() >= 2 && samples_[1].timeMs <= nowMs - KeptMs)
        samples_.pop_front();
}

bool TRateHistory::Moving() const {
    const auto n = samples_.size();
    return n >= 2 && !(samples_[n - 1].totals == samples_[n - 2].totals);
}

TRateHistory::TRate TRateHistory::At(qint64 timeMs, qint64 nowMs, TTotals totals) const {
    const auto value = [](const TTotals &t) {
        return TRate{double(t.lineToClient), double(t.clientToLine)};
    };
    if (samples_.empty() || timeMs >= nowMs)
        return value(totals);
    const auto after = std::upper_bound(samples_.begin(), samples_.end(), timeMs,
                                        [](qint64 t, const TPoint &p) { return t < p.timeMs; });
    // Before the first sample the history's first totals are used, so no bytes are counted before
    // the history began.
    if (after == samples_.begin())
        return value(samples_.front().totals);
    const TPoint &from = *std::prev(after);
    // Past the last sample, interpolation runs towards the totals given for nowMs.
    const TPoint to = after == samples_.end() ? TPoint{nowMs, totals} : *after;
    if (to.timeMs <= from.timeMs)
        return value(to.totals);
    // For example, from (1000 ms, 0 bytes) to (3000 ms, 400 bytes), a timeMs of 2000 gives a share
    // of 0.5 and 200 bytes.
    const double share = double(timeMs - from.timeMs) / double(to.timeMs - from.timeMs);
    const TRate a = value(from.totals), b = value(to.totals);
    return {a.lineToClient + (b.lineToClient - a.lineToClient) * share,
            a.clientToLine + (b.clientToLine - a.clientToLine) * share};
}

TRateHistory::TRate TRateHistory::Rate(qint64 nowMs, TTotals totals, qint64 windowMs) const {
    // A single step always yields one entry, so front() exists.
    const std::vector<TRate> one = Series(nowMs, totals, windowMs, 1);
    return one.front();
}

std::vector<TRateHistory::TRate> TRateHistory::Series(qint64 nowMs, TTotals totals, qint64 stepMs,
                                                      int steps) const {
    std::vector<TRate> rates;
    rates.reserve(std::max(steps, 0));
    const double seconds = double(stepMs) / 1000.0;
    TRate start = At(nowMs - stepMs * steps, nowMs, totals);
    for (int step = steps - 1; step >= 0; --step) {
        const TRate end = At(nowMs - stepMs * step, nowMs, totals);
        // Falling totals are clamped to zero. With stepMs 1000 and steps 3, the boundaries are
        // now-3000, now-2000, now-1000 and now, which give three rates, oldest first.
        rates.push_back({std::max(0.0, end.lineToClient - start.lineToClient) / seconds,
                         std::max(0.0, end.clientToLine - start.clientToLine) / seconds});
        start = end;
    }
    return rates;
}

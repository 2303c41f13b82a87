/*
 * Ends a half-closed client once the line has been quiet QuietMs with nothing pending, or at MaxMs
 * after Begin, whichever comes first. A single-shot timer rechecks, and stops for good once closed
 * reports false.
 */
#include "halfclose.h"

#include <algorithm>

THalfCloseWatch::THalfCloseWatch(std::function<bool()> closed, std::function<bool()> pending,
                                 std::function<void()> end)
    : closed_(std::move(closed)), pending_(std::move(pending)), end_(std::move(end)) {
    check_.setSingleShot(true);
    connect(&check_, &QTimer::timeout, this, &THalfCloseWatch::Check);
}

void THalfCloseWatch::Begin() {
    sinceLineTalked_.start();
    limit_.setRemainingTime(MaxMs);
    check_.start(QuietMs);
}

void THalfCloseWatch::Check() {
    if (!closed_())
        return;
    const qint64 quietMs = sinceLineTalked_.elapsed();
    if ((quietMs >= QuietMs && !pending_()) || limit_.hasExpired()) {
        end_();
        return;
    }
    // Bytes still queued for the client are given a little longer to go, up to the limit.
    constexpr qint64 QueuedRecheckMs = 50;
    // Example: checked 200 ms after the line last talked, it waits 300 ms more; once quiet but
    // still pending, it rechecks every 50 ms, never past the limit.
    const qint64 waitMs = quietMs < QuietMs ? QuietMs - quietMs : QueuedRecheckMs;
    check_.start(int(std::min(waitMs, limit_.remainingTime())));
}

#pragma once

#include "linesettings.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>
#include <deque>

// What the echo filter has done since it was made.
struct TEchoCounters {
    // Echoed bytes taken out of what the line sent; writes whose echo differed from them (the
    // differing bytes were passed on); writes whose echo had not come back whole in time.
    qint64 echoed = 0;
    qint64 mismatches = 0;
    qint64 timeouts = 0;
};

// Takes the echo of what the bridge wrote out of what the line sends (a two-wire bus whose
// adapter hears itself): exactly the bytes written, in order, as long as they come back within
// their time on the line and a slack; everything else passes.
class TEchoSuppressor {
public:
    using Clock = std::chrono::steady_clock;
    // What comes on top of the line time: scheduling, and a USB adapter's latency timer (16 ms
    // by default) holding the echo back.
    static constexpr std::chrono::milliseconds DefaultSlack{40};
    // Bytes written whose echo is awaited at most; beyond it the oldest writes are given up.
    static constexpr qsizetype MaxAwaitedBytes = 1024 * 1024;

    explicit TEchoSuppressor(const TLineSettings &line = {},
                             std::chrono::milliseconds slack = DefaultSlack);

    // The line's settings, for the time a character takes.
    void SetLine(const TLineSettings &line) { line_ = line; }
    // Bytes handed to the line at that time: their echo is awaited once the line has carried the
    // bytes written before them.
    void Sent(QByteArrayView bytes, Clock::time_point at);
    // What the line sent at that time, less the echo.
    QByteArray Filter(QByteArrayView bytes, Clock::time_point at);
    // Forgets every awaited echo, as when the port is closed or purged.
    void Clear();

    // Echo bytes still awaited.
    qsizetype Awaited() const { return awaited_; }
    const TEchoCounters &Counters() const { return counters_; }

private:
    struct TWrite {
        QByteArray bytes;
        qsizetype matched = 0;
        // The echo must be whole by then.
        Clock::time_point deadline;
    };
    std::chrono::nanoseconds CharacterTime() const;
    void Expire(Clock::time_point now);
    void DropFront();

    TLineSettings line_;
    std::chrono::milliseconds slack_;
    std::deque<TWrite> writes_;
    qsizetype awaited_ = 0;
    // When the line will have carried every byte written so far.
    Clock::time_point lineFreeAt_{};
    TEchoCounters counters_;
};

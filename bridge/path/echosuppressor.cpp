#include "echosuppressor.h"

#include <algorithm>

using namespace std::chrono;

TEchoSuppressor::TEchoSuppressor(const TLineSettings &line, milliseconds slack)
    : line_(line), slack_(slack) {}

nanoseconds TEchoSuppressor::CharacterTime() const {
    if (line_.baudRate <= 0)
        return nanoseconds{0};
    // Half bits over twice the rate, rounded up: never early.
    const qint64 numerator = CharacterHalfBits(line_) * 1'000'000'000;
    const qint64 denominator = 2 * qint64(line_.baudRate);
    return nanoseconds{(numerator + denominator - 1) / denominator};
}

void TEchoSuppressor::Sent(QByteArrayView bytes, Clock::time_point at) {
    if (bytes.isEmpty())
        return;
    // Bytes queued behind earlier ones go out when those have.
    lineFreeAt_ = std::max(lineFreeAt_, at) + bytes.size() * CharacterTime();
    writes_.push_back({bytes.toByteArray(), 0, lineFreeAt_ + slack_});
    awaited_ += bytes.size();
    while (awaited_ > MaxAwaitedBytes && writes_.size() > 1) {
        ++counters_.timeouts;
        DropFront();
    }
}

void TEchoSuppressor::DropFront() {
    awaited_ -= writes_.front().bytes.size() - writes_.front().matched;
    writes_.pop_front();
}

void TEchoSuppressor::Expire(Clock::time_point now) {
    while (!writes_.empty() && writes_.front().deadline < now) {
        ++counters_.timeouts;
        DropFront();
    }
}

QByteArray TEchoSuppressor::Filter(QByteArrayView bytes, Clock::time_point at) {
    Expire(at);
    if (writes_.empty())
        return bytes.toByteArray();
    QByteArray kept;
    for (const char byte : bytes) {
        bool echo = false;
        while (!writes_.empty()) {
            TWrite &write = writes_.front();
            if (write.bytes[write.matched] == byte) {
                echo = true;
                --awaited_;
                if (++write.matched == write.bytes.size())
                    writes_.pop_front();
                break;
            }
            // The echo of this write went wrong from here: it is awaited no further, and the
            // byte may be the next write's echo, whose start follows a lost tail.
            ++counters_.mismatches;
            DropFront();
        }
        if (echo)
            ++counters_.echoed;
        else
            kept.append(byte);
    }
    return kept;
}

void TEchoSuppressor::Clear() {
    writes_.clear();
    awaited_ = 0;
    lineFreeAt_ = {};
}

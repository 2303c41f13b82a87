#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// What the fuzz targets share: a check that stops the run where a property fails, and the cutting
// of one input into the chunks a socket might deliver.

// A failed property is a fault like a crash: the fuzzer keeps the input that caused it.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Cuts a stream into chunks of 1 to 64 bytes, the lengths drawn from a seed the input gives, so
// that the fuzzer explores where a peer's bytes are split as well as what they are.
class TChunks {
public:
    TChunks(QByteArrayView stream, std::uint64_t seed) : stream_(stream), seed_(seed | 1) {}

    // The next chunk; empty once the stream is used up.
    QByteArrayView Next() {
        // xorshift64: cheap, and the same seed always gives the same cuts.
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        const qsizetype length = qMin<qsizetype>(1 + qsizetype(seed_ % 64), stream_.size() - at_);
        const QByteArrayView chunk = stream_.sliced(at_, length);
        at_ += length;
        return chunk;
    }

private:
    QByteArrayView stream_;
    std::uint64_t seed_;
    qsizetype at_ = 0;
};

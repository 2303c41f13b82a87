#include "telnetspans.h"

#include <QtEndian>

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define QUAYLINK_TELNET_SHUFFLES 1
#include <immintrin.h>
#endif

namespace {
constexpr unsigned char Iac = 0xFF;
constexpr long WordBytes = 8;

// Where the first 0xFF of the eight bytes at at lies (0 to 7), or WordBytes when there is none.
int FirstIac(const char *at) {
    quint64 word;
    std::memcpy(&word, at, WordBytes);
    // In the bytes turned around, a 0xFF is a zero byte: subtracting 1 from each byte borrows
    // into the high bit of the first zero one (bytes above it may be flagged too; they are not
    // looked at).
    const quint64 inverted = ~qFromLittleEndian(word);
    const quint64 iacs = (inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull;
    return iacs == 0 ? int(WordBytes) : std::countr_zero(iacs) / 8;
}

#ifdef QUAYLINK_TELNET_SHUFFLES
// One step of a shuffle: which of eight input bytes goes to each of sixteen output places
// (0x80: none), and how many output bytes are good.
struct Shuffle {
    alignas(16) std::array<unsigned char, 16> lanes{};
    unsigned char produced = 0;
};

// By the 0xFF places of eight bytes (bit i for byte i): each byte once, each 0xFF twice.
constexpr std::array<Shuffle, 256> MakeDoubling() {
    std::array<Shuffle, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        Shuffle &step = table[mask];
        unsigned out = 0;
        for (unsigned i = 0; i < 8; ++i) {
            step.lanes[out++] = static_cast<unsigned char>(i);
            if (mask >> i & 1)
                step.lanes[out++] = static_cast<unsigned char>(i);
        }
        step.produced = static_cast<unsigned char>(out);
        for (; out < 16; ++out)
            step.lanes[out] = 0x80;
    }
    return table;
}

// By the bytes of eight to drop (bit i for byte i): the others, in order.
constexpr std::array<Shuffle, 256> MakeCompaction() {
    std::array<Shuffle, 256> table{};
    for (unsigned drop = 0; drop < 256; ++drop) {
        Shuffle &step = table[drop];
        unsigned out = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (!(drop >> i & 1))
                step.lanes[out++] = static_cast<unsigned char>(i);
        step.produced = static_cast<unsigned char>(out);
        for (; out < 16; ++out)
            step.lanes[out] = 0x80;
    }
    return table;
}

constexpr std::array<Shuffle, 256> Doubling = MakeDoubling();
constexpr std::array<Shuffle, 256> Compaction = MakeCompaction();

bool HasShuffles() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

__m128i Lanes(const Shuffle &step) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(step.lanes.data()));
}

// Eight bytes a step, each written as sixteen (the room is there: twice the input).
__attribute__((target("ssse3"))) void DoubleShuffled(const char *&at, const char *end,
                                                     char *&to) {
    const __m128i iac = _mm_set1_epi8(char(Iac));
    while (end - at >= 8) {
        const __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(at));
        const Shuffle &step = Doubling[_mm_movemask_epi8(_mm_cmpeq_epi8(in, iac)) & 0xFF];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(in, Lanes(step)));
        to += step.produced;
        at += 8;
    }
}

// Where a block of 64 bytes (bit i for byte i, iacs its IAC places, every run of them whole)
// has the second IAC of each pair, and the byte after an IAC left over: a command.
struct Pairs {
    quint64 seconds = 0;
    quint64 commands = 0;
};
Pairs PairsOf(quint64 iacs) {
    // Runs are paired from their start: in a run that starts at an even place the seconds are
    // the odd places, and the other way round. Adding a run's start bit to the run carries
    // through it to the place after its end, where an odd length shows as a change of parity.
    constexpr quint64 Even = 0x5555555555555555ull;
    const quint64 starts = iacs & ~(iacs << 1);
    const quint64 evenCarries = iacs + (starts & Even);
    const quint64 oddCarries = iacs + (starts & ~Even);
    const quint64 evenRuns = iacs & ~evenCarries;
    const quint64 oddRuns = iacs ^ evenRuns;
    return {(evenRuns & ~Even) | (oddRuns & Even),
            (evenCarries & ~iacs & ~Even) | (oddCarries & ~iacs & Even)};
}

// Blocks of 64 bytes: their IAC places, the pairs among them, then the data eight bytes a step.
// A run of IAC at the block's end waits for the next block, which starts with it, so that every
// run is seen whole. Each step writes sixteen bytes; the input is 72 bytes ahead, so the room is
// there.
__attribute__((target("ssse3"))) void UndoubleShuffled(const char *&at, const char *end,
                                                       char *&to) {
    const __m128i iac = _mm_set1_epi8(char(Iac));
    while (end - at >= 72) {
        quint64 iacs = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16 * i));
            iacs |= quint64(quint16(_mm_movemask_epi8(_mm_cmpeq_epi8(in, iac)))) << (16 * i);
        }
        int limit = 64;
        if (iacs >> 63 && ~iacs != 0) {
            limit = 64 - std::countl_one(iacs);
            iacs &= (quint64(1) << limit) - 1;
        }
        const Pairs pairs = PairsOf(iacs);
        // A command ends the data at the IAC before it.
        const bool stopped = pairs.commands != 0;
        if (stopped)
            limit = std::countr_zero(pairs.commands) - 1;
        const quint64 drop = limit == 64 ? pairs.seconds
                                         : pairs.seconds | ~((quint64(1) << limit) - 1);
        for (int group = 0; group * 8 < limit; ++group) {
            const __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(at + 8 * group));
            const Shuffle &step = Compaction[(drop >> (8 * group)) & 0xFF];
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(in, Lanes(step)));
            to += step.produced;
        }
        at += limit;
        if (stopped)
            return;
    }
}
#endif
} // namespace

namespace telnetspans {

void Double(const char *&at, const char *end, char *&to) {
#ifdef QUAYLINK_TELNET_SHUFFLES
    if (HasShuffles())
        return DoubleShuffled(at, end, to);
#endif
    // A word without 0xFF is copied whole; one with a 0xFF goes byte by byte.
    while (end - at >= WordBytes) {
        if (FirstIac(at) == WordBytes) {
            std::memcpy(to, at, WordBytes);
            to += WordBytes;
            at += WordBytes;
            continue;
        }
        for (const char *const wordEnd = at + WordBytes; at < wordEnd; ++at) {
            // Always writes the doubling byte; steps over it only after an IAC.
            to[0] = *at;
            to[1] = char(Iac);
            to += 1 + (static_cast<unsigned char>(*at) == Iac);
        }
    }
}

void Undouble(const char *&at, const char *end, char *&to) {
#ifdef QUAYLINK_TELNET_SHUFFLES
    if (HasShuffles()) {
        UndoubleShuffled(at, end, to);
        return;
    }
#endif
    // Up to the next IAC a word at a time; a doubled IAC is taken on the way.
    while (end - at >= WordBytes) {
        const int span = FirstIac(at);
        std::memcpy(to, at, WordBytes);
        to += span;
        at += span;
        if (span == WordBytes)
            continue;
        if (end - at < 2 || static_cast<unsigned char>(at[1]) != Iac)
            return;
        *to++ = char(Iac);
        at += 2;
    }
}

} // namespace telnetspans

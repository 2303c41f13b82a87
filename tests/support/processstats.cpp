/*
 * Measures this process through /proc and the CPU clock for leak and spin checks, and makes a
 * seeded byte stream that StreamChecker compares piece by piece while keeping only its offset.
 */
#include "processstats.h"

#include <QEventLoop>
#include <QTimer>

#include <QDir>
#include <QFile>

#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <ctime>

namespace processstats {

void IdleFor(int ms) {
    QEventLoop loop;
    // The timer quits the nested loop, so events are served in the meantime while the thread waits
    // instead of polling.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int OpenDescriptors() {
    // The listing itself holds one descriptor while it runs; it is counted every time alike.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

qint64 ResidentKiB() {
#if defined(__GLIBC__)
    // Freed memory the allocator still holds would hide or fake a trend: give it back first.
    ::malloc_trim(0);
#endif
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

double CpuSeconds() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

bool UnderSanitizers() { return qEnvironmentVariableIsSet("QUAYLINK_SANITIZED"); }

} // namespace processstats

namespace {
// Mixes a 64-bit value so that neighbouring word indexes give unrelated words.
quint64 Mix(quint64 x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}
} // namespace

QByteArray StreamBytes(qint64 offset, qsizetype size, quint64 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    char *out = bytes.data();
    quint64 word = 0;
    qint64 wordIndex = -1;
    for (qsizetype i = 0; i < size; ++i) {
        const qint64 at = offset + i;
        // Each 8-byte-aligned word is mixed once from its index and the seed shifted into the top
        // 16 bits; offset 13 uses word 1 and its byte 5.
        if (at / 8 != wordIndex) {
            wordIndex = at / 8;
            word = Mix(quint64(wordIndex) ^ (seed << 48));
        }
        // The byte modulo 255 plus 1 always lies in 1..255, so no NUL appears.
        out[i] = char(1 + (quint8(word >> (8 * (at % 8))) % 255));
    }
    return bytes;
}

void StreamChecker::Consume(const char *data, qsizetype size) {
    if (size <= 0)
        return;
    // Only the first mismatch is kept; after it, bytes are counted but no longer compared.
    if (firstMismatch_ < 0) {
        const QByteArray expected = StreamBytes(start_ + received_, size, seed_);
        if (std::memcmp(expected.constData(), data, size) != 0) {
            qsizetype at = 0;
            // memcmp found a difference, so this scan stops inside the piece.
            while (expected[at] == data[at])
                ++at;
            firstMismatch_ = start_ + received_ + at;
        }
    }
    received_ += size;
}

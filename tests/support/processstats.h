#pragma once

#include <QByteArray>
#include <QtGlobal>

// What this process holds, for checks that nothing leaks and nothing spins.
namespace processstats {

inline constexpr qint64 MiB = 1024 * 1024;

// Runs the event loop for a while without polling, so that the process's own CPU time stays
// what the code under test uses.
void IdleFor(int ms);
// Open file descriptors (entries of /proc/self/fd).
int OpenDescriptors();
// Resident memory (VmRSS), in KiB, once the allocator has returned the memory it holds free.
qint64 ResidentKiB();
// CPU time the process has used so far, user and system, in seconds.
double CpuSeconds();
// True when the tests run under AddressSanitizer (the CI sets QUAYLINK_SANITIZED): heavy cases
// then move less data, and memory figures are the sanitizer's, not ours.
bool UnderSanitizers();

} // namespace processstats

// Bytes whose value depends only on their offset in the stream and the seed, never NUL, so that a
// piece received anywhere in the stream can be checked without keeping the stream.
QByteArray StreamBytes(qint64 offset, qsizetype size, quint64 seed);

// Checks bytes that arrive in order against the stream of a seed, from the given offset on.
class StreamChecker {
public:
    explicit StreamChecker(quint64 seed, qint64 offset = 0) : seed_(seed), start_(offset) {}
    void Consume(const char *data, qsizetype size);
    qint64 Received() const { return received_; }
    // The offset in the stream of the next byte expected.
    qint64 Offset() const { return start_ + received_; }
    // Offset of the first byte that differs from the stream; -1 while all matched.
    qint64 FirstMismatch() const { return firstMismatch_; }

private:
    quint64 seed_;
    qint64 start_;
    qint64 received_ = 0;
    qint64 firstMismatch_ = -1;
};

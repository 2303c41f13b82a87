/*
 * Keeps the last bytes in a ring. head_ marks where the next byte goes and size_ how many bytes
 * are valid, so Keep overwrites the oldest bytes and Contents unrolls the ring from head_ minus
 * size_.
 */
#include "backlog.h"

#include <algorithm>
#include <cstring>

// The capacity is at least one, so the modulo in Keep and Contents never divides by zero.
TBacklog::TBacklog(qint64 capacity) : ring_(qsizetype(std::max<qint64>(capacity, 1)), '\0') {}

void TBacklog::Keep(const QByteArray &data) {
    const qint64 capacity = ring_.size();
    // Of a chunk larger than the ring only its end survives.
    const char *from = data.constData();
    qint64 count = data.size();
    if (count > capacity) {
        from += count - capacity;
        count = capacity;
    }
    // Example: capacity 8, head 6, count 4 copies 2 bytes to the end and 2 to the front, and head
    // becomes 2.
    const qint64 first = std::min(count, capacity - head_);
    std::memcpy(ring_.data() + head_, from, size_t(first));
    std::memcpy(ring_.data(), from + first, size_t(count - first));
    head_ = (head_ + count) % capacity;
    size_ = std::min(capacity, size_ + count);
}

QByteArray TBacklog::Contents() const {
    const qint64 capacity = ring_.size();
    const qint64 start = (head_ - size_ + capacity) % capacity;
    QByteArray out;
    out.reserve(qsizetype(size_));
    const qint64 first = std::min(size_, capacity - start);
    out.append(ring_.constData() + start, qsizetype(first));
    out.append(ring_.constData(), qsizetype(size_ - first));
    return out;
}

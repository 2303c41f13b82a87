#include "packer.h"

#include <algorithm>

using namespace std::chrono;

TPacker::TPacker(const TPackSettings &settings, const TLineSettings &line, TDeliver deliver,
                 QObject *parent)
    : QObject(parent), settings_(settings), line_(line), deliver_(std::move(deliver)) {
    connect(&timer_, &TPreciseTimer::Expired, this, &TPacker::Expire);
}

microseconds TPacker::Gap() const {
    return settings_.gapAuto ? InterFrameGap(line_) : settings_.gap;
}

microseconds TPacker::HoldLimit() const {
    return std::max<microseconds>(HoldLimitMin, 2 * Gap());
}

void TPacker::Take(const QByteArray &chunk) {
    const TClock::time_point now = TClock::now();
    if (held_.isEmpty()) {
        firstArrival_ = now;
        held_ = chunk;
    } else {
        held_.append(chunk);
    }
    lastArrival_ = now;
    // Cut before delivering: a delivery may end the client, and with it take what is held.
    const QList<QByteArray> pieces = CutPieces();
    // A running timer is left alone: when it expires it looks at the latest arrival. So a
    // stream costs one arming per gap, not one per chunk.
    if (!held_.isEmpty() && !timer_.IsActive())
        timer_.Start(std::min<nanoseconds>(Gap().count() > 0 ? Gap() : HoldLimit(), HoldLimit()));
    for (const QByteArray &piece : pieces)
        deliver_(piece);
}

QList<QByteArray> TPacker::CutPieces() {
    const qint64 longest = settings_.max > 0 ? std::min(settings_.max, HeldMaxBytes) : HeldMaxBytes;
    const QByteArray &delimiter = settings_.delimiter;
    QList<QByteArray> pieces;
    qsizetype start = 0;
    for (;;) {
        const qsizetype rest = held_.size() - start;
        qsizetype end = -1;
        if (!delimiter.isEmpty()) {
            const qsizetype found = held_.indexOf(delimiter, std::max(start, searchFrom_));
            if (found >= 0 && found + delimiter.size() - start <= longest)
                end = found + delimiter.size();
            // Past the last place the delimiter can begin there is none.
            searchFrom_ = found >= 0 ? found : held_.size() - delimiter.size() + 1;
        }
        if (end < 0 && rest >= longest)
            end = start + longest;
        if (end < 0)
            break;
        pieces.append(held_.mid(start, end - start));
        start = end;
        searchFrom_ = std::max(searchFrom_, start);
    }
    if (start > 0) {
        held_.remove(0, start);
        searchFrom_ = std::max<qsizetype>(searchFrom_ - start, 0);
        if (!held_.isEmpty())
            firstArrival_ = lastArrival_;
    }
    return pieces;
}

void TPacker::SetInputWaiting(std::function<bool()> waiting) {
    // Only a quiet time can cut a frame too early; the hold limit has no frame to keep whole.
    timer_.SetPutOff([this, waiting = std::move(waiting)] { return Gap().count() > 0 && waiting(); });
}

QByteArray TPacker::TakeHeld() {
    timer_.Stop();
    searchFrom_ = 0;
    return std::exchange(held_, QByteArray());
}

void TPacker::Expire() {
    if (held_.isEmpty())
        return;
    const TClock::time_point limit = firstArrival_ + HoldLimit();
    const TClock::time_point due =
        Gap().count() > 0 ? std::min(lastArrival_ + Gap(), limit) : limit;
    const TClock::time_point now = TClock::now();
    if (now < due) {
        timer_.Start(due - now);
        return;
    }
    deliver_(TakeHeld());
}

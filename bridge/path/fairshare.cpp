#include "fairshare.h"

#include <algorithm>

bool TFairShare::Defer(TWay &way, qint64 waiting) {
    if (way.queued)
        return true;
    if (waiting <= BatchBytes)
        return false;
    way.queued = true;
    queue_.push_back(&way);
    if (!roundPosted_) {
        roundPosted_ = true;
        QMetaObject::invokeMethod(this, &TFairShare::Round, Qt::QueuedConnection);
    }
    return true;
}

void TFairShare::Forget(TWay &way) {
    if (!way.queued)
        return;
    way.queued = false;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &way), queue_.end());
}

void TFairShare::Round() {
    roundPosted_ = false;
    // Posted events that come during this round wait for the next turn of the loop, which
    // first looks at every socket and device again.
    for (qint64 budget = RoundBytes; budget > 0 && !queue_.empty(); budget -= SliceBytes) {
        TWay *way = queue_.front();
        queue_.pop_front();
        way->queued = false;
        if (way->run(SliceBytes) && !way->queued) {
            way->queued = true;
            queue_.push_back(way);
        }
    }
    if (!queue_.empty() && !roundPosted_) {
        roundPosted_ = true;
        QMetaObject::invokeMethod(this, &TFairShare::Round, Qt::QueuedConnection);
    }
}

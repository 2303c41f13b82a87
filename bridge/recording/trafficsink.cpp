/*
 * Fans relayed traffic out to the attached sinks. Pass and Drop each build one chunk stamped with
 * a single time, and Hand gives that same chunk to every sink. Empty bytes and non-positive drop
 * counts make no chunk at all, and Attach ignores a null sink or one already attached.
 */
#include "trafficsink.h"

#include <QDateTime>

void TTrafficTap::Attach(TTrafficSink *sink) {
    if (sink && !sinks_.contains(sink))
        sinks_.append(sink);
}

void TTrafficTap::Detach(TTrafficSink *sink) { sinks_.removeAll(sink); }

void TTrafficTap::Pass(TTrafficDirection direction, const QByteArray &bytes) {
    if (!bytes.isEmpty())
        Hand({QDateTime::currentMSecsSinceEpoch(), direction, bytes, TTrafficDrop::None, 0});
}

void TTrafficTap::Drop(TTrafficDirection direction, TTrafficDrop reason, qint64 count) {
    if (count > 0)
        Hand({QDateTime::currentMSecsSinceEpoch(), direction, {}, reason, count});
}

void TTrafficTap::LineBreak() {
    const qint64 timeMs = QDateTime::currentMSecsSinceEpoch();
    // Copied for the reason Hand gives. A sink attached during the loop is not told of this break
    // and waits for the next call.
    const QList<TTrafficSink *> sinks = sinks_;
    for (TTrafficSink *sink : sinks)
        if (sinks_.contains(sink))
            sink->LineBreak(timeMs);
}

void TTrafficTap::Hand(const TTrafficChunk &chunk) {
    // A sink may detach itself (or another) while it is handed the chunk.
    const QList<TTrafficSink *> sinks = sinks_;
    for (TTrafficSink *sink : sinks)
        if (sinks_.contains(sink))
            sink->Traffic(chunk);
}

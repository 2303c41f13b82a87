#pragma once

// Room recording/: what records traffic (the tap and its sinks: capture file, console log).

#include <QByteArray>
#include <QList>

// Which way bytes went through the bridge.
enum class TTrafficDirection { LineToClient, ClientToLine };

// Why bytes did not reach the other side.
enum class TTrafficDrop {
    None,
    LineNul,    // NUL bytes the serial port dropped from what the line sent
    SlowClient, // a client that reads too slowly had no room left for them
    NoClient,   // read from the line while no client was admitted
};

// One chunk as the bridge moved it: the bytes that passed, or a mark for bytes that were dropped.
struct TTrafficChunk {
    qint64 timeMs = 0; // when it passed, in milliseconds since 1970-01-01T00:00Z
    TTrafficDirection direction = TTrafficDirection::LineToClient;
    QByteArray bytes; // what passed; empty for a drop mark
    TTrafficDrop drop = TTrafficDrop::None;
    qint64 droppedBytes = 0;
};

// Something that watches the traffic (a capture file, the monitor window). It is called on the
// bridge's thread for every chunk while it is attached, so it must be quick: a sink that cannot
// keep up loses its own records, never the relay's bytes.
class TTrafficSink {
public:
    virtual ~TTrafficSink() = default;
    virtual void Traffic(const TTrafficChunk &chunk) = 0;
    // The line sent a break, after the chunks handed so far; timeMs as a chunk's.
    virtual void LineBreak(qint64 timeMs) { Q_UNUSED(timeMs); }
};

// The bridge's end of the sinks: hands each chunk, time-stamped once, to every attached sink.
// With none attached the relay only asks Active().
class TTrafficTap {
public:
    bool Active() const { return !sinks_.isEmpty(); }
    int SinkCount() const { return sinks_.size(); }
    void Attach(TTrafficSink *sink);
    void Detach(TTrafficSink *sink);

    void Pass(TTrafficDirection direction, const QByteArray &bytes);
    void Drop(TTrafficDirection direction, TTrafficDrop reason, qint64 count);
    void LineBreak();

private:
    void Hand(const TTrafficChunk &chunk);
    QList<TTrafficSink *> sinks_;
};

#pragma once

#include <QObject>

#include <deque>
#include <functional>

// Shares one event loop among the bridges of a process: a bridge with more bytes waiting than a
// small batch leaves them to the share, which moves them a slice at a time, taking the waiting
// bridges in turn and coming back to the loop after each round's budget, so that a bridge with a
// few bytes to move never waits behind another one's flood.
class TFairShare : public QObject {
    Q_OBJECT
public:
    // Bytes moved at once without waiting for a turn: a keystroke, a poll, a reply.
    static constexpr qint64 BatchBytes = 2048;
    // Bytes one turn moves, and the bytes moved between two looks at the event loop.
    static constexpr qint64 SliceBytes = 8 * 1024;
    static constexpr qint64 RoundBytes = 32 * 1024;

    // One way through one bridge. run moves up to budget bytes and says whether it moved some
    // and has more waiting; a way that cannot go on (no room ahead) returns false, and its own
    // events bring it back.
    struct TWay {
        std::function<bool(qint64 budget)> run;
        bool queued = false;
    };

    // True when the way must leave its waiting bytes to the share (it is queued, or has more
    // than a batch waiting, and is queued now); false when it may move them at once.
    bool Defer(TWay &way, qint64 waiting);
    // The way goes away: it takes no more turns.
    void Forget(TWay &way);

private:
    void Round();

    std::deque<TWay *> queue_;
    bool roundPosted_ = false;
};

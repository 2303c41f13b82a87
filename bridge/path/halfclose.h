#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

// Decides when a client that ended its side has had the line's answer: once the line has been
// quiet a while and nothing waits to go to it, or at the latest after a bound.
class THalfCloseWatch : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 QuietMs = 500;
    static constexpr qint64 MaxMs = 5000;

    // pending: bytes for the client still wait somewhere; end: let the client go. closed: the
    // client has ended its side (the watch is over when it has not).
    THalfCloseWatch(std::function<bool()> closed, std::function<bool()> pending,
                    std::function<void()> end);

    // The client ended its side now.
    void Begin();
    // The line sent the client something: its quiet starts again.
    void LineTalked() { sinceLineTalked_.start(); }

private:
    void Check();

    std::function<bool()> closed_, pending_;
    std::function<void()> end_;
    QTimer check_;
    QElapsedTimer sinceLineTalked_;
    QDeadlineTimer limit_;
};

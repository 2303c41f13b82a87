#pragma once

#include "processstats.h"
#include "testpty.h"

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include <limits>

// Writes the stream of a seed on a client as fast as TCP takes it, up to a limit, keeping no
// more than a few chunks in the socket's own buffer.
class ClientFeed : public QObject {
public:
    ClientFeed(QTcpSocket &client, quint64 seed, qint64 limit = std::numeric_limits<qint64>::max());
    void SetPaused(bool paused);
    qint64 Sent() const { return sent_; }

private:
    void Fill();
    QTcpSocket &client_;
    quint64 seed_;
    qint64 limit_;
    qint64 sent_ = 0;
    bool paused_ = false;
};

// Writes the stream of a seed into the line (the test's end of the pseudo-terminal) as fast as
// the program reads it, up to a limit.
class LineFeed {
public:
    LineFeed(TestPty &pty, quint64 seed, qint64 limit = std::numeric_limits<qint64>::max());
    ~LineFeed();
    void SetPaused(bool paused);
    // Bytes the line has taken.
    qint64 Sent() const { return sent_; }
    bool Failed() const { return failed_; }

private:
    void Fill();
    TestPty &pty_;
    quint64 seed_;
    qint64 limit_;
    qint64 sent_ = 0;
    QByteArray pending_;
    qsizetype pendingAt_ = 0;
    bool failed_ = false;
};

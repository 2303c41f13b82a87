/*
 * ClientFeed and LineFeed push StreamBytes of a seed's stream, each chunk starting at the count
 * already sent, so the receiver sees one unbroken stream. ClientFeed refills from the socket's
 * bytesWritten signal. LineFeed refills from the pty's writable callback, which it hooks and
 * unhooks as it pauses, ends or fails.
 */
#include "feeds.h"

namespace {
constexpr qsizetype Chunk = 64 * 1024;
}

ClientFeed::ClientFeed(QTcpSocket &client, quint64 seed, qint64 limit)
    : client_(client), seed_(seed), limit_(limit) {
    connect(&client_, &QTcpSocket::bytesWritten, this, &ClientFeed::Fill);
    Fill();
}

void ClientFeed::SetPaused(bool paused) {
    paused_ = paused;
    Fill();
}

void ClientFeed::Fill() {
    while (!paused_ && sent_ < limit_ && client_.bytesToWrite() < 4 * Chunk &&
           client_.state() == QAbstractSocket::ConnectedState) {
        // The last chunk is cut to the limit: a limit of 100000 gives 65536, then 34464.
        const qsizetype size = qsizetype(qMin<qint64>(Chunk, limit_ - sent_));
        client_.write(StreamBytes(sent_, size, seed_));
        sent_ += size;
    }
}

LineFeed::LineFeed(TestPty &pty, quint64 seed, qint64 limit) : pty_(pty), seed_(seed), limit_(limit) {
    SetPaused(false);
}

LineFeed::~LineFeed() { pty_.SetWritable(nullptr); }

void LineFeed::SetPaused(bool paused) {
    if (paused)
        pty_.SetWritable(nullptr);
    else
        pty_.SetWritable([this] { Fill(); });
}

void LineFeed::Fill() {
    for (;;) {
        // A chunk the pty took only in part stays in pending_ and is resumed at pendingAt_.
        if (pendingAt_ == pending_.size()) {
            if (sent_ >= limit_) {
                pty_.SetWritable(nullptr);
                return;
            }
            pending_ = StreamBytes(sent_, qsizetype(qMin<qint64>(Chunk, limit_ - sent_)), seed_);
            pendingAt_ = 0;
        }
        const qsizetype put =
            pty_.WriteSome(pending_.constData() + pendingAt_, pending_.size() - pendingAt_);
        if (put < 0) {
            failed_ = true;
            pty_.SetWritable(nullptr);
            return;
        }
        // 0 means the pty is full, and the next writable callback resumes.
        if (put == 0)
            return;
        sent_ += put;
        pendingAt_ += put;
    }
}

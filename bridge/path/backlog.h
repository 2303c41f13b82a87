#pragma once

#include "bridgesettings.h"

#include <QByteArray>
#include <QtGlobal>

// The last bytes the line sent, kept in a ring of fixed size so that a client who attaches
// sees what the console printed before it came.
class TBacklog {
public:
    static constexpr qint64 MaxKib = TBridgeSettings::BacklogMaxKib;

    explicit TBacklog(qint64 capacity);

    // Keeps data, forgetting the oldest bytes beyond the capacity.
    void Keep(const QByteArray &data);
    // What is kept, oldest first.
    QByteArray Contents() const;
    qint64 Size() const { return size_; }
    qint64 Capacity() const { return ring_.size(); }

private:
    QByteArray ring_;
    // Where the next byte goes, and how many bytes are kept.
    qint64 head_ = 0;
    qint64 size_ = 0;
};

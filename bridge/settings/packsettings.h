#pragma once

#include <QByteArray>

#include <chrono>

// How the line's bytes are packed into pieces for the client: by a quiet time (a fixed one, or
// the line's own inter-frame gap), by a delimiter of one or two bytes, by a length; any rules
// together, whichever is met first. No rule: no packing.
struct TPackSettings {
    // The most bytes a packer holds, and so the longest piece a length rule may ask for.
    static constexpr qint64 HeldMaxBytes = 64 * 1024;

    std::chrono::microseconds gap{0};
    // The gap is three and a half characters at the line's settings (see InterFrameGap).
    bool gapAuto = false;
    QByteArray delimiter;
    qint64 max = 0;

    bool On() const { return gap.count() > 0 || gapAuto || !delimiter.isEmpty() || max > 0; }
    bool operator==(const TPackSettings &) const = default;
};

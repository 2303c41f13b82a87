#pragma once

#include <QString>

#include <optional>

// The line settings a device holds, read back from the terminal driver through a descriptor of
// its own: what the program under test really set, not what it believes it set. Linux only.
struct PtyTermios {
    // The output speed in baud, custom rates included.
    unsigned baud = 0;
    bool twoStopBits = false;
    bool rtsCts = false;
    bool xonXoff = false;

    // The settings of the terminal at path, or nothing when it cannot be read.
    static std::optional<PtyTermios> Read(const QString &path);
};

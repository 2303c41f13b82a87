#pragma once

#include <QString>
#include <QtGlobal>

// What a terminal device's settings say about its line, as the tests check it.
struct TermiosState {
    bool valid = false;
    // The output rate in baud, custom rates included.
    quint32 baud = 0;
    quint32 cflag = 0;
    quint32 iflag = 0;
    bool operator==(const TermiosState &) const = default;
};

// The settings of an open terminal descriptor, read with TCGETS2 so that any rate shows.
TermiosState ReadTermios(int fd);
// The last settings the program under test set, as the preloaded termios recorder wrote them
// into file (its rate is 0 unless it was a custom one).
TermiosState LastRecordedTermios(const QString &file);
// The recorder library to preload into the program under test.
QString TermiosRecorderLibrary();

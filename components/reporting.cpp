/*
 * Writes output lines and prefixed error reports, flushing each stream right after writing.
 */
#include "reporting.h"

#include <cstdio>

void PrintLine(const QString &line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

void ReportToStderr(const QString &text) {
    std::fprintf(stderr, "quaylink: %s\n", qPrintable(text));
    std::fflush(stderr);
}

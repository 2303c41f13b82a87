/*
 * Writes one prefixed line to stderr and flushes it at once.
 */
#include "reporting.h"

#include <cstdio>

void ReportToStderr(const QString &text) {
    std::fprintf(stderr, "quaylink: %s\n", qPrintable(text));
    std::fflush(stderr);
}

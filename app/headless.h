#pragma once

#include "commandline.h"

// Runs the bridge without a window in the running QCoreApplication: Start at once, every
// activity line to standard output, a clean Stop on SIGINT or SIGTERM. Returns the exit status:
// 0 after a signal, 1 when Start fails.
int RunHeadless(const TRunSettings &settings);

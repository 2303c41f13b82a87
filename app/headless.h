#pragma once

#include "commandline.h"

#include <functional>

class QObject;

// Runs the bridge without a window in the running QCoreApplication: Start at once, every
// activity line to standard output, a clean Stop on SIGINT or SIGTERM. Returns the exit status:
// 0 after a signal, 1 when Start fails.
int RunHeadless(const TRunSettings &settings);

// Calls stop on the event loop when SIGINT or SIGTERM arrives (on Unix; elsewhere never).
// False, with the reason on standard error, when the signals cannot be caught.
bool CatchStopSignals(QObject *context, std::function<void()> stop);
// Prints an activity line on standard output at once.
void PrintLine(const QString &line);

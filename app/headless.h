#pragma once

#include "commandline.h"

#include <QObject>

#include <functional>

class TBridge;
class TPlainFormView;

// Runs the bridge without a window in the running QCoreApplication: Start at once, every
// activity line to standard output, a clean Stop on SIGINT or SIGTERM. Returns the exit status:
// 0 after a signal, 1 when Start fails.
int RunHeadless(const TRunSettings &settings);

// Puts the settings of one bridge into its window fields and components, before its Start.
void ApplyRunSettings(const TRunSettings &settings, TPlainFormView &view, TBridge &bridge);

// Hands SIGINT and SIGTERM (to onStop) and, when onReload is given, SIGHUP (to onReload) to the
// event loop, as events of context. False, after saying why, when that cannot be set up.
// On systems without these signals it does nothing.
bool WatchSignals(QObject *context, std::function<void()> onStop,
                  std::function<void()> onReload = {});
// Calls stop on the event loop when SIGINT or SIGTERM arrives (on Unix; elsewhere never).
// False, with the reason on standard error, when the signals cannot be caught.
bool CatchStopSignals(QObject *context, std::function<void()> stop);
// Prints an activity line on standard output at once.
void PrintLine(const QString &line);

#pragma once

#include <QObject>

#include <functional>

// Hands SIGINT and SIGTERM (to onStop) and, when onReload is given, SIGHUP (to onReload) to the
// event loop, as events of context. False, after saying why, when that cannot be set up.
// On systems without these signals it does nothing.
bool WatchSignals(QObject *context, std::function<void()> onStop,
                  std::function<void()> onReload = {});
// Calls stop on the event loop when SIGINT or SIGTERM arrives (on Unix; elsewhere never).
// False, with the reason on standard error, when the signals cannot be caught.
bool CatchStopSignals(QObject *context, std::function<void()> stop);

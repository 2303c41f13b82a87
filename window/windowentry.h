#pragma once

#include "bridgesettings.h"

#include <QtGlobal>

#if defined(QUAYLINK_WINDOW_MODULE)
#define QUAYLINK_WINDOW_EXPORT Q_DECL_EXPORT
#else
#define QUAYLINK_WINDOW_EXPORT Q_DECL_IMPORT
#endif

// Shows the window with the bridge settings given and runs it until it closes; returns the exit status.
// The entry point of the window module, looked up by name.
// With start, Start is pressed once the window is shown.
extern "C" QUAYLINK_WINDOW_EXPORT int QuaylinkRunWindow(int argc, char *argv[],
                                                        const TBridgeSettings &settings, bool start);
using TRunWindow = int (*)(int argc, char *argv[], const TBridgeSettings &settings, bool start);

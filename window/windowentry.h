#pragma once

#include "commandline.h"

#include <QtGlobal>

#if defined(QUAYLINK_WINDOW_MODULE)
#define QUAYLINK_WINDOW_EXPORT Q_DECL_EXPORT
#else
#define QUAYLINK_WINDOW_EXPORT Q_DECL_IMPORT
#endif

// Shows the window with the settings given and runs it until it closes; returns the exit status.
// The entry point of the window module, looked up by name.
extern "C" QUAYLINK_WINDOW_EXPORT int QuaylinkRunWindow(int argc, char *argv[],
                                                        const TRunSettings &settings);
using TRunWindow = int (*)(int argc, char *argv[], const TRunSettings &settings);

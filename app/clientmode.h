#pragma once

#include "commandline.h"

// Runs client mode in the running QCoreApplication: the local port at settings.ptyPath joined
// to the bridge at settings.connectHost:connectPort until SIGINT or SIGTERM. Returns the exit
// status: 0 after a signal, 2 when the path is refused, 1 when the local port cannot be made.
int RunClient(const TRunSettings &settings);

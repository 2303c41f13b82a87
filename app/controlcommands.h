#pragma once

#include "commandline.h"

// The operator's commands, asked of a running service over its control socket: status,
// disconnect and reload. Returns the exit status: 0 done; 1 the service refused (no such bridge,
// no client to end); 2 reload found errors in the file; 3 no service answers at the socket.
int RunControlCommand(const TRunSettings &settings);

// quayd's start and stop lines, which frame everything else it logs.
#pragma once

#include "netprint/daemon/listeners.h"

// "started: version V, print port P, status port Q, N printers: NAME ..."
// once the listeners are open and the output programs started.
void log_started(const ListenSockets *sockets);

// "stopped on SIGTERM" after `result` 0, "stopped after a failure" else.
void log_stopped(int result);

// The backends' process-wide termination request: set to 1 by the SIGTERM
// handler, read by the data pump, cleared by a cancel that succeeds.
#pragma once

#include <csignal>

extern volatile sig_atomic_t termRequested;

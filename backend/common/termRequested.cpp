/*
 * Defines the process-wide termination flag, which starts at zero.
 */
#include "backend/common/termRequested.h"

volatile sig_atomic_t termRequested = 0;

// "quayd -t [FILE]" and the daemon's log of a configuration's faults: both
// read the file through conf_check, the reading that loads it.
#pragma once

#include "netprint/common/conf_check.h"

// Exit statuses of "quayd -t": the file may be loaded as it is; it has
// faults or cannot be read; the command line is not one quayd takes.
inline constexpr int kConfTestPassed = 0;
inline constexpr int kConfTestFailed = 1;
inline constexpr int kUsageError = 2;

// Checks `path`: writes the printers it would serve on standard output,
// one a line ("NAME DESTINATION", as printer_destination shows it), and
// each problem on standard error ("quayd: PATH: line N: ..."), then a
// closing line there. kConfTestPassed when it has no fault, else
// kConfTestFailed.
int conf_test(const char *path);

// Logs each problem of `check`, read from `path`: faults as errors, notes
// as information.
void conf_log_problems(const char *path, const ConfCheck &check);

// Logs why `path` could not be read (errno).
void conf_log_unreadable(const char *path);

// The quayd-output processes, one per printer of "/etc/quayd.conf": each is
// recorded with its printer, started again when it ends (after a back-off
// of kOutputRestartFirstSeconds doubling to kOutputRestartMaxSeconds), and
// matched against the file when it is read again on SIGHUP.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

// Reads "/etc/quayd.conf" and starts one quayd-output per printer, in file
// order. A file that cannot be read, and every fault conf_check finds, is
// logged; the printers above a malformed line are served.
void outputs_load();

// Reads "/etc/quayd.conf" again: starts quayd-output for each printer added,
// sends SIGTERM to the one of each printer removed (it is not started
// again), sends SIGHUP to the one of each printer whose device, queue or
// parameter changed (it ends once its current job is out, and is started
// again at once), and leaves the others running. A file that cannot be
// read, or in which conf_check finds a fault, leaves every printer as it
// was. Each printer added, removed or changed is logged, a removed one with
// the jobs left in its spool directory, then the counts.
void outputs_reload();

// A child that ended with wait status `status`: when it is a quayd-output,
// logged and its restart planned (unless its printer was removed).
void output_ended(pid_t pid, int status);

// Starts the quayd-output processes whose back-off is over. True with *left
// set to the time until the next one is due, false when none waits.
bool outputs_restart_due(timespec *left);

// The printers served (removed ones still ending left out), in order.
std::vector<std::string> outputs_printers();

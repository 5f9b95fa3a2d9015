// What a reload of "/etc/quayd.conf" changes: the printers of the running
// daemon matched against the printers of the file by name.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "netprint/common/conf.h"

struct ReloadPlan {
    std::vector<std::size_t> added;    // printers of the file that nothing runs for
    std::vector<std::size_t> removed;  // running printers the file no longer lists
    // (running, file): listed again with another device, queue or
    // parameter; its quayd-output must start again to take it up.
    std::vector<std::pair<std::size_t, std::size_t>> changed;
};

// Matches `running` (what the daemon serves, in its order) against `file`
// (the printers of the file, in file order): each printer of the file takes
// the first running printer of its name that no earlier one took.
ReloadPlan reload_plan(const std::vector<PrinterRecord> &running, const std::vector<PrinterRecord> &file);

// Whether the quayd-output of `before` delivers elsewhere or otherwise as
// `after`: another kind, target or parameter. The free text does not count.
bool printer_changed(const PrinterRecord &before, const PrinterRecord &after);

// Where a printer's jobs go, as the log shows it: "TARGET PARAM" for a
// device, "queue TARGET" for a CUPS queue.
std::string printer_destination(const PrinterRecord &printer);

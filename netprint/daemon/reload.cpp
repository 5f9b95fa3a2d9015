/*
 * Matches the daemon's running printers against the file's printers by name and reports indices:
 * added ones index the file list, removed ones index the running list, and changed ones are
 * (running, file) pairs.
 */
#include "netprint/daemon/reload.h"

ReloadPlan reload_plan(const std::vector<PrinterRecord> &running, const std::vector<PrinterRecord> &file) {
    ReloadPlan plan;
    std::vector<bool> taken(running.size(), false);
    for (std::size_t f = 0; f < file.size(); ++f) {
        std::size_t r = 0;
        while (r < running.size() && (taken[r] || running[r].name != file[f].name)) ++r;
        if (r == running.size()) {
            plan.added.push_back(f);
            continue;
        }
        // Marking a match taken pairs duplicate names in order: running [a, a] against file [a]
        // pairs index 0 and leaves index 1 to be removed.
        taken[r] = true;
        if (printer_changed(running[r], file[f])) plan.changed.emplace_back(r, f);
    }
    for (std::size_t r = 0; r < running.size(); ++r) {
        if (!taken[r]) plan.removed.push_back(r);
    }
    return plan;
}

bool printer_changed(const PrinterRecord &before, const PrinterRecord &after) {
    return before.kind != after.kind || before.target != after.target || before.param != after.param;
}

std::string printer_destination(const PrinterRecord &printer) {
    if (printer.kind != kPrinterPathEntry) return "queue " + printer.target;
    return printer.target + (printer.param ? " " + *printer.param : std::string());
}

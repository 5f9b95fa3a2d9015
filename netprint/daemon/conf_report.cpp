/*
 * Checks a configuration file and reports the outcome: conf_test prints each printer the file
 * would serve on standard output, then logs every problem and a closing pass or fail line. The two
 * logging helpers write the same problem and unreadable-file lines that conf_test uses.
 */
#include "netprint/daemon/conf_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netprint/common/log.h"
#include "netprint/daemon/reload.h"

void conf_log_problems(const char *path, const ConfCheck &check) {
    for (const ConfProblem &p : check.problems) {
        log_message(p.fault ? LOG_ERR : LOG_INFO, "%s: line %d: %s", path, p.line, p.text.c_str());
    }
}

void conf_log_unreadable(const char *path) {
    log_message(LOG_ERR, "cannot read %s: %s", path, std::strerror(errno));
}

int conf_test(const char *path) {
    ConfCheck check;
    if (conf_check(path, &check) != 0) {
        conf_log_unreadable(path);
        return kConfTestFailed;
    }
    for (const PrinterRecord &p : check.printers) {
        std::printf("%s %s\n", p.name.c_str(), printer_destination(p).c_str());
    }
    // A failed flush means the printer list may not have been written in full, so the test fails
    // before any problem is logged.
    if (std::fflush(stdout) != 0) return kConfTestFailed;
    conf_log_problems(path, check);
    int faults = conf_check_faults(check);
    int count = static_cast<int>(check.printers.size());
    // Only faults decide the result: notes are logged at LOG_INFO and never fail, so a file whose
    // problems are all notes passes.
    if (faults > 0) {
        log_message(LOG_ERR, "%s: test failed: %d %s", path, faults, faults == 1 ? "fault" : "faults");
        return kConfTestFailed;
    }
    log_message(LOG_INFO, "%s: test passed: %d %s", path, count, count == 1 ? "printer" : "printers");
    return kConfTestPassed;
}

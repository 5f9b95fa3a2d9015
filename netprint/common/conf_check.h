// The check of a printer configuration file before it is loaded: what quayd
// would serve from it, and every line that ends or breaks the list of
// printers. "quayd -t" prints it; a reload is refused when it finds a fault.
#pragma once

#include <string>
#include <vector>

#include "netprint/common/conf.h"

// One line that keeps printers from being served as written. A fault makes
// the check fail; a line that is not one (an empty line with no printer
// below it) is a note.
struct ConfProblem {
    int line = 0;
    std::string text;  // what is wrong and what it costs, without the line number
    bool fault = true;
};

struct ConfCheck {
    // What loading the file gives (conf_read_all's table): the entries above
    // the first malformed line, none when there are more than
    // kConfMaxPrinters of them.
    std::vector<PrinterRecord> printers;
    std::vector<ConfProblem> problems;
};

// Reads `path` whole into *check. 0 when it could be read (faults or not);
// -1 when it cannot be opened or read (errno tells why).
int conf_check(const char *path, ConfCheck *check);

// Number of faults among check.problems.
int conf_check_faults(const ConfCheck &check);

// The printer directories that the spool root holds, configured or not:
// jobs of a printer removed from "/etc/quayd.conf" stay there.
#pragma once

#include <string>
#include <vector>

// The names of the directories in the spool root, in name order (nothing
// when there is no spool root). 0, or -1 with *cause set when the root
// cannot be used or read.
int spool_printers(std::vector<std::string> *names, const char **cause);

/*
 * Reads the whole configuration file through conf_next_entry, going on past malformed lines, then
 * walks the collected lines to rebuild what conf_read_all would load and to list each line that
 * costs printers. The first malformed line ends the served list; later malformed lines are noted,
 * entries below the end are counted but not checked, and entries above it are checked for a
 * repeated name, a name unusable as a spool directory and the printer limit.
 */
#include "netprint/common/conf_check.h"

#include <cerrno>
#include <cstring>

namespace {

struct Line {
    int number;
    PrinterRecord entry;  // unset for a malformed line
    bool malformed;
    std::string cause;
};

// Copies the module's current entry, which the next read overwrites, into an owned record; param
// is set only for a path entry, as conf_read_all does.
PrinterRecord record_of(const PrinterEntry &e) {
    PrinterRecord r;
    r.name = e.name;
    r.kind = e.kind;
    r.target = e.target;
    if (e.kind == kPrinterPathEntry) r.param = std::string(e.param);
    r.text = e.text;
    return r;
}

// Every entry and every malformed line of the open file, in order; reading
// goes on past a malformed line, as loading does not. 0, or -1 on a read
// error.
int read_lines(std::vector<Line> *lines) {
    const PrinterEntry *e = nullptr;
    int last_malformed = 0;
    for (;;) {
        int r = conf_next_entry(&e);
        if (r == 0) return 0;
        if (r == 1) {
            lines->push_back(Line{conf_line_number(), record_of(*e), false, {}});
            continue;
        }
        // conf_next_entry returns -1 both for a malformed line and for a read error; only a
        // malformed line moves conf_malformed_line past the last one recorded, so an unchanged
        // number means the read failed.
        if (conf_malformed_line() <= last_malformed) return -1;
        last_malformed = conf_malformed_line();
        lines->push_back(Line{last_malformed, {}, true, conf_malformed_cause()});
    }
}

std::string printers_text(int n) { return std::to_string(n) + (n == 1 ? " printer" : " printers"); }

// A name that cannot be a directory of the spool root: its jobs could not be
// stored.
bool unusable_name(const std::string &name) {
    return name == "." || name == ".." || name.find('/') != std::string::npos;
}

}  // namespace

int conf_check(const char *path, ConfCheck *check) {
    *check = ConfCheck{};
    if (conf_open(path) != 0) return -1;
    std::vector<Line> lines;
    int read = read_lines(&lines);
    // conf_close may change errno, so the read's errno is kept first; EIO is used when the failure
    // left it 0.
    int saved_errno = errno;
    conf_close();
    if (read != 0) {
        errno = saved_errno != 0 ? saved_errno : EIO;
        return -1;
    }
    bool ended = false;
    int served = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line &l = lines[i];
        if (l.malformed) {
            // Below the end, an empty line adds nothing to what is lost.
            if (ended) {
                if (l.cause != kConfEmptyLine) check->problems.push_back({l.number, l.cause, true});
                continue;
            }
            ended = true;
            int below = 0;
            // Counts the entries below the end, all of which loading drops: with two of them the
            // text reads "...: the 2 printers below it are ignored".
            for (std::size_t j = i + 1; j < lines.size(); ++j) below += lines[j].malformed ? 0 : 1;
            if (below == 0) {
                // Empty lines at the end cost nothing; any other line meant
                // a printer that is not served.
                bool empty = l.cause == kConfEmptyLine;
                check->problems.push_back(
                    {l.number, l.cause + (empty ? ": no printer below it" : ": this printer is not served"),
                     !empty});
            } else {
                check->problems.push_back({l.number,
                                           l.cause + ": the " + printers_text(below) +
                                               (below == 1 ? " below it is" : " below it are") + " ignored",
                                           true});
            }
            continue;
        }
        if (ended) continue;
        ++served;
        // Reported once, on entry 101; loading then fails with E2BIG, which clearing printers at
        // the end mirrors.
        if (served == netprint::kConfMaxPrinters + 1) {
            check->problems.push_back({l.number,
                                       "printer " + l.entry.name + " is one more than the " +
                                           std::to_string(netprint::kConfMaxPrinters) +
                                           " a file may hold: no printer is served",
                                       true});
        }
        // Only lines above are searched, so the first line of a name is kept and each later one is
        // reported, as conf_find_printer stops at the first match.
        for (std::size_t j = 0; j < i; ++j) {
            if (!lines[j].malformed && lines[j].entry.name == l.entry.name) {
                check->problems.push_back({l.number,
                                           "printer " + l.entry.name + " is already on line " +
                                               std::to_string(lines[j].number) + ": this line is never used",
                                           true});
                break;
            }
        }
        if (unusable_name(l.entry.name)) {
            check->problems.push_back(
                {l.number, "printer name " + l.entry.name + " cannot name a spool directory", true});
        }
        check->printers.push_back(l.entry);
    }
    if (served > netprint::kConfMaxPrinters) check->printers.clear();
    return 0;
}

int conf_check_faults(const ConfCheck &check) {
    int n = 0;
    for (const ConfProblem &p : check.problems) n += p.fault ? 1 : 0;
    return n;
}

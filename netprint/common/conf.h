// Reader of the printer configuration file "/etc/quayd.conf" and the
// services-database port lookup. Module state (the open file, the current
// entry, the printer table) is per process; reads must not be interleaved.
#pragma once

#include <optional>
#include <string>

#include "netprint/common/constants.h"

// One parsed line. The module owns the current entry and overwrites it on
// every successful read; callers copy what they keep.
struct PrinterEntry {
    char name[netprint::kConfFieldSize];
    int kind;  // 0 path entry, 1 plain entry
    char target[netprint::kConfFieldSize];
    char param[netprint::kConfFieldSize];  // path entries only
    char text[netprint::kConfLineSize];
};

// conf_malformed_cause of a line of blanks at most.
inline constexpr char kConfEmptyLine[] = "empty line";

inline constexpr int kPrinterPathEntry = 0;
inline constexpr int kPrinterPlainEntry = 1;

// An owned copy of an entry kept in the printer table.
struct PrinterRecord {
    std::string name;
    int kind = kPrinterPlainEntry;
    std::string target;
    std::optional<std::string> param;  // absent for a plain entry
    std::string text;
};

struct PrinterTable {
    int count = 0;
    PrinterRecord entries[netprint::kConfMaxPrinters];
};

// Closes any open file, then opens `path`. 0, or -1 if it cannot be opened.
int conf_open(const char *path);

// Reads the next entry of the open file: 1 and *entry set to the current
// entry, 0 at end of file, -1 on a read error, a malformed line or no file.
int conf_next_entry(const PrinterEntry **entry);

// Closes the open file, if any.
void conf_close();

// 1 and *entry set when a line of `path` is named exactly `name`, 0 when
// none is, -1 when the file cannot be opened or a read fails before a match.
// The file is closed before return.
int conf_find_printer(const char *path, const char *name, const PrinterEntry **entry);

// Number of entries read (0 to 100) with *table set; -1 when the file cannot
// be opened (errno tells why) or holds more than 100 entries (errno E2BIG;
// *table then untouched). Entries after a malformed line are ignored.
int conf_read_all(const char *path, const PrinterTable **table);

// The line number (from 1) of the malformed line that ended the reading of
// the file last opened, or 0 when none did. A line read in pieces is one
// line; comment lines count.
int conf_malformed_line();

// What is wrong with the line conf_malformed_line names (kConfEmptyLine
// ...); "" when none is.
const char *conf_malformed_cause();

// The line number (from 1, counted as conf_malformed_line counts) of the
// line last read from the open file; 0 before the first.
int conf_line_number();

// Port of `service` for `protocol` in host byte order, or `default_port`
// when the services database does not list it.
int service_port(const char *service, const char *protocol, int default_port);

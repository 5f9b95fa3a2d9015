#include "netprint/common/conf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

FILE *g_file = nullptr;
PrinterEntry g_entry;
PrinterTable g_table;
// Line number of the piece last read (pieces of one long line share it),
// and of the malformed line that ended the last reading (0: none did).
int g_line_number = 0;
bool g_piece_ended_line = true;
int g_malformed_line = 0;
const char *g_malformed_cause = nullptr;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies one field starting at *pos into `out` (capacity kConfFieldSize).
// Returns true when the field ends the line (stopped by a line feed or the
// end of the piece); *pos is left on the stopping character.
bool take_field(const char **pos, char *out) {
    const char *p = *pos;
    while (is_blank(*p)) ++p;
    std::size_t n = 0;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p)) && n < netprint::kConfFieldSize - 1) {
        out[n++] = *p++;
    }
    out[n] = '\0';
    *pos = p;
    return *p == '\n' || *p == '\0';
}

// True when the piece holds blanks at most before its line end.
bool is_empty_line(const char *p) {
    while (is_blank(*p)) ++p;
    return *p == '\0' || *p == '\n';
}

// Parses one line piece into g_entry. 1 for an entry; -1 for a malformed
// line, with *cause saying what is wrong with it.
int parse_entry(const char *line, const char **cause) {
    const char *p = line;
    PrinterEntry &e = g_entry;
    e.param[0] = '\0';
    e.text[0] = '\0';
    bool ended = take_field(&p, e.name);
    if (e.name[0] == '\0') {
        *cause = is_empty_line(line) ? kConfEmptyLine : "no printer name at the start of the line";
        return -1;
    }
    if (ended) {
        *cause = "a printer name alone, without a device or queue";
        return -1;
    }
    ended = take_field(&p, e.target);
    if (e.target[0] == '\0') {
        *cause = "no device or queue after the printer name";
        return -1;
    }
    if (e.target[0] == '/') {
        e.kind = kPrinterPathEntry;
        *cause = "a device without the field that must follow it (such as the paper size)";
        if (ended) return -1;
        ended = take_field(&p, e.param);
        if (e.param[0] == '\0') return -1;
    } else {
        e.kind = kPrinterPlainEntry;
    }
    if (!ended) {
        while (is_blank(*p)) ++p;
        std::size_t n = 0;
        while (*p != '\0' && *p != '\n' && n < sizeof e.text - 1) e.text[n++] = *p++;
        e.text[n] = '\0';
    }
    return 1;
}

}  // namespace

int conf_open(const char *path) {
    conf_close();
    g_line_number = 0;
    g_piece_ended_line = true;
    g_malformed_line = 0;
    g_malformed_cause = nullptr;
    g_file = std::fopen(path, "re");
    return g_file ? 0 : -1;
}

int conf_next_entry(const PrinterEntry **entry) {
    if (!g_file) return -1;
    char line[netprint::kConfLineSize];
    for (;;) {
        if (!std::fgets(line, sizeof line, g_file)) return std::ferror(g_file) ? -1 : 0;
        if (g_piece_ended_line) ++g_line_number;
        g_piece_ended_line = std::strchr(line, '\n') != nullptr;
        if (line[0] != '#') break;
    }
    const char *cause = nullptr;
    if (parse_entry(line, &cause) != 1) {
        g_malformed_line = g_line_number;
        g_malformed_cause = cause;
        return -1;
    }
    *entry = &g_entry;
    return 1;
}

void conf_close() {
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
}

int conf_find_printer(const char *path, const char *name, const PrinterEntry **entry) {
    if (conf_open(path) != 0) return -1;
    int result;
    const PrinterEntry *e = nullptr;
    while ((result = conf_next_entry(&e)) == 1) {
        if (std::strcmp(e->name, name) == 0) {
            *entry = e;
            break;
        }
    }
    conf_close();
    return result;
}

int conf_read_all(const char *path, const PrinterTable **table) {
    g_table.count = 0;
    if (conf_open(path) != 0) return -1;
    const PrinterEntry *e = nullptr;
    while (conf_next_entry(&e) == 1) {
        if (g_table.count == netprint::kConfMaxPrinters) {
            conf_close();
            errno = E2BIG;
            return -1;
        }
        PrinterRecord &r = g_table.entries[g_table.count++];
        r.name = e->name;
        r.kind = e->kind;
        r.target = e->target;
        if (e->kind == kPrinterPathEntry) {
            r.param = std::string(e->param);
        } else {
            r.param.reset();
        }
        r.text = e->text;
    }
    conf_close();
    *table = &g_table;
    return g_table.count;
}

int conf_malformed_line() { return g_malformed_line; }

const char *conf_malformed_cause() { return g_malformed_cause ? g_malformed_cause : ""; }

int conf_line_number() { return g_line_number; }

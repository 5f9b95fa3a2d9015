#include "netprint/jobs/waiting_jobs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netprint/common/conf.h"
#include "netprint/common/conf_served.h"
#include "netprint/common/constants.h"
#include "netprint/common/job_list.h"

namespace {

void complain(const char *printer, const char *what, const char *cause) {
    std::fprintf(stderr, "%s: %s: %s: %s\n", netprint::kJobsProgram, printer, what, cause);
}

// The configured printers' names in file order, each once. -1 (reported)
// when the configuration cannot be read.
int configured_printers(std::vector<std::string> *names) {
    const PrinterTable *table = nullptr;
    errno = 0;
    if (conf_read_all(conf_lookup_path(), &table) < 0) {
        complain(netprint::kConfPath, "cannot read the printers",
                 errno != 0 ? std::strerror(errno) : "more printers than it may hold");
        return -1;
    }
    for (int i = 0; i < table->count; ++i) {
        const std::string &name = table->entries[i].name;
        bool seen = false;
        for (const std::string &n : *names) seen = seen || n == name;
        if (!seen) names->push_back(name);
    }
    return 0;
}

// 0 when `printer` is configured; -1 (reported) when not, or when the
// configuration cannot be read.
int check_configured(const char *printer) {
    std::vector<std::string> names;
    if (configured_printers(&names) != 0) return -1;
    for (const std::string &n : names) {
        if (n == printer) return 0;
    }
    std::fprintf(stderr, "%s: %s: no such printer in %s\n", netprint::kJobsProgram, printer,
                 netprint::kConfPath);
    return -1;
}

const char *document_name(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

struct Row {
    std::string printer, document, bytes, age;
};

void print_rows(const std::vector<Row> &rows, FILE *out) {
    Row header{"PRINTER", "DOCUMENT", "BYTES", "AGE"};
    std::size_t w[3] = {header.printer.size(), header.document.size(), header.bytes.size()};
    for (const Row &r : rows) {
        w[0] = std::max(w[0], r.printer.size());
        w[1] = std::max(w[1], r.document.size());
        w[2] = std::max(w[2], r.bytes.size());
    }
    auto line = [&](const Row &r) {
        std::fprintf(out, "%-*s  %-*s  %*s  %s\n", static_cast<int>(w[0]), r.printer.c_str(),
                     static_cast<int>(w[1]), r.document.c_str(), static_cast<int>(w[2]), r.bytes.c_str(),
                     r.age.c_str());
    };
    line(header);
    for (const Row &r : rows) line(r);
}

}  // namespace

std::string jobs_format_age(long long seconds) {
    static constexpr struct {
        long long size;
        char unit;
    } kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    if (seconds < 0) seconds = 0;
    std::string text;
    for (const auto &u : kUnits) {
        long long n = seconds / u.size;
        seconds %= u.size;
        if (text.empty() && n == 0 && u.size > 1) continue;
        char part[32];
        std::snprintf(part, sizeof part, text.empty() ? "%lld%c" : "%02lld%c", n, u.unit);
        text += part;
    }
    return text;
}

int jobs_list(const char *printer, std::time_t now, FILE *out) {
    std::vector<std::string> names;
    if (printer) {
        if (check_configured(printer) != 0) return -1;
        names.emplace_back(printer);
    } else if (configured_printers(&names) != 0) {
        return -1;
    }
    int result = 0;
    std::vector<Row> rows;
    for (const std::string &name : names) {
        std::vector<WaitingJob> jobs;
        const char *cause = nullptr;
        if (joblist_waiting(name.c_str(), &jobs, &cause) < 0) {
            complain(name.c_str(), "cannot read the job list", cause);
            result = -1;
            continue;
        }
        for (const WaitingJob &job : jobs) {
            // A line that names no document of the printer is no job: the
            // output program drops it unread.
            if (!job.is_document) continue;
            Row r{name, document_name(job.path), "-", "-"};
            if (job.stored) {
                r.bytes = std::to_string(job.bytes);
                r.age = jobs_format_age(static_cast<long long>(now - job.changed));
            }
            rows.push_back(r);
        }
    }
    print_rows(rows, out);
    return result;
}

int jobs_cancel(const char *printer, const char *document) {
    if (check_configured(printer) != 0) return -1;
    std::vector<WaitingJob> jobs;
    const char *cause = nullptr;
    if (joblist_waiting(printer, &jobs, &cause) < 0) {
        complain(printer, "cannot read the job list", cause);
        return -1;
    }
    for (const WaitingJob &job : jobs) {
        if (!job.is_document || std::strcmp(document_name(job.path), document) != 0) continue;
        if (joblist_remove(printer, job.path.c_str()) != 0) {
            complain(printer, "cannot rewrite the job list", std::strerror(errno));
            return -1;
        }
        return 0;
    }
    std::fprintf(stderr, "%s: %s: no waiting job %s\n", netprint::kJobsProgram, printer, document);
    return -1;
}

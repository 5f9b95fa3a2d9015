#include "netprint/jobs/waiting_jobs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netprint/common/conf.h"
#include "netprint/common/conf_served.h"
#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/job_list.h"
#include "netprint/common/spool.h"
#include "netprint/common/spool_printers.h"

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

// The printers whose jobs quayd-jobs shows: the configured ones in file
// order, then those that only have a directory in the spool (removed from
// the configuration, their jobs left behind), in name order; *configured
// is how many of them come first. -1 (reported) when the configuration or
// the spool root cannot be read.
int known_printers(std::vector<std::string> *names, std::size_t *configured) {
    if (configured_printers(names) != 0) return -1;
    *configured = names->size();
    std::vector<std::string> dirs;
    const char *cause = nullptr;
    if (spool_printers(&dirs, &cause) != 0) {
        complain(netprint::kSpoolRoot, "cannot read the printer directories", cause);
        return -1;
    }
    for (const std::string &d : dirs) {
        if (std::find(names->begin(), names->end(), d) == names->end()) names->push_back(d);
    }
    return 0;
}

// 0 when `printer` is configured or has jobs left in the spool; -1
// (reported) when not, or when that cannot be read.
int check_known(const char *printer) {
    std::vector<std::string> names;
    std::size_t configured = 0;
    if (known_printers(&names, &configured) != 0) return -1;
    if (std::find(names.begin(), names.end(), printer) != names.end()) return 0;
    std::fprintf(stderr, "%s: %s: no such printer in %s, nor a directory of it in %s\n",
                 netprint::kJobsProgram, printer, netprint::kConfPath, netprint::kSpoolRoot);
    return -1;
}

const char *document_name(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

struct Row {
    std::string printer, document, bytes, age, note;
};

void print_rows(const std::vector<Row> &rows, FILE *out) {
    Row header{"PRINTER", "DOCUMENT", "BYTES", "AGE", "NOTE"};
    std::size_t w[4] = {header.printer.size(), header.document.size(), header.bytes.size(),
                        header.age.size()};
    for (const Row &r : rows) {
        w[0] = std::max(w[0], r.printer.size());
        w[1] = std::max(w[1], r.document.size());
        w[2] = std::max(w[2], r.bytes.size());
        w[3] = std::max(w[3], r.age.size());
    }
    auto line = [&](const Row &r) {
        if (r.note.empty()) {
            std::fprintf(out, "%-*s  %-*s  %*s  %s\n", static_cast<int>(w[0]), r.printer.c_str(),
                         static_cast<int>(w[1]), r.document.c_str(), static_cast<int>(w[2]), r.bytes.c_str(),
                         r.age.c_str());
            return;
        }
        std::fprintf(out, "%-*s  %-*s  %*s  %-*s  %s\n", static_cast<int>(w[0]), r.printer.c_str(),
                     static_cast<int>(w[1]), r.document.c_str(), static_cast<int>(w[2]), r.bytes.c_str(),
                     static_cast<int>(w[3]), r.age.c_str(), r.note.c_str());
    };
    line(header);
    for (const Row &r : rows) line(r);
}

// What the printer's quayd-output is doing, as it says in its state file
// while it runs (it holds its lock then); "stopped" when none runs.
std::string delivery_state(const char *printer) {
    SpoolDir dir;
    if (spool_open(printer, &dir, false) != 0) return "stopped";
    netprint::Fd lock(
        openat(dir.fd.get(), netprint::kOutputLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lock.get() < 0 || flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return "stopped";
    netprint::Fd state(
        openat(dir.fd.get(), netprint::kOutputStateName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char line[64] = {};
    ssize_t n = state.get() >= 0 && spool_file_is_ours(state.get())
                    ? pread(state.get(), line, sizeof line - 1, 0)
                    : -1;
    std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : "";
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "running" : text;
}

void print_printers(const std::vector<std::string> &names, const std::vector<int> &waiting, FILE *out) {
    std::size_t w[2] = {std::strlen("PRINTER"), std::strlen("DELIVERY")};
    std::vector<std::string> states;
    for (const std::string &n : names) {
        states.push_back(delivery_state(n.c_str()));
        w[0] = std::max(w[0], n.size());
        w[1] = std::max(w[1], states.back().size());
    }
    std::fprintf(out, "%-*s  %-*s  %s\n", static_cast<int>(w[0]), "PRINTER", static_cast<int>(w[1]),
                 "DELIVERY", "WAITING");
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::fprintf(out, "%-*s  %-*s  %d\n", static_cast<int>(w[0]), names[i].c_str(),
                     static_cast<int>(w[1]), states[i].c_str(), waiting[i]);
    }
    std::fputs("\n", out);
}

// What a row's NOTE says of a job: its printer is no longer configured
// ("unconfigured"), no list names its document ("unlisted"), a quayd-spool
// is writing it ("storing").
std::string note_of(const WaitingJob &job, bool configured) {
    std::string note = configured ? "" : "unconfigured";
    auto add = [&](const char *word) { note += (note.empty() ? "" : ",") + std::string(word); };
    if (!job.listed) add("unlisted");
    if (job.writing) add("storing");
    return note;
}

// The jobs of `printer` and then its unlisted documents. 0, or -1
// (reported) when either cannot be read.
int printer_jobs(const char *printer, std::vector<WaitingJob> *jobs) {
    const char *cause = nullptr;
    if (joblist_waiting(printer, jobs, &cause) < 0) {
        complain(printer, "cannot read the job list", cause);
        return -1;
    }
    std::vector<WaitingJob> unlisted;
    if (joblist_unlisted(printer, &unlisted, &cause) < 0) {
        complain(printer, "cannot look for unlisted documents", cause);
        return -1;
    }
    jobs->insert(jobs->end(), unlisted.begin(), unlisted.end());
    return 0;
}

// Cancels one job of `printer`: a listed one through its list, an unlisted
// document by deleting it. 0, or -1 (reported).
int cancel_one(const char *printer, const WaitingJob &job) {
    if (job.listed) {
        if (joblist_remove(printer, job.path.c_str()) == 0) return 0;
        complain(printer, "cannot rewrite the job list", std::strerror(errno));
        return -1;
    }
    const char *cause = nullptr;
    if (joblist_discard_unlisted(printer, document_name(job.path), netprint::kRequestDeadlineSeconds,
                                 &cause) == 1) {
        return 0;
    }
    complain(printer, document_name(job.path), cause ? cause : "no longer there");
    return -1;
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
    std::size_t configured = 0;
    if (known_printers(&names, &configured) != 0) return -1;
    if (printer) {
        if (check_known(printer) != 0) return -1;
        bool is_configured = std::find(names.begin(), names.begin() + static_cast<long>(configured),
                                       printer) != names.begin() + static_cast<long>(configured);
        names.assign(1, printer);
        configured = is_configured ? 1 : 0;
    }
    int result = 0;
    std::vector<Row> rows;
    std::vector<int> waiting(names.size(), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        std::vector<WaitingJob> jobs;
        if (printer_jobs(name.c_str(), &jobs) != 0) {
            result = -1;
            continue;
        }
        for (const WaitingJob &job : jobs) {
            // A line that names no document of the printer is no job: the
            // output program drops it unread.
            if (!job.is_document) continue;
            if (job.listed) ++waiting[i];
            Row r{name, document_name(job.path), "-", "-", note_of(job, i < configured)};
            if (job.stored) {
                r.bytes = std::to_string(job.bytes);
                r.age = jobs_format_age(static_cast<long long>(now - job.changed));
            }
            rows.push_back(r);
        }
    }
    print_printers(names, waiting, out);
    print_rows(rows, out);
    return result;
}

int jobs_cancel(const char *printer, const char *document) {
    if (check_known(printer) != 0) return -1;
    std::vector<WaitingJob> jobs;
    if (printer_jobs(printer, &jobs) != 0) return -1;
    for (const WaitingJob &job : jobs) {
        if (!job.is_document || std::strcmp(document_name(job.path), document) != 0) continue;
        return cancel_one(printer, job);
    }
    std::fprintf(stderr, "%s: %s: no waiting job %s\n", netprint::kJobsProgram, printer, document);
    return -1;
}

int jobs_cancel_all(const char *printer, FILE *out) {
    if (check_known(printer) != 0) return -1;
    std::vector<WaitingJob> jobs;
    if (printer_jobs(printer, &jobs) != 0) return -1;
    int result = 0;
    int cancelled = 0;
    for (const WaitingJob &job : jobs) {
        if (!job.is_document) continue;
        if (cancel_one(printer, job) == 0) {
            ++cancelled;
        } else {
            result = -1;
        }
    }
    std::fprintf(out, "%s: %d cancelled\n", printer, cancelled);
    return result;
}

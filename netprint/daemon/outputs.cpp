#include "netprint/daemon/outputs.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netprint/common/conf.h"
#include "netprint/common/conf_check.h"
#include "netprint/common/conf_served.h"
#include "netprint/common/constants.h"
#include "netprint/common/job_list.h"
#include "netprint/common/log.h"
#include "netprint/common/spool.h"
#include "netprint/daemon/children.h"
#include "netprint/daemon/conf_report.h"
#include "netprint/daemon/reload.h"
#include "netprint/daemon/spool_sweep.h"

namespace {

struct OutputRecord {
    PrinterRecord printer;
    pid_t pid = -1;        // running, or -1 while it waits for its restart
    bool retired = false;  // its printer was removed: SIGTERM sent, not started again
    bool renewed = false;  // its printer changed: asked to end after its job, started again at once
    timespec started = {};
    int delay = 0;  // the last back-off, in seconds (0: none since it last ran long enough)
    timespec restart_at = {};
};

std::vector<OutputRecord> g_outputs;

timespec monotonic_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long seconds_between(const timespec &from, const timespec &to) {
    return static_cast<long long>(to.tv_sec - from.tv_sec) - (to.tv_nsec < from.tv_nsec ? 1 : 0);
}

// Reads a copy of the configuration file through the check that "quayd -t"
// runs, and logs what it finds. -1 when it cannot be read at all.
int read_printers(ConfCheck *check) {
    const char *staged = conf_served_stage();
    if (!staged || conf_check(staged, check) != 0) {
        conf_log_unreadable(netprint::kConfPath);
        conf_served_discard();
        return -1;
    }
    conf_log_problems(netprint::kConfPath, *check);
    return 0;
}

// The checked copy becomes what the programs of the service look printers
// up in.
void serve_staged() {
    if (conf_served_accept() != 0) {
        log_message(LOG_ERR, "cannot keep a copy of %s in %s: %s", netprint::kConfPath, netprint::kSpoolRoot,
                    std::strerror(errno));
    }
}

const char *plural(std::size_t n, const char *one, const char *more) { return n == 1 ? one : more; }

// Jobs left waiting in the spool directory of `printer`, which has been
// removed; 0 when it has no directory or list.
int jobs_left(const char *printer) {
    SpoolDir dir;
    if (spool_open(printer, &dir, false) != 0) return 0;
    int n = joblist_count(dir);
    return n > 0 ? n : 0;
}

// The back-off before `r` starts again, having ended at `now`.
void plan_restart(OutputRecord *r, const timespec &now) {
    if (seconds_between(r->started, now) >= netprint::kOutputStableSeconds) r->delay = 0;
    r->delay = r->delay == 0 ? netprint::kOutputRestartFirstSeconds
                             : std::min(2 * r->delay, netprint::kOutputRestartMaxSeconds);
    r->restart_at = now;
    r->restart_at.tv_sec += r->delay;
}

void start(OutputRecord *r) {
    r->pid = start_output_program(r->printer.name.c_str());
    r->started = monotonic_now();
    // One that cannot be started (logged) is tried again like one that
    // ended at once.
    if (r->pid < 0) plan_restart(r, r->started);
}

std::string wait_status_text(int status) {
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

void outputs_load() {
    ConfCheck check;
    if (read_printers(&check) == 0) {
        serve_staged();
        for (const PrinterRecord &p : check.printers) {
            g_outputs.push_back(OutputRecord{p});
            start(&g_outputs.back());
        }
    } else {
        // Served as the file is: nothing.
        conf_served_clear();
    }
    // Once each printer's directory has been checked (and repaired) as its
    // output program was started.
    sweep_partial_documents();
}

void outputs_reload() {
    ConfCheck check;
    if (read_printers(&check) < 0 || conf_check_faults(check) > 0) {
        // Half a list would stop the printers below the fault.
        conf_served_discard();
        log_message(LOG_WARNING, "reload: printers unchanged");
        return;
    }
    serve_staged();
    std::vector<PrinterRecord> running;
    std::vector<std::size_t> index;  // the record of each running printer
    for (std::size_t i = 0; i < g_outputs.size(); ++i) {
        if (g_outputs[i].retired) continue;
        running.push_back(g_outputs[i].printer);
        index.push_back(i);
    }
    ReloadPlan plan = reload_plan(running, check.printers);
    for (std::size_t r : plan.removed) {
        OutputRecord &o = g_outputs[index[r]];
        o.retired = true;
        if (o.pid > 0) kill(o.pid, SIGTERM);
        int left = jobs_left(o.printer.name.c_str());
        if (left > 0) {
            log_message(LOG_WARNING,
                        "reload: printer %s removed; %d %s left in its spool directory (quayd-jobs %s)",
                        o.printer.name.c_str(), left,
                        plural(static_cast<std::size_t>(left), "job is", "jobs are"), o.printer.name.c_str());
        } else {
            log_message(LOG_INFO, "reload: printer %s removed", o.printer.name.c_str());
        }
    }
    for (const auto &c : plan.changed) {
        OutputRecord &o = g_outputs[index[c.first]];
        const PrinterRecord &now = check.printers[c.second];
        log_message(LOG_INFO,
                    "reload: printer %s changed from %s to %s; its %s starts again after its current job",
                    now.name.c_str(), printer_destination(o.printer).c_str(),
                    printer_destination(now).c_str(), netprint::kOutputProgram);
        o.printer = now;
        if (o.pid > 0) {
            // It ends once its job is out (SIGHUP), and is started again at
            // once: the new one reads the new line.
            o.renewed = true;
            kill(o.pid, SIGHUP);
        } else {
            o.restart_at = monotonic_now();
        }
    }
    // Removed printers not running are gone at once; running ones once
    // they have ended.
    g_outputs.erase(std::remove_if(g_outputs.begin(), g_outputs.end(),
                                   [](const OutputRecord &r) { return r.retired && r.pid < 0; }),
                    g_outputs.end());
    for (std::size_t f : plan.added) {
        const PrinterRecord &p = check.printers[f];
        log_message(LOG_INFO, "reload: printer %s added: %s", p.name.c_str(), printer_destination(p).c_str());
        g_outputs.push_back(OutputRecord{p});
        start(&g_outputs.back());
    }
    log_message(LOG_INFO, "reloaded %s: %d %s, %d added, %d removed, %d changed", netprint::kConfPath,
                static_cast<int>(check.printers.size()), plural(check.printers.size(), "printer", "printers"),
                static_cast<int>(plan.added.size()), static_cast<int>(plan.removed.size()),
                static_cast<int>(plan.changed.size()));
}

void output_ended(pid_t pid, int status) {
    timespec now = monotonic_now();
    for (auto r = g_outputs.begin(); r != g_outputs.end(); ++r) {
        if (r->pid != pid) continue;
        if (r->retired) {
            g_outputs.erase(r);
            return;
        }
        r->pid = -1;
        if (r->renewed) {
            r->renewed = false;
            r->delay = 0;
            start(&*r);
            log_message(LOG_INFO, "%s for %s %s; started again for %s", netprint::kOutputProgram,
                        r->printer.name.c_str(), wait_status_text(status).c_str(),
                        printer_destination(r->printer).c_str());
            return;
        }
        plan_restart(&*r, now);
        if (pid > 0) {
            log_message(LOG_WARNING, "%s for %s %s; starting it again in %d s", netprint::kOutputProgram,
                        r->printer.name.c_str(), wait_status_text(status).c_str(), r->delay);
        }
        return;
    }
}

bool outputs_restart_due(timespec *left) {
    timespec now = monotonic_now();
    bool waiting = false;
    long long next_ns = 0;
    for (OutputRecord &r : g_outputs) {
        if (r.pid >= 0 || r.retired) continue;
        long long ns =
            (r.restart_at.tv_sec - now.tv_sec) * 1000000000LL + (r.restart_at.tv_nsec - now.tv_nsec);
        if (ns <= 0) {
            start(&r);
            // Started, or planned again after a failed start.
            if (r.pid >= 0) continue;
            ns = static_cast<long long>(r.delay) * 1000000000LL;
        }
        if (!waiting || ns < next_ns) next_ns = ns;
        waiting = true;
    }
    if (waiting) {
        left->tv_sec = static_cast<time_t>(next_ns / 1000000000LL);
        left->tv_nsec = static_cast<long>(next_ns % 1000000000LL);
    }
    return waiting;
}

std::vector<std::string> outputs_printers() {
    std::vector<std::string> names;
    for (const OutputRecord &r : g_outputs) {
        if (!r.retired) names.push_back(r.printer.name);
    }
    return names;
}

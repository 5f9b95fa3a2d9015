#include "netprint/daemon/outputs.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"
#include "netprint/common/log.h"
#include "netprint/daemon/children.h"

namespace {

struct OutputRecord {
    std::string printer;
    pid_t pid = -1;        // running, or -1 while it waits for its restart
    bool retired = false;  // its printer was removed: SIGTERM sent, not started again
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

// The printers of the configuration file, in file order; -1 when it cannot
// be read at all. What keeps printers from being read is logged.
int read_printers(std::vector<std::string> *names) {
    const PrinterTable *table = nullptr;
    int count = conf_read_all(netprint::kConfPath, &table);
    if (count < 0) {
        if (errno == E2BIG) {
            log_message(LOG_ERR, "%s lists more than %d printers", netprint::kConfPath,
                        netprint::kConfMaxPrinters);
        } else {
            log_message(LOG_ERR, "cannot read %s: %s", netprint::kConfPath, std::strerror(errno));
        }
        return -1;
    }
    if (int line = conf_malformed_line()) {
        log_message(LOG_ERR, "%s:%d: malformed line; it and the lines after it are ignored",
                    netprint::kConfPath, line);
    }
    for (int i = 0; i < count; ++i) names->push_back(table->entries[i].name);
    return count;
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
    r->pid = start_output_program(r->printer.c_str());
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
    std::vector<std::string> names;
    if (read_printers(&names) < 0) return;
    for (const std::string &name : names) {
        g_outputs.push_back(OutputRecord{name});
        start(&g_outputs.back());
    }
}

void outputs_reload() {
    std::vector<std::string> names;
    if (read_printers(&names) < 0) {
        log_message(LOG_WARNING, "reload: printers unchanged");
        return;
    }
    // Each printer of the file takes one record of its name; the records
    // left over belong to removed printers.
    std::vector<bool> kept(g_outputs.size(), false);
    int added = 0;
    int removed = 0;
    std::vector<std::string> new_printers;
    for (const std::string &name : names) {
        bool found = false;
        for (std::size_t i = 0; i < g_outputs.size() && !found; ++i) {
            found = !kept[i] && !g_outputs[i].retired && g_outputs[i].printer == name;
            if (found) kept[i] = true;
        }
        if (!found) new_printers.push_back(name);
    }
    for (std::size_t i = 0; i < g_outputs.size(); ++i) {
        OutputRecord &r = g_outputs[i];
        if (kept[i] || r.retired) continue;
        ++removed;
        r.retired = true;
        if (r.pid > 0) kill(r.pid, SIGTERM);
    }
    // Removed printers not running are gone at once; running ones once
    // they have ended.
    g_outputs.erase(std::remove_if(g_outputs.begin(), g_outputs.end(),
                                   [](const OutputRecord &r) { return r.retired && r.pid < 0; }),
                    g_outputs.end());
    for (const std::string &name : new_printers) {
        ++added;
        g_outputs.push_back(OutputRecord{name});
        start(&g_outputs.back());
    }
    log_message(LOG_INFO, "reloaded %s: %d printers, %d added, %d removed", netprint::kConfPath,
                static_cast<int>(names.size()), added, removed);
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
        plan_restart(&*r, now);
        if (pid > 0) {
            log_message(LOG_WARNING, "%s for %s %s; starting it again in %d s", netprint::kOutputProgram,
                        r->printer.c_str(), wait_status_text(status).c_str(), r->delay);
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

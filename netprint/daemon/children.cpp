#include "netprint/daemon/children.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/log.h"
#include "netprint/common/signal_table.h"
#include "netprint/common/spool.h"
#include "netprint/daemon/helper_lookup.h"
#include "netprint/daemon/outputs.h"

extern char **environ;

namespace {

// One running connection handler and the client it serves.
struct HandlerRecord {
    pid_t pid;
    HandlerKind kind;
    std::uint32_t peer;
};

std::vector<HandlerRecord> g_handlers;
// Clients at their limit whose further connections have been logged as
// closed: one line per burst, not one per connection.
std::vector<std::pair<HandlerKind, std::uint32_t>> g_refusing;

sigset_t g_child_mask;
bool g_child_mask_set = false;

const char *kind_name(HandlerKind kind) { return kind == HandlerKind::kSpool ? "print" : "status"; }

std::string address_text(std::uint32_t peer) {
    in_addr addr = {htonl(peer)};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &addr, text, sizeof text) ? text : "?";
}

bool refusing(HandlerKind kind, std::uint32_t peer) {
    return std::find(g_refusing.begin(), g_refusing.end(), std::make_pair(kind, peer)) != g_refusing.end();
}

void remember_handler(pid_t pid, HandlerKind kind, std::uint32_t peer) {
    if (pid > 0) g_handlers.push_back({pid, kind, peer});
}

// How a child's descriptors are set up before the program runs.
struct ChildFds {
    int connection = -1;    // a connection to hand over, or -1
    bool on_stdio = false;  // onto 0 and 1 (quayd-spool), else kept at its number
};

// The fork path, for what posix_spawn does not do: a program file without
// "#!" that execvp hands to the shell, and a program checked in the working
// directory, started from its descriptor `program` (-1 for none). The same
// set-up, then that descriptor or exec_program.
pid_t fork_program(const char *name, char *const argv[], const ChildFds &fds, int program = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (g_child_mask_set) sigprocmask(SIG_SETMASK, &g_child_mask, nullptr);
    if (fds.connection >= 0) {
        if (fds.on_stdio) {
            dup2(fds.connection, STDIN_FILENO);
            dup2(fds.connection, STDOUT_FILENO);
        }
        // Kept at its number, or already at 0 or 1: that copy must stay.
        if (!fds.on_stdio || fds.connection <= STDOUT_FILENO) {
            fcntl(fds.connection, F_SETFD, fcntl(fds.connection, F_GETFD) & ~FD_CLOEXEC);
        }
    }
    if (program < 0) exec_program(name, argv);
    fexecve(program, argv, environ);
    _exit(255);
}

// Starts `name` as exec_program would in a forked child: found on PATH,
// else in the installed helper directory, else as a trusted "./name", with
// the caught signals back at their default actions and the daemon's
// starting mask. posix_spawn shares the daemon's memory until the exec
// instead of copying it, which is most of a start's cost. The child's
// process id, or -1 when none could be started.
pid_t spawn_program(const char *name, char *const argv[], const ChildFds &fds) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int i = 0; kDaemonSignals[i] != -1; ++i) sigaddset(&defaults, kDaemonSignals[i]);
    sigset_t mask;
    if (g_child_mask_set) {
        mask = g_child_mask;
    } else {
        sigprocmask(SIG_BLOCK, nullptr, &mask);
    }
    int bad = posix_spawnattr_setsigdefault(&attr, &defaults);
    bad |= posix_spawnattr_setsigmask(&attr, &mask);
    bad |= posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (fds.connection >= 0) {
        if (fds.on_stdio) {
            bad |= posix_spawn_file_actions_adddup2(&actions, fds.connection, STDIN_FILENO);
            bad |= posix_spawn_file_actions_adddup2(&actions, fds.connection, STDOUT_FILENO);
        } else {
            // A descriptor duplicated onto itself loses close-on-exec.
            bad |= posix_spawn_file_actions_adddup2(&actions, fds.connection, fds.connection);
        }
    }
    pid_t pid = -1;
    int err = bad == 0 ? 0 : ENOMEM;
    std::string cause;
    if (bad == 0) {
        err = posix_spawnp(&pid, name, &actions, &attr, argv, environ);
        if (err != 0 && err != ENOEXEC) {
            char installed[netprint::kPathSize];
            if (helper_installed_path(name, installed, sizeof installed) == 0) {
                err = posix_spawn(&pid, installed, &actions, &attr, argv, environ);
            }
        }
        if (err != 0 && err != ENOEXEC) {
            netprint::Fd local(helper_open_local(name, &cause));
            if (local.get() >= 0) {
                pid = fork_program(name, argv, fds, local.get());
                err = pid < 0 ? errno : 0;
            }
        }
        if (err == ENOEXEC) {
            pid = fork_program(name, argv, fds);
            err = pid < 0 ? errno : 0;
        } else if (err != 0) {
            pid = -1;
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) {
        log_message(LOG_ERR, "cannot start %s: %s", name, cause.empty() ? std::strerror(err) : cause.c_str());
    }
    return pid;
}

// The spool directory `name` under the root (the root itself when empty),
// as the log names it.
std::string spool_path(const char *name) {
    std::string path = std::string(netprint::kSpoolRoot) + name;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Says on standard error why the spool directory `name` (under the root,
// or the root itself when empty) cannot be used.
void report_spool_fault(const char *name, const char *cause) {
    log_message(LOG_ERR, "%s: %s", spool_path(name).c_str(), cause);
}

// Printers whose spool directory has been refused (logged once, until it
// can be used again).
std::vector<std::string> g_refused;

void report_narrowed(const char *name) {
    log_message(LOG_WARNING, "%s: was writable by group or others; narrowed to 0700",
                spool_path(name).c_str());
}

// 0 when the spool root is (or has been made) a directory of this account
// that only it can write; one of this account that group or others could
// write (as an earlier install left it) is narrowed to 0700 first. Else -1,
// with the cause on standard error: another account's root, or a link
// that is not followed, is for the administrator to look at.
int check_spool() {
    netprint::Fd root;
    const char *cause = nullptr;
    bool narrowed = false;
    int opened = spool_open_root(true, &root, &cause, &narrowed);
    if (narrowed) report_narrowed("");
    if (opened != 1) {
        report_spool_fault("", cause);
        return -1;
    }
    return 0;
}

// 0 when `printer`'s jobs can be kept in its spool directory (narrowed to
// 0700 first when it is this account's and open to others); -1 when the
// directory cannot be trusted, logged once until that changes: that printer
// alone is refused.
int check_printer_spool(const char *printer) {
    netprint::Fd root;
    const char *cause = nullptr;
    bool narrowed = false;
    int opened = spool_open_root(false, &root, &cause, &narrowed);
    if (narrowed) report_narrowed("");
    const char *name = "";
    if (opened == 1) {
        name = printer;
        opened = spool_check_printer(root.get(), printer, &cause, &narrowed) == 0 ? 1 : -1;
        if (narrowed) report_narrowed(printer);
    }
    auto known = std::find(g_refused.begin(), g_refused.end(), printer);
    if (opened >= 0) {
        if (known != g_refused.end()) {
            log_message(LOG_INFO, "printer %s: its spool directory can be used again", printer);
            g_refused.erase(known);
        }
        return 0;
    }
    if (known == g_refused.end()) {
        log_message(LOG_ERR, "printer %s refused: %s: %s; its %s is not started until that is fixed", printer,
                    spool_path(name).c_str(), cause, netprint::kOutputProgram);
        g_refused.emplace_back(printer);
    }
    return -1;
}

}  // namespace

void set_child_signal_mask(const sigset_t *mask) {
    g_child_mask = *mask;
    g_child_mask_set = true;
}

int start_outputs() {
    if (check_spool() != 0) return -1;
    outputs_load();
    return 0;
}

pid_t start_output_program(const char *printer) {
    if (check_printer_spool(printer) != 0) return -1;
    char *argv[] = {const_cast<char *>(netprint::kOutputProgram), const_cast<char *>(printer), nullptr};
    return spawn_program(netprint::kOutputProgram, argv, ChildFds{});
}

bool client_at_limit(HandlerKind kind, std::uint32_t peer) {
    if (handlers_from(kind, peer) < netprint::kMaxConnectionsPerClient) return false;
    if (!refusing(kind, peer)) {
        log_message(LOG_WARNING, "client %s has %d %s connections; further ones are closed until one ends",
                    address_text(peer).c_str(), netprint::kMaxConnectionsPerClient, kind_name(kind));
        g_refusing.emplace_back(kind, peer);
    }
    return true;
}

int start_spool_handler(int connection, std::uint32_t peer) {
    char *argv[] = {const_cast<char *>(netprint::kSpoolProgram), nullptr};
    remember_handler(spawn_program(netprint::kSpoolProgram, argv, ChildFds{connection, true}),
                     HandlerKind::kSpool, peer);
    return 0;
}

int start_status_handler(int connection, std::uint32_t peer) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", connection);
    char *argv[] = {const_cast<char *>(netprint::kStatusProgram),
                    const_cast<char *>(netprint::kStatusFdOption), number, nullptr};
    remember_handler(spawn_program(netprint::kStatusProgram, argv, ChildFds{connection, false}),
                     HandlerKind::kStatus, peer);
    return 0;
}

int handlers_running(HandlerKind kind) {
    return static_cast<int>(std::count_if(g_handlers.begin(), g_handlers.end(),
                                          [&](const HandlerRecord &h) { return h.kind == kind; }));
}

int handlers_from(HandlerKind kind, std::uint32_t peer) {
    return static_cast<int>(std::count_if(g_handlers.begin(), g_handlers.end(), [&](const HandlerRecord &h) {
        return h.kind == kind && h.peer == peer;
    }));
}

void collect_children() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto h = std::find_if(g_handlers.begin(), g_handlers.end(),
                              [&](const HandlerRecord &r) { return r.pid == pid; });
        if (h == g_handlers.end()) {
            output_ended(pid, status);
            continue;
        }
        HandlerKind kind = h->kind;
        std::uint32_t peer = h->peer;
        // A handler ends by itself and logs its own request; one that was
        // killed (by an administrator, the kernel, a crash) leaves no trace
        // but this.
        if (WIFSIGNALED(status)) {
            log_message(LOG_WARNING, "%s serving %s was killed by signal %d",
                        kind == HandlerKind::kSpool ? netprint::kSpoolProgram : netprint::kStatusProgram,
                        address_text(peer).c_str(), WTERMSIG(status));
        }
        g_handlers.erase(h);
        if (refusing(kind, peer) && handlers_from(kind, peer) < netprint::kMaxConnectionsPerClient) {
            g_refusing.erase(std::find(g_refusing.begin(), g_refusing.end(), std::make_pair(kind, peer)));
        }
    }
}

void exec_program(const char *name, char *const argv[]) {
    execvp(name, argv);
    char path[netprint::kPathSize];
    if (helper_installed_path(name, path, sizeof path) == 0) execv(path, argv);
    std::string cause;
    int local = helper_open_local(name, &cause);
    if (local >= 0) fexecve(local, argv, environ);
    _exit(255);
}

#include "netprint/daemon/children.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netprint/common/conf.h"
#include "netprint/common/constants.h"
#include "netprint/common/fd.h"
#include "netprint/common/signal_table.h"
#include "netprint/common/spool.h"

extern char **environ;

namespace {

// Process ids of the running quayd-spool children. Changed by the main flow
// with SIGCHLD blocked and by the SIGCHLD handling, which then runs only
// while the main flow waits.
pid_t g_spool_pids[netprint::kMaxSpoolHandlers];
volatile int g_spool_count = 0;

sigset_t g_child_mask;
bool g_child_mask_set = false;

// A collected child: forgotten if it was a quayd-spool.
void forget_child(pid_t pid) {
    int count = g_spool_count;
    for (int i = 0; i < count; ++i) {
        if (g_spool_pids[i] != pid) continue;
        g_spool_pids[i] = g_spool_pids[count - 1];
        g_spool_count = count - 1;
        return;
    }
}

void remember_spool(pid_t pid) {
    child_collected = forget_child;
    // Never more than the limit: the accept loop stops taking print
    // connections there. A child beyond it would only go uncounted.
    if (g_spool_count < netprint::kMaxSpoolHandlers) {
        g_spool_pids[g_spool_count] = pid;
        g_spool_count = g_spool_count + 1;
    }
}

// How a child's descriptors are set up before the program runs.
struct ChildFds {
    int connection = -1;    // a connection to hand over, or -1
    bool on_stdio = false;  // onto 0 and 1 (quayd-spool), else kept at its number
};

// The fork path, for what posix_spawn does not do: a program file without
// "#!" that execvp hands to the shell. The same set-up, then exec_program.
pid_t fork_program(const char *name, char *const argv[], const ChildFds &fds) {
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
    exec_program(name, argv);
}

// Starts `name` as exec_program would in a forked child: found on PATH,
// else as "./name", with the caught signals back at their default actions
// and the daemon's starting mask. posix_spawn shares the daemon's memory
// until the exec instead of copying it, which is most of a start's cost.
// The child's process id, or -1 when none could be started.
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
    if (bad == 0) {
        int err = posix_spawnp(&pid, name, &actions, &attr, argv, environ);
        if (err != 0 && err != ENOEXEC) {
            char local[netprint::kPathSize];
            if (std::snprintf(local, sizeof local, "./%s", name) < static_cast<int>(sizeof local)) {
                err = posix_spawn(&pid, local, &actions, &attr, argv, environ);
            }
        }
        if (err == ENOEXEC) {
            pid = fork_program(name, argv, fds);
        } else if (err != 0) {
            pid = -1;
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Says on standard error why the spool directory `name` (under the root,
// or the root itself when empty) cannot be used.
void report_spool_fault(const char *name, const char *cause) {
    char path[netprint::kPathSize];
    std::snprintf(path, sizeof path, "%s%s", netprint::kSpoolRoot, name);
    std::size_t len = std::strlen(path);
    if (len > 1 && path[len - 1] == '/') path[len - 1] = '\0';
    std::fprintf(stderr, "quayd: %s: %s\n", path, cause);
}

// 0 when the spool root is (or has been made) a directory of this account
// that only it can write, and so is every printer directory already in it;
// else -1, with the cause on standard error. Nothing is fixed up: a mode or
// owner that somebody else set is for the administrator to look at.
int check_spool(const PrinterTable *table, int count) {
    netprint::Fd root;
    const char *cause = nullptr;
    if (spool_open_root(true, &root, &cause) != 1) {
        report_spool_fault("", cause);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const char *name = table->entries[i].name.c_str();
        if (spool_check_printer(root.get(), name, &cause) != 0) {
            report_spool_fault(name, cause);
            return -1;
        }
    }
    return 0;
}

}  // namespace

void set_child_signal_mask(const sigset_t *mask) {
    g_child_mask = *mask;
    g_child_mask_set = true;
}

int start_outputs() {
    const PrinterTable *table = nullptr;
    int count = conf_read_all(netprint::kConfPath, &table);
    if (check_spool(table, count) != 0) return -1;
    for (int i = 0; i < count; ++i) {
        char *argv[] = {const_cast<char *>(netprint::kOutputProgram),
                        const_cast<char *>(table->entries[i].name.c_str()), nullptr};
        // One that cannot be started leaves this printer without one.
        spawn_program(netprint::kOutputProgram, argv, ChildFds{});
    }
    return 0;
}

int start_spool_handler(int connection) {
    char *argv[] = {const_cast<char *>(netprint::kSpoolProgram), nullptr};
    pid_t pid = spawn_program(netprint::kSpoolProgram, argv, ChildFds{connection, true});
    if (pid > 0) remember_spool(pid);
    return 0;
}

int start_status_handler(int connection) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", connection);
    char *argv[] = {const_cast<char *>(netprint::kStatusProgram),
                    const_cast<char *>(netprint::kStatusFdOption), number, nullptr};
    spawn_program(netprint::kStatusProgram, argv, ChildFds{connection, false});
    return 0;
}

int spool_handlers_running() { return g_spool_count; }

void exec_program(const char *name, char *const argv[]) {
    execvp(name, argv);
    char local[netprint::kPathSize];
    if (std::snprintf(local, sizeof local, "./%s", name) < static_cast<int>(sizeof local)) {
        execv(local, argv);
    }
    _exit(255);
}

/*
 * Installs one handler for each signal of a -1-ended list, keeping the action each replaced in a
 * table slot chosen by its list position so that signal_table_restore can put them back. The
 * handlers only set the two flags or reap children; the loops that test the flags do the rest.
 */
#include "netprint/common/signal_table.h"

#include <sys/wait.h>

#include <cerrno>

volatile sig_atomic_t stop_flag = 0;
volatile sig_atomic_t reload_flag = 0;

namespace {

constexpr int kMaxSignals = 8;

struct SavedAction {
    int signo;
    bool saved;
    struct sigaction action;
};

SavedAction g_saved[kMaxSignals];

}  // namespace

int signal_table_install(const int *signals, int flags) {
    return signal_table_install_handler(signals, flags, handle_signal);
}

int signal_table_install_handler(const int *signals, int flags, void (*handler)(int)) {
    for (int i = 0; signals[i] != -1; ++i) {
        // A ninth signal fails before it is installed; the first eight stay installed.
        if (i >= kMaxSignals) return -1;
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = flags;
        SavedAction &slot = g_saved[i];
        if (sigaction(signals[i], &sa, &slot.action) != 0) return -1;
        slot.signo = signals[i];
        slot.saved = true;
    }
    return 0;
}

void signal_table_restore() {
    for (SavedAction &slot : g_saved) {
        if (!slot.saved) continue;
        sigaction(slot.signo, &slot.action, nullptr);
        slot.saved = false;
    }
}

void handle_signal(int signo) {
    if (signo == SIGTERM) {
        stop_flag = 1;
    } else if (signo == SIGCHLD) {
        int saved_errno = errno;
        pid_t pid;
        // One SIGCHLD can stand for several ended children, so waitpid repeats until none is left.
        while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        errno = saved_errno;
    }
}

void handle_daemon_signal(int signo) {
    if (signo == SIGTERM) {
        stop_flag = 1;
    } else if (signo == SIGHUP) {
        reload_flag = 1;
    }
}

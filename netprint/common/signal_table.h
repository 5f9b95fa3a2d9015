// Caught signals of the network programs and their saved previous actions.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Caught-signal lists, each ending with -1. quayd-spool catches SIGPIPE too
// so that a client that goes away makes a reply write fail (and the process
// end with its usual status) instead of killing the process.
inline constexpr int kSpoolSignals[] = {SIGCHLD, SIGPIPE, -1};
inline constexpr int kDaemonSignals[] = {SIGCHLD, SIGTERM, SIGHUP, SIGPIPE, -1};

// Set on SIGTERM; the daemon's accept loop tests it.
extern volatile sig_atomic_t stop_flag;

// Set by handle_daemon_signal on SIGHUP; the daemon re-reads its
// configuration and clears it.
extern volatile sig_atomic_t reload_flag;

// Installs handle_signal, with an empty mask and `flags`, for every signal of
// `signals` (ending with -1) and saves the previous actions. 0, or -1 on the
// first failure (signals already installed stay installed).
int signal_table_install(const int *signals, int flags);

// The same with `handler` in place of handle_signal.
int signal_table_install_handler(const int *signals, int flags, void (*handler)(int));

// Reinstates every saved action and forgets it.
void signal_table_restore();

// SIGTERM sets stop_flag; SIGCHLD collects every ended child without
// blocking; any other signal is ignored.
void handle_signal(int signo);

// quayd's handling: SIGTERM sets stop_flag, SIGHUP sets reload_flag, and
// any other signal (SIGCHLD) only cuts the daemon's wait short: the daemon
// collects its children itself, where it can look at why each ended.
void handle_daemon_signal(int signo);
